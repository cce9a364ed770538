// Session names: the fallback name taken from the first message, and the short title that a
// naming agent writes for a long first message in a pooled agent session of its own, outside
// the root.
#include <mutex>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "server/internal/agent/shells.h"
#include "server/internal/usecase/internal/internal.h"
#include "server/internal/usecase/service.h"

namespace velnor::usecase {
namespace {

constexpr base::Duration kSessionNameTimeout = std::chrono::seconds(30);
constexpr int64_t kSessionNameMinScore = 12;
// How much of the naming agent's reply is read: a title is far shorter, and an agent that
// answers at length must not make a name, a list page or the memory as long as its answer.
constexpr size_t kSessionNameReplyMax = 4096;
// The longest name in characters, for the fallback name and a suggested one alike.
constexpr size_t kSessionNameMaxRunes = 60;

std::string joinFields(std::string_view text) { return base::JoinStrings(base::Fields(text), " "); }

// A name longer than the limit: its first characters and "...".
std::string capSessionName(std::string name) {
  if (base::RuneCount(name) <= kSessionNameMaxRunes) return name;
  return std::string(base::TruncateRunes(name, kSessionNameMaxRunes)) + "...";
}

// The runes of s as their byte ranges; an invalid byte is a rune of its own.
std::vector<std::string_view> splitRunes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    base::DecodeRune(s, i, &len);
    out.push_back(s.substr(i, len));
  }
  return out;
}

bool isSessionNameTokenRune(int32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9');
}

// The Unicode punctuation categories (P*) over the blocks titles are written in: ASCII,
// Latin-1, general punctuation, CJK symbols and the full-width forms.
bool isPunctRune(int32_t r) {
  if (r < 0x80) {
    return (r >= 0x21 && r <= 0x2F && r != 0x24 && r != 0x2B) ||
           (r >= 0x3A && r <= 0x40 && r != 0x3C && r != 0x3D && r != 0x3E) ||
           (r >= 0x5B && r <= 0x5D) || r == 0x5F || r == 0x7B || r == 0x7D;
  }
  switch (r) {
    case 0xA1:
    case 0xA7:
    case 0xAB:
    case 0xB6:
    case 0xB7:
    case 0xBB:
    case 0xBF:
    case 0x30FB:
    case 0xFF3F:
    case 0xFF5B:
    case 0xFF5D:
      return true;
    default:
      break;
  }
  if (r >= 0x2010 && r <= 0x2027) return true;
  if (r >= 0x2030 && r <= 0x205E) return r != 0x2044 && r != 0x2052;
  if ((r >= 0x3001 && r <= 0x3003) || (r >= 0x3008 && r <= 0x3011)) return true;
  if (r >= 0x3014 && r <= 0x301F) return true;
  if (r >= 0xFF01 && r <= 0xFF0F) return r != 0xFF04 && r != 0xFF0B;
  if (r >= 0xFF1A && r <= 0xFF20) return r != 0xFF1C && r != 0xFF1D && r != 0xFF1E;
  if ((r >= 0xFF3B && r <= 0xFF3D) || (r >= 0xFF5F && r <= 0xFF65)) return true;
  return false;
}

bool inSet(std::string_view rune, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (s == rune) return true;
  }
  return false;
}

// Trims runes of the set from the front (front) or the back.
std::string trimRunes(std::string_view text, std::initializer_list<std::string_view> set,
                      bool front) {
  auto runes = splitRunes(text);
  size_t b = 0, e = runes.size();
  if (front) {
    while (b < e && inSet(runes[b], set)) ++b;
  }
  while (e > b && inSet(runes[e - 1], set)) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) out += runes[i];
  return out;
}

}  // namespace

namespace internal {

std::string NormalizeSessionNameCandidate(std::string_view text) {
  std::string s = joinFields(text);
  s = trimRunes(s, {"\"", "'", "`", "\u201c", "\u201d", "\u2018", "\u2019"}, true);
  s = base::Trimmed(s);
  return trimRunes(
      s, {".", ",", ";", ":", "!", "?", "\uff0c", "\u3002", "\uff1b", "\uff1a", "\uff01", "\uff1f"},
      false);
}

int64_t SessionNameScore(std::string_view text) {
  int64_t count = 0, run = 0;
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const int32_t r = base::DecodeRune(text, i, &len);
    if (isSessionNameTokenRune(r)) {
      ++run;
      continue;
    }
    if (run > 0) {
      ++count;
      run = 0;
    }
    if (!base::IsUnicodeSpace(r) && !isPunctRune(r)) ++count;
  }
  if (run > 0) ++count;
  return count;
}

std::string BuildSessionNamePrompt(std::string_view message) {
  std::string p =
      "Generate a concise session title for the user's first message.\n"
      "Rules:\n"
      "- Reply with the title only.\n"
      "- Single line only.\n"
      "- No quotes.\n"
      "- No trailing punctuation.\n"
      "- Keep it under 18 Chinese characters or 8 English words.\n"
      "\n"
      "User message:\n";
  p += NormalizeSessionNameCandidate(message);
  return base::Trimmed(p);
}

}  // namespace internal

