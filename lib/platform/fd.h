// An owned file descriptor (a pipe end, mostly) with small blocking reads and writes that can
// also end early when a context ends.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/errors.h"

namespace velnor::platform {

// Move-only; closes the descriptor on destruction. One reader and one writer may use it from
// different threads, but Close must not race a Read or Write: end them through their context
// (or by ending the peer) first.
class FileDesc {
 public:
  FileDesc() = default;
  // Takes ownership of fd; `name` is used in error texts ("read |0: ...").
  explicit FileDesc(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  FileDesc(FileDesc&& o) noexcept;
  FileDesc& operator=(FileDesc&& o) noexcept;
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  ~FileDesc();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Gives up ownership; the descriptor is the caller's to close.
  int Release();

  // Reads up to buf.size() bytes, blocking until some arrive; 0 means end of file.
  base::Result<size_t> Read(std::span<char> buf);
  // The same, ending with ctx.Err() when ctx ends first (nothing is consumed then).
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buf);
  // Reads until end of file.
  base::Result<std::string> ReadAll(const base::Context& ctx);
  // Writes all of data. A reader that went away gives "write |1: broken pipe" (EPIPE), never
  // a SIGPIPE.
  base::Status WriteAll(std::string_view data);
  // The same, ending with ctx.Err() when ctx ends before everything was written.
  base::Status WriteAll(const base::Context& ctx, std::string_view data);
  // Closes; a second Close gives "close <name>: file already closed".
  base::Status Close();

 private:
  base::Status WriteSome(std::string_view data, size_t* written);
  int fd_ = -1;
  std::string name_;
};

// Blocks until fd is ready for `events` (poll flags; hang-up and errors count as ready) or ctx
// ends; gives ctx.Err() in the latter case.
base::Status PollWithContext(const base::Context& ctx, int fd, short events);

}  // namespace velnor::platform
