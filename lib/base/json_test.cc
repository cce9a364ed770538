/*
 * Pins down how the JSON layer reads text into Boost values, reads typed fields out of them, and
 * writes them back, by comparing exact output strings and exact error texts. The early tests go
 * through Parse, with MustParse as the shortcut where failure is not the point, then Write,
 * QuoteString or FormatNumber. Later ones cover the Get family and its loose counterparts, then
 * records mapped through Describe, and at the end the encoder and decoder that take a string in
 * pieces. The tests share no state, so they can run in any order. Because key order, number forms
 * and messages are compared byte for byte, a change to any of them in the library shows up here.
 */
#include "lib/base/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/format.h"
#include "lib/base/json_mapping.h"
#include "lib/base/json_quote.h"
#include "lib/base/json_text.h"
#include "lib/base/strings.h"

namespace velnor::base::json {
namespace {

namespace bj = boost::json;
using ::testing::ElementsAre;

// A parse failure is recorded without ending the test, and a null value is returned so that the
// caller can go on. The streamed message is evaluated only when the expectation fails, so error()
// is not called on a successful result.
bj::value MustParse(std::string_view text, ParseOptions opts = {}) {
  auto v = Parse(text, opts);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v ? *v : bj::value();
}

// The keys z, a, m are deliberately out of alphabetical order, so a reader or writer that sorted
// them would fail the comparison.
TEST(JsonTest, CompactRoundTripKeepsKeyOrder) {
  const std::string text =
      R"({"z":1,"a":{"y":[1,2,"x"],"b":null},"m":"x","e":[],"o":{},"t":true,"f":false})";
  EXPECT_EQ(Write(MustParse(text)), text);
}

TEST(JsonTest, IndentedLayout) {
  const bj::value v = MustParse(R"({"a":1,"b":[true,null],"c":{},"d":[],"e":{"f":"g"}})");
  EXPECT_EQ(WriteIndent(v), R"({
  "a": 1,
  "b": [
    true,
    null
  ],
  "c": {},
  "d": [],
  "e": {
    "f": "g"
  }
})");
  // The indent string is repeated once per level, so a tab gives two tabs before true inside b.
  // Empty containers stay on one line as {} and [], whatever the indent.
  EXPECT_EQ(Write(v, {.indent = "\t"}),
            "{\n\t\"a\": 1,\n\t\"b\": [\n\t\ttrue,\n\t\tnull\n\t],\n"
            "\t\"c\": {},\n\t\"d\": [],\n\t\"e\": {\n\t\t\"f\": \"g\"\n"
            "\t}\n}");
  EXPECT_EQ(WriteIndent(bj::value(bj::array{})), "[]");
  EXPECT_EQ(WriteIndent(bj::value("s")), "\"s\"");
}

// Sorting goes by byte value, so B (0x42) comes before a (0x61), and it reaches nested objects.
// The second write of the same value shows that the option affects the output only and leaves v in
// its own order.
TEST(JsonTest, SortedKeys) {
  const bj::value v = MustParse(R"({"b":1,"a":{"d":1,"c":2},"B":0})");
  EXPECT_EQ(Write(v, {.sort_keys = true}), R"({"B":0,"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(Write(v), R"({"b":1,"a":{"d":1,"c":2},"B":0})");
}

TEST(JsonTest, StringEscapes) {
  struct Case {
    std::string in, want, want_html;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"<a & b>", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"日本語 é", "\"日本語 é\"", "\"日本語 é\""},
      {"a\377b", R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // each bad byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  // Two inputs depend on how they are spelled. The control-character case passes its length of 6
  // because it begins with a NUL, which would otherwise end the string at once. The case with \377
  // uses octal because a hex escape would take the following b as one more digit.
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteString(c.in), c.want) << c.in;
    EXPECT_EQ(QuoteString(c.in, true), c.want_html) << c.in;
    // Writing a string value must give the same literal as quoting the text directly.
    EXPECT_EQ(Write(bj::value(c.in), {.escape_html = true}), c.want_html);
  }
  // Keys pass through the same rules.
  bj::object o;
  o["<k\xff>"] = 1;
  EXPECT_EQ(Write(o, {.escape_html = true}), R"({"\u003ck\ufffd\u003e":1})");
}

// Runs that need no escaping are skipped a word at a time: each byte that needs a look must be
// found wherever it falls against the words' edges, with the bytes around it copied whole.
TEST(JsonTest, EscapesAtEveryWordOffset) {
  struct Case {
    // The expected texts leave out the surrounding quotes, which are added in the comparisons
    // after the padding is put around them.
    std::string in, want, want_html;
  } cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {" ", " ", " "},  // the first byte that needs none
      {"\x7f", "\x7f", "\x7f"},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"é", "é", "é"},
      {"😀", "😀", "😀"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe4\xb8", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},  // a character cut off
      {"\u2028", "\\u2028", "\\u2028"},
  };
  for (const Case& c : cases) {
    // Offsets 0 to 25 run past three stretches of eight bytes, so the tested byte falls at each
    // position within such a stretch, and also after several that could be skipped whole.
    for (size_t at = 0; at <= 25; ++at) {
      // With 0 the tested bytes end the text, with 1 a single byte follows, and with 9 more than
      // eight bytes follow. A cut-off character is thus met both at the end of input and before
      // ordinary text.
      for (size_t after : {0, 1, 9}) {
        const std::string pre(at, 'a'), post(after, 'b');
        const std::string in = pre + c.in + post;
        EXPECT_EQ(QuoteString(in), "\"" + pre + c.want + post + "\"") << ::velnor::base::Quote(in);
        EXPECT_EQ(QuoteString(in, true), "\"" + pre + c.want_html + post + "\"")
            << ::velnor::base::Quote(in);
        // AppendQuotedValidUTF8 requires valid input, so the cases with broken bytes stop here.
        if (!ValidUTF8(in)) continue;
        // Text known to be valid gives the same literal without the UTF-8 checks.
        for (bool html : {false, true}) {
          // The output starts non-empty to show that the function appends and does not overwrite
          // what is there.
          std::string out = "x";
          AppendQuotedValidUTF8(out, in, html);
          EXPECT_EQ(out, "x" + QuoteString(in, html)) << ::velnor::base::Quote(in);
        }
      }
    }
  }
  // A long text of runs and escapes (past the size from which room is set aside up front).
  std::string in, want;
  // Each round adds 25 bytes plus the digits of i, so the input comes to 85,890 bytes. Every line
  // mixes plain runs, multi-byte characters, a bad byte and several kinds of escape.
  for (int i = 0; i < 3000; ++i) {
    in += "line " + std::to_string(i) + " \"q\" <a> \\ 中文 \xff\t";
    want += "line " + std::to_string(i) + " \\\"q\\\" \\u003ca\\u003e \\\\ 中文 \\ufffd\\t";
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(QuoteString(in, true) == "\"" + want + "\"");
  // The bad byte is replaced by valid characters, which meets the precondition of the unchecked
  // function. U+2029 is one of them, so there is still a multi-byte character to escape.
  std::string valid = ReplaceAll(in, "\xff", "\u2029é");
  std::string out;
  AppendQuotedValidUTF8(out, valid, true);
  EXPECT_TRUE(out == QuoteString(valid, true));
}

TEST(JsonTest, InvalidUTF8Input) {
  // The key ends in a lead byte directly before its closing quote. Only that byte may count as
  // bad: if the quote were taken as part of the character, the key would run on into the rest of
  // the object.
  const std::string text = "{\"msg\":\"ok \xff\xfe end\",\"k\xc3\":1}";
  EXPECT_FALSE(Parse(text).has_value());
  const bj::value v = MustParse(text, {.allow_invalid_utf8 = true});
  // Replacement is per byte, not per run: \xff\xfe becomes two escapes, and the \xc3 in the key
  // becomes one.
  const std::string out = Write(v);
  EXPECT_EQ(out, R"({"msg":"ok \ufffd\ufffd end","k\ufffd":1})");
  // What we write always parses strictly, and reads back as U+FFFD.
  const bj::value back = MustParse(out);
  EXPECT_EQ(back.at("msg").as_string(), "ok \uFFFD\uFFFD end");
}

TEST(JsonTest, LoneSurrogateEscapesReadAsReplacement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"t":"cut \ud83d"})", "cut \uFFFD"},
      {R"({"t":"\ude00 lone low"})", "\uFFFD lone low"},
      {R"({"t":"\ud83d\ude00 pair \ud83d"})", "😀 pair \uFFFD"},
      {R"({"t":"\\ud800 is text"})", "\\ud800 is text"},  // an escaped backslash, no escape
  };
  // In the third case the first two escapes form a pair and decode to one emoji, while the last
  // high half has no partner and becomes U+FFFD. Both can occur in one string, so the repair has
  // to look at each escape and its neighbour.
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    std::string t;
    ASSERT_TRUE(Get(v->as_object(), "t", &t));
    EXPECT_EQ(t, c.want) << c.in;
  }
  // The repair does not hide other faults.
  EXPECT_FALSE(Parse(R"({"t":"\ud83d",})").has_value());
}

