// The update service: the state and its listeners, the release check loop, and the update run
// (download, verification, unpacking, then the in-process installation or the hand-over to a
// replacement process).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/log.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "lib/base/timer.h"
#include "lib/net/http_client.h"
#include "lib/platform/dirs.h"
#include "lib/platform/process.h"
#include "server/internal/update/internal/update_internal.h"
#include "server/internal/update/update.h"

namespace velnor::update {

using internal::ReleaseAsset;
using internal::ReleaseInfo;
using internal::ReleaseManifest;

namespace {

// One client serves the short checks and the whole archive download, so this limit has to fit the
// longest of them. Cancelling the context is what ends a request earlier.
constexpr std::chrono::seconds kClientTimeout{600};
// The two limits act differently. Notes past 1 MiB are cut and still used, while a manifest past 4
// MiB (4194304 bytes) is an error, because a cut manifest could not be verified.
constexpr size_t kNotesLimit = 1 << 20;
constexpr size_t kManifestLimit = 4 << 20;
constexpr char kNotesFile[] = "release-notes.md";

// These are the states in which a run owns the status: Refusal turns a second run away and
// CheckNow leaves the status alone. A new state set by InstallUpdate has to be added here too.
bool Running(const std::string& s) {
  return s == "downloading" || s == "installing" || s == "restarting";
}

// Gives "404 Not Found", or just "404" when the answer carried no reason text.
std::string StatusLine(const net::ClientResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : std::to_string(r.status) + " " + r.reason;
}

bool OK(const net::ClientResponse& r) { return r.status >= 200 && r.status <= 299; }

// A stop of the body that is no failure: the limit of a text that is cut silently.
const base::Error kStopBody = base::NewError("body limit reached");

// write() may take fewer bytes than it was given, so the loop goes on with the rest: of 10 bytes
// with 4 taken, the next call gets the other 6. An interrupted call is repeated, and empty data
// succeeds without a call.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Unexpected(base::PathErr("write", path, errno));
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace

// New fills opts before any thread exists, and the threads then read it without a lock. mu guards
// status and listeners, threads_mu guards the two thread handles, and the network and file work
// runs with neither of them held.
struct Updater::Impl {
  Options opts;
  net::HttpClient client{net::ClientOptions{.timeout = kClientTimeout}};
  mutable std::shared_mutex mu;
  Status status;
  std::vector<std::function<void(const Status&)>> listeners;
  std::mutex threads_mu;
  std::jthread checker;
  std::jthread run;
  // Ends a server run that is still downloading when the service closes (a run that handed
  // over has returned by then).
  base::Context run_ctx;
  base::CancelFunc cancel_run;

  // The answer depends on the executable's path and on the key, so an install can be told about a
  // new release and still be refused the run.
  bool Supported() const {
    return internal::CanAutoUpdate(opts.executable, opts.settings.public_key);
  }
  std::string Unsupported() const {
    return internal::UnsupportedMessage(opts.executable, opts.settings.public_key);
  }
  // Without the key that signs release manifests no release could ever be installed: such a
  // build asks the release host nothing.
  bool KeyConfigured() const {
    return internal::UpdatePublicKey(opts.settings.public_key).has_value();
  }

  // The change runs under the exclusive lock, and the listeners get a copy on the calling thread
  // after the lock is released. A listener may therefore call GetStatus or CheckNow, but the
  // change itself must not call GetStatusCopy or UpdateStatus, as mu is not recursive. Listeners
  // are also called when the change altered nothing.
  void UpdateStatus(const std::function<void(Status&)>& change) {
    Status copy;
    std::vector<std::function<void(const Status&)>> ls;
    {
      std::unique_lock lock(mu);
      change(status);
      copy = status;
      ls = listeners;
    }
    for (const auto& fn : ls) fn(copy);
  }

  // Ends a run in the "failed" state, which is not a running state, so the next trigger may start
  // over. The release fields stay as they were.
  void Fail(const base::Error& err) {
    std::string text = err ? base::Trimmed(err.Message()) : "";
    if (text.empty()) text = "update failed";
    // Logged before UpdateStatus because GetStatusCopy takes mu itself and would deadlock inside
    // the change.
    base::Logf("[update] run.error current=%s latest=%s err=%s", opts.current,
               GetStatusCopy().latest_version, text);
    UpdateStatus([&](Status& s) {
      s.status = "failed";
      s.message = text;
    });
  }

