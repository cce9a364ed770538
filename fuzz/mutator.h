// Blind mutation of a seed corpus for the fuzz driver: bit flips, byte inserts and deletes,
// repeated chunks (deep nesting, long lines), splices of two seeds, interesting numbers in
// text and binary form, and dictionary tokens. Deterministic for a given random seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::fuzz {

class Mutator {
 public:
  // seeds and dict must outlive the mutator. Mutants grow to at most max_len bytes (or the size
  // of the seed they came from, when that is larger).
  Mutator(uint64_t random_seed, const std::vector<std::string>* seeds,
          const std::vector<std::string>* dict, size_t max_len);

  // The next input: a seed (or the previous mutant) with one to eight mutations applied.
  const std::string& Next();

 private:
  size_t Below(size_t n);  // uniform in [0, n); 0 when n is 0
  void MutateOnce(std::string& s, size_t cap);
  void ReplaceNumber(std::string& s);
  std::string_view Token();

  std::mt19937_64 rng_;
  const std::vector<std::string>* seeds_;
  const std::vector<std::string>* dict_;
  size_t max_len_;
  std::string current_;
};

// Reads a dictionary in the usual fuzzer format: one token per line as a quoted string with
// \\, \" and \xNN escapes, optionally preceded by "name="; blank lines and "#" comments skipped.
base::Result<std::vector<std::string>> ParseDictionary(std::string_view text);

}  // namespace velnor::fuzz
