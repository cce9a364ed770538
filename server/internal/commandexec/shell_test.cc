// The shell forms on recorded transcripts (also of cmd and PowerShell, which do not run here),
// the choice of the shell, and one-shot commands with the real sh and bash.
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/platform/lookpath.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/internal/long_shell.h"
#include "server/internal/commandexec/internal/shell.h"
#include "server/internal/commandexec/testing/collect.h"
#include "testing/testutil/eventually.h"

namespace velnor::commandexec {
namespace {

using namespace internal;
using namespace std::chrono_literals;

// Both markers carry the same id, "abc", and serve the parser tests as well as the script tests
// below.
const std::string kStart = StartMarker("abc");
// Only a prefix: the exit code follows it on the same line, so the transcripts append "0\n", "
// 42\r\n" and the like.
const std::string kEnd = EndPrefix("abc");

// The code stays empty when the transcript runs out before the parser accepts an end line, which
// keeps "no end seen" apart from exit code 0.
struct Parsed {
  std::string output;
  std::optional<int> code;
};

// Feeds the transcript in chunks of the given sizes (cycled); 0 means all at once.
Parsed Parse(const std::string& transcript, std::vector<size_t> sizes, bool posix) {
  MarkerParser p(kStart, kEnd, posix);
  Parsed out;
  size_t at = 0, k = 0;
  // Feeding stops at the first reported code, so text after the accepted end line never reaches
  // the parser here.
  while (at < transcript.size() && !out.code) {
    // With sizes {3, 5, 7} the chunks are 3, 5, 7, 3, 5 ... bytes long. The last one may be
    // shorter, because substr stops at the end of the transcript.
    size_t n =
        sizes.empty() || sizes[k % sizes.size()] == 0 ? transcript.size() : sizes[k % sizes.size()];
    ++k;
    // One call may both emit output and return the code, so the pieces are gathered in order
    // through the callback and the code is taken from the return value.
    out.code = p.Consume(std::string_view(transcript).substr(at, n),
                         [&](std::string s) { out.output += s; });
    at += n;
  }
  return out;
}

// Every way of cutting the transcript gives the same output and code: one piece, single bytes,
// and random cuts.
void ExpectParsesTo(const std::string& transcript, const std::string& output, int code,
                    bool posix) {
  // The fixed seed gives the same random cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<std::vector<size_t>> cuts = {{0}, {1}, {2}, {3, 5, 7}};
  for (int i = 0; i < 20; ++i) {
    std::vector<size_t> c;
    // Sizes run from 1 to 40. The 1 + keeps out 0, which Parse would take as "all at once".
    for (int j = 0; j < 8; ++j) c.push_back(1 + rng() % 40);
    cuts.push_back(c);
  }
  for (const auto& c : cuts) {
    Parsed p = Parse(transcript, c, posix);
    // Only the first size of the cut is printed, so two random cuts that begin alike look the same
    // in a failure message.
    EXPECT_EQ(p.output, output) << "cut " << c.front();
    // An empty optional equals no int, so a transcript whose end was missed fails here even when
    // the expected code is 0.
    EXPECT_EQ(p.code, code) << "cut " << c.front();
  }
}

// In the POSIX form the line break just before the end marker belongs to the marker, not to the
// output. "hello\nerr\n\n" therefore gives "hello\nerr\n", and "no-newline\n" gives "no-newline".
TEST(MarkerTranscriptTest, PosixShellOutputBetweenTheMarkers) {
  // What bash gives for the POSIX script: blank lines before the markers, stderr mixed in.
  ExpectParsesTo("noise before\n\n" + kStart + "\nhello\nerr\n\n" + kEnd + "0\n", "hello\nerr\n", 0,
                 true);
  // Output without a final line break; an exit code with blanks before it.
  ExpectParsesTo("\n" + kStart + "\nno-newline\n" + kEnd + " 42\r\n", "no-newline", 42, true);
  // A leftover start marker of an earlier prompt that is not a line of its own is no start.
  ExpectParsesTo(kStart + "'\n\n" + kStart + "\nx\n\n" + kEnd + "1\n", "x\n", 1, true);
}

// Only bare digits after the prefix end the command: the quoted "0" is passed over like the
// unexpanded variable, and the third end line gives code 1. The blank line right after the start
// marker is dropped, while the break after b.txt stays, since this form prints no extra break
// before its end marker.
TEST(MarkerTranscriptTest, CmdEchoOfTheWrapperIsNotTheEnd) {
  // cmd.exe after "prompt $S" with echo off: an echo of the end line, where %ERRORLEVEL% stands
  // in place of the code, is neither the end nor output.
  const std::string t = "Microsoft Windows\r\n" + kStart + "\r\n\r\na.txt\r\nb.txt\r\n" + kEnd +
                        "%ERRORLEVEL%\r\n" + kEnd + "\"0\"\r\n" + kEnd + "1\r\n";
  ExpectParsesTo(t, "a.txt\r\nb.txt\r\n", 1, false);
}

// The first line holds the start marker only inside an echoed Write-Output, so the output begins
// after the second one. From there the echo of the user's own command is kept, but the echoed
// status lines and the echoed end marker are removed. The bare end line supplies the 3.
TEST(MarkerTranscriptTest, PowerShellControlEchoNeverReachesTheOutput) {
  const std::string t = "PS C:\\proj> Write-Output '" + kStart + "'\r\n" + kStart + "\r\n" +
                        "PS C:\\proj> cmd /c exit 3\r\n" + "warning: from the command\r\n" +
                        "PS C:\\proj> $__velnor_status = if ($global:LASTEXITCODE -ne $null) { "
                        "$global:LASTEXITCODE } elseif ($?) { 0 } else { 1 }\r\n" +
                        "PS C:\\proj> $global:LASTEXITCODE = $null\r\n" +
                        "PS C:\\proj> Write-Output ('" + kEnd + "' + $__velnor_status)\r\n" + kEnd +
                        "3\r\n";
  ExpectParsesTo(t, "PS C:\\proj> cmd /c exit 3\r\nwarning: from the command\r\n", 3, false);
}

TEST(MarkerTranscriptTest, LongLinesLeaveInPiecesShortOnesWaitForTheirEnd) {
  MarkerParser p(kStart, kEnd, true);
  std::string got;
  auto emit = [&](std::string s) { got += s; };
  // EXPECT_FALSE on the returned optional asks whether a code is present, not whether it is zero.
  // A finished command with code 0 would fail here.
  EXPECT_FALSE(p.Consume(kStart + "\n" + std::string(65536, 'x'), emit));
  EXPECT_EQ(got, "");  // not longer than 65536 yet: held
  EXPECT_FALSE(p.Consume("yy", emit));
  // The line is now 65536 + 2 bytes. All but the last kEnd.size() + 16 leave at once; that tail is
  // held so that an end marker arriving in parts can still be recognised.
  EXPECT_EQ(got.size(), 65538 - (kEnd.size() + 16));  // pieces leave, the marker's room stays
  // The break completes the long line and releases the held tail. The break itself counts as part
  // of the marker, which is why the text compared next has none at its end.
  EXPECT_EQ(p.Consume("\n" + kEnd + "0\n", emit), 0);
  EXPECT_EQ(got, std::string(65536, 'x') + "yy");
  // Chunks after the end are ignored.
  EXPECT_FALSE(p.Consume("more\n", emit));
  // The ignored chunk has not reopened the parser: once finished, it takes no second command.
  EXPECT_TRUE(p.finished());
}

// A control text goes together with the rest of its line, break included, so
// "data__velnor_status=1\n" leaves "data" without a line end. A bare prompt before it goes too,
// but other text, such as an echoed "echo ", stays.
TEST(EchoFilterTest, DropsControlLinesAndKeepsOutput) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", {"a\nb\n"}, "a\nb\n"},
           {"marker at line start", {"__VELNOR_CMD_END_x__:%ERRORLEVEL%\nok\n"}, "ok\n"},
           {"output before a control text", {"data__velnor_status=1\n"}, "data"},
           {"prompt before a control text", {"C:\\x>__VELNOR_CMD_START_1__\n"}, ""},
           {"an echo before a control text",
            {"C:\\x> echo __VELNOR_CMD_START_1__\n"},
            "C:\\x> echo "},
           {"powershell status lines", {"$global:LASTEXITCODE = $null\nkept\n"}, "kept\n"},
           {"write-output after a prompt", {"PS C:\\> Write-Output 'x'\n"}, ""},
           {"a cut of write-output", {"PS C:\\> Write-\n"}, ""},
           {"output whose last > precedes Write-Output", {"x > Write-Output\n"}, ""},
           {"too short a cut", {"PS> Write\n"}, "PS> Write\n"},
           {"a control echo cut between chunks",
            {"$global:LASTEXITCODE = $nu", "ll\nnext\n"},
            "next\n"},
           {"blank lines pass", {"\n\r\n"}, "\n\r\n"},
       }) {
    // The flag is the filter's only memory between chunks, so each case needs its own, starting at
    // false.
    bool suppress = false;
    std::string out;
    // When a chunk ends inside a control line, the flag makes the next call go on dropping up to
    // the line break. After "$global:LASTEXITCODE = $nu" the next chunk "ll\nnext\n" yields only
    // "next\n"; with a fresh flag "ll" would come out as output.
    for (const std::string& ch : c.chunks) out += StripShellControlEcho(ch, &suppress);
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The system is an argument and nothing is started, so the Windows forms can be checked on any
// host. The kind is found from the file name ignoring case, while argv[0] keeps the command as
// configured. A configured prefix takes the place of the chcp one: "  @echo off " is trimmed and
// joined to "dir" by one space.
TEST(ShellFormsTest, OneShotCommandLinesByKind) {
  struct Case {
    const char* name;
    std::string os;
    ShellSpec shell;
    std::vector<std::string> argv;
  };
  const std::string text = "dir";
  for (const Case& c : std::vector<Case>{
           {"cmd",
            "windows",
            {.command = "C:\\Windows\\System32\\CMD.EXE"},
            {"C:\\Windows\\System32\\CMD.EXE", "/D", "/S", "/C", "chcp 65001 >NUL & dir"}},
           {"cmd with a prefix",
            "windows",
            {.command = "cmd.exe", .command_prefix = "  @echo off "},
            {"cmd.exe", "/D", "/S", "/C", "@echo off dir"}},
           {"bash.exe without args on windows",
            "windows",
            {.command = "bash.exe"},
            {"bash.exe", "-NoLogo", "-NoProfile", "-Command", "dir"}},
           {"bash.exe with its own flag",
            "windows",
            {.command = "bash.exe", .args = {"-lc"}},
            {"bash.exe", "-lc", "dir"}},
           {"pwsh",
            "linux",
            {.command = "/usr/bin/pwsh"},
            {"/usr/bin/pwsh", "-NoLogo", "-NoProfile", "-Command",
             "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
             "[Console]::InputEncoding = [Console]::OutputEncoding; $OutputEncoding = "
             "[Console]::OutputEncoding; dir"}},
           {"bash on linux", "linux", {.command = "/bin/bash"}, {"/bin/bash", "-c", "dir"}},
       }) {
    EXPECT_EQ(ShellCommandArgv(c.os, c.shell, text), c.argv) << c.name;
  }
}

TEST(ShellFormsTest, LongShellArgumentsScriptsAndQuoting) {
  // These shells stay open and read their scripts later, so the arguments contain no command text,
  // unlike the one-shot form.
  EXPECT_EQ(LongShellArgv({.command = "cmd.exe"}),
            (std::vector<std::string>{"cmd.exe", "/Q", "/K"}));
  EXPECT_EQ(LongShellArgv({.command = "wsl"}),
            (std::vector<std::string>{"wsl", "--exec", "bash", "-i"}));
  EXPECT_EQ(LongShellArgv({.command = "/bin/bash"}),
            (std::vector<std::string>{"/bin/bash", "--noediting", "-i"}));
  EXPECT_EQ(LongShellArgv({.command = "pwsh.exe"}),
            (std::vector<std::string>{"pwsh.exe", "-NoLogo", "-NoProfile"}));
  EXPECT_EQ(LongShellArgv({.command = "zsh"}), (std::vector<std::string>{"zsh", "-i"}));
  const std::vector<std::string> fish = LongShellArgv({.command = "/usr/bin/fish"});
  // An ASSERT, because the lines below index up to fish[3] and must not run on a shorter vector.
  ASSERT_EQ(fish.size(), 4u);
  EXPECT_EQ(fish[1], "-i");
  EXPECT_EQ(fish[2], "-c");
  // Only the core of the loop is checked: read -z reads up to a NUL, so scripts for fish have to
  // end with one.
  EXPECT_TRUE(fish[3].find("read -z") != std::string::npos) << fish[3];
  EXPECT_EQ(LongShellArgv({.command = "sh"}), (std::vector<std::string>{"sh"}));
  // Present configured arguments, even none, replace the defaults.
  EXPECT_EQ(LongShellArgv({.command = "bash", .long_shell_args = std::vector<std::string>{}}),
            (std::vector<std::string>{"bash"}));
  // A blank command gives an empty argv, so a caller must check for that before using argv[0].
  EXPECT_TRUE(LongShellArgv({.command = "  "}).empty());

  // Nothing can be escaped inside POSIX single quotes, so the quote is closed, \' is added and the
  // quote is opened again. PowerShell doubles the quote instead.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(PowerShellQuote("it's"), "'it''s'");
  // Quoting the command into one eval word keeps its own quotes from running into the wrapper
  // lines. The </dev/null stops it from reading the rest of the script, which the shell takes from
  // the same standard input. $? must be saved before the next printf overwrites it, and that
  // printf starts with \n so that the end marker gets its own line even after output without a
  // final break.
  EXPECT_EQ(ShellRunScript("bash", kStart, "echo 'a'", kEnd),
            "command printf '\\n%s\\n' '" + kStart +
                "'\neval 'echo '\\''a'\\''' </dev/null\n"
                "__velnor_status=$?\ncommand printf '\\n%s%s\\n' '" +
                kEnd + "' \"$__velnor_status\"\n");
  // cmd gets the command unquoted. %ERRORLEVEL% is expanded when cmd reads the echo line, which is
  // after dir has finished, so it holds that command's code.
  EXPECT_EQ(ShellRunScript("cmd.exe", kStart, "dir", kEnd),
            "echo " + kStart + "\r\ndir\r\necho " + kEnd + "%ERRORLEVEL%\r\n");
  // Inside fish single quotes a backslash escapes both the quote and the backslash itself, so
  // neither the POSIX nor the PowerShell quoting would do.
  EXPECT_EQ(FishQuote("it's \\"), "'it\\'s \\\\'");
  // fish quoting for the command, and the NUL that ends every script for fish's read loop
  // (a NUL in the command would end it early and is dropped).
  EXPECT_EQ(ShellRunScript("fish", kStart, std::string("ls 'a\\") + '\0', kEnd),
            "command printf '\\n'" + kStart +
                "'\\n'\neval 'ls \\'a\\\\' </dev/null\n"
                "set -l __velnor_status $status\ncommand printf '\\n'" +
                kEnd + "'%s\\n' $__velnor_status\n" + std::string(1, '\0'));
  EXPECT_TRUE(ShellRunScript("pwsh", kStart, "Get-Date", kEnd)
                  .starts_with("Write-Output '" + kStart + "'\nGet-Date\n$__velnor_status = "));
  // prompt $S shrinks the prompt to a single space, which leaves little to mix with the output,
  // and chcp 65001 switches the console to UTF-8.
  EXPECT_EQ(LongShellBootstrap("windows", "cmd"), "prompt $S\r\nchcp 65001 >NUL\r\n");
  EXPECT_EQ(LongShellBootstrap("windows", "bash"), "");
  // The history settings come first, before any command is sent, so that commands run here stay
  // out of the user's shell history.
  EXPECT_TRUE(LongShellBootstrap("linux", "bash").starts_with("HISTFILE=/dev/null\n"));
  EXPECT_TRUE(LongShellBootstrap("linux", "zsh").starts_with("unset HISTFILE\n"));
  EXPECT_TRUE(LongShellBootstrap("linux", "fish").starts_with("set -e fish_history"));
  // The NUL needs a std::string of length 1. A plain "\0" literal would be taken as an empty
  // string, and ends_with would then hold for any script.
  EXPECT_TRUE(LongShellBootstrap("linux", "fish").ends_with(std::string(1, '\0')));
  EXPECT_TRUE(LongShellBootstrap("linux", "sh").find("unsetopt zle") != std::string::npos);
}

// These are pure functions, so the Windows decisions can be tested without Windows.
TEST(ShellFormsTest, WindowsSeam) {
  // /T takes the child processes along and /F forces the end.
  EXPECT_EQ(TaskkillArgv(4242), (std::vector<std::string>{"taskkill", "/PID", "4242", "/T", "/F"}));
  EXPECT_TRUE(
      ShouldDecodeWindowsPipeOutput("C:\\WINDOWS\\System32\\WindowsPowerShell\\v1.0\\"
                                    "PowerShell.exe"));
  // Only Windows PowerShell has its output decoded, recognised by file name with or without path,
  // .exe or matching case. pwsh and cmd do not.
  EXPECT_TRUE(ShouldDecodeWindowsPipeOutput("powershell"));
  EXPECT_FALSE(ShouldDecodeWindowsPipeOutput("pwsh.exe"));
  EXPECT_FALSE(ShouldDecodeWindowsPipeOutput("cmd.exe"));
  // Zero means unset and gives the default; set values are clamped, so 10 columns become 40 and
  // 900 become 500. The rows work alike: -1 gives 24, and 100 is cut to 60.
  EXPECT_EQ(TerminalColsOrDefault(0), 120);
  EXPECT_EQ(TerminalColsOrDefault(10), 40);
  EXPECT_EQ(TerminalColsOrDefault(900), 500);
  EXPECT_EQ(TerminalRowsOrDefault(-1), 24);
  EXPECT_EQ(TerminalRowsOrDefault(100), 60);
}

TEST(ShellChoiceTest, ConfiguredShellsAnswerRequestsInOrder) {
  // Dereferenced unchecked: this test needs sh on the PATH.
  const std::string sh = *platform::LookPath("sh");
  // The blank and the unknown entry are passed over, and " sh " shows that blanks around a command
  // are trimmed before the lookup.
  std::vector<ShellSpec> shells = {
      {.command = "  "}, {.command = "no-such-shell-x"}, {.command = " sh "}};
  // Without a request: the first that resolves, with its resolved path.
  auto [first, ok] = ResolveConfiguredShell(shells);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first.command, sh);
  // By command ignoring case, or by resolved path.
  EXPECT_TRUE(ResolveConfiguredShell(shells, "SH").second);
  EXPECT_EQ(ResolveConfiguredShell(shells, sh).first.command, sh);
  // The first entry answering decides, even when it does not resolve.
  std::vector<ShellSpec> twice = {{.command = "no-such-shell-x"}, {.command = "NO-SUCH-SHELL-X"}};
  EXPECT_FALSE(ResolveConfiguredShell(twice, "no-such-shell-x").second);
  EXPECT_FALSE(ResolveConfiguredShell(shells, "zsh-not-configured").second);

  // A request for a shell that is not configured is an error. It falls back neither to the usable
  // sh in the list nor to the system default.
  StartRequest req{.shells = shells, .shell = "fish-not-configured"};
  EXPECT_TRUE(base::Is(ChooseShell(req, {}).error(), kErrNoConfiguredShell));
  // Nothing configured: $SHELL, else /bin/bash, else /bin/sh.
  req = StartRequest{};
  // With SHELL given twice the last entry counts, so /bin/false is not chosen.
  EXPECT_EQ(ChooseShell(req, {"SHELL=/bin/false", "SHELL=" + sh})->command, sh);
  // A $SHELL that does not exist is skipped rather than reported. The expected value depends on
  // whether this host has /bin/bash.
  EXPECT_EQ(ChooseShell(req, {"SHELL=/no/such"})->command,
            base::Exists("/bin/bash").value_or(false) ? "/bin/bash" : "/bin/sh");
  // The expectation repeats the lookup order on this host, pwsh, then powershell.exe, then plain
  // cmd.exe, so it holds whether or not PowerShell is installed.
  EXPECT_EQ(DefaultShellFor("windows", {}), platform::LookPath("pwsh") ? *platform::LookPath("pwsh")
                                            : platform::LookPath("powershell.exe")
                                                ? *platform::LookPath("powershell.exe")
                                                : "cmd.exe");
  EXPECT_EQ(ResolveShell({}, nullptr), DefaultShell());
}