  // Returns a whole copy, so a caller does not see half of another thread's change.
  Status GetStatusCopy() const {
    std::shared_lock lock(mu);
    return status;
  }

  // Reads a text file from the repository's main branch and keeps at most limit bytes of it.
  // Reaching the limit is a success with cut text, and a limit of 0 means 64 KiB.
  base::Result<std::string> FetchRawText(const base::Context& ctx, std::string_view path,
                                         size_t limit) {
    if (path.starts_with('/')) path.remove_prefix(1);
    if (limit == 0) limit = 64 * 1024;
    net::ClientRequest req;
    req.url = base::Sprintf("%s/%s/main/%s", opts.settings.raw_base, opts.repo, path);
    req.headers.Set("User-Agent", "velnor-update-checker");
    std::string body;
    // When a callback stops the transfer, Do returns an error instead of a response. The head
    // saved here is then the only record of the status.
    std::optional<net::ClientResponse> head;
    req.on_response = [&](const net::ClientResponse& r) -> base::Status {
      head = r;
      // A refusal is a refusal however long its page: its body is never release notes.
      if (!OK(r)) return base::Unexpected(kStopBody);
      return {};
    };
    req.on_body = [&](std::string_view piece) -> base::Status {
      // The size of body stays at or below limit, so the subtraction cannot wrap. With limit 10
      // and 8 bytes held, a piece of 5 adds 2 bytes and the transfer stops.
      body.append(piece.substr(0, limit - body.size()));
      if (body.size() >= limit) return base::Unexpected(kStopBody);
      return {};
    };
    auto resp = client.Do(ctx, req);
    // An error other than the deliberate stop is a real transport failure and is passed on.
    if (!resp && !(base::Is(resp.error(), kStopBody))) return base::Unexpected(resp.error());
    if (resp) head = *resp;
    // Both kinds of stop arrive here, and the saved status tells them apart: a 200 that was cut
    // counts as good text, while a 503 becomes the error "raw file fetch failed: 503 Service
    // Unavailable".
    if (!head || !OK(*head)) {
      return base::Unexpected(base::Errorf("raw file fetch failed: %s",
                                           head ? StatusLine(*head) : std::string("no answer")));
    }
    return body;
  }

  // Unlike FetchRawText, this treats too long a body as an error, since a cut result would be
  // useless to the caller. Here a limit of 0 means no limit at all.
  base::Result<std::string> FetchURL(const base::Context& ctx, const std::string& url,
                                     size_t limit) {
    net::ClientRequest req;
    req.url = url;
    req.headers.Set("User-Agent", "velnor-updater");
    std::string body;
    bool too_big = false;
    int status = 0;
    req.on_response = [&](const net::ClientResponse& r) -> base::Status {
      status = r.status;
      return {};
    };
    req.on_body = [&](std::string_view piece) -> base::Status {
      // The page of a refused request is dropped, so a long 404 page is reported as a 404 and not
      // as a size error.
      if (status < 200 || status > 299) return {};
      body.append(piece);
      // A body of exactly limit bytes passes and one byte more fails. The piece is appended before
      // the test, so memory can exceed the limit by one piece.
      if (limit > 0 && body.size() > limit) {
        too_big = true;
        return base::Unexpected(kStopBody);
      }
      return {};
    };
    auto resp = client.Do(ctx, req);
    // Tested before resp, because the stop also makes Do fail and the caller would otherwise read
    // "body limit reached".
    if (too_big) {
      return base::Unexpected(base::Errorf("download exceeds size limit: %d bytes", limit));
    }
    if (!resp) return base::Unexpected(resp.error());
    if (!OK(*resp)) return base::Unexpected(base::Errorf("download failed: %s", StatusLine(*resp)));
    return body;
  }

