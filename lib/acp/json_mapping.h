// The machinery behind the record mappings of schema.h: one description per record lists its
// members with their presence, and a reading and a writing visitor walk it. Included only by
// the .cc files of this package.
#pragma once

#include <algorithm>
#include <concepts>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "lib/acp/schema.h"
#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::acp::internal {

namespace bj = boost::json;
using base::Error;
using base::Status;
using base::Unexpected;

// Reports the kind of the value found, not its contents. For a list element the key is that of the
// list, without an index.
inline Error TypeError(const bj::value& v, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", base::json::KindName(v),
                      key, type);
}

// ---- reading one value ----

Status ReadInto(const bj::value& v, std::string_view key, std::string* out);
Status ReadInto(const bj::value& v, std::string_view key, bool* out);
Status ReadInto(const bj::value& v, std::string_view key, int64_t* out);
Status ReadInto(const bj::value& v, std::string_view key, double* out);
Status ReadInto(const bj::value& v, std::string_view key, RawJSON* out);
Status ReadInto(const bj::value& v, std::string_view key, JSONObject* out);

// Holds for a type with a FromJson that returns Status. The records have theirs in velnor::acp,
// where argument-dependent lookup finds them from this namespace.
template <class T>
concept Mapped = requires(const bj::value& v, T* p) {
  { FromJson(v, p) } -> std::same_as<Status>;
};

// The key is dropped because an error inside a nested record names the inner member that failed.
template <Mapped T>
Status ReadInto(const bj::value& v, std::string_view, T* out) {
  return FromJson(v, out);
}

// Declared ahead because the optional overload below may hold a vector. Its call would not find a
// template declared later in this namespace, since argument-dependent lookup searches the
// namespaces of the argument types, not this one.
template <class T>
Status ReadInto(const bj::value& v, std::string_view key, std::vector<T>* out);

template <class T>
Status ReadInto(const bj::value& v, std::string_view key, std::optional<T>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  // Reading into a temporary leaves *out as it was when the value has the wrong type.
  T tmp{};
  VELNOR_RETURN_IF_ERROR(ReadInto(v, key, &tmp));
  *out = std::move(tmp);
  return {};
}

template <class T>
Status ReadInto(const bj::value& v, std::string_view key, std::vector<T>* out) {
  out->clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return Unexpected(TypeError(v, key, "list"));
  for (const bj::value& e : v.as_array()) {
    T item{};
    // A null element becomes a default item instead of an error, so [null,"a"] read as texts gives
    // "" and "a". After a failing element, the items before it remain in out.
    if (!e.is_null()) VELNOR_RETURN_IF_ERROR(ReadInto(e, key, &item));
    out->push_back(std::move(item));
  }
  return {};
}

// ---- writing one value ----

base::Result<bj::value> WriteValue(const std::string& v);
base::Result<bj::value> WriteValue(bool v);
base::Result<bj::value> WriteValue(int64_t v);
base::Result<bj::value> WriteValue(double v);
base::Result<bj::value> WriteValue(const RawJSON& v);
base::Result<bj::value> WriteValue(const JSONObject& v);

template <Mapped T>
base::Result<bj::value> WriteValue(const T& v) {
  bj::value out;
  VELNOR_RETURN_IF_ERROR(ToJson(v, &out));
  return out;
}

template <class T>
base::Result<bj::value> WriteValue(const std::vector<T>& v);

template <class T>
base::Result<bj::value> WriteValue(const std::optional<T>& v) {
  // An unset optional becomes JSON null when written directly or through Req; Opt leaves the
  // member out instead.
  if (!v) return bj::value(nullptr);
  return WriteValue(*v);
}

template <class T>
base::Result<bj::value> WriteValue(const std::vector<T>& v) {
  bj::array arr;
  arr.reserve(v.size());
  for (const T& e : v) {
    // The first element that cannot be written ends the list with its error, so no partial array
    // is returned.
    VELNOR_ASSIGN_OR_RETURN(bj::value item, WriteValue(e));
    arr.push_back(std::move(item));
  }
  return bj::value(std::move(arr));
}

// The omitempty rule: empty texts, lists and objects, false and zero are left out.
inline bool IsEmptyValue(const std::string& v) { return v.empty(); }
inline bool IsEmptyValue(bool v) { return !v; }
inline bool IsEmptyValue(int64_t v) { return v == 0; }
inline bool IsEmptyValue(double v) { return v == 0; }
inline bool IsEmptyValue(const RawJSON& v) { return v.empty(); }
inline bool IsEmptyValue(const JSONObject& v) { return v.empty(); }
template <class T>
bool IsEmptyValue(const std::vector<T>& v) {
  return v.empty();
}

// ---- visitors ----

