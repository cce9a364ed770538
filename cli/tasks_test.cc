// The task operations of the command line against a stand-in service on 127.0.0.1 that
// records every request (method, target, body, token) and answers from a script.
#include "cli/internal/tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/internal/client.h"
#include "cli/internal/flags.h"
#include "cli/internal/guide_test_support.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "lib/net/server.h"
#include "server/app/local_cli_token.h"

namespace velnor::cli {
namespace {

using testing::GuideCommands;
using testing::ShellWords;

// One request as the handler saw it, copied into plain strings so that it can be compared after
// the request object is gone.
struct Seen {
  std::string method, target, body, token, content_type;
};

// Each test gets its own directory, token and running service. The handler answers on the server's
// side while the test body calls the client, so seen_ and replies_ are touched under mu_ by both.
class TaskCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("velnor-task-cli");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    env_.emplace(dir_->path(), dir_->path());
    // Port 0 lets the system pick a free port, so the address is read back with Addr() below and
    // not written down here.
    auto s = net::HttpServer::Listen("127.0.0.1:0");
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start([this](net::Request& req, net::Response& resp) {
      // The body is read before the lock is taken, so a slow sender does not hold up the test's
      // own calls. A body that cannot be read becomes "?", which matches no expected body.
      Seen seen{req.method(), req.target(), req.ReadAll().value_or("?"),
                req.Header(kLocalCLITokenHeader), req.Header("Content-Type")};
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
      // The key is the method, a space and the target with its query, compared as text. The same
      // parameters in another order would miss the script and get the default answer.
      auto it = replies_.find(seen.method + " " + seen.target);
      // An unscripted request is answered with success and is not a failure here. A wrong path
      // shows up when the test compares what Requests() returns.
      if (it == replies_.end()) {
        resp.SetHeader("Content-Type", "application/json");
        resp.SetStatus(200);
        resp.SetBody("{\"ok\": true}");
        return;
      }
      // A scripted answer sets no Content-Type, so the client has to cope with replies that do not
      // name one.
      resp.SetStatus(it->second.first);
      resp.SetBody(it->second.second);
    }));
    addr_ = server_->Addr();
    // The token belongs to one address, so it can be made once the port is known. The client later
    // finds it through the same env_ and addr_.
    auto token = app::EnsureLocalCLIToken(*env_, addr_, false);
    ASSERT_TRUE(token);
    token_ = *token;
    // Four lookups are scripted for every test: 12 is found, 13 gives an empty list, 14 answers
    // with a task whose number is 41, and 15 is refused with status 400.
    Reply("GET /api/tasks?limit=1&root=r1&task_number=12", 200,
          R"({"items":[{"task":{"id":"task_00000000000000aa","task_number":12}}]})");
    Reply("GET /api/tasks?limit=1&root=r1&task_number=13", 200, R"({"items":[]})");
    Reply("GET /api/tasks?limit=1&root=r1&task_number=14", 200,
          R"({"items":[{"task":{"id":"task_00000000000000bb","task_number":41}}]})");
    Reply("GET /api/tasks?limit=1&root=r1&task_number=15", 400,
          R"({"error":"invalid task_number"})");
  }
  // The server is closed while the fixture is still whole. mu_, seen_ and replies_ are declared
  // after server_ and so are destroyed before it, yet its handler uses all three.
  void TearDown() override { server_->Close(); }

  // A second call with the same key replaces the earlier answer. It takes the lock because the
  // server is already running when tests call it.
  void Reply(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[key] = {status, std::move(body)};
  }
  // Returns the requests since the previous call and empties the record, so a loop can check each
  // case alone. A case that skipped this call would leave its requests to the next one.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }
  // Standard input from a file holding text.
  int Input(const std::string& text) {
    // The counter gives each call a new file, so a descriptor handed out earlier keeps its own
    // content and position.
    const std::string path = dir_->path() + "/stdin-" + std::to_string(inputs_++);
    EXPECT_TRUE(base::WriteFile(path, text));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // The fixture keeps ownership: callers pass the descriptor on and do not close it.
    fds_.push_back(fd);
    return fd;
  }
  struct Run {
    base::Status status;
    std::string out;
  };
  // Takes the operation by value because it fills in the address, which the case tables cannot
  // know. The tables therefore leave addr empty.
  Run Do(TaskOperation op, int in_fd) {
    op.addr = addr_;
    const std::string out_path = dir_->path() + "/out.txt";
    // Mode "w" empties the file, so output from an earlier run cannot be taken for this one's.
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    Run r{HandleTaskOperation(*env_, op, {.in_fd = in_fd, .out = out})};
    // Closing flushes the buffered output. Reading the file before this could give an empty or
    // cut-off text.
    std::fclose(out);
    r.out = base::ReadFile(out_path).value_or("");
    return r;
  }
  // Runs after TearDown, so the input descriptors stay open for the whole test body.
  ~TaskCLITest() override {
    for (int fd : fds_) ::close(fd);
  }

  std::optional<base::TempDir> dir_;
  std::optional<config::Environment> env_;
  std::unique_ptr<net::HttpServer> server_;
  std::string addr_, token_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<int> fds_;
  int inputs_ = 0;
};

