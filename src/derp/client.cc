#include "derp/client.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/io/io.h"
#include "platform/log/bug.h"
#include "platform/tls/tls.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::derp {

using platform::Errorf;
using platform::MutexLock;
using platform::NewError;
namespace bufio = platform::bufio;
namespace net = platform::net;

namespace {

struct Metrics {
  clientmetric::Metric* recv_keepalive = clientmetric::NewCounter("derp_client_recv_keepalive");
  clientmetric::Metric* recv_ping = clientmetric::NewCounter("derp_client_recv_ping");
  clientmetric::Metric* recv_pong = clientmetric::NewCounter("derp_client_recv_pong");
  clientmetric::Metric* send_ping = clientmetric::NewCounter("derp_client_send_ping");
  clientmetric::Metric* send_pong = clientmetric::NewCounter("derp_client_send_pong");
  clientmetric::Metric* recv_read_timeout = clientmetric::NewCounter("derp_client_recv_read_timeout");
};
Metrics& M() {
  static Metrics* m = new Metrics;  // lives for the process, as the registry does
  return *m;
}

// The bytes a packet costs against the relay's rate limit: the packet, the
// frame header and the destination key.
constexpr size_t kSendOverhead = kFrameHeaderLen + kKeyLen;

// Senders wait once this much is queued for the writer: enough for a write
// to carry dozens of frames, little enough that a slow relay connection
// holds back its senders instead of queueing without bound (the queue and
// the buffer being written hold at most twice this and one frame).
constexpr size_t kMaxQueued = 64 << 10;

}  // namespace

void RegisterMetrics() { (void)M(); }

ClientOpt MeshKey(const key::DERPMesh& k) {
  return [k](ClientOptions& o) { o.MeshKey = k; };
}
ClientOpt ServerPublicKey(const key::NodePublic& k) {
  return [k](ClientOptions& o) { o.ServerPub = k; };
}
ClientOpt CanAckPings(bool v) {
  return [v](ClientOptions& o) { o.CanAckPings = v; };
}
ClientOpt IsProber(bool v) {
  return [v](ClientOptions& o) { o.IsProber = v; };
}
ClientOpt AppName(std::string name) {
  return [name = std::move(name)](ClientOptions& o) { o.AppName = name; };
}

bool Client::TokenBucket::Take(platform::Time now, double cost) {
  double elapsed = std::max(0.0, static_cast<double>(now.Sub(last).Nanoseconds()) / 1e9);
  last = now;
  tokens = std::min(burst, tokens + elapsed * rate);
  if (tokens < cost) return false;
  tokens -= cost;
  return true;
}

Client::Client(const key::NodePrivate& priv, std::shared_ptr<net::Conn> nc, std::unique_ptr<bufio::Reader> br,
               std::unique_ptr<bufio::Writer> bw, logger::Logf logf, const ClientOptions& o)
    : server_key_(o.ServerPub),
      private_key_(priv),
      public_key_(priv.Public()),
      logf_(std::move(logf)),
      nc_(std::move(nc)),
      br_(std::move(br)),
      mesh_key_(o.MeshKey),
      can_ack_pings_(o.CanAckPings),
      is_prober_(o.IsProber),
      app_name_(o.AppName),
      bw_(std::move(bw)) {}

Result<std::unique_ptr<Client>> NewClient(const key::NodePrivate& priv, std::shared_ptr<net::Conn> nc,
                                          std::unique_ptr<bufio::Reader> br, std::unique_ptr<bufio::Writer> bw,
                                          logger::Logf logf, const std::vector<ClientOpt>& opts) {
  ClientOptions o;
  for (const ClientOpt& opt : opts) {
    if (!opt) return NewError("nil ClientOpt");
    opt(o);
  }
  if (!ValidAppName(o.AppName)) return Errorf("invalid AppName %.40q", o.AppName);
  std::unique_ptr<Client> c(new Client(priv, std::move(nc), std::move(br), std::move(bw), std::move(logf), o));
  if (o.ServerPub.IsZero()) {
    if (Error err = c->RecvServerKey()) return Errorf("derp.Client: failed to receive server key: %v", err);
  }
  if (Error err = c->SendClientKey()) return Errorf("derp.Client: failed to send client key: %v", err);
  c->StartWriter();
  return c;
}

Client::~Client() {
  {
    MutexLock lock(wmu_);
    stopping_ = true;
    queued_.Signal();
  }
  writer_.Wait();  // what is queued is written first, unless writing fails
}

void Client::StartWriter() {
  writer_.Go([this] {
    WriteLoop();
    // The connection is mostly TLS, whose writes leave the library's state
    // on this pool thread, which may outlive the library's own clean-up.
    platform::tls::ReleaseThreadState();
  });
}

