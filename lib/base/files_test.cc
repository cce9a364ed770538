/*
 * Exercises the file helpers against a real directory on disk: plain and atomic writes, reads
 * through descriptors, clean-up of leftover temporary files, error texts with their errno,
 * temporary directories and per-path mutexes. The fixture gives each of its tests a new directory;
 * a test builds paths inside it, calls the helpers and then reads back contents, modes or inode
 * numbers. Many tests end by listing the directory, so a temporary file left behind shows up as an
 * extra name. System calls are used directly where a test needs links, offsets, modes or file ages
 * that it must control itself.
 */
#include "lib/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lib/base/paths.h"

namespace velnor::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // The directory is made here and not in a constructor because ASSERT_TRUE returns from the
  // function, which a constructor does not permit.
  void SetUp() override {
    auto td = TempDir::Create("velnor-files-");
    ASSERT_TRUE(td.has_value()) << td.error().Message();
    dir_.emplace(std::move(*td));
  }
  // Usable only once SetUp has filled dir_.
  std::string P(std::string_view rel) const { return paths::Join({dir_->path(), rel}); }
  // Returns the names in the order ReadDir gave them, unsorted here, so comparisons against it
  // also check ReadDir's order. A failed listing marks the test as failed but goes on with an
  // empty list.
  std::vector<std::string> Names(std::string_view rel = "") const {
    auto entries = ReadDir(rel.empty() ? dir_->path() : P(rel));
    EXPECT_TRUE(entries.has_value());
    std::vector<std::string> names;
    if (entries) {
      for (const FileInfo& fi : *entries) names.push_back(fi.name);
    }
    return names;
  }
  // Optional because the directory comes from a call that can fail. Its destruction with the
  // fixture removes the whole tree.
  std::optional<TempDir> dir_;
};

TEST_F(FilesTest, ReadWriteAppend) {
  ASSERT_TRUE(WriteFile(P("a.txt"), "hello"));
  EXPECT_EQ(*ReadFile(P("a.txt")), "hello");
  // The second text is shorter than the first, so a write that did not truncate would leave
  // "hillo".
  ASSERT_TRUE(WriteFile(P("a.txt"), "hi"));
  EXPECT_EQ(*ReadFile(P("a.txt")), "hi");
  ASSERT_TRUE(AppendFile(P("a.txt"), " there\n"));
  // The log does not exist yet, so this append has to create it, with the mode given.
  ASSERT_TRUE(AppendFile(P("log"), "one\n", 0600));
  EXPECT_EQ(*ReadFile(P("a.txt")), "hi there\n");
  EXPECT_EQ(Stat(P("log"))->mode & 0777, 0600u);

  std::string big(1 << 20, 'x');
  // Puts a varying letter at every 4093rd byte. The stride is not a multiple of any block size, so
  // blocks that were lost, repeated or swapped would change the text.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(P("big"), big));
  EXPECT_EQ(*ReadFile(P("big")), big);
}

