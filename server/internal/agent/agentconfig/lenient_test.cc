/*
 * Tests the shared configuration file library by writing small files into a temporary directory,
 * passing them through the readers and writers, and comparing exact text or parsed values. The
 * YAML and .env cases also hand the written files to outside readers, PyYAML and dotenv, so that a
 * file must mean the same to other programs and not just to this package. The string helpers
 * (managed block, base URLs, model lists, TOML quoting) are checked from tables or single calls
 * without files.
 */
#include "server/internal/agent/agentconfig/lenient.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "server/internal/agent/agentconfig/provider.h"
#include "server/internal/agent/agentconfig/testing/check.h"
#include "server/internal/apperr/apperr.h"
#include "testing/testutil/file_permissions.h"
#include "testing/testutil/peer.h"

namespace velnor::agent::agentconfig {
namespace {

namespace json = boost::json;

// Gives each test its own temporary directory, so that file names such as bad.yml or out.yml can
// be reused between tests without clashing.
class LenientFilesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use dir_ without
  // checking it.
  void SetUp() override {
    auto d = base::TempDir::Create("agentconfig-lenient-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
  }
  std::string Path(const std::string& name) const { return dir_->path() + "/" + name; }
  // Returns the path, so that a call can stand as the argument of a reader. It uses
  // base::WriteFile and not the writers under test, and a failed write is recorded while the test
  // goes on.
  std::string Write(const std::string& name, const std::string& text) {
    EXPECT_TRUE(base::WriteFile(Path(name), text).has_value());
    return Path(name);
  }
  // Empty until SetUp, since creating the directory can fail.
  std::optional<base::TempDir> dir_;
};

TEST(JSONLikeNormalizeTest, TurnsHandWrittenJSONIntoStrictJSON) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\":1,\"b\":2}"},
      {"{/* spans\nlines */\"a\": 1}", "{\"a\":1}"},
      {"{\"u\": \"https://x.example//p/*q*/\"}", "{\"u\":\"https://x.example//p/*q*/\"}"},
      {"{'k': 'say \"hi\"'}", "{\"k\":\"say \\\"hi\\\"\"}"},
      {"{'k': 'it\\'s'}", "{\"k\":\"it's\"}"},
      {"{bare: 1, $x-y: {_z: [1, 2,],},}", "{\"bare\":1,\"$x-y\":{\"_z\":[1,2]}}"},
      {"{\"a\": 1} // cut", "{\"a\":1}"},
      // Text inside strings reaches the parser as written.
      {"{// c\n\"a\": \"a, b, ]\", b: 'x,y: z', \"c\": \"{k: 1,}\",}",
       "{\"a\":\"a, b, ]\",\"b\":\"x,y: z\",\"c\":\"{k: 1,}\"}"},
      {"{\"q\": \"say \\\", ]\", /* c */ \"r\": [1, , ]}", "{\"q\":\"say \\\", ]\",\"r\":[1]}"},
  };
  // The normalised text is parsed and written out again, so spacing does not count and the table
  // holds compact JSON. In the last row both commas of [1, , ] go, leaving [1].
  for (const auto& c : cases) {
    auto v = base::json::Parse(NormalizeJSONLikeConfig(c.in));
    ASSERT_TRUE(v.has_value()) << c.in << " -> " << NormalizeJSONLikeConfig(c.in);
    EXPECT_EQ(base::json::Write(*v), c.want) << c.in;
  }
  // A bare key that follows neither "{" nor "," stays bare.
  EXPECT_EQ(QuoteJSONLikeKeys("a: 1"), "a: 1");
  EXPECT_EQ(QuoteJSONLikeKeys("[b: 1]"), "[b: 1]");
  // An unclosed block comment takes the rest of the text with it; the space before it stays.
  EXPECT_EQ(StripJSONLikeComments("x /* open"), "x ");
  // For an unclosed string the opening quote is converted, the lone backslash at the end dropped
  // and no closing quote made up, which leaves text that strict JSON refuses.
  EXPECT_EQ(ReplaceSingleQuotedStrings("'a\\"), "\"a");
}

