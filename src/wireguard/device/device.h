// The WireGuard device: the node's tunnel endpoint between the TUN device
// (outgoing IP packets in, incoming ones out) and the Bind (datagrams to and
// from peers). It is never given a peer list: peers are created on demand
// through the engine's callbacks (callbacks.h) and remove themselves when
// idle.
//
//   auto dev = device::NewDevice(tun, bind, logger);
//   dev->SetPeerLookupFunc(...);
//   dev->SetPrivateKey(key);
//   if (Error err = dev->Up()) ...
//   dev->Close();
//
// Threads: a fixed set, made by NewDevice and joined by Close: per processor
// one encryption, one decryption and one handshake worker; one reader per
// TUN read queue; the TUN event reader; and, while the bind is open, one
// receive task per receive function. Peers hold no thread: their ordered
// sending and receiving run as sequential jobs on the workers (peer.h), and
// their timers on the clock's shared timer facility.
//
// States: Down (new), Up, Closed. Every method is thread-safe. Close waits
// for every task of the device (workers, readers, receive tasks, idle
// removals); it must not be called from one of the device's own tasks or
// from a callback the device runs. The destructor closes.
//
// Lock order: the state mutex, then ipcMutex; a new peer's state mutex, the
// identity lock, then the peers lock, then each peer's handshake lock; the
// peers lock before the allowed-IPs lock. A peer that leaves the device is
// taken out under the peers lock and stopped after it is released (as by
// SetPrivateKey after the identity lock): stopping waits for a running timer
// callback, and those take the identity and net locks. For the same reason
// the net lock is never held while the peers lock is taken. The engine's
// callbacks run with no device lock held, except the session-state
// callback, which runs under that peer's session-state mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/chan/event.h"
#include "platform/clock/clock.h"
#include "platform/crypto/aead.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "syncs/atomic_value.h"
#include "vdtime/clock.h"
#include "wireguard/conn/conn.h"
#include "wireguard/device/allowedips.h"
#include "wireguard/device/callbacks.h"
#include "wireguard/device/config.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/logger.h"
#include "wireguard/device/messages.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/device/peer.h"
#include "wireguard/device/pools.h"
#include "wireguard/device/queue.h"
#include "wireguard/ratelimiter/ratelimiter.h"
#include "wireguard/tun/tun.h"

namespace vd::device {

enum class deviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
// "Down", "Up", "Closed", or "deviceState(N)".
std::string String(deviceState s);

// At most this many peers exist at once.
inline constexpr size_t MaxPeers = 65536;
// The largest IP packet taken from the TUN device.
inline constexpr int MaxContentSize = 1976;
// The largest priority message.
inline constexpr size_t MaxPriorityMessageSize = 512;
// Room in a receive buffer for one datagram.
inline constexpr size_t MaxReceiveSlot = 2048;

// A responder accepts at most one initiation per peer in this time.
inline constexpr platform::Duration HandshakeInitiationRate = 20 * platform::Millisecond;

// The log suffix of a handshake message: " (hybrid, retry)", " (hybrid)"
// or nothing for a classical one.
std::string_view HandshakeSuffix(bool hybrid, bool retry);

// "device closed", "too many peers", "adding existing peer".
extern const platform::Error ErrDeviceClosed;
extern const platform::Error ErrTooManyPeers;
extern const platform::Error ErrAddingExistingPeer;
// "no known endpoint for peer".
extern const platform::Error ErrNoEndpoint;
// "peer is stopped".
extern const platform::Error ErrPeerStopped;

// The load test of the handshake path: true when queued reaches an eighth
// of the handshake queue's size (at least 1), which also keeps the device
// under load for one second more; otherwise whether that second still runs.
bool loadTest(size_t queued, int queueSize, int64_t nowNano, std::atomic<int64_t>& underLoadUntil);

class Device;
std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, std::vector<Option> options = {});

class Device final : public PeerLookup {
  // Reaches inside for tests.
  friend class DeviceTestPeer;

 public:
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  platform::Error Up();
  // Also reached from the TUN event reader for Up and Down.
  platform::Error changeState(deviceState want);
  // Idempotent.
  void Close();
  // Set when Close has finished (the device may close itself when its TUN
  // device fails).
  platform::Event& Wait() { return closed_; }

