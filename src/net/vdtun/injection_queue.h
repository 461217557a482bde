// The injection queue: one slot through which the node's own components
// hand packets toward peers to the WireGuard device's reader of the
// wrapper's last queue. The slot holds one packet or one batch of stack
// packets, so a busy producer hands over a whole batch per wake-up; the
// stack's own queue is attached as a source that the reader drains with
// no put at all.
//
// The slot sits under a lock held only for the moves of one put or take
// (one uncontended lock per item, a batch of packets being one item); a
// party that finds it held sleeps in the lock rather than spinning. Only a
// party that must wait for the slot itself (a producer facing a full slot,
// the reader facing an empty one) announces itself and sleeps; the other
// side wakes it only when someone is announced. A reader facing an empty
// queue first busy-polls for a few microseconds (pause hints, no yield), as
// a busy flow's next batch usually comes within them. Any number of
// producers and readers may use it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/vdtun/stack_packet.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace vd::vdtun {

// One injected item: a stack packet buffer, plain packet bytes, or a batch
// of stack packet buffers. The batch's vector trades places with the one in
// the slot on every put and take, so its capacity goes back and forth
// between producer and reader and a warm queue allocates nothing.
struct InjectedItem {
  StackPacketPtr stack;
  std::vector<uint8_t> bytes;
  std::vector<StackPacketPtr> batch;
  // The batch came from the attached source, not from a put (its packets
  // have not been checked or shown to the capture hook yet).
  bool from_source = false;
  bool empty() const { return !stack && bytes.empty() && batch.empty(); }
};

// A producer's own queue of stack packets that the reader takes batches
// from directly, with no put and no task in between: the userspace stack's
// queue toward peers. Its writer calls InjectionQueue::Notify after each
// batch it published, so that a reader asleep on an empty queue wakes.
class InjectionSource {
 public:
  virtual ~InjectionSource() = default;
  // Moves up to max queued packets to out without waiting; how many. Its
  // look at what is queued must be sequentially consistent (it pairs with
  // the reader's announcement, see Notify).
  virtual size_t TakeBatch(size_t max, std::vector<StackPacketPtr>* out) = 0;
};

class InjectionQueue {
 public:
  enum class PutResult { kOk, kFull, kClosed, kCanceled };

  // Puts item unless the slot is full or the queue closed; item is moved
  // from only on kOk (its batch is then an empty vector to reuse).
  PutResult TryPut(InjectedItem& item);
  // Waits for room, for Close (kClosed) or for ctx to end (kCanceled, its
  // error in *err); item is moved from only on kOk.
  PutResult Put(InjectedItem& item, const platform::Context& ctx, platform::Error* err);
  // Waits for an item (true) or for Close (false): a put one, or else a
  // batch of the attached source's (from_source). What *out held is
  // released; its batch's vector goes into the slot for the next put.
  bool Take(InjectedItem* out);
  // Takes a put item if there is one.
  bool TryTake(InjectedItem* out);

  // Attaches the source, once (a second attach ends the process); the
  // queue keeps it for as long as it lives.
  void Attach(std::shared_ptr<InjectionSource> source);
  // The source's writer, after it published packets: wakes a reader that
  // waits (one atomic load when none does).
  void Notify();

  // Wakes every waiter; puts fail from now on, takes once the slot is empty.
  void Close();
  bool Closed() const { return closed_.IsSet(); }
  platform::Event& ClosedEvent() { return closed_; }

 private:
  // A batch of the source's into out; false when it has nothing queued.
  bool TakeFromSource(InjectedItem* out);
  // Wakes a reader that announced itself (take_waiters_).
  void WakeReader() EXCLUDES(wake_mu_);

  platform::Mutex mu_;
  bool full_ GUARDED_BY(mu_) = false;
  InjectedItem slot_ GUARDED_BY(mu_);
  std::shared_ptr<InjectionSource> source_owner_ GUARDED_BY(mu_);  // set once, before source_
  std::atomic<InjectionSource*> source_{nullptr};
  std::atomic<int> put_waiters_{0};
  std::atomic<int> take_waiters_{0};
  platform::Event room_;
  platform::Event closed_;
  // A reader sleeps here, not on an Event: an Event wakes its waiters with
  // its own lock held, which the woken reader then waits for.
  platform::Mutex wake_mu_;
  platform::CondVar avail_;
  bool wake_ GUARDED_BY(wake_mu_) = false;  // a put, a Notify or Close came since the reader last looked
};

}  // namespace vd::vdtun
