// A peer of the device: its key, handshake, sessions, endpoint, allowed IPs,
// timers and packet queues. Peers are created on demand (Device::LookupPeer),
// started and stopped with the device, and removed when idle.
//
// Ordering without a task per peer: a running peer has one sequential queue
// per direction. Containers enter it in the order their packets must leave
// (outbound) or be delivered (inbound) and, at the same time, the device's
// shared work queue, where any crypto worker seals or opens them. A worker
// that finishes a container runs the peer's sequential job for that
// direction unless another thread runs it already (which then goes round
// once more); the job takes containers off the front for as long as they
// are finished. So each peer's packets leave in order on whatever worker
// thread is free, and an idle peer holds no thread at all.
//
// Thread-safety: every public method may be called from any task. Lock
// order within a peer: the state mutex, then the handshake lock, then the
// device's allowed-IPs lock; the keypairs lock and the handshake lock are
// never held together by ZeroAndFlushAll and ExpireCurrentKeypairs; the
// session-state mutex comes last and is held while the engine's callback
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/callbacks.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/keypair.h"
#include "wireguard/device/noise.h"
#include "wireguard/device/pools.h"
#include "wireguard/device/queue.h"
#include "wireguard/device/timers.h"

namespace vd::device {

class Device;
class Peer;

// One direction's ordered queue of a running peer and the job that drains it
// (see the file comment). Made anew at each Start.
template <class Container>
class SequentialQueue {
 public:
  using Process = void (*)(Peer& peer, Container* c);
  SequentialQueue(size_t capacity, Peer& peer, Process process, platform::WaitGroup& readers)
      : queue_(capacity), peer_(peer), process_(process), readers_(readers) {}

  // Waits for room; false once closed.
  bool Push(Container* c) { return queue_.Send(c); }
  // False when full (or closed).
  bool TryPush(Container* c) { return queue_.TrySend(c); }
  // The oldest container, finished or not (for draining on Stop).
  std::optional<Container*> TryTake() { return queue_.TryRecv(); }
  void Close() { queue_.Close(); }
  size_t Len() const { return queue_.Len(); }

  // Runs the job on this thread unless it runs elsewhere now.
  void Kick();

 private:
  static constexpr int kIdle = 0, kRunning = 1, kAgain = 2;
  void Drain();

  BoundedQueue<Container*> queue_;
  Peer& peer_;
  const Process process_;
  platform::WaitGroup& readers_;
  std::atomic<int> state_{kIdle};
  bool ended_ = false;  // touched only by the job, which runs on one thread at a time
};
using OutboundQueue = SequentialQueue<QueueOutboundElementsContainer>;
using InboundQueue = SequentialQueue<QueueInboundElementsContainer>;

class Peer final : public AllowedIPsPeer {
  // Reaches inside for tests.
  friend class DeviceTestPeer;

 public:
  Peer(Device& device, const NoisePublicKey& pk, bool deleteOnIdle);
  ~Peer() override;

  // Read by the engine's status report, each as one atomic load.
  uint64_t txBytes() const { return txBytes_.load(std::memory_order_relaxed); }
  uint64_t rxBytes() const { return rxBytes_.load(std::memory_order_relaxed); }
  int64_t lastHandshakeNano() const { return lastHandshakeNano_.load(std::memory_order_relaxed); }
  uint32_t handshakeAttempts() const { return timers.handshakeAttempts.load(std::memory_order_relaxed); }

  const NoisePublicKey& PublicKey() const { return publicKey_; }
  bool DeleteOnIdle() const { return deleteOnIdle_; }
  bool IsRunning() const { return isRunning.load(std::memory_order_acquire); }
  // "peer(" + the first 4 and the last 4 characters of the key's base64
  // form before its "=" + ")", joined by "…".
  const std::string& String() const { return name_; }

  // Makes the queues, starts the sequential jobs and marks the peer running;
  // nothing on a running peer or a closed device.
  void Start();
  // Stops the jobs and timers, drains the queues and zeroes the keys;
  // nothing on a stopped peer.
  void Stop();

  // Replaces the allowed IPs when the list differs (order counts).
  void SetAllowedIPs(const std::vector<platform::net::Prefix>& prefixes);
  void SetPresharedKey(const NoisePresharedKey& psk);
  // Chooses the hybrid handshake (true) or the classical one.
  void SetHybridHandshake(bool hybrid);

  // The endpoint datagrams go to (none until set: sends then fail).
  void SetEndpoint(conn::EndpointPtr ep);
  conn::EndpointPtr Endpoint();
  // Hands datagrams (each 8 bytes into its buffer) to the bind.
  platform::Error SendBuffers(conn::Buffers buffers);

  // Forgets every session and the handshake, drops staged packets, reports
  // `none`.
  void ZeroAndFlushAll();
  // Retires the current and next session for sending and forces a new
  // handshake; reports `expired`.
  void ExpireCurrentKeypairs();
  bool hasKeyMaterial();
  void markEndpointSrcForClearing();

