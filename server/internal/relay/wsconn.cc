/*
 * Carries WebSocket messages over a relay byte stream as frames and copies them in both
 * directions. A data frame is 0x01, a type byte, a 4-byte length and the payload; a close frame is
 * 0x02, a 2-byte code, a 4-byte length and the reason, with numbers in big-endian order.
 * FrameWriter produces these frames and ReadWSFrame reads them back. Each bridge function handles
 * one direction and loops until a close, an end or an error.
 */
#include "server/internal/relay/wsconn.h"

#include <chrono>

namespace velnor::relay {

const base::Error kErrUnknownWSFrame = base::NewError("unknown_ws_frame");
const base::Error kErrWSFrameTooLarge = base::NewError("ws_frame_too_large");
const base::Error kErrUnknownWSMessageType = base::NewError("unknown_ws_message_type");

namespace {

constexpr auto kFrameWriteTimeout = std::chrono::seconds(15);
constexpr auto kLocalWriteTimeout = std::chrono::seconds(15);
constexpr auto kLocalCloseTimeout = std::chrono::seconds(2);

// Most significant byte first: 258 is written as 00 00 01 02.
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (24 - 8 * i)));
}
uint32_t Get32(const char* p) {
  // Plain char may be signed, and a byte such as 0x80 would then widen to a negative number and
  // spoil the sum.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// Reads n bytes of a frame whose first byte has been read: an end here is unexpected.
base::Status ReadRest(net::Conn& stream, char* buf, size_t n) {
  auto st = net::ReadFull(stream, buf, n);
  if (!st && base::Is(st.error(), net::kErrEOF)) return base::Unexpected(net::kErrUnexpectedEOF);
  return st;
}

}  // namespace

// These three codes only report a condition locally and must not appear in a WebSocket close
// frame, so a normal closure is sent in their place.
int NormalizeCloseCode(int code) {
  if (code == net::kCloseNoStatus || code == net::kCloseAbnormal ||
      code == net::kCloseTLSHandshake) {
    return net::kCloseNormal;
  }
  return code;
}

base::Status FrameWriter::WriteFrame(std::string_view header, std::string_view body, bool final) {
  // Held across header and body, so frames from different threads can't mix on the stream.
  std::lock_guard lock(mu_);
  if (ended_) {
    // After the final close a further close has nothing to add and counts as done, while data is
    // refused so that its sender stops. The header must not be empty, since its first byte
    // decides.
    if (header.front() == 0x02) return {};
    return base::Unexpected(base::NewError("relay stream frames ended"));
  }
  // Set before writing, so a final close that fails halfway still lets no other frame follow it.
  ended_ = final;
  // One deadline covers header and body together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kFrameWriteTimeout);
  VELNOR_RETURN_IF_ERROR(stream_.Write(ctx, header));
  if (!body.empty()) VELNOR_RETURN_IF_ERROR(stream_.Write(ctx, body));
  return {};
}

base::Status FrameWriter::WriteData(net::MessageType type, std::string_view payload) {
  std::string h;
  h.push_back(0x01);
  h.push_back(static_cast<char>(type));
  Put32(h, static_cast<uint32_t>(payload.size()));
  return WriteFrame(h, payload);
}

namespace {
std::string CloseHeader(int code, std::string_view reason) {
  std::string h;
  h.push_back(0x02);
  // Code 1000 is 0x03e8 and goes out as 03 e8.
  h.push_back(static_cast<char>((code >> 8) & 0xff));
  h.push_back(static_cast<char>(code & 0xff));
  Put32(h, static_cast<uint32_t>(reason.size()));
  return h;
}
}  // namespace

base::Status FrameWriter::WriteClose(int code, std::string_view reason) {
  // Cut before the header is built, so the length in the header matches the bytes that follow.
  if (reason.size() > kMaxCloseReason) reason = reason.substr(0, kMaxCloseReason);
  return WriteFrame(CloseHeader(code, reason), reason);
}

