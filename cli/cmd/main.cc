#include <malloc.h>

#include "cli/app.h"

int main(int argc, char** argv) {
  // Blocks of 256 KiB and more (the replies of large trees, file chunks) are mapped on their own
  // and given back to the system when freed. glibc would otherwise raise this threshold once the
  // first such block is freed and keep the later ones in its per-thread heaps: 64 concurrent
  // trees of 10,000 entries then left 160 MiB resident instead of 20 (bench/tree_bench). A
  // path that needs such a block for every request (a file's page of a megabyte) takes a kept
  // one (lib/base/buffer_pool.h) rather than fault in fresh pages each time.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  return velnor::cli::Main(argc, argv);
}
