// The two byte streams a connection runs over: the peer's input, which this side writes, and
// the peer's output, which it reads. Kept apart from how the peer is started, so that pipes
// to a child process, in-process pipes and test doubles all fit.
#pragma once

#include <cstddef>
#include <memory>

#include "lib/base/errors.h"
#include "lib/platform/fd.h"

namespace velnor::acp {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails. Called by one thread at a time.
  virtual base::Status Write(std::string_view data) = 0;
  // Makes a blocked Write (a peer that stopped reading), and every later one, fail. Any thread.
  virtual void Interrupt() {}
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 at the end of the stream. Called by one thread.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Makes a blocked Read, and every later one, fail. Any thread.
  virtual void Interrupt() = 0;
};

// Streams over owned descriptors (pipe ends of a child process, for instance).
std::unique_ptr<Writer> NewFdWriter(platform::FileDesc fd);
std::unique_ptr<Reader> NewFdReader(platform::FileDesc fd);

// A pipe as a pair of streams: bytes written to writer are read from reader.
struct StreamPipe {
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Reader> reader;
};
base::Result<StreamPipe> NewStreamPipe();

}  // namespace velnor::acp
