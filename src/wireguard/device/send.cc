// The send path: packets read from the TUN device are staged per peer,
// given counters under the peer's nonce lock, sealed by any encryption
// worker and sent in order by the peer's sequential job. Also keepalives,
// the priority message, handshake messages and cookie replies.
#include <cstring>

#include "platform/crypto/aead.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "wireguard/device/device.h"
#include "wireguard/tun/offload.h"

namespace vd::device {

using platform::Error;
using platform::MutexLock;
using platform::ReaderMutexLock;
using platform::WriterMutexLock;

// Packets move from a TUN read into one container per peer, then through that peer's staged queue.
// SendStagedPackets drains the queue under nonceMu, giving each packet a counter and a keypair,
// and passes the containers on for sealing. Once sealed, a container is marked filled and its
// outbound queue is kicked, after which processOutboundContainer sends it. Handshake messages and
// cookie replies skip these queues and are sent directly from stack buffers. Elements, containers
// and buffers come from shared pools, so each early exit has to release what it holds.
inline constexpr uint64_t RekeyAfterMessages = uint64_t{1} << 60;
inline constexpr size_t PaddingMultiple = 16;
inline constexpr size_t KeepaliveBufferSize = MessageHeadroom + MessageKeepaliveSize;  // 40

namespace {

// The peers of one batch and the container each collects. Batches name a
// handful of peers, so a list searched from its last hit beats a map; a
// peer's reference is copied once per batch, not per packet.
template <class Container>
class BatchPeers {
 public:
  // Reserving the batch size up front spares the list from growing while a batch is sorted.
  explicit BatchPeers(size_t capacity) { entries_.reserve(capacity); }
  // The container of peer, taken from get() for the peer's first packet.
  template <class Get>
  Container* For(const PeerPtr& peer, Get get) {
    if (last_ < entries_.size() && entries_[last_].peer == peer) return entries_[last_].c;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].peer == peer) return entries_[last_ = i].c;
    }
    // Set before the push, so it is the index the new entry is about to get and the next packet of
    // the same flow hits at once.
    last_ = entries_.size();
    entries_.push_back({peer, get()});
    return entries_.back().c;
  }
  template <class F>
  void Flush(F f) {
    // Clearing afterwards drops the peer references, so an idle reader does not keep a removed
    // peer alive.
    for (auto& e : entries_) f(static_cast<Peer&>(*e.peer), e.c);
    entries_.clear();
    last_ = 0;
  }

 private:
  struct Entry {
    PeerPtr peer;
    Container* c;
  };
  std::vector<Entry> entries_;
  size_t last_ = 0;
};

// Rounds the content up to a multiple of 16 without letting its last MTU-sized piece exceed the
// MTU. With mtu 1420, 100 becomes 112, 1419 becomes 1420 (not 1424), and 3001 has a last piece of
// 161, padded to 176, giving 3016. Size 0 stays 0, which keeps a keepalive empty. With mtu 0 there
// is no cap.
size_t PaddedLength(size_t size, size_t mtu) {
  if (mtu == 0) return (size + PaddingMultiple - 1) & ~(PaddingMultiple - 1);
  size_t last = size > mtu ? size % mtu : size;
  size_t padded = std::min((last + PaddingMultiple - 1) & ~(PaddingMultiple - 1), mtu);
  return size + (padded - last);
}

// Writes a handshake message of `size` bytes into a fresh (zeroed) buffer
// after the peer transport's headroom and adds its MACs; the datagram's
// buffer, headroom included.
template <class Message>
std::span<uint8_t> EncodeWithMacs(const Message& msg, std::span<uint8_t> buf, size_t size, CookieGenerator& macs) {
  // The caller's buffer fits the largest variant; cutting it to the actual size keeps unused bytes
  // out of the datagram.
  std::span<uint8_t> packet = buf.first(MessageHeadroom + size);
  Error marshalled = msg.marshal(packet.subspan(MessageHeadroom));
  (void)marshalled;  // the size is the variant's own
  // Must follow marshal, because the MACs are computed over the encoded bytes.
  macs.AddMacs(packet.subspan(MessageHeadroom));
  return packet;
}

