#include "server/internal/e2ee/chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "lib/base/ids.h"
#include "lib/base/strings.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::e2ee {
namespace {

const std::string kKey(32, 'k');

std::string Body(size_t n) {
  std::string s = base::RandomBytes(n);
  return s;
}

std::vector<std::string> Lines(const std::string& chunked) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < chunked.size()) {
    size_t nl = chunked.find('\n', at);
    out.push_back(chunked.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// Feeds the form in pieces of the given size; the data and the first failure.
struct Decoded {
  std::string data;
  base::Status status;
};
Decoded DecodeInPieces(std::string_view key, std::string_view chunked, size_t piece) {
  ChunkDecoder dec(key);
  Decoded d;
  for (size_t at = 0; at < chunked.size() && d.status; at += piece) {
    d.status = dec.Write(chunked.substr(at, piece), &d.data);
  }
  if (d.status) d.status = dec.Finish();
  return d;
}

TEST(Chunks, RoundTripsBodiesOfEverySizeInAnyPieces) {
  const size_t k = kChunkDataSize;
  for (size_t size : std::vector<size_t>{0, 1, k - 1, k, k + 1, 3 * k, (5 << 20) + 12345}) {
    SCOPED_TRACE(size);
    const std::string body = Body(size);
    auto chunked = EncryptChunks(kKey, body);
    ASSERT_TRUE(chunked) << chunked.error().Message();
    EXPECT_EQ(chunked->size(), ChunkedLength(size));
    const std::vector<std::string> lines = Lines(*chunked);
    EXPECT_EQ(lines.size(), size == 0 ? 1 : (size + k - 1) / k);
    // Each line is one envelope whose plaintext is the header and at most one chunk of data.
    for (size_t i = 0; i < lines.size(); ++i) {
      auto env = DecodeEnvelope(std::string_view(lines[i]).substr(0, lines[i].size() - 1));
      ASSERT_TRUE(env);
      EXPECT_EQ(EncodeEnvelope(*env) + "\n", lines[i]);
      auto plain = DecryptBytes(kKey, *env);
      ASSERT_TRUE(plain);
      ASSERT_GE(plain->size(), kChunkHeaderSize);
      EXPECT_EQ(plain->substr(kChunkStreamIDSize, 8), std::string(7, '\0') + char(i)) << i;
      EXPECT_EQ((*plain)[kChunkHeaderSize - 1], i + 1 == lines.size() ? 1 : 0);
      EXPECT_EQ(plain->substr(kChunkHeaderSize), body.substr(i * k, k));
    }
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4093}, size_t{100000}, chunked->size()}) {
      if (piece == 1 && size > 2 * k) continue;  // byte by byte only where it is quick
      Decoded d = DecodeInPieces(kKey, *chunked, std::max<size_t>(piece, 1));
      ASSERT_TRUE(d.status) << piece << ": " << d.status.error().Message();
      EXPECT_TRUE(d.data == body) << piece;
    }
  }
}

// Every way a relay might change the lines is refused with a reason, and a reader that stops
// at the failure has only the data of the chunks before it.
TEST(Chunks, RefusesTamperedDroppedReorderedAndCutForms) {
  const size_t k = kChunkDataSize;
  const std::string body = Body(3 * k);
  const std::string chunked = *EncryptChunks(kKey, body);
  const std::vector<std::string> lines = Lines(chunked);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::string> other = Lines(*EncryptChunks(kKey, body));
  struct Case {
    std::string name;
    std::string form;
    std::string key;
    std::string reason;
    size_t good_chunks;  // chunks whose data came out before the failure
  };
  auto flipped = [&](size_t line, size_t pos) {
    std::vector<std::string> l = lines;
    l[line][pos] = l[line][pos] == 'A' ? 'B' : 'A';
    return Joined(l);
  };
  const std::string wrong_key(32, 'w');
  std::vector<Case> cases = {
      {"byte of the ciphertext changed", flipped(1, 200), kKey,
       "chunk 1: cipher: message authentication failed", 1},
      {"nonce changed", flipped(0, 12), kKey, "chunk 0: cipher: message authentication failed", 0},
      {"chunk dropped", lines[0] + lines[2], kKey, "chunk 1: out of order (index 2)", 1},
      {"chunks swapped", lines[1] + lines[0] + lines[2], kKey, "chunk 0: out of order (index 1)",
       0},
      {"chunk repeated", lines[0] + lines[0] + lines[1] + lines[2], kKey,
       "chunk 1: out of order (index 0)", 1},
      {"chunk of another body", lines[0] + other[1] + lines[2], kKey,
       "chunk 1: from another stream", 1},
      {"cut before the last chunk", lines[0] + lines[1], kKey,
       "chunk 2: cut off before the last chunk", 2},
      {"cut inside a chunk", lines[0] + lines[1] + lines[2].substr(0, 100), kKey,
       "chunk 2: cut off inside a chunk", 2},
      {"line feed missing at the end", chunked.substr(0, chunked.size() - 1), kKey,
       "chunk 2: cut off inside a chunk", 2},
      {"nothing at all", "", kKey, "chunk 0: cut off before the last chunk", 0},
      {"bytes after the last chunk", chunked + "\n", kKey, "chunk 3: data after the last chunk", 3},
      {"a chunk after the last", chunked + other[0], kKey, "chunk 3: data after the last chunk", 3},
      {"not an envelope", lines[0] + "hello\n" + lines[2], kKey, "chunk 1: not a cipher envelope",
       1},
      {"endless line", std::string(ChunkedLength(k) + 2048, 'x'), kKey,
       "chunk 0: chunk line too long", 0},
      {"wrong key", chunked, wrong_key, "chunk 0: cipher: message authentication failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1000}, c.form.size() + 1}) {
      Decoded d = DecodeInPieces(c.key, c.form, piece);
      ASSERT_FALSE(d.status);
      EXPECT_TRUE(base::Is(d.status.error(), kErrInvalidChunks));
      EXPECT_EQ(d.status.error().Message(), "invalid encrypted chunks: " + c.reason);
      EXPECT_TRUE(d.data == body.substr(0, c.good_chunks * k)) << d.data.size();
    }
  }
}

