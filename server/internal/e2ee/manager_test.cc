#include "server/internal/e2ee/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/strings.h"
#include "server/internal/e2ee/chunks.h"
#include "server/internal/e2ee/crypto.h"

namespace velnor::e2ee {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A wall clock the test moves; safe to read from the sweep's thread.
class FakeClock {
 public:
  explicit FakeClock(base::Time start) : ns_(start.UnixNanos()) {}
  base::Time Now() const { return base::Time::FromUnixNanos(ns_.load()); }
  void Advance(base::Duration d) {
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Manager::ClockFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

const Config kOn{.enabled = true, .node_id = "node-1", .pairing_secret = "secret-1"};

class Sessions : public ::testing::Test {
 protected:
  FakeClock clock_{*base::ParseTime("2026-03-04T05:06:07Z")};
  Manager m_{kOn, clock_.Func()};
};

std::string Key(char c) { return std::string(kSessionKeySize, c); }

TEST(ManagerConfig, EncryptionIsInForceOnlyWithTheSwitchAndASecret) {
  const std::vector<std::pair<Config, bool>> cases = {
      {kOn, true},
      {{.enabled = false, .node_id = "n", .pairing_secret = "s"}, false},
      {{.enabled = true, .node_id = "n", .pairing_secret = ""}, false},
  };
  for (const auto& [cfg, want] : cases) {
    Manager m(cfg);
    EXPECT_EQ(m.Enabled(), want);
    EXPECT_EQ(Enabled(&m), want);
    if (!want) {
      auto open = m.OpenSessionForClient("c", Key('k'));
      ASSERT_FALSE(open);
      EXPECT_EQ(open.error().Message(), "e2ee disabled");
      auto get = m.SessionForClient("c");
      ASSERT_FALSE(get);
      EXPECT_EQ(get.error().Message(), "e2ee_required");
    }
  }
  EXPECT_FALSE(Enabled(nullptr));
  Manager m(kOn);
  EXPECT_EQ(m.NodeID(), "node-1");
  EXPECT_EQ(m.PairingSecret(), "secret-1");
}

TEST_F(Sessions, OpenGivesACopyWithAFreshIdAndTheKey) {
  auto s = m_.OpenSessionForClient("client-a", Key('a'));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->id.size(), 22u);
  EXPECT_EQ(s->id.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(s->node_id, "node-1");
  EXPECT_EQ(s->key, Key('a'));
  EXPECT_EQ(s->created_at, clock_.Now());
  EXPECT_EQ(s->last_seen_at, clock_.Now());

  // Two clients with the same key hold two sessions.
  auto t = m_.OpenSessionForClient("client-b", Key('a'));
  ASSERT_TRUE(t);
  EXPECT_NE(t->id, s->id);
  EXPECT_EQ(m_.SessionCount(), 2u);

  // A caller changing its copy changes nothing stored.
  s->key = Key('x');
  EXPECT_EQ(m_.SessionForClient("client-a")->key, Key('a'));

  struct Case {
    std::string client, key, want;
  };
  const std::vector<Case> bad = {
      {"", Key('a'), "client_id required"},
      {"c", "short", "e2ee session key must be 32 bytes"},
  };
  for (const auto& c : bad) {
    auto r = m_.OpenSessionForClient(c.client, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A blank id is not trimmed away: it is an id.
  EXPECT_TRUE(m_.OpenSessionForClient(" ", Key('a')));
}

TEST_F(Sessions, PairingAgainReplacesTheSessionAndEarlierCopiesKeepTheirKey) {
  auto first = m_.OpenSessionForClient("c", Key('1'));
  auto second = m_.OpenSessionForClient("c", Key('2'));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(m_.SessionCount(), 1u);
  auto now = m_.SessionForClient("c");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, second->id);
  EXPECT_EQ(now->key, Key('2'));
  EXPECT_EQ(first->key, Key('1'));
}

TEST_F(Sessions, LookupsMissExpireAfterTwentyFourIdleHoursAndRefreshOnUse) {
  for (const char* id : {"never-paired", ""}) {
    auto r = m_.SessionForClient(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "e2ee_session_missing");
  }
  ASSERT_TRUE(m_.OpenSessionForClient("c", Key('k')));
  // Exactly 24 hours idle is still alive, and the lookup refreshes it.
  clock_.Advance(hours(24));
  auto alive = m_.SessionForClient("c");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->last_seen_at, clock_.Now());
  // The hours count from the last use: another 24 h later it still answers.
  clock_.Advance(hours(24));
  ASSERT_TRUE(m_.SessionForClient("c"));
  // One second more than 24 hours: expired once, then missing.
  clock_.Advance(hours(24) + seconds(1));
  auto expired = m_.SessionForClient("c");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), kErrSessionExpired));
  EXPECT_EQ(expired.error().Message(), "e2ee_session_expired");
  EXPECT_EQ(m_.SessionCount(), 0u);
  auto missing = m_.SessionForClient("c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "e2ee_session_missing");
}

TEST_F(Sessions, CleanupRemovesOnlyIdleSessions) {
  ASSERT_TRUE(m_.OpenSessionForClient("old", Key('o')));
  clock_.Advance(hours(2));
  ASSERT_TRUE(m_.OpenSessionForClient("used", Key('u')));
  clock_.Advance(hours(22) + seconds(1));  // "old" idle for 24 h 1 s, "used" for 22 h 1 s
  m_.CleanupExpired();
  EXPECT_EQ(m_.SessionCount(), 1u);
  // Swept sessions are reported missing, not expired.
  EXPECT_EQ(m_.SessionForClient("old").error().Message(), "e2ee_session_missing");
  EXPECT_TRUE(m_.SessionForClient("used"));
}

TEST_F(Sessions, TheBackgroundSweepRunsUntilItsContextEnds) {
  ASSERT_TRUE(m_.OpenSessionForClient("idle", Key('i')));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m_.StartCleanup(ctx, std::chrono::milliseconds(5));
  clock_.Advance(hours(25));
  // Each tick runs a sweep; wait (generously) for one that saw the moved clock.
  for (int i = 0; i < 2000 && m_.SessionCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m_.SessionCount(), 0u);
  EXPECT_EQ(m_.SessionForClient("idle").error().Message(), "e2ee_session_missing");
  cancel();
  m_.Close();
}

TEST_F(Sessions, LookupsFromManyThreadsWhileSweepingAndPairing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  m_.StartCleanup(ctx, std::chrono::milliseconds(1));
  ASSERT_TRUE(m_.OpenSessionForClient("shared", Key('s')));
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "client-" + std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        if (!m_.SessionForClient("shared")) ++failures;
        if (!m_.OpenSessionForClient(own, Key(static_cast<char>('a' + t)))) ++failures;
        auto mine = m_.SessionForClient(own);
        if (!mine || mine->key != Key(static_cast<char>('a' + t))) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_.SessionCount(), 5u);
}

