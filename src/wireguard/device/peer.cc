/*
 * Runs one peer: starting and stopping it, queueing its packet containers, sending to its
 * endpoint, and dropping or expiring its keys. A container goes onto the peer's own sequential
 * queue and to the device's workers; the queue's job processes it once its filling count is
 * released. Start builds fresh queues and sets isRunning last, while stopLocked clears isRunning
 * first, waits for writers and both jobs, and only then stops the timers and wipes the keys.
 * Changes of session state are reported to the device's callback while the session lock is held.
 */
#include "wireguard/device/peer.h"

#include <thread>

#include "types/key/util.h"
#include "wireguard/device/device.h"

namespace vd::device {

using platform::Error;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

namespace {

std::string ShortName(const NoisePublicKey& pk) {
  std::array<char, 44> b64 = key::internal::Base64Of32(pk);
  std::string name = "peer(";
  // Base64 of 32 bytes is 44 characters ending in one "=". The name shows characters 0 to 3 and 39
  // to 42, leaving out the padding.
  name.append(b64.data(), 4);
  name += "\u2026";
  name.append(b64.data() + 39, 4);
  name += ")";
  return name;
}

uint32_t FlowOf(const NoisePublicKey& pk) {
  // The first four key bytes, lowest first: 01 02 03 04 gives 0x04030201. A peer thus keeps the
  // same flow ID across restarts.
  return uint32_t{pk[0]} | uint32_t{pk[1]} << 8 | uint32_t{pk[2]} << 16 | uint32_t{pk[3]} << 24;
}

}  // namespace

// Runs the queue's job on the calling thread, or leaves it to the thread already running it. The
// move from kIdle to kRunning admits a single thread, so Drain never runs twice at once and needs
// no lock for ended_.
template <class Container>
void SequentialQueue<Container>::Kick() {
  int s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s == kAgain) return;
    int next = s == kIdle ? kRunning : kAgain;
    // A failed exchange reloads s, so the next pass decides again from the current state.
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel)) {
      if (next == kAgain) return;  // the thread running the job goes round once more
      break;
    }
  }
  for (;;) {
    Drain();
    int expected = kRunning;
    // This fails only if the state became kAgain during Drain. Going round again picks up a
    // container that became ready after Drain's last look, which would otherwise sit until some
    // later kick.
    if (state_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return;
    state_.store(kRunning, std::memory_order_release);  // kicked meanwhile
  }
}

template <class Container>
void SequentialQueue<Container>::Drain() {
  // A kick can still come after the end; without this test Done would be called a second time.
  if (ended_) return;
  // The loop stops when the queue is empty or the container tested is still being filled; a later
  // Kick resumes from there.
  while (std::optional<Container*> c = queue_.TryRecvIf([](Container* c) { return c->filling.Released(); })) {
    process_(peer_, *c);
  }
  if (queue_.Finished()) {
    ended_ = true;
    readers_.Done();  // the last touch of the peer: Stop may now return
  }
}

// The template members are defined in this source file, so the two forms used elsewhere have to be
// instantiated here.
template class SequentialQueue<QueueOutboundElementsContainer>;
template class SequentialQueue<QueueInboundElementsContainer>;

Peer::Peer(Device& dev, const NoisePublicKey& pk, bool deleteOnIdle)
    : device(dev),
      flowID(FlowOf(pk)),
      queue{{}, BoundedQueue<QueueOutboundElementsContainer*>(static_cast<size_t>(dev.Config().queueStagedSize))},
      publicKey_(pk),
      name_(ShortName(pk)),
      deleteOnIdle_(deleteOnIdle) {
  cookieGenerator.clock = dev.clock();
  cookieGenerator.Init(pk);
}

Peer::~Peer() = default;

void Peer::SetEndpoint(conn::EndpointPtr ep) {
  MutexLock lock(endpoint_.mu);
  endpoint_.val = std::move(ep);
  // A pending request to clear the source concerned the endpoint just replaced.
  endpoint_.clearSrcOnTx = false;
}

conn::EndpointPtr Peer::Endpoint() {
  MutexLock lock(endpoint_.mu);
  return endpoint_.val;
}

