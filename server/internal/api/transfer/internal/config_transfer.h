// Configuration transfer: the archive that carries chosen parts of the user's configuration
// (preferences, prompts, templates, providers and their keys, agent backups, the agents file,
// projects, relay services, the Quillet token) from one installation to another, its export,
// its import, the bounded file readers and path rules both share, and the staged writer that
// replaces every file of an import or none.
#pragma once

#include <sys/types.h>

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "server/internal/api/transfer/recover.h"
#include "server/internal/config/environment.h"

namespace velnor::kanban {
class TemplateStore;
}  // namespace velnor::kanban
namespace velnor::preferences {
class Store;
}  // namespace velnor::preferences

namespace velnor::api {

inline constexpr std::string_view kConfigArchiveFormat = "velnor-user-config";
inline constexpr int64_t kConfigArchiveVersion = 1;

// Limits in bytes.
inline constexpr uint64_t kExportRequestLimit = 65536;
inline constexpr uint64_t kImportRequestLimit = 33554432;
inline constexpr uint64_t kTransferFileLimit = 33554432;
inline constexpr uint64_t kTransferBackupFilesLimit = 25100288;
inline constexpr uint64_t kConfigArchiveLimit = 33488896;

// The twelve category keys, in the order the archive documents them.
const std::vector<std::string>& TransferCategories();
bool IsTransferCategory(std::string_view key);
// The environment variable names whose values are treated as secrets: those holding KEY,
// TOKEN, SECRET or PASSWORD in any letter case.
bool IsKeyLikeEnvName(std::string_view name);

struct ConfigArchive {
  std::string format;
  int64_t version = 0;
  std::string created_at;
  std::string platform;
  std::map<std::string, base::json::Value> sections;  // category key to its section
  base::json::Value browser;                          // absent unless given
};
// The archive's JSON: sections with their keys in byte order, browser left out when absent.
boost::json::value ConfigArchiveJson(const ConfigArchive& a);
// Its compact text.
std::string EncodeConfigArchive(const ConfigArchive& a);

// The preference keys a category carries (sorted); none for the other categories.
const std::vector<std::string_view>& PreferenceCategoryKeys(std::string_view category);
// An environment line "NAME=value" whose name is key-like.
bool IsKeyLikeEnvLine(std::string_view line);
// Removes the key-like members of every agent's "env" in an agents document.
void DropKeyLikeAgentEnv(boost::json::value& doc);
// A relay service as relay-services.json and the archive hold it.
boost::json::value LocalServiceJson(std::string_view slug, std::string_view name,
                                    std::string_view local_url, bool enabled);

// ---- reading and path rules ----

// Strict archive JSON: "null configuration is not allowed" for null (white space around it
// included), the parser's text for bad JSON, "invalid trailing configuration data" when
// anything but white space follows the first value.
base::Result<base::json::Value> ParseTransfer(std::string_view bytes);
// "json: unknown field \"k\"" for the first member of o that keys does not name; o must be an
// object ("json: cannot unmarshal <kind> into value of type <what>").
base::Status CheckTransferKeys(const base::json::Value& o, std::string_view what,
                               std::initializer_list<std::string_view> keys);
// One file of at most kTransferFileLimit bytes: a missing file keeps its not-found error;
// "configuration file is not a regular file or exceeds 32 MB", "configuration file exceeds
// 32 MB" when it grew while read.
base::Result<std::string> ReadTransferBytes(std::string_view path);
// ReadTransferBytes parsed as JSON; a missing file gives nullopt.
base::Result<std::optional<base::json::Value>> ReadTransferJSON(std::string_view path);
// Not empty, ".", "..", and holding none of "/", "\", ":" and NUL.
bool ValidTransferSegment(std::string_view s);
// backup_path is the id, "/" and one valid segment.
bool ValidTransferBackupPath(std::string_view id, std::string_view backup_path);
// target lies at or below base, and neither base nor anything between it and the target is a
// symbolic link: "invalid configuration destination", "configuration destination must not be
// a symlink", or the status error of a step.
base::Status CheckTransferPath(std::string_view base, std::string_view target);

// ---- staged writes ----

// Test hook: called before each destination is written (in byte order of the paths); an error
// stands for that write's failure.
struct TransferWriteHooks {
  std::function<base::Status(const std::string& path)> before_write;
};

// The files of an import once written, until Commit keeps them or Rollback (or the destructor)
// puts back what every destination held. A crash before Commit has the same effect at the next
// start (RecoverTransferImport).
class StagedTransfer {
 public:
  explicit StagedTransfer(std::string journal_path);
  StagedTransfer(StagedTransfer&& other) noexcept;
  StagedTransfer& operator=(StagedTransfer&&) = delete;
  ~StagedTransfer();
  // The new files stand: the journal is marked done, then the kept old contents go.
  base::Status Commit();
  // Every destination back as it was (content and mode), newest first; new ones removed.
  base::Status Rollback();

 private:
  std::string journal_path_;  // empty once committed or rolled back, or when nothing was written
};

// Checks every destination (against state_dir, or against its own directory when it lies
// outside), keeps what each holds (also of the files in also_kept, which the caller writes
// itself afterwards), records all of it in a synced journal in state_dir, then replaces the
// destinations one by one (mode 0600). A failed write puts everything back.
base::Result<StagedTransfer> WriteTransferFiles(std::string_view state_dir,
                                                const std::map<std::string, std::string>& files,
                                                const TransferWriteHooks* hooks = nullptr,
                                                const std::vector<std::string>& also_kept = {});
// Replaces one file through a synced temporary sibling (its directory made 0700 when missing)
// with the given permission bits.
base::Status AtomicTransferWrite(std::string_view path, std::string_view data, mode_t mode);
// ---- export and import ----

// What a transfer reads and writes besides the files of env's state directory and home.
struct TransferServices {
  const config::Environment* env = nullptr;  // null: no application context
  preferences::Store* prefs = nullptr;
  kanban::TemplateStore* templates = nullptr;
};

// The one process-wide lock that keeps exports and imports apart; taken before the provider
// registry's lock.
std::mutex& TransferMutex();

// The archive of the categories in list order. Takes the provider registry's lock.
base::Result<ConfigArchive> ExportConfig(const TransferServices& svc,
                                         const std::vector<std::string>& categories);
struct ImportResult {
  bool restart_required = false;
  // The stored secrets that an archive without the keys category left in place, each as
  // "<category>/<agent or backup id>/<variable>".
  std::vector<std::string> kept_secrets;
};
// Applies the listed categories of the archive. Takes the provider registry's lock. Every file
// goes through WriteTransferFiles (hooks passed on); a failed preference merge rolls them back.
// Without the keys category, the key-like variables stored for agents and backups that the
// archive brings without them are kept.
base::Result<ImportResult> ImportConfig(const TransferServices& svc,
                                        const std::vector<std::string>& categories,
                                        const ConfigArchive& archive,
                                        const TransferWriteHooks* hooks = nullptr);
// The archive of an import request's "archive" member, strictly read.
base::Result<ConfigArchive> ConfigArchiveFromJson(const base::json::Value& v);

}  // namespace velnor::api
