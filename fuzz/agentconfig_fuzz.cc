// The agent configuration writers' text edits over any file content: the lenient JSON reader's
// normalisation, the Codex and Kimi TOML edits and the YAML reader and writer must not crash,
// and the edits always end the file with their own entry and one line feed.
#include <boost/json.hpp>

#include <cstdlib>

#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "server/internal/agent/agentconfig/codex_toml.h"
#include "server/internal/agent/agentconfig/lenient.h"
#include "server/internal/agent/agentconfig/writers.h"

namespace velnor::fuzz {

namespace ac = agent::agentconfig;

int FuzzOne(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  (void)base::json::Parse(ac::NormalizeJSONLikeConfig(text));

  const ac::Provider p{.name = "Fuzz \"P\"",
                       .base_url = "http://127.0.0.1:1/",
                       .api_key = "k",
                       .models = std::vector<std::string>{"m"}};
  const std::string merged = ac::MergeCodexAPIProviderConfig(text, p);
  if (merged.find("experimental_bearer_token = \"k\"") == std::string::npos) std::abort();
  const std::string kimi = ac::PlaceKimiProviderBlock(text, p);
  if (kimi.find(ac::KimiProviderBlock(p)) == std::string::npos) std::abort();
  if (!ac::ReplaceManagedBlock(text, "B", "<", ">").ends_with("B\n")) std::abort();

  if (auto yaml = ac::DecodeYAMLMap(text)) {
    auto encoded = ac::EncodeYAMLMap(*yaml);
    if (!encoded) std::abort();
  }
  return 0;
}

}  // namespace velnor::fuzz