// Each operation is one request of the right method, path and body; a task number is looked up
// first.
TEST_F(TaskCLITest, OperationsMapToRequests) {
  // An empty body means that the body is not compared for that case; it does not mean that an
  // empty body is expected.
  struct Case {
    std::string operation, target, cursor, input;
    std::vector<std::string> targets;  // the requests' "METHOD target", in order
    std::string body;                  // of the last request
  };
  // Must equal the key scripted in SetUp, whose answer supplies the id below. Target "12" thus
  // becomes two requests: this lookup, then one on the path with the id.
  const std::string lookup = "GET /api/tasks?limit=1&root=r1&task_number=12";
  const std::string id = "task_00000000000000aa";
  const Case cases[] = {
      {"list", "", "", "", {"GET /api/tasks?root=r1&summary=1&cursor="}, R"({"root_id":"r1"})"},
      {"list", "", "21", "", {"GET /api/tasks?root=r1&summary=1&cursor=21"}, R"({"root_id":"r1"})"},
      {"agents", "", "", "", {"GET /api/agents"}, R"({"root_id":"r1"})"},
      {"templates", "", "", "", {"GET /api/task-templates"}, R"({"root_id":"r1"})"},
      // Numbers pass as doubles, keys sorted, a given root_id replaced.
      {"create",
       "",
       "",
       R"({"z":1,"root_id":"other","input":"<b>","n":{"y":2,"x":[3]}})",
       {"POST /api/tasks"},
       R"({"input":"\u003cb\u003e","n":{"x":[3],"y":2},"root_id":"r1","z":1})"},
      {"status",
       "12",
       "",
       "",
       {lookup, "GET /api/tasks/" + id + "?root=r1"},
       R"({"root_id":"r1"})"},
      {"status", "#12", "", "", {lookup, "GET /api/tasks/" + id + "?root=r1"}, ""},
      {"status", "task_x/y", "", "", {"GET /api/tasks/task_x%2Fy?root=r1"}, ""},
      {"update",
       "12",
       "",
       R"({"input":"again"})",
       {lookup, "PATCH /api/tasks/" + id},
       R"({"input":"again","root_id":"r1"})"},
      {"delete", "task_1", "", "", {"DELETE /api/tasks/task_1?root=r1"}, R"({"root_id":"r1"})"},
      {"result", "task_1", "", "", {"GET /api/tasks/task_1/read/result?root=r1"}, ""},
      {"context", "task_1", "", "", {"GET /api/tasks/task_1/read/context?root=r1"}, ""},
      {"messages", "task_1", "", "", {"GET /api/tasks/task_1/read/messages?root=r1"}, ""},
      {"next", "task_1", "", "", {"POST /api/tasks/task_1/next"}, R"({"root_id":"r1"})"},
      {"prev", "task_1", "", " \n", {"POST /api/tasks/task_1/prev"}, R"({"root_id":"r1"})"},
      {"cancel",
       "task_1",
       "",
       R"({"message":"stop"})",
       {"POST /api/tasks/task_1/orchestration/cancel"},
       R"({"message":"stop","root_id":"r1"})"},
      {"to-task",
       "#12",
       "",
       R"({"message":"hi"})",
       {lookup, "POST /api/tasks/" + id + "/orchestration/to-task"},
       ""},
      {"from-task",
       "task_1",
       "",
       R"({"message":"done","completed":true})",
       {"POST /api/tasks/task_1/orchestration/from-task"},
       R"({"completed":true,"message":"done","root_id":"r1"})"},
      // A session key is never a task number.
      {"to-session", "12", "", R"({"message":"hi"})", {"POST /api/sessions/12/messages"}, ""},
      {"group:list", "", "", "", {"GET /api/task-groups?root=r1"}, ""},
      {"group:create",
       "",
       "",
       R"({"session_key":"s"})",
       {"POST /api/task-groups"},
       R"({"root_id":"r1","session_key":"s"})"},
      {"group:graph", "12", "", "", {"GET /api/task-groups/12?root=r1&view=graph"}, ""},
      {"group:status", "g1", "", "", {"GET /api/task-groups/g1?root=r1&view=status"}, ""},
      {"group:context", "g1", "", "", {"GET /api/task-groups/g1?root=r1&view=context"}, ""},
      {"group:messages", "g1", "", "", {"GET /api/task-groups/g1?root=r1&view=messages"}, ""},
      {"group:plan", "g1", "", R"({"tasks":[]})", {"POST /api/task-groups/g1/plan"}, ""},
      {"group:complete",
       "g1",
       "",
       R"({"plan_version":3,"message":"ok"})",
       {"POST /api/task-groups/g1/complete"},
       R"({"message":"ok","plan_version":3,"root_id":"r1"})"},
      {"group:publish", "g1", "", "", {"POST /api/task-groups/g1/publish"}, R"({"root_id":"r1"})"},
      {"group:pause", "g1", "", "", {"POST /api/task-groups/g1/pause"}, ""},
      {"group:resume", "g1", "", "", {"POST /api/task-groups/g1/resume"}, ""},
      {"group:cancel", "g1", "", "", {"POST /api/task-groups/g1/cancel"}, R"({"root_id":"r1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.target);
    Run r = Do({.root_id = "r1", .target = c.target, .operation = c.operation, .cursor = c.cursor},
               Input(c.input));
    ASSERT_TRUE(r.status) << r.status.error().Message();
    // The reply is followed by one newline. In cases with a lookup this also shows that the
    // lookup's reply is not printed.
    EXPECT_EQ(r.out, "{\"ok\": true}\n");
    std::vector<Seen> seen = Requests();
    std::vector<std::string> targets;
    for (const Seen& s : seen) targets.push_back(s.method + " " + s.target);
    EXPECT_EQ(targets, c.targets);
    // Every case expects at least one request, so an empty record has already failed above; this
    // keeps back() from being called on an empty vector.
    if (seen.empty()) continue;
    // The lookup has to carry the token as well, not just the operation itself.
    for (const Seen& s : seen) EXPECT_EQ(s.token, token_);
    EXPECT_EQ(seen.back().content_type, "application/json");
    if (!c.body.empty()) {
      EXPECT_EQ(seen.back().body, c.body);
    }
    // The lookup sends no body.
    if (seen.size() == 2) {
      EXPECT_EQ(seen[0].body, "");
    }
  }
}

