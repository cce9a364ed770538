#include "server/internal/fs/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/fs/listing.h"
#include "server/internal/fs/root.h"
#include "server/internal/fs/test_support.h"
#include "testing/testutil/peer.h"

namespace velnor::fs {
namespace {

namespace paths = base::paths;
using namespace std::string_literals;

class ReadTest : public testutil::ScratchTest {
 protected:
  ReadResult MustRead(std::string_view path, int64_t limit = 0, int64_t cursor = 0,
                      std::string_view mode = "") {
    auto r = Project().ReadFile(path, limit, cursor, mode);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ReadResult{};
  }
  // Reads a file chunk by chunk through next_cursor; the chunks' contents in order.
  std::vector<ReadResult> Page(std::string_view path, int64_t limit = 0) {
    std::vector<ReadResult> out;
    int64_t cursor = 0;
    for (int i = 0; i < 1000; ++i) {
      out.push_back(MustRead(path, limit, cursor));
      if (!out.back().truncated) break;
      EXPECT_GT(out.back().next_cursor, cursor);
      cursor = out.back().next_cursor;
    }
    return out;
  }
};

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.path);
  return out;
}

// ---- listing ----

TEST_F(ReadTest, ListingPutsDirectoriesFirstThenByteOrder) {
  ASSERT_TRUE(base::MkdirAll(At("b")));
  Put("a.txt", "aa");
  Put("C.md", "c");
  Put(".velnor/x", "");
  auto list = Project().ListEntries(".");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Names(*list), (std::vector<std::string>{".velnor", "b", "C.md", "a.txt"}));
  const Entry& a = (*list)[3];
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_FALSE(a.is_dir);
  EXPECT_EQ(a.size, 2);
  EXPECT_TRUE(a.mtime.ends_with("Z")) << a.mtime;

  Put("src/x.ts", "x");
  auto src = Project().ListEntries("./src/");
  ASSERT_TRUE(src);
  EXPECT_EQ(Names(*src), (std::vector<std::string>{"src/x.ts"}));
  ASSERT_TRUE(base::MkdirAll(At("empty")));
  auto empty = Project().ListEntries("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ReadTest, ListingFollowsLinksForKindSizeAndTime) {
  ASSERT_TRUE(base::MkdirAll(At("real")));
  Put("real/f.txt", "12345");
  ASSERT_EQ(::symlink("real", At("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("real/f.txt", At("filelink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", At("dangling").c_str()), 0);
  auto list = Project().ListEntries("");
  ASSERT_FALSE(list);  // "" is no path
  list = Project().ListEntries(".");
  ASSERT_TRUE(list);
  std::map<std::string, Entry> by_name;
  for (const Entry& e : *list) by_name[e.name] = e;
  EXPECT_TRUE(by_name["dirlink"].is_dir);
  EXPECT_TRUE(by_name["dirlink"].is_symlink);
  EXPECT_FALSE(by_name["filelink"].is_dir);
  EXPECT_EQ(by_name["filelink"].size, 5);
  EXPECT_TRUE(by_name["dangling"].is_symlink);
  EXPECT_FALSE(by_name["dangling"].is_dir);
  EXPECT_FALSE(by_name["real"].is_symlink);
  // Directories (a link to one included) come first.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"dirlink", "real", "dangling", "filelink"}));
}

TEST_F(ReadTest, ListingErrors) {
  auto missing = Project().ListEntries("nope");
  ASSERT_FALSE(missing);
  auto classified = apperr::Classify(missing.error());
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->code, "file_not_found");
  EXPECT_EQ(classified->op, "list");
  EXPECT_EQ(classified->path, At("nope"));
  EXPECT_EQ(Project().ListEntries("../x").error().Message(), "path outside root");
}

TEST_F(ReadTest, HomeLocationListsItsMetadataDirectory) {
  RootInfo home = Home();
  ASSERT_TRUE(home.EnsureMetaDir());
  ASSERT_TRUE(home.WriteMetaFile("sessions/k.jsonl", "{}\n"));
  auto list = home.ListEntries(".velnor");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(Names(*list),
            (std::vector<std::string>{".velnor/sessions", ".velnor/.velnor-project.json"}));
}

TEST_F(ReadTest, EntryJson) {
  Entry e{"a", "src/a", false, true, 3, "2026-01-02T03:04:05.5Z"};
  EXPECT_EQ(base::json::Write(ToJson(e)),
            R"({"name":"a","path":"src/a","is_dir":false,"is_symlink":true,"size":3,)"
            R"("mtime":"2026-01-02T03:04:05.5Z"})");
  e.is_symlink = false;
  EXPECT_EQ(base::json::Write(ToJson(e)).find("is_symlink"), std::string::npos);
}

// The listing as it was written before it was held compactly: one record per entry through
// lstat and stat, sorted, then one JSON value per entry. The reference for the streamed text.
std::string ListingJSONByValues(const std::string& abs, const std::string& rel, bool escape_html) {
  std::vector<Entry> entries;
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return "error";
  while (struct dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string full = abs + "/" + name;
    if (::lstat(full.c_str(), &st) != 0) continue;
    Entry e{.name = name, .path = rel == "." ? name : rel + "/" + name};
    e.is_symlink = S_ISLNK(st.st_mode);
    if (e.is_symlink) {
      struct stat target {};
      if (::stat(full.c_str(), &target) == 0) st = target;
    }
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = st.st_size;
    e.mtime = base::Time::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                        st.st_mtim.tv_nsec)
                  .Format();
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  boost::json::array arr;
  for (const Entry& e : entries) arr.push_back(ToJson(e));
  return base::json::Write(arr, {.escape_html = escape_html});
}

// The streamed listing is the same text, byte for byte, as the listing written value by value,
// for links (to a directory, to a file, dangling), names that JSON escapes (quotes, backslashes,
// control characters, HTML characters, U+2028, invalid UTF-8), entries whose permissions shut
// them, times with and without fractions, and nested directories whose own names need escapes.
TEST_F(ReadTest, StreamedListingMatchesTheListingWrittenValueByValue) {
  const std::string odd_dir = "we\"ird <dir>";
  const std::string nested = "nested/" + odd_dir + "/deeper";
  ASSERT_TRUE(base::MkdirAll(At(nested + "/inner")));
  const std::vector<std::string> names = {"plain.txt",
                                          "quote\"back\\slash",
                                          "new\nline\ttab\x01",
                                          "<b>&amp;",
                                          "line\u2028sep",
                                          "bad\xff\xfe utf8",
                                          "caf\xc3\xa9",
                                          "z-last",
                                          "-dash",
                                          "shut"};
  std::vector<std::string> dirs = {".", "nested", "nested/" + odd_dir, nested};
  for (const std::string& dir : dirs) {
    for (const std::string& n : names) Put(dir + "/" + n, dir + n);
    ASSERT_TRUE(base::MkdirAll(At(dir + "/sub " + names[1])));
    ASSERT_EQ(::symlink("plain.txt", At(dir + "/filelink").c_str()), 0);
    ASSERT_EQ(::symlink(("sub " + names[1]).c_str(), At(dir + "/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("missing", At(dir + "/dangling").c_str()), 0);
    ASSERT_TRUE(base::MkdirAll(At(dir + "/closed")));
    ASSERT_EQ(::chmod(At(dir + "/closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod(At(dir + "/shut").c_str(), 0), 0);
    // Times with a fraction, with trailing zeros and with none.
    const struct timespec times[][2] = {
        {{1, 0}, {1797432960, 0}}, {{1, 0}, {1797432960, 500000000}}, {{1, 0}, {1797432960, 1}}};
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(::utimensat(AT_FDCWD, At(dir + "/" + names[i]).c_str(), times[i], 0), 0);
    }
  }
  // A directory that can be read but not searched: its entries cannot be looked at (unless the
  // tests run as root, who may look anyway).
  ASSERT_TRUE(base::MkdirAll(At("unsearchable")));
  Put("unsearchable/x", "x");
  ASSERT_EQ(::chmod(At("unsearchable").c_str(), 0444), 0);
  dirs.push_back("unsearchable");

  for (const std::string& dir : dirs) {
    auto list = ListDirectory(Project(), dir);
    ASSERT_TRUE(list) << dir << ": " << list.error().Message();
    for (bool html : {true, false}) {
      std::string streamed = "prefix ";
      list->AppendJSON(&streamed, html);
      EXPECT_EQ(streamed, "prefix " + ListingJSONByValues(At(dir), dir, html))
          << dir << " html=" << html;
    }
    auto entries = Project().ListEntries(dir);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), list->size());
    for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*entries)[i], list->at(i));
  }
  auto top = ListDirectory(Project(), nested);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->at(1).path, nested + "/dirlink");  // after "closed"
  EXPECT_TRUE(top->at(1).is_dir);

  std::string empty;
  ASSERT_TRUE(base::MkdirAll(At("empty")));
  ListDirectory(Project(), "empty")->AppendJSON(&empty, true);
  EXPECT_EQ(empty, "[]");
  ASSERT_EQ(::chmod(At("unsearchable").c_str(), 0755), 0);
  dirs.pop_back();
  for (const std::string& dir : dirs) ASSERT_EQ(::chmod(At(dir + "/closed").c_str(), 0755), 0);
}

// ---- reading ----

TEST_F(ReadTest, EmptyFile) {
  Put("e.txt", "");
  ReadResult r = MustRead("e.txt");
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.encoding, "utf-8");
  EXPECT_EQ(r.next_cursor, 0);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.path, "e.txt");
  EXPECT_EQ(r.name, "e.txt");
  EXPECT_EQ(r.ext, ".txt");
  EXPECT_EQ(r.mime, "text/plain; charset=utf-8");
  EXPECT_TRUE(r.revision.empty());
}

