// Configuration archives as an import receives them: any input must be refused or applied
// without a crash, and a refused import must leave every file of the state directory and home
// as it was (directories it made on the way may stay).
#include <boost/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "fuzz/driver.h"
#include "lib/base/files.h"
#include "lib/base/paths.h"
#include "server/internal/api/transfer/internal/config_transfer.h"
#include "server/internal/preferences/preferences.h"

namespace velnor::fuzz {
namespace {

using Files = std::map<std::string, std::string>;

void Walk(const std::string& dir, Files& out) {
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string p = base::paths::Join({dir, e.name});
    // Directories made on the way may stay behind; files may not change.
    if (e.is_dir) {
      Walk(p, out);
    } else {
      out[p] = base::ReadFile(p).value_or("<unreadable>");
    }
  }
}

struct Installation {
  std::optional<base::TempDir> tmp;
  std::string state, home;
  std::optional<config::Environment> env;
  std::unique_ptr<preferences::Store> prefs;
  Files before;

  Files Now() const {
    Files f;
    Walk(tmp->path(), f);
    return f;
  }
  // A fresh state directory and home with a little of everything in them.
  void Reset() {
    (void)base::RemoveAll(tmp->path());
    (void)base::MkdirAll(home + "/.tool");
    (void)base::MkdirAll(state);
    (void)base::WriteFile(state + "/prompts.json", "[\"old\"]");
    (void)base::WriteFile(home + "/.tool/s.json", "{\"old\":true}");
    (void)base::WriteFile(state + "/agents.json",
                          R"({"agents":[{"name":"tool","command":"tool-bin"}]})");
    prefs = std::move(*preferences::Store::NewAt(state + "/preferences.json"));
    (void)prefs->UpdateIdleSessionResourceReleaseHours(5);
    before = Now();
  }
};

Installation& Install() {
  static Installation* in = [] {
    auto* i = new Installation;
    i->tmp.emplace(*base::TempDir::Create("velnor-fuzz-archive-"));
    i->state = i->tmp->path() + "/state";
    i->home = i->tmp->path() + "/home";
    i->env.emplace(i->state, i->home);
    i->Reset();
    return i;
  }();
  return *in;
}

}  // namespace

int FuzzOne(const uint8_t* data, size_t size) {
  Installation& in = Install();
  auto value = api::ParseTransfer(AsText(data, size));
  if (!value) return 0;
  auto archive = api::ConfigArchiveFromJson(*value);
  if (!archive) return 0;
  // Every category the archive carries, in its order, repeats and unknown keys included.
  std::vector<std::string> categories;
  for (const auto& [key, section] : archive->sections) categories.push_back(key);
  const api::TransferServices svc{.env = &*in.env, .prefs = in.prefs.get()};
  auto imported = api::ImportConfig(svc, categories, *archive);
  if (!imported) {
    if (in.Now() != in.before) std::abort();  // a refused import changed a file
    return 0;
  }
  in.Reset();
  return 0;
}

}  // namespace velnor::fuzz