base::Status FrameWriter::WriteFinalClose(int code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) reason = reason.substr(0, kMaxCloseReason);
  return WriteFrame(CloseHeader(code, reason), reason, true);
}

base::Result<WSFrame> ReadWSFrame(net::Conn& stream) {
  char kind;
  // An end before the first byte stays kErrEOF, which BridgeStreamToWebSocket takes as an ordinary
  // end. From here on ReadRest reports an end as a broken frame.
  VELNOR_RETURN_IF_ERROR(net::ReadFull(stream, &kind, 1));
  WSFrame f;
  char h[6];
  uint32_t len = 0;
  if (kind == 0x01) {
    VELNOR_RETURN_IF_ERROR(ReadRest(stream, h, 5));
    f.kind = WSFrame::Kind::kData;
    // The type is taken over unchecked; BridgeStreamToWebSocket refuses anything but text and
    // binary.
    f.type = static_cast<net::MessageType>(static_cast<unsigned char>(h[0]));
    len = Get32(h + 1);
  } else if (kind == 0x02) {
    VELNOR_RETURN_IF_ERROR(ReadRest(stream, h, 6));
    f.kind = WSFrame::Kind::kClose;
    f.code = (static_cast<unsigned char>(h[0]) << 8) | static_cast<unsigned char>(h[1]);
    len = Get32(h + 2);
  } else {
    return base::Unexpected(kErrUnknownWSFrame);
  }
  // The length comes from the relay: without a bound a single header could make this side
  // allocate up to 4 GiB.
  if (len > kMaxWSFrameBytes) return base::Unexpected(kErrWSFrameTooLarge);
  std::string& body = f.kind == WSFrame::Kind::kData ? f.payload : f.reason;
  body.resize(len);
  if (len > 0) VELNOR_RETURN_IF_ERROR(ReadRest(stream, body.data(), len));
  return f;
}

base::Error BridgeWebSocketToStream(net::WebSocket& local, FrameWriter& out) {
  for (;;) {
    auto m = local.Read(base::Background());
    if (!m) {
      // Any read failure ends as a close frame. Only a CloseError brings its own code and reason;
      // other failures go out as a normal closure with "local_closed".
      int code = net::kCloseNormal;
      std::string reason = "local_closed";
      if (const auto* ce = base::As<net::CloseError>(m.error())) {
        code = ce->code();
        reason = ce->reason();
      }
      (void)out.WriteClose(NormalizeCloseCode(code), reason);
      // The empty error marks an ordinary end, even when the close frame could not be written.
      return {};
    }
    if (auto st = out.WriteData(m->type, m->data); !st) {
      return base::Errorf("relay local_to_stream write failed: %w", st.error());
    }
  }
}

base::Error BridgeStreamToWebSocket(net::Conn& stream, net::WebSocket& local) {
  for (;;) {
    auto f = ReadWSFrame(stream);
    if (!f) {
      if (base::Is(f.error(), net::kErrEOF)) return {};
      // The refused frame's body is still unread, so the start of a next frame can't be found and
      // the stream is given up.
      if (base::Is(f.error(), kErrWSFrameTooLarge)) stream.Close();
      return f.error();
    }
    if (f->kind == WSFrame::Kind::kClose) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kLocalCloseTimeout);
      (void)local.CloseNow(ctx, NormalizeCloseCode(f->code), f->reason, kLocalCloseTimeout);
      return {};
    }
    if (f->type != net::MessageType::kText && f->type != net::MessageType::kBinary) {
      return kErrUnknownWSMessageType;
    }
    // Each message gets a fresh deadline, so a long session is fine but a local application that
    // stops reading ends the bridge.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLocalWriteTimeout);
    if (auto st = local.Write(ctx, f->type, f->payload); !st) {
      return base::Errorf("relay stream_to_local websocket write failed: %w", st.error());
    }
  }
}

}  // namespace velnor::relay
