/*
 * Turns agents files into one Config and writes it back. A document goes through DecodeConfig,
 * which parses it, maps it through the Describe functions and normalises it; the built-in default
 * joins at the normalising step. LoadConfig puts the user's layer over the installed one and
 * LoadConfigWithExtra puts a further file on top, both through MergeConfigs, which expects layers
 * already normalised. Lists for other operating systems are filtered while reading, so merged
 * layers hold what this system can use. The one piece of shared state is the replaceable source of
 * the executable's path, guarded by a mutex.
 */
#include "server/internal/agent/config.h"

#include <mutex>
#include <unordered_map>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/dirs.h"

namespace velnor::agent {

namespace json = boost::json;

namespace {

constexpr std::string_view kConfigFileName = "agents.json";

// Guards the function held by ExeSource; hold it for every use of that reference.
std::mutex exe_source_mu;
// The static inside the function is built on first call, so it does not depend on the order in
// which other globals are initialised.
std::function<base::Result<std::string>()>& ExeSource() {
  static std::function<base::Result<std::string>()> source;
  return source;
}

base::Result<std::string> ExecutablePath() {
  std::function<base::Result<std::string>()> source;
  {
    // The source is copied under the lock and called after it is released. Calling it with the
    // lock held would block other callers for as long as it runs, and would deadlock if it called
    // SetExecutablePathSource.
    std::lock_guard lock(exe_source_mu);
    source = ExeSource();
  }
  if (source) return source();
  return platform::ExecutablePath();
}

// An "os" member as a single text or a list of texts (other elements skipped); any other value
// counts as no list.
std::vector<std::string> ReadOSList(const json::object& obj) {
  std::vector<std::string> out;
  auto it = obj.find("os");
  if (it == obj.end()) return out;
  if (const auto* s = it->value().if_string()) {
    out.emplace_back(*s);
  } else if (const auto* a = it->value().if_array()) {
    for (const auto& el : *a) {
      if (const auto* s = el.if_string()) out.emplace_back(*s);
    }
  }
  return out;
}

// Entries arrive here as the file spelled them, so they are trimmed and compared without regard to
// case: " LINUX " matches "linux". No list at all means every system.
bool LifecycleCommandMatchesCurrentOS(const std::vector<std::string>& os) {
  if (os.empty()) return true;
  for (const auto& o : os) {
    if (base::EqualFold(base::TrimSpace(o), CurrentOS())) return true;
  }
  return false;
}

// ---- normalisation ----

LifecycleCommands NormalizeCommandList(const LifecycleCommands& cmds) {
  LifecycleCommands out;
  for (const auto& c : cmds) {
    std::string t = base::Trimmed(c);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Lower-cases the entries because NormalizeConfig compares them to CurrentOS with ==. Blank
// entries vanish: {"LINUX", " "} becomes {"linux"}.
std::vector<std::string> NormalizeShellOS(const std::vector<std::string>& os) {
  std::vector<std::string> out;
  for (const auto& o : os) {
    std::string t = base::ToLower(base::TrimSpace(o));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Works in place and may stop halfway: on a blank agent name the shells are already replaced and
// earlier agents already changed. Callers must drop the Config on error, as DecodeConfig and
// LoadInstalledDefaultConfig do.
base::Status NormalizeConfig(Config* cfg) {
  cfg->relay_base_url = base::Trimmed(cfg->relay_base_url);
  cfg->quillet_url = base::Trimmed(cfg->quillet_url);

  std::vector<Shell> shells;
  for (Shell s : cfg->shells) {
    // Command, name and prefix are trimmed, but args are left alone, since blanks inside an
    // argument can be meant.
    s.command = base::Trimmed(s.command);
    if (s.command.empty()) continue;
    s.name = base::Trimmed(s.name);
    s.command_prefix = base::Trimmed(s.command_prefix);
    s.os = NormalizeShellOS(s.os);
    // An empty list passes on every system. A shell for another system is dropped here, so it
    // cannot hide a lower layer's shell of the same command when the layers are merged.
    if (!s.os.empty()) {
      bool match = false;
      for (const auto& o : s.os) match = match || o == CurrentOS();
      if (!match) continue;
    }
    shells.push_back(std::move(s));
  }
  cfg->shells = std::move(shells);

  for (Definition& d : cfg->agents) {
    d.name = base::Trimmed(d.name);
    // A blank shell is skipped, but a blank agent name fails the whole document, since agents are
    // looked up and merged by name.
    if (d.name.empty()) return base::Unexpected(base::NewError("agent name required"));
    d.brief = base::Trimmed(d.brief);
    // Uses the trimmed name, so " codex " gets "codex-sdk". As each layer is filled before
    // merging, an upper definition that leaves the protocol out still brings the default for its
    // name and replaces the lower layer's protocol.
    if (d.protocol.empty()) d.protocol = DefaultProtocol(d.name);
    d.install_commands = NormalizeCommandList(d.install_commands);
    d.update_commands = NormalizeCommandList(d.update_commands);
  }
  return {};
}

// ---- merging ----

Definition MergeAgentDefinition(const Definition& base, const Definition& over) {
  // Starting from the upper definition makes its command, protocol, args and env count even when
  // empty; the members below fall back to the lower layer. An upper "claude" with just a command
  // therefore loses the lower args but keeps the lower brief. An empty value cannot clear one of
  // the fallback members.
  Definition out = over;
  if (out.brief.empty()) out.brief = base.brief;
  if (out.cwd_template.empty()) out.cwd_template = base.cwd_template;
  if (out.install_commands.empty()) out.install_commands = base.install_commands;
  if (out.update_commands.empty()) out.update_commands = base.update_commands;
  // The two backup lists fall back separately, so a layer can replace the files and keep the lower
  // layer's keys.
  if (out.config_backup.file_sources.empty()) {
    out.config_backup.file_sources = base.config_backup.file_sources;
  }
  if (out.config_backup.env_keys.empty()) out.config_backup.env_keys = base.config_backup.env_keys;
  if (out.probe_args.empty()) out.probe_args = base.probe_args;
  return out;
}

// Shells are matched by command alone, so "BASH" and " bash " are the same shell whatever their
// names or args.
std::string ShellMergeKey(const Shell& s) { return base::ToLower(base::TrimSpace(s.command)); }

// Upper shells come first in their own order, then the lower ones whose command the upper layer
// does not name. With {BASH, fish} over {zsh, bash, sh} the result is BASH, fish, zsh, sh. Repeats
// within the upper layer stay; repeats within the lower one are dropped.
std::vector<Shell> MergeShells(const std::vector<Shell>& base, const std::vector<Shell>& over) {
  if (over.empty()) return base;
  std::vector<Shell> out = over;
  std::unordered_map<std::string, bool> seen;
  for (const auto& s : over) seen[ShellMergeKey(s)] = true;
  for (const auto& s : base) {
    std::string key = ShellMergeKey(s);
    if (key.empty() || seen.contains(key)) continue;
    seen[key] = true;
    out.push_back(s);
  }
  return out;
}

// An empty path stands for the built-in default, which is no file and so equals nothing. When
// either path cannot be made absolute, the texts are compared as given.
bool SamePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto aa = base::paths::Abs(a);
  auto bb = base::paths::Abs(b);
  if (!aa || !bb) return a == b;
  return *aa == *bb;
}

// ---- loading ----

base::Result<Config> LoadConfigFile(std::string_view path) {
  // The read error is passed on as it is, because LoadConfig and LoadInstalledDefaultConfig test
  // it with IsNotExist to tell an absent file from a bad one.
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path));
  return DecodeConfig(data);
}

// An executable path that cannot be found out is no error: the caller then uses the built-in
// default.
std::optional<std::string> InstalledDefaultConfigPath() {
  auto exe = ExecutablePath();
  if (!exe || exe->empty()) return std::nullopt;
  return internal::InstalledDefaultConfigPathFromExecutable(*exe);
}

struct InstalledDefault {
  Config cfg;
  std::string path;  // empty for the built-in default
};

base::Result<InstalledDefault> LoadInstalledDefaultConfig() {
  if (auto path = InstalledDefaultConfigPath()) {
    auto cfg = LoadConfigFile(*path);
    if (cfg) return InstalledDefault{std::move(*cfg), *path};
    // Just an absent file leads to the built-in default. One that exists but cannot be read or
    // decoded fails the load, so a damaged installation is not silently replaced by other
    // settings.
    if (!base::IsNotExist(cfg.error())) return base::Unexpected(cfg.error());
  }
  Config def = internal::DefaultConfig();
  VELNOR_RETURN_IF_ERROR(NormalizeConfig(&def));
  return InstalledDefault{std::move(def), ""};
}

}  // namespace

// ---- JSON ----

namespace {

// One lifecycle command as a file gives it: a text, or an object with the command and the
// systems it is for ("os").
struct LifecycleCommandItem {
  std::string command;
  std::vector<std::string> os;
};

template <class V>
void Describe(V& v, LifecycleCommandItem& r) {
  v.Field("command", r.command);
  // Taken from the raw object and not through Field, because "os" may be a text or a list and a
  // value of another kind must not fail the document.
  if constexpr (!V::kWriting) r.os = ReadOSList(v.object());
}

// A plain text leaves os empty, which makes the command apply to every system.
base::Status FromJson(const json::value& v, LifecycleCommandItem* out) {
  if (const auto* s = v.if_string()) {
    out->command = std::string(*s);
    return {};
  }
  return base::json::ReadRecord(v, out, "value of type lifecycle command");
}

// Lifecycle commands are read from texts and objects, trimmed, without the blank ones and those
// for other systems, and written as texts.
template <class V>
void LifecycleCommandsField(V& v, std::string_view key, LifecycleCommands& cmds) {
  if constexpr (V::kWriting) {
    v.OmitEmpty(key, cmds);
  } else {
    // Stays unset when the document gives no list, and then cmds keeps what it had.
    std::optional<std::vector<LifecycleCommandItem>> items;
    v.Field(key, items);
    if (!items) return;
    cmds.clear();
    for (const LifecycleCommandItem& item : *items) {
      std::string cmd = base::Trimmed(item.command);
      // The filter has to run here, as LifecycleCommands keeps texts alone and the "os" is gone
      // afterwards. A Config that is read and written again therefore holds just the commands for
      // this system.
      if (!cmd.empty() && LifecycleCommandMatchesCurrentOS(item.os)) cmds.push_back(std::move(cmd));
    }
  }
}

}  // namespace

template <class V>
void Describe(V& v, ConfigBackupDefaults& r) {
  v.OmitEmpty("fileSources", r.file_sources);
  v.OmitEmpty("envKeys", r.env_keys);
}

// The same description serves reading and writing, and the order of the calls is the order of the
// members in the written file. OmitEmpty leaves an empty member out, while configBackup, given
// through Field, is written as {} even when it has nothing in it.
template <class V>
void Describe(V& v, Definition& r) {
  v.Field("name", r.name);
  v.OmitEmpty("brief", r.brief);
  v.Field("command", r.command);
  v.OmitEmpty("protocol", r.protocol);
  v.OmitEmpty("args", r.args);
  v.OmitEmpty("env", r.env);
  v.Field("configBackup", r.config_backup);
  LifecycleCommandsField(v, "installCommands", r.install_commands);
  LifecycleCommandsField(v, "updateCommands", r.update_commands);
  v.OmitEmpty("cwdTemplate", r.cwd_template);
  v.OmitEmpty("probeArgs", r.probe_args);
}

template <class V>
void Describe(V& v, Shell& r) {
  v.OmitEmpty("name", r.name);
  v.Field("command", r.command);
  v.OmitEmpty("args", r.args);
  v.OmitEmpty("longShellArgs", r.long_shell_args);
  v.OmitEmpty("commandPrefix", r.command_prefix);
  // Written as a plain list, but read through ReadOSList so that a single text is accepted too.
  if constexpr (V::kWriting) {
    v.OmitEmpty("os", r.os);
  } else {
    r.os = ReadOSList(v.object());
  }
}

// A shell given as a text is its command alone.
base::Status FromJson(const json::value& v, Shell* out) {
  if (const auto* s = v.if_string()) {
    out->command = std::string(*s);
    return {};
  }
  return base::json::ReadRecord(v, out, "value of type Shell");
}

template <class V>
void Describe(V& v, Config& r) {
  // Without agents the file says "agents": null, which reads back as an empty list.
  v.NullIfEmpty("agents", r.agents);
  v.OmitEmpty("shells", r.shells);
  v.OmitEmpty("relayBaseURL", r.relay_base_url);
  v.OmitEmpty("quilletURL", r.quillet_url);
}

VELNOR_JSON_WRITER(Config);

std::string Definition::ResolveCwd(std::string_view root_path) const {
  if (cwd_template.empty()) return std::string(root_path);
  // Pure text replacement: the template is neither trimmed nor cleaned as a path, so
  // "{root}/x/{root}" with "/r" gives "/r/x//r".
  return base::ReplaceAll(cwd_template, "{root}", root_path);
}

std::optional<Definition> Config::GetAgent(std::string_view name) const {
  for (const auto& d : agents) {
    if (d.name == name) return d;
  }
  return std::nullopt;
}

Protocol DefaultProtocol(std::string_view agent_name) {
  if (agent_name == "claude") return Protocol(kProtocolClaude);
  if (agent_name == "codex") return Protocol(kProtocolCodex);
  return Protocol(kProtocolACP);
}

// Needed for definitions built in code, which may have no protocol; decoded ones were given theirs
// by NormalizeConfig. The name is the caller's and need not equal def.name.
Protocol EffectiveProtocol(const Definition& def, std::string_view name) {
  return def.protocol.empty() ? DefaultProtocol(name) : def.protocol;
}

// Chosen when compiling. The names must stay lower-case, since NormalizeConfig compares
// lower-cased entries to them exactly. A platform not listed here counts as "linux".
std::string_view CurrentOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "linux";
#endif
}

base::Result<Config> DecodeConfig(std::string_view data) {
  VELNOR_ASSIGN_OR_RETURN(json::value v, base::json::Parse(data));
  Config cfg;
  VELNOR_RETURN_IF_ERROR(base::json::Decode(v, &cfg));
  VELNOR_RETURN_IF_ERROR(NormalizeConfig(&cfg));
  return cfg;
}

base::Result<std::string> ResolveConfigPath(const config::Environment& env) {
  // The file's existence is not checked here; LoadConfig treats an absent one as having no user
  // layer.
  if (std::string p = base::Trimmed(env.Get("VELNOR_AGENTS_CONFIG")); !p.empty()) return p;
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kConfigFileName});
}