TEST_F(LenientFilesTest, ReadJSONObjectAcceptsWhatPeopleWrite) {
  EXPECT_TRUE(ReadJSONObject(Path("missing.json"))->empty());
  EXPECT_TRUE(ReadJSONObject(Write("blank.json", " \n\t"))->empty());
  EXPECT_TRUE(ReadJSONObject(Write("null.json", "null"))->empty());
  // One file joins a byte-order mark, a comment, a bare key, single quotes and trailing commas, so
  // the steps must also work together.
  auto obj =
      ReadJSONObject(Write("bom.jsonc", "\xEF\xBB\xBF{\n  // c\n  a: 'x',\n  \"b\": [1,],\n}"));
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ(base::json::Write(*obj), "{\"a\":\"x\",\"b\":[1]}");

  // The array and the string are valid JSON but no objects, while {a b} stays invalid even after
  // normalising.
  for (const char* bad : {"[1, 2]", "{a b}", "\"text\""}) {
    const std::string p = Write("bad.json", bad);
    auto r = ReadJSONObject(p);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("parse " + p + ": ")) << r.error().Message();
  }
}

TEST_F(LenientFilesTest, WritersReplaceThroughASiblingAndKeepTheMode) {
  // Neither sub nor sub/dir exists yet, so the write has to create both.
  const std::string p = Path("sub/dir/settings.json");
  ASSERT_TRUE(
      WriteJSONObject(p, json::object{{"z", 1}, {"a", "<&>"}, {"m", json::object()}}, 0600));
  // z is given first and comes out last, which shows the sorting by key.
  EXPECT_EQ(testutil::ContentOrError(p),
            "{\n  \"a\": \"\\u003c\\u0026\\u003e\",\n  \"m\": {},\n  \"z\": 1\n}\n");
  EXPECT_EQ(testutil::PermissionBits(p), 0600u);
  // The file now has another mode than the 0600 passed below, so 0640 afterwards proves that the
  // existing mode wins.
  ASSERT_TRUE(base::Chmod(p, 0640));
  ASSERT_TRUE(WriteTextFile(p, "{}\n", 0600));
  EXPECT_EQ(testutil::PermissionBits(p), 0640u);
  // Nothing but the file is left in its directory.
  auto entries = base::ReadDir(Path("sub/dir"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
  // A link to the configuration stays a link; the file it names gets the text.
  ASSERT_TRUE(base::WriteFile(Path("real.toml"), "old"));
  ASSERT_EQ(::symlink(Path("real.toml").c_str(), Path("link.toml").c_str()), 0);
  ASSERT_TRUE(WriteTextFile(Path("link.toml"), "new\n", 0600));
  // Lstat looks at the link itself; a rename over link.toml would have turned it into a plain
  // file.
  EXPECT_TRUE(base::Lstat(Path("link.toml"))->is_symlink);
  EXPECT_EQ(testutil::ContentOrError(Path("real.toml")), "new\n");
}

TEST_F(LenientFilesTest, WriteFailureIsClassifiedAndLeavesTheOldFile) {
  // A plain file stands where the directory is needed, so creating the directory fails before any
  // text is written.
  ASSERT_TRUE(base::WriteFile(Path("blocker"), "x"));
  auto st = WriteTextFile(Path("blocker/f.json"), "{}", 0600);
  ASSERT_FALSE(st.has_value());
  const apperr::Error* classified = base::As<apperr::Error>(st.error());
  ASSERT_NE(classified, nullptr) << st.error().Message();
  EXPECT_EQ(classified->op, "mkdir");
  // The error names the directory that could not be made, not the file that was asked for.
  EXPECT_EQ(classified->path, Path("blocker"));
  // Root passes permission checks, so a read-only directory would not stop its write.
  if (::geteuid() != 0) {
    ASSERT_TRUE(base::MkdirAll(Path("ro")));
    const std::string f = Write("ro/f.json", "{\"keep\": 1}");
    // f.json itself stays writable: what the directory refuses is the creation of the temporary
    // sibling, so the old content must survive.
    ASSERT_TRUE(base::Chmod(Path("ro"), 0500));
    EXPECT_FALSE(WriteTextFile(f, "{}", 0600).has_value());
    EXPECT_EQ(testutil::ContentOrError(f), "{\"keep\": 1}");
    // Write permission is given back so that the directory's content can be deleted afterwards.
    ASSERT_TRUE(base::Chmod(Path("ro"), 0700));
  }
}

TEST_F(LenientFilesTest, YAMLKeepsTypesAndEveryReaderAgrees) {
  const std::string in =
      Write("in.yml",
            "# comment\nn: 7\nf: 0.5\nt: true\nz: ~\nq: \"007\"\nyes_word: \"yes\"\n"
            "s: plain text\nlist:\n  - a\n  - {k: v}\nnested: {a: {b: []}}\n"
            "url: http://127.0.0.1:1/v1\nmulti: \"a\\nb\"\nempty: \"\"\n");
  auto m = ReadYAMLMap(in);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  // The types are checked before the rewrite: unquoted scalars get YAML types, while the quoted
  // 007 must stay text and not become the number 7.
  EXPECT_TRUE(m->at("n").is_int64());
  EXPECT_TRUE(m->at("f").is_double());
  EXPECT_TRUE(m->at("t").is_bool());
  EXPECT_TRUE(m->at("z").is_null());
  EXPECT_EQ(m->at("q"), "007");
  const std::string out = Path("out.yml");
  ASSERT_TRUE(WriteYAMLMap(out, *m, 0600));
  EXPECT_EQ(testing::YAMLProblem(out), "");
  // PyYAML reads YAML 1.1 (yes is a boolean there): the written file still holds the texts.
  EXPECT_EQ(testing::YAMLAsJSON(out), testing::YAMLAsJSON(in));
  auto again = ReadYAMLMap(out);
  ASSERT_TRUE(again.has_value());
  // Boost.JSON compares objects without regard to member order, so the writer's sorting cannot
  // cause a difference here.
  EXPECT_EQ(*again, *m);
  // The layout is checked on its own, since the value comparisons above would accept other
  // indentation too.
  EXPECT_NE(testutil::ContentOrError(out).find("nested:\n    a:\n        b: []\n"),
            std::string::npos)
      << testutil::ContentOrError(out);

  EXPECT_TRUE(ReadYAMLMap(Path("none.yml"))->empty());
  EXPECT_TRUE(ReadYAMLMap(Write("null.yml", "~\n"))->empty());
  // The first text is valid YAML with a sequence at the top, the second does not parse; both must
  // give the same kind of error.
  for (const char* bad : {"- a\n- b\n", "a: [unclosed\n"}) {
    const std::string p = Write("bad.yml", bad);
    auto r = ReadYAMLMap(p);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("parse " + p + ": ")) << r.error().Message();
  }
}

// A rewrite of a file that other programs read with YAML 1.1 (PyYAML) or 1.2 readers: what the
// writer did not touch keeps its meaning for both, and the file stays readable whatever the
// texts hold.
TEST_F(LenientFilesTest, YAMLRewriteKeepsTheMeaningForEveryReader) {
  // Many entries are chosen for where readers differ: to YAML 1.1, yes and on are booleans, 012 is
  // octal 10 and 1:30 is sexagesimal 90, but not to the core schema. Merge keys, control
  // characters, odd keys and explicit tags test what a plain JSON value cannot express.
  const std::string in =
      Write("in.yml",
            "base: &b\n  shared: 1\n  over: base\nuse:\n  <<: *b\n  over: own\n"
            "many:\n  <<: [*b, {extra: x}]\n"
            "date: 2024-01-01\nstamp: 2024-01-01 10:20:30Z\ntiny: 1e-7\nbig: 1.0e+21\n"
            "word: yes\nswitch: on\noctal: 012\nunder: 1_000\nsexa: 1:30\nhex: 0x1F\n"
            "quoted: \"2024-01-01\"\nnull_word: ~\ntitle: True\n"
            "ctl: \"a\\x7Fb\\x80c\\x85d\\u2028e\\uFFFEf\\uFFFFg\\x01h\"\n"
            "plain words: keep me\nkeys:\n  1: number\n  yes: word\n  \"no\": quoted\n"
            // Explicit tags: a reader types these by their tags, not by their kinds.
            "bin: !!binary |\n  R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=\n"
            "one: !!float 1\nfruit: !!set {apple, \"pear, ripe\"}\n"
            "steps: !!omap\n  - first: 1\n  - second: [a, {b: yes}]\n"
            "tagged:\n  inner: !!binary aGVsbG8=\n  list: [!!float 2, !!str 3, plain]\n"
            "  pairs: !!pairs [a: 1, a: 2]\n");
  // This reader keeps ambiguous scalars as marked text, so m is fit for writing back; the values
  // checked further down come from the plain reader.
  auto m = ReadYAMLMapToRewrite(in);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  (*m)["added"] = json::object{{"f", 1e-7}, {"g", 1e21}, {"h", 2.0}};
  const std::string out = Path("out.yml");
  ASSERT_TRUE(WriteYAMLMap(out, *m, 0600));
  const std::string text = testutil::ContentOrError(out);
  ASSERT_EQ(testing::YAMLProblem(out), "") << text;
  // YAML 1.1: PyYAML reads the same document, and the added floats as floats.
  auto py_in = base::json::Parse(testing::YAMLAsJSON(in));
  auto py_out = base::json::Parse(testing::YAMLAsJSON(out));
  ASSERT_TRUE(py_in && py_out) << testing::YAMLAsJSON(out);
  // The added member is copied out before it is erased, so that what remains must equal the input
  // exactly.
  json::object added = py_out->as_object().at("added").as_object();
  py_out->as_object().erase("added");
  EXPECT_EQ(*py_out, *py_in) << text;
  // PyYAML would read a bare 1e-7 as text and 2 as an integer, so this fails unless the floats are
  // written in a form that YAML 1.1 also takes for floats.
  EXPECT_EQ(added, (json::object{{"f", 1e-7}, {"g", 1e21}, {"h", 2.0}})) << text;
  // YAML 1.2: this package's reader (core schema, merge keys applied) agrees with itself.
  auto core_in = ReadYAMLMap(in);
  auto core_out = ReadYAMLMap(out);
  ASSERT_TRUE(core_in && core_out);
  core_out->erase("added");
  EXPECT_EQ(*core_out, *core_in) << text;
  // use inherits shared from the anchored mapping, and its own over wins against the merged one.
  EXPECT_EQ(core_in->at("use").at("shared"), 1);
  EXPECT_EQ(core_in->at("use").at("over"), "own");
  // extra stands in the second mapping of the merge list, so the list must be applied past its
  // first item.
  EXPECT_EQ(core_in->at("many").at("extra"), "x");
  // The core schema has no date type, so a date is plain text to this reader.
  EXPECT_EQ(core_in->at("date"), "2024-01-01");
  // The core comparison alone would not show that the tags are still written, hence the search in
  // the text.
  for (const char* tag : {"!!binary", "!!float", "!!set", "!!omap", "!!pairs"}) {
    EXPECT_NE(text.find(tag), std::string::npos) << tag << "\n" << text;
  }
  // A secret under a tagged collection still goes from an export.
  const std::string filtered =
      WithoutSecrets("c.yaml", "p: !!omap [{apiKey: s1, name: kept}]\nq: !!set {x}\n");
  // The secret sits in a mapping inside a tagged list; its member goes, while the neighbour name
  // stays.
  EXPECT_EQ(filtered.find("s1"), std::string::npos) << filtered;
  EXPECT_NE(filtered.find("name: kept"), std::string::npos) << filtered;
  // Keys that are no texts to some reader stay as written.
  EXPECT_NE(text.find("\nkeys:\n    1: number\n    \"no\": quoted\n    yes: word\n"),
            std::string::npos)
      << text;

  // Texts the writer itself puts in, with characters a YAML stream may not hold raw.
  const std::string nasty =
      "a\x7f b\xc2\x80\xc2\x85 c\xe2\x80\xa8\xef\xbf\xbe\xef\xbf\xbf\x1b\t\"\\";
  // The same text serves as value and as key, because both positions must escape it.
  ASSERT_TRUE(WriteYAMLMap(out, json::object{{"k", nasty}, {nasty, "v"}}, 0600));
  ASSERT_EQ(testing::YAMLProblem(out), "") << testutil::ContentOrError(out);
  auto back = base::json::Parse(testing::YAMLAsJSON(out));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (json::object{{"k", nasty}, {nasty, "v"}}));
  // This package's reader must undo the escapes just as PyYAML does.
  EXPECT_EQ(*ReadYAMLMap(out), (json::object{{"k", nasty}, {nasty, "v"}}));
}