  deviceState State() const { return static_cast<deviceState>(state_.load(std::memory_order_acquire)); }
  bool isClosed() const { return State() == deviceState::Closed; }
  bool isUp() const { return State() == deviceState::Up; }

  // Always succeeds; removes a peer whose key is the new public key and
  // expires every other peer's sessions.
  platform::Error SetPrivateKey(const NoisePrivateKey& sk);
  NoisePublicKey PublicKey();

  std::shared_ptr<conn::Bind> Bind();
  platform::Error BindUpdate();
  platform::Error BindClose();
  int BatchSize();
  bool IsUnderLoad();
  // The bound port, 0 while the bind is closed.
  uint16_t Port();

  // On-demand peers (ondemand.cc).
  PeerPtr LookupPeer(const NoisePublicKey& pk) override;
  PeerRef LookupPeerRef(const NoisePublicKey& pk);
  PeerRef LookupActivePeer(const NoisePublicKey& pk);
  void ScheduleHandshakeOnUserSend(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Removes every peer whose key pred accepts (pred runs with the peers
  // lock held and must not call into the device); returns how many.
  int RemoveMatchingPeers(const std::function<bool(const NoisePublicKey&)>& pred);
  void SetPeerLookupFunc(PeerLookupFunc fn);
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc fn);
  void SetSessionStateFunc(PeerSessionStateFunc fn);
  void SetPriorityMessageOnEstablishmentFunc(PeerPriorityMessageFunc fn);
  size_t PeerCount();

  // Handshake operations (handshake.cc).
  platform::Result<MessageInitiation> CreateMessageInitiation(Peer& peer);
  PeerRef ConsumeMessageInitiation(const MessageInitiation& msg, const conn::EndpointPtr& endpoint);
  platform::Result<MessageResponse> CreateMessageResponse(Peer& peer);
  struct ConsumedResponse {
    PeerRef peer;
    bool noLongerNeeded = false;
  };
  ConsumedResponse ConsumeMessageResponse(const MessageResponse& msg);

  // Sends a cookie reply to the source of a denied handshake message.
  platform::Error SendHandshakeCookie(const QueueHandshakeElement& elem);

  const vdtime::DefaultClock& clock() const { return clock_; }
  const config& Config() const { return config_; }
  const Logger& log() const { return log_; }
  Pools& pool() { return *pool_; }
  IndexTable& indexTable() { return indexTable_; }
  AllowedIPs& allowedips() { return allowedips_; }
  CookieChecker& cookieChecker() { return cookieChecker_; }
  ratelimiter::Ratelimiter& limiter() { return limiter_; }
  int MTU() const { return mtu_.load(std::memory_order_relaxed); }
  std::atomic<int64_t>& stagedCount() { return stagedCount_; }

  WorkQueue<QueueOutboundElementsContainer*>& encryptionQueue() { return *encryption_; }
  WorkQueue<QueueInboundElementsContainer*>& decryptionQueue() { return *decryption_; }
  WorkQueue<QueueHandshakeElement>& handshakeQueue() { return *handshake_; }

  // The callbacks, read atomically on every use.
  std::shared_ptr<const PeerSessionStateFunc> peerStateFn() const { return peerStateFn_.Load(); }
  std::shared_ptr<const PeerPriorityMessageFunc> priorityMsgFn() const { return priorityMsgFn_.Load(); }

  // The datagram send function (the bind's SendTo or Send), under the net
  // lock in read mode so that the bind is not closed under a sender.
  platform::Error sendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset);
  tun::BatchResult writeToTUN(uint32_t flow, tun::Buffers bufs, int offset);

  // The static identity, copied under its read lock.
  struct Identity {
    NoisePrivateKey privateKey{};
    NoisePublicKey publicKey{};
  };
  Identity CopyIdentity();
  platform::SharedMutex& identityLock() RETURN_CAPABILITY(staticIdentity_.mu) { return staticIdentity_.mu; }
  const Identity& identityLocked() REQUIRES_SHARED(staticIdentity_.mu) { return staticIdentity_.id; }

  // Starts a task the device waits for in Close (idle removals).
  void GoTracked(platform::Task task);

