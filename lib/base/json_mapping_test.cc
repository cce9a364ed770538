/*
 * Tests a JSON mapping through small sample structs whose Describe templates list their members to
 * a visitor. The same Describe serves EncodeText and DecodeText, so one list of calls fixes key
 * names, output order, presence rules and read leniency. Results and error messages are compared
 * as exact text, which makes wording and key order part of the contract. Later tests pick union
 * variants through ReadUnion and WriteUnion, which take a table of variants. The last test
 * exercises Value, the holder for free-form JSON, on its own.
 */
#include "lib/base/json_mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/time.h"

namespace velnor::base::json {
namespace {

struct Inner {
  std::string name;
  int64_t n = 0;
};

template <class V>
void Describe(V& v, Inner& r) {
  v.Field("name", r.name);
  v.OmitEmpty("n", r.n);
}

// Each member pairs a C++ type with a presence rule chosen in Describe. A member's initial value
// matters, because that is what remains when a key is missing from the input.
struct Record {
  std::string always;
  std::string omit;
  bool flag = false;
  int small = 0;
  int64_t big = 0;
  uint64_t ubig = 0;
  double ratio = 0;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::vector<std::string> null_list;
  std::optional<std::vector<Inner>> inners;
  std::map<std::string, int64_t> counts;
  Value any;
  Value meta;
  std::string raw;
  Time at;
  Inner inner;
  std::string secret = "default";  // kept when the key is missing
};

// The visitor method sets what happens to an empty member on writing: Field still writes it (an
// unset optional becomes null), OmitEmpty leaves the key out, IfPresent leaves it out when nothing
// is held, and NullIfEmpty writes null. The calls also set the key order that the expected strings
// rely on.
template <class V>
void Describe(V& v, Record& r) {
  v.Field("always", r.always);
  v.OmitEmpty("omit", r.omit);
  v.OmitEmpty("flag", r.flag);
  v.OmitEmpty("small", r.small);
  v.Field("big", r.big);
  v.OmitEmpty("ubig", r.ubig);
  v.OmitEmpty("ratio", r.ratio);
  v.IfPresent("maybe", r.maybe);
  v.OmitEmpty("list", r.list);
  v.NullIfEmpty("nullList", r.null_list);
  v.Field("inners", r.inners);
  v.OmitEmpty("counts", r.counts);
  v.IfPresent("any", r.any);
  // With the object option a string is refused with "of type object", and {} reads as nothing
  // held.
  v.OmitEmpty("_meta", r.meta, {.object = true});
  // The string holds JSON text, which goes out as JSON and not as a quoted string. It is parsed on
  // the way, so " [1, 2.50] " comes out as [1,2.5].
  v.IfPresent("raw", r.raw, {.raw = true});
  v.Field("at", r.at);
  v.Field("inner", r.inner);
  // Emptiness is judged against "", not against the initial value, so an untouched record still
  // writes "secret":"default".
  v.OmitEmpty("secret", r.secret);
}

// A failed write is reported here and also yields "", so the caller's comparison with the expected
// text fails too.
std::string WriteText(const Record& r) {
  auto text = EncodeText(r);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : "";
}

// Uses EXPECT because the ASSERT macros return without a value and can't be used in a function
// that returns a Record.
Record ReadText(std::string_view text) {
  Record r;
  auto st = DecodeText(text, &r);
  EXPECT_TRUE(st) << text << ": " << st.error().Message();
  return r;
}

// The marker for a successful read matches no expected message, so a case that wrongly succeeds
// shows up plainly in the failure output.
std::string ReadError(std::string_view text) {
  Record r;
  auto st = DecodeText(text, &r);
  return st ? "<no error>" : st.error().Message();
}

TEST(JsonMapping, PresenceRulesWhenWriting) {
  Record r;
  EXPECT_EQ(WriteText(r),
            R"({"always":"","big":0,"nullList":null,"inners":null,"at":"0001-01-01T00:00:00Z",)"
            R"("inner":{"name":""},"secret":"default"})");

  r.omit = "o";
  r.flag = true;
  r.small = -3;
  r.big = std::numeric_limits<int64_t>::min();
  // The value 2^64-1 has no exact double, so the expected digits also prove that large integers
  // are not written by way of floating point.
  r.ubig = std::numeric_limits<uint64_t>::max();
  r.ratio = 0.1;
  r.maybe = "";  // set: written although empty
  r.list = {"a"};
  r.null_list = {"b"};
  r.inners = std::vector<Inner>{};  // set and empty: []
  // Inserted as z, a but expected as a, z, since std::map iterates in key order. The Value below
  // keeps its parsed order instead, y before x.
  r.counts = {{"z", 1}, {"a", 2}};
  r.any = *Value::Parse(R"({"y":1,"x":[true,null]})");
  r.meta.SetString("trace", "t");
  r.raw = R"( [1, 2.50] )";
  r.at = *ParseTime("2026-01-02T03:04:05.5Z");
  r.inner = Inner{.name = "i", .n = 7};
  // Becomes empty and so disappears from the output, while the equally empty "always" stays
  // because it uses Field.
  r.secret = "";
  EXPECT_EQ(WriteText(r),
            R"({"always":"","omit":"o","flag":true,"small":-3,"big":-9223372036854775808,)"
            R"("ubig":18446744073709551615,"ratio":0.1,"maybe":"","list":["a"],"nullList":["b"],)"
            R"("inners":[],"counts":{"a":2,"z":1},"any":{"y":1,"x":[true,null]},)"
            R"("_meta":{"trace":"t"},"raw":[1,2.5],"at":"2026-01-02T03:04:05.5Z",)"
            R"("inner":{"name":"i","n":7}})");
}

TEST(JsonMapping, ReadingKeepsDefaultsAndRoundTrips) {
  const std::string text =
      R"({"always":"x","omit":"o","flag":true,"small":-3,"big":-9223372036854775808,)"
      R"("ubig":18446744073709551615,"ratio":0.1,"maybe":"","list":["a",null],"nullList":["b"],)"
      R"("inners":[{"name":"n","n":1},null],"counts":{"a":2,"z":1},"any":{"y":1,"x":[true,null]},)"
      R"("_meta":{"trace":"t"},"raw":[1,2.5],"at":"2026-01-02T03:04:05.5Z",)"
      R"("inner":{"name":"i","n":7},"secret":"s"})";
  Record r = ReadText(text);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));
  ASSERT_TRUE(r.inners.has_value());
  ASSERT_EQ(r.inners->size(), 2u);
  EXPECT_EQ(r.inners->at(0).name, "n");
  EXPECT_EQ(r.inners->at(1).name, "");  // a null element reads as an empty record
  EXPECT_EQ(r.raw, "[1,2.5]");
  EXPECT_EQ(r.meta.GetString("trace"), "t");
  EXPECT_EQ(r.ubig, std::numeric_limits<uint64_t>::max());

