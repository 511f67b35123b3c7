// The process heap over the C library's allocator: compaction is malloc_trim.
#include "winapi/heap.h"

#include <malloc.h>

namespace winapi {

void heap_compact() {
    ::malloc_trim(0);
}

} // namespace winapi
