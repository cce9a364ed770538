#include "lib/codex/internal/common.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/base/json.h"
#include "lib/base/strings.h"

namespace velnor::codex::internal {

// ---- TaskGroup ----

void TaskGroup::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  // Reap tasks that have ended, so that a long-lived transport does not gather dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      finished.splice(finished.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  // finished's threads are joined here (they have returned or are about to).
}

void TaskGroup::JoinAll() {
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (Task& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // a task closing its own transport cannot join itself
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
}

std::unique_ptr<LinkedContext> Link(const base::Context& parent, const base::Context& other) {
  auto out = std::make_unique<LinkedContext>();
  std::tie(out->ctx, out->cancel) = base::WithCancel(parent);
  out->reg = other.OnDone([cancel = out->cancel] { cancel(); });
  return out;
}

// ---- messages ----

base::Result<bj::object> ParamsObject(const AppEvent& ev) {
  if (ev.params == nullptr || ev.params->is_null()) return bj::object();
  if (!ev.params->is_object()) {
    return base::Unexpected(
        base::Errorf("json: cannot unmarshal %s into Go value of type "
                     "map[string]interface {}",
                     base::json::KindName(*ev.params)));
  }
  return ev.params->as_object();
}

bool Subscription::Offer(AppEvent ev, bool must_keep) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (queue_.size() >= kCapacity && !must_keep) return false;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_all();
  return true;
}

void Subscription::End(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

base::Error Subscription::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Subscription::Next Subscription::Wait(const base::Context* ctx,
                                      std::optional<base::Clock::time_point> deadline,
                                      AppEvent* out) {
  bool ctx_done = false;
  base::Context::Registration reg;
  if (ctx != nullptr) {
    reg = ctx->OnDone([&] {
      std::lock_guard lock(mu_);
      ctx_done = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || ended_ || ctx_done; };
  bool ok = true;
  if (deadline) {
    ok = cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  Next result;
  if (!queue_.empty() && !ctx_done) {
    *out = std::move(queue_.front());
    queue_.pop_front();
    result = Next::kEvent;
  } else if (ctx_done) {
    result = Next::kDone;
  } else if (ended_) {
    result = Next::kEnded;
  } else {
    (void)ok;
    result = Next::kTimeout;
  }
  lock.unlock();
  reg.Stop();  // the callback refers to this frame
  return result;
}

// ---- helpers ----

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string WriteLine(const bj::value& v) { return base::json::Write(v, {.sort_keys = true}); }

namespace {

const bj::object* ParseObjectOrNull(std::string_view raw, bj::value& holder) {
  if (raw.empty()) return nullptr;
  auto v = base::json::Parse(raw, {.allow_invalid_utf8 = true});
  if (!v || !v->is_object()) return nullptr;
  holder = std::move(*v);
  return &holder.as_object();
}

std::string NestedId(const bj::object& o, std::string_view outer, std::string_view flat) {
  auto it = o.find(outer);
  if (it != o.end() && it->value().is_object()) {
    const auto& inner = it->value().as_object();
    auto id = inner.find("id");
    if (id != inner.end() && id->value().is_string() && !id->value().as_string().empty()) {
      return std::string(id->value().as_string());
    }
  }
  auto f = o.find(flat);
  if (f != o.end() && f->value().is_string()) return std::string(f->value().as_string());
  return {};
}

// A member that must be a text when present: false when it has another kind.
bool OptText(const bj::object& o, std::string_view key, std::optional<std::string>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  *out = std::string(it->value().as_string());
  return true;
}

}  // namespace

std::string ExtractThreadID(std::string_view raw) {
  bj::value holder;
  const bj::object* o = ParseObjectOrNull(raw, holder);
  return o == nullptr ? std::string() : NestedId(*o, "thread", "threadId");
}

std::string ExtractTurnID(std::string_view raw) {
  bj::value holder;
  const bj::object* o = ParseObjectOrNull(raw, holder);
  return o == nullptr ? std::string() : NestedId(*o, "turn", "turnId");
}

bool EventMatchesTurn(const AppEvent& ev, std::string_view thread_id, std::string_view turn_id) {
  if (thread_id.empty() && turn_id.empty()) return true;
  if (ev.params == nullptr) return false;
  static const bj::object kEmpty;
  const bj::object* p = &kEmpty;
  if (!ev.params->is_null()) {
    if (!ev.params->is_object()) return false;
    p = &ev.params->as_object();
  }
  std::optional<std::string> ev_thread, ev_turn, nested_turn;
  if (!OptText(*p, "threadId", &ev_thread) || !OptText(*p, "turnId", &ev_turn)) return false;
  if (auto it = p->find("turn"); it != p->end() && !it->value().is_null()) {
    if (!it->value().is_object()) return false;
    if (!OptText(it->value().as_object(), "id", &nested_turn)) return false;
  }
  std::string event_turn = ev_turn.value_or("");
  if (event_turn.empty()) event_turn = nested_turn.value_or("");
  if (!thread_id.empty() && ev_thread && *ev_thread != thread_id) return false;
  if (!turn_id.empty()) return event_turn == turn_id;
  return ev_thread && *ev_thread == thread_id;
}

int64_t NextSyntheticMessageNumber() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

std::vector<std::string> SyntheticMessageLines(std::string_view text) {
  const std::string id = base::Sprintf("msg-synth-%d", NextSyntheticMessageNumber());
  auto item = [&](std::string_view t) {
    return bj::object{{"id", id}, {"text", t}, {"type", "agentMessage"}};
  };
  return {
      WriteLine(bj::object{{"type", "turn.started"}}),
      WriteLine(bj::object{{"item", item("")}, {"type", "item.started"}}),
      WriteLine(bj::object{{"item", item(text)}, {"type", "item.updated"}}),
      WriteLine(bj::object{{"item", item(text)}, {"type", "item.completed"}}),
      WriteLine(bj::object{
          {"type", "turn.completed"},
          {"usage",
           bj::object{{"cachedInputTokens", 0}, {"inputTokens", 0}, {"outputTokens", 0}}}}),
  };
}

}  // namespace velnor::codex::internal
