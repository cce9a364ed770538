// The protection of the API's routes. A protected request passes when it is the local command
// line's (its token, an allow-listed route, a loopback peer), or, with encryption on, when it
// proves a live encryption session; its body then arrives encrypted and its reply leaves
// encrypted. With encryption off only loopback peers pass: anyone who reaches the port from the
// network could otherwise run agents and write files.
#include <arpa/inet.h>

#include <boost/json.hpp>

#include <string>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/http/reply_texts.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

std::string Trimmed(const net::Request& req, std::string_view header) {
  return std::string(base::TrimSpace(req.Header(header)));
}

// The host part of "host:port", "[v6]:port"; the whole text when it does not split so.
std::string_view HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && (close + 1 == addr.size() || addr[close + 1] == ':')) {
      return addr.substr(1, close - 1);
    }
    return addr;
  }
  size_t colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

bool ValidPathEscape(std::string_view raw) {
  for (unsigned char c : raw) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("-_.~/!$&'()*+,;=:@[]%").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The request has a body to decrypt: not GET or HEAD, and a declared length above 0 or a body
// of undeclared length.
bool HasProtectedBody(const net::Request& req) {
  if (req.method() == "GET" || req.method() == "HEAD") return false;
  if (auto n = req.content_length()) return *n != 0;
  return req.headers().Has("Transfer-Encoding");
}

// A streamed reply made whole in its body: the envelope seals one JSON value, read back whole.
base::Status ProduceWhole(net::Response& resp, uint64_t length,
                          const net::Response::BodyProducer& producer) {
  std::string body;
  // The declared length is room enough; a length past any reply's is left to grow into.
  body.reserve(static_cast<size_t>(std::min<uint64_t>(length, 1ull << 30)));
  VELNOR_RETURN_IF_ERROR(producer([&](std::string_view piece) -> base::Status {
    if (piece.size() > length - body.size()) {
      return base::Unexpected(base::NewError("reply longer than its declared length"));
    }
    body.append(piece);
    return {};
  }));
  if (body.size() != length) {
    return base::Unexpected(base::NewError("reply shorter than its declared length"));
  }
  resp.SetBody(std::move(body));
  return {};
}

// Answers status with the sorted body sealed in one envelope, as WriteProtectedJSON writes it,
// but sealed and written a part at a time as the body is made and the socket takes it: a reply
// that carries long texts from a log costs a buffer, sealed as plain.
base::Status StreamProtected(net::Response& resp, int status, const e2ee::Session& session,
                             SortedBody body) {
  struct Sealing {
    net::Response::BodyParts plain;
    std::unique_ptr<e2ee::EnvelopeWriter> writer;
    std::string* out = nullptr;  // where the part under way goes
    std::string piece;
  };
  auto sealing = std::make_shared<Sealing>();
  sealing->plain = std::move(body.parts);
  VELNOR_ASSIGN_OR_RETURN(sealing->writer, e2ee::EnvelopeWriter::New(
                                               session.key,
                                               [s = sealing.get()](std::string_view p) {
                                                 s->out->append(p);
                                                 return base::Status();
                                               },
                                               session.nonces.get()));
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader(kHeaderE2EE, "1");
  resp.SetStatus(status);
  resp.StreamBodyInParts(e2ee::EnvelopeWriter::Length(body.length) + 1,
                         [sealing](std::string* out) -> base::Result<bool> {
                           sealing->out = out;
                           sealing->piece.clear();
                           VELNOR_ASSIGN_OR_RETURN(bool whole, sealing->plain(&sealing->piece));
                           VELNOR_RETURN_IF_ERROR(sealing->writer->Write(sealing->piece));
                           if (!whole) return false;
                           VELNOR_RETURN_IF_ERROR(sealing->writer->Finish());
                           out->push_back('\n');
                           return true;
                         });
  return {};
}

}  // namespace

