// The result of searching a root's sessions by name and by the text of their messages.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/time.h"

namespace velnor::session {

// Scores of a hit: the name equal to the query, beginning with it, containing it; a user
// message, an agent reply containing it.
inline constexpr int kSearchScoreNameExact = 120;
inline constexpr int kSearchScoreNamePrefix = 100;
inline constexpr int kSearchScoreNameContains = 80;
inline constexpr int kSearchScoreUser = 65;
inline constexpr int kSearchScoreReply = 60;

// Hits per search when the caller asks for none, and at most.
inline constexpr int kSearchDefaultLimit = 20;
inline constexpr int kSearchMaxLimit = 50;

// One session found by a search: its metadata, how it matched and an excerpt.
struct SearchHit {
  std::string key;
  std::string type;
  std::string parent_session_key;
  std::string parent_tool_call_id;
  std::string agent;  // the agent of the session's only binding, else empty
  std::string model;
  std::string shell;
  std::string name;
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> closed_at;
  std::string match_type;  // "name", "user" or "reply"
  int64_t match_score = 0;
  int64_t seq = 0;  // the matching exchange; 0 for a name hit
  std::string snippet;
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

// Keys in declared order; empty optional keys left out.
boost::json::value ToJson(const SearchHit& v);

}  // namespace velnor::session