TEST(JsonTest, DecodedStringsAreValidUTF8) {
  const bj::value v =
      MustParse("{\"s\":\"a\xff\",\"l\":[\"\xfe\"],\"m\":{\"k\xc3\":\"v\xe2\x82\"}}",
                {.allow_invalid_utf8 = true});
  // Typed reads give valid UTF-8 for plain strings, list elements, and both keys and values of
  // maps. The value ending in \xe2\x82 yields two replacement characters, one for each byte of the
  // unfinished character.
  const bj::object& o = v.as_object();
  std::string s;
  std::vector<std::string> l;
  std::map<std::string, std::string> m;
  ASSERT_TRUE(Get(o, "s", &s));
  ASSERT_TRUE(Get(o, "l", &l));
  ASSERT_TRUE(Get(o, "m", &m));
  EXPECT_EQ(s, "a\uFFFD");
  EXPECT_THAT(l, ElementsAre("\uFFFD"));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k\uFFFD", "v\uFFFD\uFFFD"}}));
}

// Whole numbers from the int64 minimum to the uint64 maximum keep all their digits, which a double
// could not do. One past that, 18446744073709551616, becomes a double and is written with its
// shortest digits padded by zeros: 18446744073709552000.
TEST(JsonTest, IntegersStayExact) {
  const std::string text = "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]";
  EXPECT_EQ(Write(MustParse(text)), text);
  bj::object o;
  o["min"] = std::numeric_limits<int64_t>::min();
  o["max"] = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(Write(o), R"({"min":-9223372036854775808,"max":18446744073709551615})");
  // Beyond uint64 the value is a float64, and is written as Go writes that float.
  EXPECT_EQ(Write(MustParse("18446744073709551616")), "18446744073709552000");
}

