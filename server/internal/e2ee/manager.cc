#include "server/internal/e2ee/manager.h"

#include <openssl/crypto.h>

#include <cstring>

#include <utility>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/ids.h"
#include "lib/base/strings.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::e2ee {

const base::Error kErrDisabled = base::NewError("e2ee disabled");
const base::Error kErrClientIDRequired = base::NewError("client_id required");
const base::Error kErrKeySize = base::NewError("e2ee session key must be 32 bytes");
const base::Error kErrRequired = base::NewError("e2ee_required");
const base::Error kErrSessionMissing = base::NewError("e2ee_session_missing");
const base::Error kErrSessionExpired = base::NewError("e2ee_session_expired");
const base::Error kErrProofRequired = base::NewError("e2ee_proof_required");
const base::Error kErrInvalidTimestamp = base::NewError("invalid_e2ee_ts");
const base::Error kErrProofExpired = base::NewError("e2ee_proof_expired");
const base::Error kErrProofInvalid = base::NewError("e2ee_proof_invalid");
const base::Error kErrProofReplayed = base::NewError("e2ee_proof_invalid");
const base::Error kErrEnvelopeReplayed = base::NewError("e2ee_proof_invalid");
const base::Error kErrPairingReplayed = base::NewError("e2ee_proof_invalid");

namespace {

// 16 random bytes in unpadded base64url.
std::string RandomSessionID() { return base::RandomBase64URL(16); }

}  // namespace

Manager::Manager(Config cfg, ClockFunc now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

Manager::~Manager() {
  Close();
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) OPENSSL_cleanse(s.session.key.data(), s.session.key.size());
}

base::Time Manager::Now() const { return now_ ? now_() : base::Time::Now(); }

bool Manager::Idle(const Session& s, base::Time now) {
  return now.Sub(s.last_seen_at) > kSessionIdleLimit;
}

void Manager::RemoveLocked(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  OPENSSL_cleanse(it->second.session.key.data(), it->second.session.key.size());
  sessions_.erase(it);
}

void Manager::ForgetClosedProofsLocked(Stored& s, base::Time now) {
  while (!s.seen_by_end.empty() && s.seen_by_end.begin()->first < now) {
    s.seen.erase(s.seen_by_end.begin()->second);
    s.seen_by_end.erase(s.seen_by_end.begin());
  }
}

base::Result<Session> Manager::OpenSessionForClient(std::string_view client_id,
                                                    std::string_view key) {
  if (!Enabled()) return base::Unexpected(kErrDisabled);
  if (client_id.empty()) return base::Unexpected(kErrClientIDRequired);
  if (key.size() != kSessionKeySize) return base::Unexpected(kErrKeySize);
  const base::Time now = Now();
  Stored stored{.session = {.id = RandomSessionID(),
                            .node_id = cfg_.node_id,
                            .key = std::string(key),
                            .created_at = now,
                            .last_seen_at = now,
                            .nonces = std::make_shared<NonceSequence>()}};
  Session copy = stored.session;
  std::lock_guard lock(mu_);
  const std::string client(client_id);
  if (auto it = client_ids_.find(client); it != client_ids_.end()) RemoveLocked(it->second);
  client_ids_[client] = copy.id;
  sessions_.emplace(copy.id, std::move(stored));
  return copy;
}

base::Result<Session> Manager::SessionForClient(std::string_view client_id) {
  if (!Enabled()) return base::Unexpected(kErrRequired);
  const base::Time now = Now();
  std::lock_guard lock(mu_);
  auto bound = client_ids_.find(std::string(client_id));
  if (bound == client_ids_.end() || bound->second.empty()) {
    return base::Unexpected(kErrSessionMissing);
  }
  auto it = sessions_.find(bound->second);
  if (it == sessions_.end()) {
    client_ids_.erase(bound);
    return base::Unexpected(kErrSessionMissing);
  }
  if (Idle(it->second.session, now)) {
    RemoveLocked(bound->second);
    client_ids_.erase(bound);
    return base::Unexpected(kErrSessionExpired);
  }
  if (it->second.session.nonces->Exhausted()) {
    // The key can seal no more; the client learns to pair again as for any session gone.
    RemoveLocked(bound->second);
    client_ids_.erase(bound);
    return base::Unexpected(kErrSessionMissing);
  }
  it->second.session.last_seen_at = now;
  return it->second.session;
}

bool ProofMayRepeat(const RequestProofCheck& check) {
  if (check.opens_channel) return false;
  // Methods are case-sensitive: only the exact spellings of the reads pass, anything else
  // (also an unknown method) is taken as one that changes state.
  const std::string_view m = check.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

base::Result<Session> Manager::CheckRequestProof(const RequestProofCheck& check) {
  const std::string_view client_id = base::TrimSpace(check.client_id);
  const std::string_view timestamp = base::TrimSpace(check.timestamp);
  const std::string_view proof = base::TrimSpace(check.proof);
  if (client_id.empty() || timestamp.empty() || proof.empty()) {
    return base::Unexpected(kErrProofRequired);
  }
  VELNOR_ASSIGN_OR_RETURN(Session session, SessionForClient(client_id));
  auto ts = base::ParseTime(timestamp);
  if (!ts) return base::Unexpected(kErrInvalidTimestamp);
  const base::Time now = Now();
  if (*ts < now.Add(-kProofWindow) || *ts > now.Add(kProofWindow)) {
    return base::Unexpected(kErrProofExpired);
  }
  const std::string expected =
      BuildRequestProof(session.key, check.method, check.path, timestamp, client_id);
  if (!VerifyProof(expected, proof)) return base::Unexpected(kErrProofInvalid);

  // Whoever carries the traffic could send an accepted request again while its time is still in
  // the window; remember each accepted proof of a request that changes state until then and
  // refuse it the second time.
  if (ProofMayRepeat(check)) return session;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session.id);
  if (it == sessions_.end()) return base::Unexpected(kErrSessionMissing);
  Stored& stored = it->second;
  ForgetClosedProofsLocked(stored, now);
  const std::string given(proof);
  if (!stored.seen.insert(given).second) return base::Unexpected(kErrProofReplayed);
  stored.seen_by_end.emplace(ts->Add(kProofWindow), given);
  return session;
}

