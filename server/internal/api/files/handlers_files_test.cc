// The file routes through real HTTP requests to an in-process server over a real registry of
// roots, application context and files in a temporary directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/net/http_client.h"
#include "lib/net/server.h"
#include "lib/platform/dirs.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/http_routes.h"
#include "server/internal/api/http/internal/http_test_support.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/e2ee/testing/webcrypto_client.h"
#include "server/internal/fs/registry.h"
#include "testing/testutil/peer.h"
#include "testing/testutil/scoped_env.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
namespace paths = base::paths;

// Multipart writes this between the parts and kMultipart announces it in the header. The two must
// agree, and no part's content may hold it as a delimiter line, or the form splits in the wrong
// places.
constexpr std::string_view kBoundary = "velnorTestBoundary";

// The fields json and error are filled in only as far as the body allows. A body that is not JSON
// leaves json null, and error stays empty unless the top level is an object with a string under
// "error".
struct Reply {
  int status = 0;
  std::string body;
  net::Headers headers;
  json::value json;
  std::string error;
};

// One part of a multipart body.
struct FormPart {
  // Tests fill this by position, so the order of the fields matters. An empty filename makes a
  // plain form value, and an empty type leaves out the part's Content-Type line.
  std::string field, filename, content, type;
};
// Field and file names go in as they are, without escaping. That lets a test send backslashes in a
// file name, but a name with a double quote would end the header value early.
std::string Multipart(const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.field +
           "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "Content-Type: " + p.type + "\r\n";
    // The blank line ends the part's headers. The line break after the content belongs to the next
    // delimiter, so the server sees the content without it.
    out += "\r\n" + p.content + "\r\n";
  }
  // The trailing "--" marks the end of the form. A body cut before it is an unfinished form, which
  // the upload test uses.
  return out + "--" + std::string(kBoundary) + "--\r\n";
}
const net::Headers kMultipart = {
    {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};

// Upload parts spilled to disk, in this test's own temporary directory (other tests running
// beside this one spill into the machine's).
size_t SpilledFiles() {
  // Counts are compared before and after uploads, so a test points TMPDIR at its own directory
  // before the first call. Otherwise the two counts could look at different places.
  size_t n = 0;
  auto entries = base::ReadDir(platform::TempDir());
  for (const auto& e : *entries) {
    if (e.name.starts_with("velnor-multipart-")) ++n;
  }
  return n;
}

// Requests name the root as "proj". The sibling directory "outside" is never registered, which
// gives the tests a real place beyond the root to aim at.
class FileHandlers : public testing::HandlerStack {
 protected:
  void SetUp() override {
    // A fatal assertion in a helper returns from that helper alone. The wrapper stops SetUp as
    // well, so the server does not start over missing directories.
    ASSERT_NO_FATAL_FAILURE(MakeDirs("velnor-file-handlers-", {"proj/docs", "outside"}));
    ASSERT_TRUE(dirs_->UpsertWithMetaLocation(At("proj"), "project").status);
    ASSERT_NO_FATAL_FAILURE(Serve());
  }
  // A failure here ends only this helper and the test runs on. Directories below those made in
  // SetUp are created by the test before it writes into them.
  void Write(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(base::WriteFile(At(rel), data));
  }

  Reply Call(std::string method, std::string target, std::string body = {},
             net::Headers headers = {}) {
    testing::HTTPReply r =
        http_.Call(std::move(method), target, std::move(body), std::move(headers));
    Reply out{.status = r.status, .body = std::move(r.raw), .headers = std::move(r.headers)};
    // Parsing reads out.body because r.raw has been moved from by now. A parse failure is not an
    // error here, since raw and sealed replies are not meant to be plain JSON.
    if (auto v = base::json::Parse(out.body); v) {
      out.json = *v;
      if (const json::value* e = v->is_object() ? v->as_object().if_contains("error") : nullptr;
          e && e->is_string()) {
        out.error = e->as_string();
      }
    }
    return out;
  }
  // Meant for replies that hold a "file" object; at() throws when the key is missing, which fails
  // the test. The result refers into the reply, so the reply must outlive it.
  static const json::object& File(const Reply& r) {
    return r.json.as_object().at("file").as_object();
  }
};

TEST_F(FileHandlers, TreeListsAndAnswersMissingDirectoriesEmpty) {
  Write("proj/docs/a.md", "a");
  Write("proj/a.txt", "a");
  auto r = Call("GET", "/api/tree?root=proj");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::array& entries = r.json.as_object().at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].as_object().at("name").as_string(), "docs");  // directories first
  // Only a.md is counted: the listing covers one directory and does not include a.txt from the
  // level above.
  EXPECT_EQ(Call("GET", "/api/tree?root=proj&dir=docs").json.at("entries").as_array().size(), 1u);
  EXPECT_EQ(Call("GET", "/api/tree?root=proj&dir=gone").body, "{\"entries\":[]}\n");
  auto unknown = Call("GET", "/api/tree?root=nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error, "root not found");
  // The directory "outside" does exist, so this refusal comes from the path leaving the root and
  // not from a missing directory, which would have answered an empty list.
  EXPECT_EQ(Call("GET", "/api/tree?root=proj&dir=../outside").error, "path outside root");
}

