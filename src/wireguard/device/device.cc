#include "wireguard/device/device.h"

#include <sched.h>

#include <pthread.h>

#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/stackdump/stackdump.h"

namespace vd::device {

using platform::Error;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

const Error ErrDeviceClosed = platform::NewError("device closed");
const Error ErrTooManyPeers = platform::NewError("too many peers");
const Error ErrAddingExistingPeer = platform::NewError("adding existing peer");
const Error ErrNoEndpoint = platform::NewError("no known endpoint for peer");
const Error ErrPeerStopped = platform::NewError("peer is stopped");

std::string String(deviceState s) {
  switch (s) {
    case deviceState::Down:
      return "Down";
    case deviceState::Up:
      return "Up";
    case deviceState::Closed:
      return "Closed";
  }
  return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

std::string_view HandshakeSuffix(bool hybrid, bool retry) {
  if (!hybrid) return "";
  return retry ? " (hybrid, retry)" : " (hybrid)";
}

namespace {

class noopCounter final : public Counter {
 public:
  void Add(int64_t) override {}
};

int ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

constexpr int kMaxMTU = 1976;
constexpr int kDefaultMTU = 1420;

}  // namespace

void fillNils(Metrics& m) {
  static const CounterPtr noop = std::make_shared<noopCounter>();
  for (CounterPtr* c : {&m.MessageInitiationTXAttemptInitial, &m.MessageHybridInitiationTXAttemptInitial,
                        &m.MessageInitiationTXAttemptRetry, &m.MessageHybridInitiationTXAttemptRetry,
                        &m.MessageResponseTXAttempt, &m.MessageHybridResponseTXAttempt,
                        &m.MessageCookieReplyTXAttempt, &m.HandshakeInitiatorCompleted,
                        &m.HandshakeHybridInitiatorCompleted, &m.HandshakeResponderCompleted,
                        &m.HandshakeHybridResponderCompleted, &m.MessageTransportRXDroppedReplay}) {
    if (!*c) *c = noop;
  }
}

Option WithQueueOutboundSize(int n) {
  return Option([n](config& c) { c.queueOutboundSize = n; });
}
Option WithQueueInboundSize(int n) {
  return Option([n](config& c) { c.queueInboundSize = n; });
}
Option WithMetrics(Metrics m) {
  return Option([m = std::move(m)](config& c) { c.metrics = m; });
}
Option WithClock(std::shared_ptr<const platform::Clock> clock) {
  return Option([clock = std::move(clock)](config& c) { c.clock = clock; });
}
Option WithConfig(std::function<void(config&)> f) { return Option(std::move(f)); }

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, std::vector<Option> options) {
  return std::unique_ptr<Device>(new Device(std::move(tunDevice), std::move(bind), std::move(logger),
                                            std::move(options)));
}

Device::Device(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind, Logger logger,
               std::vector<Option> options)
    : log_(std::move(logger)) {
  for (const Option& o : options) o.apply(config_);
  if (config_.peerQueueOutboundSize == 0) config_.peerQueueOutboundSize = config_.queueOutboundSize;
  if (config_.peerQueueInboundSize == 0) config_.peerQueueInboundSize = config_.queueInboundSize;
  fillNils(config_.metrics);
  clock_ = vdtime::DefaultClock(config_.clock);
  limiter_.timeNow = clock_;
  cookieChecker_.clock = clock_;

  {
    WriterMutexLock lock(net_.mu);
    net_.bind = std::move(bind);
    net_.sendTo = conn::SendToOf(*net_.bind);
  }

  tunDevice_ = std::move(tunDevice);
  platform::Result<int> mtu = tunDevice_->MTU();
  if (!mtu.ok()) {
    log_.Errorf("Trouble determining MTU, assuming default: %v", mtu.error());
    mtu_.store(kDefaultMTU);
  } else {
    mtu_.store(*mtu);
  }
  tunQueues_ = tun::QueuesOf(*tunDevice_);
  tunWriteTo_ = tun::WriteToOf(*tunDevice_);
  limiter_.Init();
  indexTable_.Init();

  if (config_.queueStagedSize < static_cast<int>(tunQueues_.size())) {
    log_.Errorf("Raising staged queue size to fit concurrent tun readers: %d -> %d", config_.queueStagedSize,
                tunQueues_.size());
    config_.queueStagedSize = static_cast<int>(tunQueues_.size());
  }

  batchSize_ = BatchSize();
  pool_ = std::make_unique<Pools>(batchSize_);

  handshake_ = std::make_unique<WorkQueue<QueueHandshakeElement>>(static_cast<size_t>(config_.queueHandshakeSize));
  encryption_ =
      std::make_unique<WorkQueue<QueueOutboundElementsContainer*>>(static_cast<size_t>(config_.queueOutboundSize));
  decryption_ =
      std::make_unique<WorkQueue<QueueInboundElementsContainer*>>(static_cast<size_t>(config_.queueInboundSize));

  if (config_.queueStagedGlobalLimit > 0 && config_.queueStagedGlobalLimit < config_.queueStagedSize) {
    config_.queueStagedGlobalLimit = config_.queueStagedSize;
  }

  const int n = ProcessorCount();
  encryption_->AddWriters(n);
  // Three workers per processor start on a thread of their own: so many
  // thread starts would hold up whoever makes the device (a node's start)
  // by tens of milliseconds on a busy machine, and nothing reaches their
  // queues before a peer's first handshake. Close joins the starter first.
  workerStarter_ = std::thread([this, n] {
    for (int i = 1; i <= n; ++i) {
      startThread("wg-enc-" + std::to_string(i), [this, i] { RoutineEncryption(i); });
      startThread("wg-dec-" + std::to_string(i), [this, i] { RoutineDecryption(i); });
      startThread("wg-hs-" + std::to_string(i), [this, i] { RoutineHandshake(i); });
    }
    workersStarted_.Set();
  });

  readersStopping_.Add(static_cast<int>(tunQueues_.size()));
  encryption_->AddWriters(static_cast<int>(tunQueues_.size()));
  for (size_t i = 0; i < tunQueues_.size(); ++i) {
    tun::Queue* q = tunQueues_[i];
    startThread("wg-tun-" + std::to_string(i), [this, i, q] { RoutineReadFromTUN(static_cast<int>(i), q); });
  }
  startThread("wg-tun-events", [this] { RoutineTUNEventReader(); });
}

Device::~Device() {
  Close();
  // A self-close after a TUN failure, or a Close on another thread, may
  // still be running.
  closer_.Wait();
  closed_.Wait();
}

void Device::startThread(std::string name, std::function<void()> fn) {
  MutexLock lock(threadsMu_);
  threads_.emplace_back([name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    platform::stackdump::ThreadRegistration registration(name);
    fn();
  });
}

void Device::GoTracked(platform::Task task) { tracked_.Go(std::move(task)); }

Error Device::Up() { return changeState(deviceState::Up); }

Error Device::changeState(deviceState want) {
  MutexLock lock(stateMu_);
  deviceState old = State();
  if (old == deviceState::Closed) {
    log_.Verbosef("Interface closed, ignored requested state %s", String(want));
    return {};
  }
  if (want == old) return {};
  Error err;
  switch (want) {
    case deviceState::Up:
      state_.store(static_cast<uint32_t>(deviceState::Up), std::memory_order_release);
      err = upLocked();
      if (err) {
        state_.store(static_cast<uint32_t>(deviceState::Down), std::memory_order_release);
        Error downErr = downLocked();
        (void)downErr;  // the failure to come up is the one reported
      }
      break;
    case deviceState::Down:
      state_.store(static_cast<uint32_t>(deviceState::Down), std::memory_order_release);
      err = downLocked();
      break;
    default:
      break;
  }
  log_.Verbosef("Interface state was %s, requested %s, now %s", String(old), String(want), String(State()));
  return err;
}

Error Device::upLocked() {
  if (Error err = BindUpdate()) {
    log_.Errorf("Unable to update bind: %v", err);
    return err;
  }
  WriterMutexLock ipc(ipcMutex_);
  for (const PeerRef& peer : PeerList()) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() > 0) peer->SendKeepalive();
  }
  return {};
}