// Plain decimals are expected from 1e-6 up to just below 1e21, and exponents outside that range:
// 0.000001 stays plain while 1e-7 does not, and 1e20 is spelled out while 1e21 becomes 1e+21.
// Whole values lose their point, negative zero keeps its sign, and NaN and infinity turn into
// null.
TEST(JsonTest, FloatForms) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {1.5, "1.5"},
      {1.0, "1"},
      {100, "100"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {1e-10, "1e-10"},
      {-3e-100, "-3e-100"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {3.141592653589793, "3.141592653589793"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
    EXPECT_EQ(Write(bj::value(c.in)), c.want);
  }
  // The shortest form reads back as the same double.
  for (double d : {0.1 + 0.2, 1.0 / 3, 2.5e-8, 6.02214076e23}) {
    EXPECT_EQ(MustParse(FormatNumber(d)).to_number<double>(), d);
  }
}

TEST(JsonTest, OmitEmptyAndNullLists) {
  // The keys appear in the order of the calls, with the omitted ones leaving no trace.
  // PutIfPresent looks only at whether there is a value, so an empty string is still written,
  // unlike with PutIfNotEmpty. StringArrayOrNull likewise tells a missing list (null) from an
  // empty one ([]).
  bj::object o;
  PutIfNotEmpty(o, "empty", "");
  PutIfNotEmpty(o, "name", "x");
  PutIfNotEmpty(o, "no_tags", std::vector<std::string>{});
  PutIfNotEmpty(o, "tags", std::vector<std::string>{"a", "b"});
  PutIfNotEmpty(o, "no_meta", bj::object{});
  PutIfNonZero(o, "zero", 0);
  PutIfNonZero(o, "count", 3);
  PutIfTrue(o, "off", false);
  PutIfTrue(o, "on", true);
  PutIfPresent(o, "absent", std::nullopt);
  PutIfPresent(o, "blank", std::string());
  o["null_list"] = StringArrayOrNull(std::nullopt);
  o["empty_list"] = StringArrayOrNull(std::vector<std::string>{});
  o["list"] = StringArray({"x"});
  EXPECT_EQ(Write(o), R"({"name":"x","tags":["a","b"],"count":3,"on":true,"blank":"",)"
                      R"("null_list":null,"empty_list":[],"list":["x"]})");
}

TEST(JsonTest, GetReadsPresentValues) {
  const bj::value v =
      MustParse(R"({"s":"text","b":true,"i":-42,"u":18446744073709551615,"n":7,"d":2.5,"di":3,)"
                R"("list":["a",null,"c"],"opt":"","env":{"A":"1","B":null},"unknown":{"x":[1]},)"
                R"("nul":null})");
  const bj::object& o = v.as_object();
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  int n = 0;
  double d = 0, di = 0;
  // Starts with an element so that the check below proves a read replaces the list and does not
  // add to it.
  std::vector<std::string> list{"old"};
  std::optional<std::string> opt;
  std::map<std::string, std::string> env;
  ASSERT_TRUE(Get(o, "s", &s));
  ASSERT_TRUE(Get(o, "b", &b));
  ASSERT_TRUE(Get(o, "i", &i));
  ASSERT_TRUE(Get(o, "u", &u));
  ASSERT_TRUE(Get(o, "n", &n));
  ASSERT_TRUE(Get(o, "d", &d));
  ASSERT_TRUE(Get(o, "di", &di));
  ASSERT_TRUE(Get(o, "list", &list));
  ASSERT_TRUE(Get(o, "opt", &opt));
  ASSERT_TRUE(Get(o, "env", &env));
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(n, 7);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(di, 3.0);
  // A null inside a list or map reads as an empty string and keeps its place or key. This differs
  // from a null for the whole field, which leaves the target untouched.
  EXPECT_THAT(list, ElementsAre("a", "", "c"));
  EXPECT_EQ(opt, std::optional<std::string>(""));
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));

  // Absent and null keys leave the fields as they were.
  std::string keep = "keep";
  int64_t keep_i = 9;
  std::vector<std::string> keep_list{"k"};
  std::optional<std::string> keep_opt = "k";
  ASSERT_TRUE(Get(o, "missing", &keep));
  ASSERT_TRUE(Get(o, "nul", &keep));
  ASSERT_TRUE(Get(o, "nul", &keep_i));
  ASSERT_TRUE(Get(o, "nul", &keep_list));
  ASSERT_TRUE(Get(o, "nul", &keep_opt));
  EXPECT_EQ(keep, "keep");
  EXPECT_EQ(keep_i, 9);
  EXPECT_THAT(keep_list, ElementsAre("k"));
  EXPECT_EQ(keep_opt, "k");

  // A member of another kind gives a null pointer and not an error, as a missing one does, so
  // callers that must tell these apart cannot rely on the pointer alone.
  EXPECT_NE(GetObject(o, "unknown"), nullptr);
  EXPECT_EQ(GetObject(o, "list"), nullptr);
  EXPECT_NE(GetArray(o, "list"), nullptr);
  EXPECT_EQ(GetArray(o, "missing"), nullptr);
}