// The tree is written straight from the listing as text: the same bytes as the listing's
// records written as JSON values with the reply's HTML-safe escaping, for links, names that
// need escapes and nested directories.
TEST_F(FileHandlers, TreeBodyIsTheListingWrittenAsValues) {
  // The directory's own name needs escaping too. It appears as an entry when "docs" is listed, and
  // has to be query-escaped to be asked for.
  const std::string dir = "docs/<a & b> \"q\"";
  ASSERT_TRUE(base::MkdirAll(At("proj/" + dir + "/sub")));
  // The names cover a plain one, a control character, a line separator above ASCII, a byte that is
  // not valid UTF-8, and HTML characters that already look like an entity.
  for (const std::string name : {"x.txt", "tab\there", "line\u2028sep", "bad\xff", "<i>&amp;"}) {
    Write("proj/" + dir + "/" + name, name);
  }
  // Link targets are resolved from the directory that holds the link, so "x.txt" and "sub" are
  // found there while "gone" leaves a link that points at nothing.
  ASSERT_EQ(::symlink("x.txt", At("proj/" + dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", At("proj/" + dir + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("gone", At("proj/" + dir + "/dangling").c_str()), 0);
  for (const std::string& d : {std::string("."), std::string("docs"), dir}) {
    auto r = Call("GET", "/api/tree?root=proj&dir=" + net::QueryEscape(d));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // The expected text comes from listing the same directory directly, with nothing written in
    // between, so both sides describe the same state on disk.
    auto entries = fs::NewRootInfo("", "", At("proj")).ListEntries(d);
    ASSERT_TRUE(entries);
    json::array values;
    for (const fs::Entry& e : *entries) values.push_back(fs::ToJson(e));
    EXPECT_EQ(r.body,
              base::json::Write(json::object{{"entries", values}}, {.escape_html = true}) + "\n")
        << d;
  }
}

TEST_F(FileHandlers, ReadsInChunksWithNotModifiedAnswers) {
  // The file is one and a half pages: 1572864 bytes, read as a page of 1048576 and a rest of
  // 524288. The 'S' at offset 7 shows whether a cursor lands on the exact byte.
  std::string big(1536 << 10, 'x');
  big[7] = 'S';
  Write("proj/docs/big.txt", big);
  auto first = Call("GET", "/api/file?root=proj&path=docs/big.txt");
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 200);
  EXPECT_EQ(File(first).at("content").as_string().size(), 1u << 20);
  EXPECT_TRUE(File(first).at("truncated").as_bool());
  EXPECT_EQ(File(first).at("next_cursor").as_int64(), 1 << 20);
  EXPECT_EQ(File(first).at("root").as_string(), "proj");
  // A plain read carries no revision; the editor's read with edit=1 does.
  EXPECT_FALSE(File(first).contains("revision"));
  auto rest = Call("GET", "/api/file?root=proj&path=docs/big.txt&cursor=1048576");
  EXPECT_EQ(File(rest).at("content").as_string().size(), 512u << 10);
  EXPECT_FALSE(File(rest).at("truncated").as_bool());
  // The cursor arrives as " 7 " with spaces around it, and is still taken as 7.
  auto from7 = Call("GET", "/api/file?root=proj&path=docs/big.txt&cursor=%207%20");
  EXPECT_EQ(File(from7).at("content").as_string()[0], 'S');
  // Here read=full lifts the page limit and the whole file comes in one reply. The flags count
  // only when written as 1, so "true" changes nothing.
  auto full = Call("GET", "/api/file?root=proj&path=docs/big.txt&read=full&edit=true&raw=true");
  EXPECT_EQ(File(full).at("content").as_string().size(), big.size());  // edit=true, raw=true: plain

  const std::string mtime = File(first).at("mtime").as_string().c_str();
  auto same = Call("GET", "/api/file?root=proj&path=docs/big.txt&mtime=" + mtime);
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  // The same instant written in another zone.
  auto t = *base::ParseTime(mtime);
  // Moving the clock reading two hours on and labelling it +02:00 names the same instant:
  // 10:00:00Z becomes 12:00:00+02:00. The comparison must therefore be of instants, not of text.
  std::string zoned = base::FormatUTC(t.Add(std::chrono::hours(2)), "%Y-%m-%dT%H:%M:%S");
  // Date and time to the second take 19 characters. For a 24-character "2024-01-02T03:04:05.123Z"
  // this takes 4 from there, ".123"; without a fraction it takes none. The plus sign is sent as
  // %2B because a bare one in a query reads as a space.
  std::string frac = mtime.substr(19, mtime.size() - 20);  // ".nnn" without the "Z"
  auto other_zone =
      Call("GET", "/api/file?root=proj&path=docs/big.txt&mtime=" + zoned + frac + "%2B02:00");
  EXPECT_EQ(other_zone.status, 304) << zoned + frac;
  // One second later than the file's time still gets the content, so the answer 304 needs an equal
  // time and not merely one that is no older than the file.
  std::string off = t.Add(std::chrono::seconds(1)).Format();
  EXPECT_EQ(Call("GET", "/api/file?root=proj&path=docs/big.txt&mtime=" + off).status, 200);
  // A good mtime with raw=1 still sends the bytes.
  auto raw = Call("GET", "/api/file?root=proj&path=docs/big.txt&raw=1&mtime=" + mtime);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.size(), big.size());

  // An empty error means that only the status is checked, as for the missing files.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"root=proj", 400, "path required"},
      {"root=proj&path=docs/big.txt&cursor=-1", 400, "cursor must be a non-negative integer"},
      {"root=proj&path=docs/big.txt&read=FULL", 400, "read must be incremental or full"},
      {"root=proj&path=docs/big.txt&raw=1&mtime=yesterday", 400, "mtime must be RFC3339"},
      {"root=proj&path=docs/missing.txt", 404, ""},
      {"root=proj&path=docs/missing.txt&raw=1", 404, ""},
      {"root=proj&path=../outside/x", 400, "path outside root"},
      {"root=nope&path=a.txt", 400, "root not found"},
  };
  for (const Case& c : cases) {
    auto r = Call("GET", "/api/file?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.query;
    }
  }
}