  // Builds the release record from the notes alone. A first line "# Velnor 1.2.0" gives the tag
  // v1.2.0, and the page and asset addresses follow from that tag by rule. Whether the asset
  // really exists shows only when it is downloaded.
  base::Result<ReleaseInfo> FetchLatestRelease(const base::Context& ctx) {
    VELNOR_ASSIGN_OR_RETURN(std::string notes, FetchRawText(ctx, kNotesFile, kNotesLimit));
    std::optional<std::string> version = internal::ParseReleaseNotesVersion(notes);
    if (!version) {
      return base::Unexpected(
          base::Errorf("release check failed: no version found in %s", kNotesFile));
    }
    ReleaseInfo r;
    r.tag = internal::NormalizeTag(*version);
    r.name = r.tag;
    r.body = internal::LatestReleaseNotesBody(notes);
    r.page_url = base::Sprintf("%s/%s/releases/tag/%s", opts.settings.web_base, opts.repo, r.tag);
    r.assets.push_back(internal::ReleaseAssetForVersion(opts.settings.web_base, opts.repo, r.tag));
    return r;
  }

  // Fetches the manifest that belongs to the version's tag, for v2.0.0 the file
  // velnor_v2.0.0_manifest.json, and returns it only after VerifyManifest has accepted it for that
  // key and tag.
  base::Result<ReleaseManifest> FetchAndVerifyManifest(const base::Context& ctx,
                                                       std::string_view version) {
    // A key that cannot be used ends the call here, before any request is sent.
    VELNOR_RETURN_IF_ERROR(
        base::StatusOf(base::ErrorOf(internal::UpdatePublicKey(opts.settings.public_key))));
    const std::string tag = internal::NormalizeTag(version);
    const std::string url = base::Sprintf("%s/%s/releases/download/%s/velnor_%s_manifest.json",
                                          opts.settings.web_base, opts.repo, tag, tag);
    VELNOR_ASSIGN_OR_RETURN(std::string envelope, FetchURL(ctx, url, kManifestLimit));
    return internal::VerifyManifest(opts.settings.public_key, envelope, tag);
  }

  // Applies a fetched release the way a check does.
  void ApplyRelease(Status& s, const ReleaseInfo& r, bool newer) {
    s.current_version = opts.current;
    // The version is stored without the "v" that the tag and the release name keep: v1.2.0 becomes
    // 1.2.0.
    s.latest_version = internal::NormalizeVersion(r.tag);
    s.release_name = base::Trimmed(r.name);
    s.release_body = base::Trimmed(r.body);
    s.release_url = base::Trimmed(r.page_url);
    // The notes give no publication date, so the field is reset to the empty time.
    s.published_at = base::Time();
    s.last_checked_at = base::Time::Now();
    s.has_update = newer;
    s.auto_update_supported = Supported();
  }

  // Runs on the checker thread and also for direct callers, possibly while an update run is going
  // on. Without a repository or a usable key it returns before it logs, asks the host or touches
  // the state.
  void CheckNow(const base::Context& ctx) {
    if (opts.repo.empty() || !KeyConfigured()) return;
    base::Logf("[update] check.begin repo=%s current=%s", opts.repo, opts.current);
    auto release = FetchLatestRelease(ctx);
    if (!release) {
      base::Logf("[update] check.error repo=%s current=%s err=%v", opts.repo, opts.current,
                 release.error());
      // A failed check records its time but keeps what an earlier one found: a run in progress or
      // a known update leaves its status and release fields untouched.
      UpdateStatus([&](Status& s) {
        s.last_checked_at = base::Time::Now();
        if (Running(s.status) || s.has_update) return;
        s.status = "idle";
        if (!Supported()) s.message = Unsupported();
      });
      return;
    }
    // Both sides are normalized first, so a running "v1.1.0" and a tag "v1.2.0" are compared in
    // the same form.
    const std::string latest = internal::NormalizeVersion(release->tag);
    const std::string running = internal::NormalizeVersion(opts.current);
    const bool newer = internal::IsNewerVersion(latest, running);
    base::Logf("[update] check.result repo=%s current=%s latest=%s has_update=%t", opts.repo,
               running, latest, newer);
    UpdateStatus([&](Status& s) {
      // The release fields are replaced even during a run. The run is not affected, because it
      // works with the version it was given at its start.
      ApplyRelease(s, *release, newer);
      const bool supported = s.auto_update_supported;
      if (!supported) {
        // An unsupported install still gets the status "available" when there is something newer,
        // and this message tells the user why it cannot be installed from here.
        s.message = Unsupported();
      } else if (newer && (s.status.empty() || s.status == "idle" || s.status == "available")) {
        // The message is cleared from a resting state only. After a failed run the text of the
        // failure stays while the status turns to "available".
        s.message.clear();
      }
      // While a run is going on, the status belongs to that run. Overwriting it would also let
      // Refusal admit a second run.
      if (Running(s.status)) return;
      // The state a hand-over reported stays until a newer release appears.
      if (s.status == "installed" && !newer) return;
      s.status = newer ? "available" : "idle";
      if (!newer && supported) s.message.clear();
    });
  }

