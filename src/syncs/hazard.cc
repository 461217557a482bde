#include "syncs/hazard.h"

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

struct ThreadSlot {
  HazardSlot* slot = AcquireSlot();
  ~ThreadSlot() {
    slot->ptr.store(nullptr, std::memory_order_release);
    slot->in_use.store(false, std::memory_order_release);
  }
};

}  // namespace

HazardSlot& MyHazardSlot() {
  thread_local ThreadSlot mine;
  return *mine.slot;
}

bool IsHazard(const void* p) {
  for (HazardSlot* s = slots_head.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    if (s->ptr.load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace vd::syncs::internal