TEST(ShellFormsTest, ChildEnvironmentPutsTheRequestLast) {
  // TERM is in both lists and the request's value wins; A passes through from the first list.
  // COLORTERM is in neither, so CommandEnv itself adds it.
  auto env = CommandEnv({"TERM=dumb", "A=1"}, {"TERM=vt100"});
  EXPECT_EQ(LookupEnv(env, "TERM"), "vt100");
  EXPECT_EQ(LookupEnv(env, "COLORTERM"), "truecolor");
  EXPECT_EQ(LookupEnv(env, "A"), "1");
  EXPECT_EQ(LookupEnv(env, "B"), std::nullopt);
}

// ---- one-shot commands ----

using testing::Collect;
using testing::Ran;

TEST(OneShotTest, RunsTheCommandInTheDirectoryWithTheColourVariables) {
  auto dir = base::TempDir::Create("velnor-oneshot-");
  ASSERT_TRUE(dir.has_value());
  // The command covers several things at once: blanks around it, the working directory, the
  // environment, standard error and a non-zero exit.
  StartRequest req{.command = "  pwd; echo \"$TERM $CLICOLOR_FORCE\"; echo err >&2; exit 3  ",
                   .cwd = dir->path(),
                   .env = {"TERM=vt100"},
                   .shells = {{.command = "sh", .args = {"-c"}}}};
  auto p = Start(base::Background(), req);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  Ran r = Collect(*p);
  // Standard error arrives in the same stream as standard output. vt100 comes from the request,
  // while CLICOLOR_FORCE=1 is set without being asked for.
  EXPECT_EQ(r.output, dir->path() + "\nvt100 1\nerr\n");
  // A non-zero exit is not a failure of Start: it shows up only in the result, as both the code
  // and the error text.
  EXPECT_EQ(r.result.exit_code, 3);
  EXPECT_EQ(r.result.err.Message(), "exit status 3");
  EXPECT_EQ(r.result.shell, *platform::LookPath("sh"));
  EXPECT_GE(r.result.finished_at, r.result.started_at);
  // Without standard input these do nothing; a second Wait gives an empty result.
  auto wrote = (*p)->WriteInput("x");
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(*wrote, 0u);
  EXPECT_TRUE((*p)->Interrupt().has_value());
  EXPECT_TRUE((*p)->Terminate().has_value());
  EXPECT_TRUE((*p)->Resize(80, 24).has_value());
  Result again = (*p)->Wait(base::Background());
  // This 0 says nothing about the command, which ended with 3; only the first result counts.
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_FALSE(again.err);
}

