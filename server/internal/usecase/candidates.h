// Completion candidates of the composer: the candidate record, the source interface, the
// registry that holds one source per kind, the shared matching, ordering and cut, and the five
// sources (files of the root, skills, slash commands, saved prompts, shell commands).
#pragma once

#include <boost/json/fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/errors.h"
#include "server/internal/agent/types/status.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::agent {
class Pool;
}  // namespace velnor::agent

namespace velnor::usecase {

class PromptStore;

// "file", "skill", "slash_command", "prompt", "command".
using CandidateType = std::string;
inline constexpr std::string_view kCandidateFile = "file";
inline constexpr std::string_view kCandidateSkill = "skill";
inline constexpr std::string_view kCandidateSlashCommand = "slash_command";
inline constexpr std::string_view kCandidatePrompt = "prompt";
inline constexpr std::string_view kCandidateCommand = "command";

// Most candidates a source answers.
inline constexpr size_t kCandidateLimit = 10;

// "candidate registry not configured", "candidate provider not found".
extern const base::Error kErrCandidateRegistryNotConfigured;
extern const base::Error kErrCandidateProviderNotFound;

// One completion candidate: what is inserted (a root-relative path, a skill or command name, a
// prompt's text, a shell command) and what explains it.
struct CandidateItem {
  CandidateType type;
  std::string name;
  std::string description;  // left out of the JSON when empty
  friend bool operator==(const CandidateItem&, const CandidateItem&) = default;
};
// {"type", "name", "description" (left out when empty)}.
boost::json::value ToJson(const CandidateItem& v);

// One source of candidates. Search may block on the disk; it ends with ctx.
class CandidateProvider {
 public:
  virtual ~CandidateProvider() = default;
  // The root is empty for "prompt".
  virtual base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                          const fs::RootInfo& root,
                                                          const std::string& agent,
                                                          const std::string& query) = 0;
  virtual CandidateType Type() const = 0;
};

// The sources by candidate type. Filled once, then only read (any number of threads).
class CandidateRegistry {
 public:
  // Stores the provider under the type, replacing an earlier one; a null provider is ignored.
  void Register(const CandidateType& type, std::shared_ptr<CandidateProvider> provider);
  // The provider's answer as it is; "candidate provider not found" when none is registered.
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const CandidateType& type,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) const;

 private:
  std::map<CandidateType, std::shared_ptr<CandidateProvider>, std::less<>> providers_;
};

// The duplicate key of a name: lower-cased, then trimmed.
std::string NormalizeCandidateName(std::string_view name);
// An empty query matches everything; otherwise the lower-cased name holds the query (which the
// caller has lower-cased and trimmed).
bool MatchesCandidateName(std::string_view name, std::string_view query);
// Orders in place: names that begin with the query first, then shorter names, then byte order.
void SortCandidateItems(std::vector<CandidateItem>& items, std::string_view query);
// The first kCandidateLimit items.
std::vector<CandidateItem> LimitCandidateItems(std::vector<CandidateItem> items);
// SortCandidateItems then LimitCandidateItems, without ordering more than the first ten.
std::vector<CandidateItem> SortAndLimitCandidateItems(std::vector<CandidateItem> items,
                                                      std::string_view query);

// ---- the sources ----

// Files of the root (hidden entries, node_modules, dist, build and coverage left out), found by
// walking the whole tree on every request.
class FileCandidateProvider final : public CandidateProvider {
 public:
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) override;
  CandidateType Type() const override { return std::string(kCandidateFile); }
};

// Whether a root-relative "/" path is left out of the file candidates.
bool ShouldIgnoreCandidatePath(std::string_view rel);

// Skills of the agent's skill directories in the user's home and in the root.
class SkillCandidateProvider final : public CandidateProvider {
 public:
  // home_dir: the user's home; empty leaves the home directories out.
  explicit SkillCandidateProvider(std::string home_dir) : home_dir_(std::move(home_dir)) {}
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) override;
  CandidateType Type() const override { return std::string(kCandidateSkill); }

 private:
  std::string home_dir_;
};