// The calls on one descriptor depend on their order: each read starts where the one before
// stopped. Five bytes, then none, then all from byte 5, then nothing at the end.
TEST_F(FilesTest, ReadFdFromTheOffsetUpToTheLimit) {
  // 204807 bytes, so the last piece does not fill a page.
  std::string big(200 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(P("big"), big));
  int fd = ::open(P("big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(*ReadFd(fd, P("big"), 5), big.substr(0, 5));
  EXPECT_EQ(*ReadFd(fd, P("big"), 0), "");
  EXPECT_EQ(*ReadFd(fd, P("big")), big.substr(5));
  EXPECT_EQ(*ReadFd(fd, P("big")), "");  // at the end
  // The file grew after its size was taken.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  // The append goes through another descriptor, so it leaves the offset of fd at 0.
  ASSERT_TRUE(AppendFile(P("big"), "tail"));
  EXPECT_EQ(*ReadFd(fd, P("big")), big + "tail");
  ::close(fd);

  // A pipe has no size: the buffer grows as the data comes.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer needs its own thread: a pipe usually holds far less than these 204807 bytes, so
  // writing them all before the first read would block for good. Closing the write end afterwards
  // is what lets ReadFd see the end of the data.
  std::thread writer([&] {
    std::string_view rest = big;
    while (!rest.empty()) {
      // A write may take only part of the bytes; what was taken is dropped from the front and the
      // rest offered again.
      ssize_t n = ::write(p[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(p[1]);
  });
  EXPECT_EQ(*ReadFd(p[0], "|0"), big);
  // Joined before the thread object goes out of scope, since destroying a joinable std::thread
  // ends the program.
  writer.join();
  ::close(p[0]);

  // The second argument only names the source in the message; nothing is opened by that name.
  auto bad = ReadFd(-1, "nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "read nowhere: bad file descriptor");
  EXPECT_EQ(ErrnoOf(bad.error()), EBADF);
}

// A read into a buffer passed in holds only what was read, wherever the buffer lies against the
// file's offset: a large read whose destination is just past its source in a page (which it
// shifts and moves back) and one that is not; the buffer held longer text before.
TEST_F(FilesTest, ReadFdIntoAGivenBufferHoldsOnlyTheBytesRead) {
  std::string data(600 << 10, '\0');
  // Printable characters that tell places apart: moving by one page changes the sum by 4096 * 7 +
  // 1 = 28673, which is 53 modulo 90, so bytes taken from the wrong page never match.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('!' + (i * 7 + i / 4096) % 90);
  ASSERT_TRUE(WriteFile(P("data"), data));
  struct Case {
    size_t past;   // how far the buffer's start lies past the file offset's place in a page
    size_t limit;  // the most to read
  };
  // The pairs vary the distance within a page and the size of the read; SIZE_MAX means no limit,
  // so that read runs to the end of the file.
  for (const Case& c : std::vector<Case>{{1, 300 << 10},
                                         {16, 300 << 10},
                                         {63, 1000},
                                         {0, 300 << 10},
                                         {64, SIZE_MAX},
                                         {100, 300 << 10}}) {
    SCOPED_TRACE(::testing::Message() << "past " << c.past << " limit " << c.limit);
    // One MiB of 'Z' is longer than the whole 614400-byte file, so a result not cut to the bytes
    // read would show old text at its end.
    std::string buffer(1 << 20, 'Z');
    const auto at = reinterpret_cast<uintptr_t>(buffer.data()) % 4096;
    // Picks an offset whose place in a page lies c.past bytes before that of the buffer. With at =
    // 16 and past = 63 it is 4096 + 4049 = 8145, and 4049 + 63 = 4112, which is 16 again modulo
    // 4096. Adding 4096 before the subtraction keeps the unsigned value from wrapping.
    const size_t offset = 4096 + (at + 4096 - c.past) % 4096;
    int fd = ::open(P("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(offset), SEEK_SET), static_cast<off_t>(offset));
    // Noted before the move, since buffer may no longer be asked for its storage afterwards.
    const char* room = buffer.data();
    auto got = ReadFd(fd, P("data"), c.limit, std::move(buffer));
    ::close(fd);
    ASSERT_TRUE(got.has_value());
    // substr cuts the count at the end of the data, so SIZE_MAX works here as well.
    EXPECT_EQ(*got, data.substr(offset, c.limit));
    EXPECT_EQ(got->data(), room);  // read into the buffer given
  }
}

TEST_F(FilesTest, CreateTempFileMakesNewPrivateFiles) {
  // Both calls use the same directory and prefix, so only the generated part can keep the paths
  // apart.
  auto a = CreateTempFile(dir_->path(), "x.tmp-");
  auto b = CreateTempFile(dir_->path(), "x.tmp-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  for (const TempFile* t : {&*a, &*b}) {
    EXPECT_TRUE(paths::Base(t->path).starts_with("x.tmp-")) << t->path;
    // The prefix is followed by 16 characters, the same length that the removal of leftovers
    // expects.
    EXPECT_EQ(paths::Base(t->path).size(), std::string("x.tmp-").size() + 16) << t->path;
    // The mask 07777 also covers the setuid, setgid and sticky bits, which have to be clear.
    EXPECT_EQ(Stat(t->path)->mode & 07777, 0600u);
    // The descriptor comes back open for writing and the caller has to close it.
    EXPECT_EQ(::write(t->fd, "ab", 2), 2);
    ::close(t->fd);
  }
  EXPECT_EQ(*ReadFile(a->path), "ab");

  auto missing = CreateTempFile(P("none"), "y-");
  ASSERT_FALSE(missing.has_value());
  // The generated part of the name is unknown, so only the start and the end of the message can be
  // compared.
  EXPECT_TRUE(missing.error().Message().starts_with("open " + P("none") + "/y-"))
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with(": no such file or directory"));
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FilesTest, ErrorsNameOperationPathAndKeepErrno) {
  struct Case {
    std::string what;
    Error err;
    std::string text;
    int errnum;
  };
  ASSERT_TRUE(WriteFile(P("file"), "x"));
  ASSERT_TRUE(MkdirAll(P("dir/sub")));
  // The calls run from top to bottom while the array is built, and each must fail, because its
  // error is taken at once. They share "file" and "dir/sub", so a failed call must also leave
  // these as they were. Where MkdirAll is stopped by a file in the middle of the path, the message
  // names that file and not the full path asked for. Rename reports a file moved onto a directory
  // as EEXIST.
  const Case cases[] = {
      {"read missing", ReadFile(P("none")).error(),
       "open " + P("none") + ": no such file or directory", ENOENT},
      {"read dir", ReadFile(P("dir")).error(), "read " + P("dir") + ": is a directory", EISDIR},
      {"write under file", WriteFile(P("file/x"), "").error(),
       "open " + P("file/x") + ": not a directory", ENOTDIR},
      {"mkdir over file", MkdirAll(P("file")).error(), "mkdir " + P("file") + ": not a directory",
       ENOTDIR},
      {"mkdir under file", MkdirAll(P("file/a/b")).error(),
       "mkdir " + P("file") + ": not a directory", ENOTDIR},
      {"remove missing", RemoveFile(P("none")).error(),
       "remove " + P("none") + ": no such file or directory", ENOENT},
      {"remove full dir", RemoveFile(P("dir")).error(),
       "remove " + P("dir") + ": directory not empty", ENOTEMPTY},
      {"rename missing", Rename(P("none"), P("other")).error(),
       "rename " + P("none") + " " + P("other") + ": no such file or directory", ENOENT},
      {"rename onto dir", Rename(P("file"), P("dir")).error(),
       "rename " + P("file") + " " + P("dir") + ": file exists", EEXIST},
      {"stat", Stat(P("none")).error(), "stat " + P("none") + ": no such file or directory",
       ENOENT},
      {"lstat", Lstat(P("none")).error(), "lstat " + P("none") + ": no such file or directory",
       ENOENT},
      {"readdir", ReadDir(P("none")).error(), "open " + P("none") + ": no such file or directory",
       ENOENT},
      {"exists", Exists(P("file/x")).error(), "stat " + P("file/x") + ": not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.what;
    EXPECT_EQ(ErrnoOf(c.err), c.errnum) << c.what;
  }
  EXPECT_TRUE(IsNotExist(ReadFile(P("none")).error()));
  // A missing name is a plain false, whereas a path that runs through a regular file is an error,
  // as the last row above shows.
  EXPECT_FALSE(*Exists(P("none")));
  EXPECT_TRUE(*Exists(P("file")));
}

TEST_F(FilesTest, MkdirAllRemoveAllRemoveFile) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/"), 0700));
  EXPECT_TRUE(MkdirAll(P("a/b/c")));  // already there
  // MkdirAll accepts a last "." element, which RemoveAll refuses below.
  EXPECT_TRUE(MkdirAll(P("a/b/c/.")));
  EXPECT_TRUE(Stat(P("a/b/c"))->is_dir);
  ASSERT_TRUE(WriteFile(P("a/b/f"), "x"));
  ASSERT_TRUE(MkdirAll(P("outside")));
  ASSERT_TRUE(WriteFile(P("outside/keep"), "k"));
  // A link inside the removed tree is removed, never followed.
  ASSERT_EQ(::symlink(P("outside").c_str(), P("a/b/link").c_str()), 0);

  // Joined by plain concatenation, so that the final "/." reaches RemoveAll unchanged.
  auto dot = RemoveAll(dir_->path() + "/a/.");
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().Message(), "RemoveAll " + dir_->path() + "/a/.: invalid argument");
  // The refusal comes before anything is deleted.
  EXPECT_TRUE(*Exists(P("a/b/f")));
  ASSERT_TRUE(RemoveAll(P("a")));
  EXPECT_FALSE(*Exists(P("a")));
  EXPECT_EQ(*ReadFile(P("outside/keep")), "k");
  EXPECT_TRUE(RemoveAll(P("a")));  // missing is fine
  EXPECT_TRUE(RemoveAll(""));

  ASSERT_TRUE(MkdirAll(P("empty")));
  // RemoveFile takes an empty directory as well as a file; a full one gives ENOTEMPTY.
  EXPECT_TRUE(RemoveFile(P("empty")));
  EXPECT_TRUE(RemoveFile(P("outside/keep")));
  EXPECT_EQ(Names(), std::vector<std::string>{"outside"});
}

TEST_F(FilesTest, StatReadDirSortedLstatInfo) {
  // Each file holds its own name, which is why "beta" has size 4 below. They are created out of
  // order so that the listing has something to sort.
  for (const char* n : {"zeta", "Alpha", "beta", "10", "9"}) ASSERT_TRUE(WriteFile(P(n), n));
  ASSERT_TRUE(MkdirAll(P("dir")));
  ASSERT_EQ(::symlink("zeta", P("lnk").c_str()), 0);
  // The order is by byte value: digits, then upper case, then lower case, and "10" before "9"
  // because '1' is less than '9'.
  EXPECT_EQ(Names(), (std::vector<std::string>{"10", "9", "Alpha", "beta", "dir", "lnk", "zeta"}));
  auto entries = *ReadDir(dir_->path());
  for (const FileInfo& fi : entries) {
    if (fi.name == "lnk") {
      // ReadDir describes the link itself, not the file it points to.
      EXPECT_TRUE(fi.is_symlink);
      EXPECT_FALSE(fi.is_regular);
    }
    if (fi.name == "dir") {
      EXPECT_TRUE(fi.is_dir);
    }
    if (fi.name == "beta") {
      EXPECT_TRUE(fi.is_regular);
      EXPECT_EQ(fi.size, 4);
      EXPECT_GT(fi.mtime_ns, 0);
    }
  }
  auto followed = *Stat(P("lnk"));
  EXPECT_TRUE(followed.is_regular);
  // Stat follows the link for type and inode, but the name stays the one in the path asked for.
  EXPECT_EQ(followed.name, "lnk");
  EXPECT_EQ(followed.ino, Stat(P("zeta"))->ino);
  EXPECT_TRUE(Lstat(P("lnk"))->is_symlink);
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndKeepsMode) {
  ASSERT_TRUE(WriteFileAtomic(P("t.json"), "one"));
  EXPECT_EQ(*ReadFile(P("t.json")), "one");
  // With no mode given and no earlier file, the result is 0644.
  EXPECT_EQ(Stat(P("t.json"))->mode & 07777, 0644u);

  ASSERT_EQ(::chmod(P("t.json").c_str(), 0600), 0);
  const ino_t old_ino = Stat(P("t.json"))->ino;
  ASSERT_TRUE(WriteFileAtomic(P("t.json"), "two", {.sync = false}));
  EXPECT_EQ(*ReadFile(P("t.json")), "two");
  EXPECT_EQ(Stat(P("t.json"))->mode & 07777, 0600u);  // existing mode kept
  EXPECT_NE(Stat(P("t.json"))->ino, old_ino);         // replaced, not rewritten in place

  // A mode that is given wins over the 0600 the file had.
  ASSERT_TRUE(WriteFileAtomic(P("t.json"), "three", {.mode = 0640}));
  EXPECT_EQ(Stat(P("t.json"))->mode & 07777, 0640u);

  // A mode wider than the umask allows is still applied exactly.
  mode_t old_umask = ::umask(077);
  // Creation alone would give 0664 & ~077 = 0600, so the mode has to be set after the file is
  // made. The umask belongs to the whole process and is put back straight after the call.
  ASSERT_TRUE(WriteFileAtomic(P("wide"), "w", {.mode = 0664}));
  ::umask(old_umask);
  EXPECT_EQ(Stat(P("wide"))->mode & 07777, 0664u);

  // Missing parent directories are an error unless mkdir_mode is set; then they are created.
  EXPECT_FALSE(WriteFileAtomic(P("deep/er/x"), "x"));
  ASSERT_TRUE(WriteFileAtomic(P("deep/er/x"), "x", {.mkdir_mode = 0755}));
  EXPECT_EQ(*ReadFile(P("deep/er/x")), "x");
  EXPECT_EQ(Names(), (std::vector<std::string>{"deep", "t.json", "wide"}));
}

// A content written in pieces, small ones gathered and large ones as they come, arrives whole
// and in order; a fill that fails part way leaves the old target and no temporary file.
TEST_F(FilesTest, WriteFileAtomicFromPieces) {
  std::string want;
  // Builds the callback that feeds the sink. It captures fails by value, because the parameter is
  // gone by the time the callback runs, and want by reference, so that the text sent can be
  // compared afterwards.
  auto fill = [&](bool fails) {
    return [&want, fails](const PieceSink& sink) -> Status {
      for (size_t n : {size_t{3}, size_t{5} << 20, size_t{1}, size_t{(1 << 20) - 1}, size_t{2}}) {
        // The five sizes give the letters d, g, b, v and c, so pieces written out of order would
        // change the content.
        const std::string piece(n, static_cast<char>('a' + n % 26));
        VELNOR_RETURN_IF_ERROR(sink(piece));
        // A failing run adds nothing, so want still describes the first write when the target is
        // checked again.
        if (!fails) want += piece;
        // Fails after 3 bytes, 5 MiB and 1 byte were handed over, when the sink has already taken
        // both small and large pieces.
        if (fails && n == 1) return Unexpected(NewError("source gone"));
      }
      return {};
    };
  };
  ASSERT_TRUE(WriteFileAtomicFrom(P("big"), fill(false), {.sync = false}));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of about 6 MiB.
  EXPECT_TRUE(*ReadFile(P("big")) == want);
  auto failed = WriteFileAtomicFrom(P("big"), fill(true));
  ASSERT_FALSE(failed);
  // The callback's error comes back as it was, with no operation or path put before it.
  EXPECT_EQ(failed.error().Message(), "source gone");
  EXPECT_TRUE(*ReadFile(P("big")) == want);
  EXPECT_EQ(Names(), std::vector<std::string>{"big"});
}

TEST_F(FilesTest, WriteFileAtomicFailedRenameLeavesOldTargetAndNoTemporary) {
  // The target is a non-empty directory: the rename over it fails after the temporary file
  // was fully written.
  ASSERT_TRUE(MkdirAll(P("target")));
  ASSERT_TRUE(WriteFile(P("target/old"), "old content"));
  auto st = WriteFileAtomic(P("target"), "new content");
  ASSERT_FALSE(st);
  const std::string msg = st.error().Message();
  // The temporary file lies beside its target, which keeps the rename within one directory.
  EXPECT_TRUE(msg.starts_with("rename " + P("target.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(" " + P("target") + ": is a directory")) << msg;
  // The clash with a directory is EISDIR here, while Rename reports EEXIST; code that tests errno
  // must not treat the two alike.
  EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
  EXPECT_EQ(*ReadFile(P("target/old")), "old content");
  EXPECT_EQ(Names(), std::vector<std::string>{"target"});

  // The directory cannot take a new file: nothing is created.
  ASSERT_TRUE(WriteFile(P("plain"), "keep"));
  // Without write permission on the directory no entry can be added, although "plain" itself is
  // still writable.
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0500), 0);
  auto denied = WriteFileAtomic(P("plain"), "lost");
  // The mode is restored before the result is checked: a fatal assertion in between would leave a
  // directory whose entries the fixture could not remove.
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0700), 0);
  if (::geteuid() != 0) {  // root writes anywhere
    ASSERT_FALSE(denied);
    // The name is shown as a pattern with "*" in place of the generated part.
    EXPECT_EQ(denied.error().Message(), "createtemp " + P("plain.tmp-*") + ": permission denied");
    EXPECT_EQ(*ReadFile(P("plain")), "keep");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"plain", "target"}));
}

TEST_F(FilesTest, WriteFileAtomicReadersNeverSeeTornContent) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(WriteFileAtomic(P("f"), a));
  std::atomic<bool> stop{false};
  // Declared after stop, so it is joined before stop is destroyed. The loop is bounded, so that
  // join also ends when a failed assertion leaves the test early.
  std::jthread writer([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      // Even rounds write b and odd rounds a; as the file starts with a, each write changes the
      // content.
      ASSERT_TRUE(WriteFileAtomic(P("f"), i % 2 ? a : b, {.sync = false}));
    }
    stop = true;
  });
  while (!stop) {
    auto got = ReadFile(P("f"));
    // The name must exist at every moment too: a gap between removing the old file and placing the
    // new one would fail here.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(*got == a || *got == b) << "torn read of " << got->size() << " bytes";
  }
}

// Sets a file's modification time to this long ago.
void Age(const std::string& path, std::chrono::seconds ago) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // utimensat takes the access time first and the modification time second; both are moved back.
  struct timespec times[2] = {now, now};
  times[0].tv_sec -= ago.count();
  times[1].tv_sec -= ago.count();
  // AT_SYMLINK_NOFOLLOW dates a link itself and not its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(FilesTest, WriteFileAtomicRemovesTemporaryFilesThatDeadWritersLeft) {
  // A leftover is the target's name, ".tmp-" and 16 lower-case hex digits.
  const std::string stale = P("t.json.tmp-0123456789abcdef");
  const std::string young = P("t.json.tmp-fedcba9876543210");
  ASSERT_TRUE(WriteFile(P("t.json"), "old"));
  ASSERT_TRUE(WriteFile(stale, "torn"));
  ASSERT_TRUE(WriteFile(young, "a writer at work"));
  // Names that only look alike, another target's leftover, and a directory are not ours.
  const std::vector<std::string> kept_names = {
      "other.json.tmp-0123456789abcdef", "t.json.tmp-0123456789ABCDEF", "t.json.tmp-0123",
      "t.json.tmp-0123456789abcdef0", "xt.json.tmp-0123456789abcdef"};
  // Each name breaks one rule: another target, upper-case digits, 4 digits, 17 digits, or a
  // character before the target's name.
  for (const std::string& n : kept_names) ASSERT_TRUE(WriteFile(P(n), "x"));
  // The name fits in full, so only being a directory protects it.
  ASSERT_TRUE(MkdirAll(P("t.json.tmp-00000000000000ff")));
  // The lookalikes are made as old as the stale file, so their age cannot be what saves them.
  for (const std::string& n : kept_names) Age(P(n), std::chrono::hours(2));
  Age(P("t.json.tmp-00000000000000ff"), std::chrono::hours(2));
  Age(stale, std::chrono::hours(2));
  // Two hours is past the default age limit and five seconds is within it; this one could belong
  // to a running writer.
  Age(young, std::chrono::seconds(5));

  ASSERT_TRUE(WriteFileAtomic(P("t.json"), "new", {.sync = false}));
  EXPECT_EQ(*ReadFile(P("t.json")), "new");
  EXPECT_FALSE(*Exists(stale));
  EXPECT_TRUE(*Exists(young));
  for (const std::string& n : kept_names) EXPECT_TRUE(*Exists(P(n))) << n;
  EXPECT_TRUE(*Exists(P("t.json.tmp-00000000000000ff")));

  // Called directly, with the age left to the caller.
  RemoveStaleTempFiles(dir_->path(), "t.json.tmp-", std::chrono::seconds(1));
  // At five seconds old it is over the one-second limit passed in, though the default limit spared
  // it.
  EXPECT_FALSE(*Exists(young));
  RemoveStaleTempFiles(P("missing"), "t.json.tmp-");  // nothing to list: no harm
}

