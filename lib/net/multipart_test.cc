/*
 * Checks the boundary lookup, the parser and the form reader through their public functions. Most
 * bodies are built as text with Part and Close and fed through Source in pieces of a chosen size,
 * then the form or the error message is compared. The fixture gives each of its tests a temporary
 * directory of its own, so counting the entries shows whether files spilled and whether they were
 * removed.
 */
#include "lib/net/multipart.h"

#include <gtest/gtest.h>

#include "lib/base/files.h"
#include "lib/base/paths.h"

namespace velnor::net {
namespace {

constexpr std::string_view kB = "xYz";

// Starts with a boundary line and ends with the CR LF that belongs to the next delimiter, so parts
// can be joined as they are, but another part or Close must follow. extra_header needs its own CR
// LF, because the blank line that ends the headers comes right after it.
std::string Part(std::string_view disposition, std::string_view content,
                 std::string_view extra_header = "") {
  std::string s = "--" + std::string(kB) + "\r\nContent-Disposition: " + std::string(disposition) +
                  "\r\n" + std::string(extra_header) + "\r\n" + std::string(content) + "\r\n";
  return s;
}
std::string Close() { return "--" + std::string(kB) + "--\r\n"; }

// A byte source over a text, handing out at most step bytes per read.
std::function<base::Result<size_t>(char*, size_t)> Source(std::string body, size_t step = 1 << 20) {
  // Text and position are shared, so copies of the returned function go on from the same place,
  // and the lambda can advance without being mutable.
  auto held = std::make_shared<std::string>(std::move(body));
  auto at = std::make_shared<size_t>(0);
  return [=](char* buf, size_t n) -> base::Result<size_t> {
    n = std::min({n, step, held->size() - *at});
    std::copy_n(held->data() + *at, n, buf);
    *at += n;
    return n;
  };
}

std::string ReadAll(const MultipartFile& f) {
  auto r = f.Open();
  EXPECT_TRUE(r);
  std::string out;
  char buf[4096];
  // A successful read of 0 bytes also tests true, so the end needs the check inside; a failed read
  // ends the loop.
  while (auto n = (*r)->Read(buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_TRUE((*r)->Close());
  return out;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.emplace(*base::TempDir::Create("velnor-multipart-")); }
  MultipartOptions Opts(int64_t max_memory = 32 << 20) {
    return {.max_memory = max_memory, .temp_dir = tmp_->path()};
  }
  size_t TempFiles() { return base::ReadDir(tmp_->path())->size(); }
  std::optional<base::TempDir> tmp_;
};

TEST(MultipartBoundaryTest, ComesFromAFormDataContentType) {
  EXPECT_EQ(*MultipartBoundary(R"(multipart/form-data; boundary="a:b")"), "a:b");
  // An empty header shares its message with a wrong type. The last boundary has 71 characters, one
  // more than is allowed.
  const std::pair<std::string, std::string> bad[] = {
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "multipart: invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "multipart: invalid boundary"},
  };
  for (const auto& [ct, want] : bad) {
    auto b = MultipartBoundary(ct);
    ASSERT_FALSE(b) << ct;
    EXPECT_EQ(b.error().Message(), want) << ct;
  }
}

TEST_F(MultipartTest, ReadsFieldsAndFilesWhateverThePieceSize) {
  // Mixes a preamble, a file that contains the delimiter followed by one more z, a text field, an
  // empty file, a part that is not form-data and an epilogue. The skipped part must leave the file
  // count at two.
  const std::string body = "preamble\r\n" +
                           Part(R"(form-data; name="files"; filename="a.txt")", "hello\r\n--xYzz",
                                "Content-Type: text/plain\r\n") +
                           Part(R"(form-data; name="dir")", "docs") +
                           Part(R"(form-data; name="files"; filename="..\..\b.bin")", "") +
                           Part("attachment", "skipped") + Close() + "epilogue";
  // Pieces of 1 to 3 bytes split delimiters, line ends and header blocks at different places; the
  // largest step delivers the body in a single read.
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
    auto form = ReadMultipartForm(base::Background(), kB, Source(body, step), Opts());
    ASSERT_TRUE(form) << form.error().Message();
    ASSERT_EQ(form->files.size(), 2u) << step;
    EXPECT_EQ(form->files[0].field, "files");
    EXPECT_EQ(form->files[0].filename, "a.txt");
    EXPECT_EQ(form->files[0].headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(ReadAll(form->files[0]), "hello\r\n--xYzz");  // a delimiter look-alike is content
    // The name comes back as it was sent, dots and backslashes included: the reader does not turn
    // it into a plain file name.
    EXPECT_EQ(form->files[1].filename, "..\\..\\b.bin");
    EXPECT_EQ(form->files[1].size, 0);
    EXPECT_EQ(form->Value("dir"), "docs");
    EXPECT_EQ(form->Files("files").size(), 2u);
  }
}

TEST_F(MultipartTest, MalformedBodiesFailAndLeaveNothingOnDisk) {
  const std::string file = R"(form-data; name="files"; filename="a.txt")";
  const std::pair<std::string, std::string> cases[] = {
      {"", "multipart: unexpected end of body"},
      {"no boundary anywhere\r\n", "multipart: unexpected end of body"},
      {Part(file, "x").substr(0, 40), "multipart: unexpected end of body"},  // cut in the headers
      {Part(file, std::string(5000, 'x')), "multipart: unexpected end of body"},  // no close
      {"--xYz\r\nno colon here\r\n\r\nx\r\n" + Close(), "multipart: malformed MIME header line"},
      {"--xYz\r\nX-Long: " + std::string(MultipartParser::kMaxHeaderBytes, 'h'),
       "multipart: header too large"},
  };
  for (const auto& [body, want] : cases) {
    // A budget of 16 bytes makes the 5000-byte part spill before the body breaks off, so the count
    // below covers a temporary file that really existed.
    auto form = ReadMultipartForm(base::Background(), kB, Source(body, 7), Opts(16));
    ASSERT_FALSE(form) << body.substr(0, 60);
    EXPECT_EQ(form.error().Message(), want) << body.substr(0, 60);
    EXPECT_EQ(TempFiles(), 0u) << body.substr(0, 60);
  }
  MultipartOptions few = Opts();
  few.max_parts = 2;
  // Two parts are accepted; the third fails when its header block is complete, before its content
  // is delivered.
  auto many =
      ReadMultipartForm(base::Background(), kB,
                        Source(Part(file, "1") + Part(file, "2") + Part(file, "3") + Close()), few);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "multipart: too many parts");
}

TEST_F(MultipartTest, FilesBeyondTheMemoryBudgetSpillToDisk) {
  const std::string file = R"(form-data; name="files"; filename="f")";
  // 6 + 6 bytes fit a budget of 12; the third file goes to disk whole.
  auto form = ReadMultipartForm(
      base::Background(), kB,
      Source(Part(file, "aaaaaa") + Part(file, "bbbbbb") + Part(file, "cc") + Close(), 2),
      Opts(12));
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->files.size(), 3u);
  EXPECT_TRUE(form->files[0].temp_path.empty());
  EXPECT_TRUE(form->files[1].temp_path.empty());
  // The first two files used up all 12 bytes, so whatever arrives of the third is more than the 0
  // bytes left.
  ASSERT_FALSE(form->files[2].temp_path.empty());
  EXPECT_EQ(ReadAll(form->files[2]), "cc");
  EXPECT_EQ(TempFiles(), 1u);
  // The move must hand over the path without touching the file; the counts that follow tell which
  // of the two forms owns it.
  MultipartForm moved = std::move(*form);
  form->RemoveAll();  // the moved-from form owns nothing any more
  EXPECT_EQ(TempFiles(), 1u);
  moved.RemoveAll();
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(MultipartTest, AHundredMegabytePartStreamsToATemporaryFile) {
  // 100 MiB against a budget of 8 MiB, so the part has to change over to disk while it is
  // streaming.
  constexpr int64_t kSize = 100 << 20;
  const std::string head =
      "--xYz\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n" + Close();
  int64_t at = 0;
  const int64_t total =
      static_cast<int64_t>(head.size()) + kSize + static_cast<int64_t>(tail.size());
  // The content is a byte pattern made on the fly, so the test never holds the part either.
  auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = 0;
    while (k < n && at < total) {
      if (at < static_cast<int64_t>(head.size())) {
        buf[k] = head[at];
      } else if (at < static_cast<int64_t>(head.size()) + kSize) {
        // The pattern repeats after 251 bytes, which does not divide the reader's 64 KiB chunk:
        // 65536 leaves 25 over. A lost or doubled chunk would shift the pattern and show in the
        // comparison.
        buf[k] = static_cast<char>((at - static_cast<int64_t>(head.size())) % 251);
      } else {
        buf[k] = tail[at - static_cast<int64_t>(head.size()) - kSize];
      }
      ++k;
      ++at;
    }
    return k;
  };
  auto form = ReadMultipartForm(base::Background(), kB, source, Opts(8 << 20));
  ASSERT_TRUE(form) << form.error().Message();
  ASSERT_EQ(form->files.size(), 1u);
  const MultipartFile& f = form->files[0];
  EXPECT_EQ(f.size, kSize);
  // The bytes held before the spill must have left memory too.
  EXPECT_TRUE(f.content.empty());
  ASSERT_FALSE(f.temp_path.empty());
  EXPECT_EQ(base::Stat(f.temp_path)->size, kSize);
  auto r = f.Open();
  ASSERT_TRUE(r);
  std::string buf(1 << 20, '\0');
  int64_t seen = 0;
  bool same = true;
  while (auto n = (*r)->Read(buf.data(), buf.size())) {
    if (*n == 0) break;
    // seen is the offset of the first byte in buf, so the pattern is followed across reads. After
    // a mismatch the comparison stops, but reading goes on and the total is still checked.
    for (size_t i = 0; i < *n && same; ++i) {
      same = buf[i] == static_cast<char>((seen + static_cast<int64_t>(i)) % 251);
    }
    seen += static_cast<int64_t>(*n);
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(seen, kSize);
  ASSERT_TRUE((*r)->Close());
  // A copy, because f refers into the form and RemoveAll empties its temp_path.
  const std::string path = f.temp_path;
  form->RemoveAll();
  EXPECT_FALSE(base::Stat(path));
}

TEST_F(MultipartTest, ACanceledContextStopsReading) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The body is complete and would parse to a form without parts, so the failure can come from the
  // context check alone, which runs before the first read.
  auto form = ReadMultipartForm(ctx, kB, Source(Close()), Opts());
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().Message(), "context canceled");
}

}  // namespace
}  // namespace velnor::net