bool IsLoopbackAddr(std::string_view remote_addr) {
  std::string host(HostOf(base::TrimSpace(remote_addr)));
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLocalCLIPath(const net::Request& req) {
  const std::string& path = req.path();
  const std::string& m = req.method();
  if (path.ends_with("/approve-plan")) return false;
  if (m == "POST") {
    std::vector<std::string> parts = base::Split(std::string_view(path).substr(1), "/");
    if (path.starts_with('/') && parts.size() == 4 && parts[0] == "api" && parts[1] == "sessions" &&
        !parts[2].empty() && parts[3] == "messages") {
      return true;
    }
  }
  if (path == "/api/task-groups" || path.starts_with("/api/task-groups/")) {
    return m == "GET" || m == "POST";
  }
  bool task_item = path.starts_with("/api/tasks/") && path.size() > 11;
  if (m == "GET") {
    return path == "/api/agents" || path == "/api/task-templates" || path == "/api/tasks" ||
           path == "/api/relay/status" || task_item;
  }
  if (m == "POST") {
    return path == "/api/tasks" || path == "/api/dirs" || path == "/api/relay/bind/start" ||
           task_item;
  }
  if (m == "PATCH") return task_item;
  if (m == "DELETE") return task_item || path == "/api/dirs";
  return false;
}

std::string RequestProofPath(const net::Request& req) {
  std::string out = ValidPathEscape(req.raw_path()) ? req.raw_path() : net::EscapePath(req.path());
  if (!req.raw_query().empty()) {
    out += '?';
    out += req.raw_query();
  }
  return out;
}

base::Status WriteProtectedJSON(net::Response& resp, int status, const e2ee::Session& session,
                                const boost::json::value& value) {
  VELNOR_ASSIGN_OR_RETURN(e2ee::CipherEnvelope envelope,
                          e2ee::EncryptJSON(session.key, value, session.nonces.get()));
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader(kHeaderE2EE, "1");
  resp.SetStatus(status);
  std::string body = e2ee::EncodeEnvelope(envelope);
  body.push_back('\n');
  resp.SetBody(std::move(body));
  return {};
}

std::optional<std::string> RemoteWithoutEncryptionWarning(std::string_view listen_addr,
                                                          bool encryption_on) {
  if (encryption_on) return std::nullopt;
  std::string_view host = listen_addr;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || (!host.empty() && IsLoopbackAddr(host))) return std::nullopt;
  return base::Sprintf(
      "[http] warning: listening on %s without end-to-end encryption; protected routes answer "
      "403 to peers that are not on a loopback address (start with -e2ee to allow remote access)",
      listen_addr);
}

bool IsRemoteRequest(const net::Request& req) {
  // A relayed request comes from the relay's far side, whatever the socket's address.
  return !IsLoopbackAddr(req.remote_addr()) || IsRelayedRequest(req);
}

e2ee::Manager* Protection::E2EEManager() const {
  if (opts_.e2ee != nullptr || opts_.app == nullptr) return opts_.e2ee;
  return opts_.app->GetE2EE();
}

bool Protection::EncryptionOn() const { return e2ee::Enabled(E2EEManager()); }

bool Protection::RefuseRemoteWithoutEncryption(const net::Request& req, net::Response& resp) const {
  if (EncryptionOn() || !IsRemoteRequest(req)) return false;
  RespondError(resp, 403, ErrInvalidRequest(kRemoteNeedsEncryption));
  return true;
}

bool Protection::IsLocalCLIRequest(const net::Request& req) const {
  std::string_view token = base::TrimSpace(opts_.local_cli_token);
  if (token.empty()) return false;
  if (!e2ee::VerifyProof(token, Trimmed(req, kHeaderLocalCLIToken))) return false;
  // A relayed request reaches the socket from loopback (the tunnel, or a relay on this
  // machine), but it is never the command line's, whatever token it carries.
  return IsLocalCLIPath(req) && !IsRemoteRequest(req);
}

base::Result<std::optional<e2ee::Session>> Protection::RequireProtectedHTTPSession(
    const net::Request& req) const {
  if (!EncryptionOn()) return std::optional<e2ee::Session>();
  if (Trimmed(req, kHeaderE2EE).empty()) return base::Unexpected(e2ee::kErrRequired);
  std::string client_id = Trimmed(req, kHeaderClientID);
  if (client_id.empty()) return base::Unexpected(e2ee::kErrClientIDRequired);
  VELNOR_ASSIGN_OR_RETURN(e2ee::Session s, E2EEManager()->SessionForClient(client_id));
  return std::optional<e2ee::Session>(std::move(s));
}

base::Result<std::optional<e2ee::Session>> Protection::RequireRequestProof(
    const net::Request& req) const {
  if (!EncryptionOn()) return std::optional<e2ee::Session>();
  std::string client_id = req.Header(kHeaderClientID);
  std::string ts = req.Header(kHeaderTimestamp);
  std::string proof = req.Header(kHeaderProof);
  std::string path = RequestProofPath(req);
  VELNOR_ASSIGN_OR_RETURN(e2ee::Session s, E2EEManager()->CheckRequestProof({.client_id = client_id,
                                                                             .method = req.method(),
                                                                             .path = path,
                                                                             .timestamp = ts,
                                                                             .proof = proof}));
  return std::optional<e2ee::Session>(std::move(s));
}