// The directory is listed by the first write only: what that listing found is still removed,
// target by target, when each target is written later, and a leftover too young at the first
// look goes once it has aged.
TEST_F(FilesTest, LeftoversFoundByTheFirstWriteInADirectoryGoWithTheirOwnTargetsLater) {
  const std::string a_stale = P("a.json.tmp-00000000000000aa");
  const std::string b_stale = P("b.json.tmp-00000000000000bb");
  const std::string b_young = P("b.json.tmp-0000000000000bbb");
  for (const std::string& f : {a_stale, b_stale, b_young}) ASSERT_TRUE(WriteFile(f, "torn"));
  Age(a_stale, std::chrono::hours(2));
  Age(b_stale, std::chrono::hours(2));

  ASSERT_TRUE(WriteFileAtomic(P("a.json"), "a", {.sync = false}));
  EXPECT_FALSE(*Exists(a_stale));
  EXPECT_TRUE(*Exists(b_stale));  // another target's: left to its own writer

  ASSERT_TRUE(WriteFileAtomic(P("b.json"), "b", {.sync = false}));
  EXPECT_FALSE(*Exists(b_stale));
  EXPECT_TRUE(*Exists(b_young));

  // The file is aged on disk after the directory was listed, so its removal shows that the age is
  // read again at the later write and not remembered from the listing.
  Age(b_young, std::chrono::hours(2));
  ASSERT_TRUE(WriteFileAtomic(P("b.json"), "b2", {.sync = false}));
  EXPECT_FALSE(*Exists(b_young));
  EXPECT_EQ(*ReadFile(P("b.json")), "b2");
}