// ---- request proofs ----

class Proofs : public Sessions {
 protected:
  void SetUp() override {
    auto s = m_.OpenSessionForClient("c1", Key('k'));
    ASSERT_TRUE(s);
  }
  // A proof made as the client makes it, for a time offset from now.
  std::string TS(base::Duration offset) const { return clock_.Now().Add(offset).Format(); }
  std::string Proof(std::string_view ts, std::string_view path = "/api/x?a=1") const {
    return BuildRequestProof(Key('k'), "POST", path, ts, "c1");
  }
  base::Result<Session> Check(std::string_view ts, std::string_view proof,
                              std::string_view path = "/api/x?a=1",
                              std::string_view client = "c1") {
    return m_.CheckRequestProof(
        {.client_id = client, .method = "POST", .path = path, .timestamp = ts, .proof = proof});
  }
};

TEST_F(Proofs, TheWindowIsThreeHundredSecondsEitherWayBoundsIncluded) {
  struct Case {
    base::Duration offset;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {seconds(0), ""},
      {seconds(-300), ""},
      {seconds(300), ""},
      {seconds(-301), "e2ee_proof_expired"},
      {seconds(301), "e2ee_proof_expired"},
      {-seconds(300) - std::chrono::nanoseconds(1), "e2ee_proof_expired"},
  };
  for (const auto& c : cases) {
    const std::string ts = TS(c.offset);
    auto r = Check(ts, Proof(ts));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << ts << ": " << r.error().Message();
      EXPECT_EQ(r->key, Key('k'));
    } else {
      ASSERT_FALSE(r) << ts;
      EXPECT_EQ(r.error().Message(), c.want) << ts;
    }
  }
}

