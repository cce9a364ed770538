// Memory of the service for one large chat reply: a scripted ACP agent streams a reply of
// REPLY_MB megabytes (default 100) in pieces of PIECE_KB kilobytes (default 100) through the real
// ACP runtime, the chat use cases, the session store and the hub to one WebSocket client that keeps
// nothing. Prints the process's peak resident memory over the turn (its high-water mark reset
// before the turn) against the reply's size; the goal is a small multiple of a buffer, not of the
// reply. Run from the build tree: bench/reply_memory_bench. It needs the tests' helpers: an
// optimised build is a release tree with tests (cmake -DCMAKE_BUILD_TYPE=Release
// -DVELNOR_TESTS=ON), as scripts/build release makes none.
// Figures (debug build, 100 MB reply): +625 MB at first; +361 MB once the reply is moved, not
// copied, into the stored exchange and its log line is made without a JSON value of the text;
// +238 MB once that line is written to the log in pieces of a megabyte; +152 MB once the hub's
// log keeps a run of chunks' texts one after the other, past 4 MB in a file, instead of an event
// each. Then the turn's text is kept in pieces of a megabyte and made one string of its size at
// the end (no buffer doubling as it grows). Release build, old and new in one run: 100 KB
// pieces +266 MB -> +160 MB, 10 KB +249 -> +111, 1 KB +217 -> +104; the summary read from a long
// chunk's end alone: 100 KB pieces +148 -> +140 (medians of 4, they vary by 30 MB run to run).
// What is left is the reply itself, held once (by the turn, then as the stored exchange in the
// session's record), and with 100 KB pieces some 40 to 60 MB of freed chunk buffers that
// glibc's arenas keep resident (+103 MB with a 32 KB mmap threshold). The allocator is set as
// the service's main sets it.
// Then the session's GET once the turn is stored, and again from a new store on the same root as
// after a restart (debug build, 100 MB reply, one run; the turn +104 MB, the reply's 95 MiB and
// the hub's chunk buffers): the GET from the store that stored it +190 MB, a copy of the text in
// the response's JSON value and one in its body; now +0 to +1 MB, the value made without the
// texts kept in the log and the body streamed, each such text escaped from the log a piece at a
// time (here the body is made as the server would send it, into a sink that keeps nothing; a
// client with an encryption session gets it sealed as it goes, see below); after a
// restart +285 MB, the log read whole, its line's parsed JSON value and the exchange's copy of
// the text, which the new store then kept; now +4 MB once read and +4 MB with its body, the log
// read a megabyte at a time and the long text left where it lies (the record keeps its place in
// the log). The prompt builder reads no exchange text (it names the log and a count of its
// lines); the readers of a stored text are its JSON form (the GET), the edit's check of the last
// user message (use case and store) and the store's rewrite of the log, a fork's copy, the
// summary of the last reply on a session's update and the load's merge of repeated seqs; the
// search reads the logs itself. With the turn keeping only its text's last megabyte (so that
// neither it nor the store holds the reply; a local trial, not the service's behaviour) the turn
// peaks at +10 to +20 MB with 100 KB pieces and +18 MB with 10 KB ones: the reply held once is all
// that stands between the turn and a small multiple of a buffer. Getting there needs the turn's
// text past a bound in a file, the store writing it from there into the log line in pieces, and the
// stored record keeping where the text lies in the log for the readers above to read it back.
// The sealed GET, the same read through the routes' protection by a client with an encryption
// session (request proved, reply in one envelope): debug build, 100 MB reply, load 15 to 20 on a
// shared machine, one run each: +510 MB from the store that stored it and +508 MB after a restart
// while the streamed body was made whole, read back as a JSON value, written again, sealed and
// base64-encoded (127 MB); now +2 MB and +0 MB, the value around the texts written again with
// its keys sorted and the body sealed and base64-encoded as it goes out, 48 KiB at a time.
// Last, an edit of a user message after the reply, from the restarted store (debug build, 100 MB
// reply, old and new in one sitting): +573 MB and session-list.db left at 95 MB (the journal's
// freed pages) when both logs were made whole in memory, twice, and the journal row bound whole;
// now +3 MB and the database back to under a megabyte, the journal written into its row and the
// logs into their files a megabyte at a time (the text copied from the log it lies in), and the
// freed pages given back (VACUUM) once the row is gone.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "bench/turn_failures.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/net/http.h"
#include "server/internal/agent/acp/runtime.h"
#include "server/internal/agent/acp/testing/testing.h"
#include "server/internal/agent/pool.h"
#include "server/internal/api/http/protection.h"
#include "server/internal/api/sessions/internal/session_response.h"
#include "server/internal/api/stream/internal/hub_test_support.h"
#include "server/internal/api/stream/internal/ws_test_support.h"
#include "server/internal/e2ee/crypto.h"
#include "server/internal/e2ee/manager.h"