void Client::WriteLoop() {
  std::vector<uint8_t> out;
  for (;;) {
    {
      MutexLock lock(wmu_);
      while (queue_.empty() && !stopping_) {
        writer_waiting_ = true;  // the next frame queued signals, once
        queued_.Wait(wmu_);
      }
      writer_waiting_ = false;
      if (queue_.empty()) return;  // stopping, and everything written
      out.swap(queue_);
      room_.SignalAll();
    }
    // Everything gathered leaves in one write: the buffered writer passes a
    // write larger than its buffer straight on.
    Error err = bw_->Write(out).err;
    if (!err) err = bw_->Flush();
    out.clear();
    if (err) {
      MutexLock lock(wmu_);
      write_err_ = err;
      queue_.clear();  // a broken stream takes nothing more
      room_.SignalAll();
      return;
    }
  }
}

Error Client::WaitForRoomLocked() {
  while (!write_err_ && queue_.size() >= kMaxQueued) room_.Wait(wmu_);
  return write_err_;
}

void Client::QueueFrameLocked(FrameType t, std::span<const uint8_t> head, std::span<const uint8_t> rest) {
  const size_t at = queue_.size();
  queue_.resize(at + kFrameHeaderLen + head.size() + rest.size());
  uint8_t* p = queue_.data() + at;
  PutFrameHeader(std::span<uint8_t, kFrameHeaderLen>(p, kFrameHeaderLen), t,
                 static_cast<uint32_t>(head.size() + rest.size()));
  std::copy(head.begin(), head.end(), p + kFrameHeaderLen);
  std::copy(rest.begin(), rest.end(), p + kFrameHeaderLen + head.size());
  if (writer_waiting_) {
    writer_waiting_ = false;
    queued_.Signal();
  }
}

Error Client::RecvServerKey() {
  uint8_t buf[kMagic.size() + kKeyLen];
  ReadFrameResult f = ReadFrame(*br_, kMaxGreetingRead, std::span<uint8_t>(buf, sizeof buf));
  if (f.err && f.err != ErrShortBuffer) return f.err;
  if (f.type != frameServerKey || f.len < sizeof buf || !std::equal(kMagic.begin(), kMagic.end(), buf)) {
    return NewError("invalid server greeting");
  }
  server_key_ = key::NodePublicFromRaw32(std::span<const uint8_t>(buf + kMagic.size(), kKeyLen));
  return Error();
}

Error Client::SendClientKey() {
  ClientInfo info;
  info.MeshKey = mesh_key_;
  info.Version = ProtocolVersion;
  info.CanAckPings = can_ack_pings_;
  info.IsProber = is_prober_;
  info.AppName = app_name_;
  Result<std::vector<uint8_t>> payload = ClientInfoPayload(private_key_, server_key_, info);
  if (!payload) return payload.error();
  // Written before the writer starts, by the handshake itself.
  return WriteFrame(*bw_, frameClientInfo, *payload);
}

Error Client::Send(const key::NodePublic& dst, std::span<const uint8_t> pkt) {
  if (pkt.size() > MaxPacketSize) return Errorf("derp.Send: %w", Errorf("packet too big: %d", pkt.size()));
  Error err;
  {
    MutexLock lock(wmu_);
    err = WaitForRoomLocked();
    // Over the relay's limit: dropped, never delayed.
    if (!err && AllowedLocked(pkt.size())) QueueFrameLocked(frameSendPacket, dst.Raw32(), pkt);
  }
  if (err) return Errorf("derp.Send: %w", err);
  return Error();
}

bool Client::AllowedLocked(size_t pkt_len) {
  return !rate_ || rate_->Take(clock_.Now(), static_cast<double>(pkt_len + kSendOverhead));
}

Error Client::SendBatch(const key::NodePublic& dst, std::span<const std::span<const uint8_t>> pkts) {
  for (std::span<const uint8_t> p : pkts) {
    if (p.size() > MaxPacketSize) return Errorf("derp.Send: %w", Errorf("packet too big: %d", p.size()));
  }
  Error err;
  {
    MutexLock lock(wmu_);
    // The whole batch goes in at once, even past the queue's limit, so its
    // frames leave together.
    err = WaitForRoomLocked();
    for (size_t i = 0; !err && i < pkts.size(); ++i) {
      if (AllowedLocked(pkts[i].size())) QueueFrameLocked(frameSendPacket, dst.Raw32(), pkts[i]);
    }
  }
  if (err) return Errorf("derp.Send: %w", err);
  return Error();
}

Error Client::WriteSmallFrame(FrameType t, std::span<const uint8_t> payload) {
  MutexLock lock(wmu_);
  if (Error err = WaitForRoomLocked()) return err;
  QueueFrameLocked(t, payload, {});
  return Error();
}

