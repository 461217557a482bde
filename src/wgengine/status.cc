// Status reports and the engine's pings.
#include "wgengine/userspace.h"

#include <cstring>

#include "net/packet/header.h"
#include "net/packet/vdmp.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"
#include "platform/task/task.h"

namespace vd::wgengine {

using platform::Error;
using platform::Result;
using platform::net::Addr;

namespace {

// How long a ping's callback stays registered. When it runs out the entry is just erased; the
// caller is not told.
constexpr platform::Duration kPingTimeout = 10 * platform::Second;
const Error ErrEngineClosing = platform::NewError("engine closing; no status");

}  // namespace

// Gives nullopt both when there is no device and when the lookup finds no peer for the key, so
// callers cannot tell the two apart.
std::optional<wgint::Peer> userspaceEngine::peerByKey(const key::NodePublic& k) {
  device::Device* dev;
  {
    platform::MutexLock wl(wgLock_);
    dev = wgdev_.get();
  }
  if (dev == nullptr) return std::nullopt;
  device::PeerRef p = dev->LookupActivePeer(noiseKey(k));
  if (!p) return std::nullopt;
  return wgint::Peer(std::move(p));
}

// Takes mu_ itself, so it must be called without it.
Result<std::shared_ptr<const Status>> userspaceEngine::getStatus() {
  auto st = std::make_shared<Status>();
  st->DERPs = conn_->DERPs();
  bool closing;
  {
    platform::MutexLock l(mu_);
    st->LocalAddrs = endpoints_;
    closing = closing_;
    platform::Time now = clock_.Now();
    // Keeps AsOf strictly increasing even if the clock stands still or steps back: with 100 ns as
    // the last value and a reading of 90, this status gets 101.
    if (!now.After(lastStatusAsOf_)) now = lastStatusAsOf_.Add(platform::Nanosecond);
    lastStatusAsOf_ = now;
    st->AsOf = now;
  }
  if (closing) return ErrEngineClosing;
  std::vector<device::NoisePublicKey> keys;
  // The predicate only records: no peer is removed.
  (void)wgdev_->RemoveMatchingPeers([&](const device::NoisePublicKey& pk) {
    keys.push_back(pk);
    return false;
  });
  st->Peers.reserve(keys.size());
  // The lookups come after the pass over the peers, so the predicate makes no calls into the
  // device. The price is that a peer may vanish in between.
  for (const auto& pk : keys) {
    const key::NodePublic k = key::NodePublicFromRaw32(pk);
    std::optional<wgint::Peer> p = peerByKey(k);
    if (!p) continue;  // removed meanwhile
    ipnstate::PeerStatusLite ps;
    ps.NodeKey = k;
    ps.TxBytes = static_cast<int64_t>(p->TxBytes());
    ps.RxBytes = static_cast<int64_t>(p->RxBytes());
    ps.LastHandshake = p->LastHandshake();
    st->Peers.push_back(std::move(ps));
  }
  return std::shared_ptr<const Status>(std::move(st));
}

void userspaceEngine::SetStatusCallback(StatusCallback cb) {
  platform::MutexLock l(mu_);
  statusCallback_ = std::move(cb);
}

void userspaceEngine::RequestStatus() {
  bool expected = false;
  // Queue a token unless one is queued already, then take one: a caller that
  // finds none left knows another caller is about to report.
  reqCh_.compare_exchange_strong(expected, true);
  // If two callers arrive before either takes the token, one reports and the other returns here.
  // No request is lost: the status is gathered after the token is taken, hence after both calls
  // began.
  if (!reqCh_.exchange(false)) return;
  Result<std::shared_ptr<const Status>> st = getStatus();
  StatusCallback cb;
  {
    platform::MutexLock l(mu_);
    // Copied so that it runs with mu_ released; a callback may then call SetStatusCallback without
    // deadlock. One that has just been replaced can still run once more.
    cb = statusCallback_;
  }
  if (!cb) return;
  if (st.ok()) {
    cb(*st, Error());
  } else {
    // On failure, as when the engine is closing, the callback gets a null status and the error.
    cb(nullptr, st.error());
  }
}

void userspaceEngine::UpdateStatus(ipnstate::StatusBuilder& sb) {
  Result<std::shared_ptr<const Status>> st = getStatus();
  // A failed status leaves the builder untouched, as conn_ is not asked either. WantPeers, by
  // contrast, skips only the engine's own peer figures.
  if (!st.ok()) {
    logf_("wgengine: getStatus: %v", st.error());
    return;
  }
  if (sb.WantPeers) {
    for (const auto& p : (*st)->Peers) {
      auto ps = std::make_shared<ipnstate::PeerStatus>();
      ps->RxBytes = p.RxBytes;
      ps->TxBytes = p.TxBytes;
      ps->LastHandshake = p.LastHandshake;
      ps->InEngine = true;
      sb.AddPeer(p.NodeKey, std::move(ps));
    }
  }
  conn_->UpdateStatus(sb);
}

void userspaceEngine::Ping(const Addr& ip, const veldcfg::PingType& typ, int size,
                           std::function<void(const ipnstate::PingResult&)> cb) {
  // Shared because an ICMP or VDMP answer fills it in after this function has returned.
  auto res = std::make_shared<ipnstate::PingResult>();
  res->IP = ip.String();
  auto [pip, ok] = peerForIP(ip);
  if (!ok) {
    logf_("ping(%v): no matching peer", ip);
    res->Err = "no matching peer";
    cb(*res);
    return;
  }
  if (pip.IsSelf) {
    res->Err = platform::Sprintf("%v is local Veldrosin IP", ip);
    res->IsLocalIP = true;
    cb(*res);
    return;
  }
  const veldcfg::NodeView& peer = pip.Node;
  logf_("ping(%v): sending %v ping to %v %v ...", ip, typ, peer.Key().ShortString(), peer.ComputedName());
  if (typ == "ICMP" || typ == "VDMP") {
    // The lambda limits the lock to the address lookup. The callback and the send functions run
    // after it is released; the latter take mu_ themselves.
    Result<Addr> src = [&] {
      platform::MutexLock l(mu_);
      return mySelfIPMatchingFamily(ip);
    }();
    if (!src.ok()) {
      res->Err = src.error().String();
      cb(*res);
    } else if (typ == "ICMP") {
      sendICMPEchoRequest(*src, ip, peer, std::move(res), std::move(cb));
    } else {
      sendVDMPPing(*src, ip, peer, std::move(res), std::move(cb));
    }
  } else if (typ == "disco") {
    // Only disco pings use size; the other two kinds send fixed payloads.
    conn_->Ping(peer, *res, size, std::move(cb));
  }
}

// Reads selfNode_, so the caller holds mu_. The first single-address prefix of dst's family wins;
// a wider prefix is passed over even if its family matches.
Result<Addr> userspaceEngine::mySelfIPMatchingFamily(const Addr& dst) {
  if (!selfNode_.valid()) return platform::NewError("no self node");
  const auto& addrs = selfNode_.get()->Addresses;
  if (addrs.empty()) return platform::NewError("no self address");
  for (const auto& p : addrs) {
    if (p.IsSingleIP() && p.Address().Is4() == dst.Is4()) return p.Address();
  }
  return platform::NewError("no self address matching address family");
}

void userspaceEngine::sendICMPEchoRequest(const Addr& src, const Addr& dst, const veldcfg::NodeView& peer,
                                          std::shared_ptr<ipnstate::PingResult> res,
                                          std::function<void(const ipnstate::PingResult&)> cb) {
  std::array<uint8_t, 4> payload{};
  platform::crypto::RandomBytes(payload);
  uint32_t key = 0;
  // Little-endian, so bytes 01 02 03 04 give 0x04030201. It must agree with le32 in
  // onICMPEchoResponse, or no reply would find its callback.
  for (int i = 3; i >= 0; i--) key = key << 8 | payload[static_cast<size_t>(i)];

  std::vector<uint8_t> pkt;
  if (src.Is4()) {
    packet::ICMP4Header h;
    h.IP4Header = packet::IP4Header(ipproto::ICMPv4, 0, src, dst);
    h.Type = packet::ICMP4Type::EchoRequest;
    h.Code = packet::ICMP4Code::NoCode;
    pkt = packet::Generate(h, payload);
  } else {
    packet::ICMP6Header h;
    h.IP6Header = packet::IP6Header(ipproto::ICMPv6, 0, src, dst);
    h.Type = packet::ICMP6Type::EchoRequest;
    h.Code = packet::ICMP6Code::NoCode;
    pkt = packet::Generate(h, payload);
  }

  const platform::Time start = clock_.Now();
  // Goes through the guard instead of capturing this, as the timer may fire late in the engine's
  // life. Erasing a key whose reply has already come does nothing.
  auto timer = clock_.AfterFunc(kPingTimeout, [g = timerGuard_, key] {
    g->Run([key](userspaceEngine& e) {
      platform::MutexLock l(e.mu_);
      e.icmpEchoResponseCallback_.erase(key);
    });
  });
  {
    // The callback is registered before the packet is injected, so even an immediate reply finds
    // it.
    platform::MutexLock l(mu_);
    // The answer may run after the engine went: it holds the clock, not the
    // engine.
    icmpEchoResponseCallback_[key] = [clock = clock_, timer, start, res, cb, dst, name = peer.ComputedName()] {
      timer->Stop();
      res->LatencySeconds = clock.Since(start).Seconds();
      res->NodeIP = dst.String();
      res->NodeName = name;
      cb(*res);
    };
  }
  // A lost request is a lost ping; the caller bounds its wait.
  (void)tundev_->InjectOutbound(std::move(pkt));
}

void userspaceEngine::sendVDMPPing(const Addr& src, const Addr& dst, const veldcfg::NodeView& peer,
                                   std::shared_ptr<ipnstate::PingResult> res,
                                   std::function<void(const ipnstate::PingResult&)> cb) {
  std::array<uint8_t, 8> data{};
  platform::crypto::RandomBytes(data);
  // The letter p followed by the 8 random bytes. The pong brings those bytes back as Data, which
  // is the key into pongCallback_.
  std::array<uint8_t, 9> payload{'p'};
  std::copy(data.begin(), data.end(), payload.begin() + 1);
  std::vector<uint8_t> pkt;
  if (src.Is4()) {
    pkt = packet::Generate(packet::IP4Header(ipproto::VDMP, 0, src, dst), payload);
  } else {
    pkt = packet::Generate(packet::IP6Header(ipproto::VDMP, 0, src, dst), payload);
  }

  const platform::Time start = clock_.Now();
  auto timer = clock_.AfterFunc(kPingTimeout, [g = timerGuard_, data] {
    g->Run([&data](userspaceEngine& e) {
      platform::MutexLock l(e.mu_);
      e.pongCallback_.erase(data);
    });
  });
  {
    platform::MutexLock l(mu_);
    pongCallback_[data] = [clock = clock_, timer, start, res, cb, dst,
                           name = peer.ComputedName()](const packet::VDMPPongReply& pong) {
      timer->Stop();
      res->LatencySeconds = clock.Since(start).Seconds();
      res->NodeIP = dst.String();
      res->NodeName = name;
      res->PeerAPIPort = pong.PeerAPIPort;
      cb(*res);
    };
  }
  // A lost request is a lost ping; the caller bounds its wait.
  (void)tundev_->InjectOutbound(std::move(pkt));
}

void userspaceEngine::onVDMPPong(const packet::VDMPPongReply& pong) {
  std::function<void(const packet::VDMPPongReply&)> cb;
  {
    platform::MutexLock l(mu_);
    auto it = pongCallback_.find(pong.Data);
    const std::string hex = platform::strings::Hex(pong.Data);
    logf_("wgengine: got VDMP pong %s, peerAPIPort=%v; cb=%v", hex, pong.PeerAPIPort, it != pongCallback_.end());
    if (it == pongCallback_.end()) return;
    // Moved out and erased under one lock, so a duplicate pong finds nothing and the callback runs
    // at most once.
    cb = std::move(it->second);
    pongCallback_.erase(it);
  }
  // Run as a separate task without mu_, so a slow callback does not hold up the handling of
  // packets.
  platform::Go([cb = std::move(cb), pong] { cb(pong); });
}

// Returns true only if a ping was waiting for this reply. A key no ping registered gives false and
// changes nothing.
bool userspaceEngine::onICMPEchoResponse(const packet::Parsed& p) {
  // A negative length is taken as 0, since the cast to size_t would turn it into a huge count.
  const auto b = p.Buffer().first(static_cast<size_t>(std::max(0, p.Length())));
  uint32_t key = 0;
  auto le32 = [&](size_t off) {
    return static_cast<uint32_t>(b[off]) | static_cast<uint32_t>(b[off + 1]) << 8 |
           static_cast<uint32_t>(b[off + 2]) << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
  };
  // The key lies 4 bytes into the ICMP header: 20 + 4 = 24 for IPv4 without options, 40 + 4 = 44
  // for IPv6. The minimum sizes, 28 and 48, keep all four bytes le32 reads inside the packet.
  if (p.IPProto == ipproto::ICMPv4 && b.size() >= 28) {
    key = le32(24);
  } else if (p.IPProto == ipproto::ICMPv6 && b.size() >= 48) {
    key = le32(44);
  }
  std::function<void()> cb;
  {
    platform::MutexLock l(mu_);
    auto it = icmpEchoResponseCallback_.find(key);
    if (it == icmpEchoResponseCallback_.end()) return false;
    cb = std::move(it->second);
    icmpEchoResponseCallback_.erase(it);
    logf_("wgengine: got diagnostic ICMP response %02x", key);
  }
  platform::Go(std::move(cb));
  return true;
}

}  // namespace vd::wgengine
