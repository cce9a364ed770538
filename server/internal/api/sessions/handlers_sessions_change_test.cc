// The session routes that import, fork, edit and send messages, through real HTTP requests to an
// in-process server over an application context with a real root, session store and pool whose
// agent sessions play scripted turns, the live stream's message runner, and a recording client.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/app_live.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/handlers_common.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/api/stream/hub.h"
#include "server/internal/api/stream/ws.h"
#include "server/internal/fs/registry.h"
#include "server/internal/session/manager.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/testing/testing.h"
#include "testing/testutil/eventually.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace types = agent::types;
using testutil::Eventually;

// Drives the session routes over HTTP and checks three things after each step: the reply, the
// stored exchanges and the frames a stream client received. The fixture wires one application
// context to both the HTTP routes and the stream's message runner, so a message or edit posted
// over HTTP really runs a turn. Scripted importers and turns stand in for the agent, which lets a
// test decide what was recorded and when a reply ends. Server and turns work on other threads, so
// the tests wait for frames or poll the store before they compare. Times count from this fixed
// base, which lets an edit name a message by its exact timestamp.
const base::Time kT0 = base::Time::FromUnix(1'800'000'000);

// A client of the stream hub that keeps every frame it is sent.
class Recorder : public Connection {
 public:
  // Called from the threads that send frames, hence the lock. Parsing happens before the lock is
  // taken. Text that is not JSON is dropped, yet the write still reports success, so the hub sees
  // a healthy client.
  base::Status WriteText(const base::Context&, std::string_view data) override {
    auto v = base::json::Parse(data);
    std::lock_guard lock(mu_);
    if (v) frames_.push_back(*v);
    cv_.notify_all();
    return {};
  }
  void Abort() override {}
  // The payloads of the frames of this type, in order.
  std::vector<json::value> Of(std::string_view type) {
    // A frame without a payload adds a null instead of being skipped, so the size of the result is
    // the number of frames of the type.
    std::lock_guard lock(mu_);
    std::vector<json::value> out;
    for (const auto& f : frames_) {
      if (f.at("type").as_string() == type)
        out.push_back(f.as_object().contains("payload") ? f.at("payload") : json::value());
    }
    return out;
  }
  std::vector<std::string> Types() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : frames_) out.emplace_back(f.at("type").as_string());
    return out;
  }
  // Waits until a frame of the type with this id arrived.
  bool WaitID(std::string_view type, const std::string& id) {
    std::unique_lock lock(mu_);
    // The predicate runs with mu_ already held, so it walks frames_ directly; calling Of or Types
    // here would lock the mutex twice. Frames are kept, so one that arrived before the wait began
    // also counts. After 20 seconds without a match the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& f : frames_) {
        const json::value* fid = f.as_object().if_contains("id");
        if (f.at("type").as_string() == type && fid != nullptr && *fid == json::value(id)) {
          return true;
        }
      }
      return false;
    });
  }
  // Waits until a frame of the type whose payload satisfies pred arrived.
  bool Wait(std::string_view type, std::function<bool(const json::value&)> pred = nullptr) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& f : frames_) {
        // Without a pred the payload is not touched, so a frame that has none still matches. With
        // a pred the payload must be there, because at throws on a missing key.
        if (f.at("type").as_string() == type && (!pred || pred(f.at("payload")))) return true;
      }
      return false;
    });
  }

 private:
  // Guards frames_, which sending threads append to while the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::value> frames_;
};

