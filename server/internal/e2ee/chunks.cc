/*
 * Turns a body into sealed lines and back, one chunk at a time. Sealing runs from SealStream
 * through ChunkEncoder, which numbers the chunks, to AppendChunkLine, which puts the header before
 * the data. Opening runs from ChunkReader or DecryptChunks into ChunkDecoder, whose Write gathers
 * bytes into lines and whose OpenLine decrypts a line and checks its header against the stream id
 * and index held so far. Finish has to follow the last Write, since only it notices a form that
 * stops early.
 */
#include "server/internal/e2ee/chunks.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"
#include "lib/base/ids.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/internal/crypto.h"

namespace velnor::e2ee {

const base::Error kErrInvalidChunks = base::NewError("invalid encrypted chunks");

namespace {

// {"nonce":"<16>","ciphertext":"<base64>"} and "\n" around the base64 of the sealed bytes.
constexpr uint64_t kChunkLineFrame = 45;
constexpr uint64_t kTagBytes = 16;

// Base64 writes 4 characters for each 3 bytes begun. An empty chunk seals 25 + 0 + 16 = 41 bytes,
// giving 56 characters and a line of 101; a full one seals 65577, giving 87436 and 87481.
uint64_t ChunkLineLength(uint64_t data) {
  const uint64_t sealed = kChunkHeaderSize + data + kTagBytes;
  return kChunkLineFrame + 4 * ((sealed + 2) / 3);
}

// A line the encoder never writes: longer than a full chunk's, with room for a client's
// white space.
const uint64_t kMaxChunkLine = ChunkLineLength(kChunkDataSize) + 1024;

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void PutIndex(std::string* out, uint64_t index) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((index >> shift) & 0xff));
  }
}

uint64_t GetIndex(std::string_view bytes) {
  uint64_t v = 0;
  for (unsigned char c : bytes.substr(0, 8)) v = (v << 8) | c;
  return v;
}

// Covers only the size() bytes held now, so it has to run before clear().
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Appends the line of the stream's chunk `index` to *line. The header is sealed ahead of the
// data where the data lies: the chunk is not copied.
base::Status AppendChunkLine(internal::Sealer& sealer, std::string_view stream_id, uint64_t index,
                             bool last, std::string_view data, std::string* line) {
  std::string header;
  header.reserve(kChunkHeaderSize);
  header += stream_id;
  PutIndex(&header, index);
  header.push_back(last ? 1 : 0);
  line->reserve(line->size() + internal::Sealer::EnvelopeLength(header.size() + data.size()) + 1);
  VELNOR_RETURN_IF_ERROR(sealer.AppendEnvelope({header, data}, line));
  line->push_back('\n');
  return {};
}

// Reads exactly want bytes into buf; left is what the body still owes, for the error.
base::Status ReadFull(const ChunkSource& read, char* buf, size_t want, uint64_t left) {
  size_t got = 0;
  while (got < want) {
    VELNOR_ASSIGN_OR_RETURN(size_t n, read(buf + got, want - got));
    // A source may give less than asked, but 0 means its end. With 11 bytes owed and 10 read, the
    // error says 1.
    if (n == 0) return base::Unexpected(base::Errorf("source ended %d bytes short", left - got));
    got += n;
  }
  return {};
}

}  // namespace

uint64_t ChunkedLength(uint64_t size) {
  // The sum below would give 0, but an empty body still takes one line. For 65537 bytes it gives
  // 87481 + 101 = 87582.
  if (size == 0) return ChunkLineLength(0);
  const uint64_t full = size / kChunkDataSize;
  const uint64_t rest = size % kChunkDataSize;
  return full * ChunkLineLength(kChunkDataSize) + (rest != 0 ? ChunkLineLength(rest) : 0);
}

ChunkEncoder::ChunkEncoder(std::string_view key, NonceSequence* nonces)
    : stream_id_(base::RandomBytes(kChunkStreamIDSize)) {
  auto sealer = internal::Sealer::New(key, nonces);
  if (sealer) {
    sealer_ = std::make_unique<internal::Sealer>(std::move(*sealer));
  } else {
    // A constructor cannot return the error, so SealTo reports it.
    key_error_ = sealer.error();
  }
}