// A key longer than a plain or quoted key may be (1,024 characters before its ":") is written
// in the explicit form ("? key"), at the top, nested and as a list item's first key, so that the
// file still reads back, to this reader and to PyYAML; a key of the limit stays as it was.
TEST_F(LenientFilesTest, YAMLKeysBeyondTheImplicitLimitAreWrittenExplicit) {
  // The two keys differ by one character, which fixes the exact boundary: 1024 stays implicit,
  // 1025 does not.
  const std::string at_limit(1024, 'k');
  const std::string beyond(1025, 'k');
  const std::string wide = std::string(400, 'w') + "\xc3\xa9";  // 401 characters, 402 bytes
  // Three copies make 1203 characters in 1206 bytes, past the limit by either count.
  const std::string wide_beyond = wide + wide + wide;
  const std::vector<std::pair<std::string, json::object>> cases = {
      {"top", json::object{{beyond, "v"}, {"short", 1}}},
      {"at the limit", json::object{{at_limit, "v"}}},
      {"beyond in characters", json::object{{wide_beyond, json::object{{"a", "b"}}}}},
      {"nested", json::object{{"outer", json::object{{beyond, json::array{1, 2}}}}}},
      {"list item",
       json::object{{"l", json::array{json::object{{beyond, "x"}, {"y", json::object{}}}}}}},
      {"a key that needs quotes", json::object{{std::string(1100, ':'), nullptr}}},
  };
  for (const auto& [what, obj] : cases) {
    const std::string out = Path("long.yml");
    ASSERT_TRUE(WriteYAMLMap(out, obj, 0600)) << what;
    const std::string text = testutil::ContentOrError(out);
    auto back = ReadYAMLMap(out);
    ASSERT_TRUE(back.has_value()) << what << ": " << back.error().Message() << "\n" << text;
    EXPECT_EQ(*back, obj) << what;
    EXPECT_EQ(testing::YAMLProblem(out), "") << what << "\n" << text;
    // A "? " in the text is the sign of the explicit form; the key at the limit must do without
    // it.
    EXPECT_EQ(text.find("? ") != std::string::npos, what != "at the limit") << what;
  }
  // Files the reader takes whose rewrite wrote what the reader then refused: a long key, and one
  // in a tagged mapping, which a rewrite keeps in flow style.
  for (const std::string& file :
       {":\n" + std::string(1021, ':') + "\"", "m: !!set {? " + beyond + "}\n"}) {
    // The file is decoded for rewriting, with marks and tags kept, while its encoded text is read
    // back below by the plain reader.
    auto kept = DecodeYAMLMapToRewrite(file);
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    auto encoded = EncodeYAMLMap(*kept);
    ASSERT_TRUE(encoded.has_value());
    auto again = DecodeYAMLMap(*encoded);
    ASSERT_TRUE(again.has_value()) << again.error().Message() << "\n" << *encoded;
    // Both sides go through the plain reader, so no marks get in the way and the comparison is one
    // of meaning.
    EXPECT_EQ(*again, *DecodeYAMLMap(file));
    EXPECT_EQ(testing::YAMLProblem(Write("again.yml", *encoded)), "") << *encoded;
  }
}