TEST_F(Proofs, RefusalsCarryTheCodesClientsActOn) {
  const std::string ts = TS(seconds(0));
  const std::string good = Proof(ts);
  std::string flipped = good;
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, client, ts, proof, path, want;
  };
  const std::vector<Case> cases = {
      {"blank client", "  ", ts, good, "/api/x?a=1", "e2ee_proof_required"},
      {"blank time", "c1", " ", good, "/api/x?a=1", "e2ee_proof_required"},
      {"blank proof", "c1", ts, "", "/api/x?a=1", "e2ee_proof_required"},
      {"no session", "c2", ts, good, "/api/x?a=1", "e2ee_session_missing"},
      {"space for T", "c1", "2026-03-04 05:06:07Z", good, "/api/x?a=1", "invalid_e2ee_ts"},
      {"no zone", "c1", "2026-03-04T05:06:07", good, "/api/x?a=1", "invalid_e2ee_ts"},
      {"one character changed", "c1", ts, flipped, "/api/x?a=1", "e2ee_proof_invalid"},
      {"one character short", "c1", ts, good.substr(1), "/api/x?a=1", "e2ee_proof_invalid"},
      {"other path", "c1", ts, good, "/api/x?a=1&b=2", "e2ee_proof_invalid"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.ts, c.proof, c.path, c.client);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // The same instant written another way needs its own proof.
  const std::string other_form = clock_.Now().Format().insert(19, ".000");
  EXPECT_EQ(Check(other_form, good).error().Message(), "e2ee_proof_invalid");
  EXPECT_TRUE(Check(other_form, Proof(other_form)));
  // Surrounding white space of the texts is not part of them.
  EXPECT_TRUE(Check(" " + ts + " ", " " + good + "\t", "/api/x?a=1", " c1 "));
}

TEST_F(Proofs, AnAcceptedProofIsRefusedTheSecondTimeUntilItsWindowCloses) {
  const std::string ts = TS(seconds(0));
  const std::string proof = Proof(ts);
  ASSERT_TRUE(Check(ts, proof));
  auto again = Check(ts, proof);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrProofReplayed));
  EXPECT_FALSE(base::Is(again.error(), kErrProofInvalid));
  EXPECT_EQ(again.error().Message(), "e2ee_proof_invalid");
  // A proof that failed is not remembered; a new request time is a new proof.
  const std::string later = TS(std::chrono::milliseconds(1));
  EXPECT_FALSE(Check(later, Proof(later, "/other")));
  EXPECT_TRUE(Check(later, Proof(later)));
  // Still refused at the window's last instant, and once the window closed it is too old.
  clock_.Advance(seconds(300));
  EXPECT_TRUE(base::Is(Check(ts, proof).error(), kErrProofReplayed));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(Check(ts, proof).error().Message(), "e2ee_proof_expired");
  // The sweep forgets closed windows without touching the live session.
  m_.CleanupExpired();
  const std::string fresh = TS(seconds(0));
  EXPECT_TRUE(Check(fresh, Proof(fresh)));
}