ChunkEncoder::~ChunkEncoder() = default;

base::Result<std::string> ChunkEncoder::Seal(std::string_view data, bool last) {
  std::string line;
  VELNOR_RETURN_IF_ERROR(SealTo(data, last, &line));
  return line;
}

base::Status ChunkEncoder::SealTo(std::string_view data, bool last, std::string* line) {
  if (done_) return base::Unexpected(base::NewError("chunk after the last chunk"));
  if (data.size() > kChunkDataSize) {
    return base::Unexpected(base::Errorf("chunk of %d bytes, more than %d", data.size(),
                                         static_cast<uint64_t>(kChunkDataSize)));
  }
  if (!sealer_) return base::Unexpected(key_error_);
  VELNOR_RETURN_IF_ERROR(AppendChunkLine(*sealer_, stream_id_, index_, last, data, line));
  // Moves on only once the line is sealed, so a failed call uses up no index.
  ++index_;
  done_ = last;
  return {};
}

ChunkDecoder::ChunkDecoder(std::string_view key, FirstChunkCheck first_check)
    : key_(key), first_check_(std::move(first_check)) {}

ChunkDecoder::~ChunkDecoder() {
  Wipe(key_);
  Wipe(line_);
}

// Storing the error in failed_ makes it final for Write and Finish. OpenLine's line is a view of
// line_, so nothing may read it after this call.
base::Status ChunkDecoder::Fail(std::string_view reason) {
  failed_ = base::Errorf("%w: chunk %d: %s", kErrInvalidChunks, next_, reason);
  Wipe(line_);
  line_.clear();
  return base::Unexpected(failed_);
}

base::Status ChunkDecoder::Write(std::string_view bytes, std::string* out) {
  if (failed_) return base::Unexpected(failed_);
  while (!bytes.empty()) {
    // Tested only while bytes remain: an empty write after the last chunk passes, a lone line feed
    // does not.
    if (done_) return Fail("data after the last chunk");
    const size_t nl = bytes.find('\n');
    const size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // Checked before the append, so input without a line feed cannot grow line_ past the limit.
    if (line_.size() + take > kMaxChunkLine) return Fail("chunk line too long");
    line_.append(bytes.substr(0, take));
    if (nl == std::string_view::npos) return {};
    bytes.remove_prefix(nl + 1);
    VELNOR_RETURN_IF_ERROR(OpenLine(line_, out));
    line_.clear();
  }
  return {};
}

base::Status ChunkDecoder::OpenLine(std::string_view line, std::string* out) {
  auto envelope = DecodeEnvelope(line);
  if (!envelope) return Fail("not a cipher envelope");
  auto plain = DecryptBytes(key_, *envelope);
  if (!plain) return Fail(plain.error().Message());
  std::string_view p = *plain;
  std::string reason;
  // The length test comes first because the later ones read header bytes. An empty stream_id_
  // means no chunk was accepted yet; the first one sets it.
  if (p.size() < kChunkHeaderSize) {
    reason = "shorter than its header";
  } else if (p.size() - kChunkHeaderSize > kChunkDataSize) {
    reason = "more data than a chunk holds";
  } else if (!stream_id_.empty() && p.substr(0, kChunkStreamIDSize) != stream_id_) {
    reason = "from another stream";
  } else if (GetIndex(p.substr(kChunkStreamIDSize)) != next_) {
    reason = base::Sprintf("out of order (index %d)", GetIndex(p.substr(kChunkStreamIDSize)));
  } else if (unsigned char flag = p[kChunkStreamIDSize + 8]; flag > 1) {
    reason = "bad last-chunk flag";
  }
  // Runs after decryption and the header checks, so first_check_ sees only an envelope that
  // opened, and at most once per decoder.
  if (reason.empty() && stream_id_.empty() && first_check_) {
    if (auto st = first_check_(*envelope); !st) reason = st.error().Message();
  }
  if (!reason.empty()) {
    Wipe(*plain);
    return Fail(reason);
  }
  if (stream_id_.empty()) stream_id_ = std::string(p.substr(0, kChunkStreamIDSize));
  done_ = p[kChunkStreamIDSize + 8] == 1;
  out->append(p.substr(kChunkHeaderSize));
  Wipe(*plain);
  ++next_;
  return {};
}