TEST(Chunks, FailuresAreFinalAndTheEncoderKeepsItsLimits) {
  ChunkDecoder dec(kKey);
  std::string out;
  EXPECT_FALSE(dec.Write("junk\n", &out));
  const std::string good = *EncryptChunks(kKey, "fine");
  EXPECT_FALSE(dec.Write(good, &out));  // a good form after a failure is refused still
  EXPECT_FALSE(dec.Finish());
  EXPECT_TRUE(out.empty());

  ChunkEncoder enc(kKey);
  EXPECT_FALSE(enc.Seal(std::string(kChunkDataSize + 1, 'x'), false));
  ASSERT_TRUE(enc.Seal("", true));
  EXPECT_TRUE(enc.done());
  auto after = enc.Seal("more", true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "chunk after the last chunk");
  ChunkEncoder bad_key("short");
  EXPECT_FALSE(bad_key.Seal("x", true));
}

// A source that gives at most `piece` bytes a call.
ChunkSource PiecesOf(const std::string& text, size_t piece) {
  auto at = std::make_shared<size_t>(0);
  return [&text, piece, at](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min({n, piece, text.size() - *at});
    std::memcpy(buf, text.data() + *at, take);
    *at += take;
    return take;
  };
}

// The streaming ends of the form: a sealer that reads its source in whatever pieces it gives
// and writes one line per chunk, and a reader that decodes a source read in small pieces into
// small reads, reporting the end only after the last chunk.
TEST(Chunks, StreamsThroughSourcesAndReaders) {
  const std::string body = Body(2 * kChunkDataSize + 10);
  std::vector<std::string> written;
  auto sink = [&](std::string_view line) -> base::Status {
    written.emplace_back(line);
    return {};
  };
  ASSERT_TRUE(SealStream(kKey, body.size(), PiecesOf(body, 3000), sink));
  ASSERT_EQ(written.size(), 3u);
  const std::string form = Joined(written);
  EXPECT_EQ(form.size(), ChunkedLength(body.size()));
  EXPECT_TRUE(*DecryptChunks(kKey, form) == body);

  // A source shorter than announced fails; bytes past the size are left unread.
  written.clear();
  auto short_source = SealStream(kKey, body.size() + 1, PiecesOf(body, 1 << 20), sink);
  ASSERT_FALSE(short_source);
  EXPECT_EQ(short_source.error().Message(), "source ended 1 bytes short");
  written.clear();
  ASSERT_TRUE(SealStream(kKey, 5, PiecesOf(body, 1 << 20), sink));
  EXPECT_EQ(*DecryptChunks(kKey, Joined(written)), body.substr(0, 5));

  for (size_t piece : {size_t{100}, size_t{1} << 20}) {
    ChunkReader reader(kKey, PiecesOf(form, piece));
    std::string got;
    char buf[5000];
    for (;;) {
      auto n = reader.Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == body);
    EXPECT_EQ(*reader.Read(buf, sizeof buf), 0u);  // the end stays the end
  }
  // A form cut before its last chunk ends in an error, not in an end.
  const std::string cut = form.substr(0, form.rfind('\n', form.size() - 2) + 1);
  ChunkReader reader(kKey, PiecesOf(cut, 1 << 20));
  std::string got;
  char buf[1 << 16];
  base::Error failed;
  for (int i = 0; i < 10 && !failed; ++i) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) failed = n.error();
    if (n && *n == 0) break;
    if (n) got.append(buf, *n);
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "invalid encrypted chunks: chunk 2: cut off before the last chunk");
  EXPECT_TRUE(got == body.substr(0, 2 * kChunkDataSize));
}

}  // namespace
}  // namespace velnor::e2ee