  // The refusals shared by both ways in; empty when a run may start.
  base::Error Refusal(const Status& s) const {
    // The order decides which reason the caller reads: an unsupported install hears about that
    // first, even if there is also no update. Callers evaluate this inside UpdateStatus, so that
    // the test and the move to "downloading" are one step under the lock.
    if (!s.auto_update_supported) {
      return base::NewError(base::TrimSpace(s.message).empty()
                                ? "auto update is not supported in this install mode"
                                : s.message);
    }
    if (!s.has_update || base::TrimSpace(s.latest_version).empty()) {
      // InstallLatest compares this exact text to tell "nothing to do" from a real refusal, so the
      // two strings have to change together.
      return base::NewError("no update available");
    }
    if (Running(s.status)) return base::NewError("update already in progress");
    return base::Error();
  }

  // Streams url into dest, at most limit bytes: an asset that runs on past the size its
  // manifest gives is refused as soon as it does.
  base::Status DownloadFile(const base::Context& ctx, const std::string& url,
                            const std::string& dest, uint64_t limit) {
    net::ClientRequest req;
    req.url = url;
    req.headers.Set("User-Agent", "velnor-updater");
    // O_TRUNC drops the bytes of an earlier attempt, and O_CLOEXEC keeps the descriptor out of
    // processes started meanwhile.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::Unexpected(base::PathErr("open", dest, errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    int status = 0;
    uint64_t written = 0;
    bool too_big = false;
    req.on_response = [&](const net::ClientResponse& r) -> base::Status {
      status = r.status;
      return {};
    };
    req.on_body = [&](std::string_view piece) -> base::Status {
      if (status < 200 || status > 299) return {};
      // The rule is written <= limit, so the subtraction cannot wrap, whereas adding the piece
      // first could. With limit 100 and 90 bytes written, a piece of 10 is stored and a piece of
      // 11 is refused before any of it reaches the file.
      if (piece.size() > limit - written) {
        too_big = true;
        return base::Unexpected(kStopBody);
      }
      written += piece.size();
      return WriteAll(fd, piece, dest);
    };
    auto resp = client.Do(ctx, req);
    if (too_big) {
      return base::Unexpected(base::Errorf("download exceeds size limit: %d bytes", limit));
    }
    if (!resp) return base::Unexpected(resp.error());
    if (!OK(*resp)) {
      return base::Unexpected(base::Errorf("download failed: %s", StatusLine(*resp)));
    }
    // A file shorter than limit passes here. InstallUpdate compares the size and the digest
    // afterwards.
    return {};
  }

  // Tries the release host first and then the relay, each with the same limit. Any failure of the
  // first attempt leads to the second, including an overrun of the limit.
  base::Status DownloadReleaseAsset(const base::Context& ctx, const std::string& name,
                                    const std::string& raw_url, const std::string& dest,
                                    uint64_t limit) {
    const std::string url = base::Trimmed(raw_url);
    if (url.empty()) {
      return base::Unexpected(base::NewError("release asset download URL unavailable"));
    }
    base::Status first = DownloadFile(ctx, url, dest, limit);
    if (first) return first;
    const std::string fallback = internal::RelayAssetURL(opts.settings.download_base, name);
    // With no other address to try, the first error is returned unchanged, without the text that
    // names both sources.
    if (fallback.empty() || fallback == url) return first;
    base::Logf("[update] download.github_failed asset=%s err=%v fallback=%s", base::TrimSpace(name),
               first.error(), fallback);
    (void)base::RemoveFile(dest);
    base::Status second = DownloadFile(ctx, fallback, dest, limit);
    if (second) return second;
    return base::Unexpected(base::Errorf("download failed from GitHub (%v) and relay fallback (%v)",
                                         first.error(), second.error()));
  }