TEST_F(ReadTest, IncrementalChunksOfDefaultSize) {
  Put("big.log", std::string(100000, 'a'));
  ReadResult first = MustRead("big.log", 0, 0);
  EXPECT_EQ(first.content.size(), 65536u);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.next_cursor, 65536);
  EXPECT_EQ(first.size, 100000);
  ReadResult second = MustRead("big.log", -5, 65536);
  EXPECT_EQ(second.content.size(), 34464u);
  EXPECT_FALSE(second.truncated);
  EXPECT_EQ(second.next_cursor, 100000);
  ReadResult full = MustRead("big.log", 10, 0, "full");
  EXPECT_EQ(full.content.size(), 100000u);
  EXPECT_FALSE(full.truncated);
  // A cursor beyond the end of a text-like file is held at its size.
  ReadResult past = MustRead("big.log", 0, 200000);
  EXPECT_EQ(past.next_cursor, 100000);
  EXPECT_EQ(past.content, "");
}

TEST_F(ReadTest, ChunkEndsBeforeACharacterCutAtTheLimit) {
  Put("u.txt", std::string(65535, 'a') +
                   "\xE4\xB8\xAD"
                   "b");
  ReadResult r = MustRead("u.txt");
  EXPECT_EQ(r.content.size(), 65535u);
  EXPECT_EQ(r.next_cursor, 65535);
  EXPECT_TRUE(r.truncated);
  ReadResult rest = MustRead("u.txt", 0, r.next_cursor);
  EXPECT_EQ(rest.content,
            "\xE4\xB8\xAD"
            "b");
  // A cursor inside the character moves on to the next one.
  EXPECT_EQ(MustRead("u.txt", 0, 65536).content, "b");
}

