/*
 * Checks the id keys from whole raw ids down to the separate parse and format steps. Two
 * parameterized suites run tables of raw text against an expected key or an expected error, and
 * single tests cover size limits, number syntax and the split into digits and scale. Error
 * messages are compared in full, so rewording one in the code breaks these tests.
 */
#include "lib/acp/id_key.h"

#include <gtest/gtest.h>

#include <string>

namespace velnor::acp {
namespace {

struct KeyCase {
  std::string raw;
  std::string key;
};

class IdKeyOk : public testing::TestWithParam<KeyCase> {};

TEST_P(IdKeyOk, GivesCanonicalKey) {
  auto key = CanonicalJSONRPCIDKey(GetParam().raw);
  // The assertion ends the test on failure, so the key is read only when there is one.
  ASSERT_TRUE(key) << GetParam().raw << ": " << key.error().Message();
  EXPECT_EQ(*key, GetParam().key) << GetParam().raw;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, IdKeyOk,
    testing::Values(KeyCase{"1", "1"}, KeyCase{"1.0", "1"}, KeyCase{"10e-1", "1"},
                    KeyCase{"0.1E1", "1"}, KeyCase{"1e0", "1"}, KeyCase{"100", "100"},
                    KeyCase{"1e2", "100"}, KeyCase{"1.50", "1.5"}, KeyCase{"-0.05", "-0.05"},
                    KeyCase{"1e-3", "0.001"}, KeyCase{"-0", "0"}, KeyCase{"0.000", "0"},
                    KeyCase{"0e5", "0"}, KeyCase{"7.50", "7.5"}, KeyCase{"-12E+1", "-120"},
                    KeyCase{"  42 \n", "42"}, KeyCase{"123.456e1", "1234.56"},
                    KeyCase{"null", "null"}, KeyCase{"\"1\"", "\"1\""},
                    KeyCase{"\"\\u0031\"", "\"1\""}, KeyCase{"\"\\u0061bc\"", "\"abc\""},
                    KeyCase{"\"a\\/b\"", "\"a/b\""}, KeyCase{"\"\"", "\"\""}));

struct ErrCase {
  std::string raw;
  std::string error;
};

class IdKeyErr : public testing::TestWithParam<ErrCase> {};

TEST_P(IdKeyErr, Fails) {
  auto key = CanonicalJSONRPCIDKey(GetParam().raw);
  ASSERT_FALSE(key) << GetParam().raw << " gave " << *key;
  EXPECT_EQ(key.error().Message(), GetParam().error) << GetParam().raw;
}

// The size errors come from different steps. 1e4097 is refused while its exponent is read; 1e4096
// parses, but the formatter refuses it because it needs 4097 characters. 1e-4095 also needs 4097:
// "0.", 4094 zeros and the 1.
INSTANTIATE_TEST_SUITE_P(
    Errors, IdKeyErr,
    testing::Values(ErrCase{"", "empty json-rpc id"}, ErrCase{" \t\n", "empty json-rpc id"},
                    ErrCase{"true", "json-rpc id must be string, number, or null"},
                    ErrCase{"{}", "json-rpc id must be string, number, or null"},
                    ErrCase{"[]", "json-rpc id must be string, number, or null"},
                    ErrCase{"1 2", "invalid json-rpc id: trailing data"},
                    ErrCase{"\"a\" \"b\"", "invalid json-rpc id: trailing data"},
                    ErrCase{"{", "unexpected end of JSON input"},
                    ErrCase{"1 x", "invalid character 'x' looking for beginning of value"},
                    ErrCase{"1e4097", "json-rpc numeric id too large"},
                    ErrCase{"1e4096", "json-rpc numeric id too large"},
                    ErrCase{"1e-4096", "json-rpc numeric id too large"},
                    ErrCase{"1e-4095", "json-rpc numeric id too large"}));

TEST(IdKey, StringAndNumberNeverShareAKey) {
  auto number = CanonicalJSONRPCIDKey("1");
  auto text = CanonicalJSONRPCIDKey("\"1\"");
  ASSERT_TRUE(number && text);
  EXPECT_NE(*number, *text);
  // The three characters are the digit and its two quotes.
  EXPECT_EQ(text->size(), 3u);
}

TEST(IdKey, BoundsOfSize) {
  auto big = CanonicalJSONRPCIDKey("1e4095");
  ASSERT_TRUE(big) << big.error().Message();
  // One digit and 4095 zeros fill the limit of 4096 exactly.
  EXPECT_EQ(*big, "1" + std::string(4095, '0'));

  auto small = CanonicalJSONRPCIDKey("1e-4094");
  ASSERT_TRUE(small) << small.error().Message();
  // Again exactly 4096 characters: two for "0.", 4093 zeros and the 1.
  EXPECT_EQ(*small, "0." + std::string(4093, '0') + "1");

  // The closing 1 keeps the zeros from being moved into the scale, so the formatter sees all 4096
  // digits.
  std::string digits4096 = "1" + std::string(4094, '0') + "1";
  auto ok = CanonicalJSONRPCIDKey(digits4096);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, digits4096);

