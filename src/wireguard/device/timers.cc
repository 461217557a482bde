// The protocol timers: the hooks the handshake and the data paths call, and
// what each timer does when it fires.
#include "wireguard/device/timers.h"

#include "platform/crypto/rand.h"
#include "wireguard/device/device.h"
#include "wireguard/device/peer.h"

namespace vd::device {

using platform::Duration;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

// Arms, cancels and fires a peer's timers. The hooks at the end are called as packets and
// handshakes pass, and use Mod and Del; an expired timer goes through Fire to its expiry function,
// which may send and so reach the hooks again. modifyingLock_ guards the pending flag and is free
// while an expiry function runs, whereas runningLock_ is held for the whole run so that DelSync
// can wait for it. timersInit has to run before any timer is armed.
Duration RekeyJitter() {
  std::array<uint8_t, 4> b = platform::crypto::RandomArray<4>();
  uint32_t v = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  // For example, v = 1000 gives 1000 % 334 = 332 ms.
  return static_cast<int64_t>(v % RekeyTimeoutJitterMaxMs) * platform::Millisecond;
}

void Timer::Init(Peer& peer, Expiry expiry) {
  isActive_ = &peer.isRunning;
  expiry_ = expiry;
  // A strong pointer would form a cycle, as the peer owns the timer and the timer owns this
  // callback.
  std::weak_ptr<AllowedIPsPeer> weak = peer.weak_from_this();
  timer_ = peer.device.clock().AfterFunc(platform::Hour, [this, weak] {
    std::shared_ptr<AllowedIPsPeer> held = weak.lock();
    if (!held) return;  // the peer is gone; this timer with it
    Fire(static_cast<Peer&>(*held));
  });
  (void)timer_->Stop();  // made stopped: armed only through Mod
}

void Timer::Fire(Peer& peer) {
  MutexLock running(runningLock_);
  {
    WriterMutexLock lock(modifyingLock_);
    if (!isPending_) return;  // cancelled or re-armed after it fired
    isPending_ = false;
  }
  // Called without modifyingLock_, so the function can re-arm its own timer.
  expiry_(peer);
}

void Timer::Mod(Duration d) {
  WriterMutexLock lock(modifyingLock_);
  // Checked under the lock, so once isRunning is false no later Mod can arm the timer.
  if (!isActive_->load(std::memory_order_acquire)) return;
  isPending_ = true;
  (void)timer_->Reset(d);
}

void Timer::Del() {
  WriterMutexLock lock(modifyingLock_);
  // A timer that is not pending needs no trip to the timer facility: it is
  // either unarmed, or fired and its callback will find it not pending.
  if (!isPending_) return;
  isPending_ = false;
  (void)timer_->Stop();
}

// Must not be called from this timer's own expiry function, which would wait for itself.
void Timer::DelSync() {
  Del();
  { MutexLock wait(runningLock_); }
  // The callback just waited for may have armed the timer again, as expiredSendKeepalive does.
  Del();
}

bool Timer::IsPending() {
  ReaderMutexLock lock(modifyingLock_);
  return isPending_;
}

namespace {

int64_t SecondsOf(Duration d) { return d.Nanoseconds() / platform::Second.Nanoseconds(); }

void expiredRetransmitHandshake(Peer& peer) {
  Device& dev = peer.device;
  // The first expiry finds 0 and logs try 2; finding 18 still sends try 20; finding 19 gives up.
  // That makes 20 initiations with the first one.
  if (peer.timers.handshakeAttempts.load() > MaxTimerHandshakes) {
    dev.log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", peer.String(),
                       MaxTimerHandshakes + 2);
    if (peer.timersActive()) peer.timers.sendKeepalive.Del();
    peer.FlushStagedPackets(0);
    // A pending timer keeps its earlier deadline, so failed handshakes do not prolong the life of
    // old keys.
    if (peer.timersActive() && !peer.timers.zeroKeyMaterial.IsPending()) {
      peer.timers.zeroKeyMaterial.Mod(ZeroKeyMaterialTimeout);
    }
    peer.noteSessionHandshakeStopped();
    return;
  }
  uint32_t attempts = peer.timers.handshakeAttempts.fetch_add(1) + 1;
  dev.log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", peer.String(),
                     SecondsOf(RekeyTimeout), attempts + 1);
  peer.markEndpointSrcForClearing();
  (void)peer.SendHandshakeInitiation(true);  // logged where it failed
}

void expiredSendKeepalive(Peer& peer) {
  peer.SendKeepalive();
  // Data that arrived while the timer was pending gets a keepalive of its own, ten seconds later.
  if (peer.timers.needAnotherKeepalive.exchange(false)) {
    if (peer.timersActive()) peer.timers.sendKeepalive.Mod(KeepaliveTimeout);
  }
}

