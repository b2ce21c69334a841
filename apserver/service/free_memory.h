#pragma once
// Hands memory the allocator keeps after a large answer back to the system.

namespace apserver {

// Once at start: large blocks are mapped and unmapped one by one, and the
// workers share a few arenas instead of holding one each.
void limitAllocatorCaches();
// After a large answer has gone out.
void releaseFreeMemory();

} // namespace apserver
