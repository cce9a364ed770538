/*
 * Reads, completes and writes the node's encryption settings. EnsureConfig and EnsureConfigAtPath
 * are the way in: the stored JSON is loaded through LoadConfig and FromJson, a missing node id or
 * secret is filled in by RandomBase62, and SaveConfig rewrites the file only if something has to
 * change. Loading comes before any writing of the file, so one that cannot be read or parsed is
 * reported and left as it is.
 */
#include "server/internal/e2ee/config.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <vector>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/json.h"
#include "lib/base/json_mapping.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/e2ee/internal/config.h"

namespace velnor::e2ee {

const base::Error kErrConfigPathRequired = base::NewError("e2ee config path required");
const base::Error kErrPositiveLength = base::NewError("positive byte length required");

namespace {
// Random bytes behind a node id and a pairing secret.
constexpr int kValueBytes = 16;
}  // namespace

template <class V>
void Describe(V& v, Config& r) {
  v.Field("enabled", r.enabled);
  v.Field("node_id", r.node_id);
  v.Field("pairing_secret", r.pairing_secret);
}

VELNOR_JSON_WRITER(Config);

base::Status FromJson(const boost::json::value& j, Config* out) {
  *out = {};
  VELNOR_RETURN_IF_ERROR(base::json::ReadRecord(j, out, "e2ee.Config"));
  // An id or secret made only of whitespace becomes empty here, and EnsureConfigAtPath then counts
  // it as missing.
  out->node_id = std::string(base::TrimSpace(out->node_id));
  out->pairing_secret = std::string(base::TrimSpace(out->pairing_secret));
  return {};
}

namespace internal {

// Bytes 01 00 (256): the first pass leaves the quotient 4 with remainder 8, the second leaves 0
// with remainder 4, so out is "84" and is reversed to "48".
std::string EncodeBase62(std::string_view bytes) {
  std::vector<unsigned char> num(bytes.begin(), bytes.end());
  std::string out;
  // Long division of the big-endian number by 62, one remainder (digit) per pass.
  size_t start = 0;
  while (true) {
    while (start < num.size() && num[start] == 0) ++start;
    if (start == num.size()) break;
    unsigned rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      const unsigned cur = rem * 256 + num[i];
      // rem is at most 61, so cur is at most 61 * 256 + 255 = 15871 and the quotient at most 255,
      // which fits the byte.
      num[i] = static_cast<unsigned char>(cur / 62);
      rem = cur % 62;
    }
    out += kBase62Alphabet[rem];
  }
  // No digit was produced: the input was empty or all zero bytes.
  if (out.empty()) return "0";
  std::reverse(out.begin(), out.end());
  return out;
}

base::Result<std::string> RandomBase62(int n) {
  // A negative count must stop here, since the cast below would turn it into a huge size.
  if (n <= 0) return base::Unexpected(kErrPositiveLength);
  return EncodeBase62(base::RandomBytes(static_cast<size_t>(n)));
}

base::Result<Config> LoadConfig(std::string_view path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return Config{};
    return base::Unexpected(data.error());
  }
  VELNOR_ASSIGN_OR_RETURN(boost::json::value v, base::json::Parse(*data));
  Config cfg;
  VELNOR_RETURN_IF_ERROR(FromJson(v, &cfg));
  return cfg;
}

base::Status SaveConfig(std::string_view path, const Config& cfg) {
  return base::WriteFileAtomic(path, base::json::WriteIndent(ToJson(cfg)) + "\n",
                               {.mode = 0600, .mkdir_mode = 0755});
}

}  // namespace internal

base::Result<std::string> DefaultConfigPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kConfigFileName});
}

base::Result<std::string> DefaultPairingsPath(const config::Environment& env) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, env.StateDir());
  return base::paths::Join({dir, kPairingsFileName});
}

base::Result<EnsureResult> EnsureConfig(const config::Environment& env, bool enabled) {
  VELNOR_ASSIGN_OR_RETURN(std::string path, DefaultConfigPath(env));
  return EnsureConfigAtPath(path, enabled);
}

base::Result<EnsureResult> EnsureConfigAtPath(std::string_view raw_path, bool enabled) {
  const std::string path(base::TrimSpace(raw_path));
  if (path.empty()) return base::Unexpected(kErrConfigPathRequired);
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(path), 0755));
  VELNOR_ASSIGN_OR_RETURN(Config stored, internal::LoadConfig(path));

  bool made = false;
  if (stored.node_id.empty()) {
    VELNOR_ASSIGN_OR_RETURN(stored.node_id, internal::RandomBase62(kValueBytes));
    made = true;
  }
  if (enabled && stored.pairing_secret.empty()) {
    VELNOR_ASSIGN_OR_RETURN(stored.pairing_secret, internal::RandomBase62(kValueBytes));
    made = true;
  }
  // The file holds the pairing secret: one that others can read (left by an older start or
  // copied in by hand) is rewritten owner-only even when nothing changed.
  bool exposed = false;
  // With nothing made, the node id came out of the file, so there is a file to stat. Mode 0644
  // leaves 044 under the mask and counts as exposed, 0600 leaves 0.
  if (!made) {
    VELNOR_ASSIGN_OR_RETURN(base::FileInfo info, base::Stat(path));
    exposed = (info.mode & (S_IRWXG | S_IRWXO)) != 0;
  }
  EnsureResult result{.config = std::move(stored)};
  // Compared before the next line overwrites the stored switch.
  const bool switch_changed = result.config.enabled != enabled;
  result.config.enabled = enabled;
  if (switch_changed || made || exposed) {
    VELNOR_RETURN_IF_ERROR(internal::SaveConfig(path, result.config));
    result.written = true;
  }
  return result;
}

}  // namespace velnor::e2ee