  // Writes the plan, starts the replacement process and then asks this one to shut down, in that
  // order: the plan must exist before it is read, and a failed start must not stop the service.
  base::Status RestartInstalledBinary(const std::string& package_dir, const std::string& tmp_dir) {
    if (opts.executable.empty()) {
      return base::Unexpected(base::NewError("current executable path unavailable"));
    }
    // Checked before anything is written or started. A replacement started without this callback
    // would wait for a process that nobody asked to end.
    if (!opts.request_shutdown) {
      return base::Unexpected(base::NewError("service restart unavailable"));
    }
    VELNOR_ASSIGN_OR_RETURN(internal::InstallLayout layout,
                            internal::InstallLayoutFor(opts.executable));
    // The plan carries what the other process cannot work out for itself: which process to wait
    // for, how to start the service again, and the directory to remove afterwards.
    internal::HandoverPlan plan{
        .pid = static_cast<int64_t>(::getpid()),
        .executable = opts.executable,
        .args = opts.args,
        .package_dir = package_dir,
        .cleanup_dir = tmp_dir,
        .dest = internal::DestinationPaths(layout, internal::kExecutableName)};
    // Kept in the temporary directory, so the plan disappears together with the package. Mode 0600
    // leaves it to the owner, as it holds the service's arguments.
    const std::string plan_file = base::paths::Join({tmp_dir, "handover.json"});
    VELNOR_RETURN_IF_ERROR(
        base::WriteFileAtomic(plan_file, internal::PlanToJSON(plan), {.mode = 0600}));
    base::Logf("[update] restart.begin exe=%s args=%q", opts.executable, opts.args);
    // The replacement runs from this very executable's image, which the swap does not touch.
    platform::ProcessOptions popts;
    // The first entry is just the name the process shows. The program that runs is given by path
    // below, and the flag sends it into the hand-over instead of a normal start.
    popts.argv = {"velnor", kHandoverFlag, plan_file};
    popts.path = "/proc/self/exe";
    popts.stdin_io = platform::Stdio::Null();
    // The replacement writes to the same output as this process, so its lines continue the same
    // log.
    popts.stdout_io = platform::Stdio::Inherit();
    popts.stderr_io = platform::Stdio::Inherit();
    VELNOR_ASSIGN_OR_RETURN(std::unique_ptr<platform::Process> proc,
                            platform::Process::Start(std::move(popts)));
    base::Logf("[update] restart.handover pid=%d", static_cast<int64_t>(proc->Pid()));
    // The orderly shutdown: turns end and are stored, agents and shells close; the replacement
    // waits for this process to end before it touches any file.
    opts.request_shutdown();
    return {};
  }

