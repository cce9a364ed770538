/*
 * Pins down the random-text, hex, base64 and SHA-256 helpers with fixed vectors, round trips and,
 * for base64 encoding, OpenSSL as a second opinion. Error messages are compared whole, byte
 * offsets included, so a change in wording or in the reported position fails here. The base64
 * tests widen step by step: short vectors, then lengths and contents compared with OpenSSL, then
 * single symbols replaced at chosen places, then malformed texts. Random inputs are drawn without
 * a seed, so a failing run need not repeat with the same bytes.
 */
#include "lib/base/ids.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace velnor::base {
namespace {

// An empty text passes, which is why callers check the length as well.
bool AllIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(IdsTest, RandomTextLengthsAndAlphabets) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(100).size(), 100u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string hex = RandomHex(6);
    EXPECT_EQ(hex.size(), 12u);
    EXPECT_TRUE(AllIn(hex, "0123456789abcdef")) << hex;
    seen.insert(hex);
  }
  EXPECT_EQ(seen.size(), 50u);  // 48 random bits do not repeat in 50 draws
  for (size_t n : {1, 2, 3, 16, 32}) {
    const std::string b64 = RandomBase64URL(n);
    // Unpadded length is the bit count divided by six, rounded up: one byte gives 13 / 6 = 2
    // symbols, 32 bytes give 261 / 6 = 43.
    EXPECT_EQ(b64.size(), (n * 8 + 5) / 6) << n;
    EXPECT_TRUE(AllIn(b64, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"))
        << b64;
  }
}

TEST(IdsTest, HexRoundTripAndErrors) {
  std::string all;
  // The counter is an int because an unsigned char would wrap at 255 and the loop would not end.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex).value(), all);
  // Upper-case digits are accepted on input, even mixed with lower case, though encoding writes
  // lower case.
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(HexDecode("").value(), "");
  // The last input is both odd in length and holds a bad byte: the bad byte must win. It also
  // shows that a control character is named by code point alone, without the quoted glyph.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.in);
    // Stops the test here, since the next line reads an error that exists only on failure.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(IdsTest, Base64Vectors) {
  // The lengths run through every remainder modulo three, hence two, one or no padding signs. The
  // last row yields symbols 62, 63, 62, 63, the two on which the alphabets differ.
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(Base64StdDecode(c.std).value(), c.raw) << c.std;
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.raw) << c.url;
  }
  const std::string bytes = RandomBytes(257);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)).value(), bytes);
  EXPECT_EQ(Base64StdDecode(Base64StdEncode(bytes)).value(), bytes);
  // The URL form takes the padding too; both skip line breaks.
  EXPECT_EQ(Base64URLDecode("Zm8=").value(), "fo");
  EXPECT_EQ(Base64StdDecode("Zm9v\r\nYmFy").value(), "foobar");
  // Long texts: line breaks anywhere in a quantum, and padding after many whole quanta.
  for (size_t n : {1000, 1001, 1002}) {
    // The three lengths leave remainders 1, 2 and 0 modulo three, so the text ends with two, one
    // and no padding signs.
    const std::string raw = RandomBytes(n);
    const std::string text = Base64StdEncode(raw);
    std::string wrapped;
    // Since 75 is not a multiple of four, successive breaks fall after 3, 2, 1 and 0 symbols of a
    // quantum. The final piece gets a break too, after any padding.
    for (size_t i = 0; i < text.size(); i += 75) wrapped += text.substr(i, 75) + "\r\n";
    EXPECT_EQ(Base64StdDecode(text).value(), raw) << n;
    EXPECT_EQ(Base64StdDecode(wrapped).value(), raw) << n;
  }
}

// OpenSSL's encoder is the reference: every length around the vector encoder's steps (24 bytes
// in, 28 read) and a chunk's, bytes of every value; the URL form is the same text in its
// alphabet without padding.
TEST(IdsTest, Base64EncodingMatchesOpenSSL) {
  std::vector<std::string> inputs;
  for (size_t n = 0; n <= 200; ++n) inputs.push_back(RandomBytes(n));
  // The first three lengths leave remainders 0, 1 and 2 modulo three, so each kind of ending
  // follows a long run.
  for (size_t n : {(64u << 10) + 41, (64u << 10) + 42, (64u << 10) + 43, 1u << 20}) {
    inputs.push_back(RandomBytes(n));
  }
  std::string all;
  // The string keeps growing to 256, 512 and 768 bytes. As 256 leaves remainder 1 modulo three,
  // each repetition puts a given value at another position within its group of three.
  for (int rep = 0; rep < 3; ++rep) {
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    inputs.push_back(all);
    inputs.push_back(std::string(all.rbegin(), all.rend()));
  }
  inputs.push_back(std::string(99, '\xff'));
  inputs.push_back(std::string(99, '\0'));
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    // One byte more than the text, because EVP_EncodeBlock also writes a terminating NUL; the
    // returned length leaves it out, and the resize drops it.
    std::string want(Base64StdEncodedLen(in.size()) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                    reinterpret_cast<const unsigned char*>(in.data()),
                                    static_cast<int>(in.size()));
    want.resize(static_cast<size_t>(len));
    const std::string got = Base64StdEncode(in);
    ASSERT_EQ(got, want);
    // Starts from a non-empty string to show that appending keeps what is already there.
    std::string appended = "{\"x\":\"";
    AppendBase64Std(&appended, in);
    EXPECT_EQ(appended, "{\"x\":\"" + want);
    // Without padding, find gives npos and substr takes the whole text.
    std::string url = want.substr(0, want.find('='));
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    EXPECT_EQ(Base64URLEncode(in), url);
    ASSERT_EQ(Base64StdDecode(got).value(), in);
    ASSERT_EQ(Base64URLDecode(url).value(), in);
  }
}