// The scratch list of buffers of the sequential job running on this thread.
std::vector<std::span<uint8_t>>& Scratch() {
  // The vector keeps its capacity between jobs. Each call clears it, so a second use on the same
  // thread would wipe the list of the first.
  thread_local std::vector<std::span<uint8_t>> scratch;
  scratch.clear();
  return scratch;
}

}  // namespace

void Device::RoutineReadFromTUN(int id, tun::Queue* reader) {
  log_.Verbosef("Routine: TUN reader %d - started", id);
  const int batch = batchSize_;
  Pools& pools = *pool_;
  Pool<packetBuf>& largePool = pools.packetBufs();
  // Null when both names give the same pool; copying into an equally large buffer would gain
  // nothing.
  Pool<packetBuf>* smallPool = &pools.smallPacketBufs() != &largePool ? &pools.smallPacketBufs() : nullptr;

  std::vector<tun::ReadPacket> reads(static_cast<size_t>(batch));
  // The reference added here is the reader's own; each packet cut from the buffer adds another.
  auto takeBuf = [](Pool<packetBuf>& p) {
    packetBuf* b = p.Get();
    b->addRef();
    return b;
  };
  auto takeElem = [&pools] {
    QueueOutboundElement* e = pools.outboundElements.Get();
    e->plaintextOffset = 0;
    e->nonce = 0;
    return e;
  };
  packetBuf* large = takeBuf(largePool);
  packetBuf* small = smallPool != nullptr ? takeBuf(*smallPool) : nullptr;
  std::vector<QueueOutboundElement*> elems(static_cast<size_t>(batch));
  for (auto& e : elems) e = takeElem();
  BatchPeers<QueueOutboundElementsContainer> peers(static_cast<size_t>(batch));
  // The containers of one read, handed to the encryption queue together.
  std::vector<QueueOutboundElementsContainer*> deferred;
  deferred.reserve(static_cast<size_t>(batch));
  std::vector<platform::crypto::AeadPacket> aead;  // the scratch of the container sealed here
  aead.reserve(static_cast<size_t>(batch));

  Error err;
  packetBuf* used = nullptr;  // the buffer the last batch gave packets from
  for (;;) {
    // Packets of the last batch still point into this buffer, so the reader drops its own
    // reference and takes a fresh one instead of reading over them. A buffer that gave no packets
    // is read into again.
    if (used != nullptr) {
      Pool<packetBuf>& from = used == large ? largePool : *smallPool;
      packetBuf*& slot = used == large ? large : small;
      slot->decRef();
      slot = takeBuf(from);
      used = nullptr;
    }
    tun::BatchResult r = reader->Read(large->slab(), reads);
    // One version of the routes for the whole read, let go before the next
    // (it keeps the peers it names alive).
    const std::shared_ptr<const AllowedIPsRoutes> routes = r.n > 0 ? allowedips_.Routes() : nullptr;
    // A short read is copied into a small buffer, so queued packets do not pin a large one. The
    // copy starts at byte 0, which keeps the offsets in reads valid, and the room that padding and
    // tag need after the last packet must fit as well.
    packetBuf* buf = large;
    if (small != nullptr && r.n > 0) {
      const tun::ReadPacket& last = reads[static_cast<size_t>(r.n) - 1];
      size_t end = static_cast<size_t>(last.Offset + last.Size);
      if (end + tun::ReadTailroomMin <= large->slab().size() && small->slab().size() >= end + tun::ReadTailroomMin) {
        std::memcpy(small->slab().data(), large->slab().data(), end);
        buf = small;
      }
    }
    std::span<uint8_t> slab = buf->slab();
    for (int i = 0; i < r.n; ++i) {
      const tun::ReadPacket& rp = reads[static_cast<size_t>(i)];
      // An empty packet has to go before packet[0] is read below.
      if (rp.Size <= 0 || rp.Size > MaxContentSize) continue;
      std::span<uint8_t> packet = slab.subspan(static_cast<size_t>(rp.Offset), static_cast<size_t>(rp.Size));
      std::span<const uint8_t> src, dst;
      // The high four bits of the first byte are the IP version: 0x45 gives 4, 0x60 gives 6. The
      // length checks cover the fixed header, so the address subspans stay in bounds; `continue`
      // moves on to the next packet of the read.
      switch (packet[0] >> 4) {
        case 4:
          if (packet.size() < 20) continue;
          src = packet.subspan(12, 4);
          dst = packet.subspan(16, 4);
          break;
        case 6:
          if (packet.size() < 40) continue;
          src = packet.subspan(8, 16);
          dst = packet.subspan(24, 16);
          break;
        default:
          log_.Verbosef("Received packet with unknown IP version");
          continue;
      }
      // Points either at chosen or into the route table, which routes keeps alive until the end of
      // this iteration. A packet without a peer is dropped, and its element stays in its slot for
      // the next read.
      const PeerPtr* peer;
      PeerPtr chosen;  // by the engine's callback
      if (routes->ByPacket()) {
        chosen = routes->LookupFromPacket(src, dst, packet);
        peer = &chosen;
      } else {
        peer = routes->Route(dst);
      }
      if (peer == nullptr || !*peer) continue;
      // A reference to the slot: after the element moves into a container, the slot is refilled
      // below, so elems never holds an element that a container owns.
      QueueOutboundElement*& e = elems[static_cast<size_t>(i)];
      e->buffer = buf;
      buf->addRef();
      e->packet = packet;
      e->plaintextOffset = rp.Offset;
      QueueOutboundElementsContainer* c = peers.For(*peer, [&pools] { return pools.outboundElementsContainer.Get(); });
      c->elems.push_back(e);
      e = takeElem();
      used = buf;
    }
    // Runs even when the read also returned an error, since the packets that came with it are
    // still valid to send.
    peers.Flush([&deferred](Peer& peer, QueueOutboundElementsContainer* c) {
      peer.SendStagedPackets(peer.StagePackets(c), &deferred);
    });
    // One container is kept back for this thread. The others are queued first, so workers can seal
    // them while this reader seals its own.
    if (QueueOutboundElementsContainer* own = TakeLargest(deferred)) {
      if (!deferred.empty()) {
        (void)encryption_->SendAll(deferred);  // open while this reader holds its writer reference
        deferred.clear();
      }
      encryptContainer(own, aead);
    }
    if (r.err) {
      // This error costs only some packets, so reading goes on; any other error ends the reader.
      if (platform::Is(r.err, tun::ErrTooManySegments)) {
        log_.Verbosef("Dropped some packets from multi-segment read: %v", r.err);
        continue;
      }
      err = r.err;
      break;
    }
  }

  // When the device is already closed, the read error is just the expected end. Otherwise losing
  // the TUN closes the device, and a closed file is not logged as an error.
  if (!isClosed()) {
    if (!platform::Is(err, tun::ErrFileClosed)) log_.Errorf("Failed to read packet from TUN device: %v", err);
    closeInTask();
  }
  for (QueueOutboundElement* e : elems) pools.outboundElements.Put(e);
  large->decRef();
  if (small != nullptr) small->decRef();
  log_.Verbosef("Routine: TUN reader %d - stopped", id);
  readersStopping_.Done();
  // Comes last: SendAll in the loop relies on this reference to keep the queue open.
  encryption_->ReleaseWriter();
}

