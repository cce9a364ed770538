// The path rules of a root and the session key rules: whatever a client sends as a path or a
// key, what the rules accept names a place inside the root (or its metadata directory) and
// holds no NUL byte, which the kernel would take as the end of the path.
#include <string>

#include "fuzz/driver.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/config/environment.h"
#include "server/internal/fs/root.h"
#include "server/internal/session/manager.h"

namespace velnor::fuzz {

namespace {

// Only the root's parent holds this name: a listing that shows it has left the root.
constexpr std::string_view kOutsideName = "outside-the-root";

// The tree that the rules are checked against, built once and shared by all inputs. The root is a
// subdirectory of the scratch directory, which leaves room beside it for a file that no listing
// may show.
struct Fixture {
  fs::RootInfo root;
  std::string root_dir;
  std::string meta_dir;
  session::Manager sessions;

  static const Fixture& Get() {
    static const Fixture f = [] {
      const std::string& dir = ScratchDir();
      for (const char* d : {"root/a/b", "root/.velnor/sessions"}) {
        Require(base::MkdirAll(base::paths::Join({dir, d})).has_value(), "a directory");
      }
      for (const char* file : {"root/a/b/c.txt", "root/x.md", "outside-the-root"}) {
        Require(base::WriteFile(base::paths::Join({dir, file}), "x").has_value(), "a file");
      }
      const std::string root_dir = base::paths::Join({dir, "root"});
      fs::RootInfo root = fs::NewRootInfo("root", "root", root_dir);
      std::string meta_dir = root.MetaDir();
      // Values follow the order of the members. root_dir and meta_dir are both strings, so
      // swapping them would compile and make the checks compare against the wrong directory.
      return Fixture{
          root, root_dir, meta_dir,
          session::Manager(root, config::Environment(base::paths::Join({dir, "state"}), dir))};
    }();
    return f;
  }
};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A shared prefix is not enough: "/s/root-x" starts with "/s/root", but the rest, "-x", does not
// begin with a slash, so it is outside.
bool Within(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.substr(dir.size()).starts_with("/"));
}

// A refusal passes, as only accepted paths are judged. A name such as "..x" is allowed, since it
// merely begins with two dots.
void CheckRelative(const base::Result<std::string>& rel, std::string_view rule) {
  if (!rel) return;
  Require(!HasNul(*rel), std::string(rule) + " gives a path without NUL bytes");
  Require(!rel->starts_with("/") && *rel != ".." && !rel->starts_with("../"),
          std::string(rule) + " gives a path inside the root");
}

// The directory itself counts as inside it, so a rule may resolve to dir.
void CheckAbsolute(const base::Result<std::string>& abs, std::string_view dir,
                   std::string_view rule) {
  if (!abs) return;
  Require(!HasNul(*abs), std::string(rule) + " gives a path without NUL bytes");
  Require(Within(*abs, dir), std::string(rule) + " gives a path inside its directory");
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  const Fixture& f = Fixture::Get();
  const std::string_view input = AsText(data, size);

  CheckRelative(f.root.NormalizePath(input), "NormalizePath");
  CheckRelative(f.root.RelativeFromAbsolute(input), "RelativeFromAbsolute");
  // Arbitrary input seldom starts with the root's own path, so it is also tried behind that
  // prefix: "a/b" becomes root_dir + "/a/b" and reaches the code for paths under the root.
  CheckRelative(f.root.RelativeFromAbsolute(f.root_dir + "/" + std::string(input)),
                "RelativeFromAbsolute under the root");
  CheckAbsolute(f.root.ResolvePath(input), f.root_dir, "ResolvePath");
  CheckAbsolute(f.root.ResolveRelativePath(input), f.root_dir, "ResolveRelativePath");
  CheckAbsolute(f.root.ResolveMetaPath(input), f.meta_dir, "ResolveMetaPath");
  // Compares acceptance alone: an input that one takes and the other refuses fails here.
  Require(f.root.ValidateRelativePath(input).has_value() ==
              f.root.ResolveRelativePath(input).has_value(),
          "ValidateRelativePath agrees with ResolveRelativePath");

  if (base::Result<std::vector<fs::Entry>> entries = f.root.ListEntries(input)) {
    for (const fs::Entry& e : *entries) {
      Require(e.name != kOutsideName, "a listing stays inside the root");
      // A plain string converts to a Result that holds a value, so the check is not skipped for
      // any entry.
      CheckRelative(e.path, "ListEntries");
    }
  }
  if (base::Result<fs::StatResult> st = f.root.StatFile(input)) CheckRelative(st->path, "StatFile");

  // An empty result means the key was refused. An accepted key must appear unaltered in the path:
  // "k1" gives ".velnor/sessions/k1.jsonl".
  const std::string log = f.sessions.ExchangeLogPath(input);
  if (!log.empty()) {
    Require(!HasNul(input), "a session key holds no NUL byte");
    Require(log == ".velnor/sessions/" + std::string(input) + ".jsonl",
            "a session key names one file in the sessions directory");
  }
  if (std::string abs = f.sessions.ExchangeLogAbsolutePath(input); !abs.empty()) {
    // Held to the sessions directory, which is narrower than the metadata directory that
    // ResolveMetaPath is checked against.
    CheckAbsolute(abs, f.meta_dir + "/sessions", "ExchangeLogAbsolutePath");
  }
  return 0;
}

}  // namespace velnor::fuzz