// Pages of a megabyte are read and quoted into buffers that the next pages reuse: each page
// holds its own bytes only, after a longer page, a page that needed more escapes, and a page
// that was not UTF-8.
TEST_F(FileHandlers, PagesAfterLongerPagesHoldOnlyTheirOwnText) {
  std::string big, small, gb;
  // The text is ASCII, so cutting it at byte 1048576 never splits a character. Its quotes, tabs
  // and newlines make the JSON form longer than the text itself.
  for (int i = 0; big.size() < (1536u << 10); ++i) {
    big += "line " + std::to_string(i) + ": \"quoted\"\t<tag> & x\n";
  }
  // These lines mix two-byte and three-byte characters but stay well below a page, so the whole
  // file is expected in one reply.
  for (int i = 0; small.size() < (300u << 10); ++i) {
    small += "short é 中 " + std::to_string(i) + "\n";
  }
  while (gb.size() < (400u << 10)) gb += "\xD6\xD0\xCE\xC4 ";  // GB18030 text, not UTF-8
  Write("proj/docs/big.txt", big);
  Write("proj/docs/small.txt", small);
  Write("proj/docs/gb.txt", gb);
  // Each group is 5 bytes in GB18030 (two characters of 2 bytes and a space) and 7 in UTF-8 (two
  // of 3 and a space). The file has 409600 bytes, or 81920 groups, so the expected text is 573440
  // bytes long.
  std::string gb_text;
  while (gb_text.size() < gb.size() / 5 * 7) gb_text += "中文 ";

  // The cursor is put just after the first newline at or beyond offset 100000, so that the page
  // starts on a whole character.
  const size_t line = small.find('\n', 100000) + 1;
  struct Page {
    std::string query;
    std::string content;
    std::string encoding = "utf-8";
  };
  // The order is the point of the test: long and short pages, text with many escapes and converted
  // text follow one another, and the first page is asked for again at the end.
  const std::vector<Page> pages = {
      {"path=docs/big.txt", big.substr(0, 1 << 20)},
      {"path=docs/small.txt", small},
      {"path=docs/big.txt&cursor=1048576", big.substr(1 << 20)},
      {"path=docs/gb.txt", gb_text, "gb18030"},
      {"path=docs/small.txt&cursor=" + std::to_string(line), small.substr(line)},
      {"path=docs/big.txt", big.substr(0, 1 << 20)},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    auto r = Call("GET", "/api/file?root=proj&" + p.query);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    // Bytes left over from a longer page would follow the closing brace and stop the body from
    // parsing, which leaves json null. The message therefore shows the tail of the body, where
    // such bytes would be.
    ASSERT_TRUE(r.json.is_object())
        << r.body.substr(r.body.size() - std::min<size_t>(r.body.size(), 200));
    EXPECT_EQ(File(r).at("encoding").as_string(), p.encoding);
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(File(r).at("content").as_string() == p.content);
    EXPECT_EQ(r.body.back(), '\n');
  }
}

TEST_F(FileHandlers, RawReadsStreamTheBytesWithTheirType) {
  std::string bin;
  // The content runs through all 256 byte values again and again, including NUL and line breaks,
  // so treating it as text anywhere on the way would change it.
  for (int i = 0; i < 300000; ++i) bin.push_back(static_cast<char>(i % 256));
  Write("proj/docs/pic.png", bin);
  Write("outside/plain", "elsewhere");
  auto raw = Call("GET", "/api/file?root=proj&path=docs/pic.png&raw=1");
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, bin);
  // The content starts with bytes 0, 1, 2 and has no PNG signature, so the type comes from the
  // file's name.
  EXPECT_EQ(raw.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(raw.headers.Get("Content-Length"), std::to_string(bin.size()));
  EXPECT_FALSE(raw.headers.Has("Content-Disposition"));
  // An absolute path is read even though it lies beside the root, while the relative
  // "../outside/x" is refused in the chunked read test.
  auto dl = Call("GET", "/api/file?root=proj&path=" + At("outside/plain") + "&raw=1&download=1");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "elsewhere");
  // The name has no extension to take a type from, so the general binary type is sent.
  EXPECT_EQ(dl.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(dl.headers.Get("Content-Disposition"), "attachment; filename=\"plain\"");
  // download=1 without raw=1 is a plain read.
  auto text = Call("GET", "/api/file?root=proj&path=" + At("outside/plain") + "&download=1");
  EXPECT_EQ(File(text).at("path").as_string(), At("outside/plain"));
}

