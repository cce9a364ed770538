// Describe-once JSON mappings of records, for .cc files only (it includes Boost.JSON's value;
// public headers include lib/base/json.h, which needs only <boost/json/fwd.hpp>).
//
// A record lists its members once, in a function template Describe found next to the record
// (same namespace, not an anonymous one unless the record is there too); one reading and one
// writing visitor walk that list, so the two directions cannot drift apart:
//
//   struct Exchange {
//     int64_t seq = 0;
//     std::string role;
//     std::optional<std::string> model;
//     std::vector<std::string> files;
//     base::json::Value meta;
//     base::Time at;
//   };
//   template <class V>
//   void Describe(V& v, Exchange& r) {
//     v.Field("seq", r.seq);                           // always written
//     v.OmitEmpty("role", r.role);                     // left out when ""
//     v.IfPresent("model", r.model);                   // written when set, even to ""
//     v.NullIfEmpty("files", r.files);                 // an empty list is written as null
//     v.OmitEmpty("_meta", r.meta, {.object = true});  // must be an object; {} is nothing
//     v.Field("timestamp", r.at);                      // RFC 3339 text
//   }
//   Status FromJson(const bj::value& v, Exchange* out) {
//     return json::ReadRecord(v, out, "value of type Exchange");
//   }
//   Status ToJson(const Exchange& in, bj::value* out) {
//     return json::WriteRecord(in, out);
//   }
//
// A record whose header declares the value-returning boost::json::value ToJson(const T&) and
// FromJson gets both from VELNOR_JSON_RECORD(T); one only written, from VELNOR_JSON_WRITER(T).
//
// Writing: members in the order listed (json::SortedKeys after WriteRecord for a format that
// sorts them). The presence rules:
//   Field        always written; an absent optional or free-form value as null, a list as [].
//   OmitEmpty    left out when empty: "", 0, false, an empty list or map, an unset optional,
//                an absent, null or {} free-form value (records and times are never empty).
//   IfPresent    left out only when absent: an unset optional, an absent free-form value, an
//                empty raw-text member; a set optional is written even when it holds "" or 0.
//   NullIfEmpty  an empty list, map or text is written as null, anything else as itself.
// Null versus []: std::optional<std::vector<T>> with Field writes an absent list as null and
// an empty one as []; a plain vector with Field always writes [], with NullIfEmpty null when
// empty. Describe may branch on V::kWriting for a rule these do not cover (a member written
// only when false, say), reach the object through v.object() and fail with v.Fail(err).
//
// Reading (the same for all four rules): unknown keys are ignored; a missing or null member
// leaves the field as it is, so a record read into a fresh T keeps its defaults (ReadRecord
// does not reset *out; ReadWholeRecord does, and refuses null); a member of the wrong kind fails
// the whole read with the one type error of lib/base/json.h, "json: cannot unmarshal <kind> into
// field <key> of type <type>". The third argument, an As, adjusts one member:
//   .type         the type its type error names (default from the C++ type: "string", "bool",
//                 "int", "int64", "uint64", "float64", "time.Time", "[]string",
//                 "map[string]string", "object" for records, "[]object" for lists of them)
//   .loose        a value of another kind reads as the zero value instead of an error (a
//                 record given anything but an object reads as a fresh one); an integer
//                 takes a number with a fraction truncated and clamps to its range
//   .number_text  a number may also come as a string holding it ("42", "1.5")
//   .object       a free-form value must be an object; {} reads as absent, absent is written {}
//   .keep_empty   with .object: {} is kept as an object without members instead of as absent
//   .raw          a std::string member holds the member's compact JSON text (written parsed);
//                 with .sort_keys the text has the keys of every object in ascending order
//   .keep_null    null is read rather than skipped: a free-form value holds null, raw text "null"
//   .alias        a second key read when the first is missing or null (written: the first)
//   .sort_keys    a free-form object is written with its own keys in ascending byte order
//   .drop_other   list and map elements of another kind than the element type (anything but
//                 an object for a record or map, anything but a string for a text, ...) are
//                 left out, and an optional member of another kind reads as absent
//   .empty_zero   a time given as "" reads as the zero time (any other text must parse)
// Lists and maps pass their As on to their elements (without .type and .alias).
//
// Member types: std::string (decoded as valid UTF-8), bool, int, int64_t and uint64_t (exact
// over their whole range: a number that does not fit, or has a fraction, is a type error
// naming it, "number 1.5"), double, base::Time, base::json::Value, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records with a Describe, and any type with its
// own Status FromJson(const bj::value&, T*) and either Status ToJson(const T&, bj::value*) or
// bj::value ToJson(const T&); declared functions are preferred over Describe.
//
// The free-form value, base::json::Value (lib/base/json.h): absent or one JSON value, cheap to
// copy (shared until changed); get()/object() give the Boost value, Text() the compact text,
// Value::Parse(text) reads one, and Find/GetString/Set/SetString/SetBool/Erase/Keys treat an
// object as a table of free keys. The type error: json::TypeError(kind or value, field, type);
// json::NumberKind(v) gives "number <text>" for a number that does not fit.
//
// Unions: a Union<U> lists the variants, each with its discriminator value, the members that
// identify it when there is no discriminator, and where it is kept: Slot(&U::member, ...) for
// an optional member of a struct U, Alternative<U, T>(...) for a std::variant U, or a Variant
// with its own functions. ReadUnion picks the variant named by the discriminator, else the
// first whose identity members are all present, else the fallback (when none is given, the
// first variant that reads at all); WriteUnion writes the first variant set, puts in its
// discriminator value and leaves out the members in .drop.
//
//   const json::Union<ContentBlock>& ContentBlockUnion() {
//     static const auto* u = new json::Union<ContentBlock>{
//         .type = "ContentBlock",
//         .discriminator = "type",
//         .variants = {json::Slot(&ContentBlock::text, "text", {"type", "text"}),
//                      json::Slot(&ContentBlock::image, "image", {"type", "data"})},
//     };
//     return *u;
//   }
//   Status FromJson(const bj::value& v, ContentBlock* out) {
//     return json::ReadUnion(v, out, ContentBlockUnion());
//   }
//
// Whole texts: DecodeText(text, &x) parses (invalid UTF-8 accepted) and reads any mapped type;
// EncodeText(x, opts) writes it. Decode and Encode do the same on Boost values.
#pragma once

