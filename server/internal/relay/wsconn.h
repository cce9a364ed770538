// A relayed WebSocket carried over one multiplexed stream: one frame per message or close
// (kind 0x01 data: type, 32-bit length, payload; kind 0x02 close: code, 32-bit length, reason;
// big-endian), and the two bridges between such a stream and the local WebSocket.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/conn.h"
#include "lib/net/websocket.h"

namespace velnor::relay {

// "unknown_ws_frame": a frame kind other than data or close.
extern const base::Error kErrUnknownWSFrame;
// "ws_frame_too_large": a frame announcing more than kMaxWSFrameBytes.
extern const base::Error kErrWSFrameTooLarge;
// "unknown_ws_message_type": a data frame whose message type is neither text nor binary.
extern const base::Error kErrUnknownWSMessageType;

// The largest payload or reason read from a stream; nothing of a larger frame is buffered.
inline constexpr uint32_t kMaxWSFrameBytes = 16u << 20;
// The longest reason written in a close frame; a longer one is cut.
inline constexpr size_t kMaxCloseReason = 65535;

// One frame read from a stream.
struct WSFrame {
  enum class Kind { kData = 1, kClose = 2 };
  Kind kind = Kind::kData;
  net::MessageType type = net::MessageType::kBinary;  // data frames
  std::string payload;                                // data frames
  int code = 0;                                       // close frames
  std::string reason;                                 // close frames
};

// The codes that say no code was sent, the connection broke, or TLS failed (1005, 1006, 1015)
// cannot travel in a close message: they become 1000.
int NormalizeCloseCode(int code);

// Writes frames to one stream. A frame's header and payload are written under one lock, so
// frames from several threads (a bridge and the final close of the forwarding) never mix.
// Each frame has 15 s to be written.
class FrameWriter {
 public:
  explicit FrameWriter(net::Conn& stream) : stream_(stream) {}
  base::Status WriteData(net::MessageType type, std::string_view payload);
  base::Status WriteClose(int code, std::string_view reason);
  // The last frame of the stream: a close frame after which nothing more is written (a later
  // close is dropped, later data fails).
  base::Status WriteFinalClose(int code, std::string_view reason);

 private:
  base::Status WriteFrame(std::string_view header, std::string_view body, bool final = false);
  net::Conn& stream_;
  std::mutex mu_;  // guards the stream's writes and ended_
  bool ended_ = false;
};

// Reads one frame: net::kErrEOF when the stream ends before it, net::kErrUnexpectedEOF when it
// ends inside it, kErrUnknownWSFrame, kErrWSFrameTooLarge (the payload is left unread).
base::Result<WSFrame> ReadWSFrame(net::Conn& stream);

// Local side to relay: every message of local becomes a data frame; the local close (or
// failure: 1000 "local_closed") becomes a close frame. Returns the absent error for an orderly
// end, or "relay local_to_stream write failed: %w".
base::Error BridgeWebSocketToStream(net::WebSocket& local, FrameWriter& out);

// Relay to local side: data frames become messages (15 s each), a close frame a close message
// (2 s; its failure is ignored). Returns the absent error at the end of the stream or after a
// close frame; the read error otherwise (an oversized frame also closes the stream), or
// "relay stream_to_local websocket write failed: %w".
base::Error BridgeStreamToWebSocket(net::Conn& stream, net::WebSocket& local);

}  // namespace velnor::relay