TEST(OneShotTest, BlankCommandsAndMissingShellsFailBeforeAnythingStarts) {
  StartRequest req{.command = " \t", .shells = {{.command = "no-such-shell-x"}}};
  // The request has two faults, a blank command and an unknown shell. The command error comes
  // back, so the command is checked first; the shell error appears once the command is filled in.
  EXPECT_TRUE(base::Is(Start(base::Background(), req).error(), kErrCommandRequired));
  EXPECT_TRUE(base::Is(StartInSession(base::Background(), req).error(), kErrCommandRequired));
  req.command = "true";
  EXPECT_TRUE(base::Is(Start(base::Background(), req).error(), kErrNoConfiguredShell));
  // Without a session the long-lived path is not taken: no shell enters the table.
  req = StartRequest{.command = "echo one",
                     .shells = {{.command = "sh", .args = {"-c"}}},
                     .root_id = "r",
                     .session_key = "  "};
  // Compared with a count taken beforehand rather than with 0, since the table is shared by the
  // whole process and may already hold shells.
  const size_t before = LongShellCount();
  auto p = StartInSession(base::Background(), req);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(Collect(*p).output, "one\n");
  EXPECT_EQ(LongShellCount(), before);
}

TEST(OneShotTest, TheEndOfItsContextEndsTheWholeTree) {
  auto dir = base::TempDir::Create("velnor-oneshot-");
  ASSERT_TRUE(dir.has_value());
  const std::string pidfile = base::paths::Join({dir->path(), "gc.pid"});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // setsid moves the inner shell into its own session and process group, so a signal to the first
  // shell's group alone would miss it. The single quotes leave $$ to the inner sh, and exec keeps
  // that pid for the sleep. The second sleep keeps the outer shell alive until the cancel.
  auto p = Start(ctx, StartRequest{.command = "setsid sh -c 'echo $$ > " + pidfile +
                                              "; exec sleep 300' & sleep 300",
                                   .shells = {{.command = "sh", .args = {"-c"}}}});
  ASSERT_TRUE(p.has_value());
  std::string text;
  // Cancelling before the inner process has written its pid would leave nothing to check. The
  // redirection creates the file before echo fills it, so an empty file means waiting on.
  ASSERT_TRUE(testutil::Eventually([&] {
    auto t = base::ReadFile(pidfile);
    if (t) text = std::string(base::TrimSpace(*t));
    return !text.empty();
  }));
  cancel();
  Ran r = Collect(*p);
  EXPECT_EQ(r.result.exit_code, -1);  // killed by a signal
  // Polled because the process may take a moment to vanish after the kill. Its 300-second sleep
  // makes it unlikely that it simply ended by itself.
  EXPECT_TRUE(testutil::Eventually([&] { return !platform::ProcessExists(std::stoi(text)); }));
}

}  // namespace
}  // namespace velnor::commandexec