#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"

namespace velnor::base {
class Time;
}  // namespace velnor::base

namespace velnor::base::json {

namespace bj = boost::json;

// How one member is read and written besides its presence rule (see the header comment).
struct As {
  std::string_view type;
  bool loose = false;
  bool number_text = false;
  bool object = false;
  bool keep_empty = false;
  bool raw = false;
  bool keep_null = false;
  std::string_view alias;
  bool sort_keys = false;
  bool drop_other = false;
  bool empty_zero = false;
};

// ---- scalars (defined in json.cc) ----

Status ReadScalar(const bj::value& v, std::string_view key, std::string* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, bool* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, int* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, int64_t* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, uint64_t* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, double* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, Time* out, const As& as);
Status ReadScalar(const bj::value& v, std::string_view key, Value* out, const As& as);

Status WriteScalar(const std::string& v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(bool v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(int v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(int64_t v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(uint64_t v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(double v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(const Time& v, std::string_view key, const As& as, bj::value* out);
Status WriteScalar(const Value& v, std::string_view key, const As& as, bj::value* out);

bool IsEmptyScalar(const std::string& v, const As& as);
bool IsEmptyScalar(const Value& v, const As& as);

// The member under key (or as.alias); null when missing, or JSON null unless as.keep_null.
const bj::value* FindMember(const bj::object& obj, std::string_view key, const As& as);
// "json: cannot unmarshal <kind> into <what>", for a record given something not an object.
Error NotAnObject(const bj::value& v, std::string_view what);
// The union errors: "invalid variant payload", "no matching variant for union",
// "json: <type> has no variant set".
Error InvalidVariantPayload();
Error NoMatchingVariant();
Error NoVariantSet(std::string_view type);
// A list or map element is read with the member's rules but names its own type in errors.
As ElementAs(const As& as);
// A map key as valid UTF-8 (invalid bytes become U+FFFD, as in decoded strings).
std::string KeyText(std::string_view key);

// ---- type traits ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C>
struct IsMap<std::map<std::string, T, C>> : std::true_type {};

template <class T>
concept Scalar = std::same_as<T, std::string> || std::same_as<T, bool> || std::same_as<T, int> ||
    std::same_as<T, int64_t> || std::same_as<T, uint64_t> || std::same_as<T, double> ||
    std::same_as<T, Time> || std::same_as<T, Value>;

template <class T>
concept HasFromJson = requires(const bj::value& v, T* p) {
  { FromJson(v, p) } -> std::same_as<Status>;
};
template <class T>
concept HasStatusToJson = requires(const T& t, bj::value* p) {
  { ToJson(t, p) } -> std::same_as<Status>;
};
template <class T>
concept HasValueToJson = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<bj::value>;
};

class Reader;
class Writer;
template <class T>
concept Described = requires(Reader& r, Writer& w, T& t) {
  Describe(r, t);
  Describe(w, t);
};

// The type a type error names for T.
template <class T>
std::string TypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, int>) {
    return "int";
  } else if constexpr (std::same_as<T, int64_t>) {
    return "int64";
  } else if constexpr (std::same_as<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (std::same_as<T, Time>) {
    return "time.Time";
  } else if constexpr (std::same_as<T, Value>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

// True when v is of the JSON kind that T reads (for .drop_other); types with a reader of their
// own take any kind.
template <class T>
bool KindFits(const bj::value& v) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Time>) {
    return v.is_string();
  } else if constexpr (std::same_as<T, bool>) {
    return v.is_bool();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v.is_number();
  } else if constexpr (std::same_as<T, Value> || HasFromJson<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value) {
    return v.is_null() || KindFits<typename T::value_type>(v);
  } else if constexpr (IsVector<T>::value) {
    return v.is_array();
  } else {
    return v.is_object();
  }
}

// ---- one value of any mapped type ----

template <class T>
Status ReadRecord(const bj::value& v, T* out, std::string_view what);
template <class T>
Status WriteRecord(const T& in, bj::value* out);

template <class T>
Status ReadValue(const bj::value& v, std::string_view key, T* out, const As& as) {
  if constexpr (Scalar<T>) {
    return ReadScalar(v, key, out, as);
  } else if constexpr (IsOptional<T>::value) {
    if ((v.is_null() && !as.keep_null) || (as.drop_other && !KindFits<typename T::value_type>(v))) {
      out->reset();
      return {};
    }
    typename T::value_type item{};
    VELNOR_RETURN_IF_ERROR(ReadValue(v, key, &item, as));
    *out = std::move(item);
    return {};
  } else if constexpr (IsVector<T>::value) {
    const bj::array* a = v.if_array();
    if (a == nullptr) {
      out->clear();
      if (v.is_null() || as.loose) return {};
      return Unexpected(TypeError(v, key, as.type.empty() ? TypeName<T>() : std::string(as.type)));
    }
    T items;
    items.reserve(a->size());
    const As element = ElementAs(as);
    for (const bj::value& e : *a) {
      if (as.drop_other && !KindFits<typename T::value_type>(e)) continue;
      typename T::value_type item{};
      if (!e.is_null() || as.keep_null) VELNOR_RETURN_IF_ERROR(ReadValue(e, key, &item, element));
      items.push_back(std::move(item));
    }
    *out = std::move(items);
    return {};
  } else if constexpr (IsMap<T>::value) {
    const bj::object* o = v.if_object();
    if (o == nullptr) {
      out->clear();
      if (v.is_null() || as.loose) return {};
      return Unexpected(TypeError(v, key, as.type.empty() ? TypeName<T>() : std::string(as.type)));
    }
    T items;
    const As element = ElementAs(as);
    for (const bj::key_value_pair& kv : *o) {
      if (as.drop_other && !KindFits<typename T::mapped_type>(kv.value())) continue;
      typename T::mapped_type item{};
      if (!kv.value().is_null() || as.keep_null) {
        VELNOR_RETURN_IF_ERROR(ReadValue(kv.value(), key, &item, element));
      }
      items.insert_or_assign(KeyText(kv.key()), std::move(item));
    }
    *out = std::move(items);
    return {};
  } else if constexpr (HasFromJson<T>) {
    return FromJson(v, out);
  } else if constexpr (Described<T>) {
    // A member names itself in the error; a whole document says what it is not.
    if (!key.empty() && !v.is_null() && !v.is_object()) {
      if (as.loose) {
        *out = T{};
        return {};
      }
      return Unexpected(TypeError(v, key, as.type.empty() ? "object" : as.type));
    }
    return ReadRecord(v, out, "object");
  } else {
    static_assert(Described<T>, "no JSON mapping for this member type");
  }
}

template <class T>
Status WriteValue(const T& in, std::string_view key, const As& as, bj::value* out) {
  if constexpr (Scalar<T>) {
    return WriteScalar(in, key, as, out);
  } else if constexpr (IsOptional<T>::value) {
    if (!in) {
      *out = nullptr;
      return {};
    }
    return WriteValue(*in, key, as, out);
  } else if constexpr (IsVector<T>::value) {
    bj::array a;
    a.reserve(in.size());
    const As element = ElementAs(as);
    for (const auto& e : in) {
      VELNOR_RETURN_IF_ERROR(WriteValue(e, key, element, &a.emplace_back(nullptr)));
    }
    *out = std::move(a);
    return {};
  } else if constexpr (IsMap<T>::value) {
    bj::object o;
    o.reserve(in.size());
    const As element = ElementAs(as);
    for (const auto& [k, e] : in) {
      bj::value item;
      VELNOR_RETURN_IF_ERROR(WriteValue(e, key, element, &item));
      o.insert_or_assign(k, std::move(item));
    }
    *out = std::move(o);
    return {};
  } else if constexpr (HasStatusToJson<T>) {
    return ToJson(in, out);
  } else if constexpr (HasValueToJson<T>) {
    *out = ToJson(in);
    return {};
  } else if constexpr (Described<T>) {
    return WriteRecord(in, out);
  } else {
    static_assert(Described<T>, "no JSON mapping for this member type");
  }
}

// The omitempty test.
template <class T>
bool IsEmpty(const T& v, const As& as) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, Value>) {
    return IsEmptyScalar(v, as);
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // records, unions and times are never left out for being empty
  }
}

// Left out by IfPresent.
template <class T>
bool IsAbsent(const T& v, const As& as) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, Value>) {
    return !v.present();
  } else if constexpr (std::same_as<T, std::string>) {
    return as.raw && v.empty();
  } else {
    return false;
  }
}

// ---- the visitors ----

class Reader {
 public:
  static constexpr bool kWriting = false;
  explicit Reader(const bj::object& obj) : obj_(obj) {}