  // Does the whole run for both ways in. With restart it ends by handing over to a replacement
  // process, without it the files are installed right here. It sets the progress states, but a
  // failure or the final "installed" is recorded by the caller.
  base::Status InstallUpdate(const base::Context& ctx, const std::string& version, bool restart) {
    // The notes are read again, but the version stays the one the caller claimed. If they have
    // moved from 2.0.0 to 2.1.0 meanwhile, PickAsset finds no 2.0.0 asset and the run ends with an
    // error.
    VELNOR_ASSIGN_OR_RETURN(ReleaseInfo release, FetchLatestRelease(ctx));
    VELNOR_ASSIGN_OR_RETURN(ReleaseAsset asset, internal::PickAsset(version, release));
    // Comes before the download because its entry for the asset supplies the size limit and the
    // digest. A bad manifest ends the run before anything is written to disk.
    VELNOR_ASSIGN_OR_RETURN(ReleaseManifest manifest, FetchAndVerifyManifest(ctx, version));
    VELNOR_ASSIGN_OR_RETURN(internal::ManifestArtifact artifact,
                            manifest.FindArtifact(base::TrimSpace(asset.name)));
    // mkdtemp replaces the six X in place, so the string has to be writable and holds the real
    // path afterwards.
    std::string pattern = base::paths::Join({platform::TempDir(), "velnor-update-XXXXXX"});
    if (::mkdtemp(pattern.data()) == nullptr) {
      return base::Unexpected(base::PathErr("mkdirtemp", pattern, errno));
    }
    const std::string tmp = pattern;
    bool handed_over = false;
    // The members are references, so the destructor sees the value handed_over has at the end. It
    // must be declared after both variables, since locals are destroyed in reverse order. Each
    // early return below relies on it to remove the directory.
    struct Cleanup {
      const std::string& dir;
      const bool& keep;
      ~Cleanup() {
        if (!keep) (void)base::RemoveAll(dir);
      }
    } cleanup{tmp, handed_over};
    // Base drops any directory part of the asset name, which keeps the archive inside the
    // temporary directory.
    const std::string archive = base::paths::Join({tmp, base::paths::Base(asset.name)});
    // A manifest size of 0 means no size is given, and the general maximum applies. The digest is
    // still checked in that case.
    const uint64_t limit =
        artifact.size > 0 ? static_cast<uint64_t>(artifact.size) : internal::kMaxDownloadBytes;
    VELNOR_RETURN_IF_ERROR(
        DownloadReleaseAsset(ctx, asset.name, asset.browser_download_url, archive, limit));
    // Has to come before the unpacking, so that only bytes matching the signed manifest reach the
    // extractor.
    VELNOR_RETURN_IF_ERROR(internal::VerifyFileSHA256(archive, artifact.sha256, artifact.size));
    UpdateStatus([](Status& s) {
      s.status = "installing";
      s.message = "Installing update...";
    });
    const std::string extract = base::paths::Join({tmp, "extract"});
    VELNOR_RETURN_IF_ERROR(base::MkdirAll(extract, 0755));
    VELNOR_RETURN_IF_ERROR(internal::ExtractArchive(archive, extract));
    VELNOR_ASSIGN_OR_RETURN(std::string package, internal::FindPackageDir(extract));
    if (restart) {
      UpdateStatus([](Status& s) {
        s.status = "restarting";
        s.message = "Restarting service...";
      });
      // If this fails, handed_over is still false, so the package and the plan are removed and the
      // caller records the failure over "restarting".
      VELNOR_RETURN_IF_ERROR(RestartInstalledBinary(package, tmp));
      // From here on the replacement needs the package and the plan file, so the cleanup must
      // leave the directory in place.
      handed_over = true;
      return {};
    }
    VELNOR_ASSIGN_OR_RETURN(internal::InstallLayout layout,
                            internal::InstallLayoutFor(opts.executable));
    return internal::InstallPackage(package,
                                    internal::DestinationPaths(layout, internal::kExecutableName));
  }

