// The pairing endpoint: a browser that knows the pairing secret proves it, both sides exchange
// ephemeral P-256 keys and nonces, and the session key derived from them is bound to the
// client's id. The route is open (reachable through the relay by anyone), so one limiter spaces
// the attempts of all clients together.
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/api/http/reply.h"
#include "server/internal/api/remote/remote_routes.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace velnor::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto kPairingSpacing = 3s;
constexpr int kPairingBusyAttempts = 4;
constexpr auto kPairingBusyWait = 1s;
constexpr uint64_t kOpenBodyLimit = 1 << 20;

constexpr std::string_view kInvalidPayload = "invalid e2ee open payload";
constexpr std::string_view kValuesRequired =
    "client_id, node_id, client_eph_pk, client_nonce and proof are required";

struct OpenRequest {
  std::string client_id;
  std::string node_id;
  std::string client_eph_pk;
  std::string client_nonce;
  std::string proof;
};

// One JSON value as a request record; null is the empty record.
base::Result<OpenRequest> DecodeOpenRequest(const json::value& v) {
  OpenRequest r;
  if (v.is_null()) return r;
  VELNOR_ASSIGN_OR_RETURN(const json::object* o, base::json::AsObject(v, "e2ee open request"));
  const std::array<std::pair<std::string_view, std::string*>, 5> fields{{
      {"client_id", &r.client_id},
      {"node_id", &r.node_id},
      {"client_eph_pk", &r.client_eph_pk},
      {"client_nonce", &r.client_nonce},
      {"proof", &r.proof},
  }};
  for (const auto& [key, out] : fields) {
    VELNOR_RETURN_IF_ERROR(base::json::Get(*o, key, out));
    *out = std::string(base::TrimSpace(*out));
  }
  return r;
}

// The refusal's wait in whole seconds, rounded up, at least 1.
int64_t RetryAfterSeconds(std::chrono::nanoseconds wait) {
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

// Ends an admitted attempt on every way out of the handler.
class AttemptGuard {
 public:
  explicit AttemptGuard(PairingLimiter& l) : limiter_(l) {}
  ~AttemptGuard() { limiter_.Finish(); }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

 private:
  PairingLimiter& limiter_;
};

}  // namespace

PairingLimiter::Decision PairingLimiter::Begin(base::Time now) {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds wait = std::max(next_.Sub(now), std::chrono::nanoseconds(0));
  if (in_flight_ >= kPairingBusyAttempts && wait < kPairingBusyWait) wait = kPairingBusyWait;
  if (wait > std::chrono::nanoseconds(0)) return {.admitted = false, .wait = wait};
  next_ = now.Add(kPairingSpacing);
  ++in_flight_;
  return {.admitted = true};
}

void PairingLimiter::Finish() {
  std::lock_guard lock(mu_);
  --in_flight_;
}

std::vector<Route> PairingRoutes::Routes() {
  return {
      // Anyone may try to pair: a slow body gets little time.
      {"POST", "/api/e2ee/open", Bind(this, &PairingRoutes::HandleE2EEOpen), true, false,
       std::nullopt, kPairingBodyTimeout},
  };
}

void PairingRoutes::HandleE2EEOpen(net::Request& req, net::Response& resp) {
  resp.SetHeader("Cache-Control", "no-store");
  if (!e2ee::Enabled(deps_.e2ee)) return RespondError(resp, 403, e2ee::kErrRequired);

  const PairingLimiter::Decision d =
      pairing_limiter_.Begin(deps_.clock ? deps_.clock() : base::Time::Now());
  if (!d.admitted) {
    const int64_t seconds = RetryAfterSeconds(d.wait);
    resp.SetHeader("Retry-After", std::to_string(seconds));
    return RespondJSON(resp, 429,
                       json::object{{"error", "e2ee_rate_limited"}, {"retry_after", seconds}});
  }
  AttemptGuard attempt(pairing_limiter_);

  req.SetMaxBodyBytes(kOpenBodyLimit);
  auto body = req.ReadAll();
  if (!body) return RespondError(resp, 400, ErrInvalidRequest(kInvalidPayload));
  auto value = base::json::Parse(*body, {.first_value_only = true});
  if (!value) return RespondError(resp, 400, ErrInvalidRequest(kInvalidPayload));
  auto open = DecodeOpenRequest(*value);
  if (!open) return RespondError(resp, 400, ErrInvalidRequest(kInvalidPayload));
  const OpenRequest& r = *open;
  if (r.client_id.empty() || r.node_id.empty() || r.client_eph_pk.empty() ||
      r.client_nonce.empty() || r.proof.empty()) {
    return RespondError(resp, 400, ErrInvalidRequest(kValuesRequired));
  }

  const std::string& secret = deps_.e2ee->PairingSecret();
  if (r.node_id != deps_.e2ee->NodeID()) return RespondError(resp, 403, e2ee::kErrProofInvalid);
  const std::string expected =
      e2ee::BuildOpenProof(secret, r.node_id, r.client_eph_pk, r.client_nonce);
  if (!e2ee::VerifyProof(expected, r.proof)) {
    return RespondError(resp, 403, e2ee::kErrProofInvalid);
  }
  // The proof covers neither a time nor the client id: a pairing taken from the wire and sent
  // again (under any id) must not replace a session or open one.
  if (auto once = deps_.e2ee->AcceptPairing(r.client_eph_pk, r.client_nonce); !once) {
    return RespondError(resp, base::Is(once.error(), e2ee::kErrPairingReplayed) ? 403 : 503,
                        once.error());
  }

  auto node = e2ee::GenerateECDHKeypair();
  if (!node) return RespondError(resp, 503, node.error());
  auto client_key = e2ee::DecodePublicKey(r.client_eph_pk);
  if (!client_key) return RespondError(resp, 400, ErrInvalidRequest("invalid client_eph_pk"));
  const std::string server_nonce = e2ee::NewServerNonce();
  auto key = e2ee::DeriveKey(secret, r.node_id, r.client_eph_pk, node->public_key,
                             node->private_key, r.client_nonce, server_nonce, *client_key);
  if (!key) return RespondError(resp, 503, key.error());
  auto session = deps_.e2ee->OpenSessionForClient(r.client_id, *key);
  if (!session) return RespondError(resp, 503, session.error());

  RespondJSON(
      resp, 200,
      json::object{
          {"node_eph_pk", node->public_key},
          {"ok", true},
          {"server_nonce", server_nonce},
          {"server_proof", e2ee::BuildAcceptProof(secret, r.node_id, r.client_eph_pk,
                                                  node->public_key, r.client_nonce, server_nonce)},
      });
}

}  // namespace velnor::api
