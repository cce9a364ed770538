/*
 * Exercises how a store opens, migrates, leaves and reopens the SQLite index of a root's sessions,
 * and how rows are written to it and read back. The tests drive a store through its public calls
 * and then look from outside, over a separate connection or at the plain files on disk. A store
 * opens its database on the first call that needs it, so a test lays out the disk before that
 * call, and a call after Shutdown() opens the database again. Three paths recur: the root's own
 * database, a fallback under the state directory, and a link file in the root's metadata that
 * names the fallback.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/log.h"
#include "lib/platform/procinfo.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"
#include "testing/testutil/file_permissions.h"
#include "testing/testutil/git_cli.h"

namespace velnor::session {
namespace {

using ::testing::HasSubstr;

// The helpers open a connection of their own for each call, so they see what is committed to the
// file and not what a store holds in memory.
class IndexDBTest : public StoreTest {
 protected:
  std::vector<std::string> Columns(const std::string& db_path, const std::string& table) {
    auto db = internal::Db::Open(db_path, 1000);
    EXPECT_TRUE(db.has_value());
    std::vector<std::string> cols;
    auto rows = (*db)->Query("SELECT name FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->Step().value_or(false)) cols.push_back(rows->Text(0));
    return cols;
  }
  // Creates the database file if there is none, which lets a test plant a layout before any store
  // exists. A failing ASSERT ends only this helper; the calling test runs on.
  void ExecOn(const std::string& db_path, const std::string& sql,
              const std::vector<internal::Value>& args = {}) {
    auto db = internal::Db::Open(db_path, 1000);
    ASSERT_TRUE(db.has_value());
    auto st = (*db)->Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  std::string Column(const std::string& sql) {
    auto db = internal::Db::Open(RootDB(), 1000);
    EXPECT_TRUE(db.has_value());
    auto row = (*db)->Query(sql);
    EXPECT_TRUE(row.has_value());
    if (!row || !row->Step().value_or(false)) return "<none>";
    return row->IsNull(0) ? "<null>" : row->Text(0);
  }
};

TEST_F(IndexDBTest, FirstUseCreatesSchema) {
  auto m = NewStore();
  ASSERT_TRUE(m->List(ctx_, {}).has_value());
  auto cols = Columns(RootDB(), "sessions");
  // Checks a table made from scratch, which ends in history_revision. A migrated table has the
  // same 19 columns in another order, so statements must name their columns and not count on
  // positions.
  ASSERT_EQ(cols.size(), 19u);
  EXPECT_EQ(cols.front(), "key");
  EXPECT_EQ(cols.back(), "history_revision");
  EXPECT_EQ(Columns(RootDB(), "session_agent_bindings").size(), 7u);
  EXPECT_EQ(Columns(RootDB(), "session_edit_journal").size(), 3u);

  // Opening an up-to-date database again runs every step and succeeds.
  ASSERT_TRUE(m->Shutdown().has_value());
  ASSERT_TRUE(m->List(ctx_, {}).has_value());
  // This opens the file a second time while the first store, reopened by the List above, still has
  // it open.
  auto m2 = NewStore();
  EXPECT_TRUE(m2->Count(ctx_, {}).has_value());
}

// A root that becomes a repository while its store is open: the next write to the session list,
// or to a session's log, keeps the metadata out of its git.
TEST_F(IndexDBTest, ListAndLogsStayOutOfTheGitOfARootThatBecomesARepository) {
  auto m = NewStore();
  // The session is made while the root is not yet a repository, so the metadata files exist before
  // there is any git to hide them from.
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  // Porcelain output is empty exactly when git has nothing to report, and untracked files are
  // listed one by one. A git command that fails gives "<failed>", so it cannot pass for an empty
  // status.
  auto status = [&] {
    return testutil::Git(root_dir_, {"status", "--porcelain", "--untracked-files=all"})
        .value_or("<failed>");
  };
  // The list alone: a rename changes only the session's row.
  ASSERT_TRUE(testutil::Git(root_dir_, {"init", "-q"}));
  // The metadata must show up as untracked first; without this the empty status after the rename
  // would prove nothing.
  ASSERT_NE(status(), "");
  ASSERT_TRUE(m->Rename(ctx_, "k", "first").has_value());
  EXPECT_EQ(status(), "");
  // A log alone, in a repository made anew.
  ASSERT_TRUE(base::RemoveAll(base::paths::Join({root_dir_, ".git"})));
  // The status below is not empty again, which shows that what hid the files went away with the
  // old .git. The next write therefore has to arrange it anew.
  ASSERT_TRUE(testutil::Git(root_dir_, {"init", "-q"}));
  ASSERT_NE(status(), "");
  // Called directly and not through the store, so that no write to the session list can do the
  // hiding in its place.
  ASSERT_TRUE(internal::AppendLogLine(root_, "sessions/k.debug.jsonl", "{}"));
  EXPECT_EQ(status(), "");
}

// Plants tables and rows by hand, then lets the first Get migrate them. The sessions table grows
// from 7 columns to 19 and the bindings table from 4 to 7, and the old row and its binding must
// stay readable.
TEST_F(IndexDBTest, OlderLayoutGainsMissingColumns) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  // A database of an older layout: no pinned_at, no cursor columns, no history_revision.
  ExecOn(RootDB(),
         "CREATE TABLE sessions (key TEXT PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL, "
         "related_files_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
         "closed_at TEXT)");
  ExecOn(RootDB(),
         "CREATE TABLE session_agent_bindings (session_key TEXT NOT NULL, agent TEXT NOT NULL, "
         "agent_session_id TEXT NOT NULL, agent_ctx_seq INTEGER NOT NULL DEFAULT 0, "
         "PRIMARY KEY (session_key, agent))");
  ExecOn(RootDB(),
         "INSERT INTO sessions (key, type, name, related_files_json, created_at, updated_at) "
         "VALUES ('old', 'chat', 'Old', '[]', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z')");
  ExecOn(RootDB(),
         "INSERT INTO session_agent_bindings (session_key, agent, agent_session_id, "
         "agent_ctx_seq) VALUES ('old', 'codex', 't1', 2)");

  auto m = NewStore();
  auto s = m->Get(ctx_, "old");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The row is older than the pinned_at column, so whatever the migration puts there must read as
  // not pinned.
  EXPECT_FALSE((*s)->pinned_at.has_value());
  // The value 2 was written under the old layout; the migration must add columns without resetting
  // those already there.
  EXPECT_EQ((*s)->agent_ctx_seq.at("codex"), 2);
  auto cols = Columns(RootDB(), "sessions");
  EXPECT_EQ(cols.size(), 19u);
  EXPECT_EQ(cols.back(), "pinned_at");  // appended in the order of the steps
  auto bcols = Columns(RootDB(), "session_agent_bindings");
  EXPECT_EQ(bcols,
            (std::vector<std::string>{"session_key", "agent", "agent_session_id", "agent_ctx_seq",
                                      "external_source_path", "external_source_offset",
                                      "external_source_mtime_ns"}));
  // The added column holds an empty string in old rows, not NULL, for which the helper would
  // return "<null>".
  EXPECT_EQ(Column("SELECT external_source_path FROM session_agent_bindings"), "");
  // The list indexes come with the migration.
  EXPECT_EQ(QueryColumn("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                        "name LIKE 'sessions_by_%' ORDER BY name"),
            (std::vector<std::string>{"sessions_by_parent_pinned", "sessions_by_parent_updated",
                                      "sessions_by_updated"}));
}

// The lists are served from indexes, and sessions updated at the same instant keep the order in
// which they were made, in every list.
TEST_F(IndexDBTest, ListsUseIndexesAndKeepTheOrderOfEqualTimes) {
  // With the clock standing still, the created, updated and pinned times are all equal, so
  // ordering by time alone decides nothing and only the tie-break shows.
  const base::Time t = base::Time::FromUnix(1700000000);
  auto m = NewStore({Manager::WithClock([t] { return t; })});
  // The order is neither ascending nor descending by key, so a list that broke ties by key would
  // be caught.
  const std::vector<std::string> made = {"e", "a", "d", "b", "c"};
  for (const auto& key : made) {
    ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat"}).has_value());
    ASSERT_TRUE(m->SetPinned(ctx_, key, true).has_value());
  }
  // These are children of "d". They are left out of the top-level lists and are again made in an
  // order that differs from their key order.
  for (const std::string key : {"y", "x"}) {
    ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat", .parent_session_key = "d"}));
  }
  auto keys = [&](base::Result<std::vector<SessionPtr>> list) {
    std::vector<std::string> out;
    EXPECT_TRUE(list.has_value());
    for (const auto& s : list.value_or(std::vector<SessionPtr>{})) out.push_back(s->key);
    return out;
  };
  EXPECT_EQ(keys(m->List(ctx_, {.top_level_only = true})), made);
  // The limit applies after the tie-break: of five equal times the first two made are returned,
  // not just any two.
  EXPECT_EQ(keys(m->List(ctx_, {.top_level_only = true, .limit = 2})),
            (std::vector<std::string>{"e", "a"}));
  EXPECT_EQ(keys(m->ListPinned(ctx_, {.top_level_only = true})), made);
  EXPECT_EQ(keys(m->List(ctx_, {.parent_session_key = "d"})), (std::vector<std::string>{"y", "x"}));
  // Without a filter the children come last, because they were made after the five top-level
  // sessions.
  EXPECT_EQ(keys(m->List(ctx_, {})), (std::vector<std::string>{"e", "a", "d", "b", "c", "y", "x"}));

  // No list scans the table.
  const std::vector<std::pair<std::string, std::vector<internal::Value>>> queries = {
      {"SELECT key FROM sessions WHERE parent_session_key = '' ORDER BY updated_at DESC LIMIT 50",
       {}},
      {"SELECT key FROM sessions WHERE parent_session_key = ? AND updated_at < ? "
       "ORDER BY updated_at DESC",
       {std::string("d"), std::string("2030-01-01T00:00:00Z")}},
      {"SELECT key FROM sessions ORDER BY updated_at DESC", {}},
      {"SELECT key FROM sessions WHERE parent_session_key = '' AND pinned_at IS NOT NULL AND "
       "pinned_at != '' ORDER BY pinned_at DESC, updated_at DESC",
       {}},
      {"SELECT COUNT(*) FROM sessions WHERE parent_session_key = ''", {}},
  };
  auto db = internal::Db::Open(RootDB(), 1000);
  ASSERT_TRUE(db.has_value());
  for (const auto& [sql, args] : queries) {
    // Collects the detail text, column 3 of each plan row, and ends each step with "; ". That
    // ending matters to the check below: "SCAN sessions;" matches only a bare table scan, while
    // "SCAN sessions USING INDEX ...;", a walk along an index in its order, is accepted.
    std::string plan;
    auto rows = (*db)->Query("EXPLAIN QUERY PLAN " + sql, args);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    while (rows->Step().value_or(false)) plan += rows->Text(3) + "; ";
    EXPECT_THAT(plan, HasSubstr("USING")) << sql;
    EXPECT_THAT(plan, ::testing::Not(HasSubstr("SCAN sessions;"))) << sql;
  }
}

TEST_F(IndexDBTest, NotADatabaseFallsBackToStateDirectory) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  // The content must not be empty: SQLite takes a zero-length file for a new database, whereas
  // these bytes lack its header and are refused as "file is not a database".
  ASSERT_TRUE(base::WriteFile(RootDB(), std::string(4096, 'x')).has_value());
  base::CaptureLogs(true);
  auto m = NewStore();
  auto s = m->Create(ctx_, {.key = "k", .type = "chat"});
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // The link holds the absolute path of the fallback and a newline. It is what leads later stores
  // to the sessions written there.
  EXPECT_EQ(ReadOrEmpty(LinkPath()), FallbackDB() + "\n");
  EXPECT_THAT(logs, HasSubstr("[session/store] sqlite fallback root=proj legacy=" + RootDB() +
                              " fallback=" + FallbackDB() + " err=file is not a database"));
  EXPECT_EQ(ReadOrEmpty(RootDB()), std::string(4096, 'x'));  // left untouched

  // A later store follows the link, without trying the root database again.
  ASSERT_TRUE(base::RemoveFile(RootDB()).has_value());
  // With the broken file removed, an attempt on the root database would succeed and create a new
  // one. Its absence at the end shows that the link was followed without such an attempt.
  auto m2 = NewStore();
  auto again = m2->Get(ctx_, "k");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_FALSE(base::Exists(RootDB()).value_or(true));
}

// A held lock says nothing against the file itself. Falling back would start a second list while
// the first is still in use, so the call has to fail and leave neither a link nor a fallback
// behind.
TEST_F(IndexDBTest, LockedDatabaseDoesNotFallBack) {
  // The schema is made and the store shut down first, so that the lock meets a complete database
  // and no connection of this store remains.
  auto setup = NewStore();
  ASSERT_TRUE(setup->List(ctx_, {}).has_value());
  ASSERT_TRUE(setup->Shutdown().has_value());

  auto holder = internal::Db::Open(RootDB(), 1000);
  ASSERT_TRUE(holder.has_value());
  // SQLite locks work between connections, so a second connection in the same process can stand in
  // for another process.
  ASSERT_TRUE((*holder)->Exec("BEGIN EXCLUSIVE").has_value());
  // The short timeout keeps the test quick, since the lock is not released while List waits.
  auto m = NewStore({Manager::WithBusyTimeout(std::chrono::milliseconds(100))});
  auto list = m->List(ctx_, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(internal::SqliteCodeOf(list.error()), internal::kSqliteBusy);
  EXPECT_THAT(list.error().Message(), HasSubstr("database is locked"));
  EXPECT_FALSE(base::Exists(LinkPath()).value_or(true));
  EXPECT_FALSE(base::Exists(FallbackDB()).value_or(true));

  // Once the lock is gone the root database is used as before.
  ASSERT_TRUE((*holder)->Exec("COMMIT").has_value());
  // The same store is used again: a failed opening is not remembered, and the next call tries
  // afresh.
  EXPECT_TRUE(m->List(ctx_, {}).has_value());
  EXPECT_FALSE(base::Exists(LinkPath()).value_or(true));
}

TEST_F(IndexDBTest, BusyTimeoutWaitsForAPassingLock) {
  auto setup = NewStore();
  ASSERT_TRUE(setup->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  ASSERT_TRUE(setup->Shutdown().has_value());
  auto holder = internal::Db::Open(RootDB(), 1000);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Exec("BEGIN EXCLUSIVE").has_value());
  // The lock goes after 300 ms, far inside the 60 s the store may wait. The thread is declared
  // after the holder, so it is joined before the connection it uses is destroyed, also when an
  // ASSERT returns early.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*holder)->Exec("COMMIT");
  });
  auto m = NewStore({Manager::WithBusyTimeout(std::chrono::seconds(60))});
  auto s = m->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
}

// A link that is blank or relative is an error and not a reason to use the root database, unlike
// an absolute link to some other place, which is logged and ignored.
TEST_F(IndexDBTest, BadLinkFiles) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  struct Case {
    std::string content, want;
  } cases[] = {
      {"  \n\t", "empty session db link: " + LinkPath()},
      {"relative/x.db\n", "session db link must be absolute: " + LinkPath()},
  };
  // A new store is made for each case, so each one reads the link file as it stands then. The
  // first content is only white space and counts as empty after trimming.
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(LinkPath(), c.content).has_value());
    auto m = NewStore();
    auto list = m->List(ctx_, {});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Message(), c.want);
    EXPECT_FALSE(base::Exists(RootDB()).value_or(true));  // the root database is not tried
  }
}

TEST_F(IndexDBTest, ForeignLinkTargetIsIgnored) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  // Only the path is made up here; neither the file nor its directory is created. If the store
  // opened it, SQLite could leave a file there, and the check at the end would find it.
  std::string foreign = base::paths::Join({tmp_->path(), "elsewhere", "planted.db"});
  ASSERT_TRUE(base::WriteFile(LinkPath(), foreign + "\n").has_value());
  base::CaptureLogs(true);
  auto m = NewStore();
  auto s = m->Create(ctx_, {.key = "k", .type = "chat"});
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_THAT(logs, HasSubstr("[session/store] ignoring session db link root=proj"));
  EXPECT_THAT(logs, HasSubstr("target=" + foreign));
  EXPECT_FALSE(base::Exists(foreign).value_or(true));
  EXPECT_TRUE(base::Exists(RootDB()).value_or(false));
}

TEST_F(IndexDBTest, LinkToOwnFallbackIsFollowed) {
  // A fallback made earlier holds a session; the link names it in a not-quite-clean form.
  auto db = internal::OpenSessionMetaDB(FallbackDB(), 1000);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  ASSERT_TRUE((*db)
                  ->Exec("INSERT INTO sessions (key, type, name, related_files_json, "
                         "created_at, updated_at) VALUES ('fb', 'chat', 'F', '[]', "
                         "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')")
                  .has_value());
  // Closed before the store starts, so the row is read through the store's own connection.
  ASSERT_TRUE((*db)->Close().has_value());
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  ASSERT_TRUE(
      base::WriteFile(LinkPath(), "  " + StateDir() + "/./proj//session-list.db \n").has_value());
  // The link's text has spaces around it, a "/./" and a double slash. It must be trimmed and
  // cleaned before it is compared with the allowed form, or it would be ignored and "fb" not
  // found.
  auto m = NewStore();
  auto s = m->Get(ctx_, "fb");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE(base::Exists(RootDB()).value_or(true));
}

TEST_F(IndexDBTest, RenamedRootKeepsTheSessionsOfItsFallback) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  ASSERT_TRUE(base::WriteFile(RootDB(), std::string(4096, 'x')).has_value());
  // The store is a temporary and is destroyed at the end of the statement, before the directory is
  // renamed.
  ASSERT_TRUE(NewStore()->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  ASSERT_EQ(ReadOrEmpty(LinkPath()), FallbackDB() + "\n");

  // The managed directory gets a new name, and with it the root a new id; the metadata
  // directory moves along, link file included.
  const std::string renamed = base::paths::Join({tmp_->path(), "renamed"});
  ASSERT_TRUE(base::Rename(root_dir_, renamed).has_value());
  // Under its new id this root would have a fallback path of its own, in the state directory's
  // "renamed" segment. The link that moved along has to win over that path.
  Manager m(fs::NewRootInfo("renamed", "renamed", renamed), *env_);
  auto s = m.Get(ctx_, "k");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(m.Create(ctx_, {.key = "k2", .type = "chat"}).has_value());
  auto listed = m.Count(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  // One session from before the rename and one from after it: both are in the fallback the link
  // names.
  EXPECT_EQ(*listed, 2);
  EXPECT_EQ(ReadOrEmpty(base::paths::Join({renamed, ".velnor/sessions/session-list.db.link"})),
            FallbackDB() + "\n");
  EXPECT_FALSE(base::Exists(base::paths::Join({StateDir(), "renamed"})).value_or(true));
}

TEST_F(IndexDBTest, LinkToAnythingButAFallbackIsIgnored) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  const std::string other_fallback = base::paths::Join({StateDir(), "other", "session-list.db"});
  ASSERT_TRUE(internal::OpenSessionMetaDB(other_fallback, 1000).has_value());
  // A link is followed only if its cleaned path is the state directory, exactly one segment, then
  // session-list.db. The targets break this in turn: no segment, two segments, another file name,
  // a ".." path that leads out of the state directory, and a place outside it altogether.
  for (const std::string& target : {
           base::paths::Join({StateDir(), "session-list.db"}),
           base::paths::Join({StateDir(), "a", "b", "session-list.db"}),
           base::paths::Join({StateDir(), "other", "registry.db"}),
           StateDir() + "/other/../../elsewhere/session-list.db",
           base::paths::Join({tmp_->path(), "other", "session-list.db"}),
       }) {
    ASSERT_TRUE(base::WriteFile(LinkPath(), target + "\n").has_value());
    auto m = NewStore();
    ASSERT_TRUE(m->List(ctx_, {}).has_value()) << target;
    EXPECT_TRUE(base::Exists(RootDB()).value_or(false)) << target;  // the root database is used
    // Removed so that the next round's check finds only a database which that round has made.
    ASSERT_TRUE(base::RemoveFile(RootDB()).has_value());
  }
  // Any root's fallback is honoured.
  ASSERT_TRUE(base::WriteFile(LinkPath(), other_fallback + "\n").has_value());
  ASSERT_TRUE(NewStore()->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  EXPECT_FALSE(base::Exists(RootDB()).value_or(true));
  // Reads the other root's fallback directly, to show that the new session went into that very
  // file.
  auto db = internal::Db::Open(other_fallback, 1000);
  ASSERT_TRUE(db.has_value());
  auto row = (*db)->Query("SELECT key FROM sessions");
  ASSERT_TRUE(row.has_value() && row->Step().value_or(false));
  EXPECT_EQ(row->Text(0), "k");
}

TEST_F(IndexDBTest, EveryFailureButAHeldLockFallsBack) {
  ASSERT_TRUE(base::MkdirAll(MetaPath("sessions")).has_value());
  // A database whose schema cannot be brought up to date: "sessions" is a view.
  ExecOn(RootDB(), "CREATE VIEW sessions AS SELECT 1 AS key");
  base::CaptureLogs(true);
  // The file opens as a database and only the schema work fails, so the fallback must also cover
  // errors that come after the opening.
  auto s = NewStore()->Create(ctx_, {.key = "k", .type = "chat"});
  std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(ReadOrEmpty(LinkPath()), FallbackDB() + "\n");
  EXPECT_THAT(logs, HasSubstr("[session/store] sqlite fallback root=proj"));
  EXPECT_EQ(Columns(RootDB(), "sessions"), std::vector<std::string>{"key"});  // left as it was
}

TEST_F(IndexDBTest, ReadOnlyDatabaseFallsBack) {
  ASSERT_TRUE(NewStore()->Create(ctx_, {.key = "old", .type = "chat"}).has_value());
  // The whole file is kept for a later byte comparison: a fallback must not change the database it
  // leaves behind.
  const std::string before = ReadOrEmpty(RootDB());
  ASSERT_EQ(::chmod(RootDB().c_str(), 0444), 0);
  {
    testutil::ScopedFilePermissions perms;
    ASSERT_TRUE(perms.ok());
    // Only the database file is read-only here. Its directory still accepts the link file, without
    // which the fallback would be refused.
    auto s = NewStore()->Create(ctx_, {.key = "k", .type = "chat"});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  EXPECT_EQ(ReadOrEmpty(LinkPath()), FallbackDB() + "\n");
  EXPECT_EQ(ReadOrEmpty(RootDB()), before);
  ASSERT_EQ(::chmod(RootDB().c_str(), 0644), 0);
  // From now on the fallback serves the root.
  auto m = NewStore();
  EXPECT_TRUE(m->Get(ctx_, "k").has_value());
  // A fallback starts empty and takes nothing over from the root database. "old" stays out of
  // reach even though that file is writable again, because the link now decides.
  EXPECT_TRUE(base::Is(m->Get(ctx_, "old").error(), kErrSessionNotFound));
}

TEST_F(IndexDBTest, ReadOnlyMetadataDirectoryFallsBackButCannotLinkIt) {
  ASSERT_TRUE(NewStore()->Create(ctx_, {.key = "old", .type = "chat"}).has_value());
  const std::string before = ReadOrEmpty(RootDB());
  ASSERT_EQ(::chmod(RootDB().c_str(), 0444), 0);
  // Mode 0555 keeps new files out of the directory, so the link cannot be written, while the
  // database inside can still be reached.
  ASSERT_EQ(::chmod(MetaPath("sessions").c_str(), 0555), 0);
  // Declared outside the block so that the result can be checked after the modes are restored.
  base::Result<std::vector<SessionPtr>> list;
  {
    testutil::ScopedFilePermissions perms;
    ASSERT_TRUE(perms.ok());
    list = NewStore()->List(ctx_, {});
  }
  // The modes are put back before the result is checked, because a failing ASSERT returns at once
  // and would leave the directory closed to writing.
  ASSERT_EQ(::chmod(MetaPath("sessions").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(RootDB().c_str(), 0644), 0);
  // The fallback is opened, but a fallback that no link remembers would be forgotten once the
  // root's own database works again: both failures are reported and nothing is written.
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), HasSubstr("open legacy session db: attempt to write a "
                                                "readonly database; write session db link: "));
  EXPECT_FALSE(base::Exists(LinkPath()).value_or(true));
  EXPECT_EQ(ReadOrEmpty(RootDB()), before);
}

TEST_F(IndexDBTest, FallbackPathNames) {
  // The id is trimmed, and a blank one becomes "default". Bytes outside the kept set are written
  // as %XX, so a "/" cannot add a directory level, "%" itself becomes "%25", and "é" gives
  // "%C3%A9" for its two UTF-8 bytes. The result stays one segment, the form a link target must
  // have.
  struct Case {
    std::string id, segment;
  } cases[] = {
      {"my project", "my%20project"},     {"  ", "default"}, {" a-b_c.d~$&+:=@ ", "a-b_c.d~$&+:=@"},
      {"x/y;z,?%", "x%2Fy%3Bz%2C%3F%25"}, {"é", "%C3%A9"},
  };
  for (const auto& c : cases) {
    auto p = internal::UserDataSessionDBFile(*env_, c.id);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, StateDir() + "/" + c.segment + "/session-list.db") << c.id;
  }
}

TEST_F(IndexDBTest, FallbackUnlessHeldByAnotherProcess) {
  // The message is the same for all codes, so the decision can rest only on the code.
  auto sqlite_err = [](int code) {
    return base::Error(std::make_shared<internal::SqliteError>(code, "x"));
  };
  EXPECT_TRUE(internal::FallbackWorthy(sqlite_err(internal::kSqliteCantOpen)));
  EXPECT_TRUE(internal::FallbackWorthy(sqlite_err(internal::kSqliteNotADB)));
  EXPECT_TRUE(internal::FallbackWorthy(sqlite_err(internal::kSqliteCorrupt)));
  // The code has to be found through wrapping too, both to allow a fallback here and to prevent
  // one for a wrapped busy error below.
  EXPECT_TRUE(
      internal::FallbackWorthy(base::Errorf("wrapped: %w", sqlite_err(internal::kSqliteNotADB))));
  EXPECT_FALSE(internal::FallbackWorthy(sqlite_err(internal::kSqliteBusy)));
  EXPECT_FALSE(internal::FallbackWorthy(sqlite_err(internal::kSqliteLocked)));
  EXPECT_FALSE(
      internal::FallbackWorthy(base::Errorf("wrapped: %w", sqlite_err(internal::kSqliteBusy))));
  // Every other failure to open or migrate the file falls back.
  EXPECT_TRUE(internal::FallbackWorthy(sqlite_err(internal::kSqliteReadOnly)));
  EXPECT_TRUE(internal::FallbackWorthy(sqlite_err(internal::kSqliteError)));
  // Errors that carry no SQLite code also fall back: anything not recognised as a held lock counts
  // as a failure of the file.
  EXPECT_TRUE(internal::FallbackWorthy(base::NewError("sqlite init panic for x: y")));
  EXPECT_TRUE(internal::FallbackWorthy(base::PathErr("mkdir", "/x", ENOTDIR)));
}

TEST_F(IndexDBTest, ShutdownAndReopen) {
  auto m = NewStore();
  EXPECT_TRUE(m->Shutdown().has_value());  // never opened
  auto s = m->Create(ctx_, {.key = "k", .type = "chat"});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(m->Shutdown().has_value());
  auto again = m->Get(ctx_, "k");  // opens the database again for the journal check
  ASSERT_TRUE(again.has_value());
  // The very same object is returned, so Shutdown closes the database but does not drop the
  // sessions held in memory.
  EXPECT_EQ(again->get(), s->get());
  EXPECT_TRUE(m->Shutdown().has_value());
}

TEST_F(IndexDBTest, RowsWithBadColumnsReadWithDefaults) {
  auto m = NewStore();
  ASSERT_TRUE(m->List(ctx_, {}).has_value());
  // The row is added behind the store's back after it has opened the database, so Get has to read
  // it from the table.
  ExecOn(RootDB(),
         "INSERT INTO sessions (key, type, name, related_files_json, related_worktree_json, "
         "created_at, updated_at, pinned_at, closed_at) VALUES ('bad', 'chat', 'B', 'not json', "
         "'{\"path\":\"  \"}', '2025-01-01T00:00:00Z', 'yesterday', '  ', 'never')");
  auto s = m->Get(ctx_, "bad");
  ASSERT_TRUE(s.has_value());
  // A column that cannot be read costs only its own value, not the session: bad JSON gives no
  // related files, a worktree with a blank path is dropped, an unreadable updated_at takes the
  // value of created_at, and bad pinned or closed times count as not set.
  EXPECT_TRUE((*s)->related_files.empty());
  EXPECT_FALSE((*s)->related_worktree.has_value());
  EXPECT_EQ((*s)->updated_at, (*s)->created_at);
  EXPECT_EQ((*s)->created_at.Format(), "2025-01-01T00:00:00Z");
  EXPECT_FALSE((*s)->pinned_at.has_value());
  EXPECT_FALSE((*s)->closed_at.has_value());
}

TEST_F(IndexDBTest, UpsertArgsAndNormalisation) {
  Session s;
  s.key = "k";
  s.type = "chat";
  s.parent_session_key = "  p ";
  s.related_files = {{.repo_path = " /r ",
                      .path = " a<b>&.txt ",
                      .relation = "output",
                      .created_by_session = true}};
  // The root_id is filled in, yet the blank path alone makes the normalisation drop the whole
  // worktree.
  s.related_worktree = RelatedWorktree{.root_id = "proj", .path = "   "};
  s.created_at = base::Time::FromUnix(1740816930);
  s.updated_at = base::Time::FromUnix(1740816930, 500000000);
  internal::NormalizeSessionMeta(&s);
  EXPECT_EQ(s.parent_session_key, "p");
  EXPECT_FALSE(s.related_worktree.has_value());
  auto args = internal::SessionMetaUpsertArgs(&s);
  ASSERT_TRUE(args.has_value());
  // One value fewer than the table has columns. The tests read these by position, so a value added
  // in the middle shifts the indexes below.
  ASSERT_EQ(args->size(), 18u);
  EXPECT_EQ(std::get<std::string>((*args)[10]),
            R"([{"repo_path":"/r","path":"a\u003cb\u003e\u0026.txt","relation":"output",)"
            R"("created_by_session":true}])");
  // Values that are not set are stored in two ways: an absent worktree as an empty string, the
  // value at index 14 as NULL.
  EXPECT_EQ(std::get<std::string>((*args)[11]), "");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*args)[14]));
  // Whole seconds are written without a fraction, and 500000000 ns becomes ".5" with no trailing
  // zeros.
  EXPECT_EQ(std::get<std::string>((*args)[15]), "2025-03-01T08:15:30Z");
  EXPECT_EQ(std::get<std::string>((*args)[16]), "2025-03-01T08:15:30.5Z");
  EXPECT_FALSE(internal::SessionMetaUpsertArgs(nullptr).has_value());
}

TEST_F(IndexDBTest, HistoryRevisionSurvivesUpserts) {
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  // The open store is not told of this change. If its later writes of the session row included
  // history_revision, they would put its own older value over the 3.
  ExecOn(RootDB(), "UPDATE sessions SET history_revision = 3 WHERE key = 'k'");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "x"}).has_value());
  }
  EXPECT_EQ(Column("SELECT history_revision FROM sessions WHERE key = 'k'"), "3");
  EXPECT_EQ(Column("SELECT closed_at FROM sessions WHERE key = 'k'"), "<null>");
  // A new store has nothing in memory, so the 3 it reports must come from the row.
  auto m2 = NewStore();
  auto s = m2->Get(ctx_, "k");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->history_revision, 3);
}

// A session created unfinished (a fork filling its history) that its process never finished is
// removed with its logs and bindings when a store next opens the index, unless the process that
// marked it still runs (another service sharing the index, or this store itself).
TEST_F(IndexDBTest, UnfinishedSessionsOfEndedProcessesGoAtOpening) {
  const std::string self_pid = std::to_string(platform::SelfPid());
  // An owner mark is a process id, a colon and a second part. The case with this process's own id
  // but ":1" shows that the id alone is not enough: a later process may have been given the same
  // id. An owner that cannot be parsed counts as ended.
  struct Case {
    std::string name;
    std::string owner;  // the mark's owner after the create; empty keeps the real one
    bool finish;        // FinishCreate before the store goes
    bool kept;
  };
  const std::vector<Case> cases = {
      {"ended process", "2147483647:1", false, false},
      {"same id, later process", self_pid + ":1", false, false},
      {"unreadable owner", "not-an-owner", false, false},
      {"running process", "", false, true},
      {"finished", "2147483647:1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index is taken from the element's address, which works only because the loop variable is
    // a reference into the vector. It gives "fork-0" to "fork-4", so the cases do not touch each
    // other's sessions.
    const std::string key = "fork-" + std::to_string(&c - cases.data());
    {
      auto m = NewStore();
      ASSERT_TRUE(m->Create(ctx_, {.key = key, .type = "chat", .unfinished = true}).has_value());
      // Together with the two calls below this leaves a log, an aux log and a binding, the traces
      // that must go or stay along with the row.
      ASSERT_TRUE(m->AddExchangeForAgent(ctx_, key, {.role = "user", .content = "hi"}).has_value());
      ASSERT_TRUE(m->AddExchangeAux(ctx_, key, {.seq = 1, .thought = "aux"}).has_value());
      ASSERT_TRUE(m->UpdateAgentState(ctx_, key, "codex", 1, "thread").has_value());
      // The test process is alive, so an ended owner can only be had by rewriting the mark.
      if (!c.owner.empty()) {
        ExecOn(RootDB(), "UPDATE session_unfinished SET owner = ? WHERE session_key = ?",
               {c.owner, key});
      }
      if (c.finish) {
        // The mark already names an ended process by now, so only its removal by FinishCreate can
        // keep this session.
        ASSERT_TRUE(m->FinishCreate(ctx_, key).has_value());
      }
    }
    auto m2 = NewStore();
    // This first call opens the index and so triggers the clean-up; the checks after it look at
    // the outcome.
    auto list = m2->List(ctx_, {});
    ASSERT_TRUE(list.has_value());
    bool listed = false;
    for (const auto& s : *list) listed = listed || s->key == key;
    EXPECT_EQ(listed, c.kept);
    EXPECT_EQ(m2->Get(ctx_, key).has_value(), c.kept);
    EXPECT_EQ(base::Stat(MetaPath("sessions/" + key + ".jsonl")).has_value(), c.kept);
    EXPECT_EQ(base::Stat(MetaPath("sessions/" + key + ".aux.jsonl")).has_value(), c.kept);
    EXPECT_EQ(
        QueryColumn("SELECT agent FROM session_agent_bindings WHERE session_key = ?", {key}).size(),
        c.kept ? 1u : 0u);
    // The mark itself stays only in the "running process" case: a finished session has lost it
    // already, and a removed one takes it along.
    EXPECT_EQ(
        QueryColumn("SELECT owner FROM session_unfinished WHERE session_key = ?", {key}).size(),
        c.kept && !c.finish ? 1u : 0u);
  }
}

// The store that is filling a session keeps it when it opens the index again meanwhile, and a
// mark whose session is gone is dropped.
TEST_F(IndexDBTest, UnfinishedSessionBeingFilledSurvivesReopening) {
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "filling", .type = "chat", .unfinished = true}).has_value());
  // With an ended process as owner the mark no longer protects the session. What keeps it is that
  // this same store created it and has not finished it.
  ExecOn(RootDB(), "UPDATE session_unfinished SET owner = '2147483647:1'");
  ExecOn(RootDB(), "INSERT INTO session_unfinished (session_key, owner) VALUES ('gone', 'x')");
  ASSERT_TRUE(m->Shutdown().has_value());
  // The Get after Shutdown opens the index again and so runs the clean-up, with this store still
  // in the middle of filling the session.
  EXPECT_TRUE(m->Get(ctx_, "filling").has_value());
  EXPECT_EQ(QueryColumn("SELECT session_key FROM session_unfinished"),
            (std::vector<std::string>{"filling"}));
  ASSERT_TRUE(m->FinishCreate(ctx_, "filling").has_value());
  EXPECT_TRUE(QueryColumn("SELECT session_key FROM session_unfinished").empty());
  // A delete of an unfinished session takes its mark along.
  ASSERT_TRUE(m->Create(ctx_, {.key = "undone", .type = "chat", .unfinished = true}).has_value());
  ASSERT_TRUE(m->Delete(ctx_, "undone").has_value());
  EXPECT_TRUE(QueryColumn("SELECT session_key FROM session_unfinished").empty());
}

}  // namespace
}  // namespace velnor::session