base::Result<Config> LoadConfig(const config::Environment& env, std::string_view path) {
  // With an explicit path no default lies beneath, and a missing file is an error.
  if (!path.empty()) return LoadConfigFile(path);
  VELNOR_ASSIGN_OR_RETURN(std::string user_path, ResolveConfigPath(env));
  // Loaded before the user's file, so a broken installed default fails the load even when the
  // user's file is good.
  VELNOR_ASSIGN_OR_RETURN(InstalledDefault installed, LoadInstalledDefaultConfig());
  // The variable may name the installed file itself; it is then used as it is and not merged over
  // itself.
  if (SamePath(user_path, installed.path)) return std::move(installed.cfg);
  auto user = LoadConfigFile(user_path);
  if (!user) {
    if (base::IsNotExist(user.error())) return std::move(installed.cfg);
    return base::Unexpected(user.error());
  }
  return internal::MergeConfigs(installed.cfg, *user);
}

base::Result<Config> LoadConfigWithExtra(const config::Environment& env,
                                         std::string_view extra_path) {
  VELNOR_ASSIGN_OR_RETURN(Config cfg, LoadConfig(env, ""));
  std::string extra = base::Trimmed(extra_path);
  if (extra.empty()) return cfg;
  // Read and decoded in two steps, not through LoadConfigFile, so that the path is added to
  // decoding errors alone.
  VELNOR_ASSIGN_OR_RETURN(std::string data, base::ReadFile(extra));
  // A read error names the file already; a decoding error would not.
  auto over = DecodeConfig(data);
  if (!over) return base::Unexpected(base::Errorf("agent config %s: %w", extra, over.error()));
  return internal::MergeConfigs(cfg, *over);
}

