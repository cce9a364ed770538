/*
 * Reads optional startup settings from a JSON file and lays them under the command line.
 * LoadStartupConfig reads and decodes the file into optionals, ApplyStartupConfig copies those
 * present into the flags not named in cl.visited, and WebPushSubject then picks between the file's
 * contact and a fallback text. A key missing from the file stays an empty optional and so changes
 * nothing. WebPushSubject sees the file's contact only after ApplyStartupConfig has run.
 */
#include <boost/json.hpp>

#include "cli/internal/flags.h"
#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::cli {
namespace {

base::Status DecodeStartupConfig(const boost::json::value& v, StartupConfig& cfg) {
  // A document that is just null counts as a file with no settings.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return base::Unexpected(base::Errorf(
        "json: cannot unmarshal %s into value of type startupConfig", base::json::KindName(v)));
  }
  const boost::json::object& obj = v.get_object();
  // Of two spellings of one key the camel-case one counts first.
  auto pair = [&](std::string_view camel, std::string_view dashed,
                  std::optional<bool>* out) -> base::Status {
    // Presence decides, not truth: {"noRelayer": false, "no-relayer": true} gives false. Both
    // spellings are decoded first, so an error in either one fails the load.
    std::optional<bool> a, b;
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, camel, &a));
    VELNOR_RETURN_IF_ERROR(base::json::Get(obj, dashed, &b));
    *out = a ? a : b;
    return {};
  };
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "addr", &cfg.addr));
  VELNOR_RETURN_IF_ERROR(pair("noRelayer", "no-relayer", &cfg.no_relayer));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "e2ee", &cfg.e2ee));
  VELNOR_RETURN_IF_ERROR(pair("webPush", "web-push", &cfg.web_push));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "foreground", &cfg.foreground));
  VELNOR_RETURN_IF_ERROR(pair("bindRelay", "bind-relay", &cfg.bind_relay));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "tls", &cfg.tls));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "cert", &cfg.cert));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "key", &cfg.key));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "agent-config", &cfg.agent_config));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "notify-script", &cfg.notify_script));
  VELNOR_RETURN_IF_ERROR(base::json::Get(obj, "web-push-subject", &cfg.web_push_subject));
  return {};
}

}  // namespace

base::Result<StartupConfig> LoadStartupConfig(std::string_view raw_path) {
  std::string path(base::TrimSpace(raw_path));
  StartupConfig cfg;
  // A blank path is no error: the config comes back with nothing set.
  if (path.empty()) return cfg;
  auto data = base::ReadFile(path);
  if (!data) return base::Unexpected(base::Errorf("read config %s: %w", path, data.error()));
  // An error midway may leave cfg partly filled, but then only the error is returned.
  auto decoded = AndThen(base::json::Parse(*data),
                         [&](boost::json::value v) { return DecodeStartupConfig(v, cfg); });
  if (!decoded) {
    return base::Unexpected(base::Errorf("decode config %s: %w", path, decoded.error()));
  }
  return cfg;
}

void ApplyStartupConfig(CommandLine& cl, const StartupConfig& cfg) {
  Flags& f = cl.flags;
  auto text = [&](std::string_view flag, const std::optional<std::string>& v, std::string& out) {
    // A present but blank string still counts, so "addr": " " sets the address to empty.
    if (v && !cl.visited.contains(flag)) out = std::string(base::TrimSpace(*v));
  };
  auto flag = [&](std::string_view name, const std::optional<bool>& v, bool& out) {
    if (v && !cl.visited.contains(name)) out = *v;
  };
  text("addr", cfg.addr, f.addr);
  flag("no-relayer", cfg.no_relayer, f.no_relayer);
  flag("e2ee", cfg.e2ee, f.e2ee);
  flag("web-push", cfg.web_push, f.web_push);
  flag("foreground", cfg.foreground, f.foreground);
  flag("bind-relay", cfg.bind_relay, f.bind_relay);
  flag("tls", cfg.tls, f.tls);
  text("cert", cfg.cert, f.cert);
  text("key", cfg.key, f.key);
  text("agent-config", cfg.agent_config, f.agent_config);
  text("notify-script", cfg.notify_script, f.notify_script);
  // No visited check here, as the subject is kept outside the flags. A blank value still fills the
  // optional, so WebPushSubject returns "" and ignores its variable.
  if (cfg.web_push_subject)
    cl.web_push_subject = std::string(base::TrimSpace(*cfg.web_push_subject));
}

std::string WebPushSubject(const CommandLine& cl, std::string_view variable) {
  if (cl.web_push_subject) return *cl.web_push_subject;
  return std::string(base::TrimSpace(variable));
}

}  // namespace velnor::cli
