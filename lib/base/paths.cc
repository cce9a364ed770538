/*
 * Handles paths in two ways: some functions only rewrite text, while Getwd, EvalSymlinks and
 * SameFile ask the file system. Clean is the base for both. Rel and HasPrefixDir run it on their
 * inputs so that they can compare plain text, and JoinList, Dir, Abs and EvalSymlinks run it on
 * their results. Failed system calls come back as errors that carry errno.
 */
#include "lib/base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace velnor::base::paths {
namespace {

bool IsSep(char c) { return c == kSeparator; }

// Index of the last separator of s at or after `from`, or npos-like -1.
long LastSep(std::string_view s, long from = 0) {
  for (long i = static_cast<long>(s.size()) - 1; i >= from; --i) {
    if (IsSep(s[i])) return i;
  }
  return -1;
}

Error RelError(std::string_view base, std::string_view target) {
  return NewError("Rel: can't make " + std::string(target) + " relative to " + std::string(base));
}

// The working directory the way the user's shell names it: $PWD when it is absolute and
// denotes the same directory as ".", so that a directory reached through a link keeps its name.
Result<std::string> Getwd() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return Unexpected(PathErr("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == kSeparator) {
    struct stat st;
    // Device and inode must both match, since an inode number is unique only within one file
    // system. On a mismatch getcwd below decides.
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd writes a C string, so the buffer is cut at its NUL; otherwise the padding would
      // become part of the path.
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    // ERANGE only means that the buffer is too small, so it is doubled and the call repeated;
    // other errors end the loop.
    if (errno != ERANGE) return Unexpected(Errorf("getwd: %w", Errno(errno)));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Copies elements to out, dropping "." and doubled separators, and lets a ".." cut the last
// element off again. For "abc/../../x", abc is written, the first ".." removes it, the second
// finds out empty and is written itself with dotdot = 2, and x then gives "../x".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = IsSep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r: next byte to read; dotdot: length of out that ".." may not back up over.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(kSeparator);
    // dotdot = 1 protects the root: in "/.." there is nothing to remove, and a rooted path writes
    // no "..", so "/" remains.
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSep(path[r + 2]))) {
      // The test of path[r + 1] above stays in range because the branch before it has already
      // taken a "." that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSep(out[w])) --w;
        // The separator goes with its element: "abc/def" shrinks to "abc", while "/abc" stops at w
        // = 1 and keeps the root.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      for (; r < n && !IsSep(path[r]); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinList(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const std::string& e : elems) {
    // Skipping empty elements keeps Join({"", "b"}) from turning into the absolute "/b".
    if (e.empty()) continue;
    if (any) joined.push_back(kSeparator);
    joined += e;
    any = true;
  }
  // Clean would make "." of an empty text, so this case has to return first.
  if (!any) return "";
  return Clean(joined);
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::vector<std::string> v;
  v.reserve(elems.size());
  for (std::string_view e : elems) v.emplace_back(e);
  return JoinList(v);
}

