// The update service against a release host on 127.0.0.1: checks and their states, the
// refusals of a run, and a whole command-line run into a temporary install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "lib/base/files.h"
#include "lib/base/ids.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"
#include "server/internal/update/testing/release_server.h"
#include "server/internal/update/update.h"
#include "testing/testutil/eventually.h"

namespace velnor::update {
namespace {

using testing::ArchiveEntry;
using ::testing::HasSubstr;

constexpr char kRepo[] = "tobrik/velnor";
// The path FetchRawText asks for: the raw base, the repository, the branch main and the file name.
const std::string kNotes = "/raw/tobrik/velnor/main/release-notes.md";

// Each test gets its own server, signing key and temporary directory. The installed program is a
// file with the text "old binary", so reading exe_ shows whether a run replaced it.
class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    auto d = base::TempDir::Create("velnor-update-svc-");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // The file name matters: the test with "velnor-old" shows that an executable of another name
    // cannot be updated.
    exe_ = dir_->path() + "/portable/velnor";
    ASSERT_TRUE(base::MkdirAll(dir_->path() + "/portable"));
    ASSERT_TRUE(base::WriteFile(exe_, "old binary", 0755));
  }
  // No request_shutdown is given, so a run started by TriggerUpdate cannot hand over, while
  // InstallLatest works as usual.
  std::unique_ptr<Updater> New(std::string current, std::string exe = "") {
    return Updater::New({.repo = kRepo,
                         .current = std::move(current),
                         .executable = exe.empty() ? exe_ : exe,
                         .settings = testing::SettingsFor(server_, key_)});
  }
  // A release archive whose package holds a new binary and a web tree.
  std::string Archive(const std::string& tag) {
    const std::string path = dir_->path() + "/" + tag + ".tar.gz";
    // The entries sit below one directory named after the tag, which is what FindPackageDir has to
    // find after unpacking.
    EXPECT_TRUE(testing::WriteArchive(
        path, {{"velnor_" + tag + "/", "", ArchiveEntry::Kind::kDir, 0755},
               {"velnor_" + tag + "/velnor", "binary " + tag, ArchiveEntry::Kind::kFile, 0755},
               {"velnor_" + tag + "/web/index.html", "web " + tag}}));
    return path;
  }
  testing::ReleaseServer server_;
  testing::SigningKey key_;
  std::optional<base::TempDir> dir_;
  std::string exe_;
};

// One good check is followed by two that fail in different ways, by notes without a usable heading
// and by a 404. Neither failure may take back the release already found.
TEST_F(UpdateService, ACheckFillsTheReleaseAndAFailedOneKeepsIt) {
  server_.Set(kNotes, "# Velnor 1.2.0\nfixes\n# Velnor 1.1.0\nolder\n");
  auto svc = New("v1.1.0");
  std::vector<std::string> seen;
  // The listener is added after New, so the first "idle" is not in the list.
  svc->AddListener([&seen](const Status& s) { seen.push_back(s.status); });
  Status s = svc->GetStatus();
  EXPECT_EQ(s.status, "idle");
  EXPECT_TRUE(s.auto_update_supported);
  EXPECT_TRUE(s.last_checked_at.IsZero());

  svc->CheckNow(base::Background());
  s = svc->GetStatus();
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.current_version, "v1.1.0");
  EXPECT_EQ(s.latest_version, "1.2.0");
  // The name keeps the tag's "v", while latest_version above has lost it.
  EXPECT_EQ(s.release_name, "v1.2.0");
  // The body stops before the heading of 1.1.0, so older releases are not shown.
  EXPECT_EQ(s.release_body, "# Velnor 1.2.0\nfixes");
  EXPECT_EQ(s.release_url, server_.BaseURL() + "/web/tobrik/velnor/releases/tag/v1.2.0");
  EXPECT_TRUE(s.has_update);
  EXPECT_FALSE(s.last_checked_at.IsZero());
  EXPECT_EQ(server_.UserAgents().back(), "velnor-update-checker");

  // Notes without a version heading: logged, the state stays "available".
  server_.Set(kNotes, "# velnor 1.3.0\n");
  base::CaptureLogs(true);
  svc->CheckNow(base::Background());
  EXPECT_THAT(base::TakeCapturedLogs(),
              HasSubstr("[update] check.error repo=tobrik/velnor current=v1.1.0 err=release check "
                        "failed: no version found in release-notes.md"));
  base::CaptureLogs(false);
  EXPECT_EQ(svc->GetStatus().status, "available");
  EXPECT_EQ(svc->GetStatus().latest_version, "1.2.0");

  // Here the status is at fault and not the text. The state must survive this in the same way.
  server_.Set(kNotes, "missing", 404);
  svc->CheckNow(base::Background());
  EXPECT_EQ(svc->GetStatus().status, "available");
  // Three checks give three calls. The failed ones changed nothing but the time of the last check,
  // and the listeners are told all the same.
  EXPECT_EQ(seen, (std::vector<std::string>{"available", "available", "available"}));
}