// Builds the whole server side for each test and takes it down in an order that lets running turns
// end. SetUp connects registry, application context, service, live context and message runner,
// then serves the routes and registers the recording client as "browser". A test prepares data
// through Store, scripts turns through the workspace's book and acts through Call. A test that
// needs other options changes options_ and calls Serve again.
class SessionChangeHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ws_.ok());
    root_dir_ = base::paths::Join({ws_.tmp->path(), "work", "proj"});
    ASSERT_TRUE(base::MkdirAll(root_dir_));
    dirs_ = std::make_unique<fs::Registry>(ws_.state + "/registry.json", ws_.home);
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(root_dir_, "project").status);
    AppContextOptions opts;
    // The same importer is handed out on each call, so a test can change importer_ between
    // requests and the next import sees the change.
    opts.importers.claude = [this](const std::string&) -> agent::ImporterPtr { return importer_; };
    app_ = std::make_unique<AppContext>(config::Environment(ws_.state, ws_.home),
                                        AppServices{.dirs = dirs_.get(), .agents = ws_.pool.get()},
                                        std::move(opts));
    chat_ = std::make_unique<usecase::Service>(app_.get());
    live_ = std::make_unique<AppLiveContext>(app_.get(), chat_.get());
    runner_ = std::make_unique<WSHandler>(Hub(), live_.get(), nullptr);
    options_.app = app_.get();
    // The edit and message routes work on the runner's own turns, so they can stop or queue behind
    // a reply that the runner started.
    options_.turns = &runner_->turns();
    Serve();
    Hub()->RegisterClient("browser", client_);
  }
  // The routes built anew from options_ and served.
  void Serve() {
    // The server is closed before the router it serves from is replaced. Then router_ is assigned
    // before routes_, so the old router is gone before the routes it came from.
    server_.Close();
    auto routes = std::make_unique<APIRoutes>(options_);
    router_ = routes->Router();
    routes_ = std::move(routes);
    server_.Start(*router_, 2);
  }
  void TearDown() override {
    // A scripted turn may still be spinning on this flag. It is set first so that closing the pool
    // does not meet a turn that cannot end. The server closes next, so no new request arrives
    // while the pool and the runner go away.
    release_->store(true);
    server_.Close();
    ws_.pool->CloseAll();
    runner_.reset();
  }

  StreamHub* Hub() { return app_->GetSessionStreamHub(); }
  // Dereferences without a check, so it may be used only once SetUp has registered the root. The
  // tests call that root "proj", the last element of its directory path.
  session::Manager& Store() { return **app_->GetSessionManager("proj"); }

  std::pair<int, json::value> Call(std::string method, std::string path, std::string body = {}) {
    auto r = server_.Call(std::move(method), path, std::move(body));
    return {r.status, r.body};
  }
  static std::string Error(const json::value& v) { return testing::ErrorText(v); }

  // A chat session of the agent: user 1, reply 2, user 3, bound to the agent's "ext-1".
  std::string Conversation(const std::string& agent = "claude") {
    auto s = Store().Create(base::Background(), {.type = "chat", .agent = agent});
    EXPECT_TRUE(s.has_value());
    const std::string key = (*s)->key;
    for (int i = 1; i <= 3; ++i) {
      // Odd numbers are the user's and even ones the agent's, and message i is stamped kT0 plus i
      // seconds. The last one is therefore m3 of the user at kT0 + 3 s, the values an accepted
      // edit has to repeat.
      EXPECT_TRUE(Store().AddExchangeForAgentAt(
          base::Background(), key,
          {.role = i % 2 ? "user" : "agent", .content = "m" + std::to_string(i), .agent = agent},
          kT0.Add(std::chrono::seconds(i))));
    }
    EXPECT_TRUE(Store().UpdateAgentState(base::Background(), key, agent, 3, "ext-1"));
    return key;
  }
  std::string Contents(const std::string& key) {
    auto s = Store().Get(base::Background(), key);
    // Returns the error text in place of the contents, so a failed comparison shows why the
    // session could not be read.
    if (!s) return s.error().Message();
    std::vector<std::string> out;
    for (const auto& e : (*s)->exchanges) out.push_back(e.content);
    // Contents are joined by single spaces with no other mark between them: "m3 again" followed by
    // the reply "ok" reads "m3 again ok".
    return base::JoinStrings(out, " ");
  }
  static std::string EditBody(const std::string& key, int64_t seq, const std::string& content,
                              const std::string& original, base::Time at) {
    // The original text and timestamp go along with the new text, because the route compares them
    // with the stored message and refuses the edit when they differ.
    return base::json::Write(json::object{{"root_id", "proj"},
                                          {"session_key", key},
                                          {"seq", seq},
                                          {"content", content},
                                          {"original_content", original},
                                          {"original_timestamp", at.Format()}});
  }
  // A turn that runs until it is cancelled.
  void PushTurnUntilCancelled(std::atomic<bool>* started) {
    // The flag is set only after the partial chunk was sent, so a test that sees it knows the turn
    // is in progress. WaitCancel then blocks, and what it returns becomes the turn's error.
    ws_.book->Push([started](usecase::testing::ScriptedTurn& t) -> base::Status {
      t.Chunk("partial");
      started->store(true);
      return base::Unexpected(t.WaitCancel());
    });
  }
  // Declared first and so destroyed last: the context, the runner and the server built on its
  // directories and its pool are gone before it. The importer likewise precedes app_, whose
  // factory reaches it through this.
  usecase::testing::Workspace ws_{usecase::testing::TestAgents()};
  std::shared_ptr<usecase::testing::ScriptedImporter> importer_ =
      std::make_shared<usecase::testing::ScriptedImporter>();
  std::string root_dir_;
  std::unique_ptr<fs::Registry> dirs_;
  std::unique_ptr<AppContext> app_;
  std::unique_ptr<usecase::Service> chat_;
  std::unique_ptr<AppLiveContext> live_;
  std::unique_ptr<WSHandler> runner_;
  APIOptions options_;
  std::unique_ptr<APIRoutes> routes_;
  std::unique_ptr<net::Router> router_;
  testing::LocalHTTPServer server_;
  std::shared_ptr<Recorder> client_ = std::make_shared<Recorder>();
  // Shared rather than a plain member, so that a turn holding its own copy can still read the flag
  // whenever it ends.
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
};