  // Drops the elements that came from null before writing again, so the second read should find
  // one inner record.
  r.inners->pop_back();
  r.list.pop_back();
  auto again = EncodeText(r);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadText(*again).inners->size(), 1u);

  // Unknown keys are ignored; missing and null members keep what the record had.
  Record defaults = ReadText(R"({"unknown":{"deep":[1]},"secret":null,"maybe":null,"any":null})");
  EXPECT_EQ(defaults.secret, "default");
  EXPECT_FALSE(defaults.maybe.has_value());
  EXPECT_FALSE(defaults.any.present());
  // {} in an object member holds nothing.
  EXPECT_FALSE(ReadText(R"({"_meta":{}})").meta.present());
}

// Numbers are quoted in the message when the kind is right but the value doesn't fit: 3000000000
// exceeds the int maximum of 2147483647. A wrong kind gives just the kind. For a bad list element
// the message keeps the list's field name but gives the element type, so {"list":[1]} says
// "string" where {"list":{}} says "[]string". In nested records the innermost field is named.
TEST(JsonMapping, TypeErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"always":5})", "json: cannot unmarshal number into field always of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"small":3000000000})",
       "json: cannot unmarshal number 3000000000 into field small of type int"},
      {R"({"big":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field big of type int64"},
      {R"({"big":1.5})", "json: cannot unmarshal number 1.5 into field big of type int64"},
      {R"({"big":"7"})", "json: cannot unmarshal string into field big of type int64"},
      {R"({"ubig":-1})", "json: cannot unmarshal number -1 into field ubig of type uint64"},
      {R"({"ratio":[]})", "json: cannot unmarshal array into field ratio of type float64"},
      {R"({"list":{}})", "json: cannot unmarshal object into field list of type []string"},
      {R"({"list":[1]})", "json: cannot unmarshal number into field list of type string"},
      {R"({"counts":[]})",
       "json: cannot unmarshal array into field counts of type map[string]int64"},
      {R"({"_meta":"x"})", "json: cannot unmarshal string into field _meta of type object"},
      {R"({"at":5})", "json: cannot unmarshal number into field at of type time.Time"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field inner of type object"},
      {R"({"inners":["x"]})", "json: cannot unmarshal string into field inners of type object"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into field n of type int64"},
      {R"([1])", "json: cannot unmarshal array into object"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.text), c.error) << c.text;
  // Hand-written readers build the same text.
  EXPECT_EQ(TypeError("number", "path", "string").Message(),
            "json: cannot unmarshal number into field path of type string");
  // This overload takes the offending value itself and derives the word "bool" from it.
  EXPECT_EQ(TypeError(bj::value(true), "n", "int64").Message(),
            "json: cannot unmarshal bool into field n of type int64");
}

