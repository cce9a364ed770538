// Searching a root's sessions: names first, then the messages of the most recently updated
// sessions, read from their exchange logs. A digest of each log read lets later searches pass
// by the logs that cannot hold the query until the store writes them again.
#include "server/internal/session/search.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/session/internal.h"
#include "server/internal/session/manager.h"

namespace velnor::session {

using internal::Db;

template <class V>
void Describe(V& v, SearchHit& r) {
  v.Field("key", r.key);
  v.Field("type", r.type);
  v.OmitEmpty("parent_session_key", r.parent_session_key);
  v.OmitEmpty("parent_tool_call_id", r.parent_tool_call_id);
  v.OmitEmpty("agent", r.agent);
  v.OmitEmpty("model", r.model);
  v.OmitEmpty("shell", r.shell);
  v.Field("name", r.name);
  v.Field("created_at", r.created_at);
  v.Field("updated_at", r.updated_at);
  v.OmitEmpty("closed_at", r.closed_at);
  v.Field("match_type", r.match_type);
  v.Field("match_score", r.match_score);
  v.Field("seq", r.seq);
  v.OmitEmpty("snippet", r.snippet);
}

VELNOR_JSON_WRITER(SearchHit);

namespace internal {

namespace {
inline char LowerASCII(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
}
}  // namespace

void LowerInto(std::string_view s, std::string* out) {
  out->resize(s.size());
  char* o = out->data();
  const char* in = s.data();
  size_t i = 0;
  // Eight ASCII bytes at a time: a byte's high bit after adding 0x3f says it is at least 'A',
  // after adding 0x25 that it is above 'Z'; no sum carries into the next byte below 0x80.
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    if (w & kHigh) break;
    const uint64_t upper = (w + 0x3f3f3f3f3f3f3f3fULL) & ~(w + 0x2525252525252525ULL) & kHigh;
    w |= upper >> 2;
    std::memcpy(o + i, &w, 8);
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) break;
    o[i] = LowerASCII(c);
  }
  if (i == s.size()) return;
  // Past the first non-ASCII byte, which may change its length when lowered: the rest goes
  // through the Unicode mapping in runs (an ASCII byte never belongs to a longer sequence, so
  // cutting the runs there keeps every character whole).
  out->resize(i);
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (j > i) {
      *out += base::ToLower(s.substr(i, j - i));
      i = j;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) {
      out->push_back(LowerASCII(static_cast<unsigned char>(s[j])));
      ++j;
    }
    i = j;
  }
}

int ScoreSessionName(std::string_view name, std::string_view lower_query) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty() || lower_query.empty()) return 0;
  std::string lower;
  LowerInto(n, &lower);
  if (lower == lower_query) return kSearchScoreNameExact;
  if (lower.starts_with(lower_query)) return kSearchScoreNamePrefix;
  if (lower.find(lower_query) != std::string::npos) return kSearchScoreNameContains;
  return 0;
}

std::string BuildSearchSnippet(std::string_view content, size_t at, size_t len) {
  std::string_view text = base::TrimSpace(content);
  if (text.empty()) return "";
  const size_t n = base::RuneCount(text);
  const size_t end = std::min(at + len + 18, n);
  const size_t start = std::min(at < 10 ? 0 : at - 10, end);
  const size_t b0 = base::TruncateRunes(text, start).size();
  const size_t b1 = base::TruncateRunes(text, end).size();
  std::string out;
  if (start > 0) out = "...";
  out += base::TrimSpace(text.substr(b0, b1 - b0));
  if (end < n) out += "...";
  return out;
}

int SearchMatchTypeRank(std::string_view match_type) {
  std::string_view t = base::TrimSpace(match_type);
  if (t == "name") return 0;
  if (t == "user") return 1;
  if (t == "reply") return 2;
  return 3;
}

bool SearchHitLess(const SearchHit& a, const SearchHit& b) {
  if (a.match_type != b.match_type) {
    return SearchMatchTypeRank(a.match_type) < SearchMatchTypeRank(b.match_type);
  }
  if (a.match_score != b.match_score) return a.match_score > b.match_score;
  if (a.updated_at == b.updated_at) return a.key < b.key;
  return a.updated_at > b.updated_at;
}

