// Lexical path rules of the platform (POSIX here), as Go's path/filepath does them, plus the
// few file-system queries that path handling needs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/errors.h"

namespace velnor::base::paths {

constexpr char kSeparator = '/';

// Whether the platform's file names compare without regard to letter case.
#if defined(_WIN32) || defined(__APPLE__)
inline constexpr bool kCaseInsensitiveNames = true;
#else
inline constexpr bool kCaseInsensitiveNames = false;
#endif

// Shortest equivalent path by purely lexical processing; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);
std::string JoinList(const std::vector<std::string>& elems);
bool IsAbs(std::string_view p);
// Last element; "" gives ".", all separators gives "/".
std::string Base(std::string_view p);
// All but the last element, cleaned.
std::string Dir(std::string_view p);
// The extension of the last element, with its dot; "" when none.
std::string Ext(std::string_view p);
// A relative path from base to target ("Rel: can't make x relative to y" when impossible).
Result<std::string> Rel(std::string_view base, std::string_view target);
// Absolute form against the current directory, cleaned.
Result<std::string> Abs(std::string_view p);
// "/" form of a platform path (identity on POSIX) and back.
std::string ToSlash(std::string_view p);
std::string FromSlash(std::string_view p);
// Splits into directory (with its trailing separator) and file.
std::pair<std::string, std::string> Split(std::string_view p);
// True when p is base or lies under it (both cleaned, lexically).
bool HasPrefixDir(std::string_view p, std::string_view base);

// Resolves every symbolic link and cleans the result; the path must exist.
Result<std::string> EvalSymlinks(std::string_view p);
// True when both name the same file (device and inode); errors when either cannot be stat'ed.
Result<bool> SameFile(std::string_view a, std::string_view b);

}  // namespace velnor::base::paths