// The same id yields the same texts and times for a given position, so a larger count extends a
// smaller one. External("ext-1", 4) is External("ext-1", 2) plus two new exchanges, as if the
// agent had gone on recording.
types::ImportedExternalSession External(const std::string& id, int exchanges) {
  types::ImportedExternalSession s{.agent = "claude", .agent_session_id = id, .title = "t-" + id};
  for (int i = 1; i <= exchanges; ++i) {
    s.exchanges.push_back({.role = i % 2 ? "user" : "agent",
                           .content = id + "-" + std::to_string(i),
                           .timestamp = kT0.Add(std::chrono::seconds(i))});
  }
  return s;
}

TEST_F(SessionChangeHTTP, ListsImportsAndSyncsExternalSessions) {
  {
    // Server threads read the importer while they handle requests, so it is changed only under its
    // own lock.
    std::lock_guard lock(importer_->mu);
    importer_->sessions["ext-1"] = External("ext-1", 2);
    importer_->sessions["ext-2"] = External("ext-2", 1);
    for (const char* id : {"ext-1", "ext-2"}) {
      // The blank title and the padded first text check how a listed name is derived: the title
      // counts as empty, so the trimmed first user text, "first ext-2", is shown.
      importer_->summaries.push_back({.agent = "claude",
                                      .agent_session_id = id,
                                      .cwd = root_dir_,
                                      .title = " ",
                                      .first_user_text = std::string("  first ") + id,
                                      .updated_at = kT0});
    }
  }
  struct Case {
    std::string method, target, body;
    std::string error;
  };
  // The refusals come from two layers. A list of ids that is empty is refused by the route, while
  // the list holding only a blank passes the route and is refused by the service, which explains
  // the two different messages.
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/sessions/external?root=proj", "", "root and agent are required"},
           {"GET",
            "/api/sessions/external?root=proj&agent=claude&before_time=2026-01-01T00:00:00Z"
            "&after_time=2025-01-01T00:00:00Z",
            "", "before_time and after_time are mutually exclusive"},
           {"GET", "/api/sessions/external?root=proj&agent=claude&limit=0", "",
            "limit must be a positive integer"},
           {"POST", "/api/sessions/import", "[1]", "invalid json body"},
           {"POST", "/api/sessions/import", R"({"root_id":"proj","agent":" "})",
            "root_id, agent, agent_session_id are required"},
           {"POST", "/api/sessions/import/batch",
            R"({"root_id":"proj","agent":"claude","agent_session_ids":[]})",
            "root_id, agent, agent_session_ids are required"},
           {"POST", "/api/sessions/import/batch",
            R"({"root_id":"proj","agent":"claude","agent_session_ids":[" "]})",
            "agent_session_ids are required"},
           {"POST", "/api/sessions/nope/sync?root=proj", "", "session not found"},
       }) {
    auto [st, v] = Call(c.method, c.target, c.body);
    EXPECT_EQ(st, 400) << c.target;
    EXPECT_EQ(Error(v), c.error) << c.target;
  }

  // The padded root is trimmed and the unknown field x is ignored; the edit and message routes, by
  // contrast, refuse unknown fields.
  auto [st, v] = Call("POST", "/api/sessions/import",
                      R"({"root_id":" proj ","agent":"claude","agent_session_id":"ext-1","x":1})");
  ASSERT_EQ(st, 200) << base::json::Write(v);
  const std::string key(v.at("session_key").as_string());
  EXPECT_EQ(v.at("imported_count"), 2);
  ASSERT_TRUE(client_->Wait("session.imported"));
  EXPECT_EQ(client_->Of("session.imported")[0].at("root_id"), "proj");
  EXPECT_EQ(Contents(key), "ext-1-1 ext-1-2");

  // Only the four spellings of true filter out what is already imported.
  auto [ls, all] = Call("GET", "/api/sessions/external?root=proj&agent=claude&filter_bound=yes");
  // With "yes" the filter stays off, so ext-1 is still listed although it was just imported. With
  // TRUE only ext-2 remains.
  ASSERT_EQ(ls, 200) << base::json::Write(all);
  ASSERT_EQ(all.as_array().size(), 2u);
  EXPECT_EQ(all.at(1).at("name"), "first ext-2");
  EXPECT_EQ(all.at(1).at("title"), "");
  EXPECT_TRUE(all.at(1).at("closed_at").is_null());
  auto [fs, filtered] =
      Call("GET", "/api/sessions/external?root=proj&agent=claude&filter_bound=TRUE");
  ASSERT_EQ(fs, 200);
  ASSERT_EQ(filtered.as_array().size(), 1u);
  EXPECT_EQ(filtered.at(0).at("key"), "ext-2");

  // A batch: repeats once, a failure in its item, a broadcast for the success only.
  auto [bs, batch] = Call("POST", "/api/sessions/import/batch",
                          R"({"root_id":"proj","agent":"claude",)"
                          R"("agent_session_ids":[" ext-2","missing","ext-2"]})");
  ASSERT_EQ(bs, 200) << base::json::Write(batch);
  const json::array& items = batch.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("success"), true);
  EXPECT_EQ(items[1].at("agent_session_id"), "missing");
  EXPECT_EQ(items[1].at("success"), false);
  EXPECT_EQ(items[1].at("error"), "external session not found");
  EXPECT_FALSE(items[1].as_object().contains("session_key"));
  ASSERT_TRUE(client_->Wait("session.imported", [](const json::value& p) {
    return p.at("agent_session_id") == "ext-2";
  }));
  // One broadcast came from the single import of ext-1 and one from the batch's ext-2; the failed
  // item added none.
  EXPECT_EQ(client_->Of("session.imported").size(), 2u);

  // The agent recorded more: a full rescan brings it in and answers the session.
  {
    std::lock_guard lock(importer_->mu);
    importer_->sessions["ext-1"] = External("ext-1", 4);
  }
  auto [ss, synced] = Call("POST", "/api/sessions/" + key + "/sync?root=proj");
  ASSERT_EQ(ss, 200) << base::json::Write(synced);
  // Two exchanges were stored and the rescan finds four, so only the two new ones are added; the
  // first two must not appear twice.
  EXPECT_EQ(synced.at("exchanges").as_array().size(), 4u);
  EXPECT_EQ(Contents(key), "ext-1-1 ext-1-2 ext-1-3 ext-1-4");

  // A read brings in what came since, as long as no turn of the session runs.
  {
    std::lock_guard lock(importer_->mu);
    importer_->sessions["ext-1"] = External("ext-1", 5);
    // Leaves only the fifth exchange in the importer. The read must therefore append what it is
    // given to the four stored ones and must not replace them.
    importer_->sessions["ext-1"].exchanges.erase(importer_->sessions["ext-1"].exchanges.begin(),
                                                 importer_->sessions["ext-1"].exchanges.end() - 1);
  }
  // Marks a turn as running without starting one, which is enough to keep the read from importing.
  Hub()->SetPendingUserAt("proj", key, "", {.agent = "claude", .content = "running"}, 4);
  auto [rs, running] = Call("GET", "/api/sessions/" + key + "?root=proj");
  ASSERT_EQ(rs, 200);
  EXPECT_EQ(running.at("exchanges").as_array().size(), 5u);  // four stored, one running
  // The running message shows in the reply only. The store still has four exchanges, so the fifth
  // recorded one was not brought in.
  EXPECT_EQ(Contents(key), "ext-1-1 ext-1-2 ext-1-3 ext-1-4");
  Hub()->ClearSessionPending(key);
  auto [gs, read] = Call("GET", "/api/sessions/" + key + "?root=proj");
  ASSERT_EQ(gs, 200);
  EXPECT_EQ(read.at("exchanges").as_array().size(), 5u);
  EXPECT_EQ(Contents(key), "ext-1-1 ext-1-2 ext-1-3 ext-1-4 ext-1-5");
}

