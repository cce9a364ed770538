// Writing the records of the Codex library through their described mappings, for .cc files of
// lib/codex and lib/codex/types only (it includes Boost.JSON's value).
#pragma once

#include <boost/json/value.hpp>

#include "lib/base/json_mapping.h"

namespace velnor::codex::types::internal {

// The JSON of a record that has no raw-text members, whose writing therefore cannot fail.
template <class T>
boost::json::value Written(const T& record) {
  boost::json::value out;
  if (!base::json::WriteRecord(record, &out)) return nullptr;
  return out;
}

// The same for a record, which is written as an object.
template <class T>
boost::json::object WrittenObject(const T& record) {
  boost::json::value v = Written(record);
  return v.is_object() ? std::move(v.get_object()) : boost::json::object();
}

}  // namespace velnor::codex::types::internal
