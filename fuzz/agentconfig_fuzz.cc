// The agent configuration writers' text edits over any file content: the lenient JSON reader's
// normalisation, the Codex and Kimi TOML edits and the YAML reader and writer must not crash,
// and the edits always hold their own entry; a YAML rewrite reads back as it was read.
#include <boost/json.hpp>

#include <cstdlib>

#include "fuzz/driver.h"
#include "lib/base/json.h"
#include "lib/base/strings.h"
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
  // A rewrite writes the plain scalars it kept as they stood: what it writes reads back, with the
  // same value for every key.
  if (auto kept = ac::DecodeYAMLMapToRewrite(text)) {
    auto encoded = ac::EncodeYAMLMap(*kept);
    if (!encoded) std::abort();
    auto before = ac::DecodeYAMLMap(text);
    auto after = ac::DecodeYAMLMap(*encoded);
    if (!after) std::abort();
    // Bytes that are not UTF-8 are written as U+FFFD, so only valid text reads back the same.
    if (before && base::ValidUTF8(text) && *before != *after) std::abort();
  }
  (void)ac::WithoutSecrets("f.yml", text);
  (void)ac::WithoutSecrets("f.json", text);
  (void)ac::WithoutSecrets("f.toml", text);
  return 0;
}

}  // namespace velnor::fuzz
