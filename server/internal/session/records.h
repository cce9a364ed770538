// The records of a root's session store: the session itself, its exchanges, related files and
// worktree, agent bindings and auxiliary records, with their JSON forms. The exchange and
// auxiliary lines are a stored format (and read by agents), so their keys and order are fixed.
#pragma once

#include <boost/json/fwd.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/time.h"
#include "server/internal/agent/types/catalog.h"
#include "server/internal/agent/types/events.h"
#include "server/internal/agent/types/importer.h"
#include "server/internal/session/log_text.h"

namespace velnor::session {

// "session not found": the one shared value, recognised by identity (base::Is).
extern const base::Error kErrSessionNotFound;

// One message of a session: a user message or an agent reply.
struct Exchange {
  int64_t seq = 0;   // position in the session, from 1
  std::string role;  // "user" or "agent" ("assistant" is read as a reply too)
  std::string agent;
  std::string model;
  std::string model_display_name;
  std::string mode;
  std::string effort;
  std::string fast_service;
  // The text, unless content_in_log holds it (content is empty then): read it through
  // ContentText, ContentSize, ContentEquals or WriteExchangeLine, which know both.
  std::string content;
  // A long text (kLogTextBytes or more) where it lies in the session's log, once stored.
  std::shared_ptr<const LogText> content_in_log;
  std::optional<agent::types::TokenUsage> token_usage;
  base::Time timestamp;
  // Equal fields and equal texts, wherever each text is held.
  friend bool operator==(const Exchange& a, const Exchange& b);
};

// The exchange's text, read from the log when it lies there.
base::Result<std::string> ContentText(const Exchange& ex);
// Its size in bytes.
uint64_t ContentSize(const Exchange& ex);
// Whether its text is text (a read failure of a text in the log counts as different).
bool ContentEquals(const Exchange& ex, std::string_view text);
// Whether the two hold the same text, wherever each lies (never read whole).
bool ContentEquals(const Exchange& a, const Exchange& b);
// Whether its text is blank (white space alone).
bool ContentBlank(const Exchange& ex);

// The exchanges of a session, in order, read like a vector. Copies share their elements: a copy
// costs one pointer per 32 appended exchanges (and one for all those it was made from) whatever
// their size, and an append copies at most the 31 last ones, so a session record can be copied
// and extended on every change.
class ExchangeList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Exchange;
    using difference_type = std::ptrdiff_t;
    using pointer = const Exchange*;
    using reference = const Exchange&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.i_ <=> b.i_;
    }

   private:
    friend class ExchangeList;
    const_iterator(const ExchangeList* list, size_t i) : list_(list), i_(i) {}
    const ExchangeList* list_ = nullptr;
    size_t i_ = 0;
  };
  using value_type = Exchange;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Exchange&;
  using const_reference = const Exchange&;
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  ExchangeList() = default;
  ExchangeList(std::initializer_list<Exchange> items)
      : ExchangeList(std::vector<Exchange>(items)) {}
  ExchangeList(std::vector<Exchange> items);  // NOLINT: a vector reads as a list
  // The exchanges as a vector of their own.
  std::vector<Exchange> ToVector() const { return std::vector<Exchange>(begin(), end()); }
  operator std::vector<Exchange>() const { return ToVector(); }  // NOLINT

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Exchange& operator[](size_t i) const {
    if (i < head_) return (*blocks_.front())[i];
    const size_t j = i - head_;
    return (*blocks_[(head_ > 0 ? 1 : 0) + j / kBlock])[j % kBlock];
  }
  const Exchange& front() const { return (*this)[0]; }
  const Exchange& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  // The highest seq held; 0 when empty.
  int64_t MaxSeq() const { return max_seq_; }
  // The seq the next exchange follows: the highest held, not the count alone (after a gap, a
  // damaged line dropped at load, the count would name a seq that exists further on and one of
  // the two would be lost).
  int64_t HeldSeq() const { return std::max(max_seq_, static_cast<int64_t>(size_)); }

  // Appends to this list alone; copies made earlier do not see it.
  void push_back(Exchange e);
  void clear() { *this = ExchangeList(); }

  friend bool operator==(const ExchangeList& a, const ExchangeList& b);

 private:
  static constexpr size_t kBlock = 32;
  using Block = std::vector<Exchange>;
  // The vector a list is made from is its first block, of head_ exchanges; every later block
  // but the last holds kBlock. No block changes once made.
  std::vector<std::shared_ptr<const Block>> blocks_;
  size_t head_ = 0;
  size_t size_ = 0;
  int64_t max_seq_ = 0;
};

// A file the session wrote or touched.
struct RelatedFile {
  std::string root_id;
  std::string repo_path;
  std::string repo_name;
  std::string repo_kind;  // "git" or "plain"
  std::string path;       // relative to repo_path, "/" separated
  std::string head;
  std::string relation;  // "output" for files the session produced
  bool created_by_session = false;
  friend bool operator==(const RelatedFile&, const RelatedFile&) = default;
};

