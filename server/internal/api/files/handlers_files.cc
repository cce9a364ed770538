// The file routes of a root: the tree, reads (text in chunks or whole, raw bytes streamed from
// the file, a not-modified answer), uploads as multipart forms, and the text editor's read,
// save, blank-file creation and file operations. Each parses, calls one file use case and
// maps its failure to a status.
#include <unistd.h>

#include <boost/json.hpp>

#include <limits>

#include "lib/base/format.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/net/multipart.h"
#include "lib/platform/dirs.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/files/file_routes.h"
#include "server/internal/api/files/internal/file_response.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/request.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"
#include "server/internal/fs/read.h"
#include "server/internal/fs/text.h"
#include "server/internal/usecase/service.h"
#include "server/internal/usecase/tree.h"

namespace velnor::api {
namespace {

namespace json = boost::json;

// What the editor's routes read of a body.
constexpr uint64_t kFileSaveBodyLimit = (6ull << 20) + 1024;
constexpr uint64_t kFileSmallBodyLimit = 16 << 10;
// What a text read returns per request.
constexpr int64_t kFileReadChunk = 1 << 20;
// File data of an upload held in memory; the rest goes to temporary files.
constexpr int64_t kUploadMemory = 8 << 20;
constexpr size_t kMaxUploadFiles = 20;
// The type of a raw file sent sealed, whose Content-Type names the sealed form.
constexpr std::string_view kHeaderSealedContentType = "X-Velnor-Content-Type";
constexpr std::string_view kInvalidSealedUpload = "invalid encrypted upload";

void fail(net::Response& resp, int status, std::string_view text) {
  RespondError(resp, status, ErrInvalidRequest(text));
}

// The editor's status for a failure: the first rule that matches.
void respondFileEditError(net::Response& resp, const base::Error& err) {
  int status = 400;
  if (base::Is(err, net::kErrBodyTooLarge)) {
    status = 413;
  } else if (base::Is(err, fs::kErrFileEditConflict) || base::IsExist(err)) {
    status = 409;
  } else if (base::Is(err, fs::kErrFileEditTooLarge)) {
    status = 413;
  } else if (base::IsNotExist(err)) {
    status = 404;
  } else if (base::IsPermission(err)) {
    status = 403;
  }
  RespondError(resp, status, err);
}

// The first JSON value of the body, which may hold at most limit bytes. *trailing tells
// whether anything but white space follows it.
base::Result<json::value> readFirstJSONValue(net::Request& req, uint64_t limit, bool* trailing) {
  req.SetMaxBodyBytes(limit);
  VELNOR_ASSIGN_OR_RETURN(std::string body, req.ReadAll());
  json::parse_options opts;
  opts.max_depth = base::json::kMaxDepth;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  size_t used = p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::Unexpected(base::NewError(ec.message()));
  std::string_view rest = std::string_view(body).substr(used);
  *trailing = !base::TrimSpace(rest).empty();
  return p.release();
}

// The reply of a read or an upload: encrypted for the client whose proof the request carried.
void respondMaybeProtected(net::Response& resp, const std::optional<e2ee::Session>& session,
                           const json::value& value) {
  if (!session) return RespondJSON(resp, 200, value);
  if (auto st = WriteProtectedJSON(resp, 200, *session, value); !st) {
    RespondError(resp, 503, st.error());
  }
}

// A raw read for a client with an encryption session: the file's bytes in the chunked cipher
// form, read and sealed one chunk at a time while the answer goes out. The file's own type
// travels in a header of its own.
void streamSealedFile(net::Response& resp, usecase::RawFile raw, const std::string& type,
                      const e2ee::Session& session) {
  const auto size = static_cast<uint64_t>(raw.info.size);
  auto file = std::make_shared<fs::File>(std::move(raw.file));
  resp.SetHeader("Content-Type", e2ee::kChunksContentType);
  resp.SetHeader(kHeaderSealedContentType, type);
  resp.SetHeader("X-Velnor-E2EE", "1");
  resp.SetStatus(200);
  // The chunks take the session's own nonces, so that none can come back as an upload's.
  resp.StreamBody(e2ee::ChunkedLength(size),
                  [file, size, key = session.key,
                   nonces = session.nonces](const net::Response::BodySink& sink) -> base::Status {
                    return e2ee::SealStream(
                        key, size, [&](char* buf, size_t n) { return file->Read(buf, n); }, sink,
                        nonces.get());
                  });
}

// The file layer's failures of a read: 404 when the file is missing, else 400.
void respondReadError(net::Response& resp, const base::Error& err) {
  RespondError(resp, base::IsNotExist(err) ? 404 : 400, err);
}

struct SaveBody {
  std::optional<std::string> content;
  std::string base_revision;
};
template <class V>
void Describe(V& v, SaveBody& r) {
  v.Field("content", r.content);
  v.Field("base_revision", r.base_revision);
}

struct CreateBody {
  std::string dir;
  std::string name;
};
template <class V>
void Describe(V& v, CreateBody& r) {
  v.Field("dir", r.dir);
  v.Field("name", r.name);
}

// The first JSON value of a route's body; nothing after the failure was answered.
std::optional<json::value> readBody(net::Request& req, net::Response& resp, uint64_t limit,
                                    bool check_trailing) {
  bool trailing = false;
  auto value = readFirstJSONValue(req, limit, &trailing);
  if (!value) {
    respondFileEditError(resp, value.error());
    return std::nullopt;
  }
  if (check_trailing && trailing) {
    fail(resp, 400, "invalid request body");
    return std::nullopt;
  }
  return std::move(*value);
}

// The body as a record; false after the failure was answered.
template <class T>
bool readRecordBody(net::Request& req, net::Response& resp, uint64_t limit, T* out) {
  auto value = readBody(req, resp, limit, true);
  if (!value) return false;
  if (auto st = base::json::ReadRecord(*value, out, "request body"); !st) {
    respondFileEditError(resp, st.error());
    return false;
  }
  return true;
}

}  // namespace

std::vector<Route> FileRoutes::Routes() {
  return {
      {"GET", "/api/file", Bind(this, &FileRoutes::HandleFile), true},
      {"POST", "/api/file", Bind(this, &FileRoutes::HandleFileCreate)},
      {"PUT", "/api/file", Bind(this, &FileRoutes::HandleFileSave)},
      {"POST", "/api/file/operation", Bind(this, &FileRoutes::HandleFileOperation)},
      {"GET", "/api/tree", Bind(this, &FileRoutes::HandleTree)},
      // Uploads have no limit of their own: the server spools a large one to disk.
      {"POST", "/api/upload", Bind(this, &FileRoutes::HandleUpload), true, false,
       std::numeric_limits<uint64_t>::max()},
  };
}

void FileRoutes::HandleTree(net::Request& req, net::Response& resp) {
  usecase::Service svc(deps_.app);
  auto entries = usecase::ListTreeCompact(svc, req.ctx(), req.Query("root"), req.Query("dir"));
  if (!entries && !base::IsNotExist(entries.error())) {
    return RespondError(resp, 400, entries.error());
  }
  // Written as text straight from the listing: a large directory builds no value per entry, and
  // its memory goes back with the reply.
  std::string body = R"({"entries":)";
  if (entries) {
    entries->AppendJSON(&body, /*escape_html=*/true);
  } else {
    body += "[]";
  }
  body += "}\n";
  resp.SetHeader("Content-Type", "application/json");
  resp.SetStatus(200);
  resp.SetBody(std::move(body));
}

void FileRoutes::HandleFile(net::Request& req, net::Response& resp) {
  if (req.Query("edit") == "1") {
    return deps_.protection->Wrap(
        [this](net::Request& r, net::Response& w) { HandleEditableFile(r, w); })(req, resp);
  }
  const std::string path = req.Query("path");
  if (path.empty()) return fail(resp, 400, "path required");
  auto cursor = ParseNonNegativeInt64Query(req, "cursor");
  if (!cursor) return fail(resp, 400, "cursor must be a non-negative integer");
  std::string mode(base::TrimSpace(req.Query("read")));
  if (mode.empty()) mode = fs::kReadModeIncremental;
  if (mode != fs::kReadModeIncremental && mode != fs::kReadModeFull) {
    return fail(resp, 400, "read must be incremental or full");
  }
  auto mtime = ParseOptionalTimeQuery(req, "mtime");
  if (!mtime) return fail(resp, 400, "mtime must be RFC3339");
  if (deps_.protection->RefuseRemoteWithoutEncryption(req, resp)) return;
  auto session = deps_.protection->RequireRequestProof(req);
  if (!session) return RespondError(resp, 401, session.error());

  usecase::Service svc(deps_.app);
  const std::string root = req.Query("root");
  if (req.Query("raw") == "1") {
    auto raw = svc.OpenFileRaw(req.ctx(), root, path);
    if (!raw) return respondReadError(resp, raw.error());
    std::string type(fs::MimeTypeByExtension(base::paths::Ext(raw->path)));
    if (type.empty()) type = "application/octet-stream";
    if (req.Query("download") == "1") {
      resp.SetHeader("Content-Disposition",
                     "attachment; filename=" + base::Quote(base::paths::Base(raw->path)));
    }
    if (*session) return streamSealedFile(resp, std::move(*raw), type, **session);
    resp.SetHeader("Content-Type", type);
    int fd = ::dup(raw->file.fd());
    if (fd < 0) {
      return RespondError(resp, 500, base::PathErr("dup", raw->file.path(), errno));
    }
    resp.SetStatus(200);
    resp.SendFileDescriptor(fd, static_cast<uint64_t>(raw->info.size));
    return;
  }
  if (!mtime->IsZero()) {
    if (auto info = svc.GetFileInfo(req.ctx(), root, path);
        info && info->mtime.UnixNanos() == mtime->UnixNanos()) {
      resp.SetStatus(304);
      return;
    }
  }
  auto file = svc.ReadFile(req.ctx(), root, path, kFileReadChunk, *cursor, mode);
  if (!file) return respondReadError(resp, file.error());
  if (!*session) return RespondFileRead(resp, std::move(*file));
  respondMaybeProtected(resp, *session, json::object{{"file", fs::ToJson(*file)}});
}

void FileRoutes::HandleEditableFile(net::Request& req, net::Response& resp) {
  usecase::Service svc(deps_.app);
  auto file = svc.ReadEditableFile(req.ctx(), req.Query("root"), req.Query("path"));
  if (!file) return respondFileEditError(resp, file.error());
  resp.SetHeader("Cache-Control", "no-store");
  RespondJSON(resp, 200, json::object{{"file", fs::ToJson(*file)}});
}

void FileRoutes::HandleFileSave(net::Request& req, net::Response& resp) {
  SaveBody body;
  if (!readRecordBody(req, resp, kFileSaveBodyLimit, &body)) return;
  if (!body.content) return fail(resp, 400, "content required");
  usecase::Service svc(deps_.app);
  auto file = svc.WriteEditableFile(req.Query("root"), req.Query("path"), *body.content,
                                    body.base_revision);
  if (!file) return respondFileEditError(resp, file.error());
  RespondJSON(resp, 200, json::object{{"file", fs::ToJson(*file)}});
}

void FileRoutes::HandleFileCreate(net::Request& req, net::Response& resp) {
  CreateBody body;
  if (!readRecordBody(req, resp, kFileSmallBodyLimit, &body)) return;
  usecase::Service svc(deps_.app);
  auto path = svc.CreateBlankFile(req.Query("root"), body.dir, body.name);
  if (!path) return respondFileEditError(resp, path.error());
  RespondJSON(resp, 201, json::object{{"path", *path}});
}

void FileRoutes::HandleFileOperation(net::Request& req, net::Response& resp) {
  auto value = readBody(req, resp, kFileSmallBodyLimit, false);
  if (!value) return;
  usecase::FileOperationInput in;
  if (auto st = usecase::FromJson(*value, &in); !st) return respondFileEditError(resp, st.error());
  usecase::Service svc(deps_.app);
  if (auto st = svc.OperateFile(in); !st) return respondFileEditError(resp, st.error());
  RespondJSON(resp, 200, json::object{{"ok", true}});
}

void FileRoutes::HandleUpload(net::Request& req, net::Response& resp) {
  const std::string root(base::TrimSpace(req.Query("root")));
  if (root.empty()) return fail(resp, 400, "root required");
  if (deps_.protection->RefuseRemoteWithoutEncryption(req, resp)) return;
  auto session = deps_.protection->RequireRequestProof(req);
  if (!session) return RespondError(resp, 401, session.error());

  // Uploads have no size limit of their own: what passes the memory budget goes to disk.
  req.SetMaxBodyBytes(std::numeric_limits<uint64_t>::max());
  auto form = net::ReadMultipartForm(
      req, net::MultipartOptions{.max_memory = kUploadMemory, .temp_dir = platform::TempDir()});
  if (!form) return fail(resp, 400, "invalid multipart form");
  const std::vector<const net::MultipartFile*> parts = form->Files("files");
  if (parts.empty()) return fail(resp, 400, "files required");
  if (parts.size() > kMaxUploadFiles) return fail(resp, 400, "too many files");

  // Every opened part is closed before the form's temporary files go.
  std::vector<std::unique_ptr<net::MultipartFile::Reader>> readers;
  auto closeMultipartFiles = [&] {
    for (auto& r : readers) (void)r->Close();
    readers.clear();
  };
  std::vector<usecase::UploadFile> inputs;
  // The first fault of a sealed file, for the client to learn what was wrong.
  auto sealed_failure = std::make_shared<base::Error>();
  for (const net::MultipartFile* part : parts) {
    auto reader = part->Open();
    if (!reader) {
      closeMultipartFiles();
      return fail(resp, 400, "failed to open uploaded file");
    }
    net::MultipartFile::Reader* r = reader->get();
    readers.push_back(std::move(*reader));
    usecase::ByteReader read = [r](char* buf, size_t n) { return r->Read(buf, n); };
    if (*session) {
      // A client with an encryption session sends every file in the chunked cipher form; it
      // is opened as it is written, so a large file still goes to disk piece by piece.
      // A part opens once in the session: one the relay saw in an earlier upload is refused.
      auto opened = std::make_shared<e2ee::ChunkReader>(
          (*session)->key, std::move(read),
          [m = deps_.protection->E2EEManager(), s = **session](const e2ee::CipherEnvelope& first) {
            return m->AcceptEnvelope(s, first.nonce);
          });
      read = [opened, sealed_failure](char* buf, size_t n) {
        auto got = opened->Read(buf, n);
        if (!got && base::Is(got.error(), e2ee::kErrInvalidChunks)) *sealed_failure = got.error();
        return got;
      };
    }
    inputs.push_back({.name = part->filename,
                      .content_type = part->headers.Get("Content-Type"),
                      .reader = std::move(read)});
  }
  std::string dir(base::TrimSpace(req.Query("dir")));
  if (dir.empty()) dir = std::string(base::TrimSpace(form->Value("dir")));

  usecase::Service svc(deps_.app);
  auto saved = svc.SaveUploadedFiles(req.ctx(), root, dir, std::move(inputs));
  closeMultipartFiles();
  form->RemoveAll();
  if (!saved) {
    // A file that does not open is not written (the file layer removes what it began), and
    // the client learns why.
    if (*sealed_failure) {
      return fail(resp, 400, base::Sprintf("%s: %v", kInvalidSealedUpload, *sealed_failure));
    }
    const bool missing = saved.error().Message().find("root not found") != std::string::npos;
    return RespondError(resp, missing ? 404 : 400, saved.error());
  }
  json::array files;
  for (const usecase::UploadedFile& f : *saved) files.push_back(usecase::ToJson(f));
  respondMaybeProtected(resp, *session, json::object{{"files", std::move(files)}});
}

}  // namespace velnor::api
