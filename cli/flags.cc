/*
 * Turns command-line words into a filled Flags object, the positional arguments left over and, for
 * task commands, one operation name with its target. A single table ties each flag name to a field
 * of a given Flags object, and parsing, re-spelling, help text and argument reordering all work
 * from it. Parsing stops at the first positional argument, so a task command with flags after its
 * root has to go through NormalizeTaskArgs before ParseFlags. SelectTaskOperation then works on
 * the filled fields alone and rejects combinations that name more than one operation.
 */
#include "cli/internal/flags.h"

#include <algorithm>
#include <variant>

#include "lib/base/format.h"
#include "lib/base/strings.h"

#ifndef VELNOR_VERSION
// Must be a string literal, because it is joined to the slot's marker by literal concatenation.
// The marker takes 20 of the slot's 96 bytes and the terminator one, so a version longer than 75
// characters does not compile.
#define VELNOR_VERSION "v0.0.0-dev"
#endif

namespace velnor::cli {
namespace {

// The target points into the Flags object the table was built from, so an entry is usable only
// while that object stays alive and in place. Which pointer type it holds also decides the syntax:
// a bool flag stands alone, a string flag needs a value.
struct FlagDef {
  std::string_view name;
  std::variant<bool*, std::string*> target;
  std::string_view usage;
};

// Every flag in the order of definition; the task-operation switches sit between -task and
// -tls.
std::vector<FlagDef> FlagTable(Flags& f) {
  // Only addresses are taken here; no field is read or changed. A new flag needs its entry in this
  // list to be parsed, re-spelled and shown in the help.
  return {
      {"orchestration", &f.orchestration,
       "print task and conversation orchestration guide as Markdown; no service required"},
      {"addr", &f.addr, "listen address"},
      {"no-relayer", &f.no_relayer, "disable relay integration"},
      {"e2ee", &f.e2ee, "enable end-to-end encryption for sensitive data"},
      {"web-push", &f.web_push, "enable PWA Web Push notifications"},
      {"foreground", &f.foreground, "run in the foreground instead of as a background service"},
      {"autostart", &f.autostart, "register or refresh automatic startup for this user"},
      {"internal-autostart", &f.internal_autostart,
       "internal flag used by the automatic startup entry"},
      {"stop", &f.stop, "stop the background velnor service"},
      {"restart", &f.restart, "restart the background velnor service"},
      {"status", &f.status, "show service status, or task/group status with -task/-task-group"},
      {"version", &f.version, "show version"},
      {"update", &f.update, "update Velnor, or edit a task with -task (JSON from stdin)"},
      {"uninstall", &f.uninstall, "print the Velnor uninstall command"},
      {"bind-relay", &f.bind_relay, "start relay binding and print the relayer bind URL"},
      {"config", &f.config, "velnor startup config file; command-line flags override file values"},
      {"agent-config", &f.agent_config,
       "extra agents.json file for customizable agent(ACP-protocol) and shell"},
      {"notify-script", &f.notify_script,
       "executable script for notification events; receives JSON payload on stdin"},
      {"title", &f.title,
       "browser tab title for the web UI; useful to tell multiple instances apart (e.g. "
       "Velnor-TX)"},
      {"remove", &f.remove, "remove the managed directory"},
      {"task-group-create", &f.task_group_create,
       "create an orchestration group linked to a parent session"},
      {"task-groups", &f.task_groups, "list task groups and their parent conversations"},
      {"task-group", &f.task_group, "task group ID (defaults to -graph)"},
      {"to-task", &f.to_task,
       "send a user message to an ordinary or orchestrated task; read JSON from stdin"},
      {"from-task", &f.from_task,
       "report from a task to its parent conversation; read JSON message from stdin"},
      {"to-session", &f.to_session,
       "send a user message to an existing chat session; read JSON from stdin"},
      {"task-create", &f.task_create, "create a task from JSON"},
      {"tasks", &f.tasks, "list tasks, newest created first, 20 per page"},
      {"cursor", &f.cursor, "task number returned as next_cursor by the previous -tasks response"},
      {"agents", &f.agents, "list global agents and model capabilities (no root ID required)"},
      {"task-templates", &f.task_templates, "list global task templates (no root ID required)"},
      {"task", &f.task, "task ID or project task number (defaults to -status)"},
      {"graph", &f.graph, "show the task dependency graph"},
      {"context", &f.context, "read task or task group context"},
      {"messages", &f.messages, "read pending task or task group messages"},
      {"result", &f.result, "read task delivery results"},
      {"plan", &f.plan, "create a batch of dependent tasks from JSON"},
      {"publish", &f.publish, "publish the task group plan"},
      {"complete", &f.complete, "complete task group acceptance"},
      {"pause", &f.pause, "pause a task group"},
      {"resume", &f.resume, "resume a task group"},
      {"cancel", &f.cancel, "cancel a task or task group"},
      {"delete", &f.del, "delete an unexecuted task"},
      {"next", &f.next, "advance a task to the next stage"},
      {"prev", &f.prev, "move a task to the previous stage"},
      {"tls", &f.tls, "enable HTTPS (auto-generates self-signed cert if -cert/-key not provided)"},
      {"cert", &f.cert, "TLS certificate file (PEM); auto-generated if empty with -tls"},
      {"key", &f.key, "TLS private key file (PEM); auto-generated if empty with -tls"},
  };
}

// strconv.ParseBool.
std::optional<bool> ParseBool(std::string_view v) {
  // Matches whole spellings only, so "tRUE", "yes" and the empty string give nullopt, which
  // ParseFlags reports as an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

constexpr std::string_view kExamples[] = {
    "velnor",
    "velnor /path/to/project",
    "velnor --foreground",
    "velnor --status",
    "velnor --version",
    "velnor --update",
    "velnor --uninstall",
    "velnor --stop",
    "velnor -addr :9000 /path/to/project",
    "velnor -remove /path/to/project",
    "velnor <rootid> -task 12",
    "velnor <rootid> -task 12 -next",
    "velnor <rootid> -tasks",
    "velnor -agents",
    "velnor -task-templates",
    "velnor <rootid> -to-session <session-key> < message.json",
    "velnor <rootid> -task-create < task.json",
    "velnor <rootid> -task-groups",
    "velnor <rootid> -task-group-create < group.json",
    "velnor <rootid> -task-group <group-id> -graph",
    "velnor -orchestration  # detailed orchestration guide (Markdown)",
};

// The flags that make a command line a task command wherever they stand: the selectors, the
// listings, the operation switches and the list's cursor. (-status and -update are task
// operations only beside a selector, which is in this list.)
constexpr std::string_view kTaskFlagNames[] = {
    "task",
    "tasks",
    "agents",
    "to-task",
    "from-task",
    "task-group",
    "to-session",
    "task-create",
    "task-groups",
    "task-templates",
    "task-group-create",
    "cursor",
    "graph",
    "context",
    "messages",
    "result",
    "plan",
    "publish",
    "complete",
    "pause",
    "resume",
    "cancel",
    "delete",
    "next",
    "prev",
};

// The flag's name as an argument spells it ("-x", "--x=v"); empty for an argument that is not a
// flag.
std::string_view FlagName(std::string_view arg) {
  // Gives an empty name for "-", "--" and "-=v" as well as for plain words. "--task=12" loses two
  // dashes and is cut at the '=', leaving "task". The result is a view into the argument and must
  // not outlive it.
  if (arg.size() < 2 || arg[0] != '-') return {};
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

}  // namespace

// The version text sits in a fixed-size slot after a marker, so that a copy of the executable
// can be given another version by rewriting the slot in place (the self-update tests make a
// "newer release" of the test binary this way). Read through volatile so that the compiler
// keeps the bytes of the file rather than the literal.
extern "C" {
extern volatile const char velnor_version_slot[96];
// The array is larger than its text and the language zero-fills the rest. With the default
// version, bytes 20 to 29 hold the version and the 66 bytes after it are zero, which is where
// VersionText stops.
volatile const char velnor_version_slot[96] = "velnor-version-slot:" VELNOR_VERSION;
}

// The slot is read once, on the first call, and the text is kept in a static string, so the
// returned view stays valid until static objects are destroyed at exit.
std::string_view VersionText() {
  static const std::string text = [] {
    // sizeof counts the literal's terminating zero, hence the minus one: the version starts at
    // index 20. This literal must stay identical in length to the marker in the slot.
    constexpr size_t kMarker = sizeof("velnor-version-slot:") - 1;
    std::string v;
    // The size bound ends the loop even when the version fills the slot to its last byte and no
    // zero follows.
    for (size_t i = kMarker; i < sizeof(velnor_version_slot) && velnor_version_slot[i] != 0; ++i) {
      v.push_back(velnor_version_slot[i]);
    }
    return v;
  }();
  return text;
}

// Works left to right and returns the first error it meets. A flag given twice keeps its last
// value, since each occurrence overwrites the same field.
std::expected<CommandLine, FlagError> ParseFlags(const std::vector<std::string>& args) {
  CommandLine cl;
  std::vector<FlagDef> table = FlagTable(cl.flags);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty argument count as positional. The index stays on this argument, so
    // it becomes the first positional one.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the flags
        // Steps past the "--" so that it does not end up among the positional arguments.
        ++i;
        break;
      }
    }
    // Rejects forms such as "---x" and "-=v", which would otherwise be looked up under a malformed
    // or empty name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(FlagError{base::Sprintf("bad flag syntax: %s", arg)});
    }
    std::optional<std::string_view> value;
    // Splits at the first '=' only, so "-config=a=b" has the value "a=b". "-title=" yields a value
    // that is present but empty, which is different from no value at all. The value is taken
    // before the name is shortened, because both are cut from the same view.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto def =
        std::find_if(table.begin(), table.end(), [&](const FlagDef& d) { return d.name == name; });
    if (def == table.end()) {
      // Reached only because the table has no "h" or "help" entry. Parsing ends here: flags
      // already read stay set, later arguments are not checked and the positional list stays
      // empty.
      if (name == "h" || name == "help") {
        cl.help = true;
        return cl;
      }
      return std::unexpected(FlagError{base::Sprintf("flag provided but not defined: -%s", name)});
    }
    // A bool flag does not consume the next argument. "-tls=false" turns it off, whereas "-tls
    // false" turns it on and makes "false" the first positional argument.
    if (bool* const* b = std::get_if<bool*>(&def->target)) {
      if (value) {
        std::optional<bool> v = ParseBool(*value);
        if (!v) {
          return std::unexpected(FlagError{
              base::Sprintf("invalid boolean value %q for -%s: parse error", *value, name)});
        }
        **b = *v;
      } else {
        **b = true;
      }
    } else {
      // Without an '=', the next argument is taken whatever it looks like: "-title -tls" sets the
      // title to "-tls" and leaves TLS alone.
      if (!value) {
        if (i + 1 >= args.size()) {
          return std::unexpected(FlagError{base::Sprintf("flag needs an argument: -%s", name)});
        }
        value = args[++i];
      }
      *std::get<std::string*>(def->target) = std::string(*value);
    }
    // Records that the flag was given, even when its value equals the default, as with
    // "-tls=false" on a field that is already false. The name is stored without dashes or value.
    cl.visited.emplace(name);
  }
  // Takes everything from the stopping point on, including words with a dash: "-tls dir -cert c"
  // leaves "dir", "-cert" and "c" here.
  cl.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

