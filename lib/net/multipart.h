// multipart/form-data bodies (RFC 7578): a streaming parser that finds the parts of a body fed
// to it in pieces of any size, and the form reader that keeps small file parts in memory and
// spills the rest to temporary files, as uploads need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/net/headers.h"

namespace velnor::net {

class Request;

// The boundary of a "multipart/form-data" Content-Type; "request Content-Type isn't
// multipart/form-data" for any other type, "no multipart boundary param in Content-Type" without
// one, and "multipart: invalid boundary" for one that is not 1 to 70 characters.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

// Finds the parts of one body: the preamble, each part's header lines and content, the close
// delimiter; what follows it is ignored. Feed the body with Write in pieces of any size and
// call Finish at its end. Content is delivered in pieces as it arrives: the parser holds back
// only the bytes that could still begin a delimiter, so memory stays bounded. The first failure
// of the body or of a callback ends parsing; every later call returns it.
class MultipartParser {
 public:
  struct Callbacks {
    std::function<base::Status(const Headers& headers)> on_part_begin;
    std::function<base::Status(std::string_view data)> on_part_data;
    std::function<base::Status()> on_part_end;
  };
  // The header block of one part may hold at most this many bytes.
  static constexpr size_t kMaxHeaderBytes = 16 << 10;

  MultipartParser(std::string_view boundary, Callbacks callbacks);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  base::Status Write(std::string_view data);
  // "multipart: unexpected end of body" unless the close delimiter was seen.
  base::Status Finish();
  // True once the close delimiter was seen.
  bool done() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One file part of a form (a part whose Content-Disposition names a filename).
class MultipartFile {
 public:
  // A reader of the content from its start, independent of other readers.
  class Reader {
   public:
    virtual ~Reader() = default;
    // Up to n bytes; 0 at the end.
    virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
    virtual base::Status Close() = 0;
  };

  std::string field;     // the form field name
  std::string filename;  // as the client sent it
  Headers headers;       // the part's own header lines
  int64_t size = 0;
  // Where the content lies: in memory, or in a temporary file when temp_path is set.
  std::string content;
  std::string temp_path;

  base::Result<std::unique_ptr<Reader>> Open() const;
};

// A parsed form. Its temporary files are removed by RemoveAll or on destruction.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& o) noexcept;
  MultipartForm& operator=(MultipartForm&& o) noexcept;

  // Text fields in order; the first value of a name, or "" when absent.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<MultipartFile> files;
  std::string Value(std::string_view name) const;
  // The file parts of a field, in order.
  std::vector<const MultipartFile*> Files(std::string_view field) const;
  // Removes every temporary file (safe to call twice).
  void RemoveAll();
};

struct MultipartOptions {
  // File content kept in memory in all; a file part that would pass it goes to a temporary file.
  int64_t max_memory = 32 << 20;
  // Text fields in all ("multipart: message too large" beyond).
  int64_t max_value_bytes = 10 << 20;
  // At most this many parts ("multipart: too many parts" beyond).
  size_t max_parts = 1000;
  // Directory of the temporary files (created 0600, removed with the form).
  std::string temp_dir = "/tmp";
};

// Reads a whole form from a byte source (0 at its end). On failure nothing is left on disk.
base::Result<MultipartForm> ReadMultipartForm(
    const base::Context& ctx, std::string_view boundary,
    const std::function<base::Result<size_t>(char* buf, size_t n)>& read,
    const MultipartOptions& opts);
// Reads the request's body as a form (boundary from its Content-Type).
base::Result<MultipartForm> ReadMultipartForm(Request& req, const MultipartOptions& opts);

}  // namespace velnor::net
