// The command line's flags: their table, Go's flag syntax, the usage text, the startup
// configuration file that fills flags not given on the command line, and the choice of a task
// operation.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::cli {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:7331";

// The build's version text.
std::string_view VersionText();

struct Flags {
  bool orchestration = false;
  std::string addr{kDefaultAddr};
  bool no_relayer = false;
  bool e2ee = false;
  bool web_push = true;
  bool foreground = false;
  bool autostart = false;
  bool internal_autostart = false;
  bool stop = false;
  bool restart = false;
  bool status = false;
  bool version = false;
  bool update = false;
  bool uninstall = false;
  bool bind_relay = false;
  std::string config;
  std::string agent_config;
  std::string notify_script;
  std::string title = "Velnor";
  bool remove = false;
  bool task_group_create = false;
  bool task_groups = false;
  std::string task_group;
  std::string to_task;
  std::string from_task;
  std::string to_session;
  bool task_create = false;
  bool tasks = false;
  std::string cursor;
  bool agents = false;
  bool task_templates = false;
  std::string task;
  // The task-operation switches.
  bool graph = false, context = false, messages = false, result = false, plan = false,
       publish = false, complete = false, pause = false, resume = false, cancel = false,
       del = false, next = false, prev = false;
  bool tls = false;
  std::string cert;
  std::string key;
};

struct CommandLine {
  Flags flags;
  std::set<std::string, std::less<>> visited;  // the flags the arguments set
  std::vector<std::string> positional;
  bool help = false;  // -h or -help
  // Not a flag: the startup file's "web-push-subject", trimmed; unset when the file has none.
  std::optional<std::string> web_push_subject;
};

// A syntax error: the parser's message ("flag provided but not defined: -x"); the command line
// prints it and the usage text and exits with status 2.
struct FlagError {
  std::string message;
};

// Parses args (without the program name) with Go's flag syntax: one or two dashes, a switch
// alone or as name=value, a text flag's value joined by "=" or as the next argument; parsing
// stops at the first non-flag or after "--".
std::expected<CommandLine, FlagError> ParseFlags(const std::vector<std::string>& args);

// The flag called name as one argument that parses back to its value in f: "-name=value", a
// switch as true or false; nullopt for a name that is no flag.
std::optional<std::string> FlagArgument(const Flags& f, std::string_view name);
// The usage text, flags in the order of their names.
std::string UsageText();

// A command line with a task flag anywhere is a task command, whose flags and root id may come in
// any order: the flags (with their values) are put first and the other arguments after "--", so
// that "velnor -addr X <root> -tasks" and "velnor <root> -tasks" read alike. Other command lines
// are left as they are.
std::vector<std::string> NormalizeTaskArgs(std::vector<std::string> args);

// The startup configuration file's record; absent and null keys stay unset.
struct StartupConfig {
  std::optional<std::string> addr;
  std::optional<bool> no_relayer;
  std::optional<bool> e2ee;
  std::optional<bool> web_push;
  std::optional<bool> foreground;
  std::optional<bool> bind_relay;
  std::optional<bool> tls;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> agent_config;
  std::optional<std::string> notify_script;
  std::optional<std::string> web_push_subject;
};

// The environment variable that names the Web Push contact where the startup file does not.
inline constexpr std::string_view kWebPushSubjectVar = "VELNOR_WEB_PUSH_SUBJECT";
// The Web Push contact a start uses: the startup file's "web-push-subject" when it has one, else
// the variable's value, trimmed; blank for the default.
std::string WebPushSubject(const CommandLine& cl, std::string_view variable);

// The file at the trimmed path; an empty record for a blank path. "read config %s: %w",
// "decode config %s: %w".
base::Result<StartupConfig> LoadStartupConfig(std::string_view path);
// Fills every flag the command line did not give from the record (text values trimmed).
void ApplyStartupConfig(CommandLine& cl, const StartupConfig& cfg);

// The task operation the flags ask for.
struct TaskSelection {
  bool is_task_command = false;
  std::string operation;  // "list", "status", "group:graph", ...
  std::string target;
};
// The selection; "-cursor requires -tasks", "choose one of -task, -task-group, -to-task,
// -from-task, or -to-session", "choose either -task-group or -task", "exactly one task
// operation required".
base::Result<TaskSelection> SelectTaskOperation(const Flags& f);

}  // namespace velnor::cli
