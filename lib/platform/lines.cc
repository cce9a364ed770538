/*
 * Turns a byte stream into lines, and gives a descriptor a single writing thread. LineReader
 * gathers reads in one buffer and hands out views into it, moving the bytes on a later call. In
 * LineWriter, Enqueue queues a job under mu_ and waits on the job's own channel, while Loop takes
 * jobs in order and posts their results. Stop cancels the writer's context to break a blocked
 * write and closes the descriptor after the join, because Loop uses fd_ without the lock.
 */
#include "lib/platform/lines.h"

#include <algorithm>

#include "lib/base/chan.h"

namespace velnor::platform {

const base::Error kErrLineTooLong = base::NewError("token too long");

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

LineReader::LineReader(LineReaderOptions options) : opt_(options) {}

// The bytes [begin, end) of buf_ as a line; end is past the line feed when there is one.
std::string_view LineReader::Take(size_t begin, size_t end) {
  std::string_view line(buf_.data() + begin, end - begin);
  if (!opt_.keep_line_end) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Tested apart from the line feed, so a last line "b\r" that lacks one also loses its carriage
    // return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

base::Result<std::optional<std::string_view>> LineReader::Next(const base::Context& ctx,
                                                               FileDesc& fd) {
  return Next([&](std::span<char> buf) { return fd.Read(ctx, buf); });
}

base::Result<std::optional<std::string_view>> LineReader::Next(const ReadFn& read) {
  const bool limited = opt_.max_line > 0;
  while (true) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      const size_t begin = start_;
      start_ = scan_ = nl + 1;
      // This line feed ends the remainder of a cut line, whose first bytes were already given.
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      return std::optional<std::string_view>(Take(begin, nl + 1));
    }
    // Only here may the buffer move: a line handed out stays valid until the next call.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    scan_ = buf_.size();
    if (limited && buf_.size() > opt_.max_line) {
      if (opt_.long_lines == LongLines::kFail) return base::Unexpected(kErrLineTooLong);
      if (skipping_) {
        buf_.clear();
        scan_ = 0;
      } else {
        // The bytes stay in the buffer because clearing them here would invalidate the view being
        // returned; the next call drops the cut part.
        start_ = opt_.max_line;
        skipping_ = true;
        return std::optional<std::string_view>(std::string_view(buf_.data(), opt_.max_line));
      }
    }
    if (eof_) {
      if (buf_.empty() || skipping_) {
        buf_.clear();
        scan_ = 0;
        skipping_ = false;
        return std::optional<std::string_view>();
      }
      start_ = scan_ = buf_.size();
      return std::optional<std::string_view>(Take(0, buf_.size()));
    }
    if (buf_.capacity() < opt_.initial_buffer) buf_.reserve(opt_.initial_buffer);
    const size_t old = buf_.size();
    // At most max_line + 1 bytes are gathered: with a limit of 4 and 2 bytes held, 3 are asked
    // for. The fifth byte is either the line feed of a line that just fits or proof that the line
    // is too long.
    const size_t want =
        limited ? std::min(kChunk, opt_.max_line + 1 - std::min(old, opt_.max_line)) : kChunk;
    buf_.resize(old + want);
    base::Result<size_t> got = read(std::span<char>(buf_.data() + old, want));
    if (!got) {
      // Takes off the unfilled room, which would otherwise pass for line data.
      buf_.resize(old);
      return base::Unexpected(got.error());
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
}

struct LineWriter::Job {
  std::string data;
  bool close_input = false;
  base::Chan<base::Status> done{1};
};

LineWriter::LineWriter(base::Error closed) : closed_(std::move(closed)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

LineWriter::~LineWriter() { Stop(); }

void LineWriter::Start(FileDesc fd) {
  std::lock_guard lock(mu_);
  // A descriptor refused here is closed when the parameter is destroyed.
  if (started_ || stop_) return;
  started_ = true;
  fd_ = std::move(fd);
  thread_ = std::jthread([this] { Loop(); });
}

base::Status LineWriter::Write(const base::Context& ctx, std::string data) {
  return Enqueue(ctx, std::move(data), false);
}

base::Status LineWriter::CloseInput(const base::Context& ctx) { return Enqueue(ctx, "", true); }

base::Status LineWriter::Enqueue(const base::Context& ctx, std::string data, bool close_input) {
  auto job = std::make_shared<Job>();
  job->data = std::move(data);
  job->close_input = close_input;
  {
    std::lock_guard lock(mu_);
    if (stop_) return base::Unexpected(closed_);
    if (!started_) return base::Unexpected(base::NewError("line writer is not started"));
    queue_.push_back(job);
  }
  cv_.notify_one();
  // The job is shared with the queue, so the writer can still use it after ctx has ended this
  // wait. A channel closed without a result means that Loop ended before reaching the job.
  auto got = job->done.Recv(ctx);
  if (!got) return base::Unexpected(got.error());
  if (!got->has_value()) return base::Unexpected(closed_);
  return **got;
}

void LineWriter::Loop() {
  bool input_closed = false;
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    base::Status st;
    if (job->close_input) {
      // A second CloseInput succeeds without a further close.
      if (!input_closed) st = fd_.Close();
      input_closed = true;
    } else if (input_closed) {
      st = base::Unexpected(closed_);
    } else {
      st = fd_.WriteAll(ctx_, job->data);
      // A write that fails once Stop has cancelled ctx_ is reported as closed_, not as a
      // cancellation.
      if (!st && ctx_.Done()) st = base::Unexpected(closed_);
    }
    (void)job->done.TrySend(std::move(st));
  }
  // Enqueue tests stop_ under the same lock, so no job can join the queue after this swap and be
  // left waiting.
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  for (auto& job : left) job->done.Close();
}

void LineWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cancel_();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_.valid()) (void)fd_.Close();
}

}  // namespace velnor::platform
