// The GNU C library's allocator: a fixed mmap threshold switches off its
// growth, and malloc_trim returns the free pages of every arena, those
// between blocks in use too, not only the heap's top.
#include "platform/memory/memory.h"

#include <malloc.h>

namespace vd::platform::memory {

void UseNodeAllocatorPolicy() { (void)mallopt(M_MMAP_THRESHOLD, 128 << 10); }  // a valid value: it cannot fail

void ReleaseFreeMemory() { (void)malloc_trim(0); }  // its result only says whether any page went

}  // namespace vd::platform::memory