// A chunk's bytes are checked for UTF-8 once: a character cut by the limit at any of its bytes
// (wherever it falls against the checker's words) waits for the next chunk, and a chunk that is
// not UTF-8 is never reported as such.
TEST_F(ReadTest, ChunksCutInsideCharactersAndAroundInvalidBytes) {
  for (std::string c : {"é", "中", "😀"}) {
    for (size_t cut = 1; cut < c.size(); ++cut) {
      for (int64_t limit : {8, 17, 64}) {
        const std::string text =
            std::string(static_cast<size_t>(limit) - cut, 'a') + c + "tail" + c + "z";
        SCOPED_TRACE(::testing::Message()
                     << base::Quote(c) << " cut " << cut << " limit " << limit);
        Put("cut.md", text);
        std::vector<ReadResult> chunks = Page("cut.md", limit);
        ASSERT_GE(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].content, std::string(static_cast<size_t>(limit) - cut, 'a'));
        std::string joined;
        for (const ReadResult& r : chunks) {
          EXPECT_EQ(r.encoding, "utf-8");
          joined += r.content;
        }
        EXPECT_EQ(joined, text);
      }
    }
  }
  struct Case {
    std::string name, file;
    int64_t limit;
    std::string content, encoding;
  } cases[] = {
      {"valid text of a binary type", "ok é", 0, "ok é", "utf-8"},
      {"an invalid byte in a binary type", "ab\xff" + std::string(40, 'c'), 0, "", "binary"},
      {"a cut character is not trimmed for a binary type", "abcd中", 5, "", "binary"},
      // Valid UTF-8 up to the last byte, while the GB18030 structure ends the chunk inside
      // "é": what is kept is not UTF-8 (and reads as GB18030).
      {"kept bytes end inside a valid character", "中é5\xff", 0, "", "gb18030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name.starts_with("kept") ? "k.txt" : "b.bin";
    Put(name, c.file);
    ReadResult r = MustRead(name, c.limit);
    EXPECT_EQ(r.encoding, c.encoding);
    if (!c.content.empty() || c.encoding == "binary") {
      EXPECT_EQ(r.content, c.content);
    }
  }
}