Config MergeHostedConfig(const Config& hosted, const Config& local) {
  return internal::MergeConfigs(hosted, local);
}

std::string EncodeConfig(const Config& cfg) {
  return base::json::Write(ToJson(cfg), {.indent = "  ", .escape_html = true}) + "\n";
}

base::Status WriteConfigFile(std::string_view path, std::string_view data) {
  // Agent environments may hold API keys: the group's and others' bits go, the owner's stay.
  return WriteKeepingFile(path, data, 0600, 0700);
}

base::Status WriteKeepingFile(std::string_view path, std::string_view data, mode_t new_mode,
                              mode_t keep_bits) {
  // A file kept in a dotfiles checkout and linked into place stays linked: the file the link
  // names is replaced, with the mode its owner gave it.
  const std::string target = base::paths::EvalSymlinks(path).value_or(std::string(path));
  base::AtomicWriteOptions opts{.mode = new_mode, .mkdir_mode = 0755};
  if (auto info = base::Stat(target); info && info->is_regular) {
    // With keep_bits 0700 an existing 0644 becomes 0600 and 0755 becomes 0700; with the default
    // 07777 the mode stays as it was.
    opts.mode = info->mode & keep_bits;
  }
  return base::WriteFileAtomic(target, data, opts);
}

base::Status SaveConfig(std::string_view path, const Config& cfg) {
  return WriteConfigFile(path, EncodeConfig(cfg));
}