// Returns the net change in staged containers, which the caller must pass to SendStagedPackets for
// the global count: 1 when there was room, 0 when one old container made way, -1 when two did.
// Takes ownership of c in either case; a stopped peer releases it and returns 0.
int Peer::StagePackets(QueueOutboundElementsContainer* c) {
  if (!IsRunning()) {
    releaseOutbound(c);
    return 0;
  }
  int delta = 0;
  // A full queue loses its oldest container, so fresh traffic wins. TryRecv may find nothing if
  // another thread drained the queue meanwhile; the loop then simply tries again.
  while (!queue.staged.TrySend(c)) {
    if (std::optional<QueueOutboundElementsContainer*> oldest = queue.staged.TryRecv()) {
      releaseOutbound(*oldest);
      --delta;
    }
  }
  return delta + 1;
}

// Moves staged containers to the outbound queue for as long as a usable keypair exists. With none,
// they stay staged and a handshake is started. The count change of the whole call is summed in
// delta and applied once at the end.
void Peer::SendStagedPackets(int stagedDelta, std::vector<QueueOutboundElementsContainer*>* deferred) {
  int delta = stagedDelta;
  bool wantHandshake = false;
  {
    // Held from taking a container until it is queued, so containers enter the outbound queue in
    // the order of their counters.
    MutexLock lock(queue.nonceMu);
    KeypairPtr kp;
    while (queue.staged.Len() > 0 && device.isUp()) {
      if (!kp) {
        kp = keypairs.Current();
        // No keypair, its counters used up, or its age at 180 seconds or more: nothing may be
        // sealed with it.
        if (!kp || kp->sendNonce.load() >= RejectAfterMessages || device.clock().Since(kp->created) >= RejectAfterTime) {
          wantHandshake = true;
          break;
        }
      }
      // Can come back empty despite the length check, as StagePackets and FlushStagedPackets take
      // from the queue without nonceMu.
      std::optional<QueueOutboundElementsContainer*> taken = queue.staged.TryRecv();
      if (!taken) break;
      --delta;
      QueueOutboundElementsContainer* c = *taken;
      QueueOutboundElementsContainer* overflow = nullptr;
      size_t keep = 0;
      // Splits the container where the counters run out, compacting the kept elements in place.
      // With two counters left and five packets, the first two stay (keep = 2) and the other three
      // move to overflow.
      for (QueueOutboundElement* e : c->elems) {
        e->peer = this;
        e->nonce = kp->sendNonce.fetch_add(1);
        if (e->nonce < RejectAfterMessages) {
          e->keypair = kp;
          c->elems[keep++] = e;
        } else {
          // Undoes the increment past the limit, so the counter rests at the limit however many
          // packets are refused.
          kp->sendNonce.store(RejectAfterMessages);
          if (overflow == nullptr) overflow = device.pool().outboundElementsContainer.Get();
          overflow->elems.push_back(e);
        }
      }
      c->elems.resize(keep);
      // The rest is staged again without a keypair and gets new counters later. Restaging may
      // evict containers, hence its result is added to delta.
      if (overflow != nullptr) delta += StagePackets(overflow);
      if (keep == 0) {
        releaseOutbound(c);
      } else {
        (void)queueOutboundIfRunning(c, deferred);  // a refused container went back to the pools
      }
      if (overflow != nullptr) kp.reset();  // look again: this keypair is used up
    }
  }
  // Done after nonceMu is released, so other senders to this peer do not wait while the message is
  // built and sent.
  if (wantHandshake) (void)SendHandshakeInitiation(false);  // logged where it failed

  const int64_t limit = device.Config().queueStagedGlobalLimit;
  if (limit > 0 && delta != 0) {
    // fetch_add returns the old value, so delta is added again to get the new total. With a limit
    // of 1000 and a total of 1003, this peer drops up to three of its own oldest containers. The
    // argument is at least 1 here, which matters because 0 would empty the queue.
    int64_t count = device.stagedCount().fetch_add(delta) + delta;
    if (count > limit) FlushStagedPackets(static_cast<int>(count - limit));
  }
}