void expiredNewHandshake(Peer& peer) {
  peer.device.log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                             peer.String(), SecondsOf(NewHandshakeTimeout));
  peer.markEndpointSrcForClearing();
  (void)peer.SendHandshakeInitiation(false);  // logged where it failed
}

void expiredZeroKeyMaterial(Peer& peer) {
  Device& dev = peer.device;
  dev.log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", peer.String(),
                     SecondsOf(ZeroKeyMaterialTimeout));
  peer.ZeroAndFlushAll();
  if (peer.DeleteOnIdle()) {
    dev.log().Verbosef("%s - Removing idle lazy peer", peer.String());
    // Not here: removal stops the peer, and stopping waits for this very
    // callback to end.
    NoisePublicKey key = peer.PublicKey();
    dev.GoTracked([&dev, key] { dev.RemovePeer(key); });
  }
}

void expiredSessionExpired(Peer& peer) { peer.sessionExpiredFired(); }

void expiredPersistentKeepalive(Peer& peer) {
  // The interval may have been set to 0 after the timer was armed, so it is read again.
  if (peer.persistentKeepaliveInterval.load() != 0) peer.SendKeepalive();
}

}  // namespace

void Peer::sessionExpiredFired() {
  MutexLock lock(sessionState_.mu);
  // A new session may have moved the deadline between the firing and this lock; the session is
  // then still valid and nothing is reported.
  if (sessionState_.sessionExpires.IsZero() || device.clock().Now().Before(sessionState_.sessionExpires)) return;
  device.log().Verbosef("%s - Session expired after %d seconds", String(), SecondsOf(RejectAfterTime));
  noteSessionStateLocked(PeerSessionState::expired);
}

void Peer::timersInit() {
  timers.retransmitHandshake.Init(*this, expiredRetransmitHandshake);
  timers.sendKeepalive.Init(*this, expiredSendKeepalive);
  timers.newHandshake.Init(*this, expiredNewHandshake);
  timers.sessionExpired.Init(*this, expiredSessionExpired);
  timers.zeroKeyMaterial.Init(*this, expiredZeroKeyMaterial);
  timers.persistentKeepalive.Init(*this, expiredPersistentKeepalive);
}

// Waits for running callbacks, so the caller must not hold a lock that an expiry function needs.
void Peer::timersStop() {
  timers.retransmitHandshake.DelSync();
  timers.sendKeepalive.DelSync();
  timers.newHandshake.DelSync();
  timers.sessionExpired.DelSync();
  timers.zeroKeyMaterial.DelSync();
  timers.persistentKeepalive.DelSync();
}

bool Peer::timersActive() const { return isRunning.load(std::memory_order_acquire) && device.isUp(); }

void Peer::timersDataSent() {
  // Only the first unanswered send sets the deadline. With sends at 0 and 10 s, the timer fires
  // soon after 15 s, not 25 s.
  if (timersActive() && !timers.newHandshake.IsPending()) {
    timers.newHandshake.Mod(NewHandshakeTimeout + RekeyJitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  // Data at 0 s arms the timer for 10 s; more data at 4 s only sets the flag, which leads to a
  // second keepalive at about 20 s.
  if (timers.sendKeepalive.IsPending()) {
    timers.needAnotherKeepalive.store(true);
  } else {
    timers.sendKeepalive.Mod(KeepaliveTimeout);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) timers.sendKeepalive.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) timers.newHandshake.Del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers.retransmitHandshake.Mod(RekeyTimeout + RekeyJitter());
  // Reported even when the timers are inactive, unlike the arming above.
  noteSessionHandshakeStarted();
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers.retransmitHandshake.Del();
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  lastHandshakeNano_.store(device.clock().Now().UnixNano(), std::memory_order_relaxed);
}

void Peer::timersSessionDerived(bool hybrid) {
  if (!timersActive()) {
    noteSessionEstablished(hybrid);
    return;
  }
  {
    MutexLock lock(sessionState_.mu);
    // The deadline is stored before the timer is armed, because sessionExpiredFired compares the
    // clock with it.
    sessionState_.sessionExpires = device.clock().Now().Add(RejectAfterTime);
    noteSessionEstablishedLocked(hybrid);
  }
  timers.sessionExpired.Mod(RejectAfterTime);
  timers.zeroKeyMaterial.Mod(ZeroKeyMaterialTimeout);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  uint32_t interval = persistentKeepaliveInterval.load(std::memory_order_relaxed);
  if (interval > 0 && timersActive()) {
    // Each call pushes the deadline out, so with an interval of 25 the timer fires only after 25
    // seconds without one.
    timers.persistentKeepalive.Mod(static_cast<int64_t>(interval) * platform::Second);
  }
}

}  // namespace vd::device
