/*
 * Turns an argument list into the text that starts a service at login, and on the desktop form
 * writes or removes that text as a file. Quoting is nested and runs innermost first: shell quotes
 * around the log path, Desktop Entry quotes around each argument, then string-value escapes over
 * the joined line. Install and remove both take the file name from AutoStartEntryPath, so they act
 * on the same entry. The Windows functions touch nothing and only return text: a PowerShell
 * command wrapped in C run time quoting, to be used as the Run value's data.
 */
#include "lib/platform/autostart.h"

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::platform {
namespace {

constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A Desktop Entry argument: quoted when it holds anything but plain characters, with the
// four characters that quoting keeps special escaped by a backslash.
std::string DesktopQuote(std::string_view arg) {
  // An empty argument must be quoted too, or it would vanish between two separating spaces.
  const bool plain =
      !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string_view::npos;
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The string-value escapes that apply before the Exec quoting is read, and field codes (%).
std::string DesktopStringValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ShellSingleQuote(std::string_view s) {
  // A single quote cannot be escaped inside single quotes, so each one closes the text, adds \'
  // and reopens it: it's becomes 'it'\''s'.
  return "'" + base::ReplaceAll(s, "'", "'\\''") + "'";
}

}  // namespace

std::string AutoStartEntryPath(const std::string& autostart_dir) {
  return base::paths::Join({autostart_dir, "velnor.desktop"});
}

std::string DesktopExecLine(const std::vector<std::string>& argv) {
  std::vector<std::string> quoted;
  for (const std::string& a : argv) quoted.push_back(DesktopQuote(a));
  // Escaping comes after quoting because the reader undoes it first; the backslashes that
  // DesktopQuote added must be doubled as well. $x is quoted to "\$x" and ends as "\\$x".
  return DesktopStringValue(base::JoinStrings(quoted, " "));
}

base::Result<std::string> InstallPlatformAutoStart(const std::string& autostart_dir,
                                                   const std::string& exe,
                                                   const std::vector<std::string>& args,
                                                   const std::string& log_file) {
  // The session starts the entry with no terminal; the shell only points its output at the
  // service's log before it becomes the service.
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "exec \"$0\" \"$@\" >>" + ShellSingleQuote(log_file) + " 2>&1", exe};
  // With sh -c, the first operand after the script becomes $0 and the rest become $@. So exe and
  // args are never parsed as shell text; only log_file is spliced into the script, hence its
  // quoting.
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velnor\n"
      "Comment=Velnor workspace service\n"
      "Exec=" +
      DesktopExecLine(argv) +
      "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n";
  const std::string path = AutoStartEntryPath(autostart_dir);
  VELNOR_RETURN_IF_ERROR(base::WriteFileAtomic(path, entry, {.mode = 0644, .mkdir_mode = 0755}));
  return path;
}

base::Status RemovePlatformAutoStart(const std::string& autostart_dir) {
  base::Status st = base::RemoveFile(AutoStartEntryPath(autostart_dir));
  // A missing file counts as success, so removal can be repeated; other errors reach the caller.
  if (!st && base::IsNotExist(st.error())) return {};
  return st;
}

std::string DetectedPlatformShell(std::string_view shell_var) {
  std::string shell = base::Trimmed(shell_var);
  return shell.empty() ? "/bin/sh" : shell;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (a.empty()) {
      out.push_back("\"\"");
      continue;
    }
    if (a.find_first_of(" \t\"\\") == std::string::npos) {
      out.push_back(a);
      continue;
    }
    const bool quote = a.find_first_of(" \t") != std::string::npos;
    std::string s = quote ? "\"" : "";
    // Backslashes are held back and counted, since how many to write depends on what follows them.
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        // Before a quote the run is doubled and one more escapes the quote: a\"b has one pending,
        // so three are written, giving a\\\"b.
        s.append(slashes * 2 + 1, '\\');
      } else {
        s.append(slashes, '\\');
      }
      slashes = 0;
      s.push_back(c);
    }
    // A trailing run is doubled only when a closing quote follows, which it would otherwise
    // escape.
    s.append(quote ? slashes * 2 : slashes, '\\');
    if (quote) s.push_back('"');
    out.push_back(std::move(s));
  }
  return base::JoinStrings(out, " ");
}

std::string WindowsPowerShellCommand(const std::string& exe, const std::vector<std::string>& args) {
  auto q = [](std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; };
  std::string cmd = "& " + q(exe);
  for (const std::string& a : args) cmd += " " + q(a);
  return cmd;
}

std::string WindowsAutoStartData(const std::string& exe, const std::vector<std::string>& args) {
  // The whole PowerShell command is one argument here, so its double quotes and spaces get the
  // second layer of quoting.
  return WindowsCommandLine({"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive",
                             "-WindowStyle", "Hidden", "-Command",
                             WindowsPowerShellCommand(exe, args)});
}

std::vector<std::string> WindowsRunKeyAddArgs(const std::string& data) {
  return {"add", kRunKey, "/v", "Velnor", "/t", "REG_SZ", "/d", data, "/f"};
}

std::vector<std::string> WindowsRunKeyDeleteArgs() {
  return {"delete", kRunKey, "/v", "Velnor", "/f"};
}

bool WindowsRunValueMissing(std::string_view output) {
  const std::string lower = base::ToLowerASCII(output);
  return lower.find("unable to find") != std::string::npos ||
         lower.find("cannot find") != std::string::npos;
}

bool WindowsShellImage(std::string_view image_name) {
  const std::string n = base::ToLowerASCII(image_name);
  for (const char* s :
       {"cmd.exe", "zsh.exe", "bash.exe", "fish.exe", "pwsh.exe", "powershell.exe"}) {
    // Compares whole names, so a path before the name does not match; the table must stay lower
    // case.
    if (n == s) return true;
  }
  return false;
}

}  // namespace velnor::platform