TEST_F(TaskCLITest, RefusalsBeforeAndAfterTheRequest) {
  // The three failing replies cover the three sources of the error text: the "error" field of a
  // JSON body, a plain body with its surrounding blanks cut off, and, for an empty body, the
  // status code and its name.
  Reply("POST /api/tasks/task_1/next", 409, R"({"error":"task is not ready to advance"})");
  Reply("GET /api/tasks/task_2?root=r1", 500, "  plain failure \n");
  Reply("GET /api/tasks/task_3?root=r1", 404, "");
  struct Case {
    TaskOperation op;
    std::string error;
    // Tells where the refusal happened: 0 means before anything was sent, 1 means that the lookup
    // or the operation itself was refused. A failed lookup must not be followed by the operation.
    size_t requests;
  };
  // Some cases break two rules at once and so fix the order of the checks. "status" with a cursor
  // and no target reports the cursor, and "plan" without a target reports the unsupported action,
  // not the missing -task.
  const Case cases[] = {
      {{.root_id = "r1", .operation = "status", .cursor = "5"}, "-cursor requires -tasks", 0},
      {{.operation = "list"}, "root id required", 0},
      {{.root_id = "r1", .operation = "next"}, "-task required", 0},
      {{.root_id = "r1", .operation = "plan"}, "unsupported action \"plan\"", 0},
      {{.root_id = "r1", .target = "t", .operation = "graph"}, "unsupported action \"graph\"", 0},
      {{.root_id = "r1", .target = "g1", .operation = "group:update"},
       "unsupported group action \"update\"",
       0},
      {{.root_id = "r1", .target = "g1", .operation = "group:next"},
       "unsupported group action \"next\"",
       0},
      {{.root_id = "r1", .operation = "group:pause"}, "-task-group required", 0},
      {{.root_id = "r1", .target = "13", .operation = "status"},
       "task #13 not found in root r1",
       1},
      {{.root_id = "r1", .target = "14", .operation = "status"},
       "invalid task lookup response for #14",
       1},
      {{.root_id = "r1", .target = "15", .operation = "status"},
       "task lookup failed: invalid task_number",
       1},
      {{.root_id = "r1", .target = "task_1", .operation = "next"},
       "task operation failed: task is not ready to advance",
       1},
      {{.root_id = "r1", .target = "task_2", .operation = "status"},
       "task operation failed: plain failure",
       1},
      {{.root_id = "r1", .target = "task_3", .operation = "status"},
       "task operation failed: 404 Not Found",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Run r = Do(c.op, Input(""));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().Message(), c.error);
    // A failure leaves standard output empty; its text travels in the status alone.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Requests().size(), c.requests);
  }
  // No token for the address: no request of the operation, only the health probe that tells
  // whether a service answers there at all (one does, so the failure stays).
  config::Environment other(dir_->path() + "/none", dir_->path());
  // This call does not go through Do, so it names the address itself. Its environment points at a
  // directory where SetUp stored no token.
  auto r = HandleTaskOperation(other, {.addr = addr_, .root_id = "r1", .operation = "list"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local CLI token not found for " + addr_);
  const std::vector<Seen> probes = Requests();
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method + " " + probes[0].target, "GET /health");
  // The handler reads a missing header as an empty string, so this shows that the probe is sent
  // without a token.
  EXPECT_EQ(probes[0].token, "");
}

TEST_F(TaskCLITest, StandardInput) {
  // A console is never read: a required body is missing, an optional one is {}.
  const int console = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(console, 0);
  // Handing the descriptor to the fixture gets it closed even when an assertion below ends the
  // test early.
  fds_.push_back(console);
  Run create = Do({.root_id = "r1", .operation = "create"}, console);
  ASSERT_FALSE(create.status);
  EXPECT_EQ(create.status.error().Message(),
            "JSON object required on stdin; use a pipe, < request.json, or <<'JSON' heredoc");
  // The missing body is noticed before the service is contacted.
  EXPECT_TRUE(Requests().empty());
  Run publish = Do({.root_id = "r1", .target = "g1", .operation = "group:publish"}, console);
  ASSERT_TRUE(publish.status) << publish.status.error().Message();
  std::vector<Seen> seen = Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The optional body starts as an empty object and root_id is then added, so the service still
  // receives one.
  EXPECT_EQ(seen[0].body, R"({"root_id":"r1"})");

  struct Case {
    std::string input;
    bool required;
    // The first character tells the two uses apart: a text starting with "{" is the expected
    // object, and none of the error texts starts that way.
    std::string error;  // or the object read, as JSON
  };
  // Blank input is {} when the body is optional and an error when it is required. The last two
  // cases stand on either side of the limit: limit - 10 spaces plus the 7 bytes of {"a":1} make
  // limit - 3 and pass, while limit letters plus 8 bytes of JSON around them make limit + 8 and
  // fail.
  const Case cases[] = {
      {"", false, "{}"},
      {" \n\t", false, "{}"},
      {" \n\t", true,
       "JSON object required on stdin; use a pipe, < request.json, or <<'JSON' heredoc"},
      {"null", false, "JSON object required on stdin"},
      {"{\"a\":1} {}", false, "invalid JSON on stdin: "},
      {"{", false, "invalid JSON on stdin: "},
      {std::string(kTaskJSONLimit - 10, ' ') + "{\"a\":1}", false, R"({"a":1})"},
      {"{\"a\":\"" + std::string(kTaskJSONLimit, 'x') + "\"}", false, "JSON input exceeds 4 MiB"},
  };
  for (const Case& c : cases) {
    // Cut to 20 characters so that a failure in the large cases does not print megabytes.
    SCOPED_TRACE(c.input.substr(0, 20));
    auto got = ReadTaskJSON(Input(c.input), false, c.required);
    if (c.error.starts_with("{")) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(base::json::Write(*got), c.error);
    } else {
      ASSERT_FALSE(got);
      // Just the start is compared, because the parser's own detail follows the colon in the
      // invalid JSON messages.
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
  // An array is well-formed JSON of the wrong type. It gets an unmarshal error, unlike null, which
  // is reported as a missing object.
  auto array = ReadTaskJSON(Input("[]"), false, false);
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().Message().starts_with("invalid JSON on stdin: json: cannot unmarshal"))
      << array.error().Message();
  // A terminal is not read.
  auto terminal = ReadTaskJSON(Input("{\"a\":1}"), true, false);
  ASSERT_TRUE(terminal);
  // The file held {"a":1}, so an empty object proves that the descriptor was not read once the
  // caller said it was a terminal.
  EXPECT_TRUE(terminal->empty());
}

TEST_F(TaskCLITest, ReplyIsPrintedByteForByte) {
  // The odd spacing, the inner line break and the trailing blanks would be lost if the reply were
  // parsed and written again, or trimmed.
  const std::string body = "{\"items\": [ ],\n \"next_cursor\":\"\"}  ";
  // The list request names the cursor parameter even when it is empty, so the key has to end in
  // "cursor=".
  Reply("GET /api/tasks?root=r1&summary=1&cursor=", 200, body);
  Run r = Do({.root_id = "r1", .operation = "list"}, Input(""));
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, body + "\n");
}