// Spells one flag's current value as a single argument that ParseFlags reads back to the same
// value. An unknown name gives nullopt.
std::optional<std::string> FlagArgument(const Flags& f, std::string_view name) {
  // FlagTable needs a mutable object to point into, so the table is built over a copy of the const
  // input.
  Flags copy = f;
  for (const FlagDef& d : FlagTable(copy)) {
    if (d.name != name) continue;
    std::string value;
    if (bool* const* b = std::get_if<bool*>(&d.target)) {
      value = **b ? "true" : "false";
    } else {
      value = *std::get<std::string*>(d.target);
    }
    // The '=' form suits both kinds: a bool needs it to carry "false", and a text value that is
    // empty or starts with a dash stays attached to its flag.
    return "-" + std::string(name) + "=" + value;
  }
  return std::nullopt;
}

// Defaults are read from a freshly constructed Flags object, so the help follows the initial
// values of the fields without a second list to maintain.
std::string UsageText() {
  std::string out =
      "Usage:\n  velnor [flags] [root]\n\n"
      "Arguments:\n"
      "  root    Directory to manage. If omitted, Velnor opens without adding a directory.\n\n"
      "Flags:\n";
  Flags defaults;
  std::vector<FlagDef> table = FlagTable(defaults);
  // Sorting affects only this local table; the help is alphabetical, starting with "addr".
  std::sort(table.begin(), table.end(),
            [](const FlagDef& a, const FlagDef& b) { return a.name < b.name; });
  for (const FlagDef& d : table) {
    out += "  -";
    out += d.name;
    std::string def;
    if (bool* const* b = std::get_if<bool*>(&d.target)) {
      // A default is printed only when it says something: false switches and empty strings get no
      // "(default ...)" suffix.
      if (**b) def = "true";
    } else {
      out += " string";
      const std::string& s = *std::get<std::string*>(d.target);
      if (!s.empty()) def = base::Quote(s);
    }
    out += "\n    \t";
    out += d.usage;
    if (!def.empty()) out += " (default " + def + ")";
    out += "\n";
  }
  out += "\nExamples:\n";
  for (std::string_view e : kExamples) {
    out += "  ";
    out += e;
    out += "\n";
  }
  return out;
}

