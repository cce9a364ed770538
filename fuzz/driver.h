// The contract between the shared fuzz driver and a harness: a harness defines FuzzOne, which
// takes one input and must neither crash, nor let an exception out, nor break an invariant.
// The driver runs the seeds of a corpus, then mutated inputs, and saves the input that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::fuzz {

// Defined by each harness; the return value is ignored. The first call may set up state that
// lives for the whole process (a temporary root, a server): later calls reuse it.
int FuzzOne(const uint8_t* data, size_t size);

// The input as text.
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Calls fn for every line of text (split at "\n", the line feed removed, empty lines included).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A directory of the process for a harness's files ("<artifacts>/scratch-<pid>"), made on first
// use and removed when the run ends normally; after a crash it stays beside the saved input.
const std::string& ScratchDir();

// Fails the input when ok is false: prints what was expected and aborts, which the driver
// reports as a crash with the input saved.
void Require(bool ok, std::string_view what);

}  // namespace velnor::fuzz