void Peer::Start() {
  if (device.isClosed()) return;
  MutexLock lock(state_.mu);
  // StopForGood sets removed under the same mutex, so a Start that comes after a removal cannot
  // revive the peer.
  if (state_.removed || isRunning.load()) return;
  device.log().Verbosef("%v - Starting", String());

  // The jobs of a previous run have ended (Stop waited for them).
  queueReaders_.Wait();
  // One count for each direction's job; each job gives its own back when its closed queue has been
  // emptied.
  queueReaders_.Add(2);
  outbound_ = std::make_shared<OutboundQueue>(static_cast<size_t>(device.Config().peerQueueOutboundSize), *this,
                                              &Peer::processOutboundContainer, queueReaders_);
  inbound_ = std::make_shared<InboundQueue>(static_cast<size_t>(device.Config().peerQueueInboundSize), *this,
                                            &Peer::processInboundContainer, queueReaders_);
  {
    WriterMutexLock hs(handshake.mutex);
    // Dates the last handshake one second further back than RekeyTimeout, so that this interval
    // already counts as elapsed for a peer just started.
    handshake.lastSentHandshake = device.clock().Now().Add(-(RekeyTimeout + platform::Second));
  }
  // The peer counts as a writer of the encryption queue for as long as it runs; stopLocked gives
  // this back.
  device.encryptionQueue().AddWriters(1);
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
  device.log().Verbosef("%v - Routine: sequential sender - started", String());
  device.log().Verbosef("%v - Routine: sequential receiver - started", String());
  // Set last, with release order: a thread that reads true in doIfRunning also sees the new
  // queues.
  isRunning.store(true, std::memory_order_release);
  // Armed at once, so the timer runs for an on-demand peer even if no handshake ever completes.
  if (deleteOnIdle_) timers.zeroKeyMaterial.Mod(ZeroKeyMaterialTimeout);
}

void Peer::Stop() {
  MutexLock lock(state_.mu);
  stopLocked();
}

void Peer::StopForGood() {
  MutexLock lock(state_.mu);
  // Set even when the peer is not running, so that it can't be started later.
  state_.removed = true;
  stopLocked();
}

void Peer::stopLocked() {
  // Only the call that turns the flag from true to false does the work; a repeated stop, or one on
  // a peer never started, returns here.
  if (!isRunning.exchange(false, std::memory_order_acq_rel)) return;
  waitQueueActors();
  device.log().Verbosef("%v - Stopping", String());
  timersStop();
  // Comes after waitQueueActors, because counted writers may still be sending to the encryption
  // queue until then.
  device.encryptionQueue().ReleaseWriter();
  ZeroAndFlushAll();
}

template <class F>
bool Peer::doIfRunning(F action) {
  if (!isRunning.load(std::memory_order_acquire)) return false;
  queueWriters_.fetch_add(1, std::memory_order_acq_rel);
  // Tested again because a stop may have cleared the flag between the first test and the count. A
  // false result means that action did not run.
  bool ok = isRunning.load(std::memory_order_acquire);
  if (ok) action();
  queueWriters_.fetch_sub(1, std::memory_order_acq_rel);
  return ok;
}

namespace {

// Puts c on the peer's sequential queue and then on the device's work
// queue, or into deferred for the caller to hand on.
template <class Container, class Sequential, class Work>
void Enqueue(Container* c, Sequential& sequential, Work& work, std::vector<Container*>* deferred) {
  // The container enters the sequential queue before any worker can get it, so its place among the
  // peer's packets is fixed first. With a deferred list the caller must pass the list to the work
  // queue afterwards, or these containers are never finished.
  if (deferred == nullptr) {
    (void)sequential.Push(c);  // open while the caller is counted as a writer
    (void)work.Send(c);        // open while the peer runs
    return;
  }
  if (!sequential.TryPush(c)) {
    // Full: it drains only as containers are done, deferred ones included.
    (void)work.SendAll(*deferred);
    // These have been sent already; left in the list, the caller would send them a second time.
    deferred->clear();
    (void)sequential.Push(c);
  }
  deferred->push_back(c);
}

}  // namespace

bool Peer::queueOutboundIfRunning(QueueOutboundElementsContainer* c,
                                  std::vector<QueueOutboundElementsContainer*>* deferred) {
  bool ok = doIfRunning([&] {
    // Must come before the push: with a zero count, the queue's job could take the container
    // before a worker has processed it.
    c->filling.Add(1);
    c->sequential = outbound_;
    Enqueue(c, *outbound_, device.encryptionQueue(), deferred);
  });
  // When the peer is not running, the container and its packets go back to the pools here, so the
  // caller must not touch c after either result.
  if (!ok) releaseOutbound(c);
  return ok;
}

