/*
 * Tests the probe-session store against real files in a temporary directory, and then the rules
 * for rotating and counting. The fixture points a store at a path whose directory does not exist
 * yet; a test either lets the store write there or plants raw text first, then checks the file's
 * content or what a store returns. The rotation test needs no file and passes its own time. Within
 * the longer tests, later steps build on bindings left by earlier ones.
 */
#include "server/internal/agent/probe_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::agent {
namespace {

using ::testing::HasSubstr;

class ProbeSessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-probe-sessions-");
    ASSERT_TRUE(dir) << dir.error().Message();
    tmp_.emplace(std::move(*dir));
    // The state directory is left uncreated, so a first write has to create it, and the
    // failed-write test can put a plain file in its place.
    path_ = base::paths::Join({tmp_->path(), "state", "probe-sessions.json"});
  }
  std::unique_ptr<ProbeSessionStore> Load() {
    auto s = ProbeSessionStore::LoadAt(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  void WriteRaw(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path_)));
    ASSERT_TRUE(base::WriteFile(path_, text));
  }
  bool FileExists() { return base::Exists(path_).value_or(false); }

  std::optional<base::TempDir> tmp_;
  std::string path_;
};

TEST_F(ProbeSessionStoreTest, EmptyForms) {
  auto store = Load();
  EXPECT_FALSE(store->Get("claude"));
  EXPECT_TRUE(store->Delete("claude"));
  EXPECT_FALSE(FileExists()) << "nothing is written before the first binding";

  // An empty file, blanks and a JSON null each load as a store without bindings.
  for (std::string text : {"", "  \n\t", "null"}) {
    WriteRaw(text);
    auto s = Load();
    ASSERT_NE(s, nullptr) << text;
    EXPECT_FALSE(s->Get("claude"));
  }
}

