// The roots of the task board's benchmarks: a fixed map, as a provider.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/internal/fs/root.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

class Roots final : public RootProvider {
 public:
  std::map<std::string, fs::RootInfo> roots;
  base::Result<fs::RootInfo> GetRoot(const std::string& id) override {
    auto it = roots.find(id);
    if (it == roots.end()) return base::Unexpected(base::NewError("root not found"));
    return it->second;
  }
  std::vector<fs::RootInfo> ListRoots() override {
    std::vector<fs::RootInfo> out;
    for (const auto& [id, r] : roots) out.push_back(r);
    return out;
  }
};

}  // namespace velnor::kanban