namespace {

// Asks the naming agent once in a pooled session of its own, closed again on every way out.
base::Result<std::string> sessionNameRunner(const base::Context& ctx, agent::Pool* pool,
                                            const std::string& key, const std::string& agent_in,
                                            const std::string& model, const std::string& message) {
  const std::string agent = base::Trimmed(agent_in);
  if (agent.empty() || pool == nullptr) return std::string();
  VELNOR_ASSIGN_OR_RETURN(std::string work_dir, agent::EnsureStableWorkDir("title-rename", agent));
  const std::string pool_key = internal::AgentPoolSessionKey("name-" + key, agent);
  VELNOR_ASSIGN_OR_RETURN(
      agent::SessionPtr s,
      pool->GetOrCreate(ctx, agent::OpenSessionInput{.session_key = pool_key,
                                                     .agent_name = agent,
                                                     .model = base::Trimmed(model),
                                                     .root_path = work_dir}));
  struct CloseOnExit {
    agent::Pool* pool;
    const std::string& key;
    ~CloseOnExit() { pool->Close(key); }
  } close_on_exit{pool, pool_key};
  auto reply = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  s->OnUpdate([reply, mu](const agent::types::EventType& type, const std::string&,
                          const agent::types::EventData& data) {
    if (type != agent::types::kEventMessageChunk) return;
    if (const auto* chunk = std::get_if<agent::types::MessageChunk>(&data)) {
      std::lock_guard lock(*mu);
      if (reply->size() >= kSessionNameReplyMax) return;
      const std::string_view room =
          std::string_view(chunk->content).substr(0, kSessionNameReplyMax - reply->size());
      // A character cut by the bound is left out whole.
      reply->append(room.substr(
          0, room.size() < chunk->content.size() ? base::WholeUTF8Prefix(room) : room.size()));
    }
  });
  VELNOR_RETURN_IF_ERROR(s->SendMessage(ctx, internal::BuildSessionNamePrompt(message)));
  std::lock_guard lock(*mu);
  return *reply;
}

}  // namespace

std::string BuildFallbackSessionName(std::string_view message) {
  return capSessionName(joinFields(message));
}

base::Result<session::SessionPtr> Service::SuggestSessionName(
    const base::Context& ctx, const std::string& root_id_in, const std::string& key_in,
    const std::string& agent_in, const std::string& model_in, const std::string& message) {
  VELNOR_RETURN_IF_ERROR(EnsureRegistry());
  const std::string root_id = base::Trimmed(root_id_in), key = base::Trimmed(key_in);
  if (root_id.empty() || key.empty()) return session::SessionPtr();
  std::string agent = base::Trimmed(agent_in), model = base::Trimmed(model_in);
  if (preferences::Store* prefs = registry_->GetPreferences()) {
    preferences::SessionNamingDefaults d = prefs->SessionNamingDefaults();
    if (d.disabled) return session::SessionPtr();
    if (!base::Trimmed(d.agent).empty()) {
      agent = base::Trimmed(d.agent);
      model = base::Trimmed(d.model);
    }
  }
  if (agent.empty() || internal::SessionNameScore(internal::NormalizeSessionNameCandidate(
                           message)) < kSessionNameMinScore) {
    return session::SessionPtr();
  }
  VELNOR_ASSIGN_OR_RETURN(auto store, registry_->GetSessionManager(root_id));
  VELNOR_ASSIGN_OR_RETURN(session::SessionPtr s, store->Get(ctx, key));
  const std::string fallback = BuildFallbackSessionName(message);
  if (base::Trimmed(s->name) != fallback)
    return session::SessionPtr();  // the user named it already
  agent::Pool* pool = registry_->GetAgentPool();
  if (pool == nullptr) return session::SessionPtr();
  VELNOR_RETURN_IF_ERROR(store->Root().RootDir());

  auto [run_ctx, cancel] = base::WithTimeout(ctx, kSessionNameTimeout);
  auto reply = sessionNameRunner(run_ctx, pool, key, agent, model, message);
  cancel();
  if (!reply) {
    base::Logf("[session-name] suggest.error root=%s session=%s agent=%s model=%q err=%v", root_id,
               key, agent, model, reply.error());
    return session::SessionPtr();
  }
  const std::string name = capSessionName(internal::NormalizeSessionNameCandidate(*reply));
  if (name.empty() || name == fallback) return session::SessionPtr();
  // The user may have named the session while the agent answered: rename only while the name
  // is still the fallback, checked under the store's lock.
  auto renamed = store->RenameIfNameIs(ctx, key, fallback, name);
  if (!renamed) {
    base::Logf("[session-name] rename.error root=%s session=%s err=%v", root_id, key,
               renamed.error());
    return renamed;
  }
  if (*renamed == nullptr) return session::SessionPtr();
  base::Logf("[session-name] rename.done root=%s session=%s name=%q", root_id, key,
             base::LogValue(name));
  return renamed;
}

}  // namespace velnor::usecase
