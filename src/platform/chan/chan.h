// Chan<T>: a channel between tasks.
//
//   Chan<int> c;                    // unbuffered: Send waits for a receiver
//   Chan<int> b(16);                // bounded: Send waits while 16 are queued
//   auto u = Chan<int>::Unbounded();  // Send never waits
//   c.Send(1);
//   while (std::optional<int> v = c.Recv()) ...   // until closed and drained
//
// A Chan is a handle: copies share one channel, and the channel lives while
// any copy (or a blocked operation on it) does. Every method is thread-safe.
// Values are delivered in FIFO order, each to exactly one receiver; a sender
// or receiver that waits is served in arrival order.
//
// Close wakes every waiting receiver (they get nullopt) and every waiting
// sender (Send returns false; the value is dropped). Values already buffered
// are still received after Close; once they are gone, Recv returns nullopt
// at once. Sending on a closed channel returns false; closing twice is
// harmless. Use Select (select.h) to wait on several channels at once.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/chan/wait.h"

namespace vd::platform {

template <class T>
class Chan;

namespace chan_internal {

inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

template <class T>
class ChanState : public Selectable {
 public:
  explicit ChanState(size_t cap) : cap_(cap) {}

  // Receives now if it can: true when done, with *out the value or nullopt
  // for a closed, drained channel.
  bool TryRecvLocked(std::optional<T>* out) REQUIRES(mu) {
    if (!buf_.empty()) {
      *out = std::move(buf_.front());
      buf_.pop_front();
      // A bounded channel was full: the first waiting sender moves in.
      if (WaitNode* s = sendq_.ClaimFirst()) {
        buf_.push_back(std::move(*static_cast<T*>(s->slot)));
        s->ok = true;
        s->waiter->Wake();
      }
      return true;
    }
    if (WaitNode* s = sendq_.ClaimFirst()) {  // unbuffered hand-off
      *out = std::move(*static_cast<T*>(s->slot));
      s->ok = true;
      s->waiter->Wake();
      return true;
    }
    if (closed_) {
      out->reset();
      return true;
    }
    return false;
  }

  // Sends now if it can: true when done, with *sent false for a closed
  // channel. *v is moved from only when it was sent.
  bool TrySendLocked(T* v, bool* sent) REQUIRES(mu) {
    if (closed_) {
      *sent = false;
      return true;
    }
    if (WaitNode* r = recvq_.ClaimFirst()) {  // a receiver waits: the buffer is empty
      *static_cast<std::optional<T>*>(r->slot) = std::move(*v);
      r->ok = true;
      r->waiter->Wake();
      *sent = true;
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(*v));
      *sent = true;
      return true;
    }
    return false;
  }

  void EnqueueRecvLocked(WaitNode* n) REQUIRES(mu) { recvq_.PushBack(n); }
  void EnqueueSendLocked(WaitNode* n) REQUIRES(mu) { sendq_.PushBack(n); }
  void DequeueRecvLocked(WaitNode* n) REQUIRES(mu) { recvq_.Remove(n); }
  void DequeueSendLocked(WaitNode* n) REQUIRES(mu) { sendq_.Remove(n); }

  void Close() EXCLUDES(mu) {
    MutexLock lock(mu);
    if (closed_) return;
    closed_ = true;
    recvq_.ClaimAll([](WaitNode* n) {
      static_cast<std::optional<T>*>(n->slot)->reset();
      n->ok = false;
    });
    sendq_.ClaimAll([](WaitNode* n) { n->ok = false; });
  }

  size_t Len() EXCLUDES(mu) {
    MutexLock lock(mu);
    return buf_.size();
  }
  size_t cap() const { return cap_; }
  size_t Waiting() EXCLUDES(mu) {
    MutexLock lock(mu);
    return recvq_.size() + sendq_.size();
  }

 private:
  const size_t cap_;
  std::deque<T> buf_ GUARDED_BY(mu);
  bool closed_ GUARDED_BY(mu) = false;
  WaitQueue recvq_ GUARDED_BY(mu);
  WaitQueue sendq_ GUARDED_BY(mu);
};

}  // namespace chan_internal

template <class T>
class Chan {
 public:
  // An unbuffered channel.
  Chan() : Chan(0) {}
  // A channel that buffers up to capacity values (0: unbuffered).
  explicit Chan(size_t capacity) : s_(std::make_shared<chan_internal::ChanState<T>>(capacity)) {}
  // A channel whose Send never waits.
  static Chan Unbounded() { return Chan(chan_internal::kUnbounded); }

  // Waits until the value is received or buffered: true. False when the
  // channel is or becomes closed first (the value is dropped).
  bool Send(T v) const {
    bool sent = false;
    chan_internal::WaiterLease lease;
    chan_internal::Waiter& waiter = *lease;
    chan_internal::WaitNode node;
    node.waiter = &waiter;
    node.slot = &v;
    {
      MutexLock lock(s_->mu);
      if (s_->TrySendLocked(&v, &sent)) return sent;
      s_->EnqueueSendLocked(&node);
    }
    waiter.Block();
    return node.ok;
  }

  // Sends only when that needs no wait: a receiver is waiting or there is
  // room. False otherwise, and for a closed channel.
  bool TrySend(T v) const {
    MutexLock lock(s_->mu);
    bool sent = false;
    return s_->TrySendLocked(&v, &sent) && sent;
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    chan_internal::WaiterLease lease;
    chan_internal::Waiter& waiter = *lease;
    chan_internal::WaitNode node;
    node.waiter = &waiter;
    node.slot = &out;
    {
      MutexLock lock(s_->mu);
      if (s_->TryRecvLocked(&out)) return out;
      s_->EnqueueRecvLocked(&node);
    }
    waiter.Block();
    return out;
  }

  // Receives only when a value is there now. nullopt otherwise; *closed (if
  // given) tells a closed, drained channel from one that is merely empty.
  std::optional<T> TryRecv(bool* closed = nullptr) const {
    std::optional<T> out;
    MutexLock lock(s_->mu);
    bool done = s_->TryRecvLocked(&out);
    if (closed) *closed = done && !out.has_value();
    return out;
  }

  void Close() const { s_->Close(); }

  // Values buffered now.
  size_t Len() const { return s_->Len(); }
  // The capacity: 0 unbuffered, SIZE_MAX unbounded.
  size_t Cap() const { return s_->cap(); }
  // Senders and receivers blocked on the channel now (tests and diagnostics;
  // may briefly count a waiter that another Select case already took).
  size_t Waiting() const { return s_->Waiting(); }

  // Same channel.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <class U, class F>
  friend class RecvCase;
  template <class U, class F>
  friend class SendCase;
  std::shared_ptr<chan_internal::ChanState<T>> s_;
};

}  // namespace vd::platform