bool IsAbs(std::string_view p) { return !p.empty() && IsSep(p[0]); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  long i = LastSep(path);
  if (i >= 0) path.remove_prefix(i + 1);
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  // Without a separator i is -1, the prefix is empty and Clean makes it "."; for "/foo" i is 0 and
  // the "/" is kept.
  long i = LastSep(path);
  return Clean(path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  // The scan stops at a separator, so the dot in "a.dir/b" is not taken for an extension.
  for (long i = static_cast<long>(path.size()) - 1; i >= 0 && !IsSep(path[i]); --i) {
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // Left as ".", the base would count as an element to climb out of, and "a/b" would come out as
  // "../a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && IsSep(base[0]);
  const bool targ_slashed = !targ.empty() && IsSep(targ[0]);
  if (base_slashed != targ_slashed) return Unexpected(RelError(basepath, targpath));
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && !IsSep(base[bi])) ++bi;
    while (ti < tl && !IsSep(targ[ti])) ++ti;
    // Whole elements are compared, so "ab/cd" and "ab/cde" part at b0 = t0 = 3 and give "../cde".
    // The loop must end because equal paths have returned above.
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base cannot be undone, as the text does not tell the name of the directory it
  // climbed out of.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Unexpected(RelError(basepath, targpath));
  }
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    // One ".." stands for the first element left and each separator adds another: base "a/b/c/d"
    // against "a/b" leaves "c/d" and gives "../..".
    for (size_t i = b0; i < bl; ++i) {
      if (IsSep(base[i])) out += "/..";
    }
    if (t0 != tl) {
      out.push_back(kSeparator);
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  VELNOR_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return Join({wd, p});
}

std::string ToSlash(std::string_view p) { return std::string(p); }
std::string FromSlash(std::string_view p) { return std::string(p); }

std::pair<std::string, std::string> Split(std::string_view p) {
  long i = LastSep(p);
  return {std::string(p.substr(0, i + 1)), std::string(p.substr(i + 1))};
}

bool HasPrefixDir(std::string_view p, std::string_view base) {
  const std::string cp = Clean(p);
  const std::string cb = Clean(base);
  if (cp == cb) return true;
  // "/" already ends in a separator, so the test at the end would look for a second one in "/a"
  // and fail.
  if (cb == "/") return IsAbs(cp);
  // Cleaned relative paths carry no "./" in front, so being under "." means being relative and not
  // starting with a ".." element; a name like "..a" still counts.
  if (cb == ".") return !IsAbs(cp) && cp != ".." && !cp.starts_with("../");
  // The separator right after the base is required, or "/ab" would count as lying under "/a".
  return cp.size() > cb.size() && cp.starts_with(cb) && IsSep(cp[cb.size()]);
}

Result<std::string> EvalSymlinks(std::string_view input) {
  // Walks the path one element at a time, splicing each link's target into the rest of the
  // path, so that ".." after a link applies to where the link points, as the kernel does.
  std::string path(input);
  // vol_len is 1 for a rooted path and 0 otherwise, and marks the front of dest that backing up
  // leaves alone.
  size_t vol_len = (!path.empty() && IsSep(path[0])) ? 1 : 0;
  std::string vol = path.substr(0, vol_len);
  std::string dest = vol;
  int links_walked = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && IsSep(path[start])) ++start;
    end = start;
    while (end < path.size() && !IsSep(path[end])) ++end;
    if (end == start) break;
    // elem is a view into path, so it must not be used once path is rebuilt further down.
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // A dest of one element has no separator to cut at, so "a" becomes "a/.."; the Clean at the
      // end folds it.
      long r = LastSep(dest, static_cast<long>(vol_len));
      if (r < static_cast<long>(vol_len) || std::string_view(dest).substr(r + 1) == "..") {
        // Nothing to back up over (or only ".." kept before): keep this "..".
        if (dest.size() > vol_len) dest.push_back(kSeparator);
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && !IsSep(dest.back())) dest.push_back(kSeparator);
    dest += elem;

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return Unexpected(PathErr("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // More text after a plain file, even a lone trailing separator, is refused as the kernel
      // would refuse it.
      if (!S_ISDIR(st.st_mode) && end < path.size()) {
        return Unexpected(PathErr("lstat", dest + path.substr(end), ENOTDIR));
      }
      continue;
    }
    if (++links_walked > 255) return Unexpected(NewError("EvalSymlinks: too many links"));
    // The extra byte lets a complete read be told from a cut one, since readlink does not report
    // truncation: a result that fills the buffer is read again with twice the room. A link that
    // reports size 0 starts with PATH_MAX.
    std::string link(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    for (;;) {
      ssize_t len = ::readlink(dest.c_str(), link.data(), link.size());
      if (len < 0) return Unexpected(PathErr("readlink", dest, errno));
      if (static_cast<size_t>(len) < link.size()) {
        link.resize(len);
        break;
      }
      link.resize(link.size() * 2);
    }
    // For "test/link2/sub" with link2 -> dir, path becomes "dir/sub" and dest goes back to "test",
    // so dir is looked up where the link lies.
    path = link + path.substr(end);
    if (!link.empty() && IsSep(link[0])) {
      // A link to an absolute path starts over at the root.
      dest = vol = std::string(1, kSeparator);
      // A relative path that meets an absolute link becomes rooted here, so vol_len has to change
      // along with dest.
      end = vol_len = 1;
    } else {
      // A relative link replaces the last element of dest.
      long r = LastSep(dest, static_cast<long>(vol_len));
      if (r < static_cast<long>(vol_len)) {
        dest = vol;
      } else {
        dest.resize(r);
      }
      // The walk restarts at the head of the new path, which now begins with the link's target.
      end = 0;
    }
  }
  return Clean(dest);
}

// stat follows links, so a link and the file it leads to count as the same.
Result<bool> SameFile(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  std::string pa(a), pb(b);
  if (::stat(pa.c_str(), &sa) != 0) return Unexpected(PathErr("stat", pa, errno));
  if (::stat(pb.c_str(), &sb) != 0) return Unexpected(PathErr("stat", pb, errno));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace velnor::base::paths