// Drops up to n of the oldest containers, or all of them when n is 0 or negative. It counts
// containers, not packets.
void Peer::FlushStagedPackets(int n) {
  int taken = 0;
  while (n <= 0 || taken < n) {
    std::optional<QueueOutboundElementsContainer*> c = queue.staged.TryRecv();
    if (!c) break;
    releaseOutbound(*c);
    ++taken;
  }
  // The shared count is kept only while a limit is set, as in SendStagedPackets; subtracting
  // without one would drive it below zero.
  if (taken > 0 && device.Config().queueStagedGlobalLimit > 0) device.stagedCount().fetch_sub(taken);
}

void Device::RoutineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker %d - started", id);
  std::vector<platform::crypto::AeadPacket> batch;
  batch.reserve(static_cast<size_t>(batchSize_));
  std::vector<QueueOutboundElementsContainer*> taken;
  taken.reserve(kMaxTaken);
  for (;;) {
    taken.clear();
    // A false result ends the worker; until then each wakeup may bring several containers.
    if (!encryption_->RecvSome(taken, TakeMore<QueueOutboundElementsContainer>)) break;
    for (QueueOutboundElementsContainer* c : taken) encryptContainer(c, batch);
  }
  log_.Verbosef("Routine: encryption worker %d - stopped", id);
}

