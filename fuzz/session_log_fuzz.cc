// A session's exchange and auxiliary logs as a crash, a disk or another program may leave them:
// the input is written as both logs of one session, which is then loaded, searched and
// appended to through the store. An exchange and a record whose appends succeeded must be
// there when the logs are loaded again. The exchange log read in pieces, with bounds small
// enough that the input's lines take the way of lines too long to hold, must give what its
// content parsed whole gives.
#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/driver.h"
#include "lib/base/context.h"
#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"
#include "server/internal/session/records.h"

namespace velnor::fuzz {

namespace {

constexpr std::string_view kKey = "fuzz";
constexpr std::string_view kProbe = "fuzz probe";

// The state directory and home of the run, beside the root.
config::Environment Env() {
  return config::Environment(base::paths::Join({ScratchDir(), "state"}), ScratchDir());
}

// A root holding one session, made once for the whole run.
struct Store {
  fs::RootInfo root;
  std::string exchange_log;
  std::string aux_log;

  static const Store& Get() {
    static const Store store = [] {
      std::string root_dir = base::paths::Join({ScratchDir(), "proj"});
      Require(base::MkdirAll(root_dir).has_value(), "the root directory");
      Store s{fs::NewRootInfo("proj", "proj", root_dir), "", ""};
      session::Manager m(s.root, Env());
      Require(m.Create(base::Background(), {.key = std::string(kKey), .type = "chat"}).has_value(),
              "the session is created");
      s.exchange_log = m.ExchangeLogAbsolutePath(kKey);
      s.aux_log = s.exchange_log.substr(0, s.exchange_log.size() - 6) + ".aux.jsonl";
      return s;
    }();
    return store;
  }
};

bool HoldsProbe(const session::Session& s, int64_t seq) {
  return std::any_of(s.exchanges.begin(), s.exchanges.end(), [&](const session::Exchange& e) {
    return e.seq == seq && e.content == kProbe;
  });
}

bool HoldsProbe(const session::AuxBySeq& aux, int64_t seq) {
  auto it = aux.find(seq);
  if (it == aux.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [](const session::ExchangeAux& a) {
    return a.plan && a.plan->content == kProbe;
  });
}

// Reads the log as the store does but with small bounds, wherever its pieces end.
void RequireReadInPiecesAsWhole(const Store& store, std::string_view log) {
  const std::vector<session::Exchange> whole = session::internal::ParseExchangeLog(log, kKey, 0);
  auto rel = session::internal::ExchangePath(store.root, kKey);
  Require(rel.has_value(), "the log's path");
  auto opened = session::internal::OpenLogForRead(store.root, *rel);
  Require(opened && *opened, "the log opens");
  const size_t piece = 1 + log.size() % 13;
  for (uint64_t long_bytes : {uint64_t{0}, uint64_t{1} + log.size() % 97}) {
    auto read = session::internal::ReadExchangeLog(*opened, kKey, 0,
                                                   {.piece = piece, .long_bytes = long_bytes});
    Require(read && *read == whole, "the log read in pieces gives what it gives parsed whole");
  }
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const Store& store = Store::Get();
  const std::string_view log = AsText(data, size);
  Require(base::WriteFile(store.exchange_log, log).has_value(), "the exchange log is written");
  Require(base::WriteFile(store.aux_log, log).has_value(), "the auxiliary log is written");
  RequireReadInPiecesAsWhole(store, log);
  const base::Context ctx = base::Background();

  session::Manager m(store.root, Env());  // a fresh store: nothing cached from the last input
  if (base::Result<session::SessionPtr> s = m.Get(ctx, kKey)) {
    (void)base::json::Write(session::ToJson(**s));
  }
  (void)m.Get(ctx, kKey, 1);
  if (base::Result<session::AuxBySeq> aux = m.GetExchangeAux(ctx, kKey, 0)) {
    (void)base::json::Write(session::ToJson(*aux));
  }
  (void)m.GetFullToolCall(ctx, kKey, "call-1");
  (void)m.Search(ctx, "probe", 5);

  base::Result<int64_t> seq =
      m.AddExchangeForAgent(ctx, kKey, {.role = "user", .content = std::string(kProbe)});
  session::ExchangeAux rec;
  rec.seq = seq && *seq > 0 ? *seq : 1;
  rec.plan = agent::types::PlanUpdate{.content = std::string(kProbe)};
  const bool rec_added = m.AddExchangeAux(ctx, kKey, rec).has_value();

  session::Manager again(store.root, Env());
  if (seq && *seq > 0) {
    base::Result<session::SessionPtr> s = again.Get(ctx, kKey);
    Require(s && HoldsProbe(**s, *seq), "an appended exchange is loaded under its seq");
  }
  if (rec_added) {
    base::Result<session::AuxBySeq> aux = again.GetExchangeAux(ctx, kKey, 0);
    Require(aux && HoldsProbe(*aux, rec.seq), "an appended auxiliary record is loaded");
  }
  return 0;
}

}  // namespace velnor::fuzz
