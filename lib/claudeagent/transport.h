// What a client talks to: the connection to one Claude Code program. The client builds the
// child-process transport itself unless the options hand it one of the caller's own.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/claudeagent/messages.h"

namespace velnor::claudeagent {

// Receives one element of a message sequence: a message, or an error (a line that did not
// parse, or the read error that ends the sequence). Returns false to stop.
using MessageConsumer = std::function<bool(const MessagePtr& msg, const base::Error& err)>;

// A connection to the program; the client reads and writes through nothing else.
class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the connection; later calls return at once without error.
  virtual base::Status Close() = 0;
  virtual base::Status Connect(const base::Context& ctx) = 0;
  // Closes the program's input once every line written before has gone out.
  virtual base::Status EndInput() = 0;
  virtual bool IsReady() const = 0;
  // Runs the sequence of output messages until consume returns false, the output ends or
  // ctx ends. Only one run at a time.
  virtual void ReadMessages(const base::Context& ctx, const MessageConsumer& consume) = 0;
  // Writes one message as one compact JSON line. Lines are written whole and in the order of
  // the calls; a caller whose ctx ends stops waiting, and its line may still be written.
  virtual base::Status Write(const base::Context& ctx, const boost::json::value& message) = 0;
  // The child's process id; 0 when there is none.
  virtual int64_t ProcessID() const { return 0; }
};

}  // namespace velnor::claudeagent