struct Lenient {
  std::string text;
  bool on = true;
  int64_t n = 0;
  uint64_t u = 0;
  double d = 0;
  int64_t quoted = 0;
  double quoted_d = 0;
  std::string either;
  Value kept;
  std::string raw_null;
  std::vector<int64_t> loose_list;
};

// Loose members turn a value of the wrong kind into the type's zero or empty value without an
// error. This replaces the initial value: "on" starts true and "yes" makes it false. The
// number_text option accepts a number inside a string but still rejects text that isn't entirely a
// number.
template <class V>
void Describe(V& v, Lenient& r) {
  v.Field("text", r.text, {.loose = true});
  v.Field("on", r.on, {.loose = true});
  v.Field("n", r.n, {.loose = true});
  v.Field("u", r.u, {.loose = true});
  v.Field("d", r.d, {.loose = true});
  v.Field("quoted", r.quoted, {.number_text = true});
  v.Field("quotedD", r.quoted_d, {.number_text = true});
  // The alias is a second key accepted on reading. The main key wins when both are present, and
  // writing uses the main key.
  v.Field("either", r.either, {.alias = "either_old"});
  // With keep_null an explicit null counts as a held value, whereas the plain IfPresent member
  // "any" in Record ignores null.
  v.IfPresent("kept", r.kept, {.keep_null = true});
  v.Field("rawNull", r.raw_null, {.raw = true, .keep_null = true});
  v.Field("looseList", r.loose_list, {.loose = true});
}

TEST(JsonMapping, LenientMembers) {
  Lenient r;
  ASSERT_TRUE(
      DecodeText(R"({"text":7,"on":"yes","n":1e30,"u":-5,"d":"x","quoted":"42","quotedD":"1.25",)"
                 R"("either_old":"old","kept":null,"rawNull":null,"looseList":{"a":1}})",
                 &r));
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.on);
  EXPECT_EQ(r.n, std::numeric_limits<int64_t>::max());  // clamped
  // Negative input is clamped at the lower bound of the unsigned type, so -5 becomes 0.
  EXPECT_EQ(r.u, 0u);
  EXPECT_EQ(r.d, 0);
  EXPECT_EQ(r.quoted, 42);
  EXPECT_EQ(r.quoted_d, 1.25);
  EXPECT_EQ(r.either, "old");
  EXPECT_TRUE(r.kept.present());
  EXPECT_TRUE(r.kept.get().is_null());
  EXPECT_EQ(r.raw_null, "null");
  EXPECT_TRUE(r.loose_list.empty());

  // Reads into the same object, so members missing from this text keep the results of the first
  // read. That is why "kept" is still null when the record is written below.
  ASSERT_TRUE(DecodeText(R"({"n":-2.9,"either":"new","either_old":"old","quoted":7})", &r));
  EXPECT_EQ(r.n, -2);  // truncated toward zero
  EXPECT_EQ(r.either, "new");
  EXPECT_EQ(r.quoted, 7);  // a plain number still reads
  EXPECT_EQ(DecodeText(R"({"quoted":"4x"})", &r).error().Message(),
            "json: cannot unmarshal string into field quoted of type int64");
  auto written = EncodeText(r);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("either":"new")"), std::string::npos);
  EXPECT_NE(written->find(R"("kept":null)"), std::string::npos);
}

