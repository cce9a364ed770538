/*
 * Finds out what a test's outside programs lack and says it as a sentence, with the empty string
 * for nothing missing. The checks stop at the first gap.
 */
#include "testing/testutil/peer.h"

#include <stdlib.h>

#include "lib/base/files.h"
#include "lib/platform/lookpath.h"
#include "testing/testutil/source_dir.h"

namespace velnor::testutil {

bool UnderCI() {
  // Any non-empty value counts, "false" included.
  const char* ci = ::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::string MissingACPPeers(const std::vector<std::string>& files) {
  return MissingNodePeers("acp", files);
}

std::string MissingNodePeers(const std::string& name, const std::vector<std::string>& files) {
  if (!platform::LookPath("node")) return "node is not on the search path";
  const std::string peers = SourceDir() + "/testing/peers/" + name;
  // The marker file is looked for first, so an absent installation is reported by it before any of
  // the caller's files.
  std::vector<std::string> wanted = {"node_modules/.velnor-lock-sha256"};
  wanted.insert(wanted.end(), files.begin(), files.end());
  for (const std::string& f : wanted) {
    auto ok = base::Exists(peers + "/" + f);
    // A lookup that fails counts as missing, like a file that is not there.
    if (!ok || !*ok) return peers + "/" + f + " is missing: run scripts/bootstrap --tests";
  }
  return "";
}

std::string MissingProgram(const std::string& name) {
  if (platform::LookPath(name)) return "";
  return name + " is not on the search path";
}

}  // namespace velnor::testutil
