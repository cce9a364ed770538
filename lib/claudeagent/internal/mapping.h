// What the library's JSON mappings share: the member rules that recur in its records, and the
// description of the one record that two files map. For .cc files only (it includes Boost.JSON
// through lib/base/json_mapping.h). Not part of the public interface.
#pragma once

#include "lib/base/json_mapping.h"
#include "lib/claudeagent/messages.h"

namespace velnor::claudeagent {

namespace json = base::json;

namespace internal {

// An object member of a decoded frame: another kind of value is a type error; {} is kept.
inline constexpr json::As kObject{
    .type = "map[string]interface {}", .object = true, .keep_empty = true};
// A raw JSON member: the value's compact text; "null" for null, "" when absent.
inline constexpr json::As kRaw{.raw = true, .keep_null = true};

// The lenient members of the program's payloads (hook inputs, plain control requests): a value
// of another kind reads as "", false or 0 instead of failing.
inline constexpr json::As kLoose{.loose = true};
// An object, or absent for any other kind; {} is kept.
inline constexpr json::As kLooseObject{.loose = true, .object = true, .keep_empty = true};
// A list of which only the elements of the element's kind are kept; another value reads as an
// empty list. On an optional text: present only when the value is a text.
inline constexpr json::As kLooseList{.loose = true, .drop_other = true};
// A raw member re-encoded as from its decoded value, the keys of every object ascending; null
// gives "null" (absent leaves the field's default, "null" in these records).
inline constexpr json::As kSortedRaw{.raw = true, .keep_null = true, .sort_keys = true};

// Reads the members that Describe lists into *out, for records whose members are all lenient
// (so that reading cannot fail); null reads as no members.
template <class T>
void ReadLenient(const boost::json::object* o, T* out) {
  if (o == nullptr) return;
  json::Reader reader(*o);
  Describe(reader, *out);
}

}  // namespace internal

// A slash command, as system lines and the initialize answer list it.
template <class V>
void Describe(V& v, SlashCommand& r) {
  v.Field("name", r.name);
  v.Field("description", r.description);
  v.Field("argumentHint", r.argument_hint);
  v.OmitEmpty("aliases", r.aliases);
}

}  // namespace velnor::claudeagent