TEST_F(FilesTest, PathsHoldingANulByteAreRefusedNotCutShort) {
  // Every path below would name "victim" (or the directory) once cut at its NUL byte.
  ASSERT_TRUE(WriteFile(P("victim"), "keep"));
  ASSERT_TRUE(MkdirAll(P("d")));
  // The length is passed because a string built from the bare literal would end at the NUL byte.
  // The result is "victim", a NUL and ".x".
  const std::string nul = P("victim") + std::string("\0.x", 3);
  const std::string dir_nul = P("d") + std::string("\0/x", 3);
  struct Case {
    std::string what;
    Error err;
    std::string op;
  };
  // The third field is the operation that must open the message: reads, writes, appends and
  // directory listings all report "open".
  const Case cases[] = {
      {"read", ReadFile(nul).error(), "open"},
      {"read without links", ReadFileNoFollow(nul).error(), "open"},
      {"write", WriteFile(nul, "lost").error(), "open"},
      {"append", AppendFile(nul, "lost").error(), "open"},
      {"atomic write", WriteFileAtomic(nul, "lost").error(), "open"},
      {"mkdir", MkdirAll(P("new") + std::string("\0x", 2)).error(), "mkdir"},
      {"remove", RemoveFile(nul).error(), "remove"},
      {"remove all", RemoveAll(dir_nul).error(), "RemoveAll"},
      {"stat", Stat(nul).error(), "stat"},
      {"lstat", Lstat(nul).error(), "lstat"},
      {"exists", Exists(nul).error(), "stat"},
      {"readdir", ReadDir(dir_nul).error(), "open"},
  };
  for (const Case& c : cases) {
    // An Error is true when it holds an error, so a call that succeeded would stop the test here.
    ASSERT_TRUE(c.err) << c.what;
    EXPECT_EQ(ErrnoOf(c.err), EINVAL) << c.what;
    EXPECT_TRUE(c.err.Message().starts_with(c.op + " ")) << c.what << ": " << c.err.Message();
    EXPECT_TRUE(c.err.Message().ends_with(": invalid argument")) << c.what;
  }
  auto renamed = Rename(nul, P("moved"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(ErrnoOf(renamed.error()), EINVAL);
  auto temp = CreateTempFile(dir_nul, "t-");
  ASSERT_FALSE(temp);
  EXPECT_EQ(ErrnoOf(temp.error()), EINVAL);
  auto temp_dir = TempDir::Create(std::string("v\0x", 3));
  ASSERT_FALSE(temp_dir);
  EXPECT_EQ(ErrnoOf(temp_dir.error()), EINVAL);

  EXPECT_EQ(*ReadFile(P("victim")), "keep");
  EXPECT_TRUE(*Exists(P("d")));
  // A path cut at the NUL byte would have created this directory.
  EXPECT_FALSE(*Exists(P("new")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"d", "victim"}));
}

TEST_F(FilesTest, ReadFileNoFollowRefusesALinkAtThePathItself) {
  ASSERT_TRUE(WriteFile(P("real"), "data"));
  // The link text is relative and resolves in the link's own directory.
  ASSERT_EQ(::symlink("real", P("link").c_str()), 0);
  EXPECT_EQ(*ReadFile(P("link")), "data");
  EXPECT_EQ(*ReadFileNoFollow(P("real")), "data");
  auto refused = ReadFileNoFollow(P("link"));
  ASSERT_FALSE(refused);
  // ELOOP is what open gives for a final link under O_NOFOLLOW.
  EXPECT_EQ(ErrnoOf(refused.error()), ELOOP);
}

TEST(TempDirTest, CreatesAndRemovesRecursively) {
  std::string path;
  {
    auto td = TempDir::Create("velnor-td-");
    ASSERT_TRUE(td.has_value());
    path = td->path();
    EXPECT_TRUE(paths::Base(path).starts_with("velnor-td-"));
    ASSERT_TRUE(MkdirAll(path + "/x/y"));
    ASSERT_TRUE(WriteFile(path + "/x/y/z", "z"));
    // After the move one object owns the directory. The path must survive the move, and leaving
    // the block must delete the tree exactly as for an unmoved object.
    TempDir moved(std::move(*td));
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(*Exists(path));
  // A prefix with a slash is refused, since it would name a place inside another directory.
  EXPECT_FALSE(TempDir::Create("a/b").has_value());
}

TEST(PathLockTest, OneMutexPerExactPathText) {
  std::mutex& a1 = PathLock("/x/a");
  // The text is put together at run time, so the lookup has to go by content and not by pointer.
  std::mutex& a2 = PathLock(std::string("/x/") + "a");
  // Paths are not normalised: a trailing slash gives another mutex, so code that shares a file
  // must spell its path the same way.
  std::mutex& b = PathLock("/x/a/");
  EXPECT_EQ(&a1, &a2);
  EXPECT_NE(&a1, &b);

  // Threads asking for the same path serialise on it.
  int counter = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard<std::mutex> lock(PathLock("/shared/path"));
        // A plain int, so the total comes out right only if the mutex keeps the eight threads
        // apart.
        ++counter;
      }
    });
  }
  // Clearing the vector joins every thread, so the count is read after the last increment.
  threads.clear();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace velnor::base