Error Device::downLocked() {
  Error err = BindClose();
  if (err) log_.Errorf("Bind close failed: %v", err);
  // Stopped outside the peers lock: stopping waits for a running timer
  // callback, which may itself wait for the net lock.
  for (const PeerRef& peer : PeerList()) peer->Stop();
  return err;
}

std::vector<PeerRef> Device::PeerList() {
  ReaderMutexLock lock(peers_.mu);
  std::vector<PeerRef> peers;
  peers.reserve(peers_.keyMap.size());
  for (auto& [key, peer] : peers_.keyMap) peers.push_back(peer);
  return peers;
}

Error Device::closeBindLocked() {
  Error err;
  if (net_.bind) err = net_.bind->Close();
  net_.stopping.Wait();
  return err;
}

Error Device::BindClose() {
  WriterMutexLock lock(net_.mu);
  return closeBindLocked();
}

Error Device::BindUpdate() {
  // The peers are listed before the net lock is taken, so that lock is
  // never held while waiting for the peers lock (a peer's removal holds the
  // latter while it waits for a timer callback that may be sending).
  std::vector<PeerRef> peers = PeerList();
  WriterMutexLock lock(net_.mu);
  if (Error err = closeBindLocked()) return err;
  if (!isUp()) return {};
  if (!net_.bind) return {};
  platform::Result<conn::OpenResult> opened = net_.bind->Open(net_.port);
  if (!opened.ok()) {
    net_.port = 0;
    return opened.error();
  }
  net_.port = opened->port;
  for (const PeerRef& peer : peers) peer->markEndpointSrcForClearing();
  const int k = static_cast<int>(opened->fns.size());
  net_.stopping.Add(k);
  decryption_->AddWriters(k);
  handshake_->AddWriters(k);
  const int batch = net_.bind->BatchSize();
  std::vector<std::string> names = conn::NamesOf(*net_.bind, opened->fns);
  for (int i = 0; i < k; ++i) {
    // Receive tasks are plain pool tasks: they end with the bind, which
    // closeBindLocked waits for.
    platform::Go([this, name = names[static_cast<size_t>(i)], batch, fn = opened->fns[static_cast<size_t>(i)]] {
      RoutineReceiveIncoming(name, batch, fn);
    });
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

std::shared_ptr<conn::Bind> Device::Bind() {
  WriterMutexLock lock(net_.mu);
  return net_.bind;
}

uint16_t Device::Port() {
  ReaderMutexLock lock(net_.mu);
  return net_.port;
}

int Device::BatchSize() {
  int size = 1;
  {
    ReaderMutexLock lock(net_.mu);
    if (net_.bind) size = net_.bind->BatchSize();
  }
  return std::max(size, tunDevice_->BatchSize());
}

Error Device::sendTo(uint32_t flow, conn::Buffers bufs, const conn::EndpointPtr& ep, int offset) {
  ReaderMutexLock lock(net_.mu);
  if (!net_.sendTo) return platform::net::ErrClosed;
  return net_.sendTo(flow, bufs, ep, offset);
}

tun::BatchResult Device::writeToTUN(uint32_t flow, tun::Buffers bufs, int offset) {
  return tunWriteTo_(static_cast<int>(flow), bufs, offset);
}

void Device::Close() {
  {
    MutexLock lock(stateMu_);
    WriterMutexLock ipc(ipcMutex_);
    if (isClosed()) return;
    state_.store(static_cast<uint32_t>(deviceState::Closed), std::memory_order_release);
    log_.Verbosef("Device closing");

    Error tunErr = tunDevice_->Close();
    (void)tunErr;  // closing is all that matters: the readers fail and end
    Error bindErr = downLocked();
    (void)bindErr;  // logged by downLocked
    // Peers go before the queues lose the device's references: a peer
    // expects the queues to be open.
    RemoveAllPeers();
    encryption_->ReleaseWriter();
    decryption_->ReleaseWriter();
    handshake_->ReleaseWriter();
    readersStopping_.Wait();
  }
  // Outside the state mutex: the TUN event reader may be waiting for it.
  // The workers end as their queues drain; the event reader when the TUN
  // device's event channel closes.
  // Every worker is started (and in threads_) once the starter is done.
  if (workerStarter_.joinable()) workerStarter_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(threadsMu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // Idle removals started before the peers were removed find them gone.
  tracked_.Wait();
  limiter_.Close();
  log_.Verbosef("Device closed");
  closed_.Set();
}

void Device::closeInTask() {
  closer_.Go([this] { Close(); });
}

Device::Identity Device::CopyIdentity() {
  ReaderMutexLock lock(staticIdentity_.mu);
  return staticIdentity_.id;
}

NoisePublicKey Device::PublicKey() {
  ReaderMutexLock lock(staticIdentity_.mu);  // no copy of the private key
  return staticIdentity_.id.publicKey;
}

Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::vector<PeerRef> removed, remaining;
  {
    WriterMutexLock identity(staticIdentity_.mu);
    if (platform::crypto::ConstantTimeCompare(sk, staticIdentity_.id.privateKey)) return {};
    WriterMutexLock lock(peers_.mu);
    const NoisePublicKey pk = publicKey(sk);
    // A node never keeps itself as a peer. Such a peer leaves the device
    // here and is stopped below, outside the locks: stopping waits for a
    // running timer callback, which may be waiting for the identity lock.
    if (auto it = peers_.keyMap.find(pk); it != peers_.keyMap.end()) {
      allowedips_.RemoveByPeer(it->second.get());
      removed.push_back(it->second);
      peers_.keyMap.erase(it);
    }
    staticIdentity_.id.privateKey = sk;
    staticIdentity_.id.publicKey = pk;
    cookieChecker_.Init(pk);
    for (auto& [key, peer] : peers_.keyMap) {
      WriterMutexLock hs(peer->handshake.mutex);
      peer->handshake.precomputedStaticStatic = staticProduct(sk, peer->handshake.remoteStatic);
      remaining.push_back(peer);
    }
  }
  for (const PeerRef& peer : removed) peer->StopForGood();
  // Every other peer must handshake again under the new identity.
  for (const PeerRef& peer : remaining) peer->ExpireCurrentKeypairs();
  return {};
}

bool loadTest(size_t queued, int queueSize, int64_t nowNano, std::atomic<int64_t>& underLoadUntil) {
  const size_t threshold = std::max<size_t>(1, static_cast<size_t>(std::max(queueSize, 0)) / 8);
  if (queued >= threshold) {
    underLoadUntil.store(nowNano + platform::Second.Nanoseconds(), std::memory_order_relaxed);
    return true;
  }
  return nowNano < underLoadUntil.load(std::memory_order_relaxed);
}

bool Device::IsUnderLoad() {
  return loadTest(handshake_->Len(), config_.queueHandshakeSize, clock_.Now().UnixNano(), underLoadUntil_);
}

void Device::RoutineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  platform::Chan<tun::Event> events = tunDevice_->Events();
  while (std::optional<tun::Event> e = events.Recv()) {
    if (*e & tun::EventMTUUpdate) {
      platform::Result<int> mtu = tunDevice_->MTU();
      if (!mtu.ok()) {
        log_.Errorf("Failed to load updated MTU of device: %v", mtu.error());
        continue;
      }
      int value = *mtu;
      if (value < 0) {
        log_.Errorf("MTU not updated to negative value: %v", value);
        continue;
      }
      std::string note;
      if (value > kMaxMTU) {
        note = platform::Sprintf(" (too large, capped at %v)", kMaxMTU);
        value = kMaxMTU;
      }
      int old = mtu_.exchange(value);
      if (old != value) log_.Verbosef("MTU updated: %v%s", value, note);
    }
    if (*e & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      Error err = changeState(deviceState::Up);
      (void)err;  // changeState logs what failed
    }
    if (*e & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      Error err = changeState(deviceState::Down);
      (void)err;  // changeState logs what failed
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace vd::device
