// The login entry: the XDG entry's Exec quoting read back as a session would read it, the
// entry written and removed under a temporary directory, and the Windows command lines.
#include "lib/platform/autostart.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"

namespace velnor::platform {
namespace {

// Reads an Exec value back: string escapes first, then the quoting, then "%%".
std::vector<std::string> SplitExec(std::string_view value) {
  // First pass: undoes the string-value escapes over the whole value, so that the second pass sees
  // the quoting as DesktopQuote wrote it.
  std::string s;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      s.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      s.push_back(value[i]);
    }
  }
  std::vector<std::string> out;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      // Inside quotes a backslash yields the next character literally, so an escaped quote does
      // not end the quoted part.
      if (c == '\\' && i + 1 < s.size()) {
        cur.push_back(s[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        cur.push_back(c);
      }
    } else if (c == ' ') {
      if (in_arg) out.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      // Setting in_arg at the opening quote is what lets "" come out as an empty argument,
      // although cur never receives a character.
      quoted = in_arg = true;
    } else {
      cur.push_back(c);
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(cur);
  for (std::string& a : out) {
    std::string unpct;
    for (size_t i = 0; i < a.size(); ++i) {
      unpct.push_back(a[i]);
      // Skips the second sign of a pair, so 100%% reads as 100%. A lone sign is kept, so a missing
      // doubling of %u would go unnoticed by this reader.
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = unpct;
  }
  return out;
}

TEST(DesktopExecLine, EveryArgumentReadsBackAsItWas) {
  // The cases cover plain arguments, the characters quoting must escape, a nested shell script as
  // the installer builds it, and empty, percent, tab and newline arguments.
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/velnor", "--internal-autostart", "--addr", "127.0.0.1:7331"},
      {"/home/a b/velnor", "--notify-script", "/x/it's \"here\"", "$HOME", "`id`", "a\\b"},
      {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'/l og' 2>&1", "/v"},
      {"/v", "", "100%", "%u", "tab\there", "line\nbreak"},
  };
  for (const auto& argv : cases) {
    const std::string line = DesktopExecLine(argv);
    // A raw newline would end the Exec key early in the file, so an embedded one must appear only
    // as an escape.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(SplitExec(line), argv) << line;
  }
  // Exact texts pin the form itself, which a round trip cannot: plain arguments stay unquoted, and
  // the backslash before $ is doubled by the later string escaping.
  EXPECT_EQ(DesktopExecLine({"/usr/bin/velnor", "--addr", "127.0.0.1:7331"}),
            "/usr/bin/velnor --addr 127.0.0.1:7331");
  EXPECT_EQ(DesktopExecLine({"a b", "$x"}), R"("a b" "\\$x")");
}

TEST(PlatformAutoStart, WritesTheEntryAndRemovesItOnce) {
  auto dir = base::TempDir::Create("velnor-autostart-");
  ASSERT_TRUE(dir);
  // Neither config nor autostart has been created at this point, so the install also has to make
  // the parent directories.
  const std::string autostart = dir->path() + "/config/autostart";
  auto path = InstallPlatformAutoStart(autostart, "/opt/v/bin/velnor",
                                       {"--internal-autostart", "--addr", "127.0.0.1:7331"},
                                       "/s/logs/velnor.log");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, autostart + "/velnor.desktop");
  auto text = base::ReadFile(*path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\nName=Velnor\n")) << *text;
  const size_t exec = text->find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  // The match starts at the newline before Exec=, so the value begins six characters on, and the
  // search for its end starts at exec + 1 to pass over that first newline.
  const std::string value = text->substr(exec + 6, text->find('\n', exec + 1) - exec - 6);
  EXPECT_EQ(SplitExec(value),
            (std::vector<std::string>{
                "/bin/sh", "-c", "exec \"$0\" \"$@\" >>'/s/logs/velnor.log' 2>&1",
                "/opt/v/bin/velnor", "--internal-autostart", "--addr", "127.0.0.1:7331"}));
  // The order matters: the first removal deletes a real file, the second finds none and must still
  // succeed.
  ASSERT_TRUE(RemovePlatformAutoStart(autostart));
  EXPECT_FALSE(*base::Exists(*path));
  EXPECT_TRUE(RemovePlatformAutoStart(autostart));  // nothing registered: no error
  EXPECT_EQ(DetectedPlatformShell("  /bin/zsh "), "/bin/zsh");
  EXPECT_EQ(DetectedPlatformShell(""), "/bin/sh");
}

TEST(WindowsCommandLine, QuotesAsTheCRunTimeSplits) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {{"plain", ""}, R"(plain "")"},
      {{"a b", "tab\there"}, "\"a b\" \"tab\there\""},
      {{R"(C:\path\)"}, R"(C:\path\)"},
      {{R"(C:\my path\)"}, R"("C:\my path\\")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a\"b)"}, R"(a\\\"b)"},
      {{R"(\\server\share)"}, R"(\\server\share)"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsCommandLine(c.args), c.want) << c.want;
}

TEST(WindowsAutoStart, TheRunValueRunsAHiddenPowerShell) {
  const std::vector<std::string> args = {"--internal-autostart", "--addr", "127.0.0.1:7331"};
  EXPECT_EQ(WindowsPowerShellCommand(R"(C:\Tools\velnor.exe)", args),
            R"(& 'C:\Tools\velnor.exe' '--internal-autostart' '--addr' '127.0.0.1:7331')");
  // The command holds spaces, so it becomes one double-quoted argument; its backslashes precede
  // ordinary letters and stay single.
  EXPECT_EQ(WindowsAutoStartData(R"(C:\Tools\velnor.exe)", args),
            "powershell.exe -NoLogo -NoProfile -NonInteractive -WindowStyle Hidden -Command \"& "
            R"('C:\Tools\velnor.exe' '--internal-autostart' '--addr' '127.0.0.1:7331'")");
  // Covers an apostrophe in the path, doubled inside the single quotes, and an empty argument
  // list, which leaves no trailing space.
  EXPECT_EQ(WindowsPowerShellCommand(R"(C:\it's\velnor.exe)", {}), R"(& 'C:\it''s\velnor.exe')");
  EXPECT_EQ(
      WindowsRunKeyAddArgs("D"),
      (std::vector<std::string>{"add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                                "/v", "Velnor", "/t", "REG_SZ", "/d", "D", "/f"}));
  EXPECT_EQ(
      WindowsRunKeyDeleteArgs(),
      (std::vector<std::string>{"delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                                "/v", "Velnor", "/f"}));
  EXPECT_TRUE(WindowsRunValueMissing(
      "ERROR: The system was unable to find the specified registry key or value."));
  // A refusal must not pass for an absent value, or a failed removal would look finished.
  EXPECT_FALSE(WindowsRunValueMissing("ERROR: Access is denied."));
  // Mixed case still matches, because the name is lowered before it is compared.
  EXPECT_TRUE(WindowsShellImage("PowerShell.exe"));
  EXPECT_FALSE(WindowsShellImage("explorer.exe"));
}

}  // namespace
}  // namespace velnor::platform
