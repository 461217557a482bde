// The injection queue: one slot through which the node's own components
// hand packets toward peers to the WireGuard device's reader of the
// wrapper's last queue. The slot holds one packet or one batch of stack
// packets, so a busy stack hands over a whole batch per wake-up.
//
// The slot is a small state machine on one atomic word, so putting and
// taking cost a compare-and-swap and a move and take no lock. Only a party
// that must wait (a producer facing a full slot, the reader facing an empty
// one) announces itself and sleeps on an Event; the other side raises that
// Event only when someone is announced. Any number of producers and readers
// may use it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/vdtun/stack_packet.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vd::vdtun {

// One injected item: a stack packet buffer, plain packet bytes, or a batch
// of stack packet buffers. The batch's vector trades places with the one in
// the slot on every put and take, so its capacity goes back and forth
// between producer and reader and a warm queue allocates nothing.
struct InjectedItem {
  StackPacketPtr stack;
  std::vector<uint8_t> bytes;
  std::vector<StackPacketPtr> batch;
  bool empty() const { return !stack && bytes.empty() && batch.empty(); }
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
  // Waits for an item (true) or for Close (false). What *out held is
  // released; its batch's vector goes into the slot for the next put.
  bool Take(InjectedItem* out);
  // Takes an item if there is one.
  bool TryTake(InjectedItem* out);

  // Wakes every waiter; puts fail from now on, takes once the slot is empty.
  void Close();
  bool Closed() const { return closed_.IsSet(); }
  platform::Event& ClosedEvent() { return closed_; }

 private:
  enum : uint32_t { kEmpty = 0, kBusy = 1, kFull = 2 };
  // Changes the state from `from` to kBusy, waiting out other parties' short
  // kBusy spells; false when the state is the third one.
  bool Claim(uint32_t from);

  std::atomic<uint32_t> state_{kEmpty};
  InjectedItem slot_;  // owned by whoever holds kBusy, else by the state
  std::atomic<int> put_waiters_{0};
  std::atomic<int> take_waiters_{0};
  platform::Event room_;
  platform::Event avail_;
  platform::Event closed_;
};

}  // namespace vd::vdtun