  // With 4097 significant digits this fails in the parser, before any formatting.
  auto too_many = CanonicalJSONRPCIDKey(digits4096 + "1");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Message(), "json-rpc numeric id too large");

  // Leading zeros of a fraction are not significant; 4096 zeros after the point fail at the
  // scale, not at the digit count.
  auto tiny = CanonicalJSONRPCIDKey("0." + std::string(4096, '0') + "1");
  // A single digit remains with scale -4097, whose magnitude alone is over the limit.
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "json-rpc numeric id too large");

  // A point needs a character of its own: 4096 digits with one after the point do not fit.
  auto pointed = CanonicalJSONRPCIDKey(std::string(4095, '1') + ".1");
  ASSERT_FALSE(pointed);
  EXPECT_EQ(pointed.error().Message(), "json-rpc numeric id too large");
}

// These literals go straight to the numeric function, since the general one answers empty text
// with a different message. Some lack a required digit, as "1." and "1e+" do; others, such as
// "0x10" and "1.5.5", leave text over after a valid number.
TEST(NumericIdKey, RejectsWhatJsonRejects) {
  for (const char* literal : {"", " ", "01", "+1", ".5", "-", "1.", "1e", "1e+", "--1", "1x",
                              "0x10", "1.5.5", "Infinity", "NaN"}) {
    auto key = CanonicalJSONRPCNumericIDKey(literal);
    ASSERT_FALSE(key) << literal << " gave " << *key;
    EXPECT_EQ(key.error().Message(), "invalid json-rpc numeric id") << literal;
  }
}

TEST(NumericIdKey, ExponentMagnitudeIsBoundedWhileParsing) {
  // A huge exponent fails at once rather than overflowing.
  auto key = CanonicalJSONRPCNumericIDKey("1e99999999999999999999999");
  // The fourth nine already brings the exponent to 9999, so the remaining digits are not read.
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "json-rpc numeric id too large");
  // Zero stays zero whatever its exponent's size, as long as it parses.
  auto zero = CanonicalJSONRPCNumericIDKey("0e4096");
  // 4096 is the largest exponent the parser accepts, and a zero value discards it.
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, "0");
}

TEST(NumericIdKey, ParseGivesDigitsAndScale) {
  auto n = ParseJSONRPCNumericID("-0012.3400e2");
  ASSERT_FALSE(n);  // leading zeros of the integer part are not JSON
  n = ParseJSONRPCNumericID("-12.3400e2");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->negative);
  // The parser keeps trailing zeros; removing them is left to the formatter.
  EXPECT_EQ(n->digits, "123400");
  EXPECT_EQ(n->scale, -2);
  // The formatter moves the two trailing zeros into the scale, -2 + 2 = 0, so no point is written.
  auto text = FormatCanonicalJSONRPCNumericID(n->negative, n->digits, n->scale);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "-1234");
}

}  // namespace
}  // namespace velnor::acp