base::Status Manager::AcceptEnvelope(const Session& session, std::string_view nonce) {
  auto raw = base::Base64StdDecode(nonce);
  if (!raw || raw->size() != kNonceSize) return base::Unexpected(kErrProofInvalid);
  Nonce key;
  std::memcpy(&key.hi, raw->data(), sizeof key.hi);
  std::memcpy(&key.lo, raw->data() + sizeof key.hi, sizeof key.lo);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session.id);
  if (it == sessions_.end()) return base::Unexpected(kErrSessionMissing);
  // The key seals both ways: an envelope of the node's own opens as well as the client's, and
  // one handed back (a reply as a body, a download's chunks as an upload, a frame) is refused
  // as one seen before. Its mark tells it without remembering it, so the node's replies and
  // frames take no room here however many there are.
  if (it->second.session.nonces->Marks(*raw)) return base::Unexpected(kErrEnvelopeReplayed);
  auto& seen = it->second.envelopes;
  if (seen.contains(key)) return base::Unexpected(kErrEnvelopeReplayed);
  if (seen.size() >= kMaxSessionEnvelopes) {
    // Forgetting a nonce would let its envelope in again: the session ends instead, and the
    // client pairs again under a key that opens none of the old envelopes.
    RemoveLocked(session.id);
    std::erase_if(client_ids_, [&](const auto& kv) { return kv.second == session.id; });
    return base::Unexpected(kErrSessionMissing);
  }
  seen.insert(key);
  return {};
}

size_t Manager::PairingDigestHash::operator()(const PairingDigest& d) const {
  uint64_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<size_t>(h);
}

bool Manager::RememberPairingLocked(const PairingDigest& d) {
  if (!pairings_.insert(d).second) return false;
  pairings_order_.push_back(d);
  if (pairings_order_.size() > kMaxRememberedPairings) {
    pairings_.erase(pairings_order_.front());
    pairings_order_.pop_front();
  }
  return true;
}

base::Status Manager::AcceptPairing(std::string_view client_key, std::string_view client_nonce) {
  // The digest of both texts, each preceded by its length so that no two pairs give one text.
  std::string text = base::Sprintf("%d:", client_key.size());
  text += client_key;
  text += client_nonce;
  const std::string digest = base::SHA256(text);
  PairingDigest d;
  std::memcpy(d.data(), digest.data(), d.size());
  std::lock_guard lock(pairings_mu_);
  if (pairings_.contains(d)) return base::Unexpected(kErrPairingReplayed);
  if (!pairings_path_.empty()) {
    std::string line = base::HexEncode(std::string_view(digest).substr(0, d.size()));
    line += '\n';
    VELNOR_RETURN_IF_ERROR(base::AppendFile(pairings_path_, line, 0600));
  }
  RememberPairingLocked(d);
  return {};
}

base::Status Manager::RememberPairingsIn(std::string path) {
  std::lock_guard lock(pairings_mu_);
  pairings_path_ = std::move(path);
  auto content = base::ReadFile(pairings_path_);
  if (!content) {
    if (base::IsNotExist(content.error())) return {};
    return base::Unexpected(content.error());
  }
  size_t lines = 0;  // not blank, a digest or not
  std::vector<PairingDigest> kept;
  for (std::string_view line : base::Split(*content, "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    ++lines;
    auto raw = base::HexDecode(base::TrimSpace(line));
    if (!raw || raw->size() != PairingDigest().size()) continue;
    PairingDigest d;
    std::memcpy(d.data(), raw->data(), d.size());
    kept.push_back(d);
  }
  if (kept.size() > kMaxRememberedPairings) {
    kept.erase(kept.begin(), kept.end() - static_cast<ptrdiff_t>(kMaxRememberedPairings));
  }
  std::string compact;
  for (const PairingDigest& d : kept) {
    RememberPairingLocked(d);
    compact += base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    compact += '\n';
  }
  if (lines > kept.size()) {
    return base::WriteFileAtomic(pairings_path_, compact, {.mode = 0600});
  }
  return {};
}

void Manager::CleanupExpired() {
  const base::Time now = Now();
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (auto& [id, stored] : sessions_) {
    if (id.empty() || Idle(stored.session, now)) {
      gone.push_back(id);
    } else {
      ForgetClosedProofsLocked(stored, now);
    }
  }
  for (const std::string& id : gone) RemoveLocked(id);
  std::erase_if(client_ids_, [&](const auto& kv) { return !sessions_.contains(kv.second); });
}

void Manager::StartCleanup(const base::Context& done, base::Duration period) {
  auto ticker = std::make_unique<base::Ticker>(done, period, [this] { CleanupExpired(); });
  std::unique_ptr<base::Ticker> old;
  {
    std::lock_guard lock(sweep_mu_);
    old = std::exchange(sweep_, std::move(ticker));
  }
  // The old sweep is stopped and joined as it goes out of scope, outside the lock.
}

void Manager::Close() {
  std::unique_ptr<base::Ticker> sweep;
  {
    std::lock_guard lock(sweep_mu_);
    sweep = std::move(sweep_);
  }
  if (sweep) sweep->Stop();
}

size_t Manager::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace velnor::e2ee
