// The byte-level rules behind incremental reads: byte order marks, the structure of GB18030
// characters, cutting a chunk back to whole characters, and the decoders themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velnor::fs {

enum class ByteOrderMark { kNone, kUTF8, kUTF16LE, kUTF16BE };
// The mark at the start of a file's first (up to) three bytes.
ByteOrderMark DetectByteOrderMark(std::string_view head);

// What the bytes at the start of s hold by the byte ranges of the GB18030 standard.
enum class GBChar { kIncomplete, kInvalid, kComplete };
struct GBCharInfo {
  GBChar kind;
  size_t len = 0;  // 1, 2 or 4 for a complete character
};
GBCharInfo GB18030CharAt(std::string_view s);

// How many leading bytes of a chunk to keep so that it ends with a whole character.
size_t TrimIncompleteTail(std::string_view data, bool text_like, ByteOrderMark bom);
// The same for a chunk whose first valid_prefix bytes are known to be valid UTF-8 (and the byte
// after them not), as base::ValidUTF8Prefix gives it: the chunk is not scanned again.
size_t TrimIncompleteTail(std::string_view data, bool text_like, ByteOrderMark bom,
                          size_t valid_prefix);

// The start of the unfinished UTF-8 character that data ends with, when everything before it is
// valid UTF-8; npos otherwise.
size_t IncompleteUTF8TailStart(std::string_view data);
// The same, given the length of data's longest valid UTF-8 prefix.
size_t IncompleteUTF8TailStart(std::string_view data, size_t valid_prefix);

// GB18030 bytes as UTF-8 through the C library's converter; each bad byte becomes U+FFFD, and a
// sequence cut off at the end becomes one U+FFFD.
std::string DecodeGB18030(std::string_view data);
// UTF-16 units in the given byte order as UTF-8 (an odd last byte ignored, unpaired surrogates
// as U+FFFD).
std::string DecodeUTF16(std::string_view data, bool little_endian);

}  // namespace velnor::fs

namespace velnor::fs::internal {
// Whether the compiled-in media type table is sorted by extension (the lookup relies on it).
bool MimeTableSorted();
}  // namespace velnor::fs::internal
