// The receive path: datagrams from the bind are classified by the receive
// tasks, handshake messages answered by the handshake workers, transport
// data opened by any decryption worker and delivered to the TUN device in
// arrival order by the peer's sequential job.
#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/net/errors.h"
#include "wireguard/device/device.h"

namespace vd::device {

using platform::Error;

namespace {

// The peers of one received batch and their containers.
class InboundBatch {
 public:
  explicit InboundBatch(size_t capacity) {
    entries_.reserve(capacity);
    deferred_.reserve(capacity);
  }
  QueueInboundElementsContainer* For(const PeerRef& peer, Pools& pools) {
    if (last_ < entries_.size() && entries_[last_].peer == peer) return entries_[last_].c;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].peer == peer) return entries_[last_ = i].c;
    }
    last_ = entries_.size();
    entries_.push_back({peer, pools.inboundElementsContainer.Get()});
    return entries_.back().c;
  }
  // Queues each peer's container; the work queue gets them together, but
  // for the one returned, which the receive task opens itself (see
  // TakeLargest; null when none was queued).
  QueueInboundElementsContainer* Flush(WorkQueue<QueueInboundElementsContainer*>& work) {
    for (auto& e : entries_) (void)e.peer->queueInboundIfRunning(e.c, &deferred_);  // a refused one went back to the pools
    QueueInboundElementsContainer* own = TakeLargest(deferred_);
    if (!deferred_.empty()) {
      (void)work.SendAll(deferred_);  // open while the receive task holds its writer reference
      deferred_.clear();
    }
    entries_.clear();
    last_ = 0;
    return own;
  }

 private:
  struct Entry {
    PeerRef peer;
    QueueInboundElementsContainer* c;
  };
  std::vector<Entry> entries_;
  std::vector<QueueInboundElementsContainer*> deferred_;
  size_t last_ = 0;
};

}  // namespace

void Device::RoutineReceiveIncoming(std::string name, int maxBatchSize, conn::ReceiveFunc recv) {
  log_.Verbosef("Routine: receive incoming %s - started", name);
  Pools& pools = *pool_;
  Pool<packetBuf>& bufPool = pools.packetBufs();
  packetBuf* buf = bufPool.Get();
  buf->addRef();
  // Every datagram gets a slot of its own in the one buffer of a batch.
  const size_t slots = std::clamp<size_t>(buf->slab().size() / MaxReceiveSlot, 1,
                                          static_cast<size_t>(std::max(1, maxBatchSize)));
  std::vector<conn::ReceivedPacket> packets(slots);
  InboundBatch batch(slots);
  // The scratch of the containers this task opens itself.
  std::vector<platform::crypto::AeadPacket> aead;
  size_t okCap = 0;
  std::unique_ptr<bool[]> ok;
  // Consecutive datagrams of one session look their index up once; the
  // entry is read in place.
  uint32_t lastIndex = 0;
  IndexTable::Found lastEntry;

  for (;;) {
    conn::BatchResult r = recv(buf->slab(), packets);
    if (r.err) {
      if (platform::Is(r.err, platform::net::ErrClosed)) break;
      log_.Verbosef("Failed to receive %s packet: %v", name, r.err);
      continue;
    }
    bool queued = false;
    const platform::Time now = clock_.Now();
    std::span<uint8_t> slab = buf->slab();
    for (int i = 0; i < r.n; ++i) {
      const conn::ReceivedPacket& p = packets[static_cast<size_t>(i)];
      if (p.Size < static_cast<int>(MinMessageSize)) continue;
      std::span<uint8_t> d = p.Bytes(slab);
      DatagramClass cls = ClassifyDatagram(d);
      switch (cls.kind) {
        case DatagramKind::kDrop:
          break;
        case DatagramKind::kUnknownType:
          log_.Verbosef("Received message with unknown type");
          break;
        case DatagramKind::kHandshake: {
          buf->addRef();
          if (handshake_->TrySend(QueueHandshakeElement{cls.msgType, d, p, buf})) {
            queued = true;
          } else {
            buf->decRef();  // the handshake queue is full: dropped
          }
          break;
        }
        case DatagramKind::kTransport: {
          uint32_t index = TransportReceiver(d.data());
          if (!lastEntry || !lastEntry->keypair || index != lastIndex) {
            lastEntry = indexTable_.Find(index);
            lastIndex = index;
          }
          if (!lastEntry || !lastEntry->keypair || now.Sub(lastEntry->keypair->created) > RejectAfterTime) break;
          QueueInboundElement* e = pools.inboundElements.Get();
          e->buffer = buf;
          buf->addRef();
          e->packet = d;
          e->packetMeta = p;
          e->counter = 0;
          e->keypair = lastEntry->keypair;
          batch.For(lastEntry->peer, pools)->elems.push_back(e);
          queued = true;
          break;
        }
      }
    }
    if (QueueInboundElementsContainer* own = batch.Flush(*decryption_)) decryptContainer(own, aead, ok, okCap);
    // Forget the entry between batches: the session may be gone by the next.
    lastEntry = {};
    if (queued) {
      buf->decRef();
      buf = bufPool.Get();
      buf->addRef();
    }
  }

  buf->decRef();
  log_.Verbosef("Routine: receive incoming %s - stopped", name);
  decryption_->ReleaseWriter();
  handshake_->ReleaseWriter();
  net_.stopping.Done();
}

