// Hazard pointers: the reclamation scheme behind AtomicValue's cells for
// types that cannot be copied atomically. A reader announces the record it is
// about to read in a slot of its own thread; a writer frees a replaced record
// only when no slot announces it. Readers thus never write memory shared with
// other readers.
#pragma once

#include <atomic>

namespace vd::syncs::internal {

struct HazardSlot {
  alignas(64) std::atomic<const void*> ptr{nullptr};
  std::atomic<bool> in_use{false};
  HazardSlot* next = nullptr;  // fixed once the slot is published
};

// Takes the calling thread's next free slot (a thread may protect several
// records at once, one per nested guard) and gives it back. Slots come from
// the process-wide list, return to it when their thread exits, and are never
// freed.
HazardSlot& PushHazardSlot();
void PopHazardSlot();

// Whether any thread's slot announces p (a sequentially consistent scan).
bool IsHazard(const void* p);

}  // namespace vd::syncs::internal