TEST(ManagedBlockTest, BlockAlwaysEndsTheFile) {
  // B carries a line feed that substr(0, 3) cuts off again below, so the marker passed is "# B".
  const std::string B = "# B\n", E = "# E";
  struct Case {
    const char* existing;
    const char* want;
  } cases[] = {
      {"", "# B\nnew\n# E\n"},
      {"a = 1\r\n\r\n\r\n", "a = 1\n\n# B\nnew\n# E\n"},
      {"a\n\n# B\nold\n# E\n\nb\n", "a\n\nb\n\n# B\nnew\n# E\n"},
      {"# B\nold\n# E\nb", "\n\nb\n\n# B\nnew\n# E\n"},
      {"a\n# B\nno end\n", "a\n# B\nno end\n\n# B\nnew\n# E\n"},
  };
  // The block is passed with two final line feeds and must end the file with one. In the fourth
  // row the old block stands first, and its removal leaves two line feeds before b. In the last
  // row the begin marker has no end marker, so nothing is removed.
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceManagedBlock(c.existing, "# B\nnew\n# E\n\n", B.substr(0, 3), E), c.want)
        << c.existing;
  }
  // An unterminated begin marker is swallowed by the next replacement.
  std::string once = ReplaceManagedBlock("a\n# B\nno end\n", "# B\nx\n# E", "# B", "# E");
  // once holds the unclosed marker followed by a complete block. This call removes from the first
  // "# B" to the first "# E", so the line "no end" is lost with it.
  EXPECT_EQ(ReplaceManagedBlock(once, "# B\ny\n# E", "# B", "# E"), "a\n\n# B\ny\n# E\n");
}