// Reads at and past the file's end, and paging through a file that changes between chunks.
TEST_F(ReadTest, CursorsAtTheEndAndFilesThatChangeBetweenChunks) {
  const std::string text = std::string(100, 'a') + "中";
  Put("end.txt", text);
  struct Case {
    int64_t cursor;
    std::string content;
  } cases[] = {{103, ""}, {500, ""}, {100, "中"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    ReadResult r = MustRead("end.txt", 0, c.cursor);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.next_cursor, 103);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.encoding, "utf-8");
  }

  Put("grow.txt", std::string(64, 'x'));
  ReadResult first = MustRead("grow.txt", 32);
  EXPECT_TRUE(first.truncated);
  // Cut shorter than the cursor: nothing more, and the paging ends.
  Put("grow.txt", std::string(10, 'y'));
  ReadResult shrunk = MustRead("grow.txt", 32, first.next_cursor);
  EXPECT_EQ(shrunk.content, "");
  EXPECT_EQ(shrunk.next_cursor, 10);
  EXPECT_FALSE(shrunk.truncated);
  // Grown: the cursor picks up the new bytes.
  Put("grow.txt", std::string(40, 'y') + "é");
  ReadResult grown = MustRead("grow.txt", 32, first.next_cursor);
  EXPECT_EQ(grown.content, std::string(8, 'y') + "é");
  EXPECT_FALSE(grown.truncated);
}

// A file that ends inside a character (cut off, or still being written) has its last chunk
// marked as the last one, so that a client paging until the end stops there; the incomplete
// character is left out and the cursor stays before it.
TEST_F(ReadTest, FileEndingInsideACharacterEndsThePaging) {
  Put("cut.txt", "ab\xE4\xB8");
  ReadResult r = MustRead("cut.txt");
  EXPECT_EQ(r.content, "ab");
  EXPECT_EQ(r.next_cursor, 2);
  EXPECT_FALSE(r.truncated);
  Put("cut-gb.txt", "\xD6\xD0\xCE\xC4\xD6");
  std::vector<ReadResult> chunks = Page("cut-gb.txt", 3);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].content, "\xE6\x96\x87");
  EXPECT_EQ(chunks[1].next_cursor, 4);
  EXPECT_FALSE(chunks[1].truncated);
}

TEST_F(ReadTest, UTF16WithMark) {
  // U+00E9 sixty times: not valid UTF-8 as bytes, so the chunks decode as UTF-16.
  std::string body, text;
  for (int i = 0; i < 60; ++i) {
    body += "\xE9\0"s;
    text += "\xC3\xA9";
  }
  Put("w.txt", "\xFF\xFE"s + body);
  ReadResult r = MustRead("w.txt");
  EXPECT_EQ(r.encoding, "utf-16");
  EXPECT_EQ(r.content, text);
  for (int64_t cursor : {1, 3}) {
    ReadResult from = MustRead("w.txt", 0, cursor);
    EXPECT_EQ(from.encoding, "utf-16") << cursor;
    EXPECT_EQ(from.next_cursor, 122) << cursor;
    EXPECT_EQ(from.content, text) << cursor;
  }
  // An odd limit keeps whole units.
  EXPECT_EQ(MustRead("w.txt", 7).next_cursor, 6);
}

TEST_F(ReadTest, UTF8WithMark) {
  Put("m.md", "\xEF\xBB\xBFhello");
  EXPECT_EQ(MustRead("m.md", 0, 1).content, "hello");
  EXPECT_EQ(MustRead("m.md").content, "\xEF\xBB\xBFhello");
}