TEST_F(FileHandlers, EditorReadsSavesCreatesAndOperates) {
  Write("proj/docs/e.txt", "one\n");
  auto read = Call("GET", "/api/file?edit=1&root=proj&path=docs/e.txt");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.headers.Get("Cache-Control"), "no-store");
  const std::string rev = File(read).at("revision").as_string().c_str();
  EXPECT_FALSE(rev.empty());
  EXPECT_EQ(Call("GET", "/api/file?edit=1&root=proj&path=").status, 400);  // reaches the use case

  // The body is passed on as text and not built from values, so that malformed JSON can be sent as
  // well.
  auto save = [&](const std::string& body) {
    return Call("PUT", "/api/file?root=proj&path=docs/e.txt", body);
  };
  auto saved = save(base::json::Write(json::object{{"content", "two\n"}, {"base_revision", rev}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(File(saved).at("revision").as_string(), rev);
  // The first save has moved the file to a new revision, so using the old one again is a conflict
  // and "x" is not written.
  auto stale = save(base::json::Write(json::object{{"content", "x"}, {"base_revision", rev}}));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error, "file_edit_conflict");
  // Null and a missing key are both refused as no content, while the empty string further down is
  // a valid save that empties the file.
  EXPECT_EQ(save(R"({"content":null})").error, "content required");
  EXPECT_EQ(save(R"({"base_revision":"x"})").error, "content required");
  EXPECT_EQ(save(R"({"content":""}{"content":""})").error, "invalid request body");
  EXPECT_EQ(save("{").status, 400);
  EXPECT_EQ(save(R"({"content":5})").status, 400);
  // The wrapping takes 14 characters, 12 before the content and 2 after it, so the whole body
  // comes to exactly 6292481 bytes.
  const std::string too_big = R"({"content":")" + std::string(6292481 - 14, 'a') + "\"}";
  ASSERT_EQ(too_big.size(), 6292481u);
  EXPECT_EQ(save(too_big).status, 413);
  // The plain auto copies the string out of the reply before that temporary is gone; a reference
  // here would dangle. The revision must be read afresh because the successful save changed it.
  auto now_rev =
      File(Call("GET", "/api/file?edit=1&root=proj&path=docs/e.txt")).at("revision").as_string();
  auto emptied = save(base::json::Write(json::object{{"content", ""}, {"base_revision", now_rev}}));
  EXPECT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(*base::ReadFile(At("proj/docs/e.txt")), "");

  auto create = [&](const std::string& body) { return Call("POST", "/api/file?root=proj", body); };
  auto made = create(R"({"dir":"docs","name":"notes.md"})");
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(made.body, "{\"path\":\"docs/notes.md\"}\n");
  EXPECT_EQ(create(R"({"dir":"docs","name":"notes.md"})").status, 409);
  // These are pieces of JSON text: the second decodes to a name with one backslash and the third
  // to a name with a NUL in the middle.
  for (const std::string name : {"a/b", "a\\\\b", "a\\u0000b", ".."}) {
    auto bad = create(R"({"name":")" + name + "\"}");
    EXPECT_EQ(bad.status, 400) << name;
    EXPECT_EQ(bad.error, "invalid file name") << name;
  }
  // Creating a file refuses text after the object, unlike the file operation below, which ignores
  // it.
  EXPECT_EQ(create(R"({"name":"x.md"} trailing)").error, "invalid request body");

  // The body is taken by value so that the root can be added to it; this route reads the root from
  // the body and not from the query.
  auto op = [&](json::object body) {
    body["root"] = "proj";
    return Call("POST", "/api/file/operation", base::json::Write(body));
  };
  Write("proj/docs/a.txt", "a");
  EXPECT_EQ(op({{"path", "docs/a.txt"}, {"action", "copy"}}).error, "unsupported file operation");
  // The file notes.md was created above, so the target name is taken. The refused rename leaves
  // a.txt in place for the move that follows.
  EXPECT_EQ(op({{"path", "docs/a.txt"}, {"action", "rename"}, {"name", "notes.md"}}).status, 409);
  EXPECT_EQ(op({{"path", "docs/gone"}, {"action", "delete"}}).status, 404);
  EXPECT_EQ(op({{"path", "."}, {"action", "delete"}}).error, "cannot modify project root");
  // The destination is the directory to move into, given as an absolute path. The file keeps its
  // name, so docs/a.txt becomes a.txt at the top of the root.
  auto moved = op({{"path", "docs/a.txt"}, {"action", "move"}, {"destination", At("proj")}});
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, "{\"ok\":true}\n");
  EXPECT_TRUE(base::Stat(At("proj/a.txt")));
  // Data after the operation's object is not looked at.
  auto del = Call("POST", "/api/file/operation",
                  R"({"root":"proj","path":"a.txt","action":"delete"} and more)");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(base::Stat(At("proj/a.txt")));
}