class ReadVisitor {
 public:
  // Lets code templated on the visitor tell reading from writing at compile time.
  static constexpr bool kWriting = false;
  // Keeps a reference, so the object must outlive the visitor; in ReadRecord it belongs to the
  // value passed in.
  explicit ReadVisitor(const bj::object& obj) : obj_(obj) {}

  // Req, Opt and IfSet act alike on reading: a missing required member is no error here. The
  // difference between them matters on writing.
  template <class T>
  void Req(std::string_view key, T& m) {
    Read(key, m);
  }
  template <class T>
  void Opt(std::string_view key, T& m) {
    Read(key, m);
  }
  template <class T>
  void IfSet(std::string_view key, T& m) {
    Read(key, m);
  }
  void Meta(JSONObject& m) { Read("_meta", m); }

  const Status& status() const { return status_; }

 private:
  // A member that is missing or null keeps the record's default.
  template <class T>
  void Read(std::string_view key, T& m) {
    // The first error stays. Later members are skipped, so the status names the first failing
    // member in Describe order.
    if (!status_) return;
    const bj::value* v = obj_.if_contains(key);
    if (v == nullptr || v->is_null()) return;
    status_ = ReadInto(*v, key, &m);
  }

  const bj::object& obj_;
  Status status_;
};

class WriteVisitor {
 public:
  static constexpr bool kWriting = true;

  // Written even when empty, so an empty list gives [] and an empty text gives "".
  template <class T>
  void Req(std::string_view key, const T& m) {
    Put(key, m);
  }
  // Whether the optional is set decides, not its value: a set 0 or "" is written, while IfSet
  // would drop a plain 0 or "".
  template <class T>
  void Opt(std::string_view key, const std::optional<T>& m) {
    if (m) Put(key, *m);
  }
  void Opt(std::string_view key, const RawJSON& m) {
    if (!m.empty()) Put(key, m);
  }
  template <class T>
  void IfSet(std::string_view key, const T& m) {
    if (!IsEmptyValue(m)) Put(key, m);
  }
  void Meta(const JSONObject& m) {
    if (!m.empty()) Put("_meta", m);
  }

  const Status& status() const { return status_; }
  bj::object& object() { return obj_; }

 private:
  template <class T>
  void Put(std::string_view key, const T& m) {
    // After a failure nothing more is added; WriteRecord checks the status before it uses the
    // object.
    if (!status_) return;
    base::Result<bj::value> v = WriteValue(m);
    if (!v) {
      status_ = Unexpected(v.error());
      return;
    }
    // Assigning by key means that a key put twice keeps the last value.
    obj_[key] = std::move(*v);
  }

  bj::object obj_;
  Status status_;
};

Error NotAnObject(const bj::value& v, std::string_view type);

// Describe(V&, T&) is declared for each record in the .cc file that maps it.
template <class T>
Status ReadRecord(const bj::value& v, T* out, std::string_view type) {
  *out = T{};
  // Null gives a default record and no error. Since *out was reset first, no value from an earlier
  // read survives.
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(NotAnObject(v, type));
  ReadVisitor r(v.as_object());
  Describe(r, *out);
  return r.status();
}

template <class T>
Status WriteRecord(const T& in, bj::value* out) {
  WriteVisitor w;
  Describe(w, const_cast<T&>(in));  // the writing visitor only reads
  // Checked before *out is assigned, so a failed write leaves the caller's value unchanged.
  VELNOR_RETURN_IF_ERROR(w.status());
  *out = base::json::SortedKeys(w.object());
  return {};
}

Status ParseForRecord(std::string_view text, bj::value* out);
std::string WriteCompact(const bj::value& v);

// Parses the whole text before mapping, so a syntax error is reported before *out is touched.
template <class T>
Status UnmarshalText(std::string_view text, T* out) {
  bj::value v;
  VELNOR_RETURN_IF_ERROR(ParseForRecord(text, &v));
  return FromJson(v, out);
}

template <class T>
base::Result<std::string> MarshalText(const T& in) {
  bj::value v;
  VELNOR_RETURN_IF_ERROR(ToJson(in, &v));
  return WriteCompact(v);
}

}  // namespace velnor::acp::internal

// Defines the four JSON functions of a record from its Describe.
#define VELNOR_ACP_DEFINE_RECORD(T)                            \
  base::Status FromJson(const boost::json::value& v, T* out) { \
    return internal::ReadRecord(v, out, #T);                   \
  }                                                            \
  base::Status ToJson(const T& in, boost::json::value* out) {  \
    return internal::WriteRecord(in, out);                     \
  }                                                            \
  base::Status Unmarshal(std::string_view text, T* out) {      \
    return internal::UnmarshalText(text, out);                 \
  }                                                            \
  base::Result<std::string> Marshal(const T& in) { return internal::MarshalText(in); }