TEST_F(ProbeSessionStoreTest, LoadReadsTheStateDirectory) {
  ASSERT_TRUE(Load()->PutBinding("claude", "s-1", 1, {}, {}));
  // Given the directory of path_ as state directory, Load must arrive at the same file.
  auto s = ProbeSessionStore::Load(config::Environment(base::paths::Dir(path_), tmp_->path()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->path(), path_);
  EXPECT_EQ((*s)->Get("claude")->agent_session_id, "s-1");
}

TEST_F(ProbeSessionStoreTest, MalformedFileIsAnErrorAndStaysUntouched) {
  // The texts fail in four ways: broken syntax, an array at the top, text for a number, and a
  // creation time that does not parse. The bytes are compared afterwards because loading must not
  // overwrite a file it could not read.
  for (std::string text : {"{not json", "[1,2]", R"({"claude": {"probe_count": "x"}})",
                           R"({"claude": {"created_at": "yesterday"}})"}) {
    WriteRaw(text);
    auto s = ProbeSessionStore::LoadAt(path_);
    EXPECT_FALSE(s) << text;
    EXPECT_EQ(*base::ReadFile(path_), text);
  }
}

TEST_F(ProbeSessionStoreTest, FileForm) {
  auto store = Load();
  // 1'800'000'000 is 2027-01-15 08:00:00 UTC and the half second prints as .5; 100 seconds later
  // gives 08:01:40.
  const base::Time created = base::Time::FromUnix(1'800'000'000, 500'000'000);
  const base::Time updated = base::Time::FromUnix(1'800'000'100);
  // zed is stored first yet comes second in the file, which shows the sorting, and the blanks
  // around name and id are gone.
  ASSERT_TRUE(store->PutBinding(" zed ", " s-2 ", 3, created, updated));
  ASSERT_TRUE(store->PutBinding("claude", "s-1", 1, created, updated));
  EXPECT_EQ(*base::ReadFile(path_), R"({
  "claude": {
    "agent_session_id": "s-1",
    "probe_count": 1,
    "created_at": "2027-01-15T08:00:00.5Z",
    "updated_at": "2027-01-15T08:01:40Z"
  },
  "zed": {
    "agent_session_id": "s-2",
    "probe_count": 3,
    "created_at": "2027-01-15T08:00:00.5Z",
    "updated_at": "2027-01-15T08:01:40Z"
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store->Delete("zed"));
  ASSERT_TRUE(store->Delete("claude"));
  // Removing the last binding leaves an empty object, not a missing file.
  EXPECT_EQ(*base::ReadFile(path_), "{}\n");

  // A reloaded store sees what was written.
  ASSERT_TRUE(store->PutBinding("claude", "s-9", 7, created, updated));
  auto again = Load();
  auto b = again->Get("  claude ");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (ProbeSessionBinding{"s-9", 7, created, updated}));
}

TEST_F(ProbeSessionStoreTest, EntriesAreTakenAsTheyAre) {
  WriteRaw(R"({"blank": {"agent_session_id": "  ", "probe_count": 4},
               "old": {"agent_session_id": "s-old"}})");
  auto store = Load();
  EXPECT_FALSE(store->Get("blank")) << "a blank id is not found";
  auto old = store->Get("old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->probe_count, 0);
  EXPECT_TRUE(old->created_at.IsZero());
  // Rewriting keeps both entries: the blank one until replaced, the old one without a count.
  ASSERT_TRUE(store->PutBinding("new", "s-new", 1, base::Time(), base::Time()));
  const std::string text = *base::ReadFile(path_);
  EXPECT_THAT(text, HasSubstr(R"("blank": {
    "agent_session_id": "  ",
    "probe_count": 4,)"));
  // The count of 0 is omitted, while the zero time is written out as year 1.
  EXPECT_THAT(text, HasSubstr(R"("old": {
    "agent_session_id": "s-old",
    "created_at": "0001-01-01T00:00:00Z",)"));
}

TEST_F(ProbeSessionStoreTest, PutRulesAndErrors) {
  auto store = Load();
  auto st = store->PutBinding("  ", "s", 1, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent required");
  st = store->PutBinding("claude", " ", 1, {}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "agent session id required");
  EXPECT_FALSE(FileExists());

  const base::Time before = base::Time::Now();
  // Zero times become now inside the call, so they should not lie before the moment taken above;
  // equality is allowed because the clock may not have advanced.
  ASSERT_TRUE(store->PutBinding("claude", "s", 0, base::Time(), base::Time()));
  auto b = store->Get("claude");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->probe_count, 1);
  EXPECT_GE(b->created_at, before);
  EXPECT_GE(b->updated_at, before);
}

TEST_F(ProbeSessionStoreTest, DeleteWithoutBindingWritesNothing) {
  WriteRaw(R"({"claude": {"agent_session_id": "s"}})");
  auto store = Load();
  EXPECT_TRUE(store->Delete("codex"));
  EXPECT_TRUE(store->Delete(" "));
  // The planted text is compact, unlike the store's indented form, so a rewrite would show.
  EXPECT_EQ(*base::ReadFile(path_), R"({"claude": {"agent_session_id": "s"}})");
}

TEST_F(ProbeSessionStoreTest, FailedWriteKeepsTheChangeInMemory) {
  auto store = Load();
  ASSERT_NE(store, nullptr);
  // The state directory's place is taken by a file, so it cannot be created.
  ASSERT_TRUE(base::WriteFile(base::paths::Join({tmp_->path(), "state"}), "x"));
  // The write fails after the map has changed, so the binding is found here, and is gone after the
  // Delete below, though neither call could save.
  EXPECT_FALSE(store->PutBinding("claude", "s", 1, {}, {}));
  EXPECT_TRUE(store->Get("claude"));
  EXPECT_FALSE(store->Delete("claude"));
  EXPECT_FALSE(store->Get("claude"));
}

TEST(ProbeSessionRotation, BothLimitsAreStrict) {
  const base::Time now = base::Time::Now();
  const auto hours = [&](int h) { return now.Add(-std::chrono::hours(h)); };
  // One now serves both the creation times and the call, so hours(24) is exactly the limit and
  // must not rotate. The row with 100 probes fails on the count although it is 30 days old, and
  // the zero time blocks rotation even at 500.
  struct Case {
    int64_t count;
    base::Time created;
    bool rotate;
  } cases[] = {
      {101, hours(25), true},  {100, hours(24 * 30), false}, {500, hours(23), false},
      {500, hours(24), false}, {500, base::Time(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldRotateProbeSession({.probe_count = c.count, .created_at = c.created}, now),
              c.rotate)
        << c.count << " " << c.created.Format();
  }
}

TEST_F(ProbeSessionStoreTest, BindingUpdateAfterAProbe) {
  auto store = Load();
  EXPECT_TRUE(StoreProbeSessionBinding(nullptr, "claude", "s", false, std::nullopt));
  EXPECT_TRUE(StoreProbeSessionBinding(store.get(), "claude", "  ", false, std::nullopt));
  EXPECT_FALSE(FileExists());

  ASSERT_TRUE(StoreProbeSessionBinding(store.get(), "claude", " s-1 ", false, std::nullopt));
  const ProbeSessionBinding first = *store->Get("claude");
  EXPECT_EQ(first.agent_session_id, "s-1");
  EXPECT_EQ(first.probe_count, 1);
  ProbeSessionBinding last = first;
  for (int i = 0; i < 3; ++i) {
    // last is read back each round because the function takes the old count from its argument, not
    // from the store: 1 becomes 2, 3 and then 4.
    ASSERT_TRUE(StoreProbeSessionBinding(store.get(), "claude", "s-1", true, last));
    last = *store->Get("claude");
  }
  EXPECT_EQ(last.probe_count, 4);
  EXPECT_EQ(last.created_at, first.created_at);
  EXPECT_GE(last.updated_at, first.updated_at);

  // Not resumed, or resumed into another id: a new binding.
  ASSERT_TRUE(StoreProbeSessionBinding(store.get(), "claude", "s-1", false, last));
  // The id matches, but resumed is false, so the count of 4 is not carried on.
  EXPECT_EQ(store->Get("claude")->probe_count, 1);
  last = *store->Get("claude");
  ASSERT_TRUE(StoreProbeSessionBinding(store.get(), "claude", "s-2", true, last));
  auto b = store->Get("claude");
  EXPECT_EQ(b->agent_session_id, "s-2");
  EXPECT_EQ(b->probe_count, 1);
  EXPECT_GE(b->created_at, last.created_at);

  // A previous binding without a count starts again; one without a creation time gets now.
  ASSERT_TRUE(StoreProbeSessionBinding(store.get(), "x", "s", true,
                                       ProbeSessionBinding{.agent_session_id = "s"}));
  EXPECT_EQ(store->Get("x")->probe_count, 1);
  ASSERT_TRUE(
      StoreProbeSessionBinding(store.get(), "y", "s", true,
                               ProbeSessionBinding{.agent_session_id = " s ", .probe_count = 5}));
  // The trimmed ids match, so 5 becomes 6, and the zero creation time is replaced by now.
  EXPECT_EQ(store->Get("y")->probe_count, 6);
  EXPECT_FALSE(store->Get("y")->created_at.IsZero());
}

}  // namespace
}  // namespace velnor::agent