// A fork at seq 2 of the three messages keeps m1 and m2 and leaves out m3. The refused bodies
// cover a seq out of range, a seq of the wrong type and an unknown session, and the accepted one
// leaves out independent, which is optional.
TEST_F(SessionChangeHTTP, ForksAtAReply) {
  const std::string key = Conversation();
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"root_id":"proj","session_key":")" + key + R"(","seq":0})",
            "root_id, session_key and seq are required"},
           {R"({"root_id":"proj","session_key":")" + key + R"(","seq":"2"})", "invalid json body"},
           {R"({"root_id":"proj","session_key":"nope","seq":2})", "session not found"},
       }) {
    auto [st, v] = Call("POST", "/api/sessions/fork", body);
    EXPECT_EQ(st, 400) << body;
    EXPECT_EQ(Error(v), error) << body;
  }
  auto [st, v] = Call("POST", "/api/sessions/fork",
                      R"({"root_id":"proj","session_key":")" + key + R"(","seq":2})");
  ASSERT_EQ(st, 200) << base::json::Write(v);
  const std::string forked(v.at("session_key").as_string());
  EXPECT_NE(forked, key);
  EXPECT_EQ(v.at("session").at("parent_session_key"), json::value(key));
  EXPECT_EQ(v.at("session").at("exchanges").as_array().size(), 2u);
  EXPECT_EQ(v.at("session").at("context_window"),
            (json::object{{"totalTokens", 0}, {"modelContextWindow", 0}}));
  // The broadcast reaches the client on its own path, so the test waits for it before it indexes
  // the first payload.
  ASSERT_TRUE(client_->Wait("session.created"));
  EXPECT_EQ(client_->Of("session.created")[0].at("session").at("key"), json::value(forked));
}

