// Incremental reading of the JSON-lines history files that agent programs keep: a cache that
// keeps an importer's line parser per file and, while a file provably only grew at its end,
// feeds it just the appended lines; a cache of values computed from whole files until they
// change; and a test whether a file ends with a complete line. File formats are the callers'.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/apperr/apperr.h"

namespace velnor::agent::historycache {

inline constexpr size_t kMaxCacheFiles = 8;
inline constexpr size_t kMaxMetadataFiles = 2048;
inline constexpr int64_t kBoundarySampleBytes = 256;
// Parser state is kept only for files up to this size.
inline constexpr int64_t kMaxIncrementalBytes = 32 * 1024 * 1024;
inline constexpr size_t kReadBufferBytes = 4096;

// Builds a T from the lines of one file, fed in order.
template <class T>
class Parser {
 public:
  virtual ~Parser() = default;
  // One line with its terminating newline when it has one.
  virtual base::Status Feed(std::string_view line) = 0;
  // The T built from everything fed so far.
  virtual T Snapshot() = 0;
  // Whether the state may be kept for a later read of the same file.
  virtual bool Reusable() { return true; }
};

// What the cache knows of a file: its identity, size and modification time.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool SameFile(const FileState& o) const { return dev == o.dev && ino == o.ino; }
};

// True when offset is 0, or when the byte just before offset is a newline. A file that cannot
// be opened gives false (for a positive offset). The path is used as given.
bool Complete(std::string_view path, int64_t offset);

// Hands every line of the open file fd, newline (and a "\r" before it) still attached, to
// visit; a last line without newline too. visit returns false to stop early (success); its
// error ends the reading and is returned. Any line length; reads 4 KiB at a time.
base::Status ForEachJSONLLine(int fd, std::string_view path,
                              const std::function<base::Result<bool>(std::string_view)>& visit);

// One history file found by SortedJSONLFiles.
struct JSONLFile {
  std::string path;
  base::Time updated_at;  // modification time
};
// The regular ".jsonl" files below dir at any depth (links to directories are not entered), but
// those skip names, newest first (ties: the greater path first). Only a permission failure is an
// error (classified, operation "walk" or "stat"); a missing directory has none. Ends with ctx.
base::Result<std::vector<JSONLFile>> SortedJSONLFiles(
    const base::Context& ctx, const std::string& dir,
    const std::function<bool(const std::string& path)>& skip = nullptr);

inline constexpr int64_t kDefaultScanLimit = 20;

// How a newest-first walk over history files is bounded: files updated at or after before_time
// are passed over, the walk ends at the first one not after after_time (zero times: no bound),
// and at most limit files (0 or less: 20) are kept when no visitor takes them.
struct ScanWindow {
  base::Time before_time;
  base::Time after_time;
  int64_t limit = 0;
  std::string_view agent_name;  // copied into the summaries
  std::string_view log_tag;     // prefix of the log line of a file that cannot be inspected
};

// The session files among candidates (newest first) within the window. inspect reads one file
// (nullopt: not a session to list); a permission failure ends the walk with that error, any other
// failure is logged and the file passed over. Without a visitor the files are placed by insert
// and cut to the limit; with one, each file's summary is handed to it in walk order until it
// says stop, and its error ends the walk. Ends with ctx. A File has agent_session_id, cwd,
// first_user_text and updated_at, and may have a title.
template <class File>
base::Result<std::vector<File>> ScanSessionCandidates(
    const base::Context& ctx, const std::vector<JSONLFile>& candidates, const ScanWindow& window,
    const std::function<base::Result<std::optional<File>>(const std::string&)>& inspect,
    const std::function<void(std::vector<File>&, File)>& insert,
    const types::ExternalSessionVisitFunc& visit) {
  const size_t limit = static_cast<size_t>(window.limit > 0 ? window.limit : kDefaultScanLimit);
  std::vector<File> files;
  for (const JSONLFile& c : candidates) {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    if (!window.before_time.IsZero() && !(c.updated_at < window.before_time)) continue;
    if (!window.after_time.IsZero() && !(c.updated_at > window.after_time)) break;
    auto inspected = inspect(c.path);
    if (!inspected) {
      if (apperr::IsPermission(inspected.error())) return base::Unexpected(inspected.error());
      base::Logf("%s inspect session file failed path=%s err=%v", window.log_tag, c.path,
                 inspected.error());
      continue;
    }
    if (!*inspected) continue;
    if (visit) {
      const File& file = **inspected;
      types::ExternalSessionSummary summary{
          .agent = std::string(window.agent_name),
          .agent_session_id = file.agent_session_id,
          .cwd = file.cwd,
          .first_user_text = file.first_user_text,
          .updated_at = file.updated_at,
      };
      if constexpr (requires { file.title; }) summary.title = file.title;
      auto go_on = visit(summary);
      if (!go_on) return base::Unexpected(go_on.error());
      files.push_back(std::move(**inspected));
      if (!*go_on) return files;
      continue;
    }
    insert(files, std::move(**inspected));
    if (files.size() > limit) files.resize(limit);
  }
  return files;
}

// The cursor of the file at path now (cleaned path; offset = size when the last line is
// complete, else 0; modification time), and whether it equals prev (offset above 0, same
// cleaned path, offset and time).
struct FileCursor {
  types::ExternalSessionCursor cursor;
  bool unchanged = false;
};
base::Result<FileCursor> ExternalSessionFileCursor(const std::string& path,
                                                   const types::ExternalSessionCursor& prev);

namespace internal {

// The state of the file at path, following links.
base::Result<FileState> StatPath(const std::string& path);

// A file open for reading; closed on destruction.
class OpenFile {
 public:
  static base::Result<OpenFile> Open(const std::string& path);
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();

