// Reading one Codex session file into user and agent exchanges: through the process-wide
// history cache, so that a growing file is parsed only from its last complete line, with the
// earlier history a file names as its base spliced in front and recorded rollbacks applied.
#include <boost/json.hpp>

#include <cmath>
#include <set>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/agent/codex/internal/import.h"
#include "server/internal/agent/historycache/historycache.h"

namespace velnor::agent::codex {

namespace bj = boost::json;
namespace json = base::json;
namespace paths = base::paths;

namespace {

// Counts the files on the current chain, including the one being read, so at most 63 bases can be
// nested below it.
constexpr size_t kMaxHistoryBaseDepth = 64;

// Empty or malformed text gives the zero time. Merging then keeps the earlier timestamp, and a
// read limited by time leaves such an exchange out.
base::Time ParseTimeRFC3339(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::ParseTime(text);
  return t ? *t : base::Time();
}

using LineHandler = std::function<void(std::string_view)>;

// Declared ahead because the two functions call each other: a line can name a base file, whose
// lines can name a further one.
base::Status VisitCodexHistoryLine(const std::string& path, std::set<std::string>& reading,
                                   const LineHandler& handle, std::string_view line);

// The Codex home above path (the parent of its "sessions" or "archived_sessions" ancestor),
// and whether one was found; else path's own directory.
std::pair<std::string, bool> HistoryBaseSearchRoot(const std::string& path) {
  // For "/h/sessions/2024/x.jsonl" the climb passes "2024", stops at "sessions" and returns "/h"
  // with true.
  std::string dir = paths::Dir(path);
  for (std::string d = dir;;) {
    const std::string name = paths::Base(d);
    if (name == "sessions" || name == "archived_sessions") return {paths::Dir(d), true};
    std::string up = paths::Dir(d);
    // At the top of the tree the parent equals the directory itself, which ends the climb.
    if (up == d) break;
    d = std::move(up);
  }
  return {dir, false};
}

// The first file, in lexical walk order, whose name ends with "-<thread_id>.jsonl".
std::string FindHistoryBase(const std::string& path, const std::string& thread_id) {
  const std::string suffix = "-" + thread_id + ".jsonl";
  auto [root, in_home] = HistoryBaseSearchRoot(path);
  std::function<std::string(const std::string&, bool)> walk = [&](const std::string& dir,
                                                                  bool top) -> std::string {
    auto entries = base::ReadDir(dir);
    // A directory that cannot be read counts as holding no match, and the walk goes on with its
    // siblings.
    if (!entries) return "";
    for (const base::FileInfo& e : *entries) {
      std::string p = paths::Join({dir, e.name});
      if (e.is_dir) {
        // Only at the top of a Codex home are other directories skipped. Deeper levels, and a root
        // that is no home, are searched in full.
        if (top && in_home && e.name != "sessions" && e.name != "archived_sessions") continue;
        if (std::string found = walk(p, false); !found.empty()) return found;
        continue;
      }
      if (e.name.ends_with(suffix)) return p;
    }
    return "";
  };
  return walk(root, true);
}

// Hands on the lines within the first limit bytes of a base file. The caller has checked that
// limit is positive, which the cast to an unsigned size below depends on.
base::Status ForEachCodexHistoryLine(const std::string& path, int64_t limit,
                                     std::set<std::string>& reading, const LineHandler& handle) {
  // The set holds the files currently being read, from the outermost inwards. Meeting one of them
  // again means the bases refer to each other in a circle.
  if (reading.contains(path) || reading.size() >= kMaxHistoryBaseDepth) {
    return base::Unexpected(base::NewError("cyclic or excessively deep Codex history base"));
  }
  reading.insert(path);
  // Takes the path out of the set on every return, errors included. A file may thus be used again
  // later, just not inside itself.
  struct Leave {
    std::set<std::string>& s;
    const std::string& p;
    ~Leave() { s.erase(p); }
  } leave{reading, path};
  auto f = historycache::internal::OpenFile::Open(path);
  if (!f) return base::Unexpected(f.error());
  auto st = f->Stat();
  if (!st) return base::Unexpected(st.error());
  // A file shorter than the named offset is an error, so a history with a piece missing is not
  // passed off as complete.
  if (st->size < limit) {
    return base::Unexpected(base::NewError("Codex history base prefix is incomplete"));
  }
  auto prefix = f->ReadAtFull(0, static_cast<size_t>(limit));
  if (!prefix) return base::Unexpected(prefix.error());
  std::string_view rest = *prefix;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Each chunk keeps its newline. The last may lack one if the offset falls inside a line, and
    // is then handed on as it stands.
    std::string_view chunk = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(chunk.size());
    if (auto s = VisitCodexHistoryLine(path, reading, handle, chunk); !s) return s;
  }
  return {};
}

// A member that is absent, null or of the wanted kind; a line with any other kind there does not
// decode as a session head, and is then only handed on.
template <class Pred>
bool Decodes(const bj::object& o, std::string_view key, Pred kind) {
  const bj::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() || kind(*v);
}
bool IsText(const bj::value& v) { return v.is_string(); }
bool IsObject(const bj::value& v) { return v.is_object(); }
// The JSON parser stores whole numbers above the signed range as unsigned, so both kinds count. A
// number written as 1.0 is a double and does not.
bool IsInteger(const bj::value& v) { return v.is_int64() || v.is_uint64(); }

// The history base a "session_meta" line names: the thread id and the end offset of its prefix.
// nullopt when the line names none (or does not decode as a session head).
std::optional<std::pair<std::string, int64_t>> HistoryBaseOf(const bj::object& entry) {
  if (!Decodes(entry, "type", IsText) || !Decodes(entry, "payload", IsObject)) return std::nullopt;
  if (AsString(entry.if_contains("type")) != "session_meta") return std::nullopt;
  const bj::object* payload = json::GetObject(entry, "payload");
  if (payload == nullptr || !Decodes(*payload, "history_mode", IsText) ||
      !Decodes(*payload, "history_base", IsObject)) {
    return std::nullopt;
  }
  const bj::object* base_ref = json::GetObject(*payload, "history_base");
  // A base counts only in "paginated" mode; in any other mode the line is treated as an ordinary
  // one.
  if (base_ref == nullptr || AsString(payload->if_contains("history_mode")) != "paginated" ||
      !Decodes(*base_ref, "thread_id", IsText) ||
      !Decodes(*base_ref, "end_byte_offset", IsInteger)) {
    return std::nullopt;
  }
  // The offset stays 0 when the member is absent or null, and the caller then rejects the base as
  // invalid.
  int64_t end = 0;
  if (const bj::value* v = base_ref->if_contains("end_byte_offset"); v && v->is_int64()) {
    end = v->get_int64();
  } else if (v && v->is_uint64()) {
    // Clamping keeps a huge unsigned offset from turning negative in the cast; it then fails the
    // file size check instead.
    end = static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  }
  return std::make_pair(std::string(AsString(base_ref->if_contains("thread_id"))), end);
}

base::Status VisitCodexHistoryLine(const std::string& path, std::set<std::string>& reading,
                                   const LineHandler& handle, std::string_view line) {
  // A line that is not a JSON object is no error here. It names no base and goes straight to the
  // handler.
  auto entry = json::ParseObject(base::TrimSpace(line), {.allow_invalid_utf8 = true});
  if (auto ref = entry ? HistoryBaseOf(*entry) : std::nullopt) {
    const auto& [thread_id, end_offset] = *ref;
    if (thread_id.empty() || end_offset <= 0) {
      return base::Unexpected(base::NewError("invalid Codex history base"));
    }
    std::string found = FindHistoryBase(path, thread_id);
    if (found.empty()) {
      return base::Unexpected(base::Errorf("Codex history base %s not found", thread_id));
    }
    // The base's lines are handed on before the line that names them, so the older history comes
    // first. The handler merges neighbouring exchanges and applies rollbacks in order, so it
    // depends on this.
    if (auto s = ForEachCodexHistoryLine(found, end_offset, reading, handle); !s) return s;
  }
  handle(line);
  return {};
}

// Appends text and aux entries to an exchange of the same role, and sets first_aux to the index of
// the first entry added. The entries of aux are moved out, so the caller must not use them
// afterwards.
bool SameRoleMerge(std::string& content, base::Time& timestamp,
                   std::vector<types::ImportedExchangeAux>& into, std::string_view text,
                   base::Time at, std::vector<types::ImportedExchangeAux>& aux, int* first_aux) {
  const int64_t base_line = ImportedCodexAssistantLine(content);
  if (!text.empty()) {
    content =
        content.empty() ? std::string(text) : base::Trimmed(content + "\n\n" + std::string(text));
  }
  // A merged exchange carries the time of its latest dated part; an undated part leaves the time
  // alone.
  if (!at.IsZero()) timestamp = at;
  *first_aux = static_cast<int>(into.size());
  for (auto& a : aux) {
    a.line += base_line;
    into.push_back(std::move(a));
  }
  return true;
}

std::vector<std::string> NonEmptyStrings(std::initializer_list<std::string_view> texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts) {
    if (std::string s = base::Trimmed(t); !s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// The parse state of one file, kept by the cache between reads.
class CodexHistoryParser final : public historycache::Parser<std::vector<ImportedExchangeLocator>> {
 public:
  explicit CodexHistoryParser(std::string path) : path_(std::move(path)) {}

  base::Status Feed(std::string_view line) override {
    // The state now also depends on another file, which growth of this one says nothing about, so
    // it must not be resumed. The flag is not set back.
    if (line.find("\"history_base\"") != std::string_view::npos) resumable_ = false;
    // Starting with the file's own path makes a base that leads back to this file count as a
    // cycle.
    std::set<std::string> reading{path_};
    return VisitCodexHistoryLine(
        path_, reading, [this](std::string_view l) { Handle(l); }, line);
  }
  // Works on a copy and leaves the exchanges as they are, so more lines can be fed afterwards.
  std::vector<ImportedExchangeLocator> Snapshot() override {
    return CodexExchangeLocatorsAfter(exchanges_);
  }
  bool Reusable() override { return resumable_; }

 private:
  // Receives the lines of the file and of its bases alike, so the counters, the shell and the call
  // locations run on across the splice. Lines that do not parse are skipped.
  void Handle(std::string_view line) {
    auto entry = json::ParseObject(base::TrimSpace(line), {.allow_invalid_utf8 = true});
    if (!entry) return;
    const base::Time at = ParseTimeRFC3339(AsString(entry->if_contains("timestamp")));
    const std::string_view type = AsString(entry->if_contains("type"));
    if (type == "response_item") {
      const bj::object* payload = json::GetObject(*entry, "payload");
      if (payload == nullptr) return;
      static const bj::value kNull;
      const bj::value* content = payload->if_contains("content");
      const std::string ptype = base::Trimmed(AsString(payload->if_contains("type")));
      if (ptype == "message") {
        const std::string role =
            base::ToLower(base::TrimSpace(AsString(payload->if_contains("role"))));
        if (role == "user") {
          std::string text = ExtractCodexImportedUserText(content ? *content : kNull);
          if (!text.empty()) AppendMergedCodexExchange(exchanges_, "user", text, at, {});
        } else if (role == "assistant") {
          std::string text = base::Trimmed(ExtractCodexMessageText(content ? *content : kNull));
          auto [rest, aux] = ExtractImportedCodexProposedPlan(text);
          // A message consisting only of a plan has no text left, but its aux entry still needs an
          // exchange to hang on.
          if (!rest.empty() || !aux.empty()) {
            AppendMergedCodexExchange(exchanges_, "agent", rest, at, std::move(aux));
          }
        }
      } else if (ptype == "function_call" || ptype == "custom_tool_call") {
        // Counted before parsing, so a call that does not parse still uses up its number.
        ++tool_calls_;
        auto call = ParseImportedCodexToolCall(*payload, tool_calls_, shell_);
        if (!call) return;
        // Copied first because the call is moved away in the next statement.
        const std::string id = call->call_id;
        auto [ei, ai] = AppendMergedCodexExchange(exchanges_, "agent", "", at,
                                                  {{.line = 0, .tool_call = std::move(*call)}});
        locations_[id] = {ei, ai};
      } else if (ptype == "function_call_output" || ptype == "custom_tool_call_output") {
        // An output arrives as a separate item and is matched to its call through the recorded
        // locations.
        ApplyImportedCodexToolOutput(exchanges_, locations_, *payload, at);
      }
    } else if (type == "event_msg") {
      if (int64_t n = CodexRollbackTurns(*entry); n > 0) {
        DropLastCodexUserTurns(exchanges_, n);
        // The recorded positions may point at exchanges that were just dropped, so they are built
        // anew from what is left.
        locations_ = RebuildImportedCodexToolLocations(exchanges_);
      }
    } else if (type == "world_state") {
      // Applies to the tool calls that follow. An entry that yields no shell leaves the last known
      // one in force.
      if (std::string shell = ImportedCodexWorldStateShell(*entry); !shell.empty()) {
        shell_ = std::move(shell);
      }
    }
  }

  const std::string path_;
  std::vector<types::ImportedExchange> exchanges_;
  int tool_calls_ = 0;
  bool resumable_ = true;
  std::string shell_;
  // Maps a call id to the index of its exchange and of the aux entry within it. Appending keeps
  // these indices valid; removing exchanges does not.
  ImportedToolLocations locations_;
};

historycache::Cache<std::vector<ImportedExchangeLocator>>& LocatorCache() {
  // Created on first use and deliberately never destroyed, so it stays usable while the process
  // shuts down.
  static auto* cache = new historycache::Cache<std::vector<ImportedExchangeLocator>>();
  return *cache;
}

}  // namespace

// Counts lines, with or without a final newline in mind: "" gives 0, "a" gives 1 and "a\nb" gives
// 2.
int64_t ImportedCodexAssistantLine(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Returns the index of the exchange and, within it, of the first aux entry added. Callers use the
// pair to find a tool call again.
std::pair<int, int> AppendMergedCodexExchange(std::vector<types::ImportedExchange>& exchanges,
                                              std::string_view role, std::string_view raw_text,
                                              base::Time at,
                                              std::vector<types::ImportedExchangeAux> aux) {
  const std::string text = base::Trimmed(raw_text);
  // With nothing to add no exchange is created, and the index of -1 says so.
  if (text.empty() && aux.empty()) return {-1, 0};
  if (!exchanges.empty() && exchanges.back().role == role) {
    types::ImportedExchange& last = exchanges.back();
    int first = 0;
    SameRoleMerge(last.content, last.timestamp, last.aux, text, at, aux, &first);
    return {static_cast<int>(exchanges.size()) - 1, first};
  }
  exchanges.push_back(
      {.role = std::string(role), .content = text, .timestamp = at, .aux = std::move(aux)});
  return {static_cast<int>(exchanges.size()) - 1, 0};
}

std::pair<std::string, std::vector<types::ImportedExchangeAux>> ExtractImportedCodexProposedPlan(
    std::string_view text) {
  constexpr std::string_view kOpen = "<proposed_plan>", kClose = "</proposed_plan>";
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return {std::string(text), {}};
  const size_t close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) return {std::string(text), {}};
  std::string plan = base::Trimmed(text.substr(open + kOpen.size(), close - open - kOpen.size()));
  if (plan.empty()) return {std::string(text), {}};
  const std::string before = base::Trimmed(text.substr(0, open));
  const std::string after = base::Trimmed(text.substr(close + kClose.size()));
  std::string rest;
  for (const std::string& s : NonEmptyStrings({before, after})) {
    if (!rest.empty()) rest += "\n\n";
    rest += s;
  }
  std::vector<types::ImportedExchangeAux> aux{
      {.line = ImportedCodexAssistantLine(before), .plan = types::PlanUpdate{.content = plan}}};
  return {base::Trimmed(rest), std::move(aux)};
}

// Returns 0 for any line that is not a usable rollback, which the caller takes as nothing to do.
int64_t CodexRollbackTurns(const bj::object& line) {
  const bj::object* payload = json::GetObject(line, "payload");
  if (payload == nullptr ||
      base::TrimSpace(AsString(payload->if_contains("type"))) != "thread_rolled_back") {
    return 0;
  }
  const bj::value* n = payload->if_contains("num_turns");
  if (n == nullptr || !n->is_number()) return 0;
  const double v = n->to_number<double>();
  if (!(v > 0)) return 0;
  // Converting a double beyond the int64_t range is undefined, so large values are capped first.
  // Fractions are cut off: 2.7 gives 2, and 0.5 gives 0.
  return v >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(v));
}

// A turn runs from a user exchange up to the next one. Of user, agent, user, agent, dropping one
// turn leaves the first two. Consecutive user messages were merged into one exchange and so count
// as one turn.
void DropLastCodexUserTurns(std::vector<types::ImportedExchange>& exchanges, int64_t n) {
  while (n > 0 && !exchanges.empty()) {
    auto it = std::find_if(exchanges.rbegin(), exchanges.rend(),
                           [](const types::ImportedExchange& e) { return e.role == "user"; });
    // With turns still to drop but no user exchange left, the remaining agent exchanges go too.
    // This also ends the loop early for a very large n.
    if (it == exchanges.rend()) {
      exchanges.clear();
      return;
    }
    // The base of a reverse iterator points one past its element, so stepping back reaches the
    // user exchange itself.
    exchanges.erase(std::prev(it.base()), exchanges.end());
    --n;
  }
}

std::vector<ImportedExchangeLocator> CodexExchangeLocatorsAfter(
    const std::vector<types::ImportedExchange>& exchanges) {
  std::vector<ImportedExchangeLocator> out;
  int64_t users = 0;
  for (const types::ImportedExchange& e : exchanges) {
    // Counted before merging, so two user exchanges that end up as one still add 2. For user,
    // agent, user the counts are 1, 1 and 2.
    if (e.role == "user") ++users;
    if (!out.empty() && out.back().exchange.role == e.role) {
      types::ImportedExchange& last = out.back().exchange;
      // Merging moves entries out of the vector it is given, so it gets a copy and the parser's
      // own exchanges stay intact.
      std::vector<types::ImportedExchangeAux> aux = e.aux;
      int first = 0;
      SameRoleMerge(last.content, last.timestamp, last.aux, base::Trimmed(e.content), e.timestamp,
                    aux, &first);
      out.back().codex_user_count_after = users;
      continue;
    }
    out.push_back({.exchange = e, .codex_user_count_after = users});
  }
  return out;
}

base::Result<std::vector<ImportedExchangeLocator>> ReadCodexImportedExchangeLocators(
    const std::string& path, base::Time after) {
  return LocatorCache().Read(
      path, [path] { return std::make_unique<CodexHistoryParser>(path); },
      [after](std::vector<ImportedExchangeLocator> all) {
        if (after.IsZero()) return all;
        std::vector<ImportedExchangeLocator> kept;
        for (auto& l : all) {
          // Strictly later only, and undated exchanges are dropped once a limit is given. As a
          // merged exchange carries its latest time, one that began before the limit can be kept
          // whole.
          if (!l.exchange.timestamp.IsZero() && l.exchange.timestamp > after) {
            kept.push_back(std::move(l));
          }
        }
        return kept;
      });
}

base::Result<std::vector<types::ImportedExchange>> ReadCodexImportedExchanges(
    const std::string& path, base::Time after) {
  auto locators = ReadCodexImportedExchangeLocators(path, after);
  if (!locators) return base::Unexpected(locators.error());
  std::vector<types::ImportedExchange> out;
  out.reserve(locators->size());
  // The locators are this call's own result, so the exchanges can be moved out; only the user
  // counts are discarded.
  for (auto& l : *locators) out.push_back(std::move(l.exchange));
  return out;
}

void ForgetCodexHistoryFile(const std::string& path) { LocatorCache().Forget(path); }

}  // namespace velnor::agent::codex