TEST_F(FileHandlers, UploadsSaveEveryPartNamedFiles) {
  ASSERT_TRUE(base::MkdirAll(At("tmp")));
  // Set before the first count and before the upload, and undone when the test's scope ends.
  testutil::ScopedEnv own_tmp("TMPDIR", At("tmp"));
  Write("proj/docs/a.txt", "old");
  // With "a.txt" and "a (1).txt" both taken, the uploaded a.txt has to go on to "a (2).txt", and
  // neither old file is overwritten.
  Write("proj/docs/a (1).txt", "old");
  const size_t spilled_before = SpilledFiles();
  std::string large(9 << 20, 'L');  // past the memory budget: spilled to disk on the way
  auto up = Call("POST", "/api/upload?root=proj",
                 Multipart({{"dir", "", "docs", ""},
                            {"files", "a.txt", "new", "text/plain; charset=utf-8"},
                            {"files", "..\\..\\large.bin", large, ""},
                            {"other", "ignored.txt", "x", ""}}),
                 kMultipart);
  ASSERT_EQ(up.status, 200) << up.body;
  const json::array& files = up.json.as_object().at("files").as_array();
  // Four parts were sent, but "dir" only names the target directory and "other" is not the field
  // that is read, which leaves two.
  ASSERT_EQ(files.size(), 2u);
  // The parameter after the semicolon is dropped from the reported type, and the size 3 is the
  // length of "new".
  EXPECT_EQ(base::json::Write(files[0]),
            R"({"path":"docs/a (2).txt","name":"a (2).txt","mime":"text/plain","size":3})");
  // The Windows-style path in the part's name is reduced to its last piece, so it cannot steer the
  // file out of docs.
  EXPECT_EQ(files[1].as_object().at("path").as_string(), "docs/large.bin");
  EXPECT_EQ(base::Stat(At("proj/docs/large.bin"))->size, static_cast<int64_t>(large.size()));
  EXPECT_FALSE(base::Stat(At("proj/docs/ignored.txt")));
  EXPECT_EQ(SpilledFiles(), spilled_before);  // the temporary file went with the request

  // The query's dir wins over the form's; without either the dated default is used.
  auto q = Call("POST", "/api/upload?root=proj&dir=%20docs%20",
                Multipart({{"dir", "", "elsewhere", ""}, {"files", "q.txt", "q", ""}}), kMultipart);
  EXPECT_EQ(q.json.at("files").as_array()[0].at("path").as_string(), "docs/q.txt");
  auto dated =
      Call("POST", "/api/upload?root=proj", Multipart({{"files", "d.txt", "d", ""}}), kMultipart);
  EXPECT_TRUE(std::string(dated.json.at("files").as_array()[0].at("path").as_string())
                  .starts_with(".velnor/upload/"));

  std::vector<FormPart> many;
  for (int i = 0; i < 21; ++i) many.push_back({"files", "f" + std::to_string(i), "x", ""});
  // The form cut at 80 characters ends right after the file name's closing quote: 22 for the
  // delimiter line, 44 up to the field name and 14 for the file name. It has no content and no
  // closing delimiter. An unknown root is 404 here, but 400 on the tree and on reads.
  struct Case {
    std::string target, body;
    net::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"/api/upload", Multipart({{"files", "a", "a", ""}}), kMultipart, 400, "root required"},
      {"/api/upload?root=proj", Multipart(many), kMultipart, 400, "too many files"},
      {"/api/upload?root=proj", Multipart({{"dir", "", "docs", ""}}), kMultipart, 400,
       "files required"},
      {"/api/upload?root=proj",
       R"({"files":[]})",
       {{"Content-Type", "application/json"}},
       400,
       "invalid multipart form"},
      {"/api/upload?root=proj", Multipart({{"files", "a", "a", ""}}).substr(0, 80), kMultipart, 400,
       "invalid multipart form"},
      {"/api/upload?root=nope", Multipart({{"files", "a", "a", ""}}), kMultipart, 404, ""},
      {"/api/upload?root=proj&dir=../outside", Multipart({{"files", "a", "a", ""}}), kMultipart,
       400, "path outside root"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << c.target;
    }
  }
  EXPECT_EQ(SpilledFiles(), spilled_before);
}