SearchHit BuildSearchHit(const Session& s, std::string_view match_type, int64_t score, int64_t seq,
                         std::string_view snippet) {
  return SearchHit{.key = s.key,
                   .type = s.type,
                   .parent_session_key = s.parent_session_key,
                   .parent_tool_call_id = s.parent_tool_call_id,
                   .agent = InferAgentFromSession(&s),
                   .model = s.model,
                   .shell = s.shell,
                   .name = s.name,
                   .created_at = s.created_at,
                   .updated_at = s.updated_at,
                   .closed_at = s.closed_at,
                   .match_type = std::string(match_type),
                   .match_score = score,
                   .seq = seq,
                   .snippet = std::string(base::TrimSpace(snippet))};
}

void SearchDigest::Add(std::string_view lower) {
  for (size_t i = 1; i < lower.size(); ++i) {
    const size_t bit =
        Bit(static_cast<unsigned char>(lower[i - 1]), static_cast<unsigned char>(lower[i]));
    bits_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

bool SearchDigest::MayContain(std::string_view lower_query) const {
  for (size_t i = 1; i < lower_query.size(); ++i) {
    const size_t bit = Bit(static_cast<unsigned char>(lower_query[i - 1]),
                           static_cast<unsigned char>(lower_query[i]));
    if ((bits_[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

void SearchCache::Validate(uint64_t db_serial, int64_t data_version) {
  if (db_serial == db_serial_ && data_version == data_version_) return;
  db_serial_ = db_serial;
  data_version_ = data_version;
  metas_.reset();
  metas_changes_ = -1;
  std::unique_lock lock(logs_mu_);
  ++drops_;
  for (auto& [key, log] : logs_) log->digest.reset();
}

std::shared_ptr<const SearchMetas> SearchCache::Metas(int64_t total_changes) const {
  return total_changes == metas_changes_ ? metas_ : nullptr;
}

SearchLogState* SearchCache::StateLocked(std::string_view key) {
  auto it = logs_.find(std::string(key));
  if (it == logs_.end()) {
    it = logs_.emplace(std::string(key), std::make_unique<SearchLogState>()).first;
  }
  return it->second.get();
}

std::shared_ptr<const SearchMetas> SearchCache::SetMetas(int64_t total_changes,
                                                         std::vector<SearchHit> hits) {
  auto metas = std::make_shared<SearchMetas>();
  metas->hits = std::move(hits);
  metas->logs.reserve(metas->hits.size());
  {
    std::unique_lock lock(logs_mu_);
    for (const SearchHit& h : metas->hits) metas->logs.push_back(StateLocked(h.key));
  }
  metas_changes_ = total_changes;
  metas_ = metas;
  return metas;
}

uint64_t SearchCache::Writes() const {
  std::shared_lock lock(logs_mu_);
  return writes_;
}

uint64_t SearchCache::LookUpLogs(const SearchMetas& metas, const std::vector<bool>& skip,
                                 std::string_view lower_query, uint64_t noted,
                                 std::vector<uint64_t>* generations, std::vector<bool>* ruled_out,
                                 std::vector<bool>* has_digest) const {
  const size_t n = metas.logs.size();
  generations->assign(n, 0);
  ruled_out->assign(n, false);
  has_digest->assign(n, false);
  std::shared_lock lock(logs_mu_);
  for (size_t i = 0; i < n; ++i) {
    if (skip[i]) continue;
    const SearchLogState& log = *metas.logs[i];
    if (log.generation > noted) {
      // A write noted since the search began, perhaps still going on: what is read of the log
      // now may be its old text, so no digest is made from it.
      (*generations)[i] = kNoDigest;
      continue;
    }
    (*generations)[i] = log.generation;
    if (!log.digest) continue;
    (*has_digest)[i] = true;
    (*ruled_out)[i] = !log.digest->MayContain(lower_query);
  }
  return drops_;
}

void SearchCache::NoteLogWrite(std::string_view key) {
  std::unique_lock lock(logs_mu_);
  SearchLogState* log = StateLocked(key);
  log->generation = ++writes_;
  log->digest.reset();
}

void SearchCache::PutDigest(SearchLogState* log, uint64_t generation, uint64_t drops,
                            const SearchDigest& digest) {
  if (generation == kNoDigest) return;
  std::unique_lock lock(logs_mu_);
  if (drops == drops_ && log->generation == generation) log->digest = digest;
}

}  // namespace internal

namespace {

// Reads a log line by line through a buffer that starts at 64 KiB and grows for longer lines
// up to the line limit. A line over the limit is skipped (and counted) rather than ending the
// read: one oversized message must not hide every other session from a search.
class LogLineReader {
 public:
  LogLineReader(fs::File* f, std::string* buf) : f_(f), buf_(*buf) {
    if (buf_.size() < internal::kSearchReadBuffer) buf_.resize(internal::kSearchReadBuffer);
  }

  // The next line without its line feed; false at the end of the file.
  base::Result<bool> Next(std::string_view* line) {
    while (true) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr || eof_) {
        if (nl == nullptr && start_ == end_) {
          if (discarding_) Skip();
          return false;
        }
        const size_t stop = nl ? static_cast<const char*>(nl) - base : end_;
        const size_t len = stop - start_;
        const size_t from = start_;
        start_ = nl ? stop + 1 : end_;
        if (discarding_ || len > internal::kSearchMaxLine) {
          Skip();
          continue;
        }
        *line = std::string_view(base + from, len);
        return true;
      }
      // A partial line: keep it at the front of the buffer (or drop it once it is too long)
      // and read more behind it.
      if (!discarding_ && end_ - start_ > internal::kSearchMaxLine) discarding_ = true;
      if (discarding_) {
        start_ = end_ = 0;
      } else if (start_ > 0) {
        std::memmove(buf_.data(), base + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        buf_.resize(
            std::min(buf_.size() * 2, internal::kSearchMaxLine + internal::kSearchReadBuffer + 1));
      }
      VELNOR_ASSIGN_OR_RETURN(size_t n, f_->Read(buf_.data() + end_, buf_.size() - end_));
      if (n == 0) eof_ = true;
      end_ += n;
    }
  }

  int skipped() const { return skipped_; }

 private:
  void Skip() {
    discarding_ = false;
    ++skipped_;
  }

  fs::File* f_;
  std::string& buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool discarding_ = false;
  int skipped_ = 0;
};

// The lower-cased query and the forms it takes inside a stored JSON line, where `"`, `\`, `<`,
// `>`, `&` and control characters are escaped: a raw line that holds none of them cannot hold
// a message that matches, and is not decoded.
struct QueryForms {
  explicit QueryForms(std::string q) : lower(std::move(q)) {
    raw.push_back(lower);
    for (bool html : {true, false}) {
      std::string quoted = base::json::QuoteString(lower, html);
      std::string inner = quoted.substr(1, quoted.size() - 2);
      if (std::find(raw.begin(), raw.end(), inner) == raw.end()) raw.push_back(std::move(inner));
    }
    chars = base::RuneCount(lower);
  }
  bool MayMatch(std::string_view lower_line) const {
    for (const auto& form : raw) {
      if (lower_line.find(form) != std::string_view::npos) return true;
    }
    return false;
  }
  std::string lower;
  std::vector<std::string> raw;
  size_t chars = 0;
};

// Scratch space reused across the sessions of one search.
struct SearchScratch {
  std::string read_buf;
  std::string lower_line;
  std::string lower_content;
};

// What reading one session's log gave: its best content hit, if any, and the digest of its
// messages (when asked for).
struct ContentScan {
  std::optional<SearchHit> hit;
  internal::SearchDigest digest;
};

// Reads one session's log; errors only for the log's path or opening. The logs are opened in
// the sessions directory, opened once for the whole search. Without want_digest (the log has a
// valid one already) only the lines that may hold the query are decoded.
base::Result<ContentScan> SearchSessionContent(const fs::RootInfo& root,
                                               const internal::MetaSubdir& dir,
                                               const SearchHit& meta, const QueryForms& q,
                                               bool want_digest, SearchScratch* scratch) {
  VELNOR_ASSIGN_OR_RETURN(std::string rel, internal::ExchangePath(root, meta.key));
  ContentScan scan;
  auto opened = internal::OpenInMetaSubdir(dir, base::paths::Base(rel), O_RDONLY);
  if (!opened) {
    if (base::IsNotExist(opened.error())) return scan;
    auto path = root.ResolveMetaPath(rel);
    return base::Unexpected(apperr::Wrap("open", path ? *path : rel, opened.error()));
  }
  fs::File f = std::move(*opened);

  struct Best {
    bool user = false;
    size_t pos = 0;
    int64_t seq = 0;
    std::string snippet;
  };
  std::optional<Best> best;
  LogLineReader reader(&f, &scratch->read_buf);
  std::string_view line;
  while (true) {
    auto more = reader.Next(&line);
    if (!more) {
      (void)f.Close();
      return base::Unexpected(more.error());
    }
    if (!*more) break;
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    // Every message goes into the digest, so that later searches can pass this log by without
    // reading it; only lines that may hold the query are looked at further.
    bool may_match = false;
    if (!want_digest) {
      internal::LowerInto(line, &scratch->lower_line);
      if (!q.MayMatch(scratch->lower_line)) continue;
      may_match = true;
    }
    auto v = base::json::Parse(line, {.allow_invalid_utf8 = true});
    if (!v) continue;
    Exchange ex;
    if (!FromJson(*v, &ex)) continue;
    std::string_view content = base::TrimSpace(ex.content);
    if (content.empty()) continue;
    internal::LowerInto(content, &scratch->lower_content);
    if (want_digest) {
      scan.digest.Add(scratch->lower_content);
      internal::LowerInto(line, &scratch->lower_line);
      may_match = q.MayMatch(scratch->lower_line);
    }
    if (!may_match) continue;
    const size_t pos = scratch->lower_content.find(q.lower);
    if (pos == std::string::npos) continue;

    const bool user = base::EqualFold(base::TrimSpace(ex.role), "user");
    const bool better =
        !best || (user && !best->user) ||
        (user == best->user && (pos < best->pos || (pos == best->pos && ex.seq < best->seq)));
    if (!better) continue;
    const size_t at = base::RuneCount(std::string_view(scratch->lower_content).substr(0, pos));
    best = Best{.user = user,
                .pos = pos,
                .seq = ex.seq,
                .snippet = internal::BuildSearchSnippet(content, at, q.chars)};
  }
  (void)f.Close();
  if (reader.skipped() > 0) {
    base::Logf("[session/store] search.skip_long_lines session=%s lines=%d", meta.key,
               reader.skipped());
  }
  if (best) {
    SearchHit hit = meta;
    hit.match_type = best->user ? "user" : "reply";
    hit.match_score = best->user ? kSearchScoreUser : kSearchScoreReply;
    hit.seq = best->seq;
    hit.snippet = std::string(base::TrimSpace(best->snippet));
    scan.hit = std::move(hit);
  }
  return scan;
}

}  // namespace

void Manager::NoteExchangeLogWriteLocked(std::string_view key) { search_cache_->NoteLogWrite(key); }

base::Result<std::shared_ptr<const std::vector<SearchHit>>> Manager::SearchMetasLocked() {
  VELNOR_ASSIGN_OR_RETURN(Db * db, EnsureSessionMetaDBLocked());
  VELNOR_ASSIGN_OR_RETURN(int64_t data_version, db->DataVersion());
  search_cache_->Validate(db->serial(), data_version);
  auto metas = search_cache_->Metas(db->TotalChanges());
  if (!metas) {
    VELNOR_ASSIGN_OR_RETURN(std::vector<SessionPtr> sessions, ListSessionMetasLocked());
    std::vector<SearchHit> hits;
    hits.reserve(sessions.size());
    for (const auto& s : sessions) hits.push_back(internal::BuildSearchHit(*s, "", 0, 0, ""));
    metas = search_cache_->SetMetas(db->TotalChanges(), std::move(hits));
  }
  // The hits share the ownership of the whole record, whose log states Search reaches through
  // search_cache_->Metas under the same lock.
  return std::shared_ptr<const std::vector<SearchHit>>(metas, &metas->hits);
}

base::Result<std::vector<SearchHit>> Manager::Search(const base::Context&, std::string_view query,
                                                     int limit) {
  std::string_view trimmed = base::TrimSpace(query);
  if (base::RuneCount(trimmed) < 2) return std::vector<SearchHit>();
  if (limit <= 0) limit = kSearchDefaultLimit;
  if (limit > kSearchMaxLimit) limit = kSearchMaxLimit;
  const size_t max_hits = static_cast<size_t>(limit);
  std::string lower;
  internal::LowerInto(trimmed, &lower);
  const QueryForms q(std::move(lower));

  std::shared_ptr<const internal::SearchMetas> metas;
  uint64_t noted = 0;  // the log writes noted before this search, all of them written
  {
    // Only the metadata is read under the lock; the logs are read beside running turns.
    std::lock_guard lock(mu_);
    VELNOR_RETURN_IF_ERROR(SearchMetasLocked());
    metas = search_cache_->Metas(db_->TotalChanges());
    noted = search_cache_->Writes();
  }

  // The hits found, with their sessions' places in the list: one per session, a name hit first.
  // Only the hits are held (a search of a large root allocates nothing per session but flags).
  const std::vector<SearchHit>& metas_hits = metas->hits;
  const size_t n = metas_hits.size();
  std::vector<bool> has_hit(n);
  std::vector<SearchHit> out;
  for (size_t i = 0; i < n; ++i) {
    const SearchHit& meta = metas_hits[i];
    const int score = internal::ScoreSessionName(meta.name, q.lower);
    if (score <= 0) continue;
    SearchHit hit = meta;
    hit.match_type = "name";
    hit.match_score = score;
    hit.snippet = std::string(base::TrimSpace(meta.name));
    has_hit[i] = true;
    out.push_back(std::move(hit));
  }
  if (out.size() >= max_hits) {
    std::stable_sort(out.begin(), out.end(), internal::SearchHitLess);
    out.resize(max_hits);
    return out;
  }

  // Each log's write count as the reads begin, and whether its digest already rules it out.
  std::vector<uint64_t> generations;
  std::vector<bool> ruled_out, has_digest;
  const uint64_t drops = search_cache_->LookUpLogs(*metas, has_hit, q.lower, noted, &generations,
                                                   &ruled_out, &has_digest);

  SearchScratch scratch;
  std::optional<internal::MetaSubdir> dir;
  std::vector<std::pair<size_t, internal::SearchDigest>> read;
  for (size_t i = 0; i < n; ++i) {
    const SearchHit& meta = metas_hits[i];
    if (out.size() >= max_hits) break;
    if (ruled_out[i] || has_hit[i]) continue;
    if (!dir) {
      auto opened = internal::OpenMetaSubdirNoFollow(root_, "sessions", /*create=*/false);
      if (!opened) {
        if (base::IsNotExist(opened.error())) break;  // no logs at all
        return base::Unexpected(
            apperr::Wrap("open", base::paths::Join({MetaDir(), "sessions"}), opened.error()));
      }
      dir = std::move(*opened);
    }
    VELNOR_ASSIGN_OR_RETURN(ContentScan scan,
                            SearchSessionContent(root_, *dir, meta, q, !has_digest[i], &scratch));
    if (scan.hit) out.push_back(std::move(*scan.hit));
    if (!has_digest[i]) read.emplace_back(i, scan.digest);
  }
  for (const auto& [i, digest] : read) {
    search_cache_->PutDigest(metas->logs[i], generations[i], drops, digest);
  }

  std::stable_sort(out.begin(), out.end(), internal::SearchHitLess);
  if (out.size() > max_hits) out.resize(max_hits);
  return out;
}

}  // namespace velnor::session