  // The body of the run thread. After a success it leaves the state at "restarting", since the
  // shutdown has been requested by then.
  void RunUpdate(const base::Context& ctx, const std::string& version) {
    if (auto st = InstallUpdate(ctx, version, true); !st) Fail(st.error());
  }
};

// An empty public_key in the build turns off checks and runs altogether, through KeyConfigured.
Settings Settings::FromBuild() {
  return {.web_base = internal::kBuildWebBase,
          .raw_base = internal::kBuildRawBase,
          .download_base = internal::kBuildDownloadBase,
          .public_key = internal::kBuildPublicKey};
}

// Prepares the options and the first state but sends no request and starts no thread; Start does
// that. It does touch the disk, where it removes leftover staged copies.
std::unique_ptr<Updater> Updater::New(Options opts) {
  auto impl = std::make_unique<Impl>();
  opts.repo = base::Trimmed(opts.repo);
  opts.current = base::Trimmed(opts.current);
  // "dev" does not parse as a version, so any release that does counts as newer.
  if (opts.current.empty()) opts.current = "dev";
  opts.executable = base::Trimmed(opts.executable);
  // Zero or a negative interval would make the check loop run without a pause.
  if (opts.check_interval <= base::Duration::zero()) opts.check_interval = std::chrono::hours(1);
  for (std::string* base : {&opts.settings.web_base, &opts.settings.raw_base}) {
    while (base->ends_with('/')) base->pop_back();
  }
  impl->opts = std::move(opts);
  // Derived from the background context and not from a caller's, so a run outlasts the request
  // that triggered it and ends early only through Close.
  std::tie(impl->run_ctx, impl->cancel_run) = base::WithCancel(base::Background());
  // What an installation cut short (a kill during the swap) left beside its destinations.
  if (auto layout = internal::InstallLayoutFor(impl->opts.executable); layout) {
    for (const std::string& path : internal::RemoveStaleStagedCopies(
             internal::DestinationPaths(*layout, internal::kExecutableName))) {
      base::Logf("[update] stale.removed path=%s", path);
    }
  }
  // Written without the lock, since no other thread knows this object yet.
  Status& s = impl->status;
  s.current_version = impl->opts.current;
  s.status = "idle";
  s.auto_update_supported = impl->Supported();
  if (!s.auto_update_supported) s.message = impl->Unsupported();
  // A replacement process's report about the installation that started this process.
  const std::string& result = impl->opts.handover_result;
  if (result == "installed") {
    s.status = "installed";
    s.message = "Update installed.";
  } else if (result.starts_with("failed: ")) {
    s.status = "failed";
    // Drops the 8 characters of "failed: ". A report in neither form, or an empty one, leaves the
    // state at "idle".
    s.message = result.substr(8);
  }
  return std::unique_ptr<Updater>(new Updater(std::move(impl)));
}

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads hold a bare pointer to Impl, so they have to be joined before impl_ is destroyed.
Updater::~Updater() { Close(); }

Status Updater::GetStatus() const { return impl_->GetStatusCopy(); }

// An empty function is ignored, because calling it in UpdateStatus would throw. A new listener
// hears of later changes only and has to ask GetStatus for the present state.
void Updater::AddListener(std::function<void(const Status&)> fn) {
  if (!fn) return;
  std::unique_lock lock(impl_->mu);
  impl_->listeners.push_back(std::move(fn));
}

// Claims the run and returns at once; the outcome appears in the state. The caller's context is
// unused on purpose, since the run follows run_ctx.
base::Status Updater::TriggerUpdate(const base::Context&) {
  base::Error refusal;
  std::string version;
  // Test and claim happen under one lock, so of several callers at the same moment one sets
  // "downloading" and the others find a run in progress. The version is taken in the same step, so
  // a later check cannot change it for this run.
  impl_->UpdateStatus([&](Status& s) {
    refusal = impl_->Refusal(s);
    if (refusal) return;
    s.status = "downloading";
    s.message = "Downloading update...";
    version = s.latest_version;
  });
  if (refusal) return base::Unexpected(refusal);
  std::lock_guard lock(impl_->threads_mu);
  if (impl_->run.joinable()) impl_->run.join();  // a failed run's thread has ended
  impl_->run = std::jthread(
      [impl = impl_.get(), ctx = impl_->run_ctx, version] { impl->RunUpdate(ctx, version); });
  return {};
}

// Checks once at once and then after each interval, until ctx ends. A second call while the
// checker exists does nothing, and without a repository or a key no thread is started.
void Updater::Start(const base::Context& ctx) {
  if (impl_->opts.repo.empty() || !impl_->KeyConfigured()) return;
  std::lock_guard lock(impl_->threads_mu);
  if (impl_->checker.joinable()) return;
  impl_->checker = std::jthread([impl = impl_.get(), ctx] {
    base::Logf("[update] checker.start repo=%s current=%s interval=%s auto_update_supported=%t",
               impl->opts.repo, impl->opts.current, base::DurationString(impl->opts.check_interval),
               impl->Supported());
    // A check in flight ends with ctx too: the thread is joined at shutdown, and a stalled
    // release host must not hold the shutdown for the client's ten minutes.
    impl->CheckNow(ctx);
    while (!ctx.WaitFor(impl->opts.check_interval)) impl->CheckNow(ctx);
  });
}

void Updater::CheckNow(const base::Context& ctx) { impl_->CheckNow(ctx); }

// Checks and installs on the caller's thread and returns the final state. Having nothing newer is
// a success with an empty error, so callers look at the status to learn whether anything was
// installed.
RunResult Updater::InstallLatest(const base::Context& ctx) {
  Impl& im = *impl_;
  if (!im.KeyConfigured()) {
    // The state already says why (see New).
    Status s = im.GetStatusCopy();
    return {s, base::NewError(s.message)};
  }
  auto release = im.FetchLatestRelease(ctx);
  if (!release) {
    // Unlike a background check, which goes back to "idle", a failed fetch here is recorded as
    // "failed", with the error as the message.
    im.UpdateStatus([&](Status& s) {
      s.last_checked_at = base::Time::Now();
      s.status = "failed";
      s.message = release.error().Message();
    });
    return {im.GetStatusCopy(), release.error()};
  }
  const bool newer = internal::IsNewerVersion(internal::NormalizeVersion(release->tag),
                                              internal::NormalizeVersion(im.opts.current));
  base::Error refusal;
  bool nothing = false;
  std::string version;
  // Published as a change of its own, so listeners see "available" or "idle" with the new release
  // before the claim below.
  im.UpdateStatus([&](Status& s) {
    im.ApplyRelease(s, *release, newer);
    if (s.auto_update_supported) {
      s.message.clear();
      s.status = newer ? "available" : "idle";
    } else {
      s.status = "idle";
      s.message = im.Unsupported();
    }
  });
  // The same test and claim as in TriggerUpdate, except that "no update available" is turned into
  // a result without an error.
  im.UpdateStatus([&](Status& s) {
    refusal = im.Refusal(s);
    if (refusal && s.auto_update_supported && refusal.Message() == "no update available") {
      nothing = true;
      refusal = base::Error();
      return;
    }
    if (refusal) return;
    s.status = "downloading";
    s.message = "Downloading update...";
    version = s.latest_version;
  });
  if (nothing) return {im.GetStatusCopy(), base::Error()};
  if (refusal) return {im.GetStatusCopy(), refusal};
  // Without a restart the files are replaced in place, and the running program goes on with its
  // old image until the user restarts it.
  if (auto st = im.InstallUpdate(ctx, version, false); !st) {
    im.Fail(st.error());
    return {im.GetStatusCopy(), st.error()};
  }
  im.UpdateStatus([](Status& s) {
    s.status = "installed";
    s.message = "Update installed. Restart Velnor to use the new version.";
  });
  return {im.GetStatusCopy(), base::Error()};
}

// The caller must have cancelled the context given to Start, since cancel_run reaches the update
// run but not the checker, and the join would wait for it. A second call finds no threads and
// returns.
void Updater::Close() {
  std::jthread checker, run;
  {
    // The handles are moved out so that the joins below happen without threads_mu.
    std::lock_guard lock(impl_->threads_mu);
    checker = std::move(impl_->checker);
    run = std::move(impl_->run);
  }
  // Must come before the joins, or a run in the middle of a download would hold them up until the
  // transfer ended.
  impl_->cancel_run();
  if (checker.joinable()) checker.join();
  if (run.joinable()) run.join();
}

// A single update for the command line, with an Updater that lives as long as this call. Start is
// not called, so no background check runs beside it.
UpdateResult UpdateNow(const base::Context& ctx, const UpdateOptions& opts) {
  auto exe = platform::ExecutablePath();
  if (!exe) return UpdateResult{.error = exe.error()};
  std::unique_ptr<Updater> svc = Updater::New({.repo = kReleaseRepo,
                                               .current = opts.version,
                                               .executable = *exe,
                                               .args = opts.args,
                                               .check_interval = kCheckInterval,
                                               .settings = opts.settings});
  if (opts.progress) {
    // UpdateStatus copies the listeners for each change, and a string held by value would be
    // copied along and forget the last message. The shared pointer gives the copies one memory.
    auto last = std::make_shared<std::string>();
    svc->AddListener([progress = opts.progress, last](const Status& s) {
      const std::string msg = base::Trimmed(s.message);
      if (msg.empty() || msg == *last) return;
      // Messages of other states, such as a failure, are not progress; the caller gets them in the
      // result.
      if (s.status != "downloading" && s.status != "installing" && s.status != "installed") return;
      *last = msg;
      progress(msg);
    });
  }
  RunResult r = svc->InstallLatest(ctx);
  return UpdateResult{.current_version = r.status.current_version,
                      .latest_version = r.status.latest_version,
                      .has_update = r.status.has_update,
                      .installed = r.status.status == "installed",
                      .message = r.status.message,
                      .error = r.error};
}

}  // namespace velnor::update