void Device::RoutineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker %d - started", id);
  std::vector<platform::crypto::AeadPacket> batch;
  size_t okCap = 0;
  std::unique_ptr<bool[]> ok;
  std::vector<QueueInboundElementsContainer*> taken;
  taken.reserve(kMaxTaken);
  for (;;) {
    taken.clear();
    if (!decryption_->RecvSome(taken, TakeMore<QueueInboundElementsContainer>)) break;
    for (QueueInboundElementsContainer* c : taken) decryptContainer(c, batch, ok, okCap);
  }
  log_.Verbosef("Routine: decryption worker %d - stopped", id);
}

void Device::decryptContainer(QueueInboundElementsContainer* c, std::vector<platform::crypto::AeadPacket>& batch,
                              std::unique_ptr<bool[]>& ok, size_t& okCap) {
  const size_t n = c->elems.size();
  if (n > okCap) {
    okCap = std::max(n, static_cast<size_t>(batchSize_));
    ok = std::make_unique<bool[]>(okCap);
    batch.reserve(okCap);
  }
  batch.clear();
  for (QueueInboundElement* e : c->elems) {
    e->counter = TransportCounter(e->packet.data());
    batch.push_back({e->counter, e->packet.subspan(MessageTransportHeaderSize)});
  }
  // Each run of elements under one session is opened as one batch.
  size_t start = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && c->elems[i]->keypair == c->elems[start]->keypair) continue;
    std::span<const platform::crypto::AeadPacket> run(batch.data() + start, i - start);
    (void)c->elems[start]->keypair->receive.OpenBatch(run, std::span<bool>(ok.get() + start, i - start));
    start = i;
  }
  for (size_t i = 0; i < n; ++i) {
    QueueInboundElement* e = c->elems[i];
    // A failed open leaves no packet at all; a keepalive an empty one.
    e->packet = ok[i] ? e->packet.subspan(MessageTransportHeaderSize, e->packet.size() - MessageTransportHeaderSize -
                                                                          platform::crypto::kAeadTagSize)
                      : std::span<uint8_t>();
  }
  std::shared_ptr<InboundQueue> q = std::move(c->sequential);
  c->filling.Done();
  q->Kick();
}

void Device::RoutineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker %d - started", id);
  while (std::optional<QueueHandshakeElement> elem = handshake_->Recv()) {
    handleHandshakeElement(*elem);
    elem->buffer->decRef();
  }
  log_.Verbosef("Routine: handshake worker %d - stopped", id);
  encryption_->ReleaseWriter();
}