// Goes through three reasons why nothing can be installed: settings that are not the test
// server's, an executable with the wrong name, and a version that is already the latest.
TEST_F(UpdateService, AnUnsupportedInstallSaysWhyAndNothingNewIsNoUpdate) {
  server_.Set(kNotes, "# Velnor 1.0.0\n");
  auto plain = Updater::New({.repo = kRepo, .current = "dev", .executable = exe_});
  plain->CheckNow(base::Background());
  Status s = plain->GetStatus();
  EXPECT_EQ(s.status, "idle");  // the build's release host is not this one
  // The message depends on the key the tests are built with, so it is compared only when there is
  // none.
  if (base::TrimSpace(Settings::FromBuild().public_key).empty()) {
    EXPECT_EQ(s.message,
              "Auto update is unavailable because the release verification public key is not "
              "configured.");
  }

  // An unsupported install still learns about the release. The refusal comes with TriggerUpdate
  // and repeats the message of the state.
  auto other = New("dev", dir_->path() + "/velnor-old");
  other->CheckNow(base::Background());
  s = other->GetStatus();
  EXPECT_EQ(s.status, "available");
  EXPECT_TRUE(s.has_update);
  EXPECT_FALSE(s.auto_update_supported);
  EXPECT_EQ(s.message, "Auto update is only available for velnor release binaries.");
  EXPECT_EQ(other->TriggerUpdate(base::Background()).error().Message(),
            "Auto update is only available for velnor release binaries.");

  // Refused before the first check as well as after it: at first nothing is known, and then the
  // latest version equals the running one.
  auto none = New("v1.0.0");
  EXPECT_EQ(none->TriggerUpdate(base::Background()).error().Message(), "no update available");
  none->CheckNow(base::Background());
  EXPECT_EQ(none->GetStatus().status, "idle");
  EXPECT_EQ(none->TriggerUpdate(base::Background()).error().Message(), "no update available");
}

// Four callers compete for one run. That run passes download, verification and unpacking and fails
// only at the hand-over, which shows that a failed run lets go of its claim.
TEST_F(UpdateService, AServerRunWithoutAHandOverFailsAndCanStartAgain) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  ASSERT_TRUE(testing::Publish(server_, key_, kRepo, "2.0.0", Archive("v2.0.0")));
  auto svc = New("v1.0.0");  // no request_shutdown: a server run cannot hand over
  svc->CheckNow(base::Background());
  // The run holds at "installing" until every caller has tried: a run that had already failed
  // would rightly let a slow caller start another. (The callers see the state too, when they
  // are refused: only the run's own thread holds.)
  std::latch all_tried(4);
  // Set to true in the four caller threads and left false in the run's thread. A caller that
  // waited in the listener would not reach its count_down, and the latch would stay closed.
  static thread_local bool caller = false;
  svc->AddListener([&](const Status& s) {
    if (s.status == "installing" && !caller) all_tried.wait();
  });
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      caller = true;
      base::Status st = svc->TriggerUpdate(base::Background());
      if (st) {
        ++started;
      } else if (st.error().Message() == "update already in progress") {
        ++refused;
      }
      // Counted after the attempt has returned, so the run goes on only once all four answers are
      // fixed.
      all_tried.count_down();
    });
  }
  for (auto& t : callers) t.join();
  // The claim is made under the lock, so one caller wins whatever the order of the threads.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  ASSERT_TRUE(testutil::Eventually([&] { return svc->GetStatus().status == "failed"; }));
  // This error comes from RestartInstalledBinary, after the state had already moved on to
  // "restarting".
  EXPECT_EQ(svc->GetStatus().message, "service restart unavailable");
  EXPECT_EQ(*base::ReadFile(exe_), "old binary");
  // Nothing of the run is left in the temporary directory.
  EXPECT_TRUE(svc->TriggerUpdate(base::Background()));
  // TriggerUpdate has set "downloading" before it returns, so the "failed" seen here belongs to
  // the second run. The latch is open by now and does not hold that run.
  ASSERT_TRUE(testutil::Eventually([&] { return svc->GetStatus().status == "failed"; }));
}