// Seals the packets in place and turns each element's packet into the finished datagram. Elements
// that follow each other with the same keypair go to SealBatch together. The buffer needs room
// before the plaintext for headroom and header, and after it for padding and tag.
void Device::encryptContainer(QueueOutboundElementsContainer* c, std::vector<platform::crypto::AeadPacket>& batch) {
  {
    const size_t mtu = static_cast<size_t>(std::max(0, mtu_.load(std::memory_order_relaxed)));
    batch.clear();
    const Keypair* batchKey = nullptr;
    for (QueueOutboundElement* e : c->elems) {
      const Keypair* kp = e->keypair.get();
      if (kp != batchKey && !batch.empty()) {
        batchKey->send.SealBatch(batch);
        batch.clear();
      }
      batchKey = kp;
      std::span<uint8_t> slab = e->buffer->slab();
      const size_t off = static_cast<size_t>(e->plaintextOffset);
      const size_t size = e->packet.size();
      const size_t padded = PaddedLength(size, mtu);
      WriteTransportHeader(slab.data() + off - MessageTransportHeaderSize, kp->remoteIndex, e->nonce);
      // The pooled buffer may hold old bytes here, and they would otherwise be sealed and sent as
      // padding.
      std::memset(slab.data() + off + size, 0, padded - size);
      batch.push_back({e->nonce, slab.subspan(off, padded + platform::crypto::kAeadTagSize)});
      // From here packet spans headroom, header, padded content and tag. For 100 bytes of content
      // with an MTU of 1420 that is 8 + 16 + 112 + 16 = 152.
      e->packet = slab.subspan(off - MessageTransportHeaderSize - MessageHeadroom,
                               MessageHeadroom + MessageTransportHeaderSize + padded + platform::crypto::kAeadTagSize);
    }
    if (!batch.empty()) batchKey->send.SealBatch(batch);
    // The queue pointer is moved out before Done, because from then on the sequential job may send
    // the container and return it to the pool. Nothing may touch c after Done.
    std::shared_ptr<OutboundQueue> q = std::move(c->sequential);
    c->filling.Done();
    q->Kick();
  }
}

void Peer::processOutboundContainer(Peer& peer, QueueOutboundElementsContainer* c) {
  // The peer may have stopped while the container waited; its packets are then dropped unsent.
  if (!peer.IsRunning()) {
    peer.releaseOutbound(c);
    return;
  }
  std::vector<std::span<uint8_t>>& bufs = Scratch();
  bool dataSent = false;
  for (QueueOutboundElement* e : c->elems) {
    bufs.push_back(e->packet);
    // Headroom, header and tag alone make 40 bytes, so any other size means the packet carried
    // content.
    if (e->packet.size() != KeepaliveBufferSize) dataSent = true;
  }
  peer.timersAnyAuthenticatedPacketTraversal();
  peer.timersAnyAuthenticatedPacketSent();
  Error err = peer.SendBuffers(bufs);
  if (dataSent) peer.timersDataSent();
  // The spans point into the elements' buffers, so they are dropped before the container and its
  // buffers are released.
  bufs.clear();
  peer.releaseOutbound(c);

  std::string note;
  err = conn::SendOutcome(err, &note);
  if (!note.empty()) peer.device.log().Verbosef("%s", note);
  if (err) {
    peer.device.log().Errorf("%v - Failed to send data packets: %v", peer.String(), err);
    return;
  }
  peer.keepKeyFreshSending();
}

// Starts a new handshake while the current keypair still works. Only the initiator of the session
// acts on age, so the two sides do not both rekey: after 121 seconds its next send triggers a
// handshake, while the keypair stays usable until 180. Running this after each container is cheap,
// as SendHandshakeInitiation limits its own rate.
void Peer::keepKeyFreshSending() {
  KeypairPtr kp = keypairs.Current();
  if (!kp) return;
  if (handshakeOnUserSend.load() || kp->sendNonce.load() > RekeyAfterMessages ||
      (kp->isInitiator && device.clock().Since(kp->created) > RekeyAfterTime)) {
    (void)SendHandshakeInitiation(false);  // logged where it failed
  }
}