// A fork of a long reply answers with a body streamed from the fork's own log: byte for byte the
// reply written as a value with the texts read whole.
TEST_F(SessionChangeHTTP, ForkOfALongReplyAnswersAsTheValueWritesIt) {
  auto s = Store().Create(base::Background(), {.type = "chat", .agent = "claude"});
  ASSERT_TRUE(s.has_value());
  const std::string key = (*s)->key;
  // The sizes asked for are 1,048,579 and 2,097,152, long enough for the store to keep the text in
  // its log. The third message lies after the fork point and must not show up in the fork.
  for (const auto& [role, text] : std::vector<std::pair<std::string, std::string>>{
           {"user", testing::LongText((1u << 20) + 3, "asked ")},
           {"agent", testing::LongText(2u << 20, "replied ")},
           {"user", "later"}}) {
    ASSERT_TRUE(Store().AddExchangeForAgent(base::Background(), key,
                                            {.role = role, .content = text, .agent = "claude"}));
  }
  ASSERT_TRUE(Store().UpdateAgentState(base::Background(), key, "claude", 3, "ext-1"));

  // Goes to the server directly, because Call drops the raw body and the comparison below is made
  // on bytes.
  testing::HTTPReply r = server_.Call(
      "POST", "/api/sessions/fork", R"({"root_id":"proj","session_key":")" + key + R"(","seq":2})");
  ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
  ASSERT_TRUE(r.body.is_object()) << r.raw.substr(0, 300);
  const std::string forked(r.body.at("session_key").as_string());
  auto fork = Store().Get(base::Background(), forked);
  ASSERT_TRUE(fork.has_value());
  ASSERT_EQ((*fork)->exchanges.size(), 2u);
  // Secures the point of the test: if the copied reply were held in memory, the body would not be
  // read from the log and the comparison would prove nothing about streaming.
  EXPECT_TRUE((*fork)->exchanges[1].content_in_log) << "the copy is read from the fork's log";
  // The expected body is built without marks, so the texts are written as ordinary values. HTML
  // escaping and the final newline have to match what the route's writer sends.
  const std::string want =
      base::json::Write(json::object{{"session_key", forked},
                                     {"session", SessionResponse(fork->get(), nullptr, {}, nullptr,
                                                                 ConfiguredShells(app_.get()))}},
                        {.escape_html = true}) +
      "\n";
  EXPECT_EQ(r.raw.size(), want.size());
  // Compared as a bool, since EXPECT_EQ would print both bodies of several megabytes on a
  // mismatch. The size check above gives a first hint instead.
  EXPECT_TRUE(r.raw == want) << "the bodies differ";
}

