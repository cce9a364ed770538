/*
 * Checks and normalizes descriptions of local HTTP services and keeps them as a JSON list in the
 * state directory. A service is accepted only if its slug is well formed and its URL points at a
 * loopback host. The store keeps no copy of the list in memory: each read parses the file, and
 * each change loads the whole list, edits it and writes it back. The same normalization runs on
 * saving and on loading, so entries edited by hand in the file meet the same rules. Readers share
 * the store's mutex, while changes hold it exclusively from load to write.
 */
#include "server/internal/relay/services.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lib/base/files.h"
#include "lib/base/json.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"

namespace velnor::relay {
namespace json = boost::json;

namespace {

const base::Error kErrInvalidSlug = base::NewError("invalid_service_slug");
const base::Error kErrInvalidURL = base::NewError("invalid_local_service_url");
const base::Error kErrHostNotAllowed = base::NewError("local_service_host_not_allowed");

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to 65535 written in decimal digits; 0 for anything else.
int ParsePort(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it can't overflow an int. "0" also
  // gives 0 and so counts as no port, while leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// The host and port of a URL's text, read strictly: the authority (from "://" to the first "/",
// "?" or "#") is a host, then optionally ":" and the port's text, and nothing else. Parsers are
// lenient in different ways: Boost.URL reads "http://127.0.0.1.:P" and "http://127.0.0.1%3aP"
// as 127.0.0.1 without a port, libcurl as other hosts on P; "http://127.0.0.1:+P" has no port to
// one and P to the other. A URL that passes this reading with a loopback host and a decimal
// port is read alike by both.
struct Authority {
  std::string scheme;  // lower case
  std::string host;    // as written ("[::1]" in brackets)
  bool has_port = false;
  std::string port;
};

std::optional<Authority> ReadAuthority(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Authority a;
  a.scheme = base::ToLowerASCII(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t host_end = 0;
  // An IPv6 host contains colons itself, so its end is the closing bracket, not the first colon.
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    // Without a colon, find gives npos, and the minimum makes the host run to the end of the
    // authority.
    host_end = std::min(authority.find(':'), authority.size());
  }
  a.host = std::string(authority.substr(0, host_end));
  std::string_view after = authority.substr(host_end);
  if (!after.empty()) {
    // Only a bracketed host can be followed by something other than a colon, as in "[::1]x".
    if (after.front() != ':') return std::nullopt;
    a.has_port = true;
    a.port = std::string(after.substr(1));
  }
  return a;
}

bool AllowedHost(std::string_view host) {
  const std::string h = base::ToLowerASCII(host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

base::Result<std::string> NormalizeLocalServiceURL(std::string_view raw) {
  std::string text(base::TrimSpace(raw));
  auto parsed = boost::urls::parse_uri_reference(text);
  // A URI reference may be relative, so scheme and authority have to be required separately.
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() ||
      parsed->encoded_host().empty()) {
    return base::Unexpected(kErrInvalidURL);
  }
  const boost::urls::url_view& u = *parsed;
  std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return base::Unexpected(kErrInvalidURL);
  // A user part would be read by other URL parsers as a different host ("http://u@a:1@b:2").
  if (u.has_userinfo()) return base::Unexpected(kErrInvalidURL);
  const std::optional<Authority> a = ReadAuthority(text);
  if (!a || a->scheme != scheme) return base::Unexpected(kErrInvalidURL);
  if (a->has_port && !a->port.empty() && ParsePort(a->port) == 0) {
    return base::Unexpected(kErrInvalidURL);
  }
  if (!AllowedHost(a->host)) return base::Unexpected(kErrHostNotAllowed);
  // What the request is sent by must read the same host and port.
  if (base::ToLowerASCII(u.encoded_host()) != base::ToLowerASCII(a->host) ||
      u.has_port() != a->has_port || u.port() != a->port) {
    return base::Unexpected(kErrInvalidURL);
  }
  std::string path(u.encoded_path());
  while (path.ends_with("/")) path.pop_back();
  std::string out = scheme + "://" + std::string(u.encoded_authority()) + path;
  while (out.ends_with("/")) out.pop_back();
  return out;
}

}  // namespace

// Returns 0 when no port can be told: no "://", a malformed port, or no port with a scheme other
// than http or https.
int URLPort(std::string_view url) {
  const std::optional<Authority> a = ReadAuthority(base::TrimSpace(url));
  if (!a) return 0;
  if (a->has_port && !a->port.empty()) return ParsePort(a->port);
  if (a->scheme == "http") return 80;
  if (a->scheme == "https") return 443;
  return 0;
}

// Like URLPort, but also 0 for a host that isn't loopback, so a nonzero result implies an allowed
// host.
int LocalServicePort(std::string_view local_url) {
  const std::optional<Authority> a = ReadAuthority(base::TrimSpace(local_url));
  if (!a || !AllowedHost(a->host)) return 0;
  return URLPort(local_url);
}

std::string NormalizeServiceSlug(std::string_view slug) {
  return base::ToLowerASCII(base::TrimSpace(slug));
}

// Judges the normalized form, so " My-App " passes as "my-app". A caller that stores the slug must
// normalize it too.
bool ValidServiceSlug(std::string_view slug) {
  std::string s = NormalizeServiceSlug(slug);
  if (s.size() < 3 || s.size() > 40) return false;
  if (!IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return s.find("--") == std::string::npos;
}

// A blank name falls back to the slug. The first failing check decides the error, slug before URL.
base::Result<LocalService> NormalizeLocalService(std::string_view slug, std::string_view name,
                                                 std::string_view local_url, bool enabled) {
  LocalService s;
  s.slug = NormalizeServiceSlug(slug);
  if (!ValidServiceSlug(s.slug)) return base::Unexpected(kErrInvalidSlug);
  s.name = std::string(base::TrimSpace(name));
  if (s.name.empty()) s.name = s.slug;
  VELNOR_ASSIGN_OR_RETURN(s.local_url, NormalizeLocalServiceURL(local_url));
  s.enabled = enabled;
  return s;
}

// Creates the directory only; the list file first appears with a write.
base::Result<std::unique_ptr<ServiceStore>> ServiceStore::New(std::string_view state_dir) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(state_dir, 0755));
  return std::unique_ptr<ServiceStore>(
      new ServiceStore(base::paths::Join({state_dir, "relay-services.json"})));
}

// The caller must hold mu_, shared or exclusive. A missing or blank file, or one without a
// "services" array, is an empty list. Other read errors and unparsable JSON are returned, which
// also stops Save and Delete before they overwrite the file.
base::Result<std::vector<LocalService>> ServiceStore::LoadLocked() const {
  std::vector<LocalService> out;
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error())) return out;
    return base::Unexpected(data.error());
  }
  if (base::TrimSpace(*data).empty()) return out;
  VELNOR_ASSIGN_OR_RETURN(json::object root, base::json::ParseObject(*data));
  const json::value* list = root.if_contains("services");
  if (!list || !list->is_array()) return out;
  for (const json::value& v : list->as_array()) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    auto str = [&](std::string_view k) -> std::string {
      const json::value* f = o.if_contains(k);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    // A missing or non-boolean "enabled" loads as disabled.
    const json::value* en = o.if_contains("enabled");
    auto s = NormalizeLocalService(str("slug"), str("name"), str("local_url"),
                                   en && en->is_bool() && en->as_bool());
    // An entry that fails normalization is skipped without an error, so the next Save or Delete
    // writes the list without it.
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// Written to a temporary sibling (0600) that then replaces the file, so that a crash never
// leaves a torn list behind.
base::Status ServiceStore::WriteLocked(const std::vector<LocalService>& services) {
  // The caller must hold mu_ exclusively and pass the complete list, since the file is replaced as
  // a whole.
  json::array list;
  for (const LocalService& s : services) {
    json::object o;
    o["slug"] = s.slug;
    o["name"] = s.name;
    o["local_url"] = s.local_url;
    o["enabled"] = s.enabled;
    list.push_back(std::move(o));
  }
  json::object root;
  root["services"] = std::move(list);
  return base::WriteFileAtomic(path_, base::json::WriteIndent(root), {.mode = 0600});
}

base::Result<std::vector<LocalService>> ServiceStore::List() const {
  std::shared_lock lock(mu_);
  return LoadLocked();
}

// Locking is left to List, so mu_ must not be taken here as well. An unknown slug gives an empty
// optional, not an error.
base::Result<std::optional<LocalService>> ServiceStore::Get(std::string_view slug) const {
  std::string want = NormalizeServiceSlug(slug);
  VELNOR_ASSIGN_OR_RETURN(auto services, List());
  for (auto& s : services) {
    if (s.slug == want) return std::optional<LocalService>(std::move(s));
  }
  return std::optional<LocalService>();
}

// Inserts or replaces by slug; a replaced entry keeps its place in the list. Normalizing comes
// first, so bad input fails before any lock is taken.
base::Status ServiceStore::Save(const LocalService& service) {
  VELNOR_ASSIGN_OR_RETURN(
      LocalService s,
      NormalizeLocalService(service.slug, service.name, service.local_url, service.enabled));
  // Save and Delete both take the import lock before mu_; keep that order the same, or two threads
  // could deadlock. Holding mu_ from load to write keeps concurrent changes from overwriting each
  // other.
  std::shared_lock import_lock(base::StateImportLock());
  std::unique_lock lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(auto services, LoadLocked());
  bool replaced = false;
  for (auto& existing : services) {
    if (existing.slug == s.slug) {
      existing = s;
      replaced = true;
      break;
    }
  }
  if (!replaced) services.push_back(s);
  return WriteLocked(services);
}

// Deleting an unknown slug is no error: the list is still rewritten and the status is that of the
// write.
base::Status ServiceStore::Delete(std::string_view slug) {
  std::string want = NormalizeServiceSlug(slug);
  std::shared_lock import_lock(base::StateImportLock());
  std::unique_lock lock(mu_);
  VELNOR_ASSIGN_OR_RETURN(auto services, LoadLocked());
  std::erase_if(services, [&](const LocalService& s) { return s.slug == want; });
  return WriteLocked(services);
}

}  // namespace velnor::relay