  base::Result<FileState> Stat() const;
  base::Status Seek(int64_t offset);
  // Up to n bytes from the current position; 0 at the end.
  base::Result<size_t> Read(char* buf, size_t n);
  // Exactly n bytes at off, or an error (a short read is an error too).
  base::Result<std::string> ReadAtFull(int64_t off, size_t n) const;

 private:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

struct Samples {
  std::string head, tail;
};
// The first and last min(length, 256) bytes of the file's first length bytes; both empty when
// either read fails or comes short.
Samples Boundary(const OpenFile& f, int64_t length);
// An offset of 0 always matches; otherwise the samples at offset must equal the saved ones.
bool MatchesBoundary(const OpenFile& f, int64_t offset, const Samples& saved);

struct FeedResult {
  int64_t offset = 0;        // where feeding stopped
  bool fed_partial = false;  // a last piece without newline was fed
};
// Reads from the current position at most limit bytes and feeds every line; a last piece
// without newline is fed only when it is valid JSON, else left for a later read.
base::Result<FeedResult> FeedLines(OpenFile& f, int64_t offset, int64_t limit,
                                   const std::function<base::Status(std::string_view)>& feed);

}  // namespace internal

// Keeps the parser state of up to 8 files (evicted by age of creation). T must be a value type:
// each read returns its own copy, which the caller may change freely. Thread-safe: reads of
// different files run in parallel, reads of one file one after the other.
template <class T>
class Cache {
 public:
  using ParserFactory = std::function<std::unique_ptr<Parser<T>>()>;
  using Post = std::function<T(T)>;

  // What a fresh parser would give after being fed the whole file (a last line without newline
  // only when it is complete JSON), passed through post when given. Feeds only the appended
  // lines while the file is the same file grown at its end.
  base::Result<T> Read(std::string_view path, const ParserFactory& new_parser,
                       const Post& post = nullptr) {
    const std::string key = base::paths::Clean(path);
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        if (order_.size() >= kMaxCacheFiles) {
          entries_.erase(order_.front());
          order_.pop_front();
        }
        it = entries_.emplace(key, std::make_shared<Entry>()).first;
        order_.push_back(key);
      }
      e = it->second;
    }
    std::lock_guard entry_lock(e->mu);
    return e->Read(key, new_parser, post);
  }

  // Drops the state of the file; the next read starts at its beginning.
  void Forget(std::string_view path) {
    const std::string key = base::paths::Clean(path);
    std::lock_guard lock(mu_);
    entries_.erase(key);
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (*it == key) {
        order_.erase(it);
        break;
      }
    }
  }

 private:
  struct Entry {
    std::mutex mu;  // held for a whole read of the file
    std::optional<FileState> info;
    int64_t offset = 0;
    std::unique_ptr<Parser<T>> parser;
    internal::Samples samples;

    base::Result<T> Read(const std::string& path, const ParserFactory& new_parser,
                         const Post& post) {
      auto opened = internal::OpenFile::Open(path);
      if (!opened) {
        info.reset();
        return base::Unexpected(opened.error());
      }
      internal::OpenFile& f = *opened;
      auto st = f.Stat();
      if (!st) {
        info.reset();
        return base::Unexpected(st.error());
      }
      const bool can_continue = info && parser && st->SameFile(*info) && st->size >= info->size &&
                                (st->size != info->size || st->mtime_ns == info->mtime_ns) &&
                                internal::MatchesBoundary(f, offset, samples);
      if (!can_continue) {
        parser = new_parser();
        offset = 0;
        info.reset();
        if (!parser) return base::Unexpected(base::NewError("history parser required"));
      }
      if (auto s = f.Seek(offset); !s) {
        info.reset();
        return base::Unexpected(s.error());
      }
      auto fed = internal::FeedLines(f, offset, st->size - offset,
                                     [this](std::string_view line) { return parser->Feed(line); });
      if (!fed) {
        info.reset();
        return base::Unexpected(fed.error());
      }
      offset = fed->offset;

      T out = parser->Snapshot();
      if (post) out = post(std::move(out));

      info = *st;
      samples = internal::Boundary(f, offset);
      auto again = f.Stat();
      const bool keep = again && again->size == st->size && again->mtime_ns == st->mtime_ns &&
                        st->size <= kMaxIncrementalBytes && !fed->fed_partial && parser->Reusable();
      if (!keep) {
        // The next read starts over, and the parser's memory goes now.
        info.reset();
        parser.reset();
        offset = 0;
      }
      return out;
    }
  };

  std::mutex mu_;  // guards entries_ and order_
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::deque<std::string> order_;  // by creation of the entry
};

// Remembers a value computed from a whole file until the file's identity, size or modification
// time changes; up to 2048 files (evicted by age of creation). Two reads may load one file at
// once; the later store wins.
template <class T>
class Metadata {
 public:
  using Loader = std::function<base::Result<T>(const std::string& path)>;

  base::Result<T> Read(std::string_view path, const Loader& load) {
    const std::string key = base::paths::Clean(path);
    auto st = internal::StatPath(key);
    if (!st) return base::Unexpected(st.error());
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.info.SameFile(*st) &&
          it->second.info.size == st->size && it->second.info.mtime_ns == st->mtime_ns) {
        return it->second.value;
      }
    }
    auto value = load(key);
    if (!value) return base::Unexpected(value.error());
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (order_.size() >= kMaxMetadataFiles) {
        entries_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(key);
      entries_.emplace(key, Stored{*st, *value});
    } else {
      it->second = Stored{*st, *value};
    }
    return std::move(*value);
  }

 private:
  struct Stored {
    FileState info;
    T value;
  };
  std::mutex mu_;  // guards entries_ and order_
  std::map<std::string, Stored> entries_;
  std::deque<std::string> order_;
};

}  // namespace velnor::agent::historycache
