// The real velnor executable in a temporary home: a background start, status, a second start
// that adds a directory, remove, stop, a stale pid file and the log rotation of a start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "cli/internal/client.h"
#include "cli/internal/guide_test_support.h"
#include "cli/internal/service_control.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/net/http.h"
#include "lib/net/http_client.h"
#include "lib/net/websocket.h"
#include "lib/platform/process.h"
#include "lib/platform/procinfo.h"
#include "server/app/local_cli_token.h"
#include "server/internal/agent/providers/testing/fake_model_api.h"
#include "server/internal/fs/registry.h"
#include "server/internal/fs/root.h"
#include "server/internal/relay/testing/fake_relay.h"
#include "server/internal/session/manager.h"
#include "testing/testutil/curl_example.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/free_port.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/run_as.h"
#include "testing/testutil/source_dir.h"
#include "testing/testutil/sqlite3_cli.h"
#include "testing/testutil/sweeper.h"

namespace velnor::cli {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

// The text of the document from the end of opening up to close (the close's first character
// included): a code block's lines.
std::string BlockAfter(const std::string& doc, std::string_view opening, std::string_view close) {
  const size_t from = doc.find(opening);
  if (from == std::string::npos) return "";
  const size_t start = from + opening.size(), to = doc.find(close, start);
  return to == std::string::npos ? "" : doc.substr(start, to - start + 1);
}

class VelnorExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = testutil::VelnorBinary();
    auto sweeper = testutil::ProcessSweeper::Start();
    ASSERT_TRUE(sweeper) << sweeper.error().Message();
    sweeper_ = std::move(*sweeper);
    auto d = base::TempDir::Create("velnor-e2e");
    ASSERT_TRUE(d);
    home_.emplace(std::move(*d));
    addr_ = "127.0.0.1:" + std::to_string(testutil::FreePort());
    state_ = home_->path() + "/.config/velnor";
    pid_file_ = state_ + "/velnor-" + SanitizeAddrForFile(addr_) + ".pid";
    log_file_ = state_ + "/logs/velnor.log";
    project_ = home_->path() + "/my project";
    ASSERT_TRUE(base::MkdirAll(project_));
  }
  // Every service a test started ends with it, however the test ended: the one on the test's
  // address is stopped as a user would, then whatever carries the test's mark (services on other
  // addresses, detached copies, commands that hung) is ended by the sweeper, which also does
  // this by itself when the test process dies.
  void TearDown() override {
    if (sweeper_ == nullptr) return;
    if (home_) (void)RunQuietly({exe_, "-addr", addr_, "-stop"});
    sweeper_->Sweep();
  }

  // velnor -addr <addr> args...
  Outcome Velnor(std::vector<std::string> args) {
    args.insert(args.begin(), {"-addr", addr_});
    return VelnorRaw(std::move(args));
  }
  // The same with standard input read from a file holding stdin_text.
  Outcome VelnorIn(std::vector<std::string> args, const std::string& stdin_text) {
    args.insert(args.begin(), {"-addr", addr_});
    return VelnorRawIn(std::move(args), stdin_text);
  }
  // velnor args... with standard input as above, or from nothing when stdin_text is empty.
  Outcome VelnorRawIn(std::vector<std::string> args, const std::string& stdin_text) {
    if (stdin_text.empty()) return VelnorRaw(std::move(args));
    const std::string in = home_->path() + "/in.txt";
    EXPECT_TRUE(base::WriteFile(in, stdin_text));
    return VelnorRaw(std::move(args), platform::Stdio::File(in));
  }
  Outcome VelnorRaw(std::vector<std::string> args, platform::Stdio in = platform::Stdio::Null()) {
    args.insert(args.begin(), exe_);
    auto run = RunQuietly(std::move(args), std::move(in));
    EXPECT_TRUE(run) << run.error().Message();
    return run.value_or(Outcome{});
  }
  // The executable with the test's environment, its failures returned rather than checked.
  base::Result<Outcome> RunQuietly(std::vector<std::string> argv,
                                   platform::Stdio in = platform::Stdio::Null()) {
    platform::ProcessOptions opts{.argv = std::move(argv)};
    opts.stdin_io = std::move(in);
    opts.env = std::vector<std::string>{
        "HOME=" + home_->path(), "PATH=" + std::string(std::getenv("PATH")), sweeper_->Mark()};
    opts.env->insert(opts.env->end(), extra_env_.begin(), extra_env_.end());
    opts.dir = dir_.empty() ? home_->path() : dir_;
    const std::string out = home_->path() + "/out.txt", err = home_->path() + "/err.txt";
    opts.stdout_io = platform::Stdio::File(out);
    opts.stderr_io = platform::Stdio::File(err);
    VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> child,
                            platform::Process::Start(opts));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    VELNOR_ASSIGN_OR_RETURN(platform::ExitStatus status, child->Wait(ctx));
    Outcome run{.code = status.code};
    run.out = base::ReadFile(out).value_or("");
    run.err = base::ReadFile(err).value_or("");
    return run;
  }

  config::Environment Env() const { return config::Environment(state_, home_->path()); }
  // The root paths of the registry file, as a service or the next start reads them.
  std::vector<std::string> ManagedPaths() const {
    std::vector<std::string> out;
    auto registry = fs::NewDefaultRegistry(Env());
    if (!registry || !(*registry)->Load()) return {"<registry unreadable>"};
    for (const fs::RootInfo& root : (*registry)->List()) out.push_back(root.root_path);
    return out;
  }

  // A background service managing the project, started with flags: its root id and local
  // command-line token.
  void StartWithProject(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "-no-relayer");
    flags.push_back(project_);
    Outcome start = Velnor(std::move(flags));
    ASSERT_EQ(start.code, 0) << start.out << start.err;
    auto registry = fs::NewDefaultRegistry(Env());
    ASSERT_TRUE(registry && (*registry)->Load());
    ASSERT_EQ((*registry)->List().size(), 1u);
    root_info_ = (*registry)->List()[0];
    root_ = root_info_.id;
    auto token = app::ReadLocalCLIToken(Env(), addr_);
    ASSERT_TRUE(token) << token.error().Message();
    token_ = *token;
  }
  // The service with the agents file of docs/agents.md (its ACP echo agent, run from this
  // tree) and the project "project" of the documents' examples.
  void StartWithTheDocumentsAgents() {
    const std::string src = testutil::SourceDir();
    auto agents_doc = base::ReadFile(src + "/docs/agents.md");
    ASSERT_TRUE(agents_doc);
    std::string agents = BlockAfter(*agents_doc, "```json\n", "\n```");
    ASSERT_FALSE(agents.empty());
    for (size_t at; (at = agents.find("/home/me/velnor")) != std::string::npos;) {
      agents.replace(at, 15, src);
    }
    ASSERT_TRUE(base::MkdirAll(state_));
    ASSERT_TRUE(base::WriteFile(state_ + "/agents.json", agents));
    project_ = home_->path() + "/project";
    ASSERT_TRUE(base::MkdirAll(project_));
    ASSERT_NO_FATAL_FAILURE(StartWithProject());
    ASSERT_EQ(root_, "project");  // the examples' root id
  }
  struct Reply {
    int status = 0;
    boost::json::object body;
  };
  // A POST to the running service, with the command-line token unless with_token is false;
  // expects 200 unless told otherwise.
  Reply Post(const std::string& path, const std::string& body, bool with_token = true,
             int want = 200) {
    net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
    net::ClientRequest req{.method = "POST", .url = "http://" + addr_ + path, .body = body};
    if (with_token) req.headers.Set("X-Velnor-Local-CLI-Token", token_);
    auto r = http.Do(base::Background(), req);
    EXPECT_TRUE(r && r->status == want) << (r ? r->body : r.error().Message());
    if (!r) return {};
    return {r->status, base::json::ParseObject(r->body).value_or(boost::json::object())};
  }

  // The service's relay status, as the command line sees it.
  boost::json::object RelayStatus() {
    auto token = app::ReadLocalCLIToken(Env(), addr_);
    if (!token) return {};
    net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
    net::ClientRequest req{.url = "http://" + addr_ + "/api/relay/status"};
    req.headers.Set("X-Velnor-Local-CLI-Token", *token);
    auto r = http.Do(base::Background(), req);
    if (!r || r->status != 200) return {};
    return base::json::ParseObject(r->body).value_or(boost::json::object());
  }
  // What the relay's bind page address is for a pending code: the code and this machine's name.
  static std::string BindURL(const std::string& relay_base, const std::string& code) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string name(base::TrimSpace(host));
    if (name.empty()) name = "localhost";
    return relay_base + "/bind?code=" + code + "&node_name=" + net::QueryEscape(name);
  }
  // What a command that needs the service says when none answers on the test's address.
  // The refusal of a command when no service answers: the failure's own text (by default that
  // there is no token for the address), then a line that says how to go on.
  std::string NoService(std::string first = "") const {
    if (first.empty()) first = "local CLI token not found for " + addr_;
    return first + "\nno velnor service answers on " + addr_ + ": start one with velnor -addr " +
           addr_ + ", or name the address of the running one with -addr\n";
  }
  // The pending code of a bind page address ("" when it is none).
  static std::string CodeOf(const std::string& url) {
    const size_t at = url.find("/bind?code=");
    if (at == std::string::npos) return "";
    std::string code = url.substr(at + 11);
    return code.substr(0, code.find('&'));
  }

  std::string exe_, addr_, state_, pid_file_, log_file_, project_;
  std::string root_, token_;
  fs::RootInfo root_info_;
  std::vector<std::string> extra_env_;  // "NAME=value" entries for every run
  std::string dir_;                     // where the runs start; the home directory when empty
  std::optional<base::TempDir> home_;
  // Last, so that it sweeps before the home directory goes.
  std::unique_ptr<testutil::ProcessSweeper> sweeper_;
};

