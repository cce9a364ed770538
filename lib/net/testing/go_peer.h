// The Go peers of testing/peers (the multiplexer peer "yamux", the fake relay service "relay"),
// built offline from the packaged Go sources into the build tree once, and started per test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/process.h"

namespace velnor::net::testing {

// The built peer program, or what is missing to build it (no go, no packaged sources).
struct GoPeerProgram {
  std::string path;
  std::string missing;
};
// Builds the peer of testing/peers/<name> the first time a process asks (later calls reuse the
// result).
const GoPeerProgram& BuildGoPeer(const std::string& name = "yamux");

// One running peer: it prints "LISTEN host:port" and, when its scenario ends, "RESULT ...".
class GoPeer {
 public:
  // Starts the peer with the arguments ("-scenario", "echo", "-ws", ...) and waits for its
  // address.
  static base::Result<std::unique_ptr<GoPeer>> Start(const std::vector<std::string>& args,
                                                     const std::string& name = "yamux");
  ~GoPeer();  // ends the peer

  const std::string& addr() const { return addr_; }
  // The text after "RESULT " of the next such line ("ok 1000 streams"); "" when the peer's
  // output ended or nothing came within the wait.
  std::string Result(std::chrono::seconds wait = std::chrono::seconds(120));
  // The next line that begins with prefix, without it; "" as above.
  std::string NextLine(const std::string& prefix,
                       std::chrono::seconds wait = std::chrono::seconds(120));

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string addr_;
};

}  // namespace velnor::net::testing