// Moves flags ahead of the positional arguments so that ParseFlags sees them all. For example,
// "root1 -task 12 -next" becomes "-task 12 -next -- root1".
std::vector<std::string> NormalizeTaskArgs(std::vector<std::string> args) {
  const bool task_command = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return std::find(std::begin(kTaskFlagNames), std::end(kTaskFlagNames), FlagName(a)) !=
           std::end(kTaskFlagNames);
  });
  // Other command lines pass through unchanged and keep the rule that flags end at the first
  // positional argument.
  if (!task_command) return args;
  // The flags (each text flag with its value) first, in their order, then the other arguments.
  Flags scratch;
  // Used only to learn which flags take a value; nothing is written to the scratch object.
  const std::vector<FlagDef> table = FlagTable(scratch);
  std::vector<std::string> flags, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Arguments behind an explicit "--" are copied as they are, without looking for flags. The
      // separator itself is dropped here and put back once at the end.
      rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    std::string_view name = FlagName(a);
    if (name.empty()) {
      rest.push_back(a);
      continue;
    }
    // Unknown flags are moved along too, so that ParseFlags still meets them and reports the
    // error.
    flags.push_back(a);
    auto def =
        std::find_if(table.begin(), table.end(), [&](const FlagDef& d) { return d.name == name; });
    const bool takes_value =
        def != table.end() && std::holds_alternative<std::string*>(def->target);
    // Follows the same rule as ParseFlags for a value in the next argument. Without it, the "12"
    // of "-task 12" would be sorted among the positional arguments and the flag would swallow
    // whatever came next.
    if (takes_value && a.find('=') == std::string::npos && i + 1 < args.size()) {
      flags.push_back(args[++i]);
    }
  }
  // The separator keeps a positional argument that starts with a dash, such as one that stood
  // behind the user's own "--", from being parsed as a flag.
  if (!rest.empty()) flags.push_back("--");
  flags.insert(flags.end(), rest.begin(), rest.end());
  return flags;
}