// With encryption on, reads and uploads check the request proof themselves; a raw read answers
// the file sealed in the chunked form, an upload's files arrive in it, JSON replies are sealed
// whole.
class SealedFileHandlers : public FileHandlers {
 protected:
  void SetUp() override {
    FileHandlers::SetUp();
    // The session is opened under the key the tests sign and seal with, so most of them need no
    // pairing exchange. The options are set before rerouting, so that the new routes see the
    // manager.
    ASSERT_TRUE(manager_.OpenSessionForClient(client_, key_));
    options_.e2ee = &manager_;
    Reroute();
  }
  // The manager belongs to this class and is destroyed before the base's members, so the routes
  // are rebuilt without it while it still exists.
  void TearDown() override {
    options_.e2ee = nullptr;
    Reroute();
  }
  // The proof covers method, target, time and client together. The target must be the very string
  // that is sent, query included, and the time in the header must be the one that went into the
  // proof.
  net::Headers Signed(std::string_view method, std::string_view target) {
    std::string ts = base::Time::Now().Format();
    return net::Headers{
        {"X-Velnor-E2EE", "1"},
        {"X-Velnor-Client-ID", client_},
        {"X-Velnor-TS", ts},
        {"X-Velnor-Proof", e2ee::BuildRequestProof(key_, method, target, ts, client_)}};
  }
  Reply SignedCall(std::string method, const std::string& target, std::string body = {},
                   net::Headers extra = {}) {
    // Signing comes first because it only views the method, which the call below moves away.
    net::Headers h = Signed(method, target);
    for (const auto& [k, v] : extra) h.Add(k, v);
    return Call(std::move(method), target, std::move(body), std::move(h));
  }
  Reply Upload(const std::string& target, const std::vector<FormPart>& parts) {
    return SignedCall("POST", target, Multipart(parts), kMultipart);
  }
  // The names in a directory of the root.
  std::vector<std::string> Names(std::string_view rel) {
    // The check below is an EXPECT because ASSERT contains a bare return and cannot be used in a
    // function with a result. The early return then keeps a failed listing from being read.
    std::vector<std::string> out;
    auto entries = base::ReadDir(At(rel));
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries) out.push_back(e.name);
    // Directory order is not fixed, so the names are sorted to compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string key_ = std::string(32, 'k');
  const std::string client_ = "browser-1";
  e2ee::Manager manager_{e2ee::Config{.enabled = true, .node_id = "node", .pairing_secret = "s"}};
};

TEST_F(SealedFileHandlers, ProofsGuardReadsAndUploads) {
  Write("proj/docs/s.txt", "secret text");
  const std::string raw_target = "/api/file?root=proj&path=docs/s.txt&raw=1";
  auto raw = SignedCall("GET", raw_target);
  EXPECT_EQ(raw.status, 200);
  // The reply must not show the text itself; the next check proves that it is there once opened
  // under the key.
  EXPECT_EQ(raw.body.find("secret"), std::string::npos);
  EXPECT_EQ(*e2ee::DecryptChunks(key_, raw.body), "secret text");
  const std::string text_target = "/api/file?root=proj&path=docs/s.txt";
  auto text = SignedCall("GET", text_target);
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers.Get("X-Velnor-E2EE"), "1");
  // A plain read is JSON and comes back as one envelope, unlike the raw read above, which comes in
  // chunks.
  auto envelope = e2ee::DecodeEnvelope(text.body);
  ASSERT_TRUE(envelope) << text.body;
  auto plain = e2ee::DecryptBytes(key_, *envelope);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("secret text"), std::string::npos);
  EXPECT_EQ(Call("GET", text_target).status, 401);
  EXPECT_EQ(Call("GET", raw_target).status, 401);

  const std::string up_target = "/api/upload?root=proj&dir=docs";
  // Only the file's content is sealed. The form around it, with field and file names, is sent as
  // it is.
  auto up = Upload(up_target, {{"files", "e.txt", *e2ee::EncryptChunks(key_, "e"), ""}});
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(e2ee::DecodeEnvelope(up.body));
  EXPECT_EQ(*base::ReadFile(At("proj/docs/e.txt")), "e");
  EXPECT_EQ(Call("POST", up_target, Multipart({{"files", "f.txt", "f", ""}}), kMultipart).status,
            401);
  // A missing root is refused before the proof is looked at.
  EXPECT_EQ(Call("POST", "/api/upload", "", kMultipart).error, "root required");
}

// A raw read streams the file sealed chunk by chunk, of exactly the announced length, with the
// file's own type beside the sealed form's; an empty file is one last chunk.
TEST_F(SealedFileHandlers, RawReadsAnswerTheChunkedForm) {
  // An odd length, 3145729 bytes, cannot end on the boundary of any even chunk size.
  std::string big = base::RandomBytes((3 << 20) + 1);
  Write("proj/docs/pic.png", big);
  Write("proj/docs/empty", "");
  // The field type is the file's own type, expected in X-Velnor-Content-Type, because Content-Type
  // names the sealed form. An empty disposition expects no value in that header.
  struct Case {
    std::string query, want, type, disposition;
  } cases[] = {
      {"path=docs/pic.png", big, "image/png", ""},
      {"path=docs/empty&download=1", "", "application/octet-stream",
       "attachment; filename=\"empty\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = SignedCall("GET", "/api/file?root=proj&raw=1&" + c.query);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-velnor-e2ee-chunks");
    EXPECT_EQ(r.headers.Get("X-Velnor-Content-Type"), c.type);
    EXPECT_EQ(r.headers.Get("X-Velnor-E2EE"), "1");
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.disposition);
    // The announced length is that of the sealed form, worked out from the plain size alone.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(e2ee::ChunkedLength(c.want.size())));
    auto opened = e2ee::DecryptChunks(key_, r.body);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_TRUE(*opened == c.want);
  }
  // A missing file still gets its own status and not a 200 with a broken stream.
  auto missing = SignedCall("GET", "/api/file?root=proj&raw=1&path=docs/gone");
  EXPECT_EQ(missing.status, 404);
}

