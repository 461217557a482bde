/*
 * Hands out relay endpoints to pairs of clients and passes UDP packets between them. Requests come
 * sealed over DERP or as bus events, and both paths end in allocate, which files each endpoint
 * under its VNI. UDP packets split on the Geneve control bit: control packets run the bind,
 * challenge and answer exchange that fixes a client's address, and data packets go to the other
 * client once both addresses are known. The endpoint table and the forward counts are guarded by
 * mu_, which is released before a packet is sent. Start opens the socket and must come before any
 * traffic.
 */
#include "vdtest/rozivodod/peer_relay_server.h"

#include <algorithm>

#include "disco/packet.h"
#include "net/netmon/monitor.h"
#include "net/packet/geneve.h"
#include "platform/crypto/rand.h"
#include "types/logger/logger.h"
#include "util/eventbus/subscribe.h"

namespace vd::vdtest {

using platform::net::AddrPort;

namespace {

constexpr size_t kGeneveLen = 8;
constexpr uint16_t kProtocolDisco = 0x7A11;

struct geneveFields {
  bool control = false;
  uint16_t protocol = 0;
  uint32_t vni = 0;
};

// The first byte holds the version (top two bits) and the option length (low six). Both must be
// zero, which is why callers can take the payload to start right after kGeneveLen bytes.
std::optional<geneveFields> parseGeneve(std::span<const uint8_t> b) {
  if (b.size() < kGeneveLen || (b[0] >> 6) != 0 || (b[0] & 0x3f) != 0) return std::nullopt;  // no options
  geneveFields g;
  g.control = (b[1] & 0x80) != 0;
  g.protocol = static_cast<uint16_t>(b[2] << 8 | b[3]);
  // 24 bits, high byte first: the bytes 0, 1, 2 give 258. The header's last byte is not looked at.
  g.vni = static_cast<uint32_t>(b[4]) << 16 | static_cast<uint32_t>(b[5]) << 8 | b[6];
  return g;
}

// Puts a pair in one fixed order, so that {A, B} and {B, A} compare equal. Every ClientDisco in
// the endpoint table is stored this way.
std::array<key::DiscoPublic, 2> sorted(std::array<key::DiscoPublic, 2> pair) {
  if (pair[1] < pair[0]) std::swap(pair[0], pair[1]);
  return pair;
}

}  // namespace

// Only the address of relay is kept, so it must still exist when Start reads its map and root
// certificates.
PeerRelayServer::PeerRelayServer(const testderp::Server& relay, int64_t region, PeerRelayServerOptions opts)
    : relay_(&relay), region_(region), opts_(std::move(opts)), nextVNI_(opts_.first_vni) {}

// bus must not be null: Start chooses its mode by testing bus_, and relay_ stays null here.
PeerRelayServer::PeerRelayServer(std::shared_ptr<eventbus::Bus> bus, PeerRelayServerOptions opts)
    : bus_(std::move(bus)), opts_(std::move(opts)), nextVNI_(opts_.first_vni) {}

PeerRelayServer::~PeerRelayServer() { Close(); }

platform::Error PeerRelayServer::Start() {
  auto pc = platform::net::ListenPacket("udp4", opts_.listen);
  if (!pc.ok()) return pc.error();
  pc_ = std::move(*pc);
  // Read back after binding, so a listen port of 0 has become the real one. It is set before the
  // subscription and the reader threads start, so they can read it without a lock.
  addr_ = pc_->LocalAddr().IPPort();

  if (bus_) {
    busClient_ = bus_->Client("vdtest.PeerRelayServer");
    // The publisher must exist before the subscription, since a request may be delivered as soon
    // as that is made and its answer goes out through respPub_.
    respPub_ = eventbus::Publish<rozivodod::UDPRelayAllocResp>(*busClient_);
    eventbus::SubscribeFunc<rozivodod::UDPRelayAllocReq>(
        *busClient_, [this](const rozivodod::UDPRelayAllocReq& req) { handleBus(req); });
  } else {
    auto region = relay_->DERPMap(region_).Regions.at(region_);
    derp_ = derphttp::Client::NewRegionClient(node_, logger::Logf(), netmon::Monitor::NewStatic(),
                                              [region] { return std::shared_ptr<const veldcfg::DERPRegion>(region); });
    platform::tls::Config base;
    base.root_cas = relay_->RootCAs();
    derp_->TLSConfig = base;
    // On failure neither reader has been started; Close then has only the client and the socket to
    // close.
    if (platform::Error err = derp_->Connect(platform::Background())) return err;
    derpReader_ = std::thread([this] { readDERP(); });
  }
  udpReader_ = std::thread([this] { readUDP(); });
  return {};
}

void PeerRelayServer::Close() {
  {
    // Setting stop_ under stopMu_ keeps readDERP from missing the wake-up between testing the flag
    // and going to sleep. A repeated call finds the flag set and returns at once.
    std::lock_guard l(stopMu_);
    if (stop_.exchange(true)) return;
  }
  stopCv_.notify_all();
  // No delivery runs once the bus client is closed.
  if (busClient_) busClient_->Close();
  // Closing the client and the socket ends the readers' blocked reads; the
  // socket is only destroyed after its reader has been joined.
  if (derp_) (void)derp_->Close();
  if (pc_) (void)pc_->Close();
  if (derpReader_.joinable()) derpReader_.join();
  if (udpReader_.joinable()) udpReader_.join();
}

int64_t PeerRelayServer::Forwarded(uint16_t proto) const {
  platform::MutexLock l(mu_);
  auto it = forwarded_.find(proto);
  return it == forwarded_.end() ? 0 : it->second;
}

bool PeerRelayServer::Bound(uint32_t vni) const {
  platform::MutexLock l(mu_);
  auto it = byVNI_.find(vni);
  return it != byVNI_.end() && it->second.clients[0].bound && it->second.clients[1].bound;
}

std::optional<disco::UDPRelayEndpoint> PeerRelayServer::EndpointFor(
    const std::array<key::DiscoPublic, 2>& pair) const {
  platform::MutexLock l(mu_);
  for (const auto& [vni, e] : byVNI_) {
    // The argument is sorted here, so callers may give the two keys in either order.
    if (e.ep.ClientDisco == sorted(pair)) return e.ep;
  }
  return std::nullopt;
}

void PeerRelayServer::readDERP() {
  platform::Duration backoff = 10 * platform::Millisecond;
  while (!stop_.load()) {
    auto r = derp_->RecvDetail();
    if (r.err) {
      // The next read reconnects; wait first, and less long once reads work.
      std::unique_lock l(stopMu_);
      stopCv_.wait_for(l, std::chrono::nanoseconds(backoff.Nanoseconds()), [this] { return stop_.load(); });
      // The waits run 10, 20, 40 ms and so on to 640 ms, then stay at one second.
      backoff = std::min(backoff * 2, platform::Second);
      continue;
    }
    backoff = 10 * platform::Millisecond;
    if (auto* p = std::get_if<derp::ReceivedPacket>(&*r.msg)) handleDERP(p->Source, p->Data);
  }
}

void PeerRelayServer::handleDERP(const key::NodePublic& src, std::span<const uint8_t> pkt) {
  if (!disco::LooksLikeDiscoWrapper(pkt)) return;
  const key::DiscoPublic sender = disco::SenderKey(pkt);
  std::vector<uint8_t> plain;
  // Opening the packet shows that the sender holds the disco key it names, which allocate relies
  // on for its membership check. src is used only as the address for the answer.
  if (!disco::OpenPacket(pkt, disco_.Shared(sender), plain)) return;
  auto m = disco::Parse(plain);
  if (!m.ok()) return;
  const auto* req = std::get_if<disco::AllocateUDPRelayEndpointRequest>(&*m);
  if (!req) return;
  const auto resp = allocate(sender, *req);
  if (!resp) return;
  std::vector<uint8_t> out;
  disco::AppendPacket(out, disco_.Public(), disco_.Shared(sender), *resp);
  (void)derp_->Send(src, out);
}

void PeerRelayServer::handleBus(const rozivodod::UDPRelayAllocReq& req) {
  const auto resp = allocate(req.RxFromDiscoKey, req.Message);
  if (!resp) return;
  rozivodod::UDPRelayAllocResp ev;
  // Both keys are copied back so that the transport can match the answer to its request.
  ev.ReqRxFromNodeKey = req.RxFromNodeKey;
  ev.ReqRxFromDiscoKey = req.RxFromDiscoKey;
  ev.Message = *resp;
  respPub_.Publish(std::move(ev));
}

std::optional<disco::AllocateUDPRelayEndpointResponse> PeerRelayServer::allocate(
    const key::DiscoPublic& sender, const disco::AllocateUDPRelayEndpointRequest& req) {
  // Only a member of the pair may ask for its endpoint.
  if (req.ClientDisco[0] != sender && req.ClientDisco[1] != sender) return std::nullopt;
  const auto pair = sorted(req.ClientDisco);
  // With equal keys handleControl would match every message to client 0, and client 1 could never
  // be bound.
  if (pair[0] == pair[1]) return std::nullopt;
  disco::AllocateUDPRelayEndpointResponse resp;
  // Taken from the request each time, so a pair that asks again gets its old endpoint with the new
  // generation.
  resp.Generation = req.Generation;
  {
    platform::MutexLock l(mu_);
    endpoint* found = nullptr;
    for (auto& [vni, e] : byVNI_) {
      if (e.ep.ClientDisco == pair) found = &e;
    }
    if (!found) {
      endpoint e;
      e.ep.ServerDisco = disco_.Public();
      e.ep.ClientDisco = pair;
      e.ep.LamportID = opts_.lamport_id;
      // A Geneve VNI has 24 bits, so the counter is masked: 0xffffff is followed by 0.
      e.ep.VNI = nextVNI_++ & 0x00ffffff;
      e.ep.BindLifetime = opts_.bind_lifetime;
      e.ep.SteadyStateLifetime = opts_.steady_state_lifetime;
      e.ep.AddrPorts = opts_.announce.empty() ? std::vector<AddrPort>{addr_} : opts_.announce;
      found = &byVNI_.emplace(e.ep.VNI, std::move(e)).first->second;
    }
    // found points into the map, so the endpoint is copied while mu_ is still held.
    resp.Endpoint = found->ep;
  }
  // Counted before the answer goes out, so that a client holding it sees it counted.
  allocations_.fetch_add(1);
  return resp;
}

void PeerRelayServer::readUDP() {
  // Large enough for any UDP datagram, so none is cut short.
  std::vector<uint8_t> buf(65535);
  while (!stop_.load()) {
    auto r = pc_->ReadFrom(buf);
    if (!r.ok()) {
      if (stop_.load()) return;
      continue;  // a transient receive error (an ICMP-reported refusal) on a socket that stays open
    }
    handleUDP(std::span<const uint8_t>(buf.data(), r->n), r->addr);
  }
}

void PeerRelayServer::handleUDP(std::span<const uint8_t> pkt, const AddrPort& src) {
  auto g = parseGeneve(pkt);
  if (!g) return;
  if (g->control) {
    // Control packets of any other protocol are dropped.
    if (g->protocol == kProtocolDisco) handleControl(g->vni, pkt.subspan(kGeneveLen), src);
    return;
  }
  AddrPort dst;
  {
    platform::MutexLock l(mu_);
    auto it = byVNI_.find(g->vni);
    if (it == byVNI_.end()) return;
    const auto& cl = it->second.clients;
    if (!cl[0].bound || !cl[1].bound) return;
    // Address and port must both match, so a client whose port changes is cut off until it has
    // bound again.
    if (*cl[0].bound == src) {
      dst = *cl[1].bound;
    } else if (*cl[1].bound == src) {
      dst = *cl[0].bound;
    } else {
      return;  // not from a bound client
    }
    // Counted before the write, so a test that has received the packet also finds it counted; a
    // failed write counts too.
    ++forwarded_[g->protocol];
  }
  std::vector<uint8_t> out(pkt.begin(), pkt.end());
  out[1] &= 0x7f;
  (void)pc_->WriteTo(out, dst);
}

void PeerRelayServer::handleControl(uint32_t vni, std::span<const uint8_t> pkt, const AddrPort& src) {
  if (!disco::LooksLikeDiscoWrapper(pkt)) return;
  const key::DiscoPublic sender = disco::SenderKey(pkt);
  std::vector<uint8_t> plain;
  if (!disco::OpenPacket(pkt, disco_.Shared(sender), plain)) return;
  auto m = disco::Parse(plain);
  if (!m.ok()) return;
  std::optional<disco::BindUDPRelayEndpointChallenge> challenge;
  {
    platform::MutexLock l(mu_);
    auto it = byVNI_.find(vni);
    if (it == byVNI_.end()) return;
    endpoint& e = it->second;
    // The index is 0 or 1 for a member of the pair, which makes 1 - i the other client; anyone
    // else is refused.
    const int i = e.ep.ClientDisco[0] == sender ? 0 : e.ep.ClientDisco[1] == sender ? 1 : -1;
    if (i < 0) return;
    client& c = e.clients[static_cast<size_t>(i)];
    const key::DiscoPublic& other = e.ep.ClientDisco[static_cast<size_t>(1 - i)];
    if (const auto* b = std::get_if<disco::BindUDPRelayEndpoint>(&*m)) {
      // The Geneve header lies outside the sealed message, so the VNI inside must agree with it.
      if (b->VNI != vni || b->RemoteKey != other) return;
      // Every bind gets a fresh challenge; a client that binds again from
      // another address must answer it before packets follow it there.
      c.challenge = platform::crypto::RandomArray<32>();
      c.challenged = true;
      disco::BindUDPRelayEndpointChallenge ch;
      ch.VNI = vni;
      ch.Generation = b->Generation;
      ch.RemoteKey = other;
      ch.Challenge = c.challenge;
      challenge = ch;
    } else if (const auto* a = std::get_if<disco::BindUDPRelayEndpointAnswer>(&*m)) {
      // challenged is needed because the stored challenge starts as all zeros, which an answer of
      // zeros would match before any bind.
      if (a->VNI != vni || a->RemoteKey != other || !c.challenged || a->Challenge != c.challenge) return;
      // A new bind alone leaves the earlier address in place; packets move to the new one only
      // here.
      c.bound = src;
    }
  }
  // Sent to where the bind came from, so a client must be able to receive at that address to learn
  // the challenge.
  if (challenge) sendControl(vni, sender, *challenge, src);
}

void PeerRelayServer::sendControl(uint32_t vni, const key::DiscoPublic& to, const disco::Message& m,
                                  const AddrPort& dst) {
  // Sized for the header alone; AppendPacket then adds the sealed message right behind it.
  std::vector<uint8_t> out(kGeneveLen);
  packet::GeneveHeader gh;
  gh.Protocol = kProtocolDisco;
  gh.VNI.Set(vni);
  gh.Control = true;
  if (gh.Encode(out)) return;
  disco::AppendPacket(out, disco_.Public(), disco_.Shared(to), m);
  (void)pc_->WriteTo(out, dst);
}

}  // namespace vd::vdtest
