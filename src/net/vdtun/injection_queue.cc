#include "net/vdtun/injection_queue.h"

#include <utility>

#include "platform/chan/select.h"
#include "platform/sync/spin.h"
#include "platform/syncpoint/syncpoint.h"

namespace vd::vdtun {

namespace {
// How long a reader busy-polls for an item before it sleeps.
constexpr std::chrono::microseconds kTakeSpin{25};
}  // namespace

InjectionQueue::PutResult InjectionQueue::TryPut(InjectedItem& item) {
  if (closed_.IsSet()) return PutResult::kClosed;
  {
    platform::MutexLock l(mu_);
    if (full_) return PutResult::kFull;
    slot_.stack = std::move(item.stack);
    slot_.bytes = std::move(item.bytes);
    slot_.batch.swap(item.batch);  // item gets the reader's emptied vector back
    full_ = true;
  }
  // The lock's release orders the filled slot before this look; a reader
  // announces itself before its last look at the slot, under the lock.
  WakeReader();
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
  {
    platform::MutexLock l(mu_);
    if (!full_) return false;
    out->stack = std::move(slot_.stack);
    out->bytes = std::move(slot_.bytes);
    out->batch.clear();
    out->batch.swap(slot_.batch);
    slot_.stack.reset();
    slot_.bytes = {};
    full_ = false;
  }
  if (put_waiters_.load(std::memory_order_seq_cst) > 0) room_.Set();
  return true;
}

bool InjectionQueue::TakeFromSource(InjectedItem* out) {
  InjectionSource* source = source_.load(std::memory_order_acquire);
  if (source == nullptr) return false;
  // As many as the stack's task used to hand over at once.
  constexpr size_t kMaxBatch = 128;
  out->stack.reset();
  out->bytes.clear();
  out->batch.clear();
  if (source->TakeBatch(kMaxBatch, &out->batch) == 0) return false;
  out->from_source = true;
  return true;
}

bool InjectionQueue::Take(InjectedItem* out) {
  for (;;) {
    if (closed_.IsSet()) return false;
    out->from_source = false;
    if (TryTake(out) || TakeFromSource(out)) return true;
    // The stack's next batch usually follows within microseconds: a short
    // busy-poll takes it without a sleep and a wake-up.
    if (platform::SpinFor(kTakeSpin, [&] { return TryTake(out) || TakeFromSource(out); })) return true;
    // Nothing yet: a put or a Notify from here on finds no one announced.
    platform::SyncPoint("InjectionQueue::Take looked", this);
    // Announce, then look again: a put or a source's Notify after the
    // announcement wakes us; what came before is found by the look.
    take_waiters_.fetch_add(1, std::memory_order_seq_cst);
    const bool got = TryTake(out) || TakeFromSource(out);
    if (!got) {
      platform::MutexLock l(wake_mu_);
      while (!wake_ && !closed_.IsSet()) avail_.Wait(wake_mu_);
      wake_ = false;
    }
    take_waiters_.fetch_sub(1, std::memory_order_seq_cst);
    if (got) return true;
  }
}

void InjectionQueue::Attach(std::shared_ptr<InjectionSource> source) {
  platform::MutexLock l(mu_);
  if (source_owner_) platform::Fatal("vdtun: injection source attached twice");
  source_owner_ = std::move(source);
  // Readers load the plain pointer; the owner above keeps it alive.
  source_.store(source_owner_.get(), std::memory_order_release);
}

void InjectionQueue::Notify() { WakeReader(); }

void InjectionQueue::WakeReader() {
  if (take_waiters_.load(std::memory_order_seq_cst) == 0) return;
  {
    platform::MutexLock l(wake_mu_);
    wake_ = true;
  }
  // After the lock, so that the woken reader does not block at once on it
  // (the queue outlives its users' calls).
  avail_.Signal();
}

void InjectionQueue::Close() {
  closed_.Set();
  {
    platform::MutexLock l(wake_mu_);
    wake_ = true;
  }
  avail_.SignalAll();
}

}  // namespace vd::vdtun
