/*
 * Hands out hazard slots from one process-wide linked list and scans that list on behalf of
 * writers. A thread claims a slot when it first reaches a nesting depth and keeps it until it
 * exits, so later guards only move depth. Slots are added at the head and never unlinked, which
 * lets both walks run without a lock.
 */
#include "syncs/hazard.h"

#include <vector>

namespace vd::syncs::internal {
namespace {

std::atomic<HazardSlot*> slots_head{nullptr};

HazardSlot* AcquireSlot() {
  for (HazardSlot* s = slots_head.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->in_use.load(std::memory_order_relaxed) &&
        s->in_use.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      return s;
    }
  }
  auto* s = new HazardSlot;  // lives for the rest of the process
  s->in_use.store(true, std::memory_order_relaxed);
  HazardSlot* head = slots_head.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!slots_head.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

// The slots of one thread; slots[depth] is the next one to use.
struct ThreadSlots {
  std::vector<HazardSlot*> slots;
  size_t depth = 0;
  ~ThreadSlots() {
    for (HazardSlot* s : slots) {
      // Cleared before in_use is given up, so this store cannot wipe an announcement made by the
      // slot's next owner.
      s->ptr.store(nullptr, std::memory_order_release);
      s->in_use.store(false, std::memory_order_release);
    }
  }
};

thread_local ThreadSlots mine;

}  // namespace

HazardSlot& PushHazardSlot() {
  if (mine.depth == mine.slots.size()) mine.slots.push_back(AcquireSlot());
  return *mine.slots[mine.depth++];
}

// Leaves ptr as it is: the caller clears it first, or the record would stay announced.
void PopHazardSlot() { --mine.depth; }

bool IsHazard(const void* p) {
  for (HazardSlot* s = slots_head.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->ptr.load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace vd::syncs::internal
