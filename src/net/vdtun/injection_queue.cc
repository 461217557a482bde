#include "net/vdtun/injection_queue.h"

#include <thread>
#include <utility>

#include "platform/chan/select.h"

namespace vd::vdtun {

bool InjectionQueue::Claim(uint32_t from) {
  for (;;) {
    uint32_t s = from;
    if (state_.compare_exchange_weak(s, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    if (s != kBusy && s != from) return false;
    std::this_thread::yield();  // another party moves an item in or out
  }
}

InjectionQueue::PutResult InjectionQueue::TryPut(InjectedItem& item) {
  if (closed_.IsSet()) return PutResult::kClosed;
  if (!Claim(kEmpty)) return PutResult::kFull;
  slot_.stack = std::move(item.stack);
  slot_.bytes = std::move(item.bytes);
  slot_.batch.swap(item.batch);  // item gets the reader's emptied vector back
  state_.store(kFull, std::memory_order_seq_cst);
  if (take_waiters_.load(std::memory_order_seq_cst) > 0) avail_.Set();
  return PutResult::kOk;
}

InjectionQueue::PutResult InjectionQueue::Put(InjectedItem& item, const platform::Context& ctx, platform::Error* err) {
  for (;;) {
    if (platform::Error e = ctx.Err()) {
      *err = e;
      return PutResult::kCanceled;
    }
    const PutResult r = TryPut(item);
    if (r != PutResult::kFull) return r;
    // Announce, then look again: a take that comes after the announcement
    // raises room_, one that came before left the slot empty for the retry.
    put_waiters_.fetch_add(1, std::memory_order_seq_cst);
    room_.Reset();
    PutResult again = TryPut(item);
    if (again == PutResult::kFull) {
      platform::Select(platform::OnEvent(room_), platform::OnEvent(closed_), platform::OnEvent(ctx.Done()));
    }
    put_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    if (again != PutResult::kFull) return again;
  }
}

bool InjectionQueue::TryTake(InjectedItem* out) {
  if (!Claim(kFull)) return false;
  out->stack = std::move(slot_.stack);
  out->bytes = std::move(slot_.bytes);
  out->batch.clear();
  out->batch.swap(slot_.batch);
  slot_.stack.reset();
  slot_.bytes = {};
  state_.store(kEmpty, std::memory_order_seq_cst);
  if (put_waiters_.load(std::memory_order_seq_cst) > 0) room_.Set();
  return true;
}

bool InjectionQueue::Take(InjectedItem* out) {
  for (;;) {
    if (closed_.IsSet()) return false;
    if (TryTake(out)) return true;
    take_waiters_.fetch_add(1, std::memory_order_seq_cst);
    avail_.Reset();
    const bool got = TryTake(out);
    if (!got) platform::Select(platform::OnEvent(avail_), platform::OnEvent(closed_));
    take_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    if (got) return true;
  }
}

void InjectionQueue::Close() { closed_.Set(); }

}  // namespace vd::vdtun
