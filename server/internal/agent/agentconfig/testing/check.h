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

}  // namespace velnor::agent::agentconfig::testing