// Two reads of one route in the same millisecond carry the same proof: they pass, since a
// replayed read gives a relay nothing. What changes state, or opens a channel for commands,
// stays single-use.
TEST_F(Proofs, OnlyReadsMayPresentTheSameProofAgain) {
  struct Case {
    std::string method;
    bool opens_channel;
    bool repeat_passes;
  };
  const Case cases[] = {
      {"GET", false, true},     {"HEAD", false, true}, {"OPTIONS", false, true},
      {"POST", false, false},   {"PUT", false, false}, {"PATCH", false, false},
      {"DELETE", false, false}, {"get", false, false}, {"PROPFIND", false, false},
      {"GET", true, false},
  };
  const std::string ts = TS(seconds(0));
  for (const Case& c : cases) {
    const std::string label = c.method + (c.opens_channel ? " (channel)" : "");
    const std::string path = "/api/x?m=" + c.method + (c.opens_channel ? "&ws=1" : "");
    const std::string proof = BuildRequestProof(Key('k'), c.method, path, ts, "c1");
    const RequestProofCheck check{.client_id = "c1",
                                  .method = c.method,
                                  .path = path,
                                  .timestamp = ts,
                                  .proof = proof,
                                  .opens_channel = c.opens_channel};
    ASSERT_TRUE(m_.CheckRequestProof(check)) << label;
    auto again = m_.CheckRequestProof(check);
    if (c.repeat_passes) {
      EXPECT_TRUE(again) << label;
      EXPECT_TRUE(m_.CheckRequestProof(check)) << label;
    } else {
      ASSERT_FALSE(again) << label;
      EXPECT_TRUE(base::Is(again.error(), kErrProofReplayed)) << label;
    }
  }
  // A read's proof is still checked: another path or a changed proof is refused.
  const std::string read_proof = BuildRequestProof(Key('k'), "GET", "/api/r", ts, "c1");
  EXPECT_TRUE(m_.CheckRequestProof({.client_id = "c1",
                                    .method = "GET",
                                    .path = "/api/r",
                                    .timestamp = ts,
                                    .proof = read_proof}));
  EXPECT_EQ(m_.CheckRequestProof({.client_id = "c1",
                                  .method = "GET",
                                  .path = "/api/other",
                                  .timestamp = ts,
                                  .proof = read_proof})
                .error()
                .Message(),
            "e2ee_proof_invalid");
}

TEST_F(Proofs, ASessionReplacedByPairingAgainRefusesTheOldKey) {
  const std::string ts = TS(seconds(0));
  const std::string old_proof = Proof(ts);
  ASSERT_TRUE(m_.OpenSessionForClient("c1", Key('n')));
  EXPECT_EQ(Check(ts, old_proof).error().Message(), "e2ee_proof_invalid");
  EXPECT_TRUE(Check(ts, BuildRequestProof(Key('n'), "POST", "/api/x?a=1", ts, "c1")));
  // An expired session fails the proof check with its own code.
  clock_.Advance(hours(25));
  const std::string late = TS(seconds(0));
  EXPECT_EQ(Check(late, Proof(late)).error().Message(), "e2ee_session_expired");
}

// An envelope's nonce as it travels: standard base64 of 12 bytes.
std::string NonceText(char c) { return base::Base64StdEncode(std::string(kNonceSize, c)); }