std::optional<net::Response> Protection::RefuseFromHead(const net::Request& req) const {
  // The pairing endpoint is for clients without a session.
  if (!HasProtectedBody(req) || req.path() == "/api/e2ee/open" || IsLocalCLIRequest(req)) {
    return std::nullopt;
  }
  net::Response resp;
  if (!EncryptionOn()) {
    if (RefuseRemoteWithoutEncryption(req, resp)) return resp;
    return std::nullopt;
  }
  // The upload route checks the proof alone, every other one the session first.
  if (req.path() != "/api/upload") {
    if (auto session = RequireProtectedHTTPSession(req); !session) {
      RespondError(resp, 401, session.error());
      return resp;
    }
  }
  std::string client_id = Trimmed(req, kHeaderClientID);
  if (client_id.empty() || Trimmed(req, kHeaderTimestamp).empty() ||
      Trimmed(req, kHeaderProof).empty()) {
    RespondError(resp, 401, e2ee::kErrProofRequired);
    return resp;
  }
  if (auto session = E2EEManager()->SessionForClient(client_id); !session) {
    RespondError(resp, 401, session.error());
    return resp;
  }
  return std::nullopt;
}

net::AdmissionTest Protection::AdmissionTest(CORSOptions cors, net::AdmissionTest routes) const {
  return [this, cors = std::move(cors), routes = std::move(routes)](const net::Request& req) {
    net::Admission a;
    if (auto refused = CORSRefusal(req, cors)) {
      a.refusal = std::move(refused);
      return a;
    }
    if (auto refused = RefuseFromHead(req)) {
      a.refusal = std::move(refused);
      return a;
    }
    if (routes) a = routes(req);
    if (EncryptionOn() && HasProtectedBody(req) && !IsLocalCLIRequest(req)) {
      a.max_body_bytes = std::max(a.max_body_bytes.value_or(0), kMaxProtectedBody);
    }
    return a;
  };
}

net::Handler Protection::Wrap(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& req, net::Response& resp) {
    if (IsLocalCLIRequest(req)) return next(req, resp);
    auto session = RequireProtectedHTTPSession(req);
    if (!session) return RespondError(resp, 401, session.error());
    if (!session->has_value()) {
      if (RefuseRemoteWithoutEncryption(req, resp)) return;
      return next(req, resp);
    }
    auto proven = RequireRequestProof(req);
    if (!proven) return RespondError(resp, 401, proven.error());
    const e2ee::Session& session_of_proof = **proven;
    const std::string& key = session_of_proof.key;

    if (HasProtectedBody(req)) {
      uint64_t handler_limit = req.max_body_bytes();
      req.SetMaxBodyBytes(kMaxProtectedBody);
      auto raw = req.ReadAll();
      if (!raw) return RespondError(resp, 400, ErrInvalidRequest("invalid protected payload"));
      auto envelope = e2ee::DecodeEnvelope(*raw);
      if (!envelope) return RespondError(resp, 400, ErrInvalidRequest("invalid protected payload"));
      auto plain = e2ee::DecryptBytes(key, *envelope);
      if (!plain) return RespondError(resp, 400, e2ee::kErrProofInvalid);
      // A body the relay saw once must not run again under a later request's proof, nor a
      // reply of the node's go back as a body.
      if (auto once = E2EEManager()->AcceptEnvelope(**proven, envelope->nonce); !once) {
        return RespondError(resp, base::Is(once.error(), e2ee::kErrEnvelopeReplayed) ? 400 : 401,
                            once.error());
      }
      req.SetMaxBodyBytes(handler_limit);
      req.ReplaceBody(std::move(*plain));
    }

    net::Response inner;
    next(req, inner);
    if (inner.hijacked()) {
      resp = std::move(inner);
      return;
    }
    resp.headers() = inner.headers();
    const int status = inner.status();
    if (inner.has_stream() && status != 204 && status != 304) {
      const uint64_t length = inner.stream_length();
      if (net::Response::BodyParts parts = inner.ReleaseStreamParts()) {
        if (std::optional<SortedBody> sorted = SortedLogTextsBody(parts)) {
          if (auto st = StreamProtected(resp, status, session_of_proof, std::move(*sorted)); !st) {
            RespondError(resp, 503, st.error());
          }
          return;
        }
        inner.StreamBodyInParts(length, std::move(parts));
      }
      if (auto st = ProduceWhole(inner, length, inner.ReleaseStream()); !st) {
        return RespondError(resp, 503, st.error());
      }
    }
    if (status == 204 || status == 304 || (inner.body().empty() && !inner.has_file())) {
      resp.SetStatus(status);
      return;
    }
    // The reply is read back as JSON and written again encrypted, whatever form the handler
    // gave it.
    auto value = inner.has_file()
                     ? base::Result<boost::json::value>(base::Unexpected(
                           ErrInvalidRequest("protected reply must be JSON, not a file")))
                     : base::json::Parse(inner.body());
    if (!value) return RespondError(resp, 503, value.error());
    base::json::SortKeysDeep(*value);
    if (auto st = WriteProtectedJSON(resp, status, session_of_proof, *value); !st) {
      RespondError(resp, 503, st.error());
    }
  };
}

}  // namespace velnor::api