void Peer::SendKeepalive() {
  int delta = 0;
  // Anything already staged serves as the sign of life, so an empty packet is made only when
  // nothing waits.
  if (queue.staged.Len() == 0) {
    Pools& pools = device.pool();
    QueueOutboundElement* e = pools.outboundElements.Get();
    // The content is empty, but the offset still leaves room for the header and headroom written
    // in front of it.
    e->plaintextOffset = tun::ReadOffsetMin;
    e->nonce = 0;
    e->buffer = pools.smallPacketBufs().Get();
    e->buffer->addRef();
    e->packet = e->buffer->slab().subspan(tun::ReadOffsetMin, 0);
    QueueOutboundElementsContainer* c = pools.outboundElementsContainer.Get();
    c->elems.push_back(e);
    // Uses TrySend and not StagePackets: if data filled the queue meanwhile, the keepalive is
    // dropped rather than evicting data.
    if (IsRunning() && queue.staged.TrySend(c)) {
      delta = 1;
      device.log().Verbosef("%v - Sending keepalive packet", String());
    } else {
      releaseOutbound(c);
    }
  }
  SendStagedPackets(delta);
}

// Sends the callback's message ahead of staged packets by giving it a counter here and queueing it
// directly. It never starts a handshake: without a usable keypair the message is dropped.
void Peer::SendPriorityMessage() {
  std::shared_ptr<const PeerPriorityMessageFunc> fn = device.priorityMsgFn();
  if (!fn) return;
  auto usable = [this](const KeypairPtr& kp) {
    return kp && kp->sendNonce.load() < RejectAfterMessages && device.clock().Since(kp->created) < RejectAfterTime;
  };
  if (!usable(keypairs.Current())) return;
  std::vector<uint8_t> msg = (*fn)(PublicKey());
  if (msg.empty()) return;
  if (msg.size() > MaxPriorityMessageSize) {
    device.log().Verbosef("%v - Failed to queue priority message due to size", String());
    return;
  }
  Pools& pools = device.pool();
  QueueOutboundElement* e = pools.outboundElements.Get();
  e->plaintextOffset = tun::ReadOffsetMin;
  e->nonce = 0;
  e->buffer = pools.smallPacketBufs().Get();
  e->buffer->addRef();
  std::memcpy(e->buffer->slab().data() + tun::ReadOffsetMin, msg.data(), msg.size());
  e->packet = e->buffer->slab().subspan(tun::ReadOffsetMin, msg.size());
  e->peer = this;
  QueueOutboundElementsContainer* c = pools.outboundElementsContainer.Get();
  c->elems.push_back(e);

  // The callback ran without this lock, so the keypair may have been replaced or expired since the
  // first check and is looked up again.
  MutexLock lock(queue.nonceMu);
  KeypairPtr kp = keypairs.Current();
  if (!usable(kp)) {
    releaseOutbound(c);
    return;
  }
  e->nonce = kp->sendNonce.fetch_add(1);
  if (e->nonce >= RejectAfterMessages) {
    kp->sendNonce.store(RejectAfterMessages);
    releaseOutbound(c);
    return;
  }
  e->keypair = std::move(kp);
  (void)queueOutboundIfRunning(c);  // a refused container went back to the pools
}

// Sends at most one initiation per RekeyTimeout and returns no error when it holds one back. After
// a send at 10.0 s, a call at 14.9 s does nothing and one at 15.0 s goes ahead. A call that is not
// a retry restarts the attempt count even when held back.
Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  {
    ReaderMutexLock lock(handshake.mutex);
    if (device.clock().Since(handshake.lastSentHandshake) < RekeyTimeout) return {};
  }
  {
    WriterMutexLock lock(handshake.mutex);
    // Repeated under the writer lock, as another thread may have passed the first check too. The
    // time is stamped before the message is built, so only one of them goes on.
    if (device.clock().Since(handshake.lastSentHandshake) < RekeyTimeout) return {};
    handshakeOnUserSend.store(false);
    handshake.lastSentHandshake = device.clock().Now();
  }
  platform::Result<MessageInitiation> msg = device.CreateMessageInitiation(*this);
  if (!msg.ok()) {
    if (!platform::Is(msg.error(), ErrPeerStopped)) {
      device.log().Errorf("%v - Failed to create initiation message: %v", String(), msg.error());
    }
    return msg.error();
  }
  // Set before encoding, so that the flag is covered by the MACs.
  if (msg->HasKEM) msg->IsRetry = isRetry;
  device.log().Verbosef("%v - Sending handshake initiation%s", String(), HandshakeSuffix(msg->HasKEM, isRetry));

  std::array<uint8_t, MessageHeadroom + MessageHybridInitiationSize> buf{};
  std::span<uint8_t> packet =
      EncodeWithMacs(*msg, buf, msg->HasKEM ? MessageHybridInitiationSize : MessageInitiationSize, cookieGenerator);

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const Metrics& m = device.Config().metrics;
  (msg->HasKEM ? (isRetry ? m.MessageHybridInitiationTXAttemptRetry : m.MessageHybridInitiationTXAttemptInitial)
               : (isRetry ? m.MessageInitiationTXAttemptRetry : m.MessageInitiationTXAttemptInitial))
      ->Add(1);

  const std::span<uint8_t> bufs[1] = {packet};
  Error err = SendBuffers(bufs);
  if (err) device.log().Errorf("%v - Failed to send handshake initiation: %v", String(), err);
  // Armed even when the send failed, so the retry timer tries again.
  timersHandshakeInitiated();
  return err;
}

