/*
 * Runs the template store on files in a temporary directory, then the checked save and delete on
 * top of it, then the counter of unfinished tasks over two task stores. The base fixture only
 * works out paths and a stepping clock; a test puts default or state files in place by hand, calls
 * the store, and compares both the result and the bytes left on disk. The rules fixture adds one
 * saved template and a counter whose answer the test sets between calls. A store copies its seed
 * paths when it is made, so a test that changes them does so before asking for the store.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "lib/platform/dirs.h"
#include "server/internal/kanban/internal/store_test_env.h"
#include "server/internal/kanban/kanban.h"
#include "testing/testutil/source_dir.h"

namespace velnor::kanban {
namespace {

// Neither the state directory nor a default file exists when a test begins, so the first read of a
// new store takes the missing-file path unless the test has written something.
class TemplateStoreTest : public ::testing::Test {
 protected:
  // Only the temporary directory is created here; the three paths below are just composed. A
  // derived fixture has to run this before it asks for a store.
  void SetUp() override {
    auto dir = base::TempDir::Create("velnor-templates-");
    ASSERT_TRUE(dir.has_value());
    tmp_.emplace(std::move(*dir));
    state_ = base::paths::Join({tmp_->path(), "state"});
    beside_exe_ = base::paths::Join({tmp_->path(), "bin", "task_template.json"});
    cwd_ = base::paths::Join({tmp_->path(), "cwd", "task_template.json"});
  }

  // A new store over the same state directory with nothing parsed yet. The default beside the
  // executable is searched before the working directory's. The clock holds this fixture by
  // pointer, so the store must not outlive it, and a change of now_ takes effect at the next
  // reading.
  std::unique_ptr<TemplateStore> Store() {
    return NewTemplateStoreAt(state_, {.clock = [this] { return Tick(); },
                                       .seed_paths = std::vector<std::string>{beside_exe_, cwd_}});
  }
  // Steps before it returns, so the first reading is one second after the start and two saves get
  // different, rising stamps. now_ stays at the last reading, which lets a test compare it with a
  // stamp.
  base::Time Tick() {
    now_ = now_.Add(std::chrono::seconds(1));
    return now_;
  }
  std::string StatePath(std::string_view name) const {
    return base::paths::Join({state_, std::string(name)});
  }
  // Creates the parent directories first, since a test may write into a state directory that does
  // not exist yet. A failed assertion marks the test as failed but returns only from this helper.
  static void Put(const std::string& path, std::string_view data) {
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(path)).has_value());
    ASSERT_TRUE(base::WriteFile(path, data).has_value());
  }
  // Keeps a missing file (nullopt) apart from an empty one (""), a difference the seeding rules
  // depend on. Another read error gives nullopt as well.
  static std::optional<std::string> Read(const std::string& path) {
    auto d = base::ReadFile(path);
    return d ? std::optional<std::string>(*d) : std::nullopt;
  }
  // Keeps the order of the list, so comparing names checks the sorting too.
  static std::vector<std::string> Names(const std::vector<TaskTemplate>& list) {
    std::vector<std::string> out;
    for (const TaskTemplate& t : list) out.push_back(t.name);
    return out;
  }

  // Leaves the id empty, so a save treats the result as a new template and gives it an id and a
  // creation time.
  static StageTemplate Stage(std::string name, std::string role, std::string agent = "") {
    StageTemplate s;
    s.name = std::move(name);
    s.role = std::move(role);
    s.agent = std::move(agent);
    return s;
  }
  // Passes the checks of a save with one stage of each role: a user stage first, then an agent
  // stage that names its agent. Tests break one property of it at a time to reach a particular
  // refusal.
  static TaskTemplate TwoStages() {
    TaskTemplate t;
    t.name = "Feature";
    t.stages = {{.position = 0, .snapshot = Stage("Brief", "user")},
                {.position = 1, .snapshot = Stage("Build", "agent", "codex")}};
    return t;
  }

  // Optional because the directory is created in SetUp, where a failure can be asserted.
  std::optional<base::TempDir> tmp_;
  std::string state_, beside_exe_, cwd_;
  // 2025-03-01T08:15:30Z; the first stamp of a test is one second later.
  base::Time now_ = base::Time::FromUnix(1740816930);
};

// A limit of 0, a padded role and a template without stages are things a save would change or
// refuse, so finding them in a listing shows that seeding bypasses those steps. "beta" stands
// before "Alpha" in the file, so the listing has to reorder them, without regard to case. The
// unknown member must not make the parse fail.
constexpr std::string_view kSeed = R"([
  {"id": "tmpl_b", "name": "beta", "max_concurrency": 0, "unknown": 1,
   "stages": [{"id": "s1", "position": 0, "snapshot": {"id": "", "name": "Brief", "role": " user"}}],
   "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"},
  {"id": "tmpl_a", "name": "Alpha", "max_concurrency": 2, "stages": [],
   "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-01T00:00:00Z"}
])";

// The store keeps a file's parsed templates between reads; every way a user changes the file by
// hand is seen at the next read, each with the same size as before: in place at once after a
// read, in place after the file had settled (an hour old), and replaced by a new file with the
// old file's time.
TEST_F(TemplateStoreTest, ATemplateFileChangedByHandIsSeenAtTheNextRead) {
  const std::string file = StatePath("task_template.json");
  // Sets whole seconds with zero nanoseconds, so two files given the same second have exactly
  // equal modification times.
  auto set_mtime = [&](const std::string& path, int64_t unix_seconds) {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Well past the two seconds a file must have been left alone before the store keeps its parsed
  // list.
  const int64_t hour_ago = base::Time::Now().Unix() - 3600;
  struct Case {
    const char* how;
    bool settled;  // the file is an hour old before the edit
    bool replace;  // a new file renamed over the old one, with the old one's time
  };
  const Case cases[] = {
      {"in place at once", false, false},
      {"in place when settled", true, false},
      {"replaced with the same time", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // "First" and "Other" have five letters each, so the edit leaves the file size unchanged and
    // the size cannot give the change away.
    Put(file, R"([{"id":"tmpl_x","name":"First","stages":[]}])");
    // Done before the store's first read, so that this read already finds a settled file and keeps
    // the list.
    if (c.settled) set_mtime(file, hour_ago);
    auto store = Store();
    // For a settled file the second read is answered from the kept list; for one just written it
    // parses again, because the first read did not keep anything.
    for (int i = 0; i < 2; ++i) {
      auto got = store->GetTaskTemplate("tmpl_x");
      ASSERT_TRUE(got.has_value()) << ErrText(got.error());
      EXPECT_EQ(got->name, "First");
    }
    const std::string edited = R"([{"id":"tmpl_x","name":"Other","stages":[]}])";
    // The replacement matches the old file in size and modification time, so its new inode is what
    // reveals it. It is written under a sibling name and renamed, which carries that inode over to
    // the real name.
    if (c.replace) {
      Put(file + ".tmp", edited);
      set_mtime(file + ".tmp", hour_ago);
      ASSERT_EQ(::rename((file + ".tmp").c_str(), file.c_str()), 0);
    } else {
      // Written at once after the read, the old list was not kept, so the next read parses
      // whatever is there. In the settled case the list was kept, and the modification time moving
      // from an hour ago to now discards it.
      Put(file, edited);
    }
    auto got = store->GetTaskTemplate("tmpl_x");
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(got->name, "Other");
    auto list = store->ListTaskTemplates();
    ASSERT_TRUE(list.has_value()) << ErrText(list.error());
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"Other"}));
  }
}

TEST_F(TemplateStoreTest, AMissingTaskFileIsSeededOnceFromTheFirstDefaultThatExists) {
  // The two defaults differ in content, so the listing tells which one was used: two names for the
  // first, none for the second.
  Put(beside_exe_, kSeed);
  Put(cwd_, "[]");
  auto store = Store();
  auto first = store->ListTaskTemplates();
  ASSERT_TRUE(first.has_value()) << ErrText(first.error());
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"Alpha", "beta"}));
  // Taken as they are: neither normalised nor checked.
  EXPECT_EQ((*first)[1].max_concurrency, 0);
  EXPECT_EQ((*first)[1].stages[0].snapshot.role, " user");
  ASSERT_TRUE(Read(StatePath("task_template.json")).has_value());

  // From now on only the state directory's file counts.
  Put(beside_exe_, "[]");
  // If the default were consulted again, its new "[]" would give an empty listing here.
  auto second = store->ListTaskTemplates();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"Alpha", "beta"}));
}

TEST_F(TemplateStoreTest, SeedingStopsAtAnEmptyDefaultAndNeverTouchesAnExistingFile) {
  // One store serves every step. A missing state file leaves nothing to compare with later, so its
  // result is not kept and the next listing searches the defaults again.
  auto store = Store();
  // No default anywhere: empty, nothing written, and the next listing looks again.
  auto none = store->ListTaskTemplates();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(Read(StatePath("task_template.json")).has_value());

  // An empty default beside the executable ends the search before the working directory's.
  Put(beside_exe_, "  \n");
  Put(cwd_, kSeed);
  auto empty = store->ListTaskTemplates();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // An empty seed is not written out; a file here would count as the user's own list and stop the
  // search in the next step.
  EXPECT_FALSE(Read(StatePath("task_template.json")).has_value());

  // Without the empty file the next default is taken.
  ASSERT_TRUE(base::RemoveFile(beside_exe_).has_value());
  auto from_cwd = store->ListTaskTemplates();
  ASSERT_TRUE(from_cwd.has_value());
  // This listing also wrote the state file, which the next step overwrites with an empty one.
  EXPECT_EQ(from_cwd->size(), 2u);

  // An existing empty file is the user's empty list.
  Put(StatePath("task_template.json"), "");
  auto users = store->ListTaskTemplates();
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->empty());
  // Still zero bytes: listing does not rewrite the file in its "[]" form.
  EXPECT_EQ(Read(StatePath("task_template.json")), "");

  // A default that does not parse is an error, and nothing is written.
  ASSERT_TRUE(base::RemoveFile(StatePath("task_template.json")).has_value());
  Put(beside_exe_, "{not json");
  auto bad = store->ListTaskTemplates();
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(Read(StatePath("task_template.json")).has_value());
}

// The default file installed with the program seeds templates that the store itself accepts.
TEST_F(TemplateStoreTest, TheShippedDefaultsSeedValidTemplates) {
  // Has to come before Store(), which copies the path into the store's options.
  beside_exe_ =
      base::paths::Join({testutil::SourceDir(), "server/internal/kanban/share/task_template.json"});
  auto store = Store();
  auto seeded = store->ListTaskTemplates();
  ASSERT_TRUE(seeded.has_value()) << ErrText(seeded.error());
  ASSERT_FALSE(seeded->empty());
  for (const TaskTemplate& t : *seeded) {
    // The save renumbers positions, trims fields, fills in missing ids and raises the limit to at
    // least 1. A default that needed any of this would differ from its saved copy below.
    auto saved = store->SaveTaskTemplate(t);
    ASSERT_TRUE(saved.has_value()) << t.name << ": " << ErrText(saved.error());
    TaskTemplate same = *saved;
    // The save stamps a new update time, so both times are put back and the comparison covers the
    // remaining fields.
    same.created_at = t.created_at;
    same.updated_at = t.updated_at;
    EXPECT_EQ(same, t) << t.name << " is not in its saved form";
  }
}

// For an executable /opt/app/bin/x the first two paths are /opt/app/bin/task_template.json and
// /opt/app/share/velnor/task_template.json. Equal paths are listed once, so three entries need a
// working directory other than the executable's.
TEST(DefaultTaskTemplateSeedPaths, BesideTheExecutableThenShareThenTheWorkingDirectory) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  const std::string dir = base::paths::Dir(*exe);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(DefaultTaskTemplateSeedPaths(),
            (std::vector<std::string>{
                base::paths::Join({dir, "task_template.json"}),
                base::paths::Join({base::paths::Dir(dir), "share/velnor/task_template.json"}),
                base::paths::Join({cwd, "task_template.json"})}));
}

TEST_F(TemplateStoreTest, StageTemplatesAreNormalisedCheckedAndStampedOnSave) {
  auto store = Store();
  auto listed = store->ListStageTemplates();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(Read(StatePath("stage_template.json")).has_value());

  // The blank role is filled in as "user" before the role check, so leaving it out is no error for
  // a stage template.
  StageTemplate in = Stage("  Review ", "");
  in.created_at = base::Time::FromUnix(1);  // a new template's creation time is the save's
  auto saved = store->SaveStageTemplate(in);
  ASSERT_TRUE(saved.has_value()) << ErrText(saved.error());
  EXPECT_EQ(saved->name, "Review");
  EXPECT_EQ(saved->role, "user");
  EXPECT_EQ(saved->session_reuse_policy, "task_main");
  EXPECT_EQ(saved->id.size(), std::string("stage_").size() + 16);
  EXPECT_EQ(saved->id.rfind("stage_", 0), 0u);
  // now_ is the clock's last reading, so equality also shows that the clock was not read again
  // after the save took its time, not even for the new id.
  EXPECT_EQ(saved->created_at, now_);
  EXPECT_EQ(saved->updated_at, now_);

  // An edit keeps the creation time it is sent with and its place in the file.
  ASSERT_TRUE(store->SaveStageTemplate(Stage("alpha", "user")).has_value());
  StageTemplate edit = *saved;
  edit.name = "Zed";
  auto edited = store->SaveStageTemplate(edit);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(edited->created_at, saved->created_at);
  EXPECT_GT(edited->updated_at, saved->updated_at);
  const std::string file = *Read(StatePath("stage_template.json"));
  // The save overwrites the entry with the same id where it stands, so the file reads Zed, alpha
  // while the listing below sorts alpha first.
  EXPECT_LT(file.find("Zed"), file.find("alpha"));
  auto sorted = store->ListStageTemplates();
  ASSERT_TRUE(sorted.has_value());
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ((*sorted)[0].name, "alpha");

  struct Case {
    StageTemplate in;
    const char* want;
  };
  // Fields are trimmed before they are checked: "  " counts as no name, and " agent " passes as a
  // role and is refused only for its blank agent.
  const Case refused[] = {
      {Stage("  ", "user"), "stage template name required"},
      {Stage("x", "robot"), "invalid stage role"},
      {Stage("x", " agent ", "  "), "agent stage requires agent"},
  };
  for (const Case& c : refused) {
    auto r = store->SaveStageTemplate(c.in);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(ErrText(r.error()), c.want);
  }
  auto agent = store->SaveStageTemplate(Stage("x", " agent ", "claude"));
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->role, "agent");
}

TEST_F(TemplateStoreTest, TaskTemplateStagesAreOrderedRenumberedAndChecked) {
  auto store = Store();
  TaskTemplate in;
  in.name = " Feature ";
  in.max_concurrency = -3;
  // Positions 5, 2, 9 sort to 2, 5, 9, giving First, Second, Third, which are then renumbered 0,
  // 1, 2. Second keeps its own id, and its blank role becomes "user", which is allowed because it
  // is not the first stage.
  in.stages = {{.id = "keep", .position = 5, .snapshot = Stage("Second", "")},
               {.position = 2, .snapshot = Stage("First", "user")},
               {.position = 9, .snapshot = Stage("Third", "agent", "codex")}};
  auto saved = store->SaveTaskTemplate(in);
  ASSERT_TRUE(saved.has_value()) << ErrText(saved.error());
  EXPECT_EQ(saved->name, "Feature");
  EXPECT_EQ(saved->max_concurrency, 1);
  ASSERT_EQ(saved->stages.size(), 3u);
  EXPECT_EQ(saved->stages[0].snapshot.name, "First");
  EXPECT_EQ(saved->stages[1].id, "keep");
  EXPECT_EQ(saved->stages[1].snapshot.role, "user");
  EXPECT_EQ(saved->stages[2].snapshot.name, "Third");
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(saved->stages[i].position, i);
  EXPECT_EQ(saved->stages[0].id.rfind("tmpl_stage_", 0), 0u);
  EXPECT_EQ(saved->stages[0].id.size(), std::string("tmpl_stage_").size() + 16);
  EXPECT_EQ(saved->id.rfind("tmpl_", 0), 0u);

  // An id the store does not have is kept as sent and the template is appended; only an empty id
  // is replaced by a generated one.
  TaskTemplate chosen = TwoStages();
  chosen.id = "tmpl_mine";
  auto appended = store->SaveTaskTemplate(chosen);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(appended->id, "tmpl_mine");
  auto got = store->GetTaskTemplate("  tmpl_mine ");
  ASSERT_TRUE(got.has_value());
  // The store keeps only lists it has parsed from the file, so this equality also covers the way
  // through JSON and back.
  EXPECT_EQ(*got, *appended);

  struct Case {
    const char* name;
    TaskTemplate in;
    const char* want;
  };
  TaskTemplate no_name = TwoStages();
  no_name.name = " ";
  TaskTemplate no_stages = TwoStages();
  no_stages.stages.clear();
  TaskTemplate blank_first = TwoStages();
  // The first stage's role is checked as sent, before trimming and filling in, so a blank or
  // padded role is refused here although it is accepted in a later stage.
  blank_first.stages[0].snapshot.role = "";
  TaskTemplate padded_first = TwoStages();
  padded_first.stages[0].snapshot.role = " user";
  TaskTemplate agent_first = TwoStages();
  agent_first.stages[0].position = 3;  // the agent stage comes first once sorted
  TaskTemplate no_agent = TwoStages();
  no_agent.stages[1].snapshot.agent = " ";
  const Case refused[] = {
      {"name", no_name, "task template name required"},
      {"stages", no_stages, "task template requires stages"},
      {"blank first role", blank_first, "first stage must be user"},
      {"padded first role", padded_first, "first stage must be user"},
      {"agent first", agent_first, "first stage must be user"},
      {"agent without agent", no_agent, "agent stage requires agent"},
  };
  // The exact bytes are compared after the loop: a refusal returns before the file is written.
  const std::string before = *Read(StatePath("task_template.json"));
  for (const Case& c : refused) {
    auto r = store->SaveTaskTemplate(c.in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(ErrText(r.error()), c.want) << c.name;
  }
  EXPECT_EQ(*Read(StatePath("task_template.json")), before);
}

TEST_F(TemplateStoreTest, DeletesNeedAnIdThatExistsAndLeaveCopiesAlone) {
  auto store = Store();
  auto stage = store->SaveStageTemplate(Stage("Brief", "user"));
  ASSERT_TRUE(stage.has_value());
  TaskTemplate t = TwoStages();
  // A task template carries the whole stage template as a snapshot beside its id, so deleting the
  // original changes only the stage file. The id that stays behind then refers to nothing, and the
  // snapshot still serves.
  t.stages[0].stage_template_id = stage->id;
  t.stages[0].snapshot = *stage;
  auto saved = store->SaveTaskTemplate(t);
  ASSERT_TRUE(saved.has_value());

  ASSERT_TRUE(store->DeleteStageTemplate(" " + stage->id + " ").has_value());
  auto after = store->GetTaskTemplate(saved->id);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->stages[0].stage_template_id, stage->id);
  EXPECT_EQ(after->stages[0].snapshot.name, "Brief");

  // The deletes run while this array is built, in order. The third repeats the delete made above
  // and therefore finds nothing.
  const std::pair<base::Status, const char*> cases[] = {
      {store->DeleteStageTemplate("  "), "stage template id required"},
      {store->DeleteTaskTemplate(""), "task template id required"},
      {store->DeleteStageTemplate(stage->id), "stage template not found"},
      {store->DeleteTaskTemplate("tmpl_nope"), "task template not found"},
  };
  for (const auto& [st, want] : cases) {
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(ErrText(st.error()), want);
  }
  EXPECT_EQ(ErrText(store->GetTaskTemplate(" ").error()), "task template id required");
  EXPECT_EQ(ErrText(store->GetTaskTemplate("tmpl_nope").error()), "task template not found");

  ASSERT_TRUE(store->DeleteTaskTemplate(saved->id).has_value());
  // The file stays, holding an empty list. Removing it instead would make the next read seed the
  // defaults again.
  EXPECT_EQ(*Read(StatePath("task_template.json")), "[]\n");
}

TEST_F(TemplateStoreTest, FilesAreIndentedArraysWithAFinalNewline) {
  // The clock steps to 1740816930.5 before the save stamps, which is written as 08:15:30.5Z with
  // no trailing zeros. The id below is given, but the creation time is not, so both times get this
  // stamp.
  now_ = base::Time::FromUnix(1740816929, 500000000);
  auto store = Store();
  StageTemplate s = Stage("Build", "agent", "codex");
  s.id = "stage_1";
  s.plan_mode = true;
  ASSERT_TRUE(store->SaveStageTemplate(s).has_value());
  // Fixes the form on disk: the order of the members, empty strings such as model and mode left
  // out, and a false auto_advance written all the same.
  EXPECT_EQ(*Read(StatePath("stage_template.json")),
            "[\n"
            "  {\n"
            "    \"id\": \"stage_1\",\n"
            "    \"name\": \"Build\",\n"
            "    \"role\": \"agent\",\n"
            "    \"auto_advance\": false,\n"
            "    \"agent\": \"codex\",\n"
            "    \"plan_mode\": true,\n"
            "    \"session_reuse_policy\": \"task_main\",\n"
            "    \"created_at\": \"2025-03-01T08:15:30.5Z\",\n"
            "    \"updated_at\": \"2025-03-01T08:15:30.5Z\"\n"
            "  }\n"
            "]\n");
  struct stat st {};
  ASSERT_EQ(::stat(StatePath("stage_template.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A save replaces the file rather than writing into it: a reader (or a crash) in the middle of
// a save sees the old content or the new one, never a mix. A second link to the old file keeps
// the old content only when the file was replaced.
TEST_F(TemplateStoreTest, SavesReplaceTheFileInsteadOfWritingIntoIt) {
  auto store = Store();
  // Both files have to exist before they can be linked, hence a save of each kind first. The later
  // saves carry no id, so they append a template and are sure to change the content.
  ASSERT_TRUE(store->SaveTaskTemplate(TwoStages()).has_value());
  ASSERT_TRUE(store->SaveStageTemplate(Stage("Brief", "user")).has_value());
  for (const char* name : {"task_template.json", "stage_template.json"}) {
    const std::string old_link = StatePath(std::string(name) + ".old");
    ASSERT_EQ(::link(StatePath(name).c_str(), old_link.c_str()), 0);
  }
  const std::string old_tasks = *Read(StatePath("task_template.json.old"));
  const std::string old_stages = *Read(StatePath("stage_template.json.old"));
  TaskTemplate second = TwoStages();
  second.name = "Second";
  ASSERT_TRUE(store->SaveTaskTemplate(second).has_value());
  ASSERT_TRUE(store->SaveStageTemplate(Stage("Other", "user")).has_value());
  EXPECT_EQ(*Read(StatePath("task_template.json.old")), old_tasks);
  EXPECT_EQ(*Read(StatePath("stage_template.json.old")), old_stages);
  EXPECT_NE(Read(StatePath("task_template.json"))->find("Second"), std::string::npos);
  EXPECT_NE(Read(StatePath("stage_template.json"))->find("Other"), std::string::npos);
}

// ---- the board's rules ----

class TemplateRulesTest : public TemplateStoreTest {
 protected:
  // The base fixture must set the paths before the store is made. saved_ is the template as the
  // store returned it, with its ids and times, so a test can edit one field of it.
  void SetUp() override {
    TemplateStoreTest::SetUp();
    store_ = Store();
    auto saved = store_->SaveTaskTemplate(TwoStages());
    ASSERT_TRUE(saved.has_value());
    saved_ = *saved;
  }
  // Notes the id before it answers, so an empty counted_ proves that a rule decided without
  // counting. The values are read at the time of the call, which lets a test change them between
  // two saves.
  UnfinishedTaskCounter Counter() {
    return [this](const base::Context&, std::string_view id) -> base::Result<int64_t> {
      counted_.push_back(std::string(id));
      if (count_error_) return base::Unexpected(count_error_);
      return id == saved_.id ? unfinished_ : 0;
    };
  }
  base::Context ctx_ = base::Background();
  std::unique_ptr<TemplateStore> store_;
  TaskTemplate saved_;
  int64_t unfinished_ = 0;
  // Empty means that counting succeeds.
  base::Error count_error_;
  std::vector<std::string> counted_;
};

TEST_F(TemplateRulesTest, ATemplateInUseMayOnlyChangeItsConcurrencyLimit) {
  unfinished_ = 2;
  TaskTemplate limit = saved_;
  limit.max_concurrency = 7;
  limit.name = " Feature ";  // white space around a trimmed field is no change
  limit.stages[0].position = 10;
  limit.stages[1].position = 20;  // nor are positions that keep the order
  limit.updated_at = base::Time();
  auto ok = SaveTaskTemplateChecked(ctx_, store_.get(), Counter(), limit);
  ASSERT_TRUE(ok.has_value()) << ErrText(ok.error());
  EXPECT_EQ(ok->max_concurrency, 7);
  // The comparison comes before the count: positions 10 and 20 become 0 and 1, the name is
  // trimmed, and the limit and times are disregarded, so nothing is left to ask about even with
  // two tasks unfinished.
  EXPECT_TRUE(counted_.empty());

  const std::string edit_refused = "该模板存在在途任务，编辑前请先完成、取消或删除相关任务";
  // Each edit starts from the template as now stored, so one change alone is the cause of the
  // refusal.
  TaskTemplate desc = *ok;
  desc.description = "now with a description";
  TaskTemplate prompt = *ok;
  prompt.stages[1].snapshot.prompt_template = "{previous_input}";
  TaskTemplate reorder = *ok;
  std::swap(reorder.stages[0].position, reorder.stages[1].position);
  reorder.stages[1].snapshot.role = "user";  // keeps the first stage a user stage
  for (const TaskTemplate& t : {desc, prompt, reorder}) {
    auto refused = SaveTaskTemplateChecked(ctx_, store_.get(), Counter(), t);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ErrText(refused.error()), edit_refused);
  }
  // The refusal comes before the store is called, so the stored description is still blank.
  EXPECT_EQ(store_->GetTaskTemplate(saved_.id)->description, "");

  // Once nothing of it is unfinished, edits pass; a counting failure stops the save.
  unfinished_ = 0;
  ASSERT_TRUE(SaveTaskTemplateChecked(ctx_, store_.get(), Counter(), desc).has_value());
  count_error_ = base::NewError("root gone");
  // The stored template has the new description by now. Copying it leaves the prompt as the only
  // difference, which is still enough to require a count.
  prompt.description = desc.description;
  auto failed = SaveTaskTemplateChecked(ctx_, store_.get(), Counter(), prompt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(ErrText(failed.error()), "root gone");

  // A template the store does not know is new: no count.
  counted_.clear();
  TaskTemplate fresh = TwoStages();
  fresh.id = "tmpl_new";
  ASSERT_TRUE(SaveTaskTemplateChecked(ctx_, store_.get(), Counter(), fresh).has_value());
  // The lookup by "tmpl_new" fails, and a failed lookup skips the comparison and the count.
  EXPECT_TRUE(counted_.empty());

  EXPECT_EQ(ErrText(SaveTaskTemplateChecked(ctx_, nullptr, Counter(), fresh).error()),
            "template store not configured");
}

TEST_F(TemplateRulesTest, ATemplateInUseCannotBeDeleted) {
  unfinished_ = 1;
  auto refused = DeleteTaskTemplateChecked(ctx_, store_.get(), Counter(), " " + saved_.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(ErrText(refused.error()), "该模板存在在途任务，删除前请先完成、取消或删除相关任务");
  // One count, asked with the trimmed id; an untrimmed one would match no task's template here and
  // let the delete through.
  EXPECT_EQ(counted_, std::vector<std::string>{saved_.id});
  // The rule does not check the id itself: the count for "" is 0, and the refusal comes from the
  // store.
  auto blank = DeleteTaskTemplateChecked(ctx_, store_.get(), Counter(), "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(ErrText(blank.error()), "task template id required");
  unfinished_ = 0;
  EXPECT_TRUE(DeleteTaskTemplateChecked(ctx_, store_.get(), Counter(), saved_.id).has_value());
}

// The counter over real task stores of two roots; a root without an id is skipped.
class TwoRoots final : public RootProvider {
 public:
  explicit TwoRoots(std::vector<fs::RootInfo> roots) : roots_(std::move(roots)) {}
  // The counter goes through ListRoots alone, so this answer is not expected to be used.
  base::Result<fs::RootInfo> GetRoot(const std::string&) override {
    return base::Unexpected(base::NewError("unused"));
  }
  std::vector<fs::RootInfo> ListRoots() override { return roots_; }

 private:
  std::vector<fs::RootInfo> roots_;
};

class CountAcrossRootsTest : public TaskStoreTest {};

TEST_F(CountAcrossRootsTest, SumsTheUnfinishedTasksOfEveryRoot) {
  auto first = Open();
  ASSERT_TRUE(first);
  // Two of these count and the successful one does not; with the one task of the second store the
  // sum is 2 + 1 = 3.
  for (const char* status : {"running", "paused", "success"}) {
    auto r = Rows(std::string("task_") + status, At("2025-03-01T08:00:00Z"), status);
    ASSERT_TRUE(Create(first.get(), r).has_value());
  }
  // Takes its own id and directory, so its store holds tasks separate from the first root's.
  fs::RootInfo other = root_;
  other.id = "other";
  other.root_path = base::paths::Join({tmp_->path(), "other"});
  ASSERT_TRUE(base::MkdirAll(other.root_path).has_value());
  auto second = NewTaskStore(other);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(Create(second->get(), Rows("task_w", At("2025-03-01T08:00:00Z"))).has_value());

  // An id of white space is skipped before its store is asked for. Otherwise the function below
  // would answer "no such root" and end the whole count.
  fs::RootInfo blank = root_;
  blank.id = " ";
  TwoRoots provider({root_, blank, other});
  std::vector<std::string> opened;
  auto count = CountUnfinishedInRoots(
      &provider, [&](const base::Context&, const std::string& id) -> base::Result<TaskStore*> {
        opened.push_back(id);
        if (id == root_.id) return first.get();
        if (id == "other") return second->get();
        return base::Unexpected(base::NewError("no such root"));
      });
  // -1 stands in for an error, so a failure cannot pass for a count.
  EXPECT_EQ(count(ctx_, "tmpl_a").value_or(-1), 3);
  EXPECT_EQ(opened, (std::vector<std::string>{"proj", "other"}));
  // Without a provider the count is 0 before the store function is reached, so that may be null
  // too.
  EXPECT_EQ(CountUnfinishedInRoots(nullptr, nullptr)(ctx_, "tmpl_a").value_or(-1), 0);

  // The first root can be counted, the second has no store. The error has to win over the partial
  // sum, because a sum that is too low could let a template in use be edited or deleted.
  TwoRoots broken({root_, fs::NewRootInfo("gone", "gone", "/nonexistent")});
  auto failing = CountUnfinishedInRoots(
      &broken, [&](const base::Context&, const std::string& id) -> base::Result<TaskStore*> {
        if (id == root_.id) return first.get();
        return base::Unexpected(base::NewError("root not found"));
      });
  EXPECT_EQ(ErrText(failing(ctx_, "tmpl_a").error()), "root not found");
}

}  // namespace
}  // namespace velnor::kanban