namespace {

using namespace velnor;

long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

std::string Chunk(std::string_view text) {
  return R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
         base::json::QuoteString(text) + "}}";
}

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, 256 << 10);  // as the service's main sets it (cli/cmd/main.cc)
  const char* mb_env = std::getenv("REPLY_MB");
  const int mb = mb_env != nullptr ? std::atoi(mb_env) : 100;
  const char* kb_env = std::getenv("PIECE_KB");
  const int piece_kb = kb_env != nullptr ? std::atoi(kb_env) : 100;
  const int pieces = mb * 1000 / piece_kb;
  const std::string piece(static_cast<size_t>(piece_kb) * 1000, 'x');
  agent::acp::testing::Script script;
  script.Initialize()
      .NewSession(R"({"sessionId":"S1"})")
      .Expect("session/prompt", "p1")
      .Flood(pieces, "S1", Chunk(piece))
      .Reply("p1", R"({"stopReason":"end_turn"})")
      .Step(R"({"wait_eof": true})");
  agent::acp::testing::ScriptedAgent program(script);
  agent::Config cfg;
  cfg.agents = {agent::Definition{
      .name = "scripted", .command = program.command(), .protocol = "acp", .args = program.args()}};
  agent::Runtimes runtimes;
  agent::acp::RegisterRuntime(&runtimes);
  api::testing::LiveStack st(std::move(cfg), std::move(runtimes));
  auto created = st.store->Create(base::Background(),
                                  session::CreateInput{.type = "chat", .agent = "scripted"});
  if (!created) {
    fprintf(stderr, "create session: %s\n", created.error().Message().c_str());
    return 1;
  }
  api::testing::HubClient client(st.URL("bench"), /*keep_frames=*/false);
  std::atomic<bool> done = false;
  std::atomic<uint64_t> frames = 0;
  // A turn that failed (the agent did not start, the store refused the reply) still ends with
  // "session.done": the first error it sent is kept to tell it from a finished one.
  std::mutex error_mu;
  std::string turn_error;
  client.OnFrame([&](const boost::json::value& v) {
    ++frames;
    if (std::getenv("REPLY_DEBUG") != nullptr) {
      const std::string text = base::json::Write(v);
      fprintf(stderr, "frame: %.300s\n", text.c_str());
    }
    if (std::string failure = bench::FailureOf(v); !failure.empty()) {
      std::lock_guard lock(error_mu);
      if (turn_error.empty()) turn_error = std::move(failure);
    }
    if (v.is_object() && v.as_object().contains("type") && v.at("type") == "session.done") {
      done = true;
    }
  });
  const long before = StatusKB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again here
  const auto start = std::chrono::steady_clock::now();
  if (!client.Send(
          api::testing::ChatMessageRequest("t1", (*created)->key, "scripted", "reply at length"))) {
    fprintf(stderr, "send failed\n");
    return 1;
  }
  while (!done) {
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(10)) {
      fprintf(stderr, "no session.done within 10 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = StatusKB("VmHWM");
  {
    std::lock_guard lock(error_mu);
    if (!turn_error.empty()) {
      fprintf(stderr, "the turn failed: %.500s\n", turn_error.c_str());
      return 1;
    }
  }
  const uint64_t want = static_cast<uint64_t>(pieces) * piece.size();
  auto stored = st.store->Get(base::Background(), (*created)->key);
  if (!stored) {
    fprintf(stderr, "get session: %s\n", stored.error().Message().c_str());
    return 1;
  }
  const auto& exchanges = (*stored)->exchanges;
  const uint64_t got = exchanges.empty() || exchanges.back().role != "agent"
                           ? 0
                           : session::ContentSize(exchanges.back());
  if (got != want) {
    fprintf(stderr, "the stored reply has %llu bytes, not the %llu the agent sent\n",
            static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    return 1;
  }
  printf("reply of %d MB in %.1f s (%llu frames): RSS before %ld MB, peak %ld MB (+%ld MB)\n", mb,
         secs, static_cast<unsigned long long>(frames.load()), before / 1024, peak / 1024,
         (peak - before) / 1024);
  st.pool->CloseAll();
  // The reads that follow, each from its own high-water mark: the session's GET as its handler
  // answers, from the store that stored the turn (the text cached) and from a new store
  // on the same root, as after a restart (the text read from the log).
  // The sealed read goes through the protection of the routes, as a remote client with an
  // encryption session meets it: its request proved, its reply sealed in one envelope.
  e2ee::Manager sealer(
      e2ee::Config{.enabled = true, .node_id = "bench-node", .pairing_secret = "bench-secret"});
  const std::string key(e2ee::kSessionKeySize, 'k');
  if (!sealer.OpenSessionForClient("bench-browser", key)) return 1;
  api::Protection protection(api::Protection::Options{.e2ee = &sealer});
  auto read_session = [&](session::Manager& store, const char* what, bool sealed) {
    const long at = StatusKB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto s = store.Get(base::Background(), (*created)->key);
    if (!s) {
      fprintf(stderr, "get session: %s\n", s.error().Message().c_str());
      return false;
    }
    const long loaded = StatusKB("VmHWM");
    // As the handler answers, the body made as the server sends it, into a sink that keeps
    // nothing.
    net::Response resp;
    net::Handler answer = [&](net::Request&, net::Response& r) {
      api::RespondSession(r, s->get(), nullptr, (*s)->last_context_window, nullptr, {});
    };
    if (sealed) {
      const std::string path = "/api/sessions/" + (*created)->key;
      const std::string ts = base::Time::Now().Format();
      auto req = net::Request::Make(
          "GET", path,
          net::Headers{
              {"X-Velnor-E2EE", "1"},
              {"X-Velnor-Client-ID", "bench-browser"},
              {"X-Velnor-TS", ts},
              {"X-Velnor-Proof", e2ee::BuildRequestProof(key, "GET", path, ts, "bench-browser")}});
      if (!req) return false;
      protection.Wrap(answer)(*req, resp);
      if (resp.status() != 200 || resp.headers().Get("X-Velnor-E2EE") != "1") {
        fprintf(stderr, "sealed GET answered %d: %s\n", resp.status(), resp.body().c_str());
        return false;
      }
    } else {
      net::Request req;
      answer(req, resp);
    }
    uint64_t size = resp.body().size();
    const bool streamed = resp.has_stream();
    if (streamed) {
      auto made = resp.ReleaseStream()([&size](std::string_view piece) {
        size += piece.size();
        return base::Status();
      });
      if (!made) {
        fprintf(stderr, "session body: %s\n", made.error().Message().c_str());
        return false;
      }
    }
    const long got = StatusKB("VmHWM");
    printf(
        "%ssession GET %s: RSS before %ld MB, peak +%ld MB once read, +%ld MB with its body "
        "(%llu MB%s)\n",
        sealed ? "sealed " : "", what, at / 1024, (loaded - at) / 1024, (got - at) / 1024,
        static_cast<unsigned long long>(size >> 20), streamed ? ", streamed" : "");
    return true;
  };
  if (!read_session(*st.store, "from the store that stored it", false)) return 1;
  if (!read_session(*st.store, "from the store that stored it", true)) return 1;
  auto restarted = session::NewManager(st.root(), st.env());
  if (!read_session(*restarted, "after a restart", false)) return 1;
  if (!read_session(*restarted, "after a restart", true)) return 1;
  // An edit of a last user message after the reply, from the restarted store (the reply where
  // it lies in the log): the journal and the kept log both carry the reply.
  auto added =
      restarted->AddExchangeForAgent(base::Background(), (*created)->key,
                                     {.role = "user", .content = "edit me", .agent = "scripted"});
  if (!added) {
    fprintf(stderr, "add message: %s\n", added.error().Message().c_str());
    return 1;
  }
  auto before_edit = restarted->Get(base::Background(), (*created)->key);
  if (!before_edit) {
    fprintf(stderr, "get session: %s\n", before_edit.error().Message().c_str());
    return 1;
  }
  const session::Exchange target = (*before_edit)->exchanges.back();
  auto db_path = st.root().ResolveMetaPath("sessions/session-list.db");
  auto db_size = [&]() -> long {
    std::error_code ec;
    const auto n = db_path ? std::filesystem::file_size(*db_path, ec) : 0;
    return ec ? -1 : static_cast<long>(n >> 20);
  };
  const long db_before = db_size();
  const long edit_at = StatusKB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto edit_start = std::chrono::steady_clock::now();
  auto edited =
      restarted->ReplaceHistoryBefore(base::Background(), (*created)->key, std::nullopt, target);
  if (!edited) {
    fprintf(stderr, "edit: %s\n", edited.error().Message().c_str());
    return 1;
  }
  const long edit_peak = StatusKB("VmHWM");
  printf(
      "edit after the reply: %.1f s, RSS before %ld MB, peak +%ld MB; session-list.db %ld MB "
      "before, %ld MB after\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - edit_start).count(),
      edit_at / 1024, (edit_peak - edit_at) / 1024, db_before, db_size());
  return 0;
}