// The manifest still comes from the release host while the asset comes from the relay. The
// fallback thus changes where the bytes come from, but not what they are checked against.
TEST_F(UpdateService, ACommandLineRunInstallsInProcessThroughTheFallbackWhenNeeded) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  auto asset = testing::Publish(server_, key_, kRepo, "2.0.0", Archive("v2.0.0"));
  ASSERT_TRUE(asset);
  // The release host loses the asset; the maker's download service has it.
  const std::string on_host = "/web/tobrik/velnor/releases/download/v2.0.0/" + *asset;
  auto bytes = base::ReadFile(dir_->path() + "/v2.0.0.tar.gz");
  // Removes the asset only; Publish's manifest stays where it is.
  server_.Remove(on_host);
  server_.Set("/relay/velnor-downloads/" + *asset, *bytes);

  std::vector<std::string> lines;
  auto svc = New("v1.0.0");
  svc->AddListener([&lines](const Status& s) { lines.push_back(s.status + ":" + s.message); });
  base::CaptureLogs(true);
  RunResult r = svc->InstallLatest(base::Background());
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.status.status, "installed");
  EXPECT_EQ(r.status.message, "Update installed. Restart Velnor to use the new version.");
  // The log keeps the reason of the first failure, which a successful fallback would otherwise
  // hide.
  EXPECT_THAT(logs, HasSubstr("[update] download.github_failed asset=" + *asset +
                              " err=download failed: 404 Not Found fallback=" + server_.BaseURL() +
                              "/relay/velnor-downloads/" + *asset));
  EXPECT_EQ(*base::ReadFile(exe_), "binary v2.0.0");
  // The web tree from the package is installed beside the executable.
  EXPECT_EQ(*base::ReadFile(dir_->path() + "/portable/web/index.html"), "web v2.0.0");
  // The first entry has an empty message because the release is published before the run is
  // claimed. "restarting" does not appear, since this run installs in its own process.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "available:", "downloading:Downloading update...",
                       "installing:Installing update...",
                       "installed:Update installed. Restart Velnor to use the new version."}));

  // Both sources failing: one error naming both.
  server_.Remove("/relay/velnor-downloads/" + *asset);
  // The first half installed a new binary, so the old text is put back to show that the failing
  // run leaves it alone.
  ASSERT_TRUE(base::WriteFile(exe_, "old binary", 0755));
  auto again = New("v1.0.0");
  r = again->InstallLatest(base::Background());
  ASSERT_TRUE(r.error);
  // Each source keeps its own reason, so a reader can see that both answered 404.
  EXPECT_EQ(r.error.Message(),
            "download failed from GitHub (download failed: 404 Not Found) and relay fallback "
            "(download failed: 404 Not Found)");
  EXPECT_EQ(r.status.status, "failed");
  EXPECT_EQ(*base::ReadFile(exe_), "old binary");
}

