// File candidates: a walk of the whole root on every request, pruning ignored directories,
// keeping only the best ten matches as it goes. Kinds come from readdir's entry types, so a
// file costs no stat of its own. Paths are built from the walk itself ("dir/name"), which is what
// normalising each entry against the root gives for entries inside it, without reading names
// like "a#L3" as line anchors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/strings.h"
#include "server/internal/usecase/candidates.h"

namespace velnor::usecase {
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

// Lower-cases ASCII in place and hands anything else to the Unicode routine.
void LowerInto(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out = base::ToLower(s);
      return;
    }
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + 0x20);
  }
}

// The walk of one root by a few threads that share a stack of directories still to read. Each
// thread keeps its own best ten; the answer is the best ten of those under a total order, so
// neither the order of the walk nor the number of threads changes it.
class Walk {
 public:
  Walk(const base::Context& ctx, int root_fd, std::string query)
      : ctx_(ctx), root_fd_(root_fd), query_(std::move(query)) {}

  base::Result<std::vector<CandidateItem>> Run(int threads) {
    pending_.push_back("");
    std::vector<TopMatches> tops(threads, TopMatches(!query_.empty()));
    {
      std::vector<std::jthread> helpers;
      for (int i = 1; i < threads; ++i) helpers.emplace_back([this, &tops, i] { Work(tops[i]); });
      Work(tops[0]);
    }
    if (err_) return base::Unexpected(err_);
    TopMatches all(!query_.empty());
    for (TopMatches& t : tops) {
      for (CandidateItem& it : std::move(t).Items()) all.Offer(std::move(it.name), Prefix(it));
    }
    return std::move(all).Items();
  }

 private:
  bool Prefix(const CandidateItem& it) const {
    if (query_.empty()) return false;
    std::string lower;
    LowerInto(it.name, lower);
    return lower.starts_with(query_);
  }

  void Work(TopMatches& top) {
    std::string path, lower;
    std::vector<std::string> found;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || err_; });
        if (err_ || pending_.empty()) return;
        path = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
      }
      base::Status st = Scan(path, top, lower, found);
      {
        std::lock_guard lock(mu_);
        if (!st && !err_) err_ = st.error();
        for (std::string& d : found) pending_.push_back(std::move(d));
        --busy_;
      }
      found.clear();
      cv_.notify_all();
    }
  }

  // Reads one directory (root-relative path, "" for the root): its files are offered, its
  // subdirectories go to found. A directory that cannot be read is passed over.
  base::Status Scan(std::string& path, TopMatches& top, std::string& lower,
                    std::vector<std::string>& found) {
    const int fd = path.empty() ? dup(root_fd_)
                                : openat(root_fd_, path.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
      close(fd);
      return {};
    }
    const size_t base_len = path.size();
    while (dirent* e = readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (base::Error err = ctx_.Err()) return base::Unexpected(err);
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir ? IgnoredName(name) : IgnoredFileName(name)) continue;
      if (base_len > 0) path.push_back('/');
      path.append(name);
      if (is_dir) {
        found.push_back(path);
      } else if (query_.empty()) {
        if (top.Worth(path.size(), false)) top.Offer(path, false);
      } else {
        LowerInto(path, lower);
        const size_t at = lower.find(query_);
        if (at != std::string::npos && top.Worth(path.size(), at == 0)) top.Offer(path, at == 0);
      }
      path.resize(base_len);
    }
    return {};
  }

  const base::Context& ctx_;
  const int root_fd_;
  const std::string query_;

  std::mutex mu_;  // guards pending_, busy_ and err_
  std::condition_variable cv_;
  std::vector<std::string> pending_;  // directories still to read
  int busy_ = 0;                      // directories being read
  base::Error err_;
};

// Threads of one walk: directory reads are mostly the kernel's work and scale with cores.
int WalkThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

}  // namespace

bool ShouldIgnoreCandidatePath(std::string_view rel) {
  std::vector<std::string> parts = base::Split(rel, "/");
  if (!parts.empty() && (parts.back() == ".DS_Store" || parts.back() == "Thumbs.db")) return true;
  return std::any_of(parts.begin(), parts.end(),
                     [](const std::string& p) { return IgnoredName(p); });
}

base::Result<std::vector<CandidateItem>> FileCandidateProvider::Search(const base::Context& ctx,
                                                                       const fs::RootInfo& root,
                                                                       const std::string&,
                                                                       const std::string& query) {
  VELNOR_ASSIGN_OR_RETURN(std::string dir, root.RootDir());
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::vector<CandidateItem>{};
  Walk walk(ctx, fd, base::Trimmed(base::ToLower(query)));
  auto out = walk.Run(WalkThreads());
  close(fd);
  return out;
}

}  // namespace velnor::usecase
