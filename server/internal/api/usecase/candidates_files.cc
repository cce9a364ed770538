// File candidates: a walk of the whole root on every request, pruning ignored directories,
// keeping only the best ten matches as it goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "lib/base/strings.h"
#include "server/internal/api/usecase/candidates.h"

namespace velnor::api::usecase {
namespace {

bool IgnoredName(std::string_view name) {
  return name.starts_with('.') || name == "dist" || name == "build" || name == "coverage" ||
         name == "node_modules";
}

bool IgnoredFileName(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || IgnoredName(name);
}

// One match with what the ordering needs, computed once.
struct Match {
  std::string name;
  bool prefix = false;
};

// The ordering of SortCandidateItems over precomputed prefix flags.
bool MatchLess(const Match& a, const Match& b, bool has_query) {
  if (has_query && a.prefix != b.prefix) return a.prefix;
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// The best kCandidateLimit matches seen so far; the ordering is total over distinct paths, so
// the result does not depend on the order of the walk.
class TopMatches {
 public:
  explicit TopMatches(bool has_query) : has_query_(has_query) {}
  void Offer(std::string name, bool prefix) {
    Match m{std::move(name), prefix};
    if (best_.size() == kCandidateLimit && !Less(m, best_.back())) return;
    auto at = std::upper_bound(best_.begin(), best_.end(), m,
                               [&](const Match& x, const Match& y) { return Less(x, y); });
    best_.insert(at, std::move(m));
    if (best_.size() > kCandidateLimit) best_.pop_back();
  }
  // Whether a name of this length could still enter the list.
  bool Worth(size_t size, bool prefix) const {
    if (best_.size() < kCandidateLimit) return true;
    const Match& worst = best_.back();
    if (has_query_ && prefix != worst.prefix) return prefix;
    return size <= worst.name.size();
  }
  std::vector<CandidateItem> Items() && {
    std::vector<CandidateItem> out;
    out.reserve(best_.size());
    for (Match& m : best_) out.push_back({std::string(kCandidateFile), std::move(m.name), ""});
    return out;
  }

 private:
  bool Less(const Match& a, const Match& b) const { return MatchLess(a, b, has_query_); }
  bool has_query_;
  std::vector<Match> best_;  // in order, at most kCandidateLimit
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

class Walker {
 public:
  Walker(const base::Context& ctx, std::string query)
      : ctx_(ctx), query_(std::move(query)), top_(!query_.empty()) {}

  // Walks the directory open at fd (taken over) whose root-relative path is rel ("" for the
  // root). A directory that cannot be read is passed over.
  base::Status Walk(int fd, const std::string& rel) {
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
      close(fd);
      return {};
    }
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    while (dirent* e = readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      if (base::Error err = ctx_.Err()) return base::Unexpected(err);
      if (is_dir) {
        if (IgnoredName(name)) continue;
        int child =
            openat(dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        VELNOR_RETURN_IF_ERROR(Walk(child, Join(rel, name)));
        continue;
      }
      if (IgnoredFileName(name)) continue;
      Consider(Join(rel, name));
    }
    return {};
  }

  std::vector<CandidateItem> Items() && { return std::move(top_).Items(); }

 private:
  static std::string Join(const std::string& rel, std::string_view name) {
    if (rel.empty()) return std::string(name);
    std::string out;
    out.reserve(rel.size() + 1 + name.size());
    out.append(rel).push_back('/');
    out.append(name);
    return out;
  }

  void Consider(std::string path) {
    if (query_.empty()) {
      if (top_.Worth(path.size(), false)) top_.Offer(std::move(path), false);
      return;
    }
    const std::string lower = base::ToLower(path);
    const size_t at = lower.find(query_);
    if (at == std::string::npos) return;
    top_.Offer(std::move(path), at == 0);
  }

  const base::Context& ctx_;
  std::string query_;
  TopMatches top_;
};

}  // namespace

bool ShouldIgnoreCandidatePath(std::string_view rel) {
  std::vector<std::string> parts = base::Split(rel, "/");
  if (!parts.empty() && (parts.back() == ".DS_Store" || parts.back() == "Thumbs.db")) return true;
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return IgnoredName(p); });
}

// Paths are built from the walk itself ("dir/name"), which is what normalising each entry
// against the root gives for entries inside it, without reading names like "a#L3" as anchors.
base::Result<std::vector<CandidateItem>> FileCandidateProvider::Search(const base::Context& ctx,
                                                                       const fs::RootInfo& root,
                                                                       const std::string&,
                                                                       const std::string& query) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, root.RootDir());
  Walker walker(ctx, base::Trimmed(base::ToLower(query)));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::vector<CandidateItem>{};
  VELNOR_RETURN_IF_ERROR(walker.Walk(fd, ""));
  return std::move(walker).Items();
}

}  // namespace velnor::api::usecase