// Each case breaks one step of InstallUpdate and expects the message of that step, with the old
// binary still in place.
TEST_F(UpdateService, ARunStopsAtTheFirstFaultOfTheReleaseItDownloads) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  const std::string dir = "/web/tobrik/velnor/releases/download/v2.0.0/";
  const std::string name = "velnor_v2.0.0_linux_" + std::string(internal::AssetArch()) + ".tar.gz";
  auto bytes = base::ReadFile(Archive("v2.0.0"));
  ASSERT_TRUE(bytes);
  const std::string digest = base::SHA256Hex(*bytes);
  const int64_t size = static_cast<int64_t>(bytes->size());
  // A second, valid key: its signature is well formed but does not belong to the key in the
  // settings.
  testing::SigningKey stranger;
  struct Case {
    const char* name;
    std::string manifest;
    std::string asset;
    std::string want;
  };
  // The size given in the manifest decides which check is reached. With size + 1 the download
  // stays under its limit and the size comparison fails. With 0 there is no size to compare, so
  // the altered asset gets as far as the digest. The last manifest is 4194305 bytes long, one over
  // the limit, and is refused before its signature is looked at.
  const Case cases[] = {
      {"manifest signed by another key",
       testing::SignedEnvelope(stranger, testing::ManifestPayload("v2.0.0", name, digest, size)),
       *bytes, "release manifest signature verification failed"},
      {"asset one byte off",
       testing::SignedEnvelope(key_, testing::ManifestPayload("v2.0.0", name, digest, size + 1)),
       *bytes,
       "downloaded artifact size mismatch: got " + std::to_string(size) + " want " +
           std::to_string(size + 1)},
      {"asset altered",
       testing::SignedEnvelope(key_, testing::ManifestPayload("v2.0.0", name, digest, 0)),
       *bytes + "x", "downloaded artifact sha256 verification failed"},
      {"manifest for another asset",
       testing::SignedEnvelope(key_, testing::ManifestPayload("v2.0.0", "other", digest, 0)),
       *bytes, "release manifest missing artifact: " + name},
      {"manifest too big", std::string((4 << 20) + 1, ' '), *bytes,
       "download exceeds size limit: 4194304 bytes"},
  };
  for (const Case& c : cases) {
    // Both paths are overwritten in each round, so no case sees the files of the one before.
    server_.Set(dir + "velnor_v2.0.0_manifest.json", c.manifest);
    server_.Set(dir + name, c.asset);
    // A new service for each case starts again from "idle", without the failure of the last one.
    auto svc = New("v1.0.0");
    RunResult r = svc->InstallLatest(base::Background());
    EXPECT_EQ(r.error ? r.error.Message() : "", c.want) << c.name;
    EXPECT_EQ(r.status.status, "failed") << c.name;
    EXPECT_EQ(r.status.message, c.want) << c.name;
    EXPECT_EQ(*base::ReadFile(exe_), "old binary") << c.name;
  }
}

// A build without the release key (or with one that does not decode) could install no release:
// it asks the release host nothing, neither at start nor later, and both ways in say why.
TEST_F(UpdateService, ABuildWithoutTheKeyAsksTheReleaseHostNothing) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  ASSERT_TRUE(testing::Publish(server_, key_, kRepo, "2.0.0", Archive("v2.0.0")));
  const std::string why =
      "Auto update is unavailable because the release verification public key is not "
      "configured.";
  // An empty key, a blank one and one that is not base64 all have to be treated the same way.
  for (const char* key : {"", " ", "not base64!"}) {
    SCOPED_TRACE(key);
    Settings settings = testing::SettingsFor(server_, key_);
    settings.public_key = key;
    auto svc = Updater::New({.repo = kRepo,
                             .current = "v1.0.0",
                             .executable = exe_,
                             .check_interval = std::chrono::milliseconds(1),
                             .settings = settings});
    // Start needs a context that can be cancelled, because Close joins the checker thread and does
    // not cancel that context itself.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    svc->Start(ctx);
    svc->CheckNow(base::Background());
    RunResult r = svc->InstallLatest(base::Background());
    EXPECT_EQ(r.error ? r.error.Message() : "", why);
    // The refusal is the settled state of such a build, so it stays "idle" with a message and does
    // not become "failed".
    EXPECT_EQ(r.status.status, "idle");
    EXPECT_FALSE(r.status.auto_update_supported);
    EXPECT_EQ(svc->TriggerUpdate(base::Background()).error().Message(), why);
    cancel();
    svc->Close();
    // Counted after Close has joined the threads, so no late request can slip past the test.
    EXPECT_THAT(server_.Requests(), ::testing::IsEmpty());
  }
  EXPECT_EQ(*base::ReadFile(exe_), "old binary");
}