  template <class T>
  void Field(std::string_view key, T& m, const As& as = {}) {
    Read(key, m, as);
  }
  template <class T>
  void OmitEmpty(std::string_view key, T& m, const As& as = {}) {
    Read(key, m, as);
  }
  template <class T>
  void IfPresent(std::string_view key, T& m, const As& as = {}) {
    Read(key, m, as);
  }
  template <class T>
  void NullIfEmpty(std::string_view key, T& m, const As& as = {}) {
    Read(key, m, as);
  }

  // The object being read, for members a rule does not cover.
  const bj::object& object() const { return obj_; }
  // Fails the read (the first failure wins).
  void Fail(Error err) {
    if (status_) status_ = Unexpected(std::move(err));
  }
  const Status& status() const { return status_; }

 private:
  template <class T>
  void Read(std::string_view key, T& m, const As& as) {
    if (!status_) return;
    const bj::value* v = FindMember(obj_, key, as);
    if (v == nullptr) return;
    status_ = ReadValue(*v, key, &m, as);
  }

  const bj::object& obj_;
  Status status_;
};

class Writer {
 public:
  static constexpr bool kWriting = true;

  template <class T>
  void Field(std::string_view key, const T& m, const As& as = {}) {
    Put(key, m, as);
  }
  template <class T>
  void OmitEmpty(std::string_view key, const T& m, const As& as = {}) {
    if (!IsEmpty(m, as)) Put(key, m, as);
  }
  template <class T>
  void IfPresent(std::string_view key, const T& m, const As& as = {}) {
    if (!IsAbsent(m, as)) Put(key, m, as);
  }
  template <class T>
  void NullIfEmpty(std::string_view key, const T& m, const As& as = {}) {
    if (IsEmpty(m, as)) {
      obj_.insert_or_assign(key, nullptr);
    } else {
      Put(key, m, as);
    }
  }