// Malformed bodies get 400, while well-formed ones that do not fit the session get 409. After all
// of them the conversation must be unchanged and no truncation announced, so a refusal has to come
// before the cut.
TEST_F(SessionChangeHTTP, EditRefusals) {
  const std::string key = Conversation();
  const base::Time t3 = kT0.Add(std::chrono::seconds(3));
  std::string extra = EditBody(key, 3, "new", "m3", t3);
  // Position 1 is just behind the opening brace, so the body stays valid JSON and only the unknown
  // field can be the reason for the refusal.
  extra.insert(1, R"("x":1,)");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The edit of seq 1 carries the right text and time for m1 and fails only because m3 is later.
  // The one with "changed" names the latest message but with a text that no longer matches.
  for (const Case& c : std::vector<Case>{
           {extra, 400, "json: unknown field \"x\""},
           {EditBody(key, 3, "new", "m3", t3) + " {}", 400, "one JSON object required"},
           {EditBody(key, -1, "new", "m3", t3), 400,
            "session, message and original timestamp required"},
           {EditBody(key, 3, "  ", "m3", t3), 400,
            "session, message and original timestamp required"},
           {R"({"root_id":"proj","session_key":")" + key + R"(","content":"x"})", 400,
            "session, message and original timestamp required"},
           {EditBody(key, 1, "new", "m1", kT0.Add(std::chrono::seconds(1))), 409,
            "only the latest unchanged user message can be edited; reload the session"},
           {EditBody(key, 3, "new", "changed", t3), 409,
            "only the latest unchanged user message can be edited; reload the session"},
           {EditBody("nope", 3, "new", "m3", t3), 409, "session not found"},
       }) {
    auto [st, v] = Call("POST", "/api/sessions/edit", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(Error(v), c.error) << c.body;
  }
  EXPECT_EQ(Contents(key), "m1 m2 m3");
  EXPECT_TRUE(client_->Of("session.truncated").empty());
}

TEST_F(SessionChangeHTTP, EditOfAnIdleSessionCutsAndSendsTheNewText) {
  const std::string key = Conversation();
  // Ties the client to the session before the edit, so that it receives the frames of the turn the
  // edit starts.
  Hub()->BindSessionClient(key, "browser");
  auto [st, v] = Call("POST", "/api/sessions/edit",
                      EditBody(key, 3, "m3 again", "m3", kT0.Add(std::chrono::seconds(3))));
  ASSERT_EQ(st, 202) << base::json::Write(v);
  const std::string request_id(v.at("request_id").as_string());
  EXPECT_TRUE(request_id.starts_with("edit-")) << request_id;
  // Only the length is compared, since the digits depend on the clock: "edit-" has 5 characters
  // and the time 14 + 1 + 9 = 24, so 29 in all.
  EXPECT_EQ(request_id.size(), std::string("edit-20261217083015.123456789").size());
  ASSERT_TRUE(client_->WaitID("session.done", request_id));
  // No turn was scripted, so the agent gives its default reply "ok". The store is polled because
  // the frame and the write need not be seen at the same moment.
  EXPECT_TRUE(Eventually([&] { return Contents(key) == "m1 m2 m3 again ok"; })) << Contents(key);

  const auto truncated = client_->Of("session.truncated");
  ASSERT_EQ(truncated.size(), 1u);
  // The cut starts at the edited message itself: m3 had seq 3, and the new text takes its place.
  // The first cut of a session moves its history revision from 0 to 1.
  EXPECT_EQ(truncated[0].at("from_seq"), 3);
  EXPECT_EQ(truncated[0].at("history_revision"), 1);
  EXPECT_EQ(truncated[0].at("previous_revision"), 0);
  // The queue went out frozen before the cut.
  const auto types = client_->Types();
  // Types keeps the order of arrival, so comparing the first positions of the two frame types
  // shows which one was sent first.
  auto queue_at = std::find(types.begin(), types.end(), "session.queue.updated");
  ASSERT_NE(queue_at, types.end());
  EXPECT_LT(queue_at - types.begin(),
            std::find(types.begin(), types.end(), "session.truncated") - types.begin());
  EXPECT_EQ(client_->Of("session.queue.updated")[0].at("queue_frozen"), true);
  // The agent resumes from a fork before the edited message.
  std::lock_guard lock(importer_->mu);
  ASSERT_EQ(importer_->forks.size(), 1u);
  // One complete turn, m1 with its reply m2, comes before the edited m3, so the agent's own
  // session is forked after turn 1.
  EXPECT_EQ(importer_->forks[0].agent_turn_index, 1);
}

// Edits a message whose reply is still being written. The route has to cancel the turn, wait for
// it to end, cut and then send the new text, and the reply's partial text must not remain in the
// conversation.
TEST_F(SessionChangeHTTP, EditWhileReplyingStopsTheReplyFirst) {
  const std::string key = Conversation();
  Hub()->BindSessionClient(key, "browser");
  std::atomic<bool> started{false};
  PushTurnUntilCancelled(&started);
  auto [ms, msg] =
      Call("POST", "/api/sessions/" + key + "/messages", R"({"root_id":"proj","message":"m5"})");
  ASSERT_EQ(ms, 202) << base::json::Write(msg);
  EXPECT_EQ(msg.at("queued"), false);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  // The running message is matched as the reader sees it: last, with seq 0.
  auto [gs, got] = Call("GET", "/api/sessions/" + key + "?root=proj");
  ASSERT_EQ(gs, 200);
  // Only the server knows when it accepted m5, so the timestamp for the edit is taken from this
  // read.
  const json::value pending = got.at("exchanges").as_array().back();
  ASSERT_EQ(pending.at("seq"), 0);
  auto at = base::ParseTime(pending.at("timestamp").as_string());
  ASSERT_TRUE(at.has_value());

  // A wrong original text is refused without touching the reply; the same pending message can
  // still be edited right after.
  auto [bad, badv] = Call("POST", "/api/sessions/edit", EditBody(key, 0, "x", "other", *at));
  EXPECT_EQ(bad, 409);
  EXPECT_EQ(Error(badv), "only the latest user message can be edited");

  auto [st, v] = Call("POST", "/api/sessions/edit", EditBody(key, 0, "m5 edited", "m5", *at));
  ASSERT_EQ(st, 202) << base::json::Write(v);
  const std::string request_id(v.at("request_id").as_string());
  ASSERT_TRUE(client_->WaitID("session.done", request_id));
  EXPECT_TRUE(Eventually([&] { return Contents(key) == "m1 m2 m3 m5 edited ok"; }))
      << Contents(key);
  // Three exchanges were stored before it, so the running message holds place 4 despite being
  // named m5 and being shown with seq 0.
  EXPECT_EQ(client_->Of("session.truncated").at(0).at("from_seq"), 4);
}

// Checks the time limit of an edit on a reply that cannot be stopped, and that only one edit of a
// session runs at a time. A clock moved by the test replaces the real one, so the 45 seconds of
// waiting pass almost at once.
TEST_F(SessionChangeHTTP, EditGivesUpOnAReplyThatDoesNotStop) {
  const std::string key = Conversation();
  // A reply that ignores every interrupt until the test lets it go.
  std::atomic<bool> started{false};
  // Copied into the turn by value, so the flag stays alive as long as the turn does, and TearDown
  // can set it if an assertion ends the test early.
  auto release = release_;
  ws_.book->Push([&started, release](usecase::testing::ScriptedTurn& t) -> base::Status {
    started.store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.Chunk("late");
    t.Done();
    return {};
  });
  // The clock moves 50 ms per tick; the first edit's tick waits for the test once.
  std::mutex mu;
  base::Time now = kT0;
  std::atomic<bool> hold{true}, holding{false};
  options_.clock = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  // Takes the place of a real sleep: it moves the clock by d and returns at once. While hold is
  // set it spins before taking the lock, so the clock can still be read, and holding tells the
  // test that the first edit has got this far.
  options_.edit_sleep = [&](const base::Context&, base::Duration d) {
    while (hold.load()) {
      holding.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu);
    now = now.Add(d);
    return true;
  };
  // The routes take their options when they are built, so the new clock and sleep have no effect
  // until the routes are served anew.
  Serve();
  auto [ms, msg] =
      Call("POST", "/api/sessions/" + key + "/messages", R"({"root_id":"proj","message":"m5"})");
  ASSERT_EQ(ms, 202);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  auto [gs, got] = Call("GET", "/api/sessions/" + key + "?root=proj");
  auto at = *base::ParseTime(got.at("exchanges").as_array().back().at("timestamp").as_string());

  // Written by the editor thread and read only after join, so it needs no lock.
  std::pair<int, json::value> first;
  std::thread editor(
      [&] { first = Call("POST", "/api/sessions/edit", EditBody(key, 0, "x", "m5", at)); });
  // The second edit may be sent only once the first is known to be inside its wait; otherwise
  // either of them could be the one that is refused.
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  auto [second, sv] = Call("POST", "/api/sessions/edit", EditBody(key, 0, "y", "m5", at));
  EXPECT_EQ(second, 409);
  EXPECT_EQ(Error(sv), "another edit is in progress");
  hold.store(false);
  editor.join();
  EXPECT_EQ(first.first, 409);
  EXPECT_EQ(Error(first.second), "could not stop the current reply; retry editing");
  {
    std::lock_guard lock(mu);
    // Giving up earlier than 45 seconds on the moved clock fails the test.
    EXPECT_GE(now.Sub(kT0), std::chrono::seconds(45));
  }
  auto scripted = usecase::testing::AsScripted(ws_.pool->Get("claude-" + key));
  ASSERT_NE(scripted, nullptr);
  // The interrupt is repeated on each tick: 45,000 ms at 50 ms a tick makes 900.
  EXPECT_GE(scripted->cancels(), 900);
  // The edit mark is gone: a later edit begins (and gives up the same way).
  hold.store(false);
  auto [third, tv] = Call("POST", "/api/sessions/edit", EditBody(key, 0, "z", "m5", at));
  EXPECT_EQ(Error(tv), "could not stop the current reply; retry editing");
  // Three edits failed and none cut anything; the conversation changes only after the reply has
  // really stopped.
  EXPECT_TRUE(client_->Of("session.truncated").empty());
  release_->store(true);
  // The reply left alone by the failed edits ends normally, and both m5 and its late text are
  // stored.
  EXPECT_TRUE(Eventually([&] { return Contents(key) == "m1 m2 m3 m5 late"; })) << Contents(key);
}

// Covers the message route from refusal to queue: which sessions accept a message, how a leading
// /plan switches plan mode and is removed from the prompt, and how a message sent during a turn
// waits until that turn ends.
TEST_F(SessionChangeHTTP, MessagesQueueAndSwitchPlanMode) {
  const std::string key = Conversation();
  // Two sessions that fail the same rule for different reasons: this one has an agent but is no
  // chat, the next is a chat without an agent.
  auto command = Store().Create(base::Background(), {.type = "command", .agent = "claude"});
  auto bare = Store().Create(base::Background(), {.type = "chat"});
  ASSERT_TRUE(command && bare);
  struct Case {
    std::string key, body;
    int status;
    std::string error;
  };
  // The last case is a bare /plan: with the command taken off nothing is left to send. The check
  // after the loop makes sure that this refusal did not switch plan mode on.
  for (const Case& c : std::vector<Case>{
           {key, R"({"root_id":"proj","message":"hi","extra":true})", 400,
            "json: unknown field \"extra\""},
           {key, R"({"root_id":"proj","message":"  "})", 400,
            "root_id, session key and message required"},
           {"nope", R"({"root_id":"proj","message":"hi"})", 404, "session not found"},
           {(*command)->key, R"({"root_id":"proj","message":"ls"})", 409,
            "an open chat session with an agent is required"},
           {(*bare)->key, R"({"root_id":"proj","message":"hi"})", 409,
            "an open chat session with an agent is required"},
           {key, R"({"root_id":"proj","message":" /plan "})", 400, "message required"},
       }) {
    auto [st, v] = Call("POST", "/api/sessions/" + c.key + "/messages", c.body);
    EXPECT_EQ(st, c.status) << c.body;
    EXPECT_EQ(Error(v), c.error) << c.body;
  }
  EXPECT_FALSE((*Store().Get(base::Background(), key))->plan_mode);

  Hub()->BindSessionClient(key, "browser");
  std::atomic<bool> started{false};
  PushTurnUntilCancelled(&started);
  // The encoded spaces around the key and those around the root are trimmed, and the command is
  // recognised in capitals too.
  auto [st, v] = Call("POST", "/api/sessions/%20" + key + "%20/messages",
                      R"({"root_id":" proj ","message":"/PLAN  do it "})");
  ASSERT_EQ(st, 202) << base::json::Write(v);
  EXPECT_EQ(v.at("root_id"), "proj");
  EXPECT_EQ(v.at("session_key"), json::value(key));
  EXPECT_EQ(v.at("queued"), false);
  EXPECT_TRUE(std::string(v.at("request_id").as_string()).starts_with("cli-"));
  EXPECT_TRUE((*Store().Get(base::Background(), key))->plan_mode);
  // The switch is announced to clients as well as stored, so an open view can follow it.
  ASSERT_TRUE(client_->Wait("session.meta.updated", [&](const json::value& p) {
    return p.at("session").at("key") == json::value(key) && p.at("session").at("plan_mode") == true;
  }));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  // While the turn runs the next message waits in the queue.
  auto [qs, queued] =
      Call("POST", "/api/sessions/" + key + "/messages", R"({"root_id":"proj","message":"next"})");
  ASSERT_EQ(qs, 202);
  EXPECT_EQ(queued.at("queued"), true);
  // Earlier queue updates may carry no list, so the type is tested before at(0), which would throw
  // on anything but an array.
  ASSERT_TRUE(client_->Wait("session.queue.updated", [&](const json::value& p) {
    return p.at("queue").is_array() && p.at("queue").at(0).at("content") == "next";
  }));
  auto scripted = usecase::testing::AsScripted(ws_.pool->Get("claude-" + key));
  ASSERT_NE(scripted, nullptr);
  // Ends the first turn, which would otherwise run until cancelled and keep the queued message
  // waiting.
  ASSERT_TRUE(scripted->CancelCurrentTurn());
  // The queued message runs next, in plan mode too.
  EXPECT_TRUE(Eventually([&] {
    auto p = scripted->prompts();
    // The size is tested first, so p[1] is read only when the second prompt exists.
    return p.size() == 2 && p[1].contains("next");
  }));
  EXPECT_TRUE(scripted->prompts()[0].contains("do it"));
  // The command itself must not reach the agent, only the text behind it.
  EXPECT_FALSE(scripted->prompts()[0].contains("/PLAN"));
}

}  // namespace
}  // namespace velnor::api
