// The bodies of the HTTP server's requests and responses: a request's body as the I/O thread
// reads it (in memory, or spooled to an unnamed file), and the file part of a response.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/net/internal/memory_budget.h"

namespace velnor::net::internal {

// The piece of a spooled body read at a time, and the least growth of a body in memory.
inline constexpr size_t kSpoolChunk = 64 << 10;

// A request's body as the I/O thread reads it: in memory, or past the memory size in an unnamed
// temporary file; read by the handler thread once it is complete. Its memory belongs to the
// server's budget until it goes.
class BufferedBody {
 public:
  explicit BufferedBody(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~BufferedBody();
  BufferedBody(const BufferedBody&) = delete;
  BufferedBody& operator=(const BufferedBody&) = delete;

  uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0; }

  // ---- I/O thread, while reading ----
  // Room for up to want more bytes: in memory (taken from the budget), or a piece of the spool.
  // Null when the budget has no room left.
  char* Room(size_t want);
  // The n bytes written at Room arrived.
  base::Status Commit(size_t n);
  // Moves what is in memory to a new unnamed file in dir; from now on bytes go there.
  base::Status Spool(const std::string& dir);
  // Gives back the room that Room took beyond what arrived.
  void Trim();
  // Reads end with this error once the bytes that arrived are taken (a body cut short).
  void set_end(base::Error err) { end_ = std::move(err); }

  // ---- handler thread ----
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  base::Status WriteAll(const char* p, size_t n);

  std::shared_ptr<MemoryBudget> budget_;
  uint64_t reserved_ = 0;  // taken from the budget
  std::string memory_;     // [0, size_) holds the body while not spooled
  int fd_ = -1;
  std::vector<char> chunk_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  base::Error end_;
};

// The file part of a response being sent; the file closes with it.
struct FileBody {
  FileBody(int f, uint64_t off, uint64_t len) : fd(f), offset(off), length(len) {}
  ~FileBody() { ::close(fd); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
  const uint64_t offset;
  const uint64_t length;
  uint64_t sent = 0;
};

}  // namespace velnor::net::internal
