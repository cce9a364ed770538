// A JSON-RPC 2.0 peer over two byte streams, one message per line. It numbers and matches
// outbound requests, runs inbound requests concurrently, handles notifications one at a time
// in arrival order, exchanges "$/cancel_request" in both directions, and releases a response
// to its requester only after every notification read before that response has been handled.
// Notifications wait in a queue of 1024; while it is full, reading waits for the handler to take
// the next one (the peer's writes then wait too), and a handler that takes none for 5 seconds
// ends the connection ("notification queue overflow").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/acp/request_error.h"
#include "lib/acp/stream.h"
#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::acp {

// Handles one inbound request or notification: (context, method, raw params text, "" when the
// message has none) to the result as JSON text ("" for no result, written as null) or an
// error (a RequestError; any other error is mapped by ToReqErr). Requests run on threads of
// their own under a context that the peer's "$/cancel_request" or the connection's end
// cancels; notifications run one at a time on the notification thread.
using MethodHandler = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view method, std::string_view params)>;

class Connection {
 public:
  // Starts reading peer_output at once. handler may be empty: notifications are then dropped
  // and requests answered with "Method not found".
  // Inbound requests whose method is in ordered_methods are handled only after every
  // notification read before them, so that a request about an update never overtakes it.
  Connection(MethodHandler handler, std::unique_ptr<Writer> peer_input,
             std::unique_ptr<Reader> peer_output, std::vector<std::string> ordered_methods = {});
  // Close().
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request and waits for its response. params is the JSON text of the params ("" for
  // none) or the error of encoding them (answered with "Invalid params", nothing sent). The
  // result is the raw "result" text, "" when the response has none. Errors are RequestErrors.
  base::Result<std::string> SendRequestRaw(const base::Context& ctx, std::string_view method,
                                           base::Result<std::string> params);
  // The same for a record: params encoded by Marshal, the result decoded by Unmarshal (both
  // found by argument-dependent lookup). A response without result gives an empty record.
  template <class Response, class Params>
  base::Result<Response> SendRequest(const base::Context& ctx, std::string_view method,
                                     const Params& params);

  // Sends a notification; fails at once when ctx has ended. Still written after the end.
  base::Status SendNotificationRaw(const base::Context& ctx, std::string_view method,
                                   base::Result<std::string> params);
  template <class Params>
  base::Status SendNotification(const base::Context& ctx, std::string_view method,
                                const Params& params);

  // Done once the connection has ended; its Err() is the cause ("peer connection closed", the
  // read error, "notification queue overflow", "connection closed").
  base::Context Done() const;

  // Stops reading (cause "connection closed" unless it had already ended) and writing, lets
  // queued notifications drain and joins every thread of the connection. Handlers must honour
  // their context for this to end. Never call it from a handler.
  void Close();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- implementation of the templates ----

template <class Response, class Params>
base::Result<Response> Connection::SendRequest(const base::Context& ctx, std::string_view method,
                                               const Params& params) {
  base::Result<std::string> raw = SendRequestRaw(ctx, method, Marshal(params));
  if (!raw) return base::Unexpected(raw.error());
  Response out{};
  if (raw->empty()) return out;
  base::Status st = Unmarshal(*raw, &out);
  if (!st) return base::Unexpected(NewInternalErrorDetail(st.error().Message()));
  return out;
}

template <class Params>
base::Status Connection::SendNotification(const base::Context& ctx, std::string_view method,
                                          const Params& params) {
  return SendNotificationRaw(ctx, method, Marshal(params));
}

}  // namespace velnor::acp