TEST_F(Sessions, AnEnvelopeIsAcceptedOnceInASessionsLife) {
  auto a = m_.OpenSessionForClient("a", Key('a'));
  auto b = m_.OpenSessionForClient("b", Key('b'));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(m_.AcceptEnvelope(*a, NonceText('1')));
  // Refused the second time with the code clients know, also a day later while in use.
  for (int i = 0; i < 2; ++i) {
    auto again = m_.AcceptEnvelope(*a, NonceText('1'));
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kErrEnvelopeReplayed));
    EXPECT_EQ(again.error().Message(), "e2ee_proof_invalid");
    clock_.Advance(hours(23));
    ASSERT_TRUE(m_.SessionForClient("a") && m_.SessionForClient("b"));
    m_.CleanupExpired();
  }
  // Each session remembers its own; a nonce that is not 12 bytes of base64 is refused.
  EXPECT_TRUE(m_.AcceptEnvelope(*a, NonceText('2')));
  EXPECT_TRUE(m_.AcceptEnvelope(*b, NonceText('1')));
  EXPECT_EQ(m_.AcceptEnvelope(*a, "not base64!").error().Message(), "e2ee_proof_invalid");
  EXPECT_EQ(m_.AcceptEnvelope(*a, base::Base64StdEncode("short")).error().Message(),
            "e2ee_proof_invalid");
  // A replaced session takes no envelope at all.
  ASSERT_TRUE(m_.OpenSessionForClient("b", Key('c')));
  EXPECT_EQ(m_.AcceptEnvelope(*b, NonceText('3')).error().Message(), "e2ee_session_missing");
}

// The key seals both ways: whatever the node sealed for a session (a reply whole or written as
// it goes, the chunks of a read, a frame) is never taken as the client's, also when sealed with
// a later copy of the session, and it takes none of the room the client's envelopes have.
TEST_F(Sessions, TheNodesOwnEnvelopesAreNeverTakenAsTheClients) {
  auto a = m_.OpenSessionForClient("a", Key('a'));
  auto b = m_.OpenSessionForClient("b", Key('b'));
  ASSERT_TRUE(a && b);
  auto later = m_.SessionForClient("a");
  ASSERT_TRUE(later);
  std::vector<std::string> own;
  for (const Session* s : {&*a, &*later}) {
    auto env = EncryptBytes(s->key, R"({"path":"/x"})", s->nonces.get());
    ASSERT_TRUE(env);
    own.push_back(env->nonce);
  }
  std::string written;
  auto writer = EnvelopeWriter::New(
      a->key,
      [&](std::string_view p) {
        written.append(p);
        return base::Status();
      },
      a->nonces.get());
  ASSERT_TRUE(writer && (*writer)->Write("{}") && (*writer)->Finish());
  std::string chunks;
  ASSERT_TRUE(SealStream(
      a->key, 3,
      [](char* buf, size_t) -> base::Result<size_t> {
        std::memcpy(buf, "abc", 3);
        return size_t{3};
      },
      [&](std::string_view line) {
        chunks.append(line);
        return base::Status();
      },
      a->nonces.get()));
  for (const std::string& text : {written, chunks.substr(0, chunks.size() - 1)}) {
    auto env = DecodeEnvelope(text);
    ASSERT_TRUE(env) << text;
    own.push_back(env->nonce);
  }
  for (const std::string& nonce : own) {
    auto refused = m_.AcceptEnvelope(*a, nonce);
    ASSERT_FALSE(refused) << nonce;
    EXPECT_TRUE(base::Is(refused.error(), kErrEnvelopeReplayed));
    EXPECT_EQ(refused.error().Message(), "e2ee_proof_invalid");
  }
  // The client's envelopes go on, under either session; b's nonces are no mark of a's.
  auto client = EncryptBytes(a->key, "{}");
  ASSERT_TRUE(client);
  EXPECT_TRUE(m_.AcceptEnvelope(*a, client->nonce));
  EXPECT_TRUE(m_.AcceptEnvelope(*b, own.front()));
  EXPECT_TRUE(m_.SessionForClient("a"));
}

