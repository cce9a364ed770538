/*
 * Gives the connection its byte streams over file descriptors, each object owning its descriptor
 * and a cancellable context of its own. Read and Write pass that context to the descriptor, and
 * Interrupt cancels it; nothing renews it, so one interrupt ends the stream's use for good.
 */
#include "lib/acp/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/context.h"

namespace velnor::acp {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(platform::FileDesc fd) : fd_(std::move(fd)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  base::Status Write(std::string_view data) override { return fd_.WriteAll(ctx_, data); }
  void Interrupt() override { cancel_(); }

 private:
  platform::FileDesc fd_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(platform::FileDesc fd) : fd_(std::move(fd)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    return fd_.Read(ctx_, std::span<char>(buf, n));
  }
  void Interrupt() override { cancel_(); }

 private:
  platform::FileDesc fd_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace

std::unique_ptr<Writer> NewFdWriter(platform::FileDesc fd) {
  return std::make_unique<FdWriter>(std::move(fd));
}

std::unique_ptr<Reader> NewFdReader(platform::FileDesc fd) {
  return std::make_unique<FdReader>(std::move(fd));
}

base::Result<StreamPipe> NewStreamPipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs executed later; an inherited write end would
  // hold off the reader's end of stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Unexpected(base::PathErr("pipe", "pipe", errno));
  // pipe2 returns the read end in fds[0] and the write end in fds[1].
  return StreamPipe{NewFdWriter(platform::FileDesc(fds[1], "|1")),
                    NewFdReader(platform::FileDesc(fds[0], "|0"))};
}

}  // namespace velnor::acp
