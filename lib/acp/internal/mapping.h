// What the record and union mappings of schema.h share beyond lib/base/json_mapping.h: the
// "_meta" member and the four JSON functions every record gets. For this package's .cc files.
#pragma once

#include <string>
#include <string_view>

#include "lib/acp/schema.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"

namespace velnor::acp::internal {

// The free "_meta" object of a record: left out when it holds nothing.
template <class V>
void Meta(V& v, base::json::Value& meta) {
  v.OmitEmpty("_meta", meta, {.object = true});
}

// Records are written with their members in ascending byte order of their keys.
inline base::Status Sorted(base::Status st, boost::json::value* out) {
  if (st && out->is_object()) *out = base::json::SortedKeys(std::move(out->get_object()));
  return st;
}

}  // namespace velnor::acp::internal

// Unmarshal and Marshal of a type from its FromJson and ToJson.
#define VELNOR_ACP_DEFINE_TEXT_FUNCS(T)                   \
  base::Status Unmarshal(std::string_view text, T* out) { \
    return base::json::DecodeText(text, out);             \
  }                                                       \
  base::Result<std::string> Marshal(const T& in) { return base::json::EncodeText(in); }

// The four JSON functions of a record from its Describe. Reading starts from the record's
// defaults.
#define VELNOR_ACP_DEFINE_RECORD(T)                                 \
  base::Status FromJson(const boost::json::value& v, T* out) {      \
    *out = T{};                                                     \
    return base::json::ReadRecord(v, out, #T);                      \
  }                                                                 \
  base::Status ToJson(const T& in, boost::json::value* out) {       \
    return internal::Sorted(base::json::WriteRecord(in, out), out); \
  }                                                                 \
  VELNOR_ACP_DEFINE_TEXT_FUNCS(T)
