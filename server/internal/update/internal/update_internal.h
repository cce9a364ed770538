// The pieces of the update package that its tests reach one by one: version rules, release
// notes, asset names, the manifest check, archive unpacking, the install layout and the file
// swap, the replacement process's plan, and the Windows form of the replacement script.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::update::internal {

// The build settings (CMake cache variables VELNOR_UPDATE_*).
extern const char kBuildWebBase[];
extern const char kBuildRawBase[];
extern const char kBuildDownloadBase[];
extern const char kBuildPublicKey[];

// Versions.
std::string NormalizeVersion(std::string_view v);
std::string NormalizeTag(std::string_view v);
std::optional<std::vector<int64_t>> ParseVersionParts(std::string_view v);
bool IsNewerVersion(std::string_view latest, std::string_view running);

// Release notes: the version of the first line, and the newest release's section.
std::optional<std::string> ParseReleaseNotesVersion(std::string_view text);
std::string LatestReleaseNotesBody(std::string_view text);

// Asset names of this build ("linux", the build's processor, ".tar.gz").
inline constexpr char kAssetOS[] = "linux";
std::string_view AssetArch();
inline constexpr char kAssetExt[] = ".tar.gz";
// The executable's file name in a package and at its destination.
inline constexpr char kExecutableName[] = "velnor";

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
};
struct ReleaseInfo {
  std::string tag;
  std::string name;
  std::string body;
  std::string page_url;
  std::vector<ReleaseAsset> assets;
};
ReleaseAsset ReleaseAssetForVersion(std::string_view web_base, std::string_view repo,
                                    std::string_view version);
base::Result<ReleaseAsset> PickAsset(std::string_view version, const ReleaseInfo& release);

// Manifest.
struct ManifestArtifact {
  std::string name;
  std::string sha256;
  int64_t size = 0;
};
struct ReleaseManifest {
  std::string version;
  std::string repo;
  std::vector<ManifestArtifact> artifacts;
  base::Result<ManifestArtifact> FindArtifact(std::string_view name) const;
};
base::Result<std::string> DecodeBase64String(std::string_view text);
base::Result<std::string> ParseSHA256Hex(std::string_view text);
base::Result<std::string> UpdatePublicKey(std::string_view setting);
// Checks an envelope's signature with the key setting and decodes its payload; the version must
// name tag.
base::Result<ReleaseManifest> VerifyManifest(std::string_view key_setting,
                                             std::string_view envelope, std::string_view tag);
bool CanAutoUpdate(std::string_view executable, std::string_view key_setting);
std::string UnsupportedMessage(std::string_view executable, std::string_view key_setting);

// Downloads.
// What a download may write when the manifest gives no size, and what unpacking may write in
// all: far above any release, far below a full disk.
inline constexpr uint64_t kMaxDownloadBytes = 2ull << 30;
inline constexpr uint64_t kMaxExtractedBytes = 4ull << 30;
std::string RelayAssetURL(std::string_view download_base, std::string_view asset_name);
base::Status VerifyFileSHA256(const std::string& file, std::string_view digest_text, int64_t size);

// Archives.
base::Result<std::string> SafeArchiveTarget(const std::string& dest, std::string_view name);
// Unpacks archive into dest; more than max_bytes of content in all fails with "archive exceeds
// size limit: %d bytes".
base::Status ExtractArchive(const std::string& archive, const std::string& dest,
                            uint64_t max_bytes = kMaxExtractedBytes);
base::Result<std::string> FindPackageDir(const std::string& extract_dir);

// Install layout.
struct InstallLayout {
  std::string kind;  // "installed" or "portable"
  std::string prefix;
  std::string exe_dir;
};
struct Destinations {
  std::string executable;
  std::string agents;
  std::string templates;
  std::string web;
};
base::Result<InstallLayout> InstallLayoutFor(std::string_view executable);
Destinations DestinationPaths(const InstallLayout& layout, std::string_view exe_name);
// Removes what an interrupted installation left beside the destinations (the staged copies,
// "<destination>.velnor-new-<hex>"); returns the paths removed.
std::vector<std::string> RemoveStaleStagedCopies(const Destinations& dest);

// Installs a package directory's items over the destinations. Every new item is first staged
// beside its destination and synced to disk, then the items are swapped in by rename; when a
// swap fails, those already swapped are put back, so the install is the old one or the new one.
base::Status InstallPackage(const std::string& package_dir, const Destinations& dest);

// What the replacement process is told to do.
struct HandoverPlan {
  int64_t pid = 0;
  std::string executable;
  std::vector<std::string> args;
  std::string package_dir;
  std::string cleanup_dir;
  Destinations dest;
};
std::string PlanToJSON(const HandoverPlan& plan);
base::Result<HandoverPlan> PlanFromJSON(std::string_view text);
// Waits until the process pid has ended; after grace it is killed and waited for.
void WaitForProcessGone(pid_t pid, std::chrono::milliseconds grace);
// The replacement process's work short of executing the service: wait, install, clean up.
// Returns the argument list to execute and the result to report ("installed" or "failed: ...").
struct HandoverOutcome {
  std::vector<std::string> argv;
  std::string result;
};
HandoverOutcome PerformHandover(const HandoverPlan& plan, std::chrono::milliseconds grace);

// The Windows form of the replacement process: its PowerShell arguments and script.
std::string PowerShellQuote(std::string_view s);
std::string WindowsReplacementScript(int64_t pid, const HandoverPlan& plan);
std::vector<std::string> WindowsReplacementArgs(const std::string& script);

}  // namespace velnor::update::internal
