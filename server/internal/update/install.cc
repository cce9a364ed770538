// Where an update's files go, and how they are put there: every item is staged beside its
// destination and synced, then swapped in by rename, the swaps undone when one fails.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/files.h"
#include "lib/base/format.h"
#include "lib/base/ids.h"
#include "lib/base/paths.h"
#include "lib/base/strings.h"
#include "server/internal/update/internal/update_internal.h"

namespace velnor::update::internal {
namespace {

// A staged copy is named "<destination><infix><random hex>".
constexpr char kStagedInfix[] = ".velnor-new-";

// Works for files and directories alike; flags say how to open the path.
base::Status SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::Unexpected(base::PathErr("open", path, errno));
  const int r = ::fsync(fd);
  // errno is saved at once, because the close that follows may overwrite it.
  const int err = errno;
  ::close(fd);
  if (r != 0) return base::Unexpected(base::PathErr("sync", path, err));
  return {};
}

// Syncing a file does not make its name durable; that takes a sync of the directory holding it,
// after a creation or a rename.
base::Status SyncDir(const std::string& dir) { return SyncPath(dir, O_RDONLY | O_DIRECTORY); }

// Copies src to a new file dst (which must not exist) with mode, and syncs it.
base::Status CopyFileSynced(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Unexpected(base::PathErr("open", src, errno));
  // O_EXCL makes the open fail if the name is already taken, so nothing existing is written over.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return base::Unexpected(base::PathErr("open", dst, err));
  }
  base::Status st;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = base::Unexpected(base::PathErr("read", src, errno));
      break;
    }
    if (n == 0) break;
    // write may take part of the buffer; off counts what has been written of the n bytes just
    // read.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = base::Unexpected(base::PathErr("write", dst, errno));
        // Leaves the inner loop; the check of st below then ends the outer one.
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  // The mode given, whatever the process's mask.
  if (st && ::fchmod(out, mode) != 0) st = base::Unexpected(base::PathErr("chmod", dst, errno));
  // The sync follows the chmod, so content and mode are both on disk before the copy is renamed
  // into place.
  if (st && ::fsync(out) != 0) st = base::Unexpected(base::PathErr("sync", dst, errno));
  // The descriptor is closed in any case, but an earlier error is the one that gets reported. A
  // partial copy is left for InstallPackage to remove.
  if (::close(out) != 0 && st) st = base::Unexpected(base::PathErr("close", dst, errno));
  ::close(in);
  return st;
}

// Copies the tree src into the new directory dst, every file and directory synced.
base::Status CopyTreeSynced(const std::string& src, const std::string& dst) {
  // mkdir fails when dst exists, so a tree is never merged into an old one.
  if (::mkdir(dst.c_str(), 0755) != 0) return base::Unexpected(base::PathErr("mkdir", dst, errno));
  VELNOR_ASSIGN_OR_RETURN(std::vector<base::FileInfo> entries, base::ReadDir(src));
  for (const base::FileInfo& e : entries) {
    const std::string from = base::paths::Join({src, e.name});
    const std::string to = base::paths::Join({dst, e.name});
    if (e.is_dir) {
      VELNOR_RETURN_IF_ERROR(CopyTreeSynced(from, to));
    } else if (e.is_regular) {
      // The permission bits come from the package's file; setuid, setgid and sticky are masked
      // off.
      VELNOR_RETURN_IF_ERROR(CopyFileSynced(from, to, e.mode & 0777));
    } else {
      return base::Unexpected(base::Errorf("unsupported file type in update package: %s", from));
    }
  }
  // Comes after the entries have been made, so that the sync covers all their names.
  // Subdirectories have already synced themselves in the recursion.
  return SyncDir(dst);
}

// One item of an installation: the package's source, its destination, and its staged copy.
struct Item {
  std::string source;
  std::string dest;
  // Chooses between copying a tree and copying a file; mode is used for files alone.
  bool dir = false;
  mode_t mode = 0644;
  std::string staged;    // beside dest; after the swap it holds the old item, if any
  bool had_old = false;  // dest existed before the swap
  bool swapped = false;
};