TEST_F(Sessions, ASessionThatFillsItsMemoryOfEnvelopesEnds) {
  auto a = m_.OpenSessionForClient("a", Key('a'));
  auto other = m_.OpenSessionForClient("other", Key('o'));
  ASSERT_TRUE(a && other);
  std::string nonce(kNonceSize, '\0');
  for (size_t i = 0; i < kMaxSessionEnvelopes; ++i) {
    std::memcpy(nonce.data(), &i, sizeof i);
    ASSERT_TRUE(m_.AcceptEnvelope(*a, base::Base64StdEncode(nonce))) << i;
  }
  nonce.assign(kNonceSize, 'x');
  EXPECT_EQ(m_.AcceptEnvelope(*a, base::Base64StdEncode(nonce)).error().Message(),
            "e2ee_session_missing");
  EXPECT_EQ(m_.SessionForClient("a").error().Message(), "e2ee_session_missing");
  EXPECT_TRUE(m_.SessionForClient("other"));
  // Pairing again gives a session that remembers nothing of the old one.
  auto fresh = m_.OpenSessionForClient("a", Key('f'));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(m_.AcceptEnvelope(*fresh, NonceText('\0')));
}

TEST_F(Sessions, APairingsClientKeyAndNonceAreAcceptedOnce) {
  ASSERT_TRUE(m_.AcceptPairing("key-1", "nonce-1"));
  auto again = m_.AcceptPairing("key-1", "nonce-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrPairingReplayed));
  EXPECT_EQ(again.error().Message(), "e2ee_proof_invalid");
  // Either text new is a new pairing; the texts are not run together.
  EXPECT_TRUE(m_.AcceptPairing("key-1", "nonce-2"));
  EXPECT_TRUE(m_.AcceptPairing("key-2", "nonce-1"));
  EXPECT_TRUE(m_.AcceptPairing("key-1n", "once-1"));
  // Remembered past a day and the sweep.
  clock_.Advance(hours(48));
  m_.CleanupExpired();
  EXPECT_FALSE(m_.AcceptPairing("key-2", "nonce-1"));
}

// The pairings a manager accepted stay refused by the next one over the same file (a restart),
// in a file only the owner reads; lines that are no digest are passed over, and a file that
// cannot be written to refuses the pairing rather than forget it.
TEST(PairingMemory, AcceptedPairingsStayRefusedAfterARestart) {
  auto dir = base::TempDir::Create("velnor-e2ee-pairings-");
  ASSERT_TRUE(dir);
  const std::string path = dir->path() + "/e2ee-pairings";
  {
    Manager first(kOn);
    ASSERT_TRUE(first.RememberPairingsIn(path));  // no file yet
    ASSERT_TRUE(first.AcceptPairing("key-1", "nonce-1"));
    ASSERT_TRUE(first.AcceptPairing("key-2", "nonce-2"));
  }
  auto st = base::Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  ASSERT_TRUE(base::AppendFile(path, "not a digest\n\n"));
  Manager second(kOn);
  ASSERT_TRUE(second.RememberPairingsIn(path));
  EXPECT_TRUE(base::Is(second.AcceptPairing("key-1", "nonce-1").error(), kErrPairingReplayed));
  EXPECT_TRUE(base::Is(second.AcceptPairing("key-2", "nonce-2").error(), kErrPairingReplayed));
  EXPECT_TRUE(second.AcceptPairing("key-3", "nonce-3"));
  // The lines that were no digest are gone; the three pairings are there.
  auto content = base::ReadFile(path);
  ASSERT_TRUE(content);
  EXPECT_EQ(base::Split(*content, "\n").size(), 4u) << *content;  // three lines and the end
  EXPECT_EQ(content->find("not a digest"), std::string::npos);

  Manager unwritable(kOn);
  ASSERT_FALSE(unwritable.RememberPairingsIn(dir->path()));  // a directory: not readable as one
  EXPECT_FALSE(unwritable.AcceptPairing("key-4", "nonce-4"));
  EXPECT_FALSE(base::Is(unwritable.AcceptPairing("key-4", "nonce-4").error(), kErrPairingReplayed))
      << "a pairing that was not written down was not taken";
}

}  // namespace
}  // namespace velnor::e2ee
