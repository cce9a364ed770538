// The completion registry, the shared matching and ordering of candidates, the search use case,
// and the sources that need no walk of the disk (slash commands, saved prompts, commands).
#include "server/internal/usecase/candidates.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "lib/base/json.h"
#include "lib/base/strings.h"
#include "server/internal/commandexec/commandexec.h"
#include "server/internal/commandexec/history.h"
#include "server/internal/usecase/internal/command_turn.h"
#include "server/internal/usecase/prompts.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {

namespace bj = boost::json;

// Answers completion queries by sending each to the provider registered for its type.
// Service::SearchCandidates checks the request, resolves the root where one is needed and asks the
// registry; a skill search also asks for slash commands and merges the two lists. Providers that
// match names here share one matching rule and one order, both of which work on a lower-cased,
// trimmed query. NewDefaultCandidateRegistry wires the providers to their sources, and a source
// that is absent gives an empty list or leaves its type unregistered.
const base::Error kErrCandidateRegistryNotConfigured =
    base::NewError("candidate registry not configured");
const base::Error kErrCandidateProviderNotFound = base::NewError("candidate provider not found");

namespace {

const base::Error kErrInvalidCandidateType = base::NewError("invalid candidate type");
const base::Error kErrSkillAgentRequired = base::NewError("agent required for skill candidates");

// SearchCandidates refuses a type that is not listed here, even if a provider is registered for
// it, so a new type has to be added in both places.
bool ValidCandidateType(std::string_view t) {
  return t == kCandidateFile || t == kCandidateSkill || t == kCandidateSlashCommand ||
         t == kCandidatePrompt || t == kCandidateCommand;
}

// Whether a comes before b for the lower-cased, trimmed query.
bool CandidateLess(const CandidateItem& a, const CandidateItem& b, std::string_view query) {
  // A name that starts with the query wins over a shorter one that only contains it: for "re",
  // "review" comes before "core". After that shorter names come first, and equal lengths are
  // ordered by bytes. An empty query skips the prefix rule.
  if (!query.empty()) {
    const bool ap = base::ToLower(a.name).starts_with(query);
    const bool bp = base::ToLower(b.name).starts_with(query);
    if (ap != bp) return ap;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// Slash commands first, so that one hides a skill of the same name.
std::vector<CandidateItem> MergePreferSlash(std::vector<CandidateItem> slash,
                                            std::vector<CandidateItem> skills,
                                            std::string_view query) {
  std::vector<CandidateItem> out;
  std::set<std::string> seen;
  auto keep = [&](std::vector<CandidateItem>& from) {
    for (CandidateItem& it : from) {
      std::string key = NormalizeCandidateName(it.name);
      // Names are compared trimmed and in lower case, so the skill "Review" is dropped when a
      // slash command "review" was kept before it. Duplicates within one list go the same way, and
      // blank names are left out.
      if (key.empty() || !seen.insert(std::move(key)).second) continue;
      out.push_back(std::move(it));
    }
  };
  keep(slash);
  keep(skills);
  return SortAndLimitCandidateItems(std::move(out), query);
}

}  // namespace

bj::value ToJson(const CandidateItem& v) {
  bj::object o;
  o["type"] = v.type;
  o["name"] = v.name;
  // The key is absent when there is no description, which is the case for saved prompts.
  base::json::PutIfNotEmpty(o, "description", v.description);
  return o;
}

// ---- registry ----

void CandidateRegistry::Register(const CandidateType& type,
                                 std::shared_ptr<CandidateProvider> provider) {
  // A null provider is ignored and leaves an earlier registration in place; otherwise the last one
  // registered for a type replaces the one before.
  if (provider) providers_[type] = std::move(provider);
}

base::Result<std::vector<CandidateItem>> CandidateRegistry::Search(const base::Context& ctx,
                                                                   const CandidateType& type,
                                                                   const fs::RootInfo& root,
                                                                   const std::string& agent,
                                                                   const std::string& query) const {
  auto it = providers_.find(type);
  if (it == providers_.end()) return base::Unexpected(kErrCandidateProviderNotFound);
  return it->second->Search(ctx, root, agent, query);
}

// ---- matching and ordering ----

std::string NormalizeCandidateName(std::string_view name) {
  return base::Trimmed(base::ToLower(name));
}

// Only the name is lower-cased here. The caller must pass the query in lower case and trimmed, or
// "Pl" would not find "plan".
bool MatchesCandidateName(std::string_view name, std::string_view query) {
  if (query.empty()) return true;
  return base::ToLower(name).find(query) != std::string::npos;
}

void SortCandidateItems(std::vector<CandidateItem>& items, std::string_view query) {
  const std::string q = base::Trimmed(base::ToLower(query));
  std::sort(items.begin(), items.end(),
            [&](const CandidateItem& a, const CandidateItem& b) { return CandidateLess(a, b, q); });
}

// Keeps the front of the list in the order given, so the items must be sorted beforehand if the
// best ones are to survive.
std::vector<CandidateItem> LimitCandidateItems(std::vector<CandidateItem> items) {
  if (items.size() > kCandidateLimit) items.resize(kCandidateLimit);
  return items;
}

std::vector<CandidateItem> SortAndLimitCandidateItems(std::vector<CandidateItem> items,
                                                      std::string_view query) {
  const std::string q = base::Trimmed(base::ToLower(query));
  // The minimum keeps the middle iterator within the list when there are fewer items than the
  // limit.
  const size_t n = std::min(items.size(), kCandidateLimit);
  // Only the first n places are put in order, because the rest is cut off right after; this spares
  // sorting a long list in full.
  std::partial_sort(
      items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(),
      [&](const CandidateItem& a, const CandidateItem& b) { return CandidateLess(a, b, q); });
  items.resize(n);
  return items;
}

// ---- the use case ----

base::Result<std::vector<CandidateItem>> Service::SearchCandidates(const base::Context& ctx,
                                                                   const std::string& root_id,
                                                                   const std::string& type,
                                                                   const std::string& query,
                                                                   const std::string& agent) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  if (!ValidCandidateType(type)) return base::Unexpected(kErrInvalidCandidateType);
  // A skill search needs the agent as well, because it also fetches that agent's slash commands.
  if ((type == kCandidateSkill || type == kCandidateSlashCommand) &&
      base::TrimSpace(agent).empty()) {
    return base::Unexpected(kErrSkillAgentRequired);
  }
  fs::RootInfo root;
  // Saved prompts do not belong to a root, so root_id is not looked up and an unknown one does no
  // harm; the provider gets a default root, which it ignores.
  if (type != kCandidatePrompt) {
    VELNOR_ASSIGN_OR_RETURN(root, registry_->GetRoot(root_id));
  }
  CandidateRegistry* candidates = registry_->GetCandidateRegistry();
  if (candidates == nullptr) return base::Unexpected(kErrCandidateRegistryNotConfigured);
  if (type != kCandidateSkill) return candidates->Search(ctx, type, root, agent, query);
  VELNOR_ASSIGN_OR_RETURN(std::vector<CandidateItem> skills,
                          candidates->Search(ctx, type, root, agent, query));
  // An error from this second search fails the whole skill search, even though the skills were
  // already found.
  VELNOR_ASSIGN_OR_RETURN(
      std::vector<CandidateItem> slash,
      candidates->Search(ctx, std::string(kCandidateSlashCommand), root, agent, query));
  return MergePreferSlash(std::move(slash), std::move(skills), query);
}

// ---- slash commands ----

base::Result<std::vector<CandidateItem>> SlashCommandCandidateProvider::Search(
    const base::Context& ctx, const fs::RootInfo&, const std::string& agent_name,
    const std::string& query) {
  std::vector<CandidateItem> out;
  // Without a status source the list is empty, and the built-in commands below are not offered
  // either.
  if (!get_status_) return out;
  const std::string q = base::Trimmed(base::ToLower(query));
  const std::string agent = base::Trimmed(agent_name);
  auto builtin = [&](std::string_view name, std::string_view description) {
    if (MatchesCandidateName(name, q)) {
      out.push_back(
          {std::string(kCandidateSlashCommand), std::string(name), std::string(description)});
    }
  };
  builtin("plan", "open Plan mode");
  if (agent == "codex") {
    builtin("status", "show Codex status");
    builtin("login", "sign in to ChatGPT");
  }
  // An agent with no status still gets the built-in commands that match.
  if (std::optional<agent::types::Status> st = get_status_(agent)) {
    for (const agent::types::CommandInfo& c : st->commands) {
      if (base::Error err = ctx.Err()) return base::Unexpected(err);
      std::string name = base::Trimmed(c.name);
      // "plan" is already offered as a built-in, so an agent that reports it too would make it
      // appear twice.
      if (name.empty() || name == "plan" || !MatchesCandidateName(name, q)) continue;
      out.push_back(
          {std::string(kCandidateSlashCommand), std::move(name), base::Trimmed(c.description)});
    }
  }
  return SortAndLimitCandidateItems(std::move(out), q);
}

std::shared_ptr<SlashCommandCandidateProvider> NewSlashCommandCandidateProvider(
    AgentStatusFunc get_status) {
  return std::make_shared<SlashCommandCandidateProvider>(std::move(get_status));
}

// ---- saved prompts ----

base::Result<std::vector<CandidateItem>> PromptCandidateProvider::Search(const base::Context& ctx,
                                                                         const fs::RootInfo&,
                                                                         const std::string&,
                                                                         const std::string& query) {
  std::vector<CandidateItem> out;
  if (!store_) return out;
  // The store does the matching and the limiting, and its order is kept: prompts are not sorted
  // again by length or prefix as command names are.
  VELNOR_ASSIGN_OR_RETURN(std::vector<std::string> found,
                          store_->Search(ctx, query, static_cast<int>(kCandidateLimit)));
  out.reserve(found.size());
  for (std::string& text : found)
    out.push_back({std::string(kCandidatePrompt), std::move(text), ""});
  return out;
}

std::shared_ptr<PromptCandidateProvider> NewPromptCandidateProvider(
    std::shared_ptr<PromptStore> store) {
  return std::make_shared<PromptCandidateProvider>(std::move(store));
}

// ---- commands ----

base::Result<std::vector<CandidateItem>> CommandCandidateProvider::Search(
    const base::Context& ctx, const fs::RootInfo& root, const std::string&,
    const std::string& query) {
  if (!search_) return std::vector<CandidateItem>{};
  // A manager is made for each search, because the root is known only from the request. The shell
  // is likewise asked for anew each time and is blank when there is no source.
  std::shared_ptr<session::Manager> store = session::NewManager(root, env_);
  const std::string shell = shell_source_ ? shell_source_().command : std::string();
  return search_(ctx, store, root.id, query, static_cast<int>(kCandidateLimit), shell);
}

std::shared_ptr<CommandCandidateProvider> NewCommandCandidateProvider(config::Environment env,
                                                                      ShellSourceFunc shell_source,
                                                                      CommandSearchFunc search) {
  return std::make_shared<CommandCandidateProvider>(std::move(env), std::move(shell_source),
                                                    std::move(search));
}

ShellSourceFunc ConfiguredShellSource(const agent::Pool* pool) {
  // The closure keeps the bare pool pointer, so the pool must outlive the returned function. The
  // shell is resolved when the function is called, and a failed resolution gives a blank command.
  return [pool] {
    auto [spec, ok] = commandexec::ResolveConfiguredShell(internal::PoolShells(pool));
    return ShellHistorySpec{ok ? spec.command : std::string()};
  };
}

CommandSearchFunc CommandHistorySearch(config::Environment env) {
  // The environment is moved into the closure, so the returned function does not depend on the
  // caller's copy.
  return [env = std::move(env)](
             const base::Context& ctx, const std::shared_ptr<session::Manager>& store,
             const std::string& root_id, const std::string& query, int limit,
             const std::string& shell) -> base::Result<std::vector<CandidateItem>> {
    VELNOR_ASSIGN_OR_RETURN(auto found, commandexec::SearchCommandCandidates(
                                            ctx, store.get(), root_id, query, limit, shell, env));
    std::vector<CandidateItem> out;
    out.reserve(found.size());
    for (commandexec::CommandCandidate& c : found) {
      out.push_back({.type = std::move(c.type),
                     .name = std::move(c.name),
                     .description = std::move(c.description)});
    }
    return out;
  };
}

// ---- the default registry ----

std::shared_ptr<CandidateRegistry> NewDefaultCandidateRegistry(CandidateSources sources) {
  auto reg = std::make_shared<CandidateRegistry>();
  reg->Register(std::string(kCandidateFile), std::make_shared<FileCandidateProvider>());
  // A missing home directory is passed on as an empty path, and the provider is registered all the
  // same.
  reg->Register(std::string(kCandidateSkill),
                std::make_shared<SkillCandidateProvider>(sources.env.HomeDir().value_or("")));
  reg->Register(std::string(kCandidateSlashCommand),
                NewSlashCommandCandidateProvider(std::move(sources.agent_status)));
  // If the prompt store cannot be made, the type stays unregistered, so a prompt search answers
  // with kErrCandidateProviderNotFound while the other types keep working.
  if (auto store = NewPromptStore(sources.env)) {
    reg->Register(std::string(kCandidatePrompt), NewPromptCandidateProvider(std::move(*store)));
  }
  // sources.env is passed without a move, unlike the functions beside it, because several
  // providers here are built from it.
  reg->Register(std::string(kCandidateCommand),
                NewCommandCandidateProvider(sources.env, std::move(sources.shell_source),
                                            std::move(sources.command_search)));
  return reg;
}

}  // namespace velnor::usecase