struct Stamped {
  std::string id = "default";
  Time at;
};
template <class V>
void Describe(V& v, Stamped& r) {
  v.Field("id", r.id);
  // The empty_zero option makes "" read as the zero time. Other text that isn't a time still
  // fails, as "soon" does below.
  v.Field("at", r.at, {.empty_zero = true});
}

TEST(JsonMapping, EmptyTimeAndWholeRecords) {
  // Both members start with values that differ from their defaults, so the checks can tell an
  // overwritten member from one left alone.
  Stamped r{.id = "held", .at = Time::FromUnix(1, 0)};
  ASSERT_TRUE(DecodeText(R"({"at":""})", &r));
  EXPECT_TRUE(r.at.IsZero());
  EXPECT_EQ(r.id, "held");  // ReadRecord keeps what the value leaves out
  EXPECT_EQ(DecodeText(R"({"at":"soon"})", &r).error().Message(),
            R"(parsing time "soon": not an RFC 3339 time)");

  // ReadWholeRecord starts from the defaults and refuses anything but an object.
  r.id = "held";
  auto v = Parse(R"({"at":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(ReadWholeRecord(*v, &r, "stamp"));
  // The text has no id, so the "held" set just above must give way to the struct's own default,
  // unlike with DecodeText.
  EXPECT_EQ(r.id, "default");
  EXPECT_EQ(r.at.Format(), "2026-01-02T03:04:05Z");
  for (const char* text : {"null", "[]", "\"x\""}) {
    auto bad = Parse(text);
    ASSERT_TRUE(bad);
    auto st = ReadWholeRecord(*bad, &r, "stamp");
    ASSERT_FALSE(st) << text;
    // The prefix is 23 characters long, counting the trailing space. The rest of the message
    // varies with the kind of input.
    EXPECT_EQ(st.error().Message().substr(0, 23), "json: cannot unmarshal ") << text;
    EXPECT_EQ(r.at.Format(), "2026-01-02T03:04:05Z");  // left as it was
  }
}

// ---- unions ----

struct Text {
  std::string type;
  std::string text;
};
template <class V>
void Describe(V& v, Text& r) {
  v.Field("type", r.type);
  v.Field("text", r.text);
}
struct Image {
  std::string type;
  std::string data;
  std::string extra;
};
template <class V>
void Describe(V& v, Image& r) {
  v.Field("data", r.data);
  v.OmitEmpty("extra", r.extra);
  v.Field("type", r.type);
}
// Holds one optional per variant. Reading sets the chosen one, and writing fails when none is set.
struct Block {
  std::optional<Text> text;
  std::optional<Image> image;
};

// Built once on first use and deliberately kept for the life of the process, so the returned
// reference stays valid even during static destruction. Each Slot ties a member of Block to its
// discriminator value and to the keys that identify it when the discriminator doesn't settle the
// choice. Keys in drop are removed from the written object.
const Union<Block>& BlockUnion() {
  static const auto* u = new Union<Block>{
      .type = "Block",
      .discriminator = "type",
      .variants = {Slot(&Block::text, "text", {"text"}), Slot(&Block::image, "image", {"data"})},
      .drop = {"extra"},
      .sort_keys = true,
  };
  return *u;
}

// Block has no Describe. This overload and the one below connect it to DecodeText and EncodeText,
// also when it is an element of a list.
Status FromJson(const bj::value& v, Block* out) { return ReadUnion(v, out, BlockUnion()); }
Status ToJson(const Block& in, bj::value* out) { return WriteUnion(in, out, BlockUnion()); }

// Selection goes in steps. A known "type" decides even against the other keys, so
// {"type":"text","data":"AA"} is a Text. With an unknown or missing type, the identity keys
// decide, so "video" with a "text" key is also a Text. Failing that, the first variant that reads
// is taken. Once the discriminator has chosen, a bad payload is an error and no other variant is
// tried.
TEST(JsonMapping, UnionsByDiscriminatorIdentityAndFirstThatReads) {
  const struct {
    const char* text;
    bool text_set, image_set;
    const char* error;
  } cases[] = {
      {R"({"type":"image","data":"AA"})", false, true, nullptr},
      {R"({"type":"text","data":"AA"})", true, false, nullptr},  // the discriminator decides
      {R"({"data":"AA"})", false, true, nullptr},                // identity members decide
      {R"({"type":"video","text":"t"})", true, false, nullptr},
      {R"({"type":"text","text":5})", false, false, "invalid variant payload"},
      {R"({})", true, false, nullptr},  // the first variant that reads
      {R"("x")", false, false, "no matching variant for union"},
  };
  for (const auto& c : cases) {
    Block b;
    auto st = DecodeText(c.text, &b);
    // A null error marks a row that must succeed; the two flags are checked just for those rows.
    if (c.error) {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(st) << c.text << ": " << st.error().Message();
    EXPECT_EQ(b.text.has_value(), c.text_set) << c.text;
    EXPECT_EQ(b.image.has_value(), c.image_set) << c.text;
  }

  Block b;
  // The writer replaces the stale type with the discriminator value of the set variant, and
  // "extra" is removed although it isn't empty.
  b.image = Image{.type = "wrong", .data = "AA", .extra = "dropped"};
  EXPECT_EQ(*EncodeText(b), R"({"data":"AA","type":"image"})");
  EXPECT_EQ(EncodeText(Block{}).error().Message(), "json: Block has no variant set");
  // A union inside a list fails the enclosing write.
  EXPECT_FALSE(EncodeText(std::vector<Block>{b, Block{}}));
}

using Shape = std::variant<std::monostate, Text, Image>;

TEST(JsonMapping, UnionsOverStdVariantWithFallback) {
  // No identity keys are given here, so an unknown discriminator goes to the fallback instead of
  // to the first variant that reads. The fallback must assign the output itself, because the
  // variant may still hold an earlier alternative.
  const Union<Shape> spec{
      .type = "Shape",
      .discriminator = "type",
      .variants = {Alternative<Shape, Text>("text", {}), Alternative<Shape, Image>("image", {})},
      .fallback = [](const bj::value&, Shape* out) -> Status {
        *out = std::monostate{};
        // An empty Status means success.
        return {};
      },
  };
  Shape s;
  ASSERT_TRUE(ReadUnion(*Parse(R"({"type":"image","data":"AA"})"), &s, spec));
  ASSERT_TRUE(std::holds_alternative<Image>(s));
  EXPECT_EQ(std::get<Image>(s).data, "AA");
  ASSERT_TRUE(ReadUnion(*Parse(R"({"type":"later","text":"t"})"), &s, spec));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s));

  // The type member is left empty on purpose: the writer fills in "text". Without sort_keys, the
  // order from Describe is kept, so "type" comes first.
  s = Text{.text = "hi"};
  bj::value out;
  ASSERT_TRUE(WriteUnion(s, &out, spec));
  EXPECT_EQ(Write(out), R"({"type":"text","text":"hi"})");
}