void Device::handleHandshakeElement(QueueHandshakeElement& elem) {
  const conn::EndpointPtr& ep = elem.packetMeta.Endpoint;
  if (elem.msgType == MessageCookieReplyType) {
    MessageCookieReply reply;
    if (reply.unmarshal(elem.packet)) {
      log_.Errorf("Failed to decode cookie reply");
      return;
    }
    IndexTableEntry entry = indexTable_.Lookup(reply.Receiver);
    if (!entry.peer || !entry.peer->IsRunning()) return;
    // The lines follow the work, so whoever sees them sees the cookie stored.
    const bool consumed = entry.peer->cookieGenerator.ConsumeReply(reply);
    log_.Verbosef("Receiving cookie response from %s", ep->DstToString());
    if (!consumed) log_.Verbosef("Could not decrypt invalid cookie response");
    return;
  }
  if (elem.msgType != MessageInitiationType && elem.msgType != MessageResponseType) {
    log_.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }

  if (!cookieChecker_.CheckMAC1(elem.packet)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (IsUnderLoad()) {
    if (!cookieChecker_.CheckMAC2(elem.packet, ep->DstToBytes().span())) {
      (void)SendHandshakeCookie(elem);  // logged where it failed
      return;
    }
    if (!limiter_.Allow(ep->DstIP())) return;
  }

  if (elem.msgType == MessageInitiationType) {
    MessageInitiation msg;
    if (msg.unmarshal(elem.packet)) {
      log_.Errorf("Failed to decode initiation message");
      return;
    }
    PeerRef peer = ConsumeMessageInitiation(msg, ep);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from %s", ep->DstToString());
      return;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    log_.Verbosef("%v - Received handshake initiation%s", peer->String(), HandshakeSuffix(msg.HasKEM, msg.IsRetry));
    peer->rxBytes_.fetch_add(elem.packet.size(), std::memory_order_relaxed);
    (void)peer->SendHandshakeResponse(msg.IsRetry);  // logged where it failed
    return;
  }

  MessageResponse msg;
  if (msg.unmarshal(elem.packet)) {
    log_.Errorf("Failed to decode response message");
    return;
  }
  ConsumedResponse consumed = ConsumeMessageResponse(msg);
  if (!consumed.peer) {
    if (!consumed.noLongerNeeded) log_.Verbosef("Received invalid response message from %s", ep->DstToString());
    return;
  }
  Peer& peer = *consumed.peer;
  log_.Verbosef("%v - Received handshake response%s", peer.String(), HandshakeSuffix(msg.HasKEM, msg.IsRetry));
  peer.rxBytes_.fetch_add(elem.packet.size(), std::memory_order_relaxed);
  peer.timersAnyAuthenticatedPacketTraversal();
  peer.timersAnyAuthenticatedPacketReceived();
  if (Error err = peer.BeginSymmetricSession()) {
    log_.Errorf("%v - Failed to derive keypair: %v", peer.String(), err);
    return;
  }
  (msg.HasKEM ? config_.metrics.HandshakeHybridInitiatorCompleted : config_.metrics.HandshakeInitiatorCompleted)->Add(1);
  peer.timersSessionDerived(msg.HasKEM);
  peer.timersHandshakeComplete();
  peer.SendPriorityMessage();
  peer.SendKeepalive();
}

void Peer::processInboundContainer(Peer& peer, QueueInboundElementsContainer* c) {
  Device& dev = peer.device;
  const Metrics& m = dev.Config().metrics;
  std::vector<std::span<uint8_t>>& bufs = [] -> std::vector<std::span<uint8_t>>& {
    thread_local std::vector<std::span<uint8_t>> scratch;
    scratch.clear();
    return scratch;
  }();
  // Only this job changes which keypair is next, apart from a new
  // handshake, which a stale copy merely misses until the next container.
  KeypairPtr next = peer.keypairs.next.Load();
  // The source test as the container began: one load for all its packets.
  const std::shared_ptr<const SourceTest> sourceTest = peer.TestAllowedIP();
  auto allowedSource = [&](std::span<const uint8_t> src) {
    return sourceTest ? sourceTest->Allowed(src) : dev.allowedips().AllowedPeerSourceIP(peer, src);
  };
  bool authenticated = false, dataReceived = false;
  uint64_t bytes = 0;
  // The packets of a container mostly come from one endpoint: whether it
  // wants to hear of its peer is asked once per endpoint in a row, as the
  // cross-cast costs more than the rest of the packet's bookkeeping.
  const conn::Endpoint* asked = nullptr;
  conn::PeerAwareEndpoint* aware = nullptr;
  for (QueueInboundElement* e : c->elems) {
    if (e->packet.data() == nullptr) continue;  // did not open
    if (!e->keypair->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) {
      m.MessageTransportRXDroppedReplay->Add(1);
      continue;
    }
    authenticated = true;
    if (next && e->keypair == next && peer.ReceivedWithKeypair(e->keypair)) {
      next.reset();
      (e->keypair->isHybrid ? m.HandshakeHybridResponderCompleted : m.HandshakeResponderCompleted)->Add(1);
      peer.timersHandshakeComplete();
      peer.SendPriorityMessage();
      peer.SendStagedPackets(0);
    }
    if (conn::Endpoint* ep = e->packetMeta.Endpoint.get(); ep != asked) {
      asked = ep;
      aware = dynamic_cast<conn::PeerAwareEndpoint*>(ep);
    }
    if (aware != nullptr) aware->FromPeer(peer.PublicKey());
    std::span<uint8_t> plain = e->packet;
    bytes += plain.size() + MinMessageSize;
    if (plain.empty()) {
      dev.log().Verbosef("%v - Receiving keepalive packet", peer.String());
      continue;
    }
    dataReceived = true;
    size_t length = 0;
    std::span<const uint8_t> src;
    switch (plain[0] >> 4) {
      case 4: {
        if (plain.size() < 20) continue;
        length = size_t{plain[2]} << 8 | plain[3];
        if (length < 20 || length > plain.size()) continue;
        src = plain.subspan(12, 4);
        if (!allowedSource(src)) {
          dev.log().Verbosef("IPv4 packet with disallowed source address from %v", peer.String());
          continue;
        }
        break;
      }
      case 6: {
        if (plain.size() < 40) continue;
        length = 40 + (size_t{plain[4]} << 8 | plain[5]);
        if (length > plain.size()) continue;
        src = plain.subspan(8, 16);
        if (!allowedSource(src)) {
          dev.log().Verbosef("IPv6 packet with disallowed source address from %v", peer.String());
          continue;
        }
        break;
      }
      default:
        dev.log().Verbosef("Packet with invalid IP version from %v", peer.String());
        continue;
    }
    std::span<uint8_t> slab = e->buffer->slab();
    bufs.push_back(slab.subspan(static_cast<size_t>(e->packetMeta.Offset), MessageTransportHeaderSize + length));
  }
  peer.rxBytes_.fetch_add(bytes, std::memory_order_relaxed);
  if (authenticated) {
    peer.keepKeyFreshReceiving();
    peer.timersAnyAuthenticatedPacketTraversal();
    peer.timersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived) peer.timersDataReceived();
  if (!bufs.empty()) {
    tun::BatchResult r = dev.writeToTUN(peer.flowID, bufs, static_cast<int>(MessageTransportHeaderSize));
    if (r.err && !dev.isClosed()) dev.log().Errorf("Failed to write packets to TUN device: %v", r.err);
    bufs.clear();
  }
  peer.releaseInbound(c);
}

void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  KeypairPtr kp = keypairs.Current();
  if (kp && kp->isInitiator && device.clock().Since(kp->created) > RekeyAfterTimeReceiving) {
    timers.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);  // logged where it failed
  }
}

}  // namespace vd::device