// Returns an empty selection with is_task_command false when no task flag is set. Otherwise it
// returns exactly one operation, with a target that may be empty, or an error.
base::Result<TaskSelection> SelectTaskOperation(const Flags& f) {
  // Checked first, so a stray -cursor is an error rather than being taken for an ordinary start of
  // the program.
  if (!f.cursor.empty() && !f.tasks) {
    return base::Unexpected(base::NewError("-cursor requires -tasks"));
  }
  const std::pair<std::string_view, bool> ops[] = {
      {"graph", f.graph},   {"context", f.context}, {"messages", f.messages}, {"result", f.result},
      {"plan", f.plan},     {"publish", f.publish}, {"complete", f.complete}, {"pause", f.pause},
      {"resume", f.resume}, {"cancel", f.cancel},   {"delete", f.del},        {"next", f.next},
      {"prev", f.prev},
  };
  // These operation names differ from the flag names: -tasks gives "list" and -task-groups gives
  // "group:list".
  const std::pair<std::string_view, bool> listings[] = {
      {"create", f.task_create},
      {"list", f.tasks},
      {"agents", f.agents},
      {"templates", f.task_templates},
      {"group:create", f.task_group_create},
      {"group:list", f.task_groups},
  };
  bool any_listing =
      std::any_of(std::begin(listings), std::end(listings), [](const auto& l) { return l.second; });
  bool selector = !f.task.empty() || !f.task_group.empty() || !f.to_task.empty() ||
                  !f.from_task.empty() || !f.to_session.empty() || any_listing;
  bool any_op = std::any_of(std::begin(ops), std::end(ops), [](const auto& o) { return o.second; });
  TaskSelection sel;
  sel.is_task_command = selector || any_op;
  // A plain -status or -update leaves here, since neither counts as a selector or as an operation
  // by itself.
  if (!sel.is_task_command) return sel;

  // Each requested operation raises the count. The name is overwritten each time, which does no
  // harm because a result is returned only when the count is one.
  int count = 0;
  std::string counted;  // the name of the last counted switch
  for (const auto& [name, on] : ops) {
    if (on) ++count, counted = name;
  }
  // -status and -update double as task operations only beside a task selector.
  if (selector && f.status) ++count, counted = "status";
  if (selector && f.update) ++count, counted = "update";
  for (const auto& [name, on] : listings) {
    if (on) ++count, counted = name;
  }
  std::string message_target;
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"to-task", f.to_task},
        {"from-task", f.from_task},
        {"to-session", f.to_session}}) {
    // A message flag is selector, operation and target in one: "-to-task 5" counts as one
    // operation named "to-task" with target "5".
    if (!value.empty()) ++count, counted = name, message_target = value;
  }
  // "-to-task 5 -task 12" would count as a single operation and the 12 would be silently ignored,
  // so the pair is refused before the count is checked.
  if (!message_target.empty() && (!f.task.empty() || !f.task_group.empty())) {
    return base::Unexpected(
        base::NewError("choose one of -task, -task-group, -to-task, -from-task, or -to-session"));
  }
  if (!f.task_group.empty()) {
    // Listings are refused beside a group because of the prefix added below: -tasks with
    // -task-group would turn into "group:list", the name that belongs to -task-groups.
    if (!f.task.empty() || any_listing) {
      return base::Unexpected(base::NewError("choose either -task-group or -task"));
    }
    sel.target = f.task_group;
    // A group with no operation shows its graph, so "-task-group g" gives "group:graph" and
    // "-task-group g -pause" gives "group:pause".
    if (count == 0) count = 1, counted = "graph";
    sel.operation = "group:" + counted;
  } else {
    sel.target = !message_target.empty() ? message_target : f.task;
    // A task with no operation shows its status. Listings, and operations given without a task,
    // keep an empty target.
    if (!sel.target.empty() && count == 0) count = 1, counted = "status";
    sel.operation = counted;
  }
  // The defaults above have already lifted a zero count to one, so this rejects two or more
  // operations, such as "-task 12 -next -prev" with a count of two.
  if (count != 1) {
    return base::Unexpected(base::NewError("exactly one task operation required"));
  }
  return sel;
}

}  // namespace velnor::cli