bool Peer::queueInboundIfRunning(QueueInboundElementsContainer* c,
                                 std::vector<QueueInboundElementsContainer*>* deferred) {
  bool ok = doIfRunning([&] {
    c->filling.Add(1);
    c->sequential = inbound_;
    Enqueue(c, *inbound_, device.decryptionQueue(), deferred);
  });
  if (!ok) releaseInbound(c);
  return ok;
}

void Peer::releaseOutbound(QueueOutboundElementsContainer* c) {
  Pools& pools = device.pool();
  for (QueueOutboundElement* e : c->elems) pools.PutOutboundElement(e);
  // Dropped before pooling, so that an idle container does not keep an old queue alive.
  c->sequential.reset();
  pools.PutOutboundElementsContainer(c);
}

void Peer::releaseInbound(QueueInboundElementsContainer* c) {
  Pools& pools = device.pool();
  for (QueueInboundElement* e : c->elems) pools.PutInboundElement(e);
  c->sequential.reset();
  pools.PutInboundElementsContainer(c);
}

void Peer::waitQueueActors() {
  // A writer blocked on a full queue gets room from what is drained here.
  while (queueWriters_.load(std::memory_order_acquire) != 0) {
    bool took = false;
    if (std::optional<QueueOutboundElementsContainer*> c = outbound_->TryTake()) {
      (*c)->filling.Wait();
      // The wait comes first because a worker may still be using the elements.
      releaseOutbound(*c);
      took = true;
    }
    if (std::optional<QueueInboundElementsContainer*> c = inbound_->TryTake()) {
      (*c)->filling.Wait();
      releaseInbound(*c);
      took = true;
    }
    if (!took) std::this_thread::yield();
  }
  // Closing has to wait until no writer is left, since Enqueue ignores the result of Push and a
  // refused container would be lost.
  outbound_->Close();
  inbound_->Close();
  // The jobs release what is left as the workers finish it, then end.
  std::shared_ptr<OutboundQueue> out = outbound_;
  std::shared_ptr<InboundQueue> in = inbound_;
  // If a queue is already empty, no finishing worker will kick it. These kicks let each job see
  // the closed queue and end, which the wait below depends on.
  out->Kick();
  in->Kick();
  queueReaders_.Wait();
  device.log().Verbosef("%v - Routine: sequential sender - stopped", String());
  device.log().Verbosef("%v - Routine: sequential receiver - stopped", String());
}

void Peer::SetAllowedIPs(const std::vector<platform::net::Prefix>& prefixes) {
  MutexLock lock(state_.mu);
  setAllowedIPsLocked(prefixes);
}

void Peer::setAllowedIPsLocked(const std::vector<platform::net::Prefix>& prefixes) {
  // The comparison includes order, so the same prefixes listed differently count as a change and
  // are set again.
  if (prefixes == state_.allowedIPs) return;
  device.allowedips().setPeerPrefixes(this, prefixes);  // also the source test
  state_.allowedIPs = prefixes;
}

void Peer::SetPresharedKey(const NoisePresharedKey& psk) {
  WriterMutexLock lock(handshake.mutex);
  handshake.presharedKey = psk;
}

void Peer::SetHybridHandshake(bool hybrid) {
  WriterMutexLock lock(handshake.mutex);
  handshake.hybridHandshake = hybrid;
}

Error Peer::SendBuffers(conn::Buffers buffers) {
  // On a closed device the packets are dropped and no error is returned.
  if (device.isClosed()) return {};
  conn::EndpointPtr ep;
  {
    MutexLock lock(endpoint_.mu);
    if (!endpoint_.val) return ErrNoEndpoint;
    if (endpoint_.clearSrcOnTx) {
      endpoint_.val->ClearSrc();
      endpoint_.clearSrcOnTx = false;
    }
    // The shared pointer is copied so that sending happens without the lock; the endpoint may be
    // replaced meanwhile.
    ep = endpoint_.val;
  }
  Error err = device.sendTo(flowID, buffers, ep, static_cast<int>(MessageHeadroom));
  if (err) return err;
  uint64_t n = 0;
  for (const std::span<uint8_t>& b : buffers) n += b.size();
  // Reached only after a successful send, so failed ones add nothing to the count.
  txBytes_.fetch_add(n, std::memory_order_relaxed);
  return {};
}