TEST(SimpleEnvTest, ParsesAndFormatsKeyValueLines) {
  // The later A wins, B loses both layers of quotes, and "export " stays part of the name. "=bad"
  // has no name and is skipped, D keeps its trailing comment as value, and E stays with an empty
  // value.
  EnvVars v = ParseSimpleEnv(
      "# c\r\nA=\"two words\"\n B = '\"x\"' \nexport C=1\n=bad\nnoeq\nD=v # kept\nA=later\nE=\n");
  EXPECT_EQ(v,
            (EnvVars{{"A", "later"}, {"B", "x"}, {"export C", "1"}, {"D", "v # kept"}, {"E", ""}}));
  // Values are trimmed on the way out, and c, being blank, gets no line.
  EXPECT_EQ(FormatSimpleEnv({{"b", " two words "}, {"a", "1"}, {"c", "  "}}), "a=1\nb=two words\n");
  EXPECT_EQ(FormatSimpleEnv({}), "");
}

// The rewrite changes the named variables only; dotenv reads every other line as before, and
// the new values as given, whatever they hold.
TEST_F(LenientFilesTest, EnvRewriteKeepsWhatDotenvReads) {
  VELNOR_REQUIRE_PEER(testing::MissingDotenv().empty(), testing::MissingDotenv());
  const std::string before =
      Write("before.env",
            "# models\nMODEL=\"pro # fast\"\nexport SHELLY='a \"b\"'\nPLAIN=x # note\nKEY=old\n"
            "KEY=older\n\nGONE=1\n");
  // KEY stands on two lines of the file, GONE is removed by its blank value, and the others are
  // appended. The values hold what quoting must protect: spaces, "#", and both kinds of quotes at
  // once.
  const EnvVars updates{{"KEY", "k #1 'q'"},
                        {"NEW", "two words"},
                        {"URL", "http://h:1/v1?a=b"},
                        {"GONE", ""},
                        {"BOTH", "it's \"x\""}};
  const std::string text = RewriteSimpleEnv(testutil::ContentOrError(before), updates);
  const std::string after = Write("after.env", text);
  // Output that is not JSON is stored under "!", so that a failed comparison shows what the dotenv
  // reader printed.
  auto read = [](const std::string& path) {
    auto v = base::json::Parse(testing::DotenvAsJSON(path));
    return v ? v->as_object() : json::object{{"!", testing::DotenvAsJSON(path)}};
  };
  // The expectation starts from dotenv's own reading of the old file, with the updates laid over
  // it, so untouched lines are compared by meaning as well.
  json::object want = read(before);
  want.erase("GONE");
  for (const auto& [k, v] : updates) {
    if (!v.empty()) want[k] = v;
  }
  EXPECT_EQ(read(after), want) << text;
  // Lines that no update names must come back byte for byte, with comment, quotes and export.
  EXPECT_TRUE(text.starts_with("# models\nMODEL=\"pro # fast\"\nexport SHELLY='a \"b\"'\n"))
      << text;
  // Our own reader agrees on the values it can hold.
  EXPECT_EQ(ParseSimpleEnv(text).at("NEW"), "two words");
  // A blank value for a variable the file lacks appends nothing.
  EXPECT_EQ(RewriteSimpleEnv("", {{"A", "1"}, {"B", ""}}), "A=1\n");
}

