// HTTP header fields: an ordered list of name/value lines with case-insensitive names, shared
// by the server's requests and responses, the WebSocket handshakes and the HTTP client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::net {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value, or nothing when the field is absent (to tell "" from absent).
  std::optional<std::string> Find(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // True when a comma-separated value of the field equals token (ASCII case-insensitive),
  // as "Connection: keep-alive, Upgrade" holds the token "upgrade".
  bool HasToken(std::string_view name, std::string_view token) const;

  // Replaces every line of the field with one line.
  void Set(std::string_view name, std::string_view value);
  // Adds one more line of the field.
  void Add(std::string_view name, std::string_view value);
  // Removes every line of the field.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The standard reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace velnor::net