// Every byte value at places in and between the decoder's blocks of 32 symbols: a symbol of
// the alphabet decodes (and encodes back to the text), a line break is skipped, anything else
// is refused at its own place.
TEST(IdsTest, Base64DecodingChecksEveryByteAtEveryPlace) {
  const std::string raw = RandomBytes(120);  // 160 symbols, no padding
  for (bool url : {false, true}) {
    SCOPED_TRACE(url ? "url" : "std");
    const std::string text = url ? Base64URLEncode(raw) : Base64StdEncode(raw);
    Result<std::string> (*decode)(std::string_view) = url ? &Base64URLDecode : &Base64StdDecode;
    std::string (*encode)(std::string_view) = url ? &Base64URLEncode : &Base64StdEncode;
    const std::string_view alphabet =
        url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t at : {0, 1, 31, 32, 33, 63, 64, 95, 100, 127, 128, 159}) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        if (c == '=') continue;  // padding has its own cases
        // Place and byte value in one number: 31065 means byte 65 at place 31.
        SCOPED_TRACE(at * 1000 + b);
        std::string t = text;
        if (c == '\r' || c == '\n') {
          // Inserted rather than overwritten, so all 160 symbols remain and the result must still
          // be raw.
          t.insert(at, 1, c);
          EXPECT_EQ(decode(t).value(), raw);
          continue;
        }
        t[at] = c;
        auto got = decode(t);
        if (alphabet.find(c) != std::string_view::npos) {
          ASSERT_TRUE(got.has_value());
          // Exact only because there is no partial last quantum: every symbol carries six data
          // bits, so none are lost in decoding.
          EXPECT_EQ(encode(*got), t);
        } else {
          ASSERT_FALSE(got.has_value());
          EXPECT_EQ(got.error().Message(),
                    "illegal base64 data at input byte " + std::to_string(at));
        }
      }
    }
  }
}

TEST(IdsTest, Base64Errors) {
  // Results are computed while the table is built. A text that ends too early is reported at its
  // length, as "Zg" at 2; padding that comes too soon at its first sign, as "Z===" at 1; anything
  // after complete padding at the first extra byte. The URL form may omit padding, but once begun
  // it must be complete.
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {Base64StdDecode("Zg"), "illegal base64 data at input byte 2"},  // padding required
      {Base64StdDecode("Zm9v!"), "illegal base64 data at input byte 4"},
      {Base64StdDecode("Z==="), "illegal base64 data at input byte 1"},
      {Base64StdDecode("Zg=a"), "illegal base64 data at input byte 3"},
      {Base64StdDecode("Zg==Zg=="), "illegal base64 data at input byte 4"},
      {Base64StdDecode("-_8="), "illegal base64 data at input byte 0"},
      {Base64URLDecode("+/8"), "illegal base64 data at input byte 0"},
      {Base64URLDecode("Zg="), "illegal base64 data at input byte 3"},
      {Base64URLDecode("Z"), "illegal base64 data at input byte 1"},
      // Past a run of whole quanta, the position still counts from the start.
      {Base64StdDecode(std::string(400, 'A') + "AA!A"), "illegal base64 data at input byte 402"},
      {Base64StdDecode(std::string(400, 'A') + "Zg==A"), "illegal base64 data at input byte 404"},
      {Base64StdDecode(std::string(400, 'A') + "Zg"), "illegal base64 data at input byte 402"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.want;
    EXPECT_EQ(c.got.error().Message(), c.want);
  }
}

TEST(IdsTest, SHA256) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256("abc").size(), 32u);
  // Ties the raw 32-byte digest to its hex form.
  EXPECT_EQ(HexEncode(SHA256("abc")), SHA256Hex("abc"));
}

}  // namespace
}  // namespace velnor::base