// The skill directories scanned for an agent, in order (home_dir and root_dir may be empty).
std::vector<std::string> SkillScanDirs(std::string_view agent, std::string_view home_dir,
                                       std::string_view root_dir);
// The chosen version directory of a Codex plugin ("local" first, else the greatest version).
std::optional<std::string> ActiveCodexPluginVersion(const std::string& plugin_dir);
// <0, 0, >0: dotted numbers compare by segment, other names byte-wise.
int CompareCodexPluginVersions(std::string_view a, std::string_view b);
// The "description" of a SKILL.md's front matter; empty when there is none.
std::string ReadSkillDescription(const std::string& skill_file);

// An agent's status as the prober knows it; nullopt for an agent it does not list.
using AgentStatusFunc = std::function<std::optional<agent::types::Status>(const std::string&)>;

// The built-in slash commands and those the prober lists for the agent.
class SlashCommandCandidateProvider final : public CandidateProvider {
 public:
  explicit SlashCommandCandidateProvider(AgentStatusFunc get_status)
      : get_status_(std::move(get_status)) {}
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) override;
  CandidateType Type() const override { return std::string(kCandidateSlashCommand); }

 private:
  AgentStatusFunc get_status_;
};
std::shared_ptr<SlashCommandCandidateProvider> NewSlashCommandCandidateProvider(
    AgentStatusFunc get_status);

// The saved prompts, newest first.
class PromptCandidateProvider final : public CandidateProvider {
 public:
  explicit PromptCandidateProvider(std::shared_ptr<PromptStore> store) : store_(std::move(store)) {}
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) override;
  CandidateType Type() const override { return std::string(kCandidatePrompt); }

 private:
  std::shared_ptr<PromptStore> store_;
};
std::shared_ptr<PromptCandidateProvider> NewPromptCandidateProvider(
    std::shared_ptr<PromptStore> store);

// The shell whose own history the command source searches.
struct ShellHistorySpec {
  std::string command;
};
using ShellSourceFunc = std::function<ShellHistorySpec()>;
// The merged search of the root's recorded commands and the shell's history: the store of the
// root, the root id, the query, the limit and the shell's command.
using CommandSearchFunc = std::function<base::Result<std::vector<CandidateItem>>(
    const base::Context& ctx, const std::shared_ptr<session::Manager>& store,
    const std::string& root_id, const std::string& query, int limit, const std::string& shell)>;

// Earlier command lines of the root and of the user's shell.
class CommandCandidateProvider final : public CandidateProvider {
 public:
  // An empty search answers no candidates.
  CommandCandidateProvider(config::Environment env, ShellSourceFunc shell_source,
                           CommandSearchFunc search)
      : env_(std::move(env)), shell_source_(std::move(shell_source)), search_(std::move(search)) {}
  base::Result<std::vector<CandidateItem>> Search(const base::Context& ctx,
                                                  const fs::RootInfo& root,
                                                  const std::string& agent,
                                                  const std::string& query) override;
  CandidateType Type() const override { return std::string(kCandidateCommand); }

 private:
  config::Environment env_;
  ShellSourceFunc shell_source_;
  CommandSearchFunc search_;
};
std::shared_ptr<CommandCandidateProvider> NewCommandCandidateProvider(config::Environment env,
                                                                      ShellSourceFunc shell_source,
                                                                      CommandSearchFunc search);

// The command of the shell that the pool's configured shell list resolves to; empty without a
// pool or when none resolves.
ShellSourceFunc ConfiguredShellSource(const agent::Pool* pool);
// The root's recorded commands merged with the shell's own history.
CommandSearchFunc CommandHistorySearch(config::Environment env);

// What the application context builds its completion registry from.
struct CandidateSources {
  config::Environment env;
  AgentStatusFunc agent_status;      // may be empty
  ShellSourceFunc shell_source;      // may be empty
  CommandSearchFunc command_search;  // may be empty
};
// The registry with the five sources; "prompt" is left out when its store cannot be made.
std::shared_ptr<CandidateRegistry> NewDefaultCandidateRegistry(CandidateSources sources);

}  // namespace velnor::usecase
