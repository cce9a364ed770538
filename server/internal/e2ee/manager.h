// The encryption sessions of paired browsers: one in-memory session per client id holding the
// key derived at pairing, found again for every protected request and WebSocket message,
// dropped after 24 hours without use and never written to disk. The manager also checks request
// proofs, refusing a proof that was already accepted once, remembers the envelopes each session
// opened, refusing one that comes again or that the node sealed itself, and remembers the
// pairings it accepted, refusing one that comes again.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "lib/base/timer.h"
#include "server/internal/e2ee/config.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::e2ee {

// A session is dropped after this long without a successful lookup (strictly more than it).
inline constexpr std::chrono::hours kSessionIdleLimit{24};
// How often StartCleanup sweeps idle sessions.
inline constexpr std::chrono::hours kCleanupInterval{1};
// How far a request's time may lie from the node's, either way, bounds included.
inline constexpr std::chrono::seconds kProofWindow{300};
// Most envelope nonces one session remembers (about 12 MiB of memory). A session that opened
// this many envelopes ends, and its client pairs again under a fresh key.
inline constexpr size_t kMaxSessionEnvelopes = size_t{1} << 18;
// Most pairings remembered; past it the oldest is forgotten first.
inline constexpr size_t kMaxRememberedPairings = size_t{1} << 18;

// Errors whose texts are the codes that clients act on.
extern const base::Error kErrDisabled;          // "e2ee disabled"
extern const base::Error kErrClientIDRequired;  // "client_id required"
extern const base::Error kErrKeySize;           // "e2ee session key must be 32 bytes"
extern const base::Error kErrRequired;          // "e2ee_required"
extern const base::Error kErrSessionMissing;    // "e2ee_session_missing"
extern const base::Error kErrSessionExpired;    // "e2ee_session_expired"
extern const base::Error kErrProofRequired;     // "e2ee_proof_required"
extern const base::Error kErrInvalidTimestamp;  // "invalid_e2ee_ts"
extern const base::Error kErrProofExpired;      // "e2ee_proof_expired"
extern const base::Error kErrProofInvalid;      // "e2ee_proof_invalid"
// A proof accepted before, presented again within its window. Its text is "e2ee_proof_invalid",
// the code clients already know; Is tells the two apart.
extern const base::Error kErrProofReplayed;
// An envelope this session opened before, presented again (the same nonce), or one the node
// sealed itself under the session's key. Its text is "e2ee_proof_invalid" too.
extern const base::Error kErrEnvelopeReplayed;
// A pairing whose client key and nonce were accepted before. Its text is "e2ee_proof_invalid",
// the pairing endpoint's refusal of a wrong proof.
extern const base::Error kErrPairingReplayed;

// One client's encryption session. Callers always hold copies; the key of a copy stays valid
// after the stored session was replaced or removed.
struct Session {
  std::string id;       // 16 random bytes, unpadded base64url (22 characters)
  std::string node_id;  // the configured node id at opening
  std::string key;      // the 32-byte session key
  base::Time created_at;
  base::Time last_seen_at;  // last successful lookup, or the opening
  // The nonces of everything the node seals under the key, shared by every copy: a reply, a
  // chunk or a frame sealed with a copy stays the session's own.
  std::shared_ptr<NonceSequence> nonces;
};

// What a request proof is checked against. The caller reads the texts from the request (HTTP
// headers, or the WebSocket handshake's query) and defines the path the proof covers.
struct RequestProofCheck {
  std::string_view client_id;
  std::string_view method;     // the request's method exactly as received
  std::string_view path;       // the proof path of the caller
  std::string_view timestamp;  // RFC 3339 text as sent; the exact text enters the proof
  std::string_view proof;      // standard base64 of the client's proof
  // The request opens a channel that carries later commands (the WebSocket handshake): its
  // proof is single-use although the method reads.
  bool opens_channel = false;
};

// Whether a proof of this request may be presented again within its window: a read (GET, HEAD,
// OPTIONS) that opens no channel. A repeated read gives whoever carries the traffic nothing,
// since the answer is encrypted, and two reads of one route can share a millisecond; a request
// that changes state must not run twice.
bool ProofMayRepeat(const RequestProofCheck& check);

class Manager {
 public:
  using ClockFunc = std::function<base::Time()>;

  // A manager over the configuration with no sessions; now (the wall clock when empty) serves
  // every time the manager takes, so tests can move it.
  explicit Manager(Config cfg, ClockFunc now = {});
  // Stops the sweep.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Encryption is in force: the switch is on and a pairing secret exists. Reads only the fixed
  // configuration, without the lock.
  bool Enabled() const { return cfg_.enabled && !cfg_.pairing_secret.empty(); }
  const std::string& NodeID() const { return cfg_.node_id; }
  // Key of the pairing proofs and salt source of the key derivation; never log it.
  const std::string& PairingSecret() const { return cfg_.pairing_secret; }

