#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/test_env.h"

namespace velnor::session {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kRefused = "too many levels of symbolic links";

// A cloned repository may hold links inside its metadata directory; the store writes and reads
// none of its files through one.
class MetaFilesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    outside_ = base::paths::Join({tmp_->path(), "outside"});
    ASSERT_TRUE(base::MkdirAll(outside_).has_value());
    victim_ = base::paths::Join({outside_, "victim.txt"});
    ASSERT_TRUE(base::WriteFile(victim_, "precious\n").has_value());
  }
  // Replaces a metadata file by a link to target.
  void Plant(std::string_view rel, const std::string& target) {
    const std::string at = MetaPath(rel);
    ASSERT_TRUE(base::MkdirAll(base::paths::Dir(at)).has_value());
    (void)base::RemoveAll(at);
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  bool IsLink(std::string_view rel) {
    auto info = base::Lstat(MetaPath(rel));
    return info && info->is_symlink;
  }
  std::string outside_, victim_;
};

TEST_F(MetaFilesTest, LogsAreNeverReachedThroughALink) {
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  Plant("sessions/k.jsonl", victim_);
  Plant("sessions/k.aux.jsonl", victim_);

  // The cached session takes no append, and a fresh store cannot load it.
  auto appended = m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "x"});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(base::ErrnoOf(appended.error()), ELOOP);
  auto loaded = NewStore()->Get(ctx_, "k");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(base::ErrnoOf(loaded.error()), ELOOP);
  auto aux = m->AddExchangeAux(ctx_, "k", {.seq = 1, .thought = "t"});
  ASSERT_FALSE(aux.has_value());
  EXPECT_EQ(base::ErrnoOf(aux.error()), ELOOP);
  EXPECT_FALSE(m->GetExchangeAux(ctx_, "k", 0).has_value());
  EXPECT_FALSE(m->GetFullToolCall(ctx_, "k", "t1").has_value());
  auto search = m->Search(ctx_, "precious", 10);
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(base::ErrnoOf(search.error()), ELOOP);
  // Creating a session over a planted log refuses it too.
  Plant("sessions/new.jsonl", victim_);
  auto created = m->Create(ctx_, {.key = "new", .type = "chat"});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(base::ErrnoOf(created.error()), ELOOP);

  // Deleting the session removes the links themselves.
  ASSERT_TRUE(m->Delete(ctx_, "k").has_value());
  EXPECT_FALSE(base::Exists(MetaPath("sessions/k.jsonl")).value_or(true));
  EXPECT_FALSE(IsLink("sessions/k.aux.jsonl"));
  EXPECT_EQ(ReadOrEmpty(victim_), "precious\n");
}

TEST_F(MetaFilesTest, LinkedSessionsDirectoryIsRefused) {
  auto m = NewStore();
  ASSERT_TRUE(m->Create(ctx_, {.key = "k", .type = "chat"}).has_value());
  ASSERT_TRUE(m->Shutdown().has_value());
  ASSERT_TRUE(base::RemoveAll(MetaPath("sessions")).has_value());
  Plant("sessions", outside_);

  auto fresh = NewStore();
  auto list = fresh->List(ctx_, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), HasSubstr(kRefused));
  // The store that had the session cached writes nothing through the link either.
  EXPECT_FALSE(m->AddExchangeForAgent(ctx_, "k", {.role = "user", .content = "x"}).has_value());
  EXPECT_FALSE(m->AddExchangeAux(ctx_, "k", {.seq = 1, .thought = "t"}).has_value());
  auto entries = base::ReadDir(outside_);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "victim.txt");
}

TEST_F(MetaFilesTest, LinkedDatabaseFallsBackWithoutTouchingItsTarget) {
  const std::string target = base::paths::Join({outside_, "planted.db"});
  ASSERT_TRUE(internal::OpenSessionMetaDB(target, 1000).has_value());
  const std::string planted = ReadOrEmpty(target);
  Plant("sessions/session-list.db", target);

  auto s = NewStore()->Create(ctx_, {.key = "k", .type = "chat"});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(ReadOrEmpty(LinkPath()), FallbackDB() + "\n");
  EXPECT_EQ(ReadOrEmpty(target), planted);
  EXPECT_TRUE(IsLink("sessions/session-list.db"));
  EXPECT_TRUE(NewStore()->Get(ctx_, "k").has_value());
}

TEST_F(MetaFilesTest, LinkedLinkFileIsRefused) {
  // Even a link to a file naming this root's own fallback: the link file is read as itself.
  const std::string named = base::paths::Join({outside_, "link.txt"});
  ASSERT_TRUE(base::WriteFile(named, FallbackDB() + "\n").has_value());
  Plant("sessions/session-list.db.link", named);
  auto list = NewStore()->List(ctx_, {});
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), HasSubstr(kRefused));
  EXPECT_FALSE(base::Exists(RootDB()).value_or(true));
  EXPECT_FALSE(base::Exists(FallbackDB()).value_or(true));
}

}  // namespace
}  // namespace velnor::session
