// Codex output: event lines of the exec transport, thread items, and the app server's messages
// translated into event lines (with the turn's token usage summed across lines), which must
// then read as events too.
#include <boost/json.hpp>

#include <memory>
#include <string>

#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "lib/codex/codex.h"
#include "lib/codex/internal/common.h"
#include "lib/codex/thread.h"
#include "lib/codex/types/events.h"

namespace velnor::fuzz {

namespace {

namespace types = codex::types;

void WriteItem(const types::ThreadItemPtr& item) {
  if (item != nullptr) (void)base::json::Write(item->ToJson());
}

void CheckEvent(std::string_view line) {
  base::Result<types::ThreadEventPtr> e = codex::ParseThreadEvent(line);
  if (!e || *e == nullptr) return;
  if (auto* s = dynamic_cast<const types::ItemStartedEvent*>(e->get())) WriteItem(s->item);
  if (auto* u = dynamic_cast<const types::ItemUpdatedEvent*>(e->get())) WriteItem(u->item);
  if (auto* c = dynamic_cast<const types::ItemCompletedEvent*>(e->get())) WriteItem(c->item);
}

// One line as the app server's reader takes it: a method with its params becomes an event line.
void Translate(std::string_view line, codex::internal::LegacyLineState& state) {
  base::Result<boost::json::object> o = base::json::ParseObject(line, {.allow_invalid_utf8 = true});
  if (!o) return;
  const boost::json::value* method = o->if_contains("method");
  if (method == nullptr || !method->is_string()) return;
  codex::internal::AppEvent ev;
  ev.method = std::string(method->get_string());
  if (const boost::json::value* params = o->if_contains("params")) {
    ev.params = std::make_shared<const boost::json::value>(*params);
  }
  (void)codex::internal::EventTurnID(ev);
  (void)codex::internal::ContextCompactionItemID(ev);
  base::Result<codex::internal::Translated> tr = codex::internal::AppEventToLegacyLine(ev, state);
  if (tr && !tr->line.empty()) {
    Require(base::json::Parse(tr->line).has_value(), "a translated event line is JSON");
    CheckEvent(tr->line);
  }
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  codex::internal::LegacyLineState state;  // one turn's translation spans the input's lines
  ForEachLine(AsText(data, size), [&](std::string_view line) {
    CheckEvent(line);
    if (base::Result<types::ThreadItemPtr> item = types::UnmarshalThreadItem(line)) {
      WriteItem(*item);
    }
    (void)codex::IsUserMessageItem(line);
    Translate(line, state);
  });
  return 0;
}

}  // namespace velnor::fuzz