  // Opens the client's session with the key (a copy is kept), replacing and wiping the client's
  // earlier one. kErrDisabled, kErrClientIDRequired (empty id, not trimmed), kErrKeySize.
  base::Result<Session> OpenSessionForClient(std::string_view client_id, std::string_view key);
  // A copy of the client's live session, its last use set to now. kErrRequired when encryption
  // is off; kErrSessionMissing without one, or when its key sealed all it can (the session
  // ends, and its client pairs again); kErrSessionExpired (once; the session is removed) when it
  // was idle for more than 24 hours.
  base::Result<Session> SessionForClient(std::string_view client_id);
  // Checks one request's proof: texts trimmed; any blank is kErrProofRequired; then the client's
  // session (SessionForClient's errors); kErrInvalidTimestamp for a time that is not RFC 3339;
  // kErrProofExpired for one more than 300 s from now; kErrProofInvalid for a proof that does
  // not match; kErrProofReplayed for a proof this session accepted before, unless
  // ProofMayRepeat. On success the session, and a proof that may not repeat is remembered
  // until its time leaves the window.
  base::Result<Session> CheckRequestProof(const RequestProofCheck& check);
  // Accepts one envelope that opened under the session's key as the client's, once in the
  // session's life: the nonce (the envelope's "nonce" text) is remembered, and
  // kErrEnvelopeReplayed given when it was accepted before or is one of the session's own
  // nonces (a reply, chunk or frame handed back). kErrSessionMissing when the session is gone,
  // replaced, or reaches kMaxSessionEnvelopes (it ends then). Call it only after the envelope
  // opened, so that one that does not open takes no room and blocks no later one.
  base::Status AcceptEnvelope(const Session& session, std::string_view nonce);
  // Accepts a pairing's client key and nonce (the texts of a pairing whose open proof checked)
  // once in this manager's life: kErrPairingReplayed when they were accepted before. The client
  // id plays no part: a pairing taken from the wire and sent again under another id is refused.
  // With RememberPairingsIn, each pairing accepted is also appended to its file, and a failure
  // to do so refuses the pairing (with that error) and leaves nothing changed.
  base::Status AcceptPairing(std::string_view client_key, std::string_view client_nonce);
  // Keeps the pairings accepted in the file at path (one hex digest a line, mode 0600), beginning
  // with those it holds, so that they stay refused after a restart: lines that are no digest are
  // skipped, and a file of more than kMaxRememberedPairings is cut to its newest ones. A missing
  // file is none; another read or write error is returned, and the file is used from then on.
  base::Status RememberPairingsIn(std::string path);

  // Removes every session idle for more than 24 hours, and forgets proofs whose window closed.
  void CleanupExpired();
  // Runs CleanupExpired every period (first one period after the start) until done ends or the
  // manager is closed. A second call replaces the first sweep.
  void StartCleanup(const base::Context& done, base::Duration period = kCleanupInterval);
  // Stops and joins the sweep.
  void Close();

  // The number of open sessions (those not yet removed).
  size_t SessionCount() const;

 private:
  // An envelope's 12-byte nonce, held without a string's overhead.
  struct Nonce {
    uint64_t hi = 0;
    uint32_t lo = 0;
    friend bool operator==(const Nonce&, const Nonce&) = default;
  };
  struct NonceHash {
    size_t operator()(const Nonce& n) const { return std::hash<uint64_t>()(n.hi ^ n.lo); }
  };
  using PairingDigest = std::array<unsigned char, 16>;
  // Remembers d, forgetting the oldest past the bound; false when it was there.
  bool RememberPairingLocked(const PairingDigest& d);
  struct PairingDigestHash {
    size_t operator()(const PairingDigest& d) const;
  };

  struct Stored {
    Session session;
    // Proofs accepted in this session that could still pass the time check, by the end of
    // their window; seen_ holds the same proofs for lookup.
    std::multimap<base::Time, std::string> seen_by_end;
    std::unordered_set<std::string> seen;
    // The nonces of the envelopes the session opened.
    std::unordered_set<Nonce, NonceHash> envelopes;
  };

  base::Time Now() const;
  void RemoveLocked(const std::string& session_id);
  static void ForgetClosedProofsLocked(Stored& s, base::Time now);
  static bool Idle(const Session& s, base::Time now);

  const Config cfg_;
  const ClockFunc now_;
  mutable std::mutex mu_;  // guards sessions_ and client_ids_; lookups write last_seen_at
  std::unordered_map<std::string, Stored> sessions_;         // by session id
  std::unordered_map<std::string, std::string> client_ids_;  // client id -> session id
  std::mutex pairings_mu_;                                   // guards the two below
  // Digests of the client key and nonce of every pairing accepted, oldest first in the queue.
  std::unordered_set<PairingDigest, PairingDigestHash> pairings_;
  std::deque<PairingDigest> pairings_order_;
  std::string pairings_path_;  // empty: pairings are remembered in memory only
  std::mutex sweep_mu_;        // guards sweep_
  std::unique_ptr<base::Ticker> sweep_;
};

// Encryption is in force: there is a manager and it is enabled.
inline bool Enabled(const Manager* m) { return m != nullptr && m->Enabled(); }

}  // namespace velnor::e2ee
