#include "memory.h"

#include <malloc.h>

namespace kolvek_engine {

void tune_allocator() {
  // A fixed threshold: the allocator otherwise raises it to the size of
  // each large block freed, and later blocks of that size stay in the heap.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFrom));
}

void trim_heap() { ::malloc_trim(0); }

}  // namespace kolvek_engine