Error Client::SendPing(const std::array<uint8_t, 8>& data) {
  if (Error err = WriteSmallFrame(framePing, data)) return err;
  M().send_ping->Add(1);
  return Error();
}

Error Client::SendPong(const std::array<uint8_t, 8>& data) {
  if (Error err = WriteSmallFrame(framePong, data)) return err;
  M().send_pong->Add(1);
  return Error();
}

Error Client::NotePreferred(bool preferred) {
  const uint8_t b = preferred ? 0x01 : 0x00;
  if (Error err = WriteSmallFrame(frameNotePreferred, std::span<const uint8_t>(&b, 1))) {
    return Errorf("derp.NotePreferred: %v", err);
  }
  return Error();
}

Error Client::WatchConnectionChanges() { return WriteSmallFrame(frameWatchConnectionChanges, {}); }

void Client::SetRateLimit(const ServerInfoMessage& m) {
  MutexLock lock(wmu_);
  if (m.TokenBucketBytesPerSecond == 0) {
    rate_.reset();
    return;
  }
  // A fresh bucket, full, whatever the previous one held.
  TokenBucket b;
  b.rate = static_cast<double>(m.TokenBucketBytesPerSecond);
  b.burst = static_cast<double>(std::max<int64_t>(m.TokenBucketBytesBurst, 0));
  b.tokens = b.burst;
  b.last = clock_.Now();
  rate_ = b;
}

Result<ReceivedMessage> Client::Recv() { return RecvTimeout(kRecvTimeout); }

Result<ReceivedMessage> Client::RecvTimeout(Duration timeout) {
  if (read_failed_.load(std::memory_order_acquire)) return read_err_;
  Result<ReceivedMessage> m = RecvFrames(timeout);
  if (m) return m;
  if (m.error().Timeout()) M().recv_read_timeout->Add(1);
  read_err_ = Errorf("derp.Recv: %w", m.error());
  read_failed_.store(true, std::memory_order_release);
  return read_err_;
}

Result<ReceivedMessage> Client::RecvFrames(Duration timeout) {
  for (;;) {
    // A deadline that cannot be set leaves the read unbounded; the owner
    // still ends it by closing the connection.
    (void)nc_->SetReadDeadline(clock_.Now().Add(timeout));
    if (peeked_ != 0) {
      platform::io::IoResult d = br_->Discard(peeked_);
      if (d.err || d.n != peeked_) {
        return Errorf("bufio.Reader.Discard(%d bytes): got %v, %v", peeked_, d.n, d.err);
      }
      peeked_ = 0;
    }
    Result<FrameHeader> h = ReadFrameHeader(*br_);
    if (!h) return h.error();
    if (h->len > kMaxFrameRead) return Errorf("unexpectedly large frame of %d bytes returned", h->len);

    std::span<const uint8_t> payload;
    std::shared_ptr<std::vector<uint8_t>> storage;
    if (h->len > br_->Size()) {
      storage = std::make_shared<std::vector<uint8_t>>(h->len);
      platform::io::IoResult r = platform::io::ReadFull(*br_, *storage);
      if (r.err) return r.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : r.err;
      payload = *storage;
    } else {
      bufio::PeekResult p = br_->Peek(h->len);
      if (p.err) return p.err == platform::io::ErrEOF ? platform::io::ErrUnexpectedEOF : p.err;
      payload = p.data;
      peeked_ = h->len;  // consumed at the start of the next read
    }

    Result<ParsedFrame> f = ParseFrame(h->type, payload, private_key_, server_key_);
    if (!f) return f.error();
    if (f->note) {
      // Every note is of a frame the protocol forbids the server to send.
      logf_("%s", f->note);
      platform::log::CountPeerBug("derp.frame");
    }
    if (!f->msg) continue;
    ReceivedMessage& msg = *f->msg;
    if (auto* info = std::get_if<ServerInfoMessage>(&msg)) {
      SetRateLimit(*info);
    } else if (auto* pkt = std::get_if<ReceivedPacket>(&msg)) {
      pkt->storage = std::move(storage);
    } else if (std::holds_alternative<KeepAliveMessage>(msg)) {
      M().recv_keepalive->Add(1);
    } else if (std::holds_alternative<PingMessage>(msg)) {
      M().recv_ping->Add(1);
    } else if (std::holds_alternative<PongMessage>(msg)) {
      M().recv_pong->Add(1);
    }
    return std::move(msg);
  }
}

Result<net::AddrPort> Client::LocalAddr() const {
  if (read_failed_.load(std::memory_order_acquire)) return read_err_;
  if (!nc_) return NewError("nil conn");
  net::NetAddr la = nc_->LocalAddr();
  if (la.IsEmpty()) return NewError("nil addr");
  return net::ParseAddrPort(la.String());
}

}  // namespace vd::derp