  // The object being written, for members a rule does not cover.
  bj::object& object() { return obj_; }
  // Fails the write (the first failure wins).
  void Fail(Error err) {
    if (status_) status_ = Unexpected(std::move(err));
  }
  const Status& status() const { return status_; }

 private:
  template <class T>
  void Put(std::string_view key, const T& m, const As& as) {
    if (!status_) return;
    bj::value v;
    status_ = WriteValue(m, key, as, &v);
    if (status_) obj_.insert_or_assign(key, std::move(v));
  }

  bj::object obj_;
  Status status_;
};

// ---- records ----

// Reads the members Describe lists into *out; members missing from v keep their values. Null
// reads as no members; anything but an object is an error naming what.
template <class T>
Status ReadRecord(const bj::value& v, T* out, std::string_view what) {
  if (v.is_null()) return {};
  const bj::object* o = v.if_object();
  if (o == nullptr) return Unexpected(NotAnObject(v, what));
  Reader r(*o);
  Describe(r, *out);
  return r.status();
}

// Reads a record in place of *out: members missing from v get T's defaults, and anything but
// an object, null included, is "json: cannot unmarshal <kind> into <what>" (*out unchanged).
template <class T>
Status ReadWholeRecord(const bj::value& v, T* out, std::string_view what) {
  if (!v.is_object()) return Unexpected(NotAnObject(v, what));
  T r{};
  VELNOR_RETURN_IF_ERROR(ReadRecord(v, &r, what));
  *out = std::move(r);
  return {};
}

// Writes the members Describe lists, in that order.
template <class T>
Status WriteRecord(const T& in, bj::value* out) {
  Writer w;
  Describe(w, const_cast<T&>(in));  // the writing visitor only reads the members
  VELNOR_RETURN_IF_ERROR(w.status());
  *out = std::move(w.object());
  return {};
}

// The JSON of a record whose members cannot fail to write (no raw text, no union), for the
// value-returning ToJson of such a record; null should one fail after all.
template <class T>
bj::value RecordValue(const T& in) {
  bj::value out;
  if (!WriteRecord(in, &out)) return nullptr;
  return out;
}

// The same as an object ({} should the writing fail).
template <class T>
bj::object RecordObject(const T& in) {
  bj::value v = RecordValue(in);
  return v.is_object() ? std::move(v.get_object()) : bj::object();
}

// In a .cc file, in the namespace of a described record T, followed by a semicolon: the
// value-returning ToJson and the FromJson that T's header declares (anything but an object or
// null is "json: cannot unmarshal <kind> into value of type T"). VELNOR_JSON_WRITER defines the
// ToJson alone, for records that are only written.
#define VELNOR_JSON_WRITER(T)                                                                \
  ::boost::json::value ToJson(const T& in) { return ::velnor::base::json::RecordValue(in); } \
  static_assert(true)
#define VELNOR_JSON_RECORD(T)                                              \
  VELNOR_JSON_WRITER(T);                                                   \
  ::velnor::base::Status FromJson(const ::boost::json::value& v, T* out) { \
    return ::velnor::base::json::ReadRecord(v, out, "value of type " #T);  \
  }                                                                        \
  static_assert(true)

// Any mapped type from and to a Boost value, and from and to text.
template <class T>
Status Decode(const bj::value& v, T* out) {
  return ReadValue(v, "", out, {});
}
template <class T>
Status Encode(const T& in, bj::value* out) {
  return WriteValue(in, "", {}, out);
}
template <class T>
Status DecodeText(std::string_view text, T* out) {
  VELNOR_ASSIGN_OR_RETURN(bj::value v, Parse(text, {.allow_invalid_utf8 = true}));
  return Decode(v, out);
}
template <class T>
Result<std::string> EncodeText(const T& in, WriteOptions opts = {}) {
  bj::value v;
  VELNOR_RETURN_IF_ERROR(Encode(in, &v));
  return Write(v, opts);
}

// ---- unions ----

template <class U>
struct Variant {
  std::string_view tag;                    // the discriminator's value; "" when it has none
  std::vector<std::string_view> identity;  // members whose presence tells this variant
  std::function<Status(const bj::value&, U*)> read;
  std::function<bool(const U&)> is_set;
  std::function<Status(const U&, bj::value*)> write;
};

// A variant kept in an optional slot of a struct U (one slot per variant).
template <class U, class T>
Variant<U> Slot(std::optional<T> U::*slot, std::string_view tag,
                std::vector<std::string_view> identity) {
  return Variant<U>{
      tag,
      std::move(identity),
      [slot](const bj::value& v, U* out) -> Status {
        T item{};
        VELNOR_RETURN_IF_ERROR(Decode(v, &item));
        out->*slot = std::move(item);
        return {};
      },
      [slot](const U& u) { return (u.*slot).has_value(); },
      [slot](const U& u, bj::value* out) { return Encode(*(u.*slot), out); },
  };
}

// A variant kept as alternative T of U, a std::variant.
template <class U, class T>
Variant<U> Alternative(std::string_view tag, std::vector<std::string_view> identity) {
  return Variant<U>{
      tag,
      std::move(identity),
      [](const bj::value& v, U* out) -> Status {
        T item{};
        VELNOR_RETURN_IF_ERROR(Decode(v, &item));
        *out = std::move(item);
        return {};
      },
      [](const U& u) { return std::holds_alternative<T>(u); },
      [](const U& u, bj::value* out) { return Encode(std::get<T>(u), out); },
  };
}

template <class U>
struct Union {
  std::string_view type;           // named in "json: <type> has no variant set"
  std::string_view discriminator;  // the member naming the variant; "" when there is none
  std::vector<Variant<U>> variants;
  // Reads a value that neither the discriminator nor identity members place; when empty, the
  // first variant that reads it wins.
  std::function<Status(const bj::value&, U*)> fallback;
  std::vector<std::string_view> drop;  // members left out when writing
  bool sort_keys = false;              // written with the keys in ascending byte order
};

// Resets *out, then reads the variant v holds. A discriminator or identity members that name
// a variant which then fails to read give "invalid variant payload".
template <class U>
Status ReadUnion(const bj::value& v, U* out, const Union<U>& spec) {
  *out = U{};
  static const bj::object kEmpty;
  const bj::object* obj = v.is_null() ? &kEmpty : v.if_object();
  auto read = [&](const Variant<U>& variant) -> Status {
    if (!variant.read(v, out)) {
      *out = U{};
      return Unexpected(InvalidVariantPayload());
    }
    return {};
  };
  if (obj != nullptr) {
    if (!spec.discriminator.empty()) {
      const bj::value* d = obj->if_contains(spec.discriminator);
      if (d != nullptr && d->is_string()) {
        const std::string_view name = d->get_string();
        for (const Variant<U>& variant : spec.variants) {
          if (!variant.tag.empty() && variant.tag == name) return read(variant);
        }
      }
    }
    for (const Variant<U>& variant : spec.variants) {
      if (variant.identity.empty()) continue;
      bool all = true;
      for (std::string_view key : variant.identity) all = all && obj->contains(key);
      if (all) return read(variant);
    }
  }
  if (spec.fallback) return spec.fallback(v, out);
  for (const Variant<U>& variant : spec.variants) {
    U item{};
    if (variant.read(v, &item)) {
      *out = std::move(item);
      return {};
    }
  }
  return Unexpected(NoMatchingVariant());
}

// Writes the first variant set, with its discriminator value put in (a variant without one
// gets none) and spec.drop left out.
template <class U>
Status WriteUnion(const U& in, bj::value* out, const Union<U>& spec) {
  for (const Variant<U>& variant : spec.variants) {
    if (!variant.is_set(in)) continue;
    VELNOR_RETURN_IF_ERROR(variant.write(in, out));
    bj::object* obj = out->if_object();
    if (obj == nullptr) return Unexpected(InvalidVariantPayload());
    if (!variant.tag.empty()) obj->insert_or_assign(spec.discriminator, variant.tag);
    for (std::string_view key : spec.drop) obj->erase(key);
    if (spec.sort_keys) *obj = SortedKeys(std::move(*obj));
    return {};
  }
  return Unexpected(NoVariantSet(spec.type));
}

}  // namespace velnor::base::json