TEST(BaseURLFormsTest, EachProtocolGetsItsForm) {
  // The function is part of the row, so helpers with the same signature share one loop.
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {AnthropicBaseURL, "https://a.example/v1/", "https://a.example"},
      {AnthropicBaseURL, "https://a.example/v1/v1", "https://a.example/v1"},
      {AnthropicBaseURL, "https://a.example/V1", "https://a.example/V1"},
      {GeminiModelsBaseURL, "https://g.example/v1beta/", "https://g.example/v1beta"},
      {GeminiModelsBaseURL, "https://g.example/v1", "https://g.example/v1/v1beta"},
      {OpenAIModelsBaseURL, "https://o.example/v1/", "https://o.example/v1"},
      {OpenAIModelsBaseURL, "https://o.example", "https://o.example/v1"},
  };
  // One final /v1 goes at most, so /v1/v1 keeps the first, and case counts: /V1 stays.
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  // No active protocol is set yet, so the first listed one decides: the slash goes and /v1beta is
  // added after the /v1.
  Provider p{.base_url = "https://p.example/v1/", .protocols = {"gemini-compatible"}};
  EXPECT_EQ(PiAgentBaseURL(p), "https://p.example/v1/v1beta");
  // The active protocol now outranks the listed one, and the Anthropic form drops /v1.
  p.active_protocol = "anthropic-compatible";
  EXPECT_EQ(PiAgentBaseURL(p), "https://p.example");
  // The OpenAI form keeps the /v1 that is there and adds no second one.
  p.active_protocol = "openai-compatible";
  EXPECT_EQ(PiAgentBaseURL(p), "https://p.example/v1");
}

