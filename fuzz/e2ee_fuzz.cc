// The end-to-end encryption's readers of what a paired device sends: a cipher envelope (JSON
// text) and a body in the chunked form. The input's first byte picks the form:
//   0: the rest is an envelope's text, decoded and opened under a fixed key;
//   1: the rest is a chunked body, fed to the decoder in pieces of the input's choosing;
//   2: the rest is a body sealed in the chunked form, then changed at the places the body's
//      first bytes name (a byte replaced, a cut, bytes repeated), and opened again.
// An opened body must be the one that was sealed; a refusal must be kErrInvalidChunks.
#include <algorithm>
#include <string>

#include "fuzz/driver.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::fuzz {

namespace {

const std::string& Key() {
  static const std::string key(32, '\x5a');
  return key;
}

void Envelope(std::string_view text) {
  base::Result<e2ee::CipherEnvelope> env = e2ee::DecodeEnvelope(text);
  if (!env) return;
  (void)e2ee::DecryptBytes(Key(), *env);
  // What is sealed opens to itself.
  base::Result<e2ee::CipherEnvelope> sealed = e2ee::EncryptBytes(Key(), env->ciphertext);
  Require(sealed.has_value(), "a text is sealed");
  base::Result<std::string> opened = e2ee::DecryptBytes(Key(), *sealed);
  Require(opened.has_value() && *opened == env->ciphertext, "a sealed text opens to itself");
  base::Result<e2ee::CipherEnvelope> back = e2ee::DecodeEnvelope(e2ee::EncodeEnvelope(*env));
  Require(back.has_value() && *back == *env, "an envelope read back from its text is the same");
}

// Opens chunked with the decoder in pieces and with DecryptChunks whole: both agree.
void Open(std::string_view chunked, std::string_view pattern, const std::string* sealed_body) {
  e2ee::ChunkDecoder decoder(Key());
  std::string out;
  base::Status st;
  size_t at = 0;
  for (size_t i = 0; st && at < chunked.size(); ++i) {
    size_t piece = pattern.empty() ? chunked.size()
                                   : 1 + static_cast<unsigned char>(pattern[i % pattern.size()]);
    piece = std::min(piece * 97, chunked.size() - at);
    st = decoder.Write(chunked.substr(at, piece), &out);
    at += piece;
  }
  if (st) st = decoder.Finish();
  base::Result<std::string> whole = e2ee::DecryptChunks(Key(), chunked);
  Require(st.has_value() == whole.has_value(), "the decoder and DecryptChunks agree");
  if (!st) {
    Require(base::Is(st.error(), e2ee::kErrInvalidChunks), "a refusal is kErrInvalidChunks");
    return;
  }
  Require(decoder.done() && out == *whole, "the pieces give what the whole gives");
  if (sealed_body != nullptr) Require(out == *sealed_body, "an opened body is the one sealed");
}

void Changed(std::string_view body) {
  base::Result<std::string> sealed = e2ee::EncryptChunks(Key(), body);
  Require(sealed.has_value(), "a body is sealed");
  Require(sealed->size() == e2ee::ChunkedLength(body.size()), "ChunkedLength is exact");
  std::string chunked = *sealed;
  const std::string original(body);
  for (size_t i = 0; i + 2 < body.size() && i < 12 && !chunked.empty(); i += 3) {
    const size_t where =
        (static_cast<unsigned char>(body[i]) << 8 | static_cast<unsigned char>(body[i + 1])) %
        chunked.size();
    switch (static_cast<unsigned char>(body[i + 2]) % 3) {
      case 0:
        chunked[where] = body[i + 2];
        break;
      case 1:
        chunked.resize(where);
        break;
      default:
        chunked.insert(where, chunked.substr(where, 64));
        break;
    }
  }
  Open(chunked, body.substr(0, 4), &original);
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view input = AsText(data, size);
  if (input.empty()) return 0;
  const std::string_view rest = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 3) {
    case 0:
      Envelope(rest);
      break;
    case 1:
      Open(rest, rest.substr(0, std::min<size_t>(rest.size(), 4)), nullptr);
      break;
    default:
      Changed(rest);
      break;
  }
  return 0;
}

}  // namespace velnor::fuzz
