#include "server/internal/api/sessions/internal/session_loads.h"

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/api/app_context.h"
#include "server/internal/session/manager.h"

namespace velnor::api {
namespace {

// Loads of different sessions at once; more wait their turn. Each holds its root's store, so
// more would mostly wait on the stores' locks.
constexpr size_t kLoadThreads = 4;

}  // namespace

SessionLoads::SessionLoads(AppContext* app) : app_(app), pool_(kLoadThreads, /*keep_idle=*/0) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

SessionLoads::~SessionLoads() { cancel_(); }

net::Gate SessionLoads::GateFor(const std::string& root_id, const std::string& key) {
  if (app_ == nullptr || base::Trimmed(root_id).empty() || base::Trimmed(key).empty()) {
    return nullptr;
  }
  // A store not made yet (the first request after a start) holds nothing cached either.
  if (auto store = app_->FindSessionManager(root_id); store && store->Cached(key)) return nullptr;
  return [this, k = Key(root_id, key)](net::GateOpener open) { Wait(k, std::move(open)); };
}

void SessionLoads::Wait(const Key& k, net::GateOpener open) {
  {
    std::lock_guard lock(mu_);
    auto [it, first] = waiting_.try_emplace(k);
    it->second.push_back(std::move(open));
    if (!first) return;
  }
  if (auto st = pool_.Submit([this, k] { Load(k); }); !st) {
    base::Logf("[session/load] queue.error root=%s session=%s err=%v", k.first, k.second,
               st.error());
    Release(k);
  }
}

void SessionLoads::Load(const Key& k) {
  // The readers learn how it went from their own reads.
  if (auto store = app_->GetSessionManager(k.first)) (void)(*store)->Get(ctx_, k.second);
  Release(k);
}

void SessionLoads::Release(const Key& k) {
  std::vector<net::GateOpener> openers;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(k);
    if (it == waiting_.end()) return;
    openers = std::move(it->second);
    waiting_.erase(it);
  }
  for (net::GateOpener& open : openers) open();
}

}  // namespace velnor::api