 private:
  friend std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device>, std::shared_ptr<conn::Bind>, Logger,
                                           std::vector<Option>);
  Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, Logger logger,
         std::vector<Option> options);

  platform::Error upLocked() REQUIRES(stateMu_);
  platform::Error downLocked() REQUIRES(stateMu_);
  platform::Error closeBindLocked() REQUIRES(net_.mu);
  // The peers now, copied under the peers lock.
  std::vector<PeerRef> PeerList();
  void closeInTask();
  platform::Result<PeerRef> newPeer(const NoisePublicKey& pk, const NewPeerConfig* cfg, bool deleteOnIdle);
  // Takes the peer out of the key map and the allowed IPs; the caller stops
  // it once the peers lock is released.
  void removePeerLocked(const PeerRef& peer, const NoisePublicKey& key) REQUIRES(peers_.mu);

  // Tasks (send.cc, receive.cc, device.cc).
  void RoutineReadFromTUN(int id, tun::Queue* reader);
  void RoutineEncryption(int id);
  void encryptContainer(QueueOutboundElementsContainer* c, std::vector<platform::crypto::AeadPacket>& batch);
  void decryptContainer(QueueInboundElementsContainer* c, std::vector<platform::crypto::AeadPacket>& batch,
                        std::unique_ptr<bool[]>& ok, size_t& okCap);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  void RoutineReceiveIncoming(std::string name, int maxBatchSize, conn::ReceiveFunc recv);
  void RoutineTUNEventReader();
  void handleHandshakeElement(QueueHandshakeElement& elem);
  void startThread(std::string name, std::function<void()> fn);

  config config_;
  vdtime::DefaultClock clock_;
  Logger log_;

  std::atomic<uint32_t> state_{static_cast<uint32_t>(deviceState::Down)};
  platform::Mutex stateMu_;
  // The TUN readers still running.
  platform::WaitGroup readersStopping_;

  struct {
    platform::WaitGroup stopping;  // the receive tasks still running
    platform::SharedMutex mu;
    std::shared_ptr<conn::Bind> bind GUARDED_BY(mu);
    conn::SendFunc sendTo GUARDED_BY(mu);
    uint16_t port GUARDED_BY(mu) = 0;
  } net_;

  struct {
    platform::SharedMutex mu;
    Identity id GUARDED_BY(mu);
  } staticIdentity_;

  struct {
    platform::SharedMutex mu;
    std::unordered_map<NoisePublicKey, PeerRef> keyMap GUARDED_BY(mu);
    std::shared_ptr<const PeerLookupFunc> lookupFunc GUARDED_BY(mu);
  } peers_;

  syncs::AtomicValue<std::shared_ptr<const PeerSessionStateFunc>> peerStateFn_;
  syncs::AtomicValue<std::shared_ptr<const PeerPriorityMessageFunc>> priorityMsgFn_;

  std::atomic<int64_t> underLoadUntil_{0};
  ratelimiter::Ratelimiter limiter_;
  AllowedIPs allowedips_;
  IndexTable indexTable_;
  CookieChecker cookieChecker_;
  std::unique_ptr<Pools> pool_;

  std::unique_ptr<WorkQueue<QueueOutboundElementsContainer*>> encryption_;
  std::unique_ptr<WorkQueue<QueueInboundElementsContainer*>> decryption_;
  std::unique_ptr<WorkQueue<QueueHandshakeElement>> handshake_;
  std::atomic<int64_t> stagedCount_{0};

  std::shared_ptr<tun::Device> tunDevice_;
  std::vector<tun::Queue*> tunQueues_;
  tun::WriteToFunc tunWriteTo_;
  std::atomic<int> mtu_{0};
  int batchSize_ = 1;

  platform::SharedMutex ipcMutex_ ACQUIRED_AFTER(stateMu_);
  platform::Event closed_;

  // The device's own threads, joined by Close; tracked tasks (idle
  // removals, the self-close after a TUN failure).
  platform::Mutex threadsMu_;
  std::vector<std::thread> threads_ GUARDED_BY(threadsMu_);
  // Starts the crypto and handshake workers; joined by the Close that
  // closes the device (only one does).
  std::thread workerStarter_;
  platform::Event workersStarted_;  // set by the starter once it is done
  platform::WaitGroup tracked_;
  platform::WaitGroup closer_;
};

}  // namespace vd::device