  // Session-state reporting: the engine hears each change once.
  void noteSessionHandshakeStarted();
  void noteSessionHandshakeStopped();
  void noteSessionEstablished(bool hybrid);

  // The admission rule: the container enters the peer's queue and the
  // device's work queue only while the peer runs; otherwise it and its
  // elements go back to the pools and the answer is false.
  //
  // With `deferred`, the container waits there instead for the caller to
  // hand the whole batch to the device's work queue under one lock (the TUN
  // readers and receive tasks do, once per read); the caller does so before
  // it waits for anything else. A peer queue that is full first gets the
  // deferred containers handed on, since it drains only as they are done.
  bool queueOutboundIfRunning(QueueOutboundElementsContainer* c,
                              std::vector<QueueOutboundElementsContainer*>* deferred = nullptr);
  bool queueInboundIfRunning(QueueInboundElementsContainer* c,
                             std::vector<QueueInboundElementsContainer*>* deferred = nullptr);

  // Send path (send.cc).
  void SendKeepalive();
  void SendPriorityMessage();
  platform::Error SendHandshakeInitiation(bool isRetry);
  platform::Error SendHandshakeResponse(bool isRetry);
  // Returns the change of the staged count.
  int StagePackets(QueueOutboundElementsContainer* c);
  // deferred: as for queueOutboundIfRunning.
  void SendStagedPackets(int stagedDelta, std::vector<QueueOutboundElementsContainer*>* deferred = nullptr);
  void FlushStagedPackets(int n);
  void keepKeyFreshSending();
  // Receive path (receive.cc).
  void keepKeyFreshReceiving();

  // Handshake (handshake.cc).
  platform::Error BeginSymmetricSession();
  bool ReceivedWithKeypair(const KeypairPtr& kp);

  // Timer hooks (timers.cc).
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived(bool hybrid);
  void timersAnyAuthenticatedPacketTraversal();
  bool timersActive() const;
  // The session-expiry timer's handler.
  void sessionExpiredFired();

  // The processing of one finished container by the sequential jobs.
  static void processOutboundContainer(Peer& peer, QueueOutboundElementsContainer* c);
  static void processInboundContainer(Peer& peer, QueueInboundElementsContainer* c);

  Device& device;
  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  CookieGenerator cookieGenerator;
  // The first 4 key bytes, little-endian: keeps the peer on one socket of a
  // multi-socket bind and one queue of a multi-queue TUN.
  const uint32_t flowID;
  std::atomic<bool> handshakeOnUserSend{false};
  std::atomic<uint32_t> persistentKeepaliveInterval{0};

  struct {
    Timer retransmitHandshake;
    Timer sendKeepalive;
    Timer newHandshake;
    Timer sessionExpired;
    Timer zeroKeyMaterial;
    Timer persistentKeepalive;
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  } timers;

  struct {
    // Held while send counters are given out, so counters and the order of
    // containers in the outbound queue agree.
    platform::Mutex nonceMu;
    BoundedQueue<QueueOutboundElementsContainer*> staged;
  } queue;

 private:
  friend class Device;
  void timersInit();
  void timersStop();
  // Stop, and no later Start: the peer left the device.
  void StopForGood();
  void stopLocked() REQUIRES(state_.mu);
  void setAllowedIPsLocked(const std::vector<platform::net::Prefix>& prefixes) REQUIRES(state_.mu);
  void waitQueueActors();
  template <class F>
  bool doIfRunning(F action);
  void noteSessionStateLocked(PeerSessionState s) REQUIRES(sessionState_.mu);
  void noteSessionEstablishedLocked(bool hybrid) REQUIRES(sessionState_.mu);
  // Returns a container and its elements to the pools.
  void releaseOutbound(QueueOutboundElementsContainer* c);
  void releaseInbound(QueueInboundElementsContainer* c);

  const NoisePublicKey publicKey_;
  const std::string name_;
  const bool deleteOnIdle_;

  std::atomic<int32_t> queueWriters_{0};
  platform::WaitGroup queueReaders_;
  // Replaced only at Start, while no writer can pass the admission rule.
  std::shared_ptr<OutboundQueue> outbound_;
  std::shared_ptr<InboundQueue> inbound_;

  std::atomic<uint64_t> txBytes_{0};
  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<int64_t> lastHandshakeNano_{0};

  // The state last reported to the engine.
  struct {
    platform::Mutex mu;
    PeerSessionState current GUARDED_BY(mu) = PeerSessionState::none;
    bool hybrid GUARDED_BY(mu) = false;
    platform::Time sessionExpires GUARDED_BY(mu);  // zero: no session running
  } sessionState_;

  struct {
    platform::Mutex mu;
    conn::EndpointPtr val GUARDED_BY(mu);
    bool clearSrcOnTx GUARDED_BY(mu) = false;
  } endpoint_;

  struct {
    platform::Mutex mu;
    std::vector<platform::net::Prefix> allowedIPs GUARDED_BY(mu);
    bool removed GUARDED_BY(mu) = false;  // removed from the device: never starts again
  } state_;
};
using PeerRef = std::shared_ptr<Peer>;

}  // namespace vd::device
