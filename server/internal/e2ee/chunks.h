// The chunked form of the cipher envelope: a body too large to seal whole (a raw file read, an
// uploaded file) as a sequence of lines, each one CipherEnvelope in compact JSON followed by
// "\n" and sealing at most 64 KiB of the body. Every chunk's plaintext begins with a header that
// binds it to its place: the stream id (16 random bytes, the same in every chunk of one body),
// the chunk's index (8 bytes, big-endian, from 0) and a flag byte (1 on the last chunk, else 0).
// A reader so detects chunks that were reordered, dropped, taken from another body, cut off
// before the last one, or followed by anything. An empty body is one last chunk without data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/errors.h"

namespace velnor::e2ee {

namespace internal {
class Sealer;
}  // namespace internal
class NonceSequence;

// The most body bytes one chunk seals.
inline constexpr size_t kChunkDataSize = 64 << 10;
inline constexpr size_t kChunkStreamIDSize = 16;
// Stream id, index and flag.
inline constexpr size_t kChunkHeaderSize = kChunkStreamIDSize + 8 + 1;
// The media type of a body in the chunked form.
inline constexpr std::string_view kChunksContentType = "application/x-velnor-e2ee-chunks";

// "invalid encrypted chunks"; every failure of the decoder wraps it, with the reason.
extern const base::Error kErrInvalidChunks;

// The exact length of the chunked form of a body of size bytes, as ChunkEncoder writes it.
uint64_t ChunkedLength(uint64_t size);

// Seals one body chunk by chunk, under a stream id of its own and with nonces as EncryptBytes
// takes them (when given, they outlive the encoder).
class ChunkEncoder {
 public:
  explicit ChunkEncoder(std::string_view key, NonceSequence* nonces = nullptr);
  ~ChunkEncoder();
  ChunkEncoder(const ChunkEncoder&) = delete;
  ChunkEncoder& operator=(const ChunkEncoder&) = delete;

  // The next chunk's line (with its "\n") for at most kChunkDataSize bytes of data; last marks
  // the final chunk, after which no more can be sealed. The key's error for a bad key.
  base::Result<std::string> Seal(std::string_view data, bool last);
  // Seal, with the line appended to *line (whose capacity a caller can so reuse).
  base::Status SealTo(std::string_view data, bool last, std::string* line);
  bool done() const { return done_; }

 private:
  std::unique_ptr<internal::Sealer> sealer_;  // null for a bad key, whose error is key_error_
  base::Error key_error_;
  std::string stream_id_;
  uint64_t index_ = 0;
  bool done_ = false;
};

struct CipherEnvelope;

// Takes the envelope of a body's first chunk once it opened, or refuses the body (its error
// becomes the reason). Every later chunk is bound to the first by the stream id, so a check of
// the first, such as the session's memory of envelopes, covers the whole body.
using FirstChunkCheck = std::function<base::Status(const CipherEnvelope& envelope)>;

// Opens the chunked form as its bytes arrive, in pieces of any size.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(std::string_view key, FirstChunkCheck first_check = {});
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Takes the next bytes and appends the data of every chunk they complete to *out; only
  // authenticated data in its place is given out. A failure (kErrInvalidChunks with the reason)
  // is final: every later call returns it again.
  base::Status Write(std::string_view bytes, std::string* out);
  // The end of the bytes: a failure unless the last chunk was read whole.
  base::Status Finish();
  // True once the last chunk was read.
  bool done() const { return done_; }

 private:
  base::Status Fail(std::string_view reason);
  base::Status OpenLine(std::string_view line, std::string* out);

  std::string key_;
  FirstChunkCheck first_check_;
  std::string stream_id_;
  std::string line_;  // the bytes of the chunk line under way
  uint64_t next_ = 0;
  bool done_ = false;
  base::Error failed_;
};

// Reads up to n bytes into buf; 0 at the end.
using ChunkSource = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Takes one piece of output.
using ChunkSink = std::function<base::Status(std::string_view piece)>;

// Seals the next size bytes of read and hands each chunk's line to write as soon as it is
// sealed, so one chunk at a time is in memory. A source that ends before size bytes is an
// error; bytes past them are not read. Nonces as ChunkEncoder takes them.
base::Status SealStream(std::string_view key, uint64_t size, const ChunkSource& read,
                        const ChunkSink& write, NonceSequence* nonces = nullptr);

// A source of the plaintext of the chunked form that another source gives: read in pieces as
// its reader asks, decoded as they come. The end is reported only after the last chunk was
// read whole; every fault of the form is an error (kErrInvalidChunks with its reason).
class ChunkReader {
 public:
  ChunkReader(std::string_view key, ChunkSource source, FirstChunkCheck first_check = {});
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n);

 private:
  ChunkDecoder decoder_;
  ChunkSource source_;
  std::string raw_;
  std::string plain_;
  size_t plain_at_ = 0;
  bool ended_ = false;
};

// A whole body in the chunked form, and back; for bodies held in memory anyway.
base::Result<std::string> EncryptChunks(std::string_view key, std::string_view body);
base::Result<std::string> DecryptChunks(std::string_view key, std::string_view chunked);

}  // namespace velnor::e2ee