// Uploaded files are opened as they are written: a large one goes through whole, and a part
// that is not sound chunked ciphertext under the session's key is refused with the reason and
// leaves no file behind.
TEST_F(SealedFileHandlers, UploadsOpenTheChunkedFormAndRefuseBadParts) {
  ASSERT_TRUE(base::MkdirAll(At("tmp")));
  testutil::ScopedEnv own_tmp("TMPDIR", At("tmp"));
  const size_t spilled_before = SpilledFiles();
  const std::string large = base::RandomBytes(9 << 20);  // spilled to disk on the way
  // Kept for the last case below, which sends these same bytes a second time and must be refused.
  const std::string large_sealed = *e2ee::EncryptChunks(key_, large);
  auto up = Upload("/api/upload?root=proj&dir=docs",
                   {{"files", "large.bin", large_sealed, ""},
                    {"files", "empty.txt", *e2ee::EncryptChunks(key_, ""), "text/plain"}});
  ASSERT_EQ(up.status, 200) << up.body;
  auto reply = e2ee::DecryptBytes(key_, *e2ee::DecodeEnvelope(up.body));
  ASSERT_TRUE(reply);
  auto files = base::json::Parse(*reply);
  ASSERT_TRUE(files);
  // The size reported is that of the opened file, not of the longer ciphertext that was uploaded.
  EXPECT_EQ(files->at("files").as_array()[0].at("size").as_int64(),
            static_cast<int64_t>(large.size()));
  EXPECT_TRUE(*base::ReadFile(At("proj/docs/large.bin")) == large);
  EXPECT_EQ(*base::ReadFile(At("proj/docs/empty.txt")), "");
  EXPECT_EQ(SpilledFiles(), spilled_before);

  // Each case seals its body anew: a part opens once in a session.
  const std::string body = base::RandomBytes(3 * e2ee::kChunkDataSize);
  using Lines = std::vector<std::string>;
  // Splits the sealed text into its chunks, one per line, each keeping its newline: "aa\nbbb\n"
  // would give "aa\n" and "bbb\n". This relies on the last chunk ending in a newline too. It
  // returns nothing, as the ASSERT inside requires.
  auto seal = [&](std::string* sealed, Lines* lines) {
    *sealed = *e2ee::EncryptChunks(key_, body);
    lines->clear();
    for (size_t at = 0; at < sealed->size();) {
      size_t nl = sealed->find('\n', at);
      lines->push_back(sealed->substr(at, nl + 1 - at));
      at = nl + 1;
    }
    // Three full chunks of data make exactly three lines, with no empty chunk added. The cases
    // below count on the indexes 0, 1 and 2.
    ASSERT_EQ(lines->size(), 3u);
  };
  // The number in a reason is the position, from 0, at which opening stopped. With the middle
  // chunk dropped, position 1 holds the chunk sealed as index 2; with a chunk added after the
  // three sound ones, the fault is at position 3.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& sealed, const Lines& lines)> content;
    std::string reason;
  } cases[] = {
      {"plain bytes", [](const std::string&, const Lines&) { return std::string("hello\n"); },
       "chunk 0: not a cipher envelope"},
      // One character of the second chunk's ciphertext changed into another base64 character,
      // so that the text still decodes and only the authentication can fail.
      {"tampered",
       [](const std::string& sealed, const Lines& lines) {
         std::string tampered = sealed;
         // The first line's length is where the second chunk starts, and 100 characters further on
         // lies inside its ciphertext.
         char& ch = tampered[lines[0].size() + 100];
         // This always changes the character: an 'A' becomes 'B' and anything else becomes 'A'.
         ch = ch == 'A' ? 'B' : 'A';
         return tampered;
       },
       "chunk 1: cipher: message authentication failed"},
      {"cut before the last chunk",
       [](const std::string&, const Lines& lines) { return lines[0] + lines[1]; },
       "chunk 2: cut off before the last chunk"},
      {"chunks reordered",
       [](const std::string&, const Lines& lines) { return lines[1] + lines[0] + lines[2]; },
       "chunk 0: out of order (index 1)"},
      {"chunk dropped", [](const std::string&, const Lines& lines) { return lines[0] + lines[2]; },
       "chunk 1: out of order (index 2)"},
      {"bytes after the last chunk",
       [](const std::string& sealed, const Lines& lines) { return sealed + lines[0]; },
       "chunk 3: data after the last chunk"},
      {"another key",
       [&](const std::string&, const Lines&) {
         // The other key has the same length, so the failure is one of authentication and not of a
         // bad key size.
         return *e2ee::EncryptChunks(std::string(32, 'o'), body);
       },
       "chunk 0: cipher: message authentication failed"},
      {"a part uploaded before", [&](const std::string&, const Lines&) { return large_sealed; },
       "chunk 0: e2ee_proof_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed;
    Lines lines;
    // The wrapper is needed because a failed ASSERT in the lambda leaves only the lambda, and the
    // case would go on with wrong lines.
    ASSERT_NO_FATAL_FAILURE(seal(&sealed, &lines));
    auto r = Upload("/api/upload?root=proj&dir=docs",
                    {{"files", "bad.bin", c.content(sealed, lines), ""}});
    EXPECT_EQ(r.status, 400);
    // The refusal can be read without the key: Call finds the error in plain JSON.
    EXPECT_EQ(r.error, "invalid encrypted upload: invalid encrypted chunks: " + c.reason);
    // Just the two files from the good upload remain. Chunks that opened before the fault, as in
    // the tampered and cut cases, must not leave a partial bad.bin.
    EXPECT_EQ(Names("proj/docs"), (std::vector<std::string>{"empty.txt", "large.bin"}));
  }
  EXPECT_EQ(SpilledFiles(), spilled_before);
}