void Peer::markEndpointSrcForClearing() {
  MutexLock lock(endpoint_.mu);
  // Only leaves a mark; SendBuffers clears the source just before the next send.
  if (endpoint_.val) endpoint_.clearSrcOnTx = true;
}

bool Peer::hasKeyMaterial() {
  ReaderMutexLock lock(keypairs.mu);
  return keypairs.current || keypairs.previous || keypairs.next.Load();
}

// Drops all keys, the handshake in progress and the staged packets. The keypair and handshake
// locks are each released before the next lock is taken, so this function never nests them.
void Peer::ZeroAndFlushAll() {
  timers.sessionExpired.Del();
  IndexTable& indices = device.indexTable();
  {
    WriterMutexLock lock(keypairs.mu);
    for (const KeypairPtr& kp : {keypairs.previous, keypairs.current, keypairs.next.Load()}) {
      // The table entries go while the pointers still hold the indices; after the resets below
      // they would be out of reach.
      if (kp) indices.Delete(kp->localIndex, kp.get());
    }
    keypairs.previous.reset();
    keypairs.current.reset();
    keypairs.next.Store(nullptr);
  }
  {
    WriterMutexLock lock(handshake.mutex);
    // Must precede ClearLocked, which sets localIndex to zero.
    indices.Delete(handshake.localIndex, &handshake);
    handshake.ClearLocked();
  }
  FlushStagedPackets(0);
  MutexLock lock(sessionState_.mu);
  sessionState_.sessionExpires = platform::Time();
  noteSessionStateLocked(PeerSessionState::none);
}

// Ends sending under the present keys but keeps the keypairs, unlike ZeroAndFlushAll. The
// handshake in progress is forgotten and its last send time moved back, so that RekeyTimeout does
// not delay a new one.
void Peer::ExpireCurrentKeypairs() {
  {
    WriterMutexLock lock(handshake.mutex);
    device.indexTable().Delete(handshake.localIndex, &handshake);
    handshake.ClearLocked();
    handshake.lastSentHandshake = device.clock().Now().Add(-(RekeyTimeout + platform::Second));
  }
  {
    WriterMutexLock lock(keypairs.mu);
    // Moves the send counter to its limit, so the key counts as used up for sending.
    if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessages);
    if (KeypairPtr next = keypairs.next.Load()) next->sendNonce.store(RejectAfterMessages);
  }
  MutexLock lock(sessionState_.mu);
  sessionState_.sessionExpires = platform::Time();
  noteSessionStateLocked(PeerSessionState::expired);
}

void Peer::noteSessionStateLocked(PeerSessionState s) {
  if (s == sessionState_.current) return;
  sessionState_.current = s;
  sessionState_.hybrid = false;
  // Called with sessionState_.mu held, which keeps the reports in the order of the changes.
  if (auto fn = device.peerStateFn()) (*fn)(publicKey_, PeerSessionInfo{s, false});
}

void Peer::noteSessionEstablishedLocked(bool hybrid) {
  // A switch between classical and hybrid is reported even when the session was already
  // established.
  if (sessionState_.current == PeerSessionState::established && sessionState_.hybrid == hybrid) return;
  sessionState_.current = PeerSessionState::established;
  sessionState_.hybrid = hybrid;
  if (auto fn = device.peerStateFn()) (*fn)(publicKey_, PeerSessionInfo{PeerSessionState::established, hybrid});
}

void Peer::noteSessionEstablished(bool hybrid) {
  MutexLock lock(sessionState_.mu);
  noteSessionEstablishedLocked(hybrid);
}

void Peer::noteSessionHandshakeStarted() {
  MutexLock lock(sessionState_.mu);
  // A rekey during a live session is not reported, so the state stays established.
  if (sessionState_.current != PeerSessionState::established) noteSessionStateLocked(PeerSessionState::handshaking);
}

void Peer::noteSessionHandshakeStopped() {
  // Read before the session lock is taken, so that the keypairs lock is not acquired inside it.
  bool keys = hasKeyMaterial();
  MutexLock lock(sessionState_.mu);
  noteSessionStateLocked(keys ? PeerSessionState::expired : PeerSessionState::none);
}

}  // namespace vd::device