Error Peer::SendHandshakeResponse(bool isRetry) {
  {
    WriterMutexLock lock(handshake.mutex);
    // A response also counts as a sent handshake, which holds back this side's own initiations for
    // RekeyTimeout.
    handshake.lastSentHandshake = device.clock().Now();
  }
  platform::Result<MessageResponse> msg = device.CreateMessageResponse(*this);
  if (!msg.ok()) {
    if (!platform::Is(msg.error(), ErrPeerStopped)) {
      device.log().Errorf("%v - Failed to create response message: %v", String(), msg.error());
    }
    return msg.error();
  }
  if (msg->HasKEM) msg->IsRetry = isRetry;
  device.log().Verbosef("%v - Sending handshake response%s", String(), HandshakeSuffix(msg->HasKEM, isRetry));

  std::array<uint8_t, MessageHeadroom + MessageHybridResponseSize> buf{};
  std::span<uint8_t> packet =
      EncodeWithMacs(*msg, buf, msg->HasKEM ? MessageHybridResponseSize : MessageResponseSize, cookieGenerator);

  // The keys must exist before the response leaves, since the other side may send data as soon as
  // it arrives. If derivation fails, nothing is sent.
  if (Error err = BeginSymmetricSession()) {
    device.log().Errorf("%v - Failed to derive keypair: %v", String(), err);
    return err;
  }
  timersSessionDerived(msg->HasKEM);
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const Metrics& m = device.Config().metrics;
  (msg->HasKEM ? m.MessageHybridResponseTXAttempt : m.MessageResponseTXAttempt)->Add(1);

  const std::span<uint8_t> bufs[1] = {packet};
  Error err = SendBuffers(bufs);
  if (err) device.log().Errorf("%v - Failed to send handshake response: %v", String(), err);
  return err;
}

Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  const conn::EndpointPtr& ep = elem.packetMeta.Endpoint;
  log_.Verbosef("Sending cookie response for denied handshake message for %v", ep->DstToString());
  const uint8_t* p = elem.packet.data();
  // Bytes 4 to 7 hold the sender's index in little-endian order, so 01 02 00 00 reads as 513. The
  // packet must have at least 8 bytes.
  const uint32_t sender = uint32_t{p[4]} | uint32_t{p[5]} << 8 | uint32_t{p[6]} << 16 | uint32_t{p[7]} << 24;
  platform::Result<MessageCookieReply> reply = cookieChecker_.CreateReply(elem.packet, sender, ep->DstToBytes().span());
  if (!reply.ok()) {
    log_.Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, MessageHeadroom + MessageCookieReplySize> buf{};
  Error marshalled = reply->marshal(std::span<uint8_t>(buf).subspan(MessageHeadroom));
  (void)marshalled;  // exactly the reply's size
  config_.metrics.MessageCookieReplyTXAttempt->Add(1);
  const std::span<uint8_t> bufs[1] = {buf};
  Error sent = sendTo(0, bufs, ep, static_cast<int>(MessageHeadroom));
  (void)sent;  // a lost cookie reply is answered again on the next try
  return {};
}

}  // namespace vd::device