// A refusal is never release notes, also when its page fills the notes' limit.
TEST_F(UpdateService, ARefusalThatFillsTheNotesLimitIsAFailedCheck) {
  server_.Set(kNotes, "# Velnor 9.0.0\n" + std::string(2 << 20, 'x'), 503);
  auto svc = New("v1.0.0");
  base::CaptureLogs(true);
  svc->CheckNow(base::Background());
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  // The status comes from the head saved in on_response, as the stopped transfer returns no
  // response of its own.
  EXPECT_THAT(logs, HasSubstr("err=raw file fetch failed: 503 Service Unavailable"));
  EXPECT_EQ(svc->GetStatus().status, "idle");
  EXPECT_EQ(svc->GetStatus().latest_version, "");
  EXPECT_FALSE(svc->GetStatus().has_update);
}

// A hostile release host whose asset never ends: the download stops at the size the signed
// manifest gives, and the run leaves nothing in the temporary directory.
TEST_F(UpdateService, AnAssetThatNeverEndsStopsAtItsManifestSizeAndLeavesNothing) {
  auto asset = testing::Publish(server_, key_, kRepo, "2.0.0", Archive("v2.0.0"));
  ASSERT_TRUE(asset);
  // The size of the published archive is also the download limit, as the expected message below
  // shows.
  const uint64_t size = base::ReadFile(dir_->path() + "/v2.0.0.tar.gz")->size();
  server_.SetEndless("/web/tobrik/velnor/releases/download/v2.0.0/" + *asset);
  server_.SetEndless("/relay/velnor-downloads/" + *asset);
  const std::string tmp = dir_->path() + "/tmp";
  ASSERT_TRUE(base::MkdirAll(tmp));
  const char* old_tmp = ::getenv("TMPDIR");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string saved_tmp = old_tmp != nullptr ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto svc = New("v1.0.0");
  RunResult r = svc->InstallLatest(base::Background());
  // Restored before the checks below, so that a failing assertion cannot leave the variable
  // changed for later tests.
  if (saved_tmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  }
  const std::string limit = "download exceeds size limit: " + std::to_string(size) + " bytes";
  EXPECT_EQ(r.error ? r.error.Message() : "",
            "download failed from GitHub (" + limit + ") and relay fallback (" + limit + ")");
  EXPECT_EQ(r.status.status, "failed");
  // The partly written archive lay in the run's own directory, which the cleanup in InstallUpdate
  // removes on failure.
  EXPECT_THAT(*base::ReadDir(tmp), ::testing::IsEmpty());
  EXPECT_EQ(*base::ReadFile(exe_), "old binary");
  // What the host got out before the client stopped reading: socket buffers, not the disk.
  std::printf("endless asset: %llu bytes sent for an asset of %llu bytes\n",
              static_cast<unsigned long long>(server_.EndlessBytesSent()),
              static_cast<unsigned long long>(size));
  // Each of the two attempts may cost the asset's size plus 64 MiB of data already on its way.
  EXPECT_LT(server_.EndlessBytesSent(), 2 * (size + (64ull << 20)));
}