TEST_F(ReadTest, BinaryOnlyForExtensionsThatAreNotTextLike) {
  std::string bytes = "\xD6\xD0\xCE\xC4\x80";
  Put("x.bin", bytes);
  Put("x.txt", bytes);
  ReadResult bin = MustRead("x.bin");
  EXPECT_EQ(bin.encoding, "binary");
  EXPECT_EQ(bin.content, "");
  EXPECT_EQ(bin.size, 5);
  EXPECT_EQ(bin.next_cursor, 5);
  ReadResult txt = MustRead("x.txt");
  EXPECT_EQ(txt.encoding, "gb18030");
  EXPECT_EQ(txt.content, "\xE4\xB8\xAD\xE6\x96\x87\xEF\xBF\xBD");
  Put("Notes.TXT", "hi");
  ReadResult upper = MustRead("Notes.TXT");
  EXPECT_EQ(upper.ext, ".TXT");
  EXPECT_EQ(upper.mime, "text/plain; charset=utf-8");
  Put("Makefile", "all:");
  EXPECT_EQ(MustRead("Makefile").ext, "");
}

TEST_F(ReadTest, ArgumentAndPathErrors) {
  Put("a.txt", "x");
  EXPECT_EQ(Project().ReadFile("a.txt", 0, 0, "FULL").error().Message(), "invalid read mode");
  EXPECT_EQ(Project().ReadFile("missing.txt", 0, -1, "").error().Message(),
            "cursor must be non-negative");
  ASSERT_TRUE(base::MkdirAll(At("d")));
  EXPECT_TRUE(base::Is(Project().ReadFile("d", 0, 0, "").error(), kErrPathIsDirectory));
  EXPECT_TRUE(base::Is(Project().StatFile("d").error(), kErrPathIsDirectory));
  auto missing = Project().ReadFile("missing.txt", 0, 0, "");
  ASSERT_FALSE(missing);
  auto classified = apperr::Classify(missing.error());
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->op, "stat");
  EXPECT_EQ(classified->code, "file_not_found");
  EXPECT_EQ(Project().ReadFile("/etc/passwd", 0, 0, "").error().Message(), "path outside root");
}

TEST_F(ReadTest, FullReadRefusesFilesAboveTheLimit) {
  // A sparse file: the size counts, not the blocks.
  int fd = ::open(At("huge.log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxFullReadBytes + 1), 0);
  ::close(fd);
  EXPECT_TRUE(base::Is(Project().ReadFile("huge.log", 0, 0, "full").error(), kErrFileTooLargeFull));
  // The incremental mode reads it in chunks.
  EXPECT_EQ(MustRead("huge.log", 0, 0).next_cursor, 65536);
}

TEST_F(ReadTest, OpenFileAndStatFile) {
  Put("src/a.go", "package a");
  auto opened = Project().OpenFile("./src/a.go");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->path, "src/a.go");
  EXPECT_EQ(opened->info.size, 9);
  auto data = opened->file.ReadAll();
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "package a");
  auto st = Project().StatFile("src/a.go#L3");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->path, "src/a.go");
}

// Runs fn on a thread of its own and waits for it, up to a minute. A call that would block for
// ever fails the test instead of hanging it; unblock() then frees the thread so it can be joined.
template <class Fn>
bool FinishesWithoutBlocking(Fn fn, const std::function<void()>& unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  bool ok = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ok) unblock();
  t.join();
  return ok;
}

