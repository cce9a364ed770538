// The protection in front of most routes: the local command-line token, the encryption session,
// the request proof, encrypted bodies and replies (see http_protect.cc for the order of the
// checks).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errors.h"
#include "lib/net/http.h"
#include "lib/net/router.h"
#include "server/internal/api/http/middleware.h"
#include "server/internal/api/http/remote_access.h"

namespace velnor::e2ee {
class Manager;
struct Session;
}  // namespace velnor::e2ee

namespace velnor::api {

class AppContext;

// Request headers of the protection; names compare case-insensitively.
inline constexpr std::string_view kHeaderLocalCLIToken = "X-Velnor-Local-CLI-Token";
inline constexpr std::string_view kHeaderE2EE = "X-Velnor-E2EE";  // also "1" on encrypted replies
inline constexpr std::string_view kHeaderClientID = "X-Velnor-Client-ID";
inline constexpr std::string_view kHeaderTimestamp = "X-Velnor-TS";
inline constexpr std::string_view kHeaderProof = "X-Velnor-Proof";

// Most bytes of an encrypted request body (the envelope).
inline constexpr uint64_t kMaxProtectedBody = 64ull << 20;

class Protection {
 public:
  struct Options {
    // Borrowed, may be null: the application context, whose encryption manager is used when
    // e2ee is null.
    AppContext* app = nullptr;
    // Borrowed, may be null: the encryption manager. None at all means encryption is off.
    e2ee::Manager* e2ee = nullptr;
    // The local command-line token of this start; empty admits no command-line request.
    std::string local_cli_token;
  };
  explicit Protection(Options opts) : opts_(std::move(opts)) {}

  // The protection wrapper of a route; this must outlive the handler.
  net::Handler Wrap(net::Handler next) const;
  // The encryption manager: the one given, else the application context's.
  e2ee::Manager* E2EEManager() const;
  // The request carries this start's token, on the command line's allow-list of routes, from a
  // loopback address.
  bool IsLocalCLIRequest(const net::Request& req) const;
  // Encryption off: nothing (not required). Otherwise the caller's live session, or
  // "e2ee_required", "client_id required", "e2ee_session_missing", "e2ee_session_expired".
  base::Result<std::optional<e2ee::Session>> RequireProtectedHTTPSession(
      const net::Request& req) const;
  // Encryption off: nothing. Otherwise the session whose key proves the request, or
  // "e2ee_proof_required", the session errors, "invalid_e2ee_ts", "e2ee_proof_expired",
  // "e2ee_proof_invalid".
  base::Result<std::optional<e2ee::Session>> RequireRequestProof(const net::Request& req) const;
  // Encryption is in force.
  bool EncryptionOn() const;
  // With encryption off, a peer that is not on a loopback address (or a request relayed from
  // afar) is answered 403 kRemoteNeedsEncryption: true when it was. The open handlers that check
  // proofs themselves (file read, upload) call it too.
  bool RefuseRemoteWithoutEncryption(const net::Request& req, net::Response& resp) const;
  // The refusals of the protection that the head of a request with a body decides, so that the
  // server answers them without reading the body: with encryption off a remote peer's 403;
  // with it on the 401 of a request without the encryption headers or the session they name.
  // The proof itself is checked by the protection once the body is read (a proof is accepted
  // once only). nullopt: the body may be read.
  std::optional<net::Response> RefuseFromHead(const net::Request& req) const;
  // The server's admission test: the CORS layer's Host and Origin refusal, RefuseFromHead, then
  // what routes says of the body (its limit and time); with encryption in force a protected
  // body may be as large as its envelope. This must outlive the test.
  net::AdmissionTest AdmissionTest(CORSOptions cors, net::AdmissionTest routes) const;

 private:
  Options opts_;
};

// Encrypts the value for the session (its key, one of its own nonces) and writes the envelope
// {"nonce", "ciphertext"} as compact JSON and a newline, with "Content-Type: application/json"
// and "X-Velnor-E2EE: 1".
base::Status WriteProtectedJSON(net::Response& resp, int status, const e2ee::Session& session,
                                const boost::json::value& value);
// The path a request proof covers: the escaped path as the client sent it (when that is a valid
// escaping, else the canonical one), then "?" and the raw query when there is one.
std::string RequestProofPath(const net::Request& req);
// The command line's allow-list of methods and paths.
bool IsLocalCLIPath(const net::Request& req);
// The warning to log at start-up when the service listens beyond loopback without encryption;
// nothing otherwise.
std::optional<std::string> RemoteWithoutEncryptionWarning(std::string_view listen_addr,
                                                          bool encryption_on);

}  // namespace velnor::api