// The copy is made in the destination's own directory, because rename works just within one file
// system.
base::Status Stage(Item& item) {
  VELNOR_RETURN_IF_ERROR(base::MkdirAll(base::paths::Dir(item.dest), 0755));
  // Recorded before the copying starts, so the cleanup in InstallPackage also finds a copy that
  // failed halfway.
  item.staged = item.dest + kStagedInfix + base::RandomHex(6);
  if (item.dir) {
    VELNOR_RETURN_IF_ERROR(CopyTreeSynced(item.source, item.staged));
  } else {
    VELNOR_RETURN_IF_ERROR(CopyFileSynced(item.source, item.staged, item.mode));
  }
  return SyncDir(base::paths::Dir(item.dest));
}

// An existing item is exchanged in one atomic step, so dest is there at each moment, old or new. A
// plain rename would not do for "web", as it cannot replace a directory that has files in it.
// Afterwards the old item lies at the staged name.
base::Status Swap(Item& item) {
  // Lstat does not follow links: a symbolic link at dest counts as the old item and is itself
  // exchanged, not the file it points to.
  auto exists = base::Lstat(item.dest);
  item.had_old = exists.has_value();
  if (item.had_old) {
    if (::renameat2(AT_FDCWD, item.staged.c_str(), AT_FDCWD, item.dest.c_str(), RENAME_EXCHANGE) !=
        0) {
      return base::Unexpected(base::LinkErr("rename", item.staged, item.dest, errno));
    }
  } else if (::rename(item.staged.c_str(), item.dest.c_str()) != 0) {
    return base::Unexpected(base::LinkErr("rename", item.staged, item.dest, errno));
  }
  // Set before the sync, so that Unswap also reverses a swap whose sync failed.
  item.swapped = true;
  return SyncDir(base::paths::Dir(item.dest));
}

// Does nothing for an item that was not swapped, so it may be called for all of them. Its errors
// are dropped, because the caller already has the one that led here.
void Unswap(Item& item) {
  if (!item.swapped) return;
  if (item.had_old) {
    (void)::renameat2(AT_FDCWD, item.staged.c_str(), AT_FDCWD, item.dest.c_str(), RENAME_EXCHANGE);
  } else {
    (void)::rename(item.dest.c_str(), item.staged.c_str());
  }
  item.swapped = false;
  (void)SyncDir(base::paths::Dir(item.dest));
}

}  // namespace

// The name of the directory decides the kind. "/opt/v/bin/velnor" is installed with the prefix
// "/opt/v"; "/home/x/tools/velnor" is portable. Names are compared without regard to case.
base::Result<InstallLayout> InstallLayoutFor(std::string_view executable) {
  const std::string exe = base::Trimmed(executable);
  if (exe.empty()) return base::Unexpected(base::NewError("executable path required"));
  const std::string name = base::ToLowerASCII(base::paths::Base(exe));
  if (name != "velnor" && name != "velnor.exe") {
    return base::Unexpected(base::NewError("unsupported executable name"));
  }
  InstallLayout layout;
  layout.exe_dir = base::paths::Dir(exe);
  if (base::ToLowerASCII(base::paths::Base(layout.exe_dir)) == "bin") {
    layout.kind = "installed";
    layout.prefix = base::paths::Dir(layout.exe_dir);
  } else {
    layout.kind = "portable";
  }
  return layout;
}

// For the prefix "/opt/v" the binary goes to /opt/v/bin and the rest to /opt/v/share/velnor; a
// portable layout keeps everything beside the executable.
Destinations DestinationPaths(const InstallLayout& layout, std::string_view exe_name) {
  if (layout.kind == "installed") {
    const std::string share = base::paths::Join({layout.prefix, "share", "velnor"});
    return {.executable = base::paths::Join({layout.prefix, "bin", exe_name}),
            .agents = base::paths::Join({share, "agents.json"}),
            .templates = base::paths::Join({share, "task_template.json"}),
            .web = base::paths::Join({share, "web"})};
  }
  return {.executable = base::paths::Join({layout.exe_dir, exe_name}),
          .agents = base::paths::Join({layout.exe_dir, "agents.json"}),
          .templates = base::paths::Join({layout.exe_dir, "task_template.json"}),
          .web = base::paths::Join({layout.exe_dir, "web"})};
}

