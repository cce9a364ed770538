// Writing query strings.
#pragma once

#include <string>

#include "lib/net/http.h"

namespace velnor::net {

// "k=v&k2=v2" of the pairs in their order, each side escaped by QueryEscape ("" for none).
template <class Pairs>
std::string EncodeQuery(const Pairs& params) {
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += "&";
    query += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return query;
}

}  // namespace velnor::net