// The git worktree a session works in.
struct RelatedWorktree {
  std::string root_id;
  std::string path;
  std::string branch;
  std::string head;
  base::Time updated_at;
  friend bool operator==(const RelatedWorktree&, const RelatedWorktree&) = default;
};

// One session of a root. Records handed out by the store are shared with its cache and never
// change: the store makes each change on a new record, writes it, and only then puts it in
// place of the old one, so a holder keeps reading the record as it was when it got it.
struct Session {
  std::string key;
  int64_t history_revision = 0;
  std::string type;
  std::string parent_session_key;
  std::string parent_tool_call_id;
  std::string source;
  std::string task_id;
  // For each agent that took part, how many exchanges its own conversation has seen.
  std::map<std::string, int64_t> agent_ctx_seq;
  std::string model;
  std::string shell;
  bool plan_mode = false;
  std::string name;
  ExchangeList exchanges;
  std::vector<RelatedFile> related_files;
  std::optional<RelatedWorktree> related_worktree;
  agent::types::ContextWindow last_context_window;
  std::optional<base::Time> pinned_at;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> closed_at;
};
using SessionPtr = std::shared_ptr<const Session>;

// The link of a session to an agent's own conversation.
struct AgentBinding {
  std::string session_key;
  std::string agent;
  std::string agent_session_id;
  int64_t agent_ctx_seq = 0;
  std::string external_source_path;
  int64_t external_source_offset = 0;
  int64_t external_source_mtime_ns = 0;

  // The importer's cursor that this binding records.
  agent::types::ExternalSessionCursor ExternalCursor() const {
    return {.source_path = external_source_path,
            .offset = external_source_offset,
            .mod_time_unix_nano = external_source_mtime_ns};
  }
  friend bool operator==(const AgentBinding&, const AgentBinding&) = default;
};

// One structured event of an agent reply, placed at a line of the reply's text.
struct ExchangeAux {
  int64_t seq = 0;   // the seq of the reply it belongs to; greater than 0
  int64_t line = 0;  // lines of the reply text received before it
  std::optional<agent::types::ToolCall> tool_call;
  std::string thought;
  std::string thought_id;
  std::optional<agent::types::TodoUpdate> todo;
  std::optional<agent::types::PlanUpdate> plan;
  std::optional<agent::types::CompactNotice> compact;
  friend bool operator==(const ExchangeAux&, const ExchangeAux&) = default;
};
// Compact auxiliary records by the seq of their reply.
using AuxBySeq = std::map<int64_t, std::vector<ExchangeAux>>;

// JSON forms, keys in declared order, empty optional keys left out.
boost::json::value ToJson(const Exchange& v);
boost::json::value ToJson(const RelatedFile& v);
boost::json::value ToJson(const RelatedWorktree& v);
boost::json::value ToJson(const Session& v);
boost::json::value ToJson(const AgentBinding& v);
boost::json::value ToJson(const ExchangeAux& v);
boost::json::value ToJson(const AuxBySeq& v);      // {"<seq>": [records...], ...}
boost::json::value ToJson(const ExchangeList& v);  // the array of its exchanges

base::Status FromJson(const boost::json::value& j, Exchange* out);
base::Status FromJson(const boost::json::value& j, RelatedFile* out);
base::Status FromJson(const boost::json::value& j, RelatedWorktree* out);
base::Status FromJson(const boost::json::value& j, Session* out);
base::Status FromJson(const boost::json::value& j, AgentBinding* out);
base::Status FromJson(const boost::json::value& j, ExchangeAux* out);
base::Status FromJson(const boost::json::value& j, ExchangeList* out);

// The stored one-line forms (compact, "<", ">" and "&" escaped), without the final line feed.
std::string ExchangeLine(const Exchange& v);
// Something that takes a line's text piece by piece.
using PieceSink = std::function<base::Status(std::string_view)>;
// Where the escaped form of a line's text lies in the line (between its quotes).
struct LinePlace {
  uint64_t text_offset = 0;
  uint64_t escaped_size = 0;
  uint64_t json_size = 0;  // the length of the text read back and escaped anew (LogText)
  uint64_t text_size = 0;  // the length of the text read back (stray bytes become U+FFFD)
};
// ExchangeLine(v) handed to sink in pieces of about a megabyte: a long text is never held whole
// a second time, escaped (the sink's first error ends the writing and is returned). The text is
// text's when given (v's own is then ignored), else v's, copied as it lies in the log for a
// text there. place, when given, learns where the text went in the line.
base::Status WriteExchangeLine(const Exchange& v, const PieceSink& sink,
                               const base::PieceText* text = nullptr, LinePlace* place = nullptr);
std::string ExchangeAuxLine(const ExchangeAux& v);

}  // namespace velnor::session