TEST(ModelListsTest, SkipBlankModels) {
  // " a " and "a" are one name after trimming: the array keeps both entries, while the object can
  // hold the key just once.
  const std::vector<std::string> models{" a ", "", "b", "a"};
  EXPECT_EQ(base::json::Write(ModelArray(models)),
            "[{\"id\":\"a\",\"name\":\"a\"},{\"id\":\"b\",\"name\":\"b\"},{\"id\":\"a\",\"name\":"
            "\"a\"}]");
  EXPECT_EQ(base::json::Write(ModelObject(models)),
            "{\"a\":{\"name\":\"a\"},\"b\":{\"name\":\"b\"}}");
  EXPECT_EQ(base::json::Write(ModelArray({})), "[]");
}

TEST(TomlQuoteTest, UsesTomlEscapesOnly) {
  // The string holds 15 bytes, the last three of them one character. The byte 0xff is not valid
  // UTF-8 and comes out as the replacement character, while line feed and tab get their short
  // escapes.
  const std::string nasty = std::string("a\"b\\c\x07\x0b\x1b\x7f\xff\n\t\xe4\xb8\xad", 15);
  EXPECT_EQ(TomlQuote(nasty),
            "\"a\\\"b\\\\c\\u0007\\u000B\\u001B\\u007F\xef\xbf\xbd\\n\\t\xe4\xb8\xad\"");
  std::string back;
  ASSERT_TRUE(TomlUnquote(TomlQuote("x\x01y"), &back));
  EXPECT_EQ(back, "x\x01y");
  // Letters, digits, "-" and "_" can stand bare; a space forces quotes.
  EXPECT_EQ(TomlKey("my-key_1"), "my-key_1");
  EXPECT_EQ(TomlKey("my key"), "\"my key\"");
  // TOML allows an empty key only in quotes.
  EXPECT_EQ(TomlKey(""), "\"\"");
  // The \x41 escape is refused and not read as the letter A.
  EXPECT_FALSE(TomlUnquote("\"\\x41\"", &back));
}

}  // namespace
}  // namespace velnor::agent::agentconfig