// The staged copies that an installation cut short left beside the destinations go when the
// service starts; other files there stay.
TEST_F(UpdateService, AStartRemovesTheCopiesAnInterruptedInstallLeft) {
  const std::string p = dir_->path() + "/portable/";
  ASSERT_TRUE(base::WriteFile(p + "velnor.velnor-new-0a1b2c3d4e5f", "half", 0755));
  // A staged copy can be a directory with content, so the removal has to take the whole tree.
  ASSERT_TRUE(base::MkdirAll(p + "web.velnor-new-abcdef012345/assets"));
  ASSERT_TRUE(base::WriteFile(p + "web.velnor-new-abcdef012345/assets/x.js", "x"));
  ASSERT_TRUE(base::WriteFile(p + "agents.json.velnor-new-ffffffffffff", "{}"));
  ASSERT_TRUE(base::WriteFile(p + "velnor.velnor-new-notes", "mine"));
  ASSERT_TRUE(base::WriteFile(p + "velnor.bak", "mine"));
  base::CaptureLogs(true);
  // Creating the service is enough; neither Start nor a check is needed.
  auto svc = New("v1.0.0");
  const std::string logs = base::TakeCapturedLogs();
  base::CaptureLogs(false);
  auto entries = base::ReadDir(p);
  ASSERT_TRUE(entries);
  std::vector<std::string> left;
  for (const base::FileInfo& e : *entries) left.push_back(e.name);
  // "velnor" is the installed program from SetUp. The name ending in "notes" stays because that is
  // not a hex suffix.
  EXPECT_THAT(left,
              ::testing::UnorderedElementsAre("velnor", "velnor.velnor-new-notes", "velnor.bak"));
  EXPECT_THAT(logs,
              HasSubstr("[update] stale.removed path=" + p + "velnor.velnor-new-0a1b2c3d4e5f"));
}

// The check runs in the middle of the installation, from inside a listener. This works because
// UpdateStatus calls listeners after it has released its lock.
TEST_F(UpdateService, ACheckDuringARunKeepsTheRunningStateAndUpdatesTheRelease) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  ASSERT_TRUE(testing::Publish(server_, key_, kRepo, "2.0.0", Archive("v2.0.0")));
  auto svc = New("v1.0.0");
  bool checked = false;
  Status during;
  svc->AddListener([&](const Status& s) {
    if (s.status != "installing" || checked) return;
    // Set before the check, since CheckNow calls this listener again while the state is still
    // "installing" and would otherwise recurse without end.
    checked = true;
    // The notes move on while the archive is being unpacked.
    server_.Set(kNotes, "# Velnor 2.1.0\nnewer\n");
    svc->CheckNow(base::Background());
    during = svc->GetStatus();
  });
  RunResult r = svc->InstallLatest(base::Background());
  ASSERT_TRUE(checked);
  EXPECT_EQ(during.status, "installing");
  EXPECT_EQ(during.message, "Installing update...");
  // The release fields already show 2.1.0 while the run is still installing 2.0.0.
  EXPECT_EQ(during.latest_version, "2.1.0");
  EXPECT_EQ(during.release_body, "# Velnor 2.1.0\nnewer");
  // The run had fetched its release and manifest before the notes changed, so it finishes
  // undisturbed.
  EXPECT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.status.status, "installed");
}

// "installed" is reported to a process that already runs the new version, so the check finds
// nothing newer. Without the exception in CheckNow the state would fall back to "idle" right away.
TEST_F(UpdateService, AHandOverReportIsTheFirstStateAndInstalledStaysUntilSomethingNewer) {
  server_.Set(kNotes, "# Velnor 2.0.0\n");
  auto svc = Updater::New({.repo = kRepo,
                           .current = "v2.0.0",
                           .executable = exe_,
                           .settings = testing::SettingsFor(server_, key_),
                           .handover_result = "installed"});
  EXPECT_EQ(svc->GetStatus().status, "installed");
  svc->CheckNow(base::Background());
  EXPECT_EQ(svc->GetStatus().status, "installed");
  EXPECT_EQ(svc->GetStatus().message, "Update installed.");
  // A newer release ends the report, and the user sees the next update offered.
  server_.Set(kNotes, "# Velnor 2.1.0\n");
  svc->CheckNow(base::Background());
  EXPECT_EQ(svc->GetStatus().status, "available");

  auto failed = Updater::New({.repo = kRepo,
                              .current = "v1.0.0",
                              .executable = exe_,
                              .settings = testing::SettingsFor(server_, key_),
                              .handover_result = "failed: rename a b: no space left on device"});
  EXPECT_EQ(failed->GetStatus().status, "failed");
  // The prefix "failed: " is gone, while the colon inside the reason itself is kept.
  EXPECT_EQ(failed->GetStatus().message, "rename a b: no space left on device");
}

}  // namespace
}  // namespace velnor::update