TEST_F(ReadTest, OnlyRegularFilesAreReadOrOpened) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", At("zero").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", At("fifo-link.txt").c_str()), 0);
  // Opening the FIFO for writing frees a reader stuck in its open; closing it ends its read.
  auto unblock = [this] {
    int w = ::open(At("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  };
  for (const char* path : {"fifo", "fifo-link.txt", "zero"}) {
    for (const char* mode : {"incremental", "full"}) {
      base::Result<ReadResult> r = base::Unexpected(base::NewError("not run"));
      ASSERT_TRUE(
          FinishesWithoutBlocking([&] { r = Project().ReadFile(path, 0, 0, mode); }, unblock))
          << path << " " << mode;
      ASSERT_FALSE(r) << path << " " << mode;
      EXPECT_TRUE(base::Is(r.error(), kErrNotRegularFile)) << r.error().Message();
      EXPECT_EQ(r.error().Message(), "not a regular file");
    }
    base::Result<OpenedFile> opened = base::Unexpected(base::NewError("not run"));
    ASSERT_TRUE(FinishesWithoutBlocking([&] { opened = Project().OpenFile(path); }, unblock))
        << path;
    ASSERT_FALSE(opened) << path;
    EXPECT_TRUE(base::Is(opened.error(), kErrNotRegularFile)) << opened.error().Message();
  }
  // Looking at one does not read it and stays allowed.
  auto st = Project().StatFile("fifo");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(st->info.is_regular);

  // The descriptor is checked, not only the earlier look: a FIFO is refused on its own.
  auto direct = OpenRegularFile(At("fifo"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), kErrNotRegularFile));
  // A regular file opened this way reads as usual.
  Put("plain.txt", "plain");
  auto plain = OpenRegularFile(At("plain.txt"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(testutil::Show(plain->ReadAll()), "plain");
  EXPECT_EQ(::fcntl(plain->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ReadTest, ReadResultJson) {
  ReadResult r;
  r.path = "a.txt";
  r.name = "a.txt";
  r.content = "<x>";
  r.encoding = "utf-8";
  r.next_cursor = 3;
  r.size = 3;
  r.ext = ".txt";
  r.mtime = base::Time::FromUnix(0, 500);
  EXPECT_EQ(base::json::Write(ToJson(r)),
            R"({"path":"a.txt","name":"a.txt","content":"<x>","encoding":"utf-8",)"
            R"("truncated":false,"next_cursor":3,"size":3,"ext":".txt","mime":"",)"
            R"("mtime":"1970-01-01T00:00:00.0000005Z"})");
}

// ---- chunks against an independent encoder ----

// Fixtures from python3's codecs: GB18030 text whose two- and four-byte characters (with lead
// bytes that look like UTF-8 continuation bytes) straddle the 64 KiB chunk boundary, and UTF-8
// CJK text cut inside a character. For each file python writes the expected text of the whole
// file and of its first chunk.
TEST_F(ReadTest, ChunksOfMultibyteTextMatchAnIndependentEncoder) {
  VELNOR_REQUIRE_PROGRAM("python3");
  const std::string program = R"PY(
import os, sys
d = sys.argv[1]
def put(name, data, first):
    open(os.path.join(d, name), 'wb').write(data)
    enc = 'utf-8' if name.startswith('u') else 'gb18030'
    open(os.path.join(d, name + '.all'), 'wb').write(data.decode(enc).encode('utf-8'))
    open(os.path.join(d, name + '.first'), 'wb').write(data[:first].decode(enc).encode('utf-8'))
tail = ('啊中文测试' * 30000 + '😀尾').encode('gb18030')
# Two-byte character (lead 0xB0) across bytes 65535 and 65536.
p2 = ('x' + '中' * 32767).encode('gb18030')
assert len(p2) == 65535
put('gb2.txt', p2 + '啊'.encode('gb18030') + tail, 65535)
# Four-byte character (lead 0x94) across bytes 65534 to 65537.
p4 = ('中' * 32767).encode('gb18030')
assert len(p4) == 65534 and '😀'.encode('gb18030')[0] == 0x94
put('gb4.txt', p4 + '😀'.encode('gb18030') + tail, 65534)
# UTF-8: a three-byte character across bytes 65534 to 65536, after an odd number of bytes of
# CJK text (paired as GB18030 characters from the start, they would leave the wrong byte over).
pu = ('abcde' + '中' * 21843).encode('utf-8')
assert len(pu) == 65534
put('u8.txt', pu + ('文字' * 40000).encode('utf-8'), 65534)
)PY";
  auto st = testutil::RunPython(program, {root_});
  ASSERT_TRUE(st) << st.error().Message();

  for (std::string name : {"gb2.txt", "gb4.txt", "u8.txt"}) {
    SCOPED_TRACE(name);
    auto all = base::ReadFile(At(name + ".all"));
    auto first = base::ReadFile(At(name + ".first"));
    ASSERT_TRUE(all && first);
    std::vector<ReadResult> chunks = Page(name);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].content, *first);
    std::string joined;
    for (const ReadResult& c : chunks) {
      EXPECT_EQ(c.encoding, name == "u8.txt" ? "utf-8" : "gb18030");
      joined += c.content;
    }
    EXPECT_TRUE(joined == *all) << "joined " << joined.size() << " bytes, want " << all->size();
    EXPECT_EQ(chunks.back().next_cursor, chunks.back().size);
  }
}

}  // namespace
}  // namespace velnor::fs
