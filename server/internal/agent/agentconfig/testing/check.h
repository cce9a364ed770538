// Test helpers of the configuration writers: independent parsers of the written files.
#pragma once

#include <string>

namespace velnor::agent::agentconfig::testing {

// "" when Python's tomllib reads the file, else its complaint.
std::string TomlProblem(const std::string& path);
// "" when Python's yaml (safe_load) reads the file as a mapping, else its complaint.
std::string YAMLProblem(const std::string& path);
// "" when Python's json reads the file, else its complaint.
std::string JSONProblem(const std::string& path);
// The value Python's tomllib / yaml reads, as compact JSON with sorted keys ("!" and the
// complaint on failure).
std::string TomlAsJSON(const std::string& path);
std::string YAMLAsJSON(const std::string& path);
std::string JSONAsJSON(const std::string& path);
// By the file's kind (.toml, .yml/.yaml, .json, else .env through dotenv).
std::string ParsedAsJSON(const std::string& path);
// What npm's dotenv (testing/peers/dotenv) reads of the file, as compact JSON with sorted keys
// ("!" and the complaint on failure).
std::string DotenvAsJSON(const std::string& path);
// What is missing of the dotenv peer; "" when nothing is.
std::string MissingDotenv();

}  // namespace velnor::agent::agentconfig::testing