TEST(JsonTest, GetTypeErrors) {
  const bj::value v =
      MustParse(R"({"num":1,"str":"1","frac":1.5,"big":9223372036854775808,"neg":-1,"arr":[1],)"
                R"("obj":{},"huge":3000000000,"env":{"A":1}})");
  const bj::object& o = v.as_object();
  std::string s;
  // The scalars have no initial values because each read in the table fails and only its Status is
  // looked at. A case that succeeds and checks the target would need them set first.
  bool b;
  int64_t i;
  uint64_t u;
  int n;
  double d;
  std::vector<std::string> list;
  std::map<std::string, std::string> env;
  // The messages follow two patterns. A wrong kind names just the kind, while a number that does
  // not fit is quoted: 9223372036854775808 is one above the int64 maximum, and 3000000000 is above
  // what a 32-bit int holds. For lists and maps, a bad element is reported with the element type
  // string, but a wrong container with the whole type []string.
  struct Case {
    Status got;
    std::string want;
  } cases[] = {
      {Get(o, "num", &s), "json: cannot unmarshal number into field num of type string"},
      {Get(o, "str", &b), "json: cannot unmarshal string into field str of type bool"},
      {Get(o, "str", &i), "json: cannot unmarshal string into field str of type int64"},
      {Get(o, "frac", &i), "json: cannot unmarshal number 1.5 into field frac of type int64"},
      {Get(o, "big", &i),
       "json: cannot unmarshal number 9223372036854775808 into field big of type int64"},
      {Get(o, "neg", &u), "json: cannot unmarshal number -1 into field neg of type uint64"},
      {Get(o, "huge", &n), "json: cannot unmarshal number 3000000000 into field huge of type int"},
      {Get(o, "arr", &d), "json: cannot unmarshal array into field arr of type float64"},
      {Get(o, "obj", &list), "json: cannot unmarshal object into field obj of type []string"},
      {Get(o, "arr", &list), "json: cannot unmarshal number into field arr of type string"},
      {Get(o, "env", &env), "json: cannot unmarshal number into field env of type string"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
  auto as = AsObject(o.at("arr"), "session record");
  ASSERT_FALSE(as.has_value());
  EXPECT_EQ(as.error().Message(), "json: cannot unmarshal array into session record");
  EXPECT_TRUE(AsObject(v, "x").has_value());
}

TEST(JsonTest, ParseErrors) {
  // Besides broken syntax, the list holds text that a lenient reader might accept: a second value
  // after the first, single quotes, a trailing comma, and a raw newline inside a string.
  for (std::string_view bad :
       {"", "   ", "{\"a\":1", "[1,2]x", "{\"a\":1}{}", "{'a':1}", "[1,]", "nul", "\"a\nb\""}) {
    auto r = Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // Input that merely stops too early has its own message without an offset, unlike the errors
  // that point at a place in the text.
  EXPECT_EQ(Parse("{\"a\":").error().Message(), "unexpected end of JSON input");
  EXPECT_TRUE(Parse(" {\"a\":1} \n").has_value());
  auto obj = ParseObject("[1]");
  ASSERT_FALSE(obj.has_value());
  EXPECT_EQ(obj.error().Message(), "json: cannot unmarshal array into object");
  ASSERT_TRUE(ParseObject("{\"a\":1}").has_value());
}

TEST(JsonTest, DeepNesting) {
  // Reading recurses per level, so it stops at a depth that fits any thread's stack; deeper
  // input is refused with a clear error, however deep it goes.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  // Exactly kMaxDepth levels are still accepted, so the limit is inclusive.
  EXPECT_EQ(Write(MustParse(ok)), ok);
  // One level too many and about a million levels give the same message. Offsets count from zero,
  // so the bracket that opens level 1001 is at offset 1000, and the error is placed there however
  // much follows.
  for (size_t depth : {kMaxDepth + 1, size_t{1} << 20}) {
    const std::string too_deep = std::string(depth, '[') + std::string(depth, ']');
    auto v = Parse(too_deep);
    ASSERT_FALSE(v.has_value()) << depth;
    EXPECT_EQ(v.error().Message(), "invalid JSON at offset 1000: nested deeper than 1000 levels");
  }
}

TEST(JsonTest, WritingDeepValuesDoesNotRecurse) {
  // A value built in code can nest far deeper than any thread's stack would allow a recursive
  // writer to go.
  const size_t depth = 1 << 18;
  bj::value v = bj::object();
  // Builds from the inside out: each round moves the value so far into a new one-element array, so
  // nothing already nested is copied. The result is 262,144 arrays around one empty object.
  for (size_t i = 0; i < depth; ++i) {
    bj::array a;
    a.emplace_back(std::move(v));
    v = std::move(a);
  }
  const std::string text = Write(v, {.indent = ""});
  EXPECT_EQ(text, std::string(depth, '[') + "{}" + std::string(depth, ']'));
  // Freed one level at a time: Boost's destructor recurses.
  while (v.is_array()) {
    // The inner value has to be moved out before v is assigned. The array that the assignment then
    // destroys holds only a moved-from null, so its destructor has nothing to descend into.
    bj::value inner = std::move(v.get_array()[0]);
    v = std::move(inner);
  }
}

TEST(JsonTest, DoublesReadBackExactly) {
  // Every finite double written and read again is the same double.
  std::mt19937_64 rng(20240613);
  // Mismatches are counted and checked once at the end, so a broken formatter does not print up to
  // 20,000 failures. The fixed seed makes each run use the same numbers.
  int drifted = 0;
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random bits cover the whole range of exponents, including subnormal values. Patterns that
    // spell NaN or infinity are drawn again, since those have no JSON number.
    do {
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    const std::string text = FormatNumber(d);
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    // A whole number is written without a point, for example 1.0 as 1, and can come back as an
    // integer kind, so the value is converted when it is not held as a double.
    const double back = v->is_double() ? v->get_double() : v->to_number<double>();
    // The bytes are compared, which catches an error in the last bit. A zero that comes back with
    // the other sign is not counted.
    if (std::memcmp(&back, &d, sizeof d) != 0 && !(d == 0 && back == 0)) ++drifted;
  }
  EXPECT_EQ(drifted, 0);
  // Shortest forms that need every digit, and the ends of the range.
  for (const char* text : {"0.1", "2.2250738585072014e-308", "1.7976931348623157e+308", "5e-324",
                           "9007199254740993.5", "123456789.12345678"}) {
    // The texts have a fraction or an exponent, as get_double needs a value held as a double.
    // 9007199254740993.5 tests rounding: doubles are 2 apart there, so it must go to
    // 9007199254740994. Without the .5 it would be an exact tie and go to the even neighbour,
    // 9007199254740992.
    EXPECT_EQ(MustParse(text).get_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(JsonTest, NumbersBeyondTheDoubleRangeAreRefused) {
  // JSON cannot hold an infinity: such a number is an error, not a null later on.
  for (const char* text : {"1e400", "-1e400", "[1,2e999]", R"({"a":1.8e308})"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_THAT(v.error().Message(), ::testing::HasSubstr("out of range")) << text;
  }
  // The offset is the end of the number, not its start: 1e400 is five bytes long.
  EXPECT_EQ(Parse("1e400").error().Message(),
            "invalid JSON at offset 5: number 1e400 is out of range");
  // Too small a magnitude is zero, as Go reads it.
  EXPECT_EQ(MustParse("1e-400").get_double(), 0.0);
}

TEST(JsonTest, OptionalScalars) {
  auto obj = ParseObject(R"({"n":0,"b":false,"d":1.5,"i":7,"nul":null,"s":"x","frac":2.5})");
  ASSERT_TRUE(obj);
  // Two of the optionals start at 9 to show that a missing or null member leaves the old value and
  // does not clear it. The ones that start empty show that 0 and false count as present.
  std::optional<int64_t> n, absent_n = 9, null_n = 9;
  std::optional<bool> b;
  std::optional<double> d, from_int;
  ASSERT_TRUE(Get(*obj, "n", &n));
  ASSERT_TRUE(Get(*obj, "b", &b));
  ASSERT_TRUE(Get(*obj, "d", &d));
  ASSERT_TRUE(Get(*obj, "i", &from_int));
  ASSERT_TRUE(Get(*obj, "missing", &absent_n));
  ASSERT_TRUE(Get(*obj, "nul", &null_n));
  EXPECT_EQ(n, std::optional<int64_t>(0));
  EXPECT_EQ(b, std::optional<bool>(false));
  EXPECT_EQ(d, std::optional<double>(1.5));
  EXPECT_EQ(from_int, std::optional<double>(7));
  EXPECT_EQ(absent_n, std::optional<int64_t>(9));
  EXPECT_EQ(null_n, std::optional<int64_t>(9));

  std::optional<int64_t> bad_int;
  auto st = Get(*obj, "s", &bad_int);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal string into field s of type int64");
  EXPECT_FALSE(bad_int.has_value());
  // A fraction is refused for an integer field and not cut to 2. Only LooseInt and members marked
  // loose do that.
  EXPECT_FALSE(Get(*obj, "frac", &bad_int));
  std::optional<bool> bad_bool;
  EXPECT_FALSE(Get(*obj, "n", &bad_bool));
}

TEST(JsonTest, LooseReaders) {
  auto obj =
      ParseObject(R"({"s":"text","n":42,"neg":-3.9,"big":1e300,"u":18446744073709551615,"t":true,)"
                  R"("nul":null,"arr":[1]})");
  ASSERT_TRUE(obj);
  // The loose readers return a plain value with no Status: a missing member or one of another kind
  // gives an empty string, false or 0. A number is not turned into text, so LooseString of 42 is
  // empty.
  EXPECT_EQ(LooseString(*obj, "s"), "text");
  EXPECT_EQ(LooseString(*obj, "n"), "");
  EXPECT_EQ(LooseString(*obj, "missing"), "");
  EXPECT_TRUE(LooseBool(*obj, "t"));
  EXPECT_FALSE(LooseBool(*obj, "s"));
  EXPECT_FALSE(LooseBool(*obj, "nul"));
  EXPECT_EQ(LooseInt(*obj, "n"), 42);
  // Fractions are cut toward zero, so -3.9 becomes -3 and not -4. Values above the int64 range
  // stop at its maximum, whether they were read as a double (1e300) or as a uint64.
  EXPECT_EQ(LooseInt(*obj, "neg"), -3);
  EXPECT_EQ(LooseInt(*obj, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(LooseInt(*obj, "u"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(LooseInt(*obj, "s"), 0);
  EXPECT_EQ(LooseInt(*obj, "arr"), 0);
}

TEST(JsonTest, SortKeysDeepReachesNestedObjects) {
  auto v = Parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":null})");
  ASSERT_TRUE(v);
  // Works in place and goes through arrays too: the object inside the list under a is sorted,
  // while the order of list elements is left alone.
  SortKeysDeep(*v);
  EXPECT_EQ(Write(*v), R"({"a":null,"b":{"a":[{"x":2,"y":1}],"z":1}})");

  auto shallow = ParseObject(R"({"b":{"z":1,"a":2},"a":1})");
  ASSERT_TRUE(shallow);
  // SortedKeys orders the top level only, so the inner object keeps z before a.
  EXPECT_EQ(Write(SortedKeys(*shallow)), R"({"a":1,"b":{"z":1,"a":2}})");
}

// The member rules for lenient payloads and raw members: objects kept even when empty, raw text
// with its keys sorted, and lists and optionals that drop values of another kind.
struct LenientItem {
  std::string name;
};
// One description serves both directions: DecodeText and EncodeText each work through it with
// their own V. With loose, a name of another kind, such as 5, leaves the string empty and does not
// fail the record.
template <class V>
void Describe(V& v, LenientItem& r) {
  v.Field("name", r.name, {.loose = true});
}
struct LenientRecord {
  Value kept;
  Value dropped;
  // Starts as the JSON text for null, which is also what a null member is expected to give.
  std::string raw = "null";
  std::vector<std::string> texts;
  std::vector<LenientItem> items;
  std::optional<std::string> title;
  std::optional<int64_t> count;
};
// The order of the calls is the order of the keys in the encoded text. A member without drop_other
// stays strict about its kind, as kept does, where an array is an error.
template <class V>
void Describe(V& v, LenientRecord& r) {
  v.IfPresent("kept", r.kept, {.object = true, .keep_empty = true});
  v.IfPresent("dropped", r.dropped, {.object = true});
  v.Field("raw", r.raw, {.raw = true, .keep_null = true, .sort_keys = true});
  v.Field("texts", r.texts, {.loose = true, .drop_other = true});
  v.Field("items", r.items, {.loose = true, .drop_other = true});
  v.IfPresent("title", r.title, {.drop_other = true});
  v.IfPresent("count", r.count, {.loose = true, .drop_other = true});
}

TEST(JsonMappingTest, KeptObjectsSortedRawAndDroppedKinds) {
  LenientRecord r;
  ASSERT_TRUE(
      DecodeText(R"({"kept":{},"dropped":{},"raw":{"b":{"d":1,"c":2},"a":[{"z":0,"y":1}]},)"
                 R"("texts":["a",1,null,"b",{}],"items":[{"name":"x"},"y",null,{"name":5}],)"
                 R"("title":7,"count":12.9})",
                 &r));
  ASSERT_TRUE(r.kept.present());
  EXPECT_EQ(r.kept.Text(), "{}");
  EXPECT_FALSE(r.dropped.present());
  EXPECT_EQ(r.raw, R"({"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}})");
  EXPECT_THAT(r.texts, ElementsAre("a", "b"));
  // The list had four elements. The string and the null are dropped as not being objects, while
  // the object with a numeric name stays, with its name empty.
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "x");
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_FALSE(r.title.has_value());
  EXPECT_EQ(r.count, std::optional<int64_t>(12));
  // Encoding shows what decoding kept: dropped is missing because an empty object without
  // keep_empty counts as absent, and title because its number was discarded.
  EXPECT_EQ(*EncodeText(r),
            R"({"kept":{},"raw":{"a":[{"y":1,"z":0}],"b":{"c":2,"d":1}},"texts":["a","b"],)"
            R"("items":[{"name":"x"},{"name":""}],"count":12})");

  // Here the containers themselves have the wrong kind: a string for texts and an object for items
  // give empty lists. The quoted 5 is not converted, so count stays empty, whereas an empty title
  // is a real value.
  LenientRecord other;
  ASSERT_TRUE(DecodeText(R"({"raw":null,"texts":"a","items":{},"title":"","count":"5"})", &other));
  EXPECT_EQ(other.raw, "null");
  EXPECT_TRUE(other.texts.empty());
  EXPECT_TRUE(other.items.empty());
  EXPECT_EQ(other.title, std::optional<std::string>(""));
  EXPECT_FALSE(other.count.has_value());
  // Strict members still fail on another kind.
  EXPECT_EQ(DecodeText(R"({"kept":[1]})", &other).error().Message(),
            "json: cannot unmarshal array into field kept of type object");
}

TEST(JsonTest, ValueMembersInKeyOrder) {
  Value v;
  v.SetString("zeta", "z");
  v.Set("mid", bj::object{{"y", 1}, {"x", 2}});
  v.SetBool("alpha", true);
  std::vector<std::string> seen;
  // ForEach and ToObject visit the members by sorted key, while Text keeps the order in which they
  // were set. Code that compares or stores the output must not mix the two.
  v.ForEach([&](const std::string& k, const bj::value& member) {
    seen.push_back(k + "=" + Write(member));
  });
  EXPECT_THAT(seen, ElementsAre("alpha=true", R"(mid={"y":1,"x":2})", R"(zeta="z")"));
  // Only the value's own members are ordered; the original keeps its order.
  EXPECT_EQ(Write(v.ToObject()), R"({"alpha":true,"mid":{"y":1,"x":2},"zeta":"z"})");
  EXPECT_EQ(v.Text(), R"({"zeta":"z","mid":{"y":1,"x":2},"alpha":true})");
  EXPECT_EQ(Write(Value().ToObject()), "{}");
  // A value that is not an object has no members, so ToObject gives an empty object and not an
  // error.
  EXPECT_EQ(Write(Value(bj::value(3)).ToObject()), "{}");
}

TEST(JsonTest, TypeErrorOfAWholeValue) {
  // An empty field name switches the wording from "field ... of type" to "value of type".
  EXPECT_EQ(TypeError(MustParse("[]"), "", "[]string").Message(),
            "json: cannot unmarshal array into value of type []string");
  EXPECT_EQ(TypeError(MustParse("1"), "n", "string").Message(),
            "json: cannot unmarshal number into field n of type string");
}

TEST(JsonTest, FirstValueOnlyIgnoresWhatFollows) {
  auto v = Parse(R"({"a":1} {"b":2} junk)", {.first_value_only = true});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Reading stops after the first complete value, so the junk behind it is not checked at all. A
  // first value that is itself cut short still fails.
  EXPECT_EQ(Write(*v), R"({"a":1})");
  EXPECT_FALSE(Parse(R"({"a":1} junk)").has_value());
  EXPECT_FALSE(Parse(R"({"a":)", {.first_value_only = true}).has_value());
}

// A text escaped in pieces is the text escaped whole (less its quotes), and decoded in pieces it
// is the text again, wherever the pieces are cut: inside a character, inside an escape, and
// with bytes that are not UTF-8 (escaped and decoded as U+FFFD, as the whole text is).
TEST(JsonStringPiecesTest, EscapedAndDecodedInPiecesAsWhole) {
  // The last text has eight bad bytes: C3, E2, 82, FF, FE, and the F0 9F 98 of an unfinished
  // character at the very end. Those last three can be judged only when Finish says that nothing
  // more follows.
  const std::string texts[] = {
      std::string("plain ascii <b>&amp;</b> \"quoted\" \\back\\ \n\t\x01 end"),
      std::string("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8 line sep"),
      std::string("bad \xC3 \xE2\x82 \xFF\xFE tail \xF0\x9F\x98"),
  };
  for (const std::string& text : texts) {
    const std::string whole = QuoteString(text, /*escape_html=*/true);
    const std::string want_escaped = whole.substr(1, whole.size() - 2);
    // The reference for decoding is the whole literal read back, not the original text, because
    // bad bytes have become U+FFFD by then.
    auto want_text = Parse(whole);
    ASSERT_TRUE(want_text.has_value());
    const std::string want(want_text->as_string());
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, text.size()}) {
      std::string escaped;
      // A new encoder for each step size, since it carries a held-back partial character and the
      // count of replaced bytes from one Write to the next.
      StringEncoder enc(/*escape_html=*/true);
      for (size_t i = 0; i < text.size(); i += step) enc.Write(&escaped, text.substr(i, step));
      enc.Finish(&escaped);
      EXPECT_EQ(escaped, want_escaped) << "escaped in pieces of " << step;
      // Each stray byte is an escaped U+FFFD (six bytes) that reads back as one of three.
      EXPECT_EQ(enc.replaced(), (whole.size() - QuoteString(want, true).size()) / 3);
      std::string decoded;
      StringDecoder dec([&](std::string_view part) {
        decoded += part;
        return Status();
      });
      for (size_t i = 0; i < escaped.size(); i += step) {
        ASSERT_TRUE(dec.Write(std::string_view(escaped).substr(i, step)));
      }
      ASSERT_TRUE(dec.Finish());
      EXPECT_EQ(decoded, want) << "decoded in pieces of " << step;
    }
  }
}

// Bad literals and a failing sink are errors, and stay so.
TEST(JsonStringPiecesTest, DecodingErrors) {
  // The first case splits a bad escape over two pieces, so it shows only when the second arrives.
  // The next ends inside an escape. A bare quote is refused because it would end the literal, and
  // the last case fails in the sink and not in the decoding.
  const struct {
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      {{"ab\\", "q"}, "decode JSON string"},
      {{"ab\\u12"}, "decode JSON string"},
      {{"a\"b"}, "unescaped quote"},
      {{"ok", "stop"}, "sink says no"},
  };
  for (const auto& c : cases) {
    StringDecoder dec([](std::string_view part) {
      if (part.find("stop") != std::string_view::npos) {
        return Status(Unexpected(NewError("sink says no")));
      }
      return Status();
    });
    Status st;
    for (const std::string& p : c.pieces) {
      // Pieces after the first failure are not written, so st keeps the first error for the
      // comparison.
      if (st) st = dec.Write(p);
    }
    // Text that ends inside an escape may be found faulty only here, since up to then another
    // piece could have completed it.
    if (st) st = dec.Finish();
    ASSERT_FALSE(st) << c.want;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    // The text is harmless by itself, so its refusal comes from the remembered error, whether that
    // arose in Write, in Finish or in the sink.
    EXPECT_FALSE(dec.Write("more")) << "an error stays";
  }
}

}  // namespace
}  // namespace velnor::base::json
