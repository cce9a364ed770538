// Version rules, the release notes' headings and the names of release assets.
#include <charconv>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

// Reduces loosely written versions to integer lists and uses them to compare releases, recognise
// headings in release notes and name downloads. NormalizeVersion strips blanks and one leading v,
// and ParseVersionParts reads the numeric run at the front of what remains. The comparison and the
// heading check both rest on that parser, so a change to what it accepts changes both.
constexpr std::string_view kNotesHeading = "# Velnor ";

// The first line's version of a text that begins with a release heading.
std::optional<std::string> HeadingVersion(std::string_view line) {
  line = base::TrimSpace(line);
  if (!line.starts_with(kNotesHeading)) return std::nullopt;
  std::vector<std::string> words = base::Fields(line.substr(kNotesHeading.size()));
  if (words.empty() || !ParseVersionParts(words[0])) return std::nullopt;
  // The word is returned as written: "# Velnor v1.4.0 notes" gives "v1.4.0", with its v.
  return words[0];
}

}  // namespace

std::string NormalizeVersion(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

std::string NormalizeTag(std::string_view v) {
  std::string n = NormalizeVersion(v);
  // Blank input stays empty instead of becoming a bare "v".
  return n.empty() ? n : "v" + n;
}

std::optional<std::vector<int64_t>> ParseVersionParts(std::string_view v) {
  const std::string n = NormalizeVersion(v);
  size_t end = 0;
  // The run stops at the first character that is neither digit nor dot, so "v1.2.3-rc1" is read as
  // 1, 2, 3.
  while (end < n.size() && (std::isdigit(static_cast<unsigned char>(n[end])) || n[end] == '.')) {
    ++end;
  }
  std::string_view run(n.data(), end);
  while (run.starts_with('.')) run.remove_prefix(1);
  while (run.ends_with('.')) run.remove_suffix(1);
  if (run.empty()) return std::nullopt;
  std::vector<int64_t> parts;
  for (const std::string& piece : base::Split(run, ".")) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // An empty piece, as in "1..2", or a number too large for int64_t rejects the whole version.
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size()) {
      return std::nullopt;
    }
    parts.push_back(value);
  }
  return parts;
}

bool IsNewerVersion(std::string_view latest, std::string_view running) {
  auto l = ParseVersionParts(latest);
  if (!l) return false;
  auto r = ParseVersionParts(running);
  // A running version without numbers counts as older than a latest one that parses.
  if (!r) return true;
  const size_t n = std::max(l->size(), r->size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so 1.2 equals 1.2.0, and numbers are compared as integers, so
    // 1.10 is newer than 1.9.
    const int64_t a = i < l->size() ? (*l)[i] : 0;
    const int64_t b = i < r->size() ? (*r)[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

std::optional<std::string> ParseReleaseNotesVersion(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return HeadingVersion(line);
}

std::string LatestReleaseNotesBody(std::string_view text) {
  size_t pos = text.find('\n');
  // The scan begins on the second line, so the text's own heading does not end it; the next line
  // with a release heading does. Without one the whole text is returned.
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    const size_t start = pos + 1;
    const size_t next = text.find('\n', start);
    std::string_view line =
        text.substr(start, next == std::string_view::npos ? next : next - start);
    if (HeadingVersion(line)) return base::Trimmed(text.substr(0, start));
    pos = next;
  }
  return base::Trimmed(text);
}

std::string_view AssetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

ReleaseAsset ReleaseAssetForVersion(std::string_view web_base, std::string_view repo,
                                    std::string_view version) {
  const std::string tag = NormalizeTag(version);
  std::string name = base::Sprintf("velnor_%s_%s_%s%s", tag, kAssetOS, AssetArch(), kAssetExt);
  std::string url = base::Sprintf("%s/%s/releases/download/%s/%s", web_base, repo, tag, name);
  return {std::move(name), std::move(url)};
}

base::Result<ReleaseAsset> PickAsset(std::string_view version, const ReleaseInfo& release) {
  // Both spellings are accepted: for "1.4.0" the names tried carry "1.4.0" and "v1.4.0", while for
  // "v1.4.0" the two are the same.
  std::string_view unv = version;
  if (unv.starts_with('v')) unv.remove_prefix(1);
  const std::vector<std::string> candidates = {
      base::Sprintf("velnor_%s_%s_%s%s", version, kAssetOS, AssetArch(), kAssetExt),
      base::Sprintf("velnor_v%s_%s_%s%s", unv, kAssetOS, AssetArch(), kAssetExt)};
  for (const ReleaseAsset& a : release.assets) {
    const std::string_view name = base::TrimSpace(a.name);
    if (name == candidates[0] || name == candidates[1]) return a;
  }
  return base::Unexpected(base::Errorf("release asset not found for %s/%s (candidates: %s)",
                                       kAssetOS, AssetArch(), base::JoinStrings(candidates, ", ")));
}

}  // namespace velnor::update::internal
