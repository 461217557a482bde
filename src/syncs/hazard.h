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

// The calling thread's slot, taken from the process-wide list on first use
// and given back when the thread exits. Slots are never freed.
HazardSlot& MyHazardSlot();

// Whether any thread's slot announces p (a sequentially consistent scan).
bool IsHazard(const void* p);

}  // namespace vd::syncs::internal
