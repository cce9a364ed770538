// The media types of file extensions, compiled in so that a read gives the same type on every
// host. Text types carry "; charset=utf-8", as the file reads deliver UTF-8.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "lib/base/strings.h"
#include "server/internal/fs/text.h"

namespace velnor::fs {

namespace {

using MimePair = std::pair<std::string_view, std::string_view>;

// Sorted by extension, for binary search; checked by the tests.
constexpr MimePair kMimeTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".ai", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/x-csrc; charset=utf-8"},
    {".cc", "text/x-c++src; charset=utf-8"},
    {".cpp", "text/x-c++src; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".cxx", "text/x-c++src; charset=utf-8"},
    {".deb", "application/vnd.debian.binary-package"},
    {".diff", "text/x-diff; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".eps", "application/postscript"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".h", "text/x-chdr; charset=utf-8"},
    {".heic", "image/heic"},
    {".hh", "text/x-c++hdr; charset=utf-8"},
    {".hpp", "text/x-c++hdr; charset=utf-8"},
    {".hs", "text/x-haskell; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".java", "text/x-java; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".m4a", "audio/mp4"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".patch", "text/x-diff; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".pl", "text/x-perl; charset=utf-8"},
    {".pm", "text/x-perl; charset=utf-8"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".py", "text/x-python; charset=utf-8"},
    {".rar", "application/vnd.rar"},
    {".rb", "application/x-ruby"},
    {".rpm", "application/x-redhat-package-manager"},
    {".rtf", "application/rtf"},
    {".scala", "text/x-scala; charset=utf-8"},
    {".sh", "application/x-sh"},
    {".sql", "application/sql"},
    {".sqlite", "application/vnd.sqlite3"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tex", "text/x-tex; charset=utf-8"},
    {".text", "text/plain; charset=utf-8"},
    {".tgz", "application/x-gtar-compressed"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vcf", "text/vcard; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

// Lower-cases a copy of the extension, binary-searches the table for it and accepts an exact match
// only. The argument carries its leading dot, as the keys do: "txt" without one finds nothing. An
// unknown extension is no error but yields an empty view, which ReadFile passes on as an empty
// mime.
std::string_view MimeTypeByExtension(std::string_view ext) {
  // A name such as "Makefile" has no extension. No key is empty, so the search would end in "" as
  // well; returning here just spares the copy and the search.
  if (ext.empty()) return "";
  // The keys are lower-case and compared byte by byte, so ".TXT" has to become ".txt" to match.
  // The caller's view stays as it was, which lets ReadFile report the extension in its own letter
  // case.
  std::string lower = base::ToLowerASCII(ext);
  // Finds the first entry whose key is not less than the wanted one, which holds only while the
  // table is in byte order: digits before letters, and a prefix before longer keys, as ".h" before
  // ".heic".
  auto it = std::lower_bound(std::begin(kMimeTypes), std::end(kMimeTypes), lower,
                             [](const MimePair& p, const std::string& k) { return p.first < k; });
  // The search gives a position even for a missing key, hence the equality test: ".go" lands on
  // ".gz" and is turned down. ".zst" sorts after the last key, ".zip", and gives the end, which
  // must be tested first because there is no entry there to read.
  if (it == std::end(kMimeTypes) || it->first != lower) return "";
  // The view points into a string literal of the table, not into the local copy, so it stays valid
  // after the return.
  return it->second;
}

namespace internal {
// For the tests: whether the table is in the order the search needs.
bool MimeTableSorted() {
  // Uses the same ordering of keys as the lookup; an entry out of place could make the search miss
  // extensions that are listed. Equal neighbours pass, though the lookup would return the first of
  // them only. Letter case is not checked either: a key with a capital could pass here, yet no
  // lower-cased extension would ever match it.
  return std::is_sorted(std::begin(kMimeTypes), std::end(kMimeTypes),
                        [](const MimePair& a, const MimePair& b) { return a.first < b.first; });
}
}  // namespace internal

}  // namespace velnor::fs