namespace internal {

Config DefaultConfig() {
  Config cfg;
  cfg.agents = {
      Definition{.name = "claude", .command = "claude", .protocol = Protocol(kProtocolClaude)},
      Definition{.name = "gemini",
                 .command = "gemini",
                 .protocol = Protocol(kProtocolACP),
                 .args = {"--experimental-acp"}},
      Definition{.name = "codex", .command = "codex", .protocol = Protocol(kProtocolCodex)},
  };
#if defined(_WIN32)
  // Sets UTF-8 without a byte order mark for what the console reads and writes, and for the text
  // PowerShell pipes to native programs. It ends in a semicolon so that a command can follow
  // directly.
  const std::string utf8_setup =
      "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
      "[Console]::InputEncoding = [Console]::OutputEncoding; "
      "$OutputEncoding = [Console]::OutputEncoding;";
  // The long_shell_args leave out the switch that takes a command: "-Command" for PowerShell,
  // "-lc" for bash under wsl.exe. For cmd.exe, /C ends after the command while /K stays open. chcp
  // 65001 selects the UTF-8 code page, and its message goes to NUL.
  cfg.shells = {
      Shell{.command = "pwsh",
            .args = {"-NoLogo", "-NoProfile", "-Command"},
            .long_shell_args = {"-NoLogo", "-NoProfile"},
            .command_prefix = utf8_setup},
      Shell{.name = "ps",
            .command = "powershell.exe",
            .args = {"-NoLogo", "-NoProfile", "-Command"},
            .long_shell_args = {"-NoLogo", "-NoProfile"},
            .command_prefix = utf8_setup},
      Shell{.command = "bash.exe", .args = {"-lc"}},
      Shell{.command = "wsl.exe",
            .args = {"--exec", "bash", "-lc"},
            .long_shell_args = {"--exec", "bash"}},
      Shell{.command = "cmd.exe",
            .args = {"/D", "/S", "/C"},
            .long_shell_args = {"/Q", "/K"},
            .command_prefix = "chcp 65001 >NUL &"},
  };
#else
  // The -i makes zsh and bash interactive, so they read the user's .zshrc or .bashrc; sh is
  // started as a login shell, which reads .profile.
  cfg.shells = {
      Shell{.command = "zsh", .args = {"-ic"}},
      Shell{.command = "bash", .args = {"-ic"}},
      Shell{.command = "sh", .args = {"-lc"}},
  };
#endif
  return cfg;
}

// For "/opt/bin/velnor" this is "/opt/bin/agents.json" when that exists and is not a directory,
// else "/opt/share/velnor/agents.json". The second path is returned without a check, so the caller
// must cope with its absence.
std::string InstalledDefaultConfigPathFromExecutable(std::string_view exe_path) {
  const std::string dir = base::paths::Dir(exe_path);
  std::string beside = base::paths::Join({dir, kConfigFileName});
  if (auto st = base::Stat(beside); st && !st->is_dir) return beside;
  return base::paths::Join({base::paths::Dir(dir), "share", "velnor", kConfigFileName});
}

// A call already under way keeps its own copy of the old source, so whatever that source captured
// must outlive the call.
void SetExecutablePathSource(std::function<base::Result<std::string>()> source) {
  std::lock_guard lock(exe_source_mu);
  ExeSource() = std::move(source);
}

Config MergeConfigs(const Config& base, const Config& over) {
  Config out;
  out.agents = base.agents;
  out.shells = base.shells;
  out.relay_base_url = base.relay_base_url;
  out.quillet_url = base.quillet_url;
  if (!over.shells.empty()) out.shells = MergeShells(base.shells, over.shells);
  // An empty address means "not set", so an upper layer cannot clear the lower one's.
  if (!over.relay_base_url.empty()) out.relay_base_url = over.relay_base_url;
  if (!over.quillet_url.empty()) out.quillet_url = over.quillet_url;

  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.agents.size(); ++i) index[out.agents[i].name] = i;
  for (const auto& d : over.agents) {
    // A redefined agent keeps its place in the lower layer's order; new agents go to the end.
    if (auto it = index.find(d.name); it != index.end()) {
      out.agents[it->second] = MergeAgentDefinition(out.agents[it->second], d);
    } else {
      // The index is noted before the push, when size() is still the new element's position.
      // Noting it also makes a second agent of that name in the upper layer merge into the first
      // and not appear twice.
      index[d.name] = out.agents.size();
      out.agents.push_back(d);
    }
  }
  return out;
}

}  // namespace internal

}  // namespace velnor::agent