TEST_F(VelnorExecutableTest, BackgroundServiceLifecycle) {
  Outcome status = Velnor({"-status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("velnor status: stopped\nversion: ")) << status.out;
  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "velnor service already stopped\n");

  // A full log and three rotated ones; a pid file naming a live process of another program.
  ASSERT_TRUE(base::MkdirAll(state_ + "/logs"));
  ASSERT_TRUE(base::WriteFile(log_file_, std::string(kLogRotateBytes, 'x')));
  ASSERT_TRUE(base::WriteFile(log_file_ + ".1", "one"));
  ASSERT_TRUE(base::WriteFile(log_file_ + ".2", "two"));
  ASSERT_TRUE(base::WriteFile(log_file_ + ".3", "three"));
  auto sleeper = platform::Process::Start({.argv = {"sleep", "60"}});
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(WritePIDValue(pid_file_, (*sleeper)->Pid()));
  status = Velnor({"-status"});
  EXPECT_TRUE(status.out.starts_with("velnor status: stopped\n")) << status.out;
  EXPECT_FALSE(base::Exists(pid_file_).value_or(true));
  EXPECT_TRUE(ProcessExists((*sleeper)->Pid()));
  (void)(*sleeper)->KillTree();

  Outcome start = Velnor({"-no-relayer"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  EXPECT_TRUE(start.out.starts_with("velnor service started\n")) << start.out;
  // The browser address is printed without a graphical session; a service without a relay
  // manager has nothing bound through a relay.
  EXPECT_NE(start.out.find("open http://" + addr_ + " in a browser\n"), std::string::npos)
      << start.out << start.err;
  EXPECT_TRUE(start.out.ends_with("logs: " + log_file_ + "\n")) << start.out;
  EXPECT_EQ(base::ReadFile(log_file_ + ".1").value_or("").size(), size_t(kLogRotateBytes));
  EXPECT_EQ(base::ReadFile(log_file_ + ".2").value_or(""), "one");
  EXPECT_EQ(base::ReadFile(log_file_ + ".3").value_or(""), "two");
  EXPECT_LT(base::ReadFile(log_file_).value_or("").size(), size_t(kLogRotateBytes));

  auto pid = ReadPIDFile(pid_file_);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(IsServiceProcess(*pid));
  EXPECT_EQ(FindListeningVelnorPID(addr_), *pid);
  auto entry = platform::ReadProcess(*pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->sid, *pid);  // detached: a session of its own
  status = Velnor({"-status"});
  EXPECT_EQ(status.out.substr(0, status.out.find("version:")),
            "velnor status: running\npid: " + std::to_string(*pid) + "\naddr: http://" + addr_ +
                "\nlog file: " + log_file_ + "\n");

  // A second start reuses the service and adds the directory through it.
  Outcome again = Velnor({project_});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(
      again.out.starts_with("server already running on " + addr_ + ", reusing existing process\n"))
      << again.out;
  EXPECT_NE(again.out.find("added managed directory: " + project_ + "\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(ManagedPaths(), std::vector<std::string>{project_});
  Outcome removed = Velnor({"-remove", project_});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed managed directory: " + project_ + "\n");
  EXPECT_EQ(ManagedPaths(), std::vector<std::string>{});

  // Without the pid file the service is found by its listening socket.
  RemovePIDFile(pid_file_);
  stop = Velnor({"-stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "velnor service stopped\n");
  EXPECT_FALSE(ProcessExists(*pid));
  EXPECT_FALSE(base::Exists(pid_file_).value_or(true));
  EXPECT_NE(base::ReadFile(log_file_).value_or("").find("[server] shutdown"), std::string::npos);
  status = Velnor({"-status"});
  EXPECT_TRUE(status.out.starts_with("velnor status: stopped\n")) << status.out;
}

// With two services running, -status and -stop act on the one the address names, in each form
// the command line takes (a bare number is a port); an address that names no usable port is
// refused before either service is touched.
TEST_F(VelnorExecutableTest, StopAndStatusActOnTheServiceTheAddressNames) {
  const std::string port = std::to_string(testutil::FreePort());
  const std::string other = "127.0.0.1:" + port;
  Outcome start = Velnor({"-no-relayer"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  start = VelnorRaw({"-addr", other, "-no-relayer"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  auto first = ReadPIDFile(pid_file_);
  auto second = ReadPIDFile(state_ + "/velnor-" + SanitizeAddrForFile(other) + ".pid");
  ASSERT_TRUE(first && second);
  ASSERT_NE(*first, *second);

  for (const std::string& form :
       {port, ":" + port, "localhost:" + port, "http://" + other, "http://" + other + "/"}) {
    Outcome status = VelnorRaw({"-addr", form, "-status"});
    EXPECT_EQ(status.code, 0) << form << ": " << status.err;
    EXPECT_NE(status.out.find("velnor status: running\npid: " + std::to_string(*second) + "\n"),
              std::string::npos)
        << form << ": " << status.out;
  }
  const std::vector<std::string> refused_forms = {"nonsense", "127.0.0.1:nonsense", "127.0.0.1:0",
                                                  "99999", "http://127.0.0.1:99999/"};
  for (const std::string& bad : refused_forms) {
    for (const char* command : {"-stop", "-status", "-restart"}) {
      Outcome refused = VelnorRaw({"-addr", bad, command});
      EXPECT_EQ(refused.code, 1) << bad << " " << command << ": " << refused.out;
      EXPECT_EQ(refused.err, "address \"" + bad +
                                 "\" names no valid port: give host:port or a port number from 1 "
                                 "to 65535\n")
          << bad << " " << command;
      EXPECT_EQ(refused.out, "") << bad << " " << command;
    }
  }
  // A restart finds the service by the port alone too, but a new one could not listen there:
  // refused while the service keeps running.
  Outcome restart = VelnorRaw({"-addr", port, "-restart"});
  EXPECT_EQ(restart.code, 1) << restart.out;
  EXPECT_EQ(restart.err, "restart refused, the velnor service on " + port +
                             " keeps running: listen tcp " + port + ": missing port in address\n");
  EXPECT_TRUE(IsServiceProcess(*first));
  EXPECT_TRUE(IsServiceProcess(*second));

  Outcome stop = VelnorRaw({"-addr", port, "-stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "velnor service stopped\n");
  EXPECT_FALSE(ProcessExists(*second));
  EXPECT_TRUE(IsServiceProcess(*first));
  Outcome status = Velnor({"-status"});
  EXPECT_NE(status.out.find("pid: " + std::to_string(*first) + "\n"), std::string::npos)
      << status.out;
}

// The running service rotates its log by size as the background start does: once requests
// have filled it, the log moves to velnor.log.1 and the service's standard output and error
// write to a new velnor.log from then on; each request's long target takes a line of bounded
// length.
TEST_F(VelnorExecutableTest, TheRunningServiceRotatesItsLogBySize) {
  ASSERT_TRUE(base::MkdirAll(state_ + "/logs"));
  const int64_t filled = kLogRotateBytes - 16384;
  ASSERT_TRUE(base::WriteFile(log_file_, std::string(filled - 1, 'x') + "\n"));
  Outcome start = Velnor({"-no-relayer"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  EXPECT_FALSE(base::Exists(log_file_ + ".1").value_or(true));  // below the bound at start
  auto pid = ReadPIDFile(pid_file_);
  ASSERT_TRUE(pid) << pid.error().Message();

  net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  auto get = [&] {
    auto r = http.Do(base::Background(),
                     {.url = "http://" + addr_ + "/health?pad=" + std::string(100000, 'p')});
    EXPECT_TRUE(r) << r.error().Message();
  };
  int requests = 0;
  ASSERT_TRUE(testutil::Eventually([&] {
    get();
    ++requests;
    return base::Exists(log_file_ + ".1").value_or(false);
  }));
  // Lines of about a kilobyte each: a 100 KB target would have rotated at the first request.
  EXPECT_GT(requests, 4);
  auto rotated = base::Stat(log_file_ + ".1");
  ASSERT_TRUE(rotated);
  EXPECT_GE(rotated->size, kLogRotateBytes);
  EXPECT_LT(rotated->size, kLogRotateBytes + 16384);
  get();
  ASSERT_TRUE(testutil::Eventually([&] {
    return base::ReadFile(log_file_).value_or("").find("[http] GET /health?pad=ppp") !=
           std::string::npos;
  }));
  for (const char* fd : {"1", "2"}) {
    char target[4096] = {};
    const std::string link = "/proc/" + std::to_string(*pid) + "/fd/" + fd;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? n : 0), log_file_) << fd;
  }
  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  const std::string log = base::ReadFile(log_file_).value_or("");
  EXPECT_NE(log.find("[server] shutdown"), std::string::npos);
  EXPECT_LT(log.size(), size_t{1} << 20);
}

// With the owner's service stopped, another local user's process that answers /health on the
// service's address gets nothing from the command line but connections: no token, no path, no
// request of the reused service; the refusal names the user that holds the address.
TEST_F(VelnorExecutableTest, AnotherUsersListenerOnTheAddressIsRefused) {
  if (!testutil::CanListenAsOtherUser()) {
    GTEST_SKIP() << "another user's listener needs root (setpriv) and /usr/bin/python3";
  }
  // The token an earlier start of the owner's service left for the address.
  ASSERT_TRUE(app::EnsureLocalCLIToken(Env(), addr_, false));
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  // A stand-in run as nobody: it answers every request with 200 and writes what it got.
  testutil::HTTPListenerAs other("65534", std::stoi(port), {"X-Velnor-Local-CLI-Token"},
                                 R"({"id":"x","root_path":"/p"})");
  ASSERT_TRUE(other.listening());

  const std::string refusal = "refusing to talk to " + addr_ +
                              ": a process of user nobody (uid 65534) listens there, not one of ";
  Outcome add = Velnor({"-no-relayer", project_});
  EXPECT_NE(add.code, 0);
  EXPECT_NE(add.err.find(refusal), std::string::npos) << add.err;
  EXPECT_EQ(add.out.find("added managed directory"), std::string::npos) << add.out;
  EXPECT_EQ(add.out.find("reusing existing process"), std::string::npos) << add.out;
  Outcome remove = Velnor({"-remove", project_});
  EXPECT_NE(remove.code, 0);
  EXPECT_NE(remove.err.find(refusal), std::string::npos) << remove.err;

  std::vector<std::string> seen = other.Quit();
  EXPECT_EQ(other.status(), 0);
  // Health checks only, without the token; then the test's own /quit.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "GET /quit - \n");
  seen.pop_back();
  for (const std::string& l : seen) EXPECT_EQ(l, "GET /health - \n");
  EXPECT_TRUE(ManagedPaths().empty());
}

// What the service makes in a project's .velnor (the session and task databases with their
// journals, uploads, the files beside them) is its owner's alone: directories 0700, files 0600.
TEST_F(VelnorExecutableTest, ProjectMetadataIsTheOwnersAlone) {
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  const std::string tmpl(
      Post(
          "/api/task-templates",
          R"({"name":"Chore","stages":[{"position":0,"snapshot":{"name":"Brief","role":"user"}}]})")
          .body.at("id")
          .as_string());
  Post("/api/tasks",
       R"({"task_template_id":")" + tmpl + R"(","input":"first","root_id":")" + root_ + R"("})");
  const std::string boundary = "b0undary";
  net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  net::ClientRequest up{.method = "POST",
                        .url = "http://" + addr_ + "/api/upload?root=" + net::QueryEscape(root_),
                        .body = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"files\"; "
                                "filename=\"notes.txt\"\r\n\r\nprivate\r\n--" +
                                boundary + "--\r\n"};
  up.headers.Set("X-Velnor-Local-CLI-Token", token_);
  up.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto uploaded = http.Do(base::Background(), up);
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "");

  size_t files = 0, dirs = 0;
  bool upload_seen = false;
  std::vector<std::string> todo = {project_ + "/.velnor"};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    auto info = base::Stat(dir);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mode & 07777, 0700u) << dir;
    ++dirs;
    auto entries = base::ReadDir(dir);
    ASSERT_TRUE(entries);
    for (const base::FileInfo& e : *entries) {
      const std::string path = dir + "/" + e.name;
      if (e.is_dir) {
        todo.push_back(path);
        continue;
      }
      EXPECT_EQ(e.mode & 07777, 0600u) << path;
      ++files;
      upload_seen = upload_seen || e.name == "notes.txt";
    }
  }
  EXPECT_TRUE(upload_seen);
  EXPECT_GE(files, 2u);  // the task database at least, and the upload
  EXPECT_GE(dirs, 4u);   // .velnor, tasks, upload and its day
}

TEST_F(VelnorExecutableTest, PairingSecretOnTheConsoleOnly) {
  Outcome start = Velnor({"-e2ee", "-no-relayer"});
  ASSERT_EQ(start.code, 0) << start.err;
  const std::string marker = "E2EE enabled\npairing secret: ";
  size_t at = start.out.find(marker);
  ASSERT_NE(at, std::string::npos) << start.out;
  std::string secret = start.out.substr(at + marker.size());
  secret = secret.substr(0, secret.find('\n'));
  ASSERT_FALSE(secret.empty());
  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
  std::string log = base::ReadFile(log_file_).value_or("");
  EXPECT_FALSE(log.empty());
  EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(VelnorExecutableTest, CommandsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix, err_prefix;
  };
  const Case cases[] = {
      {{"-version", "-stop"}, 0, "velnor version: ", ""},
      {{"-no-such"}, 2, "", "flag provided but not defined: -no-such\nUsage:\n"},
      {{"-h"}, 0, "", "Usage:\n"},
      {{"-cursor", "5"}, 1, "", "-cursor requires -tasks\n"},
      {{"-orchestration", "-status"}, 0, "# Velnor 任务与会话编排指南\n", ""},
      {{"-tasks", "-agents"}, 1, "", "exactly one task operation required\n"},
      {{"-task", "5", "-next", "-prev"}, 1, "", "exactly one task operation required\n"},
      {{"-task-group", "g1", "-task", "5"}, 1, "", "choose either -task-group or -task\n"},
      {{"-task-group", "g1", "-task-groups"}, 1, "", "choose either -task-group or -task\n"},
      {{"-to-task", "t1", "-task-group", "g1"},
       1,
       "",
       "choose one of -task, -task-group, -to-task, -from-task, or -to-session\n"},
      {{"-cursor", "5", "-task", "7"}, 1, "", "-cursor requires -tasks\n"},
      {{"-tasks"}, 1, "", "root id required\n"},
      {{"-task"}, 2, "", "flag needs an argument: -task\nUsage:\n"},
      {{"-tasks=maybe"}, 2, "", "invalid boolean value \"maybe\" for -tasks: parse error\n"},
      // No service runs here: the command says so and how to reach one.
      {{"-agents"}, 1, "", NoService()},
      {{"-config", "  missing.json "}, 1, "", "read config missing.json: open missing.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = Velnor(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
  // The usage text whole: alone for -h and -help, after the parser's message for a flag that is
  // not one.
  auto usage = base::ReadFile(testutil::SourceDir() + "/cli/testdata/usage.golden");
  ASSERT_TRUE(usage) << usage.error().Message();
  for (const auto& [args, code, err] :
       {std::tuple{std::vector<std::string>{"-h"}, 0, *usage},
        std::tuple{std::vector<std::string>{"--help"}, 0, *usage},
        std::tuple{std::vector<std::string>{"-web-push-subject", "ops@example.org"}, 2,
                   "flag provided but not defined: -web-push-subject\n" + *usage}}) {
    SCOPED_TRACE(args[0]);
    Outcome r = VelnorRaw(args);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // A root id before the task flags is moved behind them.
  Outcome task = VelnorRaw({"r1", "-tasks", "-addr", addr_});
  EXPECT_EQ(task.code, 1);
  EXPECT_EQ(task.err, NoService());
  Outcome group = VelnorRaw({"r1", "-task-group", "g1", "-update", "-addr", addr_});
  EXPECT_EQ(group.code, 1);
  EXPECT_EQ(group.err, NoService());
  // Flags on both sides of the root id, or only flags the selectors do not name: still a task
  // command, never a service that adds the root as a directory.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-addr", addr_, "demo", "-task-create"},
        std::vector<std::string>{"-addr", addr_, "demo", "-next"},
        std::vector<std::string>{"-task", "3", "-addr", addr_, "demo", "-status"}}) {
    SCOPED_TRACE(base::JoinStrings(args, " "));
    Outcome o = VelnorRaw(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, NoService());
  }

  // A service that ran here has left its token: the refused connection, with the same line under
  // it.
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  Outcome stop = Velnor({"-stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  Outcome after = VelnorRaw({root_, "-task", "1", "-addr", addr_});
  EXPECT_EQ(after.code, 1);
  const std::string url =
      "http://" + addr_ + "/api/tasks?limit=1&root=" + net::QueryEscape(root_) + "&task_number=1";
  const std::string guidance = NoService().substr(NoService().find('\n'));
  EXPECT_TRUE(after.err.starts_with("Get \"" + url + "\": ")) << after.err;
  EXPECT_TRUE(after.err.ends_with("connect to server" + guidance)) << after.err;
  EXPECT_EQ(std::count(after.err.begin(), after.err.end(), '\n'), 2) << after.err;
}

// The task operations of the real executable against a running service: create from standard
// input, the list in pages with a cursor, a task by its number, a move, and the service's and
// the command line's refusals.
TEST_F(VelnorExecutableTest, TaskOperationsAgainstARunningService) {
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  const std::string root = root_;
  auto post = [&](const std::string& path, const std::string& body) {
    return Post(path, body).body;
  };
  // Two user stages: a brief and a review.
  const std::string tmpl(
      post("/api/task-templates",
           R"({"name":"Chore","stages":[{"position":0,"snapshot":{"name":"Brief","role":"user"}},)"
           R"({"position":1,"snapshot":{"name":"Review","role":"user"}}]})")
          .at("id")
          .as_string());
  const std::string create = R"({"task_template_id":")" + tmpl + R"(","input":"first"})";

  // A console (here /dev/null) is never read: creation needs its body.
  Outcome no_body = Velnor({"-task-create", root});
  EXPECT_EQ(no_body.code, 1);
  EXPECT_EQ(no_body.err,
            "JSON object required on stdin; use a pipe, < request.json, or <<'JSON' heredoc\n");
  Outcome made = VelnorIn({"-task-create", root}, create);
  ASSERT_EQ(made.code, 0) << made.err;
  // The reply as the service wrote it (ending in its own newline), and one newline more.
  ASSERT_TRUE(made.out.ends_with("}\n\n")) << made.out;
  auto first = base::json::ParseObject(made.out);
  ASSERT_TRUE(first) << made.out;
  const std::string first_id(first->at("task").at("id").as_string());
  EXPECT_EQ(first->at("task").at("task_number"), 1);
  EXPECT_EQ(first->at("task").at("root_id"), boost::json::value(root));
  for (int i = 2; i <= 22; ++i) {
    post("/api/tasks", R"({"root_id":")" + root + R"(","task_template_id":")" + tmpl +
                           R"(","input":"task )" + std::to_string(i) + R"("})");
  }

  // The root written first, as agents do; 22 tasks make a page of 20 and one of 2.
  Outcome page = VelnorRaw({root, "-tasks", "-addr", addr_});
  ASSERT_EQ(page.code, 0) << page.err;
  auto page1 = base::json::ParseObject(page.out);
  ASSERT_TRUE(page1) << page.out;
  EXPECT_EQ(page1->at("items").as_array().size(), 20u);
  EXPECT_EQ(page1->at("items").at(0).at("task_number"), 22);
  ASSERT_EQ(page1->at("next_cursor"), "3");
  Outcome rest = VelnorRaw({root, "-tasks", "-cursor", "3", "-addr", addr_});
  ASSERT_EQ(rest.code, 0) << rest.err;
  auto page2 = base::json::ParseObject(rest.out);
  ASSERT_TRUE(page2) << rest.out;
  ASSERT_EQ(page2->at("items").as_array().size(), 2u);
  EXPECT_EQ(page2->at("items").at(1).at("id"), boost::json::value(first_id));
  EXPECT_EQ(page2->at("items").at(1).at("input_summary"), "first");
  EXPECT_EQ(page2->at("next_cursor"), "");

  // "#1" and "1" name the first task; its status, then a move to the review stage.
  Outcome status = VelnorRaw({root, "-task", "#1", "-addr", addr_});
  ASSERT_EQ(status.code, 0) << status.err;
  auto detail = base::json::ParseObject(status.out);
  ASSERT_TRUE(detail) << status.out;
  EXPECT_EQ(detail->at("task").at("id"), boost::json::value(first_id));
  EXPECT_EQ(detail->at("task").at("current_stage_index"), 0);
  Outcome next = VelnorRaw({root, "-task", "1", "-next", "-addr", addr_});
  ASSERT_EQ(next.code, 0) << next.err;
  auto moved = base::json::ParseObject(next.out);
  ASSERT_TRUE(moved) << next.out;
  EXPECT_EQ(moved->at("task").at("current_stage_index"), 1);
  EXPECT_EQ(moved->at("task").at("current_stage_name"), "Review");
  Outcome by_id = Velnor({"-task", first_id, "-status", root});
  ASSERT_EQ(by_id.code, 0) << by_id.err;
  EXPECT_EQ(base::json::ParseObject(by_id.out).value_or(boost::json::object()).at("task"),
            moved->at("task"));

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"-task", "1", "-next", root}, "task operation failed: "},
      {{"-task", "#99", root}, "task #99 not found in root " + root + "\n"},
      {{"-tasks", "-cursor", "99", root},
       "task operation failed: cursor task not found; restart pagination without -cursor\n"},
      {{"-task-group", "g1", "-update", root}, "unsupported group action \"update\"\n"},
      {{"-task", "1", "-publish", root}, "unsupported action \"publish\"\n"},
      {{"-next", root}, "-task required\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(base::JoinStrings(r.args, " "));
    Outcome o = Velnor(r.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(r.err)) << o.err;
    EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
  }

  // Flags before and after the root id, in any order, make the same task command; an argument
  // that is neither a flag nor the root id is refused by name, and nothing is started for it.
  Outcome around = VelnorRaw({"-addr", addr_, root, "-task", "1", "-status"});
  ASSERT_EQ(around.code, 0) << around.err;
  EXPECT_EQ(base::json::ParseObject(around.out).value_or(boost::json::object()).at("task"),
            moved->at("task"));
  Outcome extra = VelnorRaw({root, "-tasks", "-addr", addr_, "extra"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_EQ(extra.err, "unexpected argument \"extra\": a task command takes one root id\n");
  // A task of no group is cancelled with the cancel of the command line.
  Outcome cancel = VelnorIn({"-task", "2", "-cancel", root}, R"({"message":"not needed"})");
  ASSERT_EQ(cancel.code, 0) << cancel.err;
  auto cancelled = base::json::ParseObject(cancel.out);
  ASSERT_TRUE(cancelled) << cancel.out;
  EXPECT_EQ(cancelled->at("task").at("status"), "cancelled");

  // Templates need no root.
  Outcome templates = Velnor({"-task-templates"});
  ASSERT_EQ(templates.code, 0) << templates.err;
  EXPECT_NE(templates.out.find(tmpl), std::string::npos) << templates.out;

  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
}

// The group operations of the command line, and every command line of the orchestration guide
// that runs without an agent turn, against a running service. The group stays paused, so that
// nothing is scheduled once its plan is approved; steps that need a running agent stop at the
// refusal of the step before.
TEST_F(VelnorExecutableTest, GroupOperationsAgainstARunningService) {
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  const std::string root = root_;
  // The parent conversation: a chat session in the root's store, as a browser would make it.
  fs::RootInfo info = root_info_;
  if (info.home_dir.empty()) info.home_dir = home_->path();
  auto parent = session::NewManager(info, Env())->Create(base::Background(), {.type = "chat"});
  ASSERT_TRUE(parent) << parent.error().Message();
  const std::string session_key = (*parent)->key;
  const std::string tmpl(
      Post("/api/task-templates",
           R"({"name":"Part","stages":[{"position":0,"snapshot":{"name":"Brief","role":"user"}},)"
           R"({"position":1,"snapshot":{"name":"Build","role":"agent","agent":"codex"}}]})")
          .body.at("id")
          .as_string());

  // Each runs the executable with its arguments after the root and the JSON on standard input
  // (none when empty); expects the exit status, and returns the reply (or {} for none).
  auto run = [&](std::vector<std::string> args, const std::string& in,
                 int want = 0) -> boost::json::object {
    // The root first, as the guide writes it.
    args.insert(args.begin(), root);
    args.insert(args.end(), {"-addr", addr_});
    SCOPED_TRACE(base::JoinStrings(args, " "));
    Outcome o = VelnorRawIn(args, in);
    EXPECT_EQ(o.code, want) << o.out << o.err;
    if (want != 0) {
      EXPECT_TRUE(o.err.starts_with("task operation failed: ")) << o.err;
      return {{"error", o.err}};
    }
    if (base::TrimSpace(o.out).empty()) return {};  // a deletion answers without a body
    auto reply = base::json::ParseObject(o.out);
    EXPECT_TRUE(reply) << o.out;
    return reply.value_or(boost::json::object());
  };
  auto failure = [&](std::vector<std::string> args, const std::string& in) {
    return std::string(run(std::move(args), in, 1).at("error").as_string());
  };

  const boost::json::object group =
      run({"-task-group-create"}, R"({"session_key":")" + session_key +
                                      R"(","title":"登录页改版","project_context":"目标"})");
  ASSERT_TRUE(group.contains("id")) << boost::json::serialize(group);
  const std::string gid(group.at("id").as_string());
  EXPECT_EQ(group.at("status"), "active");
  EXPECT_EQ(run({"-task-groups"}, "").at("items").at(0).at("id"), boost::json::value(gid));
  EXPECT_EQ(run({"-task-group", gid, "-pause"}, "").at("status"), "paused");
  EXPECT_EQ(run({"-task-group", gid, "-resume"}, "").at("status"), "active");
  EXPECT_EQ(run({"-task-group", gid, "-pause"}, "").at("status"), "paused");

  // Three tasks in one plan, the second after the first, the third after the second.
  const std::string item = R"("task_template_id":")" + tmpl + R"(","input":)";
  boost::json::object graph = run({"-task-group", gid, "-plan"},
                                  R"({"tasks":[{"ref":"api",)" + item + R"("接口"},{"ref":"ui",)" +
                                      item + R"("页面","depends_on":["api"]},{"ref":"docs",)" +
                                      item + R"("文档","depends_on":["ui"]}]})");
  ASSERT_EQ(graph.at("tasks").as_array().size(), 3u) << boost::json::serialize(graph);
  std::map<int64_t, std::string> ids;  // by task number
  for (const boost::json::value& t : graph.at("tasks").as_array()) {
    ids[t.at("task").at("task_number").as_int64()] = std::string(t.at("task").at("id").as_string());
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(graph.at("edges").at(ids[2]).at(0), boost::json::value(ids[1]));
  EXPECT_EQ(graph.at("edges").at(ids[3]).at(0), boost::json::value(ids[2]));
  // The task list's summaries name the same dependencies.
  const boost::json::object listed = run({"-tasks"}, "");
  std::map<std::string, std::string> deps;  // task id: its dependencies as JSON
  for (const boost::json::value& t : listed.at("items").as_array()) {
    deps[std::string(t.at("id").as_string())] = boost::json::serialize(t.at("depends_on"));
  }
  EXPECT_EQ(deps, (std::map<std::string, std::string>{{ids[1], "[]"},
                                                      {ids[2], "[\"" + ids[1] + "\"]"},
                                                      {ids[3], "[\"" + ids[2] + "\"]"}}));

  // The views of the group and of a task.
  graph = run({"-task-group", gid}, "");
  const int64_t version = graph.at("group").at("plan_version").as_int64();
  EXPECT_EQ(run({"-task-group", gid, "-status"}, "").at("group").at("id"), boost::json::value(gid));
  EXPECT_EQ(run({"-task-group", gid, "-context"}, "").at("project_context"), "目标");
  EXPECT_TRUE(run({"-task-group", gid, "-messages"}, "").contains("events"));
  EXPECT_EQ(run({"-task", ids[2]}, "").at("task").at("task_number"), 2);
  EXPECT_EQ(run({"-task", "2", "-status"}, "").at("task").at("id"), boost::json::value(ids[2]));
  EXPECT_EQ(run({"-task", "#2", "-context"}, "").at("group_id"), boost::json::value(gid));
  EXPECT_EQ(run({"-task", ids[1], "-result"}, "").at("result"), "");
  EXPECT_TRUE(run({"-task", ids[1], "-messages"}, "").contains("events"));

  // An edit and a deletion before publication; one task more, made and removed.
  const boost::json::object edited = run(
      {"-task", ids[3], "-update"}, R"({"input":"完整的文档","depends_on":[")" + ids[1] + R"("]})");
  EXPECT_EQ(edited.at("task").at("depends_on").at(0), boost::json::value(ids[1]));
  EXPECT_EQ(edited.at("stage_runs").at(0).at("input"), "完整的文档");
  EXPECT_EQ(failure({"-task", ids[1], "-update"}, R"({"colour":"red"})"),
            "task operation failed: json: unknown field \"colour\"\n");
  const boost::json::object extra =
      run({"-task-create"}, R"({"group_id":")" + gid + R"(",)" + item + R"("多余"})");
  const std::string extra_id(extra.at("task").at("id").as_string());
  run({"-task", extra_id, "-delete"}, "");
  EXPECT_EQ(failure({"-task", extra_id}, ""),
            "task operation failed: sql: no rows in result set\n");
  EXPECT_EQ(failure({"-task", ids[1], "-delete"}, ""),
            "task operation failed: task is referenced by other tasks\n");

  // The first publication waits for the user: the command line may not approve it.
  graph = run({"-task-group", gid}, "");
  const std::string current = std::to_string(graph.at("group").at("plan_version").as_int64());
  EXPECT_GE(graph.at("group").at("plan_version").as_int64(), version);
  EXPECT_EQ(failure({"-task-group", gid, "-publish"}, R"({"plan_version":0})"),
            "task operation failed: current plan_version required\n");
  boost::json::object published =
      run({"-task-group", gid, "-publish"}, R"({"plan_version":)" + current + "}");
  EXPECT_EQ(published.at("published"), false);
  EXPECT_EQ(published.at("block_reason"), "publish_approval");
  const std::string approve = "/api/task-groups/" + gid + "/approve-plan";
  const std::string approval = R"({"root_id":")" + root + R"(","plan_version":)" + current + "}";
  EXPECT_EQ(Post(approve, approval, true, 403).body.at("error"),
            "first publication requires user approval");
  EXPECT_EQ(Post(approve, approval, false).body.at("published"), true);

  // Messages to a task wait in its inbox until it has a session; nothing starts.
  EXPECT_EQ(run({"-to-task", ids[1]}, R"({"message":"请改用方案 B，并补充单元测试。"})")
                .at("task")
                .at("id"),
            boost::json::value(ids[1]));
  EXPECT_EQ(run({"-to-task", "#2"}, R"({"message":"先等接口。"})").at("task").at("id"),
            boost::json::value(ids[2]));
  // A delivery needs the task's agent turn to be running, and the group's completion needs
  // every task delivered: both are refused here.
  EXPECT_EQ(failure({"-from-task", ids[1]}, R"({"message":"登录接口已完成。","completed":true})"),
            "task operation failed: completion requires an active task execution\n");
  const std::string latest =
      std::to_string(run({"-task-group", gid}, "").at("group").at("plan_version").as_int64());
  const std::string incomplete =
      failure({"-task-group", gid, "-complete"},
              R"({"plan_version":)" + latest + R"(,"message":"全部通过"})");
  EXPECT_TRUE(incomplete.starts_with("task operation failed: task #")) << incomplete;
  // The moves of the guide's table: an orchestrated task goes back only through to-task.
  EXPECT_EQ(failure({"-task", ids[3], "-prev"}, ""),
            "task operation failed: unsupported task operation; use to-task, from-task or "
            "cancel\n");
  // Its user stage approved, the task waits for the paused group to run its agent stage.
  const boost::json::object next = run({"-task", ids[3], "-next"}, "");
  EXPECT_EQ(next.at("task").at("current_stage_index"), 1);
  EXPECT_EQ(next.at("task").at("status"), "queued");

  // One task cancelled alone, then the group: every unfinished task ends with it.
  EXPECT_EQ(run({"-task", ids[3], "-cancel"}, R"({"message":"不再需要"})").at("task").at("status"),
            "cancelled");
  EXPECT_EQ(run({"-task-group", gid, "-cancel"}, R"({"message":"方向变更"})").at("status"),
            "cancelled");
  EXPECT_EQ(run({"-task-group", gid, "-cancel"}, R"({"message":"again"})").at("status"),
            "cancelled");
  const boost::json::object ended = run({"-task-group", gid, "-status"}, "");
  ASSERT_EQ(ended.at("tasks").as_array().size(), 3u);
  for (const boost::json::value& t : ended.at("tasks").as_array()) {
    EXPECT_EQ(t.at("task").at("status"), "cancelled") << boost::json::serialize(t);
  }
  EXPECT_EQ(failure({"-task-group", gid, "-pause"}, ""),
            "task operation failed: group is terminal\n");

  // Every command line of the guide as it stands, on a second group: the service answers each
  // (a success or its own refusal, never a refusal of the command line). Left out: the message
  // to a chat session, which starts an agent turn, and the restart of the service.
  const std::string group2(Post("/api/task-groups", R"({"root_id":")" + root +
                                                        R"(","session_key":")" + session_key +
                                                        R"(","title":"second"})")
                               .body.at("id")
                               .as_string());
  const std::string task2(Post("/api/tasks", R"({"root_id":")" + root + R"(","group_id":")" +
                                                 group2 + R"(",)" + item + R"("guide"})")
                              .body.at("task")
                              .at("id")
                              .as_string());
  for (int64_t n = 0; n < 12;) {  // so that '#12' names a task
    n = Post("/api/tasks", R"({"root_id":")" + root + R"(",)" + item + R"("filler"})")
            .body.at("task")
            .at("task_number")
            .as_int64();
  }
  const std::map<std::string, std::string> bodies = {
      {"-task-group-create", R"({"session_key":")" + session_key + R"(","title":"third"})"},
      {"-task-create", R"({"group_id":")" + group2 + R"(",)" + item + R"("more"})"},
      {"-plan", R"({"tasks":[{"ref":"a",)" + item + R"("planned"}]})"},
      {"-update", R"({"input":"完整的新输入"})"},
      {"-publish", R"({"plan_version":0})"},
      {"-from-task", R"({"message":"done","completed":true})"},
      {"-to-task", R"({"message":"请改用方案 B"})"},
      {"-complete", R"({"plan_version":0,"message":"ok"})"},
      {"-cancel", R"({"message":"stop"})"},
  };
  Outcome guide = Velnor({"-orchestration"});
  ASSERT_EQ(guide.code, 0) << guide.err;
  const std::map<std::string, std::string> vars = {
      {"ROOT_ID", root}, {"GROUP_ID", group2}, {"TASK_ID", task2}, {"SESSION_KEY", session_key}};
  std::vector<std::vector<std::string>> commands;
  for (const std::string& line : testing::GuideCommands(guide.out)) {
    std::vector<std::string> words = testing::ShellWords(line, vars);
    ASSERT_GE(words.size(), 2u) << line;
    if (words[1] == "-restart" ||
        std::find(words.begin(), words.end(), "-to-session") != words.end()) {
      continue;
    }
    commands.push_back({words.begin() + 1, words.end()});
  }
  // Deletion and cancellation last, so that the other commands find the task as it was.
  std::stable_partition(commands.begin(), commands.end(), [](const auto& args) {
    return args.back() != "-delete" && args.back() != "-cancel";
  });
  EXPECT_GE(commands.size(), 30u);
  for (std::vector<std::string> args : commands) {
    std::string in;
    for (const std::string& word : args) {
      if (auto it = bodies.find(word); it != bodies.end()) in = it->second;
    }
    args.insert(args.end(), {"-addr", addr_});
    SCOPED_TRACE(base::JoinStrings(args, " "));
    Outcome o = VelnorRawIn(args, in);
    if (o.code == 0) {
      EXPECT_FALSE(o.out.empty() && args[1] != "-delete") << o.err;
    } else {
      EXPECT_EQ(o.code, 1);
      EXPECT_TRUE(o.err.starts_with("task operation failed: ")) << o.err;
    }
  }

  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
}

// Every way a start-up fails, in the foreground and in the background: the command says why at
// once (not after waiting for a service that never answers), the background service's log
// says it too, the status is 1 and no pid file is left.
TEST_F(VelnorExecutableTest, FailedStartsSayWhy) {
  // A port some other program listens on.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const std::string bad_agents = home_->path() + "/agents-bad.json";
  ASSERT_TRUE(base::WriteFile(bad_agents, "{\"agents\": ["));
  const std::string token_store = state_ + "/local-cli-tokens.json";
  struct Case {
    std::string name, addr;
    std::vector<std::string> args;
    std::string error;  // a part of the failure's text
    bool token_store_blocked = false;
  };
  const Case cases[] = {
      {"port in use", held, {}, "listen tcp " + held + ": bind: address already in use"},
      {"bogus address", "bogus", {}, "listen tcp bogus: missing port in address"},
      {"missing agents file",
       addr_,
       {"-agent-config", home_->path() + "/none.json"},
       "open " + home_->path() + "/none.json: no such file or directory"},
      {"malformed agents file",
       addr_,
       {"-agent-config", bad_agents},
       "agent config " + bad_agents + ": unexpected end of JSON"},
      // An explicit -tls keeps the command from reading the store before the start.
      {"token store", addr_, {"-tls=false"}, "local-cli-tokens.json: is a directory", true},
  };
  for (const Case& c : cases) {
    for (bool foreground : {true, false}) {
      SCOPED_TRACE(c.name + (foreground ? " (foreground)" : " (background)"));
      if (c.token_store_blocked) {
        ASSERT_TRUE(base::MkdirAll(token_store + "/x"));
      }
      const size_t log_before = base::ReadFile(log_file_).value_or("").size();
      std::vector<std::string> args = {"-addr", c.addr, "-no-relayer"};
      if (foreground) args.push_back("-foreground");
      args.insert(args.end(), c.args.begin(), c.args.end());
      Outcome r = VelnorRaw(args);
      if (c.token_store_blocked) {
        ASSERT_TRUE(base::RemoveAll(token_store));
      }

      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.err.find("did not become ready"), std::string::npos) << r.err;
      ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
      // The failure is the last thing said; a foreground run logs to its standard error too.
      std::string said = r.err.substr(0, r.err.size() - 1);
      said = said.substr(said.rfind('\n') + 1);
      EXPECT_NE(said.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(said.find("[server]"), std::string::npos) << r.err;
      if (!foreground) {
        EXPECT_EQ(r.err, said + "\n");
        const std::string log = base::ReadFile(log_file_).value_or("");
        EXPECT_NE(log.find(said + "\n", log_before), std::string::npos) << log;
      }
      const std::string pid_file = state_ + "/velnor-" + SanitizeAddrForFile(c.addr) + ".pid";
      EXPECT_FALSE(base::Exists(pid_file).value_or(true));
    }
  }
  ::close(holder);
}

// -bind-relay against the relay stand-in: a background start prints the relay's page for the
// pending code the node polls; once the relay has confirmed it, a run against the running
// service prints the node's address through the relay, with the added directory as its root.
TEST_F(VelnorExecutableTest, BindRelayPrintsWhereBindingGoesOn) {
  auto relay = relay::testing::FakeRelay::Start();
  VELNOR_REQUIRE_PEER(relay.has_value(), relay.error().Message());
  const std::string base = (*relay)->base_url();
  extra_env_ = {"VELNOR_RELAY_BASE_URL=" + base};

  Outcome start = Velnor({"-bind-relay"});
  ASSERT_EQ(start.code, 0) << start.out << start.err;
  const std::vector<std::string> lines = base::Split(start.out, "\n");
  ASSERT_EQ(lines.size(), 5u) << start.out;
  EXPECT_EQ(lines[0], "velnor service started");
  EXPECT_EQ(lines[1], "Open this URL in a browser to bind relay:");
  const std::string code = CodeOf(lines[2]);
  EXPECT_TRUE(code.starts_with("pc_") && code.size() == 27) << lines[2];
  EXPECT_EQ(lines[2], BindURL(base, code));
  EXPECT_EQ(lines[3], "logs: " + log_file_);
  EXPECT_EQ(start.err, "");
  // The code printed is the one the node asks the relay about, until the relay confirms it.
  EXPECT_TRUE(testutil::Eventually([&] {
    const auto codes = (*relay)->State().polled_codes;
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }));
  ASSERT_TRUE(testutil::Eventually([&] { return RelayStatus()["relay_bound"] == true; }))
      << base::ReadFile(log_file_).value_or("");

  const std::string node = base + "/n/node-1/";
  Outcome bound = Velnor({"-bind-relay", project_});
  ASSERT_EQ(bound.code, 0) << bound.err;
  auto registry = fs::NewDefaultRegistry(Env());
  ASSERT_TRUE(registry && (*registry)->Load());
  ASSERT_EQ((*registry)->List().size(), 1u);
  const std::string root = (*registry)->List()[0].id;
  EXPECT_EQ(bound.out, "server already running on " + addr_ +
                           ", reusing existing process\nadded managed directory: " + project_ +
                           "\nRelay already bound:\n" + node + "?root=" + net::QueryEscape(root) +
                           "\n");
  Outcome plain = Velnor({"-bind-relay"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "server already running on " + addr_ +
                           ", reusing existing process\nRelay already bound:\n" + node + "\n");
  EXPECT_EQ(plain.err, "");

  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
}

// -restart starts the service again with the flags it runs with (a relative file path as the
// service saw it), the restart's own flags over them, and its Web Push contact unless the
// restart's environment names one, and refreshes the login entry with the flags.
TEST_F(VelnorExecutableTest, RestartKeepsTheRunningConfiguration) {
  const std::string agents = home_->path() + "/extra-agents.json";
  ASSERT_TRUE(base::WriteFile(
      agents, R"({"agents":[{"name":"mine","command":"/bin/true","protocol":"acp"}]})"));
  const std::string script = home_->path() + "/notify.sh";
  ASSERT_TRUE(base::WriteFile(script, "#!/bin/sh\ncat >/dev/null\n", 0755));
  extra_env_ = {"VELNOR_WEB_PUSH_SUBJECT=ops@example.org"};
  Outcome start = Velnor({"-no-relayer", "-agent-config", "extra-agents.json", "-notify-script",
                          script, "-title", "First", "-autostart"});
  ASSERT_EQ(start.code, 0) << start.err;
  extra_env_.clear();
  auto first = ReadPIDFile(pid_file_);
  ASSERT_TRUE(first);

  dir_ = project_;  // elsewhere than the service started
  Outcome restart = Velnor({"-restart", "-title", "Second"});
  ASSERT_EQ(restart.code, 0) << restart.err;
  EXPECT_TRUE(restart.out.starts_with("velnor service started\n")) << restart.out;
  auto second = ReadPIDFile(pid_file_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(ProcessExists(*first));
  auto cmd = ProcessCommandForPID(*second);
  ASSERT_TRUE(cmd) << cmd.error().Message();
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-no-relayer=true", "-agent-config=" + agents,
                                                 "-notify-script=" + script, "-addr=" + addr_,
                                                 "-title=Second"}));
  EXPECT_EQ(cmd->env["VELNOR_WEB_PUSH_SUBJECT"], "ops@example.org");
  // The agent of the extra file is the new service's.
  Outcome listed = Velnor({"-agents"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find(R"("mine")"), std::string::npos) << listed.out;
  auto entry = base::ReadFile(home_->path() + "/.config/autostart/velnor.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(" --internal-autostart --addr " + addr_ + " --no-relayer --agent-config " +
                        agents + " --notify-script " + script + "\n"),
            std::string::npos)
      << *entry;

  // A second restart keeps what the first one gave; the contact its environment names wins.
  extra_env_ = {"VELNOR_WEB_PUSH_SUBJECT=https://ops.example"};
  Outcome again = Velnor({"-restart"});
  ASSERT_EQ(again.code, 0) << again.err;
  auto third = ReadPIDFile(pid_file_);
  ASSERT_TRUE(third);
  ProcessCommand third_cmd = ProcessCommandForPID(*third).value_or(ProcessCommand{});
  EXPECT_EQ(third_cmd.args, (std::vector<std::string>{"-no-relayer=true", "-agent-config=" + agents,
                                                      "-notify-script=" + script, "-title=Second",
                                                      "-addr=" + addr_}));
  EXPECT_EQ(third_cmd.env["VELNOR_WEB_PUSH_SUBJECT"], "https://ops.example");
}

// A restart loads the configuration the new service would load before it stops the running
// one: a broken file is refused in one line, and the running service goes on as it was.
TEST_F(VelnorExecutableTest, RestartRefusesABrokenConfigurationAndKeepsTheServiceRunning) {
  const std::string agents = home_->path() + "/extra-agents.json";
  const std::string startup = home_->path() + "/velnor.json";
  const std::string user_agents = state_ + "/agents.json";
  ASSERT_TRUE(base::WriteFile(agents, R"({"agents":[]})"));
  ASSERT_TRUE(base::WriteFile(startup, R"({"noRelayer": true})"));
  Outcome start = Velnor({"-config", startup, "-agent-config", agents});
  ASSERT_EQ(start.code, 0) << start.err;
  auto pid = ReadPIDFile(pid_file_);
  ASSERT_TRUE(pid);

  const std::string missing = home_->path() + "/none.json";
  struct Case {
    std::string name, file, content;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"extra agents file",
       agents,
       R"({"agents": [)",
       {},
       "agent config " + agents + ": unexpected end of JSON input"},
      {"user's agents file",
       user_agents,
       R"({"agents": 5})",
       {},
       "agent config " + user_agents +
           ": json: cannot unmarshal number into field agents of type []object"},
      {"startup file",
       startup,
       R"({"noRelayer": "yes"})",
       {},
       "decode config " + startup +
           ": json: cannot unmarshal string into field noRelayer of type bool"},
      {"agents file the restart names",
       "",
       "",
       {"-agent-config", missing},
       "open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> before;  // the file's content, to put back
    if (!c.file.empty()) {
      if (auto was = base::ReadFile(c.file)) before = *was;
      ASSERT_TRUE(base::WriteFile(c.file, c.content));
    }
    std::vector<std::string> args = {"-restart"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Velnor(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "restart refused, the velnor service on " + addr_ +
                         " keeps running: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadPIDFile(pid_file_).value_or(0), *pid);
    EXPECT_TRUE(ServerRunning(addr_, false));
    if (before) {
      ASSERT_TRUE(base::WriteFile(c.file, *before));
    } else if (!c.file.empty()) {
      ASSERT_TRUE(base::RemoveFile(c.file));
    }
  }
  Outcome restart = Velnor({"-restart"});
  ASSERT_EQ(restart.code, 0) << restart.err;
  auto next = ReadPIDFile(pid_file_);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *pid);
  EXPECT_EQ(ProcessCommandForPID(*next).value_or(ProcessCommand{}).args,
            (std::vector<std::string>{"-config=" + startup, "-agent-config=" + agents,
                                      "-addr=" + addr_}));
}

// A service that knows no relay, or whose relay does not answer, has no bind page worth
// opening: -bind-relay says why and how to go on, with status 1 and no address; a foreground
// service ends with it, a background one is left running as started.
TEST_F(VelnorExecutableTest, BindRelayWithoutAReachableRelaySaysWhy) {
  const std::string down = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string head, tail;  // of the refusal
    int lines;               // that the refusal takes
  } cases[] = {
      {"no relay",
       {},
       "relay bind URL unavailable\n" + std::string(kNoRelayConfigured) + "\n",
       "",
       2},
      {"relay down",
       {"VELNOR_RELAY_BASE_URL=" + down},
       "the relay at " + down + " cannot be reached: ",
       "; check the relay address (VELNOR_RELAY_BASE_URL of the service) and the network, then "
       "run velnor -bind-relay again\n",
       1},
  };
  for (const Case& c : cases) {
    extra_env_ = c.env;
    for (bool foreground : {true, false}) {
      SCOPED_TRACE(c.name + (foreground ? " (foreground)" : " (background)"));
      std::vector<std::string> args = {"-bind-relay"};
      if (foreground) args.push_back("-foreground");
      Outcome r = Velnor(args);
      EXPECT_EQ(r.code, 1);
      // The refusal is the last said (a foreground run logs to its standard error too).
      size_t from = r.err.size() - 1;
      for (int i = 0; i < c.lines && from != std::string::npos && from > 0; ++i) {
        from = r.err.rfind('\n', from - 1);
      }
      const std::string said = r.err.substr(from == std::string::npos ? 0 : from + 1);
      EXPECT_TRUE(said.starts_with(c.head) && said.ends_with(c.tail)) << r.err;
      EXPECT_EQ(r.out.find("bind"), std::string::npos) << r.out;
      if (foreground) {
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(ServerRunning(addr_, false));
      } else {
        EXPECT_EQ(r.out, "velnor service started\n");
        EXPECT_EQ(r.err, said);
        EXPECT_TRUE(ServerRunning(addr_, false));
        if (c.name == "relay down") {
          // The node polls for its pending code behind the refusal; the poll's failure (a
          // refused connection) is in the status.
          EXPECT_TRUE(testutil::Eventually([&] {
            const boost::json::object st = RelayStatus();
            const auto* pending = st.if_contains("pending_code");
            const auto* err = st.if_contains("last_error");
            return pending != nullptr && pending->is_string() && err != nullptr &&
                   err->is_string() &&
                   std::string_view(err->get_string())
                           .find(down + "/api/bind/poll?code=" +
                                 std::string(pending->get_string())) != std::string_view::npos;
          })) << boost::json::serialize(RelayStatus());
        }
        Outcome stop = Velnor({"-stop"});
        EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
      }
    }
  }
}

// With relay integration switched off the service has nothing to bind: each way of reaching
// the print fails with the reason and status 1; a foreground service ends with it, a
// background one is left running as started.
TEST_F(VelnorExecutableTest, BindRelayWithTheRelaySwitchedOff) {
  const std::string off = "relay integration is disabled\n";
  Outcome fg = Velnor({"-foreground", "-no-relayer", "-bind-relay"});
  EXPECT_EQ(fg.code, 1);
  EXPECT_TRUE(fg.err.ends_with("\n" + off)) << fg.err;
  EXPECT_EQ(fg.out, "");
  EXPECT_FALSE(base::Exists(pid_file_).value_or(true));
  EXPECT_FALSE(ServerRunning(addr_, false));

  Outcome bg = Velnor({"-no-relayer", "-bind-relay"});
  EXPECT_EQ(bg.code, 1);
  EXPECT_EQ(bg.out, "velnor service started\n");
  EXPECT_EQ(bg.err, off);
  ASSERT_TRUE(ServerRunning(addr_, false));
  Outcome again = Velnor({"-bind-relay"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "server already running on " + addr_ + ", reusing existing process\n");
  EXPECT_EQ(again.err, off);
  Outcome stop = Velnor({"-stop"});
  EXPECT_EQ(stop.out, "velnor service stopped\n") << stop.err;
}

// The uninstall instructions name this program's own files: the executable, the state
// directory, and the metadata folder of every managed directory.
// The lines of the code blocks in the part of a document under the heading, that start with
// the prefix (without it).
std::vector<std::string> ExampleLines(const std::string& doc, std::string_view heading,
                                      std::string_view prefix) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : base::Split(doc, "\n")) {
    if (line.starts_with("#")) in = line == heading;
    if (in && line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// Whether every key of want is in got, object within object.
bool KeysIn(const boost::json::value& want, const boost::json::value& got, std::string* missing) {
  if (!want.is_object()) return true;
  if (!got.is_object()) return *missing = "an object", false;
  for (const auto& [k, v] : want.as_object()) {
    const boost::json::value* g = got.as_object().if_contains(k);
    if (g == nullptr) return *missing = std::string(k), false;
    if (!KeysIn(v, *g, missing)) return *missing = std::string(k) + "." + *missing, false;
  }
  return true;
}

// A frame's type, with the event's type for a session.stream frame.
std::string FrameKind(const boost::json::value& frame) {
  std::string type, event;
  (void)base::json::Get(frame.as_object(), "type", &type);
  if (const auto* p = frame.as_object().if_contains("payload"); p && p->is_object()) {
    if (const auto* e = p->as_object().if_contains("event"); e && e->is_object()) {
      (void)base::json::Get(e->as_object(), "type", &event);
    }
  }
  return event.empty() ? type : type + " " + event;
}

// The worked examples of the API reference, against the real service: the agents file of
// docs/agents.md (its ACP echo agent), then each WebSocket example's message sent as it stands;
// the frames the document shows come in its order, each with no key the real one lacks.
TEST_F(VelnorExecutableTest, TheWorkedExamplesOfTheAPIReference) {
  const std::string missing = testutil::MissingACPPeers();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  auto api_doc = base::ReadFile(testutil::SourceDir() + "/docs/api.md");
  ASSERT_TRUE(api_doc);
  ASSERT_NO_FATAL_FAILURE(StartWithTheDocumentsAgents());

  for (std::string_view heading : {"### A chat turn", "### A command session"}) {
    SCOPED_TRACE(heading);
    const auto sent = ExampleLines(*api_doc, heading, "> ");
    const auto shown = ExampleLines(*api_doc, heading, "< ");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_GE(shown.size(), 3u);
    auto request = base::json::ParseObject(sent[0]);
    ASSERT_TRUE(request) << sent[0];
    const std::string id(request->at("id").as_string());

    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(120));
    auto ws = net::DialWebSocket(ctx, "ws://" + addr_ + "/ws?client_id=api-doc");
    ASSERT_TRUE(ws) << ws.error().Message();
    ASSERT_TRUE(ws->conn.WriteText(ctx, sent[0]));
    std::vector<boost::json::value> got;
    std::string output;
    for (;;) {
      auto msg = ws->conn.Read(ctx);
      ASSERT_TRUE(msg) << msg.error().Message() << "; frames so far: " << got.size();
      auto frame = base::json::Parse(msg->data);
      ASSERT_TRUE(frame && frame->is_object()) << msg->data;
      output += msg->data;
      got.push_back(*frame);
      std::string type, frame_id;
      (void)base::json::Get(frame->as_object(), "type", &type);
      (void)base::json::Get(frame->as_object(), "id", &frame_id);
      ASSERT_NE(type, "session.error") << msg->data;
      if (type == "session.done" && frame_id == id) break;
    }
    size_t next = 0;
    for (const std::string& line : shown) {
      auto want = base::json::Parse(line);
      ASSERT_TRUE(want) << line;
      while (next < got.size() && FrameKind(got[next]) != FrameKind(*want)) ++next;
      ASSERT_LT(next, got.size()) << "not sent in this order: " << line;
      std::string missing;
      EXPECT_TRUE(KeysIn(*want, got[next], &missing))
          << line << "\nthe real frame has no " << missing << ": " << base::json::Write(got[next]);
      ++next;
    }
    // What the examples show the agent and the command answer.
    EXPECT_NE(output.find(heading.ends_with("turn") ? "hello" : R"(hello\n)"), std::string::npos);
  }
}

// The chat from the shell of docs/chat-from-the-shell.md, as a user copies it: its client, run
// with Debian's Python and its WebSocket library against the service with the echo agent, prints
// the agent's answer to each line, and every line goes to the one session it names at the end;
// a second run goes on with that session by its key and a third starts a new one, each answered
// (the service remembers every request id it accepted, so a run that named its requests as an
// earlier run did would wait for ever).
TEST_F(VelnorExecutableTest, TheChatFromTheShellOfItsDocument) {
  const std::string missing = testutil::MissingACPPeers();
  VELNOR_REQUIRE_PEER(missing.empty(), missing);
  const std::string python = "/usr/bin/python3";
  auto has_websockets = RunQuietly({python, "-c", "import websockets"});
  VELNOR_REQUIRE_PEER(has_websockets && has_websockets->code == 0,
                      "python3-websockets is missing: run scripts/bootstrap --tests");
  auto doc = base::ReadFile(testutil::SourceDir() + "/docs/chat-from-the-shell.md");
  ASSERT_TRUE(doc);
  const std::string script = BlockAfter(*doc, "cat > velnor-chat.py <<'EOF'\n", "\nEOF\n");
  ASSERT_FALSE(script.empty());
  ASSERT_NE(doc->find("$ printf 'hello\\nand again\\n' | python3 velnor-chat.py project echo\n"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(StartWithTheDocumentsAgents());
  const std::string client = home_->path() + "/velnor-chat.py";
  ASSERT_TRUE(base::WriteFile(client, script));

  // One run of the client with the lines on its standard input: what it printed, and the key
  // of the session it names at the end.
  struct Run {
    std::string out, key;
  };
  auto chat = [&](const std::string& lines, std::vector<std::string> args) -> Run {
    const std::string in = home_->path() + "/lines.txt";
    EXPECT_TRUE(base::WriteFile(in, lines));
    args.insert(args.begin(), {python, client, "--addr", addr_, "project", "echo"});
    auto run = RunQuietly(std::move(args), platform::Stdio::File(in));
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    EXPECT_EQ(run->code, 0) << run->out << run->err;
    EXPECT_TRUE(run->err.starts_with("session: ")) << run->err;
    if (!run->err.starts_with("session: ")) return {run->out, ""};
    return {run->out, std::string(base::TrimSpace(run->err.substr(9)))};
  };
  net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  auto asked_in = [&](const std::string& key) {
    std::vector<std::string> asked;
    net::ClientRequest req{.url = "http://" + addr_ + "/api/sessions/" + key + "?root=project"};
    req.headers.Set("X-Velnor-Local-CLI-Token", token_);
    auto got = http.Do(base::Background(), req);
    EXPECT_TRUE(got && got->status == 200) << (got ? got->body : got.error().Message());
    if (!got || got->status != 200) return asked;
    auto session = base::json::ParseObject(got->body);
    EXPECT_TRUE(session) << got->body;
    if (!session) return asked;
    for (const auto& ex : session->at("exchanges").as_array()) {
      if (ex.as_object().at("role") == "user") {
        asked.emplace_back(ex.as_object().at("content").as_string());
      }
    }
    return asked;
  };

  const Run first = chat("hello\nand again\n", {});
  // The echo agent repeats each prompt: the first with what the service adds to it.
  EXPECT_TRUE(first.out.starts_with("hello\n")) << first.out;
  EXPECT_NE(first.out.find("Velnor context: root_id=project"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\nand again"), std::string::npos) << first.out;
  ASSERT_FALSE(first.key.empty());
  EXPECT_EQ(asked_in(first.key), (std::vector<std::string>{"hello", "and again"}));

  // The page's second use: the same chat again by its key.
  const Run again = chat("once more\n", {first.key});
  EXPECT_TRUE(again.out.starts_with("once more")) << again.out;
  EXPECT_EQ(again.key, first.key);
  EXPECT_EQ(asked_in(first.key), (std::vector<std::string>{"hello", "and again", "once more"}));

  // And a new chat, which gets a session of its own and a first message's context line.
  const Run fresh = chat("a new chat\n", {});
  EXPECT_TRUE(fresh.out.starts_with("a new chat")) << fresh.out;
  EXPECT_NE(fresh.out.find("Velnor context: root_id=project session_key=" + fresh.key),
            std::string::npos)
      << fresh.out;
  ASSERT_FALSE(fresh.key.empty());
  EXPECT_NE(fresh.key, first.key);
  EXPECT_EQ(asked_in(fresh.key), (std::vector<std::string>{"a new chat"}));
}

// The curl examples of three families of the API reference, the file routes with the saved
// prompts, the agent configuration backups and the model API providers, sent as a reader who
// pastes them in the document's order sends them, to a fresh service managing the project
// `project` (the providers' base URL is a scripted model API here): each is answered with the
// success status its section names, and together they leave what the sections say they do.
TEST_F(VelnorExecutableTest, TheCurlExamplesOfTheAPIReferenceAnswerAsShown) {
  const std::set<std::string> families = {
      "### GET /api/tree",
      "### GET /api/file",
      "### POST /api/file",
      "### PUT /api/file",
      "### POST /api/file/operation",
      "### POST /api/upload",
      "### GET /api/candidates",
      "### POST /api/prompts",
      "### DELETE /api/prompts",
      "### GET /api/agent-config/defaults",
      "### GET /api/agent-config/backups",
      "### POST /api/agent-config/backups",
      "### POST /api/agent-config/switch",
      "### DELETE /api/agent-config/backups",
      "### GET /api/agent-api-providers",
      "### POST /api/agent-api-providers",
      "### POST /api/agent-api-providers/switch",
      "### POST /api/agent-api-providers/sync",
      "### POST /api/agent-api-providers/sync-all",
      "### POST /api/agent-api-providers/test",
      "### DELETE /api/agent-api-providers",
  };
  auto api_doc = base::ReadFile(testutil::SourceDir() + "/docs/api.md");
  ASSERT_TRUE(api_doc);
  // The agent the backups name, pointed at a program that is not there, so that the restart
  // of a switch starts nothing outside the test.
  ASSERT_TRUE(base::MkdirAll(state_));
  ASSERT_TRUE(base::WriteFile(state_ + "/agents.json",
                              R"({"agents":[{"name":"claude","command":)" +
                                  base::json::QuoteString(home_->path() + "/no/claude") + "}]}"));
  project_ = home_->path() + "/project";
  ASSERT_TRUE(base::MkdirAll(project_ + "/src"));
  ASSERT_TRUE(base::WriteFile(project_ + "/README.md", "# Project\n"));
  ASSERT_TRUE(base::WriteFile(project_ + "/src/main.c", "int main() {}\n"));
  ASSERT_TRUE(base::WriteFile(home_->path() + "/report.pdf", "%PDF-1.4\n"));
  agent::providers::testing::FakeModelAPI model_api;
  model_api.Script(
      R"([{"method": "GET", "path": "/v1/models", "json": {"data": [{"id": "claude-sonnet-4"}]}}])");
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  ASSERT_EQ(root_, "project");

  auto fill = [&](std::string text) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$V", "http://" + addr_},
                            {"/home/me", home_->path()},
                            {"https://llm.example.com", model_api.URL()}}) {
      for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  net::HttpClient http(net::ClientOptions{.proxy_mode = net::ProxyMode::kDirect});
  std::map<std::string, std::string> answers;  // heading -> the answer's body
  // The claude agent's environment in the agents file, after each example.
  auto ClaudeEnv = [&] {
    auto agents = base::json::ParseObject(base::ReadFile(state_ + "/agents.json").value_or(""));
    if (!agents) return boost::json::value();
    for (const auto& a : agents->at("agents").as_array()) {
      const auto* env = a.as_object().if_contains("env");
      if (a.at("name") == "claude" && env != nullptr) return *env;
    }
    return boost::json::value();
  };
  std::map<std::string, boost::json::value> claude_env;
  std::string heading, section;
  for (const std::string& line : base::Split(*api_doc, "\n")) {
    if (line.starts_with("#")) {
      heading = line;
      section.clear();
    }
    section += line + "\n";
    if (!families.contains(heading) || !line.starts_with("curl ")) continue;
    SCOPED_TRACE(line);
    ASSERT_FALSE(answers.contains(heading)) << "a second example";
    auto example = testutil::ParseCurlExample(line);
    ASSERT_TRUE(example);
    net::ClientRequest req{.method = example->method, .url = fill(example->url)};
    if (example->body) {
      req.body = fill(*example->body);
      req.headers.Set("Content-Type", "application/x-www-form-urlencoded");  // as curl -d
    }
    if (!example->form.empty()) {
      const std::string boundary = "velnor-example-boundary";
      for (const auto& [name, value] : example->form) {
        ASSERT_TRUE(value.starts_with("@"));
        auto bytes = base::ReadFile(home_->path() + "/" + value.substr(1));
        ASSERT_TRUE(bytes);
        req.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"; filename=\"" + value.substr(1) +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *bytes + "\r\n";
      }
      req.body += "--" + boundary + "--\r\n";
      req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
    }
    auto r = http.Do(base::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    // The success the section names ("Answer `201`"), 200 when it names none.
    int want = 200;
    for (int status : {201, 202, 204}) {
      if (section.find("Answer `" + std::to_string(status) + "`") != std::string::npos) {
        want = status;
      }
    }
    ASSERT_EQ(r->status, want) << r->body;
    answers[heading] = r->body;
    claude_env[heading] = ClaudeEnv();
  }
  for (const std::string& h : families) EXPECT_TRUE(answers.contains(h)) << "no example: " << h;

  // What the answers and the files show the examples did.
  auto answer = [&](const std::string& h) {
    return base::json::Parse(answers[h]).value_or(boost::json::value());
  };
  EXPECT_EQ(answer("### GET /api/file").at("file").at("content"), "# Project\n");
  EXPECT_EQ(answer("### PUT /api/file").at("file").at("content"), "hello\n");
  EXPECT_EQ(base::ReadFile(project_ + "/TODO.md").value_or("<missing>"), "hello\n");
  EXPECT_EQ(answer("### POST /api/prompts").at("items"),
            boost::json::array{"Review the last commit"});
  EXPECT_EQ(answer("### DELETE /api/prompts").at("items"), nullptr);
  const boost::json::value backup = answer("### POST /api/agent-config/backups");
  EXPECT_EQ(answer("### POST /api/agent-config/switch").at("backup"), backup);
  EXPECT_EQ(answer("### DELETE /api/agent-config/backups").at("id"), backup.at("id"));
  const boost::json::value provider = answer("### POST /api/agent-api-providers");
  EXPECT_EQ(answer("### POST /api/agent-api-providers/switch").at("provider").at("id"),
            provider.at("id"));
  EXPECT_EQ(answer("### DELETE /api/agent-api-providers").at("id"), provider.at("id"));
  EXPECT_EQ(answer("### DELETE /api/agent-api-providers").at("providers"), boost::json::array());
  // The switches gave the agent the backup's environment, then the provider's address and key.
  EXPECT_EQ(claude_env["### POST /api/agent-config/switch"],
            (boost::json::object{{"ANTHROPIC_BASE_URL", model_api.URL()}}));
  const boost::json::value& to_provider = claude_env["### POST /api/agent-api-providers/switch"];
  EXPECT_TRUE(to_provider.is_object() &&
              to_provider.as_object().if_contains("ANTHROPIC_BASE_URL") &&
              to_provider.at("ANTHROPIC_BASE_URL") == boost::json::value(model_api.URL()) &&
              to_provider.as_object().if_contains("ANTHROPIC_AUTH_TOKEN"))
      << to_provider;
}

TEST_F(VelnorExecutableTest, UninstallNamesTheRealFiles) {
  auto registry = fs::NewDefaultRegistry(Env());
  ASSERT_TRUE(registry);
  ASSERT_TRUE((*registry)->Load());
  ASSERT_TRUE((*registry)->UpsertWithMetaLocation(project_, "project").status);
  const std::string other = home_->path() + "/other";
  ASSERT_TRUE(base::MkdirAll(other));
  ASSERT_TRUE((*registry)->UpsertWithMetaLocation(other, "home").status);
  Outcome r = Velnor({"-uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string stop = exe_ + " -stop -addr " + addr_;
  const std::vector<std::string> want = {
      "Run one of the following commands manually:",
      "",
      "Uninstall Velnor, keeping user config and project data:",
      "  " + stop + " && rm -f " + exe_,
      "",
      "Purge Velnor, including user config and logs:",
      "  " + stop + " && rm -f " + exe_ + " && rm -rf " + state_,
      "",
      "Project data stays in each managed directory's .velnor folder (or in " + home_->path() +
          "/.velnor/<id>); to remove it as well:",
      "  rm -rf '" + project_ + "/.velnor'",
      "  rm -rf " + home_->path() + "/.velnor/other",
  };
  EXPECT_EQ(r.out, base::JoinStrings(want, "\n") + "\n");
  // Nothing was removed.
  EXPECT_EQ(ManagedPaths(), (std::vector<std::string>{project_, other}));
  EXPECT_TRUE(base::Exists(exe_).value_or(false));
}

// A service stopped while an agent stage runs does not take the cut turn for a stage done: the run
// fails, the task is paused with its slot given back, no later stage starts (the stage advances by
// itself when done), and no turn-done notification goes out. The next start leaves it so.
TEST_F(VelnorExecutableTest, AStopDuringAnAgentStageLeavesItInterrupted) {
  const std::string src = testutil::SourceDir();
  const std::string scenario = home_->path() + "/stuck.json";
  const std::string record = home_->path() + "/stuck.record";
  ASSERT_TRUE(base::WriteFile(
      scenario,
      R"({"record":)" + base::json::QuoteString(record) +
          R"(,"steps":[{"expect":"initialize","as":"i"},)"
          R"({"reply":"i","result":{"protocolVersion":1,"agentCapabilities":{},"authMethods":[]}},)"
          R"({"expect":"session/new","as":"n"},{"reply":"n","result":{"sessionId":"s1"}},)"
          R"({"hang":true}]})"));
  ASSERT_TRUE(base::MkdirAll(state_));
  ASSERT_TRUE(base::WriteFile(
      state_ + "/agents.json",
      R"({"agents":[{"name":"stuck","command":"python3","protocol":"acp","args":[)" +
          base::json::QuoteString(src + "/testing/fakes/acp_scripted_agent.py") + "," +
          base::json::QuoteString(scenario) + "]}]}"));
  const std::string notified = home_->path() + "/notified.txt";
  const std::string script = home_->path() + "/notify.sh";
  ASSERT_TRUE(base::WriteFile(
      script, "#!/bin/sh\ncat >>" + notified + "\necho >>" + notified + "\n", 0755));
  ASSERT_NO_FATAL_FAILURE(StartWithProject({"-notify-script", script}));

  const std::string tmpl(
      Post("/api/task-templates",
           R"({"name":"Build","stages":[{"position":0,"snapshot":{"name":"Brief","role":"user"}},)"
           R"({"position":1,"snapshot":{"name":"Work","role":"agent","agent":"stuck",)"
           R"("prompt_template":"do {previous_input}","auto_advance":true}},)"
           R"({"position":2,"snapshot":{"name":"More","role":"agent","agent":"stuck",)"
           R"("prompt_template":"more","auto_advance":true}}]})")
          .body.at("id")
          .as_string());
  Post("/api/tasks", R"({"root_id":")" + root_ + R"(","task_template_id":")" + tmpl +
                         R"(","input":"the thing"})");
  Outcome next = Velnor({"-task", "1", "-next", root_});
  ASSERT_EQ(next.code, 0) << next.err;
  const std::string db = project_ + "/.velnor/tasks/task-kanban.db";
  auto query = [&](const std::string& sql) {
    return std::string(base::TrimSpace(testutil::Sqlite3Query(db, sql).value_or("<unreadable>")));
  };
  const std::string runs_sql =
      "SELECT group_concat(stage_index || ':' || status, ',') FROM (SELECT * FROM stage_runs "
      "ORDER BY created_at, rowid)";
  // The prompt reached the agent, which never answers it.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        return base::ReadFile(record).value_or("").find("session/prompt") != std::string::npos;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(query(runs_sql), "0:approved,1:running");

  Outcome stop = Velnor({"-stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(query(runs_sql), "0:approved,1:fail");
  EXPECT_EQ(query("SELECT status || ':' || scheduler_admitted FROM tasks"), "paused:0");
  const std::string events_sql =
      "SELECT group_concat(type, ',') FROM (SELECT type FROM task_events WHERE type IN "
      "('stage_started','stage_succeeded','agent_session_error','execution_interrupted',"
      "'auto_advanced') ORDER BY created_at, rowid)";
  EXPECT_EQ(query(events_sql), "stage_started,execution_interrupted");
  EXPECT_EQ(base::ReadFile(notified).value_or("").find("session.done"), std::string::npos)
      << base::ReadFile(notified).value_or("");

  // Started again, the service finds the task as the stop left it.
  ASSERT_NO_FATAL_FAILURE(StartWithProject());
  Outcome status = Velnor({"-task", "1", root_});
  ASSERT_EQ(status.code, 0) << status.err;
  auto detail = base::json::ParseObject(status.out);
  ASSERT_TRUE(detail) << status.out;
  EXPECT_EQ(detail->at("task").at("status"), "paused");
  EXPECT_EQ(query(runs_sql), "0:approved,1:fail");
  EXPECT_EQ(query(events_sql), "stage_started,execution_interrupted");
  stop = Velnor({"-stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
}

}  // namespace
}  // namespace velnor::cli
