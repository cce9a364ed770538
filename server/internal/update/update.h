// The self-update service: the state the rest of the service reads, the release check against
// the published release notes, the signed manifest check, and the update run that downloads,
// verifies, unpacks and installs a release (in process, or by handing over to a replacement
// process that restarts the service).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "lib/base/time.h"

namespace velnor::update {

// The self-update state, sent as "state" of "app.update".
struct Status {
  std::string current_version;
  std::string latest_version;  // left out of the JSON when empty, as the release fields below
  bool has_update = false;
  std::string status;
  std::string message;
  std::string release_name;
  std::string release_body;
  std::string release_url;
  base::Time published_at;
  base::Time last_checked_at;
  bool auto_update_supported = false;
};

class Service {
 public:
  virtual ~Service() = default;
  // A copy of the current status.
  virtual Status GetStatus() const = 0;
  // Called with every new status, on the updating thread, with no lock of the service held; an
  // empty listener is ignored.
  virtual void AddListener(std::function<void(const Status&)> fn) = 0;
  // Starts an update run on a thread of its own and returns at once; refused with "no update
  // available", "update already in progress" or the reason updating is not supported.
  virtual base::Status TriggerUpdate(const base::Context& ctx) = 0;
};

// Where releases come from and the key that signs their manifests.
struct Settings {
  std::string web_base;       // release pages, assets and manifests ("https://github.com")
  std::string raw_base;       // the release notes file of the main branch
  std::string download_base;  // the maker's fallback for assets; empty for none
  std::string public_key;     // standard base64 of the 32-byte Ed25519 key; blank: none
  // The values this build was configured with.
  static Settings FromBuild();
};

// The release repository both the service and the command line check.
inline constexpr char kReleaseRepo[] = "tobrik/velnor";
inline constexpr std::chrono::seconds kCheckInterval{600};

struct Options {
  std::string repo;               // owner/name; blank means no checks
  std::string current;            // the running version ("v1.4.0"); blank reads as "dev"
  std::string executable;         // absolute path of the running executable
  std::vector<std::string> args;  // the process arguments less the program name
  base::Duration check_interval = kCheckInterval;  // 0 or less: one hour
  Settings settings = Settings::FromBuild();
  // What a replacement process reported to the service it started: "installed", or "failed: "
  // and the failure's text; empty for a plain start.
  std::string handover_result;
  // Ends the service in an orderly way (the start-up's root cancellation); the process then
  // exits, and the replacement process takes over once it has gone. Without it a server run
  // cannot hand over.
  std::function<void()> request_shutdown;
};

// What a command-line run ends with: the final state and the run's error.
struct RunResult {
  Status status;
  base::Error error;
};

class Updater final : public Service {
 public:
  // The state starts "idle"; no network access.
  static std::unique_ptr<Updater> New(Options opts);
  // Close.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  Status GetStatus() const override;
  void AddListener(std::function<void(const Status&)> fn) override;
  base::Status TriggerUpdate(const base::Context& ctx) override;

  // Starts the checker thread (a check at once, then one per interval) until ctx ends; nothing
  // for a blank repository.
  void Start(const base::Context& ctx);
  // One release check on the calling thread.
  void CheckNow(const base::Context& ctx);
  // The command line's run: check, then download, verify and install in this process.
  RunResult InstallLatest(const base::Context& ctx);
  // Stops the checker and waits for it and for a server run that has not handed over.
  void Close();

  struct Impl;

 private:
  explicit Updater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The argument that starts the replacement process in a copy of this executable:
// velnor --internal-update-handover <plan file>.
inline constexpr char kHandoverFlag[] = "--internal-update-handover";
// The environment variable by which the replacement process tells the service it started what
// became of the installation (see Options::handover_result).
inline constexpr char kHandoverResultVar[] = "VELNOR_UPDATE_HANDOVER_RESULT";
// Runs the replacement process of a plan file: waits until the old service has gone, installs
// the new files, and executes the service again (the new one, or the old one when installing
// failed). Returns only when nothing could be started; the exit code then.
int RunHandover(const std::string& plan_file);

// The result of a command-line update (UpdateNow).
struct UpdateResult {
  std::string current_version;
  std::string latest_version;
  bool has_update = false;
  bool installed = false;
  std::string message;
  base::Error error;  // the run's failure; the fields above still tell what was found
};

struct UpdateOptions {
  std::string version;
  std::vector<std::string> args;
  // Progress lines ("Downloading update...", ...); empty for none.
  std::function<void(const std::string&)> progress;
  Settings settings = Settings::FromBuild();
};

// The command line's update: a service of its own for one run over the running executable.
UpdateResult UpdateNow(const base::Context& ctx, const UpdateOptions& opts);

}  // namespace velnor::update