// Such copies remain when a process ends before InstallPackage has cleaned up. The names of a
// running installation match as well, so the two must not work on the same destinations at once.
std::vector<std::string> RemoveStaleStagedCopies(const Destinations& dest) {
  std::vector<std::string> removed;
  for (const std::string* d : {&dest.executable, &dest.agents, &dest.templates, &dest.web}) {
    const std::string prefix = base::paths::Base(*d) + kStagedInfix;
    auto entries = base::ReadDir(base::paths::Dir(*d));
    // A directory that cannot be read, for example because it does not exist, is passed over.
    if (!entries) continue;
    for (const base::FileInfo& e : *entries) {
      if (!e.name.starts_with(prefix) || e.name.size() == prefix.size()) continue;
      const std::string_view tag = std::string_view(e.name).substr(prefix.size());
      // Only names that Stage could have made are removed: "web.velnor-new-3fa2" goes,
      // "web.velnor-new-old" stays, since "o" is no hex digit.
      if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
      const std::string path = base::paths::Join({base::paths::Dir(*d), e.name});
      // A copy that cannot be removed is left out of the returned list.
      if (base::RemoveAll(path)) removed.push_back(path);
    }
  }
  return removed;
}

// The binary is required; the web directory and the two JSON files are installed if the package
// has them. All items are staged before the first is swapped, so a full disk or a bad file shows
// up while the old installation is still untouched.
base::Status InstallPackage(const std::string& package_dir, const Destinations& dest) {
  const std::string exe = base::paths::Join({package_dir, kExecutableName});
  if (auto st = base::Stat(exe); !st || !st->is_regular) {
    // When something is there but is no regular file, the stat itself succeeded and gave no error,
    // so EINVAL is used as the cause.
    base::Error cause = st ? base::PathErr("stat", exe, EINVAL) : st.error();
    return base::Unexpected(base::Errorf("updated binary missing: %w", cause));
  }
  std::vector<Item> items;
  items.push_back({.source = exe, .dest = dest.executable, .mode = 0755});
  const std::string web = base::paths::Join({package_dir, "web"});
  if (auto st = base::Stat(web); st && st->is_dir) {
    items.push_back({.source = web, .dest = dest.web, .dir = true});
  }
  for (const auto& [name, to] :
       {std::pair{"agents.json", &dest.agents}, std::pair{"task_template.json", &dest.templates}}) {
    const std::string from = base::paths::Join({package_dir, name});
    if (auto st = base::Stat(from); st && st->is_regular) {
      items.push_back({.source = from, .dest = *to, .mode = 0644});
    }
  }
  // Whatever happens, nothing staged or replaced is left beside the destinations.
  auto cleanup = [&items] {
    for (const Item& item : items) {
      if (!item.staged.empty()) (void)base::RemoveAll(item.staged);
    }
  };
  base::Status st;
  for (Item& item : items) {
    // Items after the failing one keep an empty staged name, which the cleanup skips.
    if (st = Stage(item); !st) break;
  }
  if (st) {
    for (Item& item : items) {
      // The items swapped so far, including one whose directory sync failed, are reversed below.
      if (st = Swap(item); !st) break;
    }
  }
  if (!st) {
    // Goes backwards through the swaps, so the binary, swapped first, is restored last.
    for (auto it = items.rbegin(); it != items.rend(); ++it) Unswap(*it);
  }
  // Must follow the undoing. After a success the staged names hold the old items, after an undo
  // the new copies; removed any earlier, the old items would be lost.
  cleanup();
  return st;
}

}  // namespace velnor::update::internal
