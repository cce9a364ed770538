// The check that a task group's dependencies form a directed acyclic graph inside the group.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/strings.h"
#include "server/internal/kanban/kanban.h"

namespace velnor::kanban {

namespace {

// kInProgress means that the id is on path_, the chain now being followed; kDone means that it and
// everything it depends on has passed.
enum class Mark { kUnvisited, kInProgress, kDone };

// Borrows the graph, which must outlive the object. It serves one Run, since a failed one leaves
// marks_ and path_ half way.
class DagCheck {
 public:
  explicit DagCheck(const std::map<std::string, std::vector<std::string>>& graph) : graph_(graph) {}

  base::Status Run() {
    for (const auto& [id, deps] : graph_) {
      if (marks_[id] == Mark::kDone) continue;
      VELNOR_RETURN_IF_ERROR(Visit(id));
    }
    return {};
  }

 private:
  // Depth first; each id is expanded once, so the check is linear in ids and edges.
  base::Status Visit(const std::string& id) {
    // The reference survives the marks added by deeper visits, because unordered_map never moves
    // its elements.
    Mark& mark = marks_[id];
    if (mark == Mark::kDone) return {};
    if (mark == Mark::kInProgress) {
      // The lead-in is cut off: with a, b, c, d on the path and d depending on b, the message
      // reads "b -> c -> d -> b".
      auto from = std::find(path_.begin(), path_.end(), id);
      std::vector<std::string> cycle(from, path_.end());
      cycle.push_back(id);
      return base::Unexpected(
          base::Errorf("dependency cycle: %s", base::JoinStrings(cycle, " -> ")));
    }
    mark = Mark::kInProgress;
    path_.push_back(id);
    std::unordered_set<std::string> seen;
    for (const std::string& dep : graph_.at(id)) {
      if (!seen.insert(dep).second) {
        return base::Unexpected(base::Errorf("duplicate dependency: %s", dep));
      }
      // Must come before Visit, where graph_.at would throw for an unknown id.
      if (!graph_.contains(dep)) {
        return base::Unexpected(base::Errorf("dependency %s is outside this task group", dep));
      }
      VELNOR_RETURN_IF_ERROR(Visit(dep));
    }
    path_.pop_back();
    marks_[id] = Mark::kDone;
    return {};
  }

  const std::map<std::string, std::vector<std::string>>& graph_;
  std::unordered_map<std::string, Mark> marks_;
  std::vector<std::string> path_;
};

}  // namespace

base::Status ValidateDAG(const std::map<std::string, std::vector<std::string>>& graph) {
  return DagCheck(graph).Run();
}

}  // namespace velnor::kanban