base::Status ChunkDecoder::Finish() {
  if (failed_) return base::Unexpected(failed_);
  // A partial line is reported ahead of a missing last chunk, as it is the more exact reason.
  if (!line_.empty()) return Fail("cut off inside a chunk");
  if (!done_) return Fail("cut off before the last chunk");
  return {};
}

base::Status SealStream(std::string_view key, uint64_t size, const ChunkSource& read,
                        const ChunkSink& write, NonceSequence* nonces) {
  ChunkEncoder enc(key, nonces);
  std::string buf(std::min<uint64_t>(size, kChunkDataSize), '\0');
  std::string line;  // one chunk's line at a time, in one buffer
  uint64_t left = size;
  // The body runs once even for size 0, which yields the single empty last chunk. A size of 65536
  // gives one chunk, already marked last because left is 0 by the time it is sealed.
  do {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkDataSize));
    if (auto st = ReadFull(read, buf.data(), want, left); !st) {
      Wipe(buf);
      return st;
    }
    left -= want;
    line.clear();
    if (auto st = enc.SealTo(std::string_view(buf.data(), want), left == 0, &line); !st) {
      Wipe(buf);
      return st;
    }
    VELNOR_RETURN_IF_ERROR(write(line));
  } while (left > 0);
  Wipe(buf);
  return {};
}

ChunkReader::ChunkReader(std::string_view key, ChunkSource source, FirstChunkCheck first_check)
    : decoder_(key, std::move(first_check)), source_(std::move(source)) {}

ChunkReader::~ChunkReader() { Wipe(plain_); }

base::Result<size_t> ChunkReader::Read(char* buf, size_t n) {
  // Loops because one source read may complete no chunk: a full line has 87481 bytes, a read at
  // most 65536. Returning 0 there would look like the end.
  while (plain_at_ == plain_.size()) {
    if (ended_ || n == 0) return size_t{0};
    Wipe(plain_);
    plain_.clear();
    plain_at_ = 0;
    raw_.resize(kChunkDataSize);
    VELNOR_ASSIGN_OR_RETURN(size_t got, source_(raw_.data(), raw_.size()));
    if (got == 0) {
      // The source's end counts as the plaintext's end only if the last chunk was read.
      VELNOR_RETURN_IF_ERROR(decoder_.Finish());
      ended_ = true;
      return size_t{0};
    }
    VELNOR_RETURN_IF_ERROR(decoder_.Write(std::string_view(raw_.data(), got), &plain_));
  }
  const size_t take = std::min(n, plain_.size() - plain_at_);
  std::memcpy(buf, plain_.data() + plain_at_, take);
  plain_at_ += take;
  return take;
}

base::Result<std::string> EncryptChunks(std::string_view key, std::string_view body) {
  std::string out;
  out.reserve(ChunkedLength(body.size()));
  size_t at = 0;
  VELNOR_RETURN_IF_ERROR(SealStream(
      key, body.size(),
      [&](char* buf, size_t n) -> base::Result<size_t> {
        const size_t take = std::min(n, body.size() - at);
        std::memcpy(buf, body.data() + at, take);
        at += take;
        return take;
      },
      [&](std::string_view line) -> base::Status {
        out += line;
        return {};
      }));
  return out;
}

base::Result<std::string> DecryptChunks(std::string_view key, std::string_view chunked) {
  ChunkDecoder dec(key);
  std::string out;
  VELNOR_RETURN_IF_ERROR(dec.Write(chunked, &out));
  // Data opened before a failure stays in the local out and is dropped, so the caller gets the
  // whole body or an error.
  VELNOR_RETURN_IF_ERROR(dec.Finish());
  return out;
}

}  // namespace velnor::e2ee