// Through the pairing endpoint with the independent WebCrypto client: a raw read that it opens
// to the file's bytes, and a file it seals that lands on disk as sent.
TEST_F(SealedFileHandlers, WebCryptoClientReadsAndUploadsFiles) {
  VELNOR_REQUIRE_PROGRAM("node");
  e2ee::testing::WebCryptoClient client;
  ASSERT_TRUE(client.Start());
  // Must match the fixture's manager in node and pairing secret, since the client's request to
  // open a session is built from it.
  const e2ee::Config cfg{.enabled = true, .node_id = "node", .pairing_secret = "s"};
  // A client id other than the fixture's, so the session used below comes from the endpoint and
  // not from SetUp.
  json::object open = client.Call(e2ee::testing::OpenRequest("web-1", cfg));
  auto paired = Call("POST", "/api/e2ee/open", base::json::Write(open));
  ASSERT_EQ(paired.status, 200) << paired.body;
  json::object accept = paired.json.as_object();
  // The server's answer goes back to the client as it came, with only the operation's name added.
  // The client has to accept it before it is asked to sign, open or seal.
  accept["op"] = "accept";
  ASSERT_EQ(client.Call(accept)["ok"], true);
  // The client computes the proof with the key it agreed on; the test never handles that key. The
  // same time goes into the proof and the header.
  auto signed_by_client = [&](std::string_view method, const std::string& target) {
    std::string ts = base::Time::Now().Format();
    json::object p =
        client.Call({{"op", "request"}, {"method", method}, {"path", target}, {"ts", ts}});
    return net::Headers{{"X-Velnor-E2EE", "1"},
                        {"X-Velnor-Client-ID", "web-1"},
                        {"X-Velnor-TS", ts},
                        {"X-Velnor-Proof", e2ee::testing::Str(p, "proof")}};
  };

  const std::string data = base::RandomBytes(200000);
  Write("proj/docs/data.bin", data);
  const std::string read_target = "/api/file?root=proj&path=docs/data.bin&raw=1";
  auto raw = Call("GET", read_target, "", signed_by_client("GET", read_target));
  ASSERT_EQ(raw.status, 200) << raw.body.substr(0, 200);
  json::object opened = client.Call({{"op", "open_chunks"}, {"body", raw.body}});
  // A refusal by the client is reported with its own reason before the data is looked for.
  ASSERT_FALSE(opened.contains("refused")) << e2ee::testing::Str(opened, "refused");
  EXPECT_TRUE(*base::Base64StdDecode(e2ee::testing::Str(opened, "data_b64")) == data);

  // A length of 150001 is one more than a multiple of 3, so its base64 form ends in padding.
  // Base64 is needed because random bytes cannot travel in a JSON string.
  const std::string sent = base::RandomBytes(150001);
  json::object sealed =
      client.Call({{"op", "seal_chunks"}, {"data_b64", base::Base64StdEncode(sent)}});
  const std::string up_target = "/api/upload?root=proj&dir=docs";
  net::Headers h = signed_by_client("POST", up_target);
  // The form's type is added to the signed headers because Call takes a single set. The proof is
  // made from method, path and time, so it does not depend on the body or on this header.
  h.Add("Content-Type", kMultipart.Get("Content-Type"));
  auto up = Call("POST", up_target,
                 Multipart({{"files", "sent.bin", e2ee::testing::Str(sealed, "body"), ""}}), h);
  ASSERT_EQ(up.status, 200) << up.body;
  auto env = base::json::Parse(up.body);
  ASSERT_TRUE(env);
  // The reply is opened by the client too, so its envelope is passed on as a JSON value and the
  // plaintext that comes back is parsed once more.
  auto files = base::json::Parse(
      e2ee::testing::Str(client.Call({{"op", "decrypt"}, {"envelope", *env}}), "plaintext"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->at("files").as_array()[0].at("path").as_string(), "docs/sent.bin");
  EXPECT_TRUE(*base::ReadFile(At("proj/docs/sent.bin")) == sent);
}

}  // namespace
}  // namespace velnor::api