// One leading "#" is allowed, then an optional sign and digits. A negative number still counts as
// a number here. The last case has 20 digits, more than 64 bits can hold, and gives no value
// instead of a wrapped one. Text that yields nullopt is used as a task id by the operations above.
TEST(ParseTaskNumber, Forms) {
  EXPECT_EQ(ParseTaskNumber("12"), 12);
  EXPECT_EQ(ParseTaskNumber("#12"), 12);
  EXPECT_EQ(ParseTaskNumber("+3"), 3);
  EXPECT_EQ(ParseTaskNumber("-3"), -3);
  EXPECT_EQ(ParseTaskNumber("##12"), std::nullopt);
  EXPECT_EQ(ParseTaskNumber("task_0123456789abcdef"), std::nullopt);
  EXPECT_EQ(ParseTaskNumber(""), std::nullopt);
  EXPECT_EQ(ParseTaskNumber("#"), std::nullopt);
  EXPECT_EQ(ParseTaskNumber("99999999999999999999"), std::nullopt);
}

// Ties the printed guide to the code: each command it shows must be listed here, parse to the
// expected operation and be accepted by the client. A change to the guide or to the flags needs
// the matching change in this table.
TEST_F(TaskCLITest, GuideCommandsParseToTheirOperations) {
  const std::string_view guide = OrchestrationGuide();
  ASSERT_TRUE(guide.ends_with("\n"));
  // Its eighteen sections, in order.
  int sections = 0;
  for (const std::string& line : base::Split(guide, "\n")) {
    if (!line.starts_with("## ")) continue;
    ++sections;
    // The running count must match the printed number, so the third heading has to start with "##
    // 3. ". A skipped, repeated or swapped number fails at its own line.
    EXPECT_TRUE(line.starts_with("## " + std::to_string(sections) + ". ")) << line;
  }
  EXPECT_EQ(sections, 18);

  struct Want {
    std::string operation, target;  // operation "" for a command that is not a task operation
  };
  // Keys are the commands as the guide spells them, with variables, quotes and redirections.
  // Targets are what remains after the values in vars are put in, so "$GROUP_ID" is expected as
  // "g1", while '#12' keeps its "#".
  const std::map<std::string, Want> want = {
      {R"(velnor "$ROOT_ID" -tasks)", {"list", ""}},
      {R"(velnor "$ROOT_ID" -tasks -cursor 21)", {"list", ""}},
      {R"(velnor "$ROOT_ID" -task-groups)", {"group:list", ""}},
      {R"(velnor -agents)", {"agents", ""}},
      {R"(velnor -task-templates)", {"templates", ""}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID")", {"group:graph", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -status)", {"group:status", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -context)", {"group:context", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -messages)", {"group:messages", "g1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID")", {"status", "task_1"}},
      {R"(velnor "$ROOT_ID" -task 12 -status)", {"status", "12"}},
      {R"(velnor "$ROOT_ID" -task '#12' -context)", {"context", "#12"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -result)", {"result", "task_1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -messages)", {"messages", "task_1"}},
      {R"(velnor "$ROOT_ID" -task-group-create <<'JSON')", {"group:create", ""}},
      {R"(velnor "$ROOT_ID" -task-create <<'JSON')", {"create", ""}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -plan <<'JSON')", {"group:plan", "g1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -update <<'JSON')", {"update", "task_1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -delete)", {"delete", "task_1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -publish <<'JSON')", {"group:publish", "g1"}},
      {R"(velnor "$ROOT_ID" -to-session "$SESSION_KEY" <<'JSON')", {"to-session", "s1"}},
      {R"(velnor "$ROOT_ID" -from-task "$TASK_ID" <<'JSON')", {"from-task", "task_1"}},
      {R"(velnor "$ROOT_ID" -to-task "$TASK_ID" <<'JSON')", {"to-task", "task_1"}},
      {R"(velnor "$ROOT_ID" -to-task '#12' < message.json)", {"to-task", "#12"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -complete <<'JSON')", {"group:complete", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -complete)", {"group:complete", "g1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -next)", {"next", "task_1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -prev)", {"prev", "task_1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -cancel)", {"cancel", "task_1"}},
      {R"(velnor "$ROOT_ID" -task "$TASK_ID" -cancel <<'JSON')", {"cancel", "task_1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -pause)", {"group:pause", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -resume)", {"group:resume", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -cancel)", {"group:cancel", "g1"}},
      {R"(velnor "$ROOT_ID" -task-group "$GROUP_ID" -cancel <<'JSON')", {"group:cancel", "g1"}},
      {R"(velnor -restart)", {"", ""}},
      {R"(velnor -orchestration)", {"", ""}},
  };
  const std::set<std::string> commands = GuideCommands(guide);
  std::set<std::string> known;
  for (const auto& [command, w] : want) known.insert(command);
  // Compares both ways: a command new in the guide fails until it is listed, and an entry the
  // guide no longer shows fails too.
  EXPECT_EQ(commands, known);

  const std::map<std::string, std::string> vars = {
      {"ROOT_ID", "r1"}, {"GROUP_ID", "g1"}, {"TASK_ID", "task_1"}, {"SESSION_KEY", "s1"}};
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    auto it = want.find(command);
    // A command without an entry has been reported by the comparison above; skipping it lets the
    // rest still be checked.
    if (it == want.end()) continue;
    std::vector<std::string> words = ShellWords(command, vars);
    ASSERT_FALSE(words.empty());
    ASSERT_EQ(words[0], "velnor");
    // The program name is dropped. The root id stands before the flags in these commands, so the
    // words go through NormalizeTaskArgs before they are parsed.
    auto cl = ParseFlags(NormalizeTaskArgs({words.begin() + 1, words.end()}));
    ASSERT_TRUE(cl) << cl.error().message;
    auto sel = SelectTaskOperation(cl->flags);
    ASSERT_TRUE(sel) << sel.error().Message();
    // An empty expected operation marks commands such as -restart, which must not be taken for
    // task operations and are not run below.
    EXPECT_EQ(sel->is_task_command, !it->second.operation.empty());
    if (!sel->is_task_command) continue;
    EXPECT_EQ(sel->operation, it->second.operation);
    EXPECT_EQ(sel->target, it->second.target);
    // The service is asked what the guide says, and the command line accepts it.
    Run r = Do({.root_id = cl->positional.empty() ? "" : cl->positional[0],
                .target = sel->target,
                .operation = sel->operation,
                .cursor = cl->flags.cursor},
               Input("{}"));
    // The "{}" input meets the commands that require a body as well as those that do not. Targets
    // 12 and #12 use the lookup scripted in SetUp; the other requests get the default success.
    EXPECT_TRUE(r.status) << r.status.error().Message();
    // Also empties the record, so requests of one command cannot make this check pass for the
    // next.
    EXPECT_FALSE(Requests().empty());
  }
}

}  // namespace
}  // namespace velnor::cli