// ---- the free-form value ----

TEST(JsonValue, SharesUntilChangedAndComparesDeeply) {
  Value a = *Value::Parse(R"({"b":1,"a":{"x":[1,2]}})");
  Value b = a;
  EXPECT_EQ(a, b);
  b.SetString("c", "new");
  EXPECT_FALSE(a.contains("c"));  // the copy changed alone
  EXPECT_EQ(b.GetString("c"), "new");
  // Keys come back sorted, although the text was parsed with b before a.
  EXPECT_EQ(b.Keys(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(b.Erase("c"));
  // Erase reports whether the key was there, so a second call returns false.
  EXPECT_FALSE(b.Erase("c"));
  EXPECT_EQ(a, b);
  // Objects compare by members, in any order.
  EXPECT_EQ(*Value::Parse(R"({"a":{"x":[1,2]},"b":1})"), a);
  // Array order counts in comparisons, unlike the order of object members.
  EXPECT_NE(*Value::Parse(R"({"a":{"x":[2,1]},"b":1})"), a);

  Value none;
  EXPECT_FALSE(none.present());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.size(), 0u);
  EXPECT_NE(none, Value(bj::value(nullptr)));  // absent is not null
  EXPECT_TRUE(Value(bj::value(nullptr)).empty());
  EXPECT_TRUE(Value(bj::object()).empty());
  // Absent, null and {} count as empty, but an empty array does not.
  EXPECT_FALSE(Value(bj::array()).empty());
  // Setting a member on an absent value turns it into an object first.
  none.SetBool("on", true);
  EXPECT_EQ(none.Text(), R"({"on":true})");
  EXPECT_FALSE(Value::Parse("{"));
}

}  // namespace
}  // namespace velnor::base::json
