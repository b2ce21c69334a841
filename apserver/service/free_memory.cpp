#include "apserver/service/free_memory.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX) && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace apserver {

#if defined(Q_OS_LINUX) && defined(__GLIBC__)

void limitAllocatorCaches() {
    // glibc raises its mapping threshold each time a mapped block is freed,
    // up to 32 MiB: after one large answer every later one stays on the heap.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Fixing that threshold also fixes the trim threshold at 128 KiB: the
    // page cache SQLite makes for a lookup's temporary tables would then be
    // unmapped after every lookup and faulted in again by the next (2.5 x
    // an assembly lookup's time). Large answers are trimmed on their own.
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 2);
}

void releaseFreeMemory() {
    malloc_trim(0);
}

#else

// Other allocators return large blocks on their own.
void limitAllocatorCaches() {}
void releaseFreeMemory() {}

#endif

} // namespace apserver
