// Large byte buffers kept for reuse. The service's allocator maps each block of 256 KiB and more
// on its own and unmaps it when it is freed (cli/cmd/main.cc), so that a burst of large replies
// leaves nothing resident; the price is that such a buffer, taken fresh, costs a page fault for
// every 4 KiB on its first write and an unmap at its end. Paths that need one for every request
// (a file's page of a megabyte, read and then quoted into its reply) take a kept one here, and
// the server gives a reply's body back once it is written.
#pragma once

#include <cstddef>
#include <string>

namespace velnor::base {

// The room of the buffers kept: below it the allocator's heaps reuse memory on their own, above
// it a buffer is rare enough to be given back to the system.
inline constexpr size_t kKeptBufferMin = 256 << 10;
inline constexpr size_t kKeptBufferMax = 4 << 20;
// How many are kept at most, which bounds what they hold resident (8 MiB): the two a page needs
// (its read and its reply), so that a client paging through a file reuses them page after page.
inline constexpr size_t kKeptBuffers = 2;

// A new buffer of the sizes kept gets its room rounded up to this, so that the next request of
// about the same size (a page's reply, whose numbers grow by a digit) fits it.
inline constexpr size_t kKeptBufferGrain = 64 << 10;

// An empty string with room for at least `bytes`: the smallest kept buffer that has it, or a
// new one.
std::string TakeBuffer(size_t bytes);

// Keeps the memory of `buffer` for a later TakeBuffer when its room is between kKeptBufferMin and
// kKeptBufferMax: beside the others while fewer than kKeptBuffers are kept, else in place of the
// smallest when it is larger (so that buffers too small for what is asked give way); frees it
// otherwise.
void GiveBackBuffer(std::string buffer);

}  // namespace velnor::base
