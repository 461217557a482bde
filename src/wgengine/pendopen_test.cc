// Pending-open tracking: packets through the engine's TUN wrapper (outbound
// ones read from the local device by the WireGuard device, inbound ones
// written by it), a fake clock for the 5 s wait, and the exact lines the
// diagnosis logs.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "net/packet/header.h"
#include "net/packet/vdmp.h"
#include "net/vdtun/wrapper_testing.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/filter/match.h"
#include "wgengine/rozivodod/testing.h"
#include "wgengine/userspace.h"

namespace vd::wgengine {
namespace {

using platform::Duration;
using platform::Second;
using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using vdtun::testing::Transport;

const Addr kSelf = MustParseAddr("100.64.0.1");
const Addr kPeer = MustParseAddr("100.64.0.2");
const Addr kSelf6 = MustParseAddr("fd7a:115c:a1e0::1");
const Addr kPeer6 = MustParseAddr("fd7a:115c:a1e0::2");
constexpr uint16_t kPort = 40000;
constexpr const char* kFlow = "(TCP 100.64.0.1:40000 => 100.64.0.2:22)";

std::shared_ptr<const filter::Filter> AcceptAll() {
  veldcfg::FilterRule r;
  r.SrcIPs = {"*"};
  r.DstPorts = {{"*", std::nullopt, {0, 65535}}};
  const prefixtable::IPSet local = vdtun::testing::NodeRanges();
  return filter::Filter::New(*filter::MatchesFromFilterRules({r}).matches, nullptr, &local, nullptr, nullptr,
                             logger::Logf());
}

// One step of a case: a packet the host sends toward a peer, a packet a
// peer sends (handed in by the WireGuard device), time passing, the engine
// closing, the engine going away, or a check of how many lines were logged
// by then.
struct Step {
  enum Kind { kOut, kIn, kAdvance, kClose, kDestroy, kLinesSoFar } kind;
  std::vector<uint8_t> pkt;
  Duration d;
  size_t lines = 0;
};
Step Out(std::vector<uint8_t> p) { return {Step::kOut, std::move(p), {}}; }
Step In(std::vector<uint8_t> p) { return {Step::kIn, std::move(p), {}}; }
Step Advance(Duration d) { return {Step::kAdvance, {}, d}; }
const Step kCloseEngine{Step::kClose, {}, {}};
const Step kDestroyEngine{Step::kDestroy, {}, {}};
Step LinesSoFar(size_t n) { return {Step::kLinesSoFar, {}, {}, n}; }

std::vector<uint8_t> TCP(Addr src, uint16_t sport, Addr dst, uint16_t dport, uint8_t flags) {
  return Transport(ipproto::TCP, src, sport, dst, dport, flags);
}
const std::vector<uint8_t> kSYN = TCP(kSelf, kPort, kPeer, 22, packet::TCPSyn);
const std::vector<uint8_t> kSYNACK = TCP(kPeer, 22, kSelf, kPort, packet::TCPSynAck);
const std::vector<uint8_t> kRST = TCP(kPeer, 22, kSelf, kPort, packet::TCPRst | packet::TCPAck);

// The peer's refusal of the open from kSelf:kPort to kPeer:22.
std::vector<uint8_t> Refusal(packet::VeldrosinRejectReason why, bool maybe_broken = false) {
  packet::VeldrosinRejectedHeader h;
  h.IPSrc = kPeer;
  h.IPDst = kSelf;
  h.Src = AddrPort(kSelf, kPort);
  h.Dst = AddrPort(kPeer, 22);
  h.Proto = ipproto::TCP;
  h.Reason = why;
  h.MaybeBroken = maybe_broken;
  return packet::Generate(h, {});
}

// What the backend knows of the node that owns kPeer.
struct PeerNode {
  bool disco = true;
  veldcfg::DERPRegionID home = 1;
  bool wireguard_only = false;
  std::optional<bool> online;
  std::optional<Duration> last_seen_ago;  // at the time of the diagnosis
  std::vector<std::string> allowed = {"100.64.0.2/32"};
  bool in_device = true;  // the WireGuard device holds a peer for it
};

PeerNode Peer(const std::function<void(PeerNode&)>& change) {
  PeerNode n;
  change(n);
  return n;
}

struct Harness {
  Harness() {
    Config c;
    auto t = std::make_unique<vdtun::testing::RecordingTUN>();
    tun = t.get();
    c.Tun = std::move(t);
    c.NetMon = netmon::Monitor::NewStatic();
    c.HealthTracker = health::NewTracker(bus, clock);
    c.Metrics = std::make_shared<usermetric::Registry>();
    c.EventBus = bus;
    c.Clock = vdtime::DefaultClock(clock);
    c.TestOnlyPacketListener = rozivodod::loopbackListener();
    auto e = NewUserspaceEngine(log.Logf(), std::move(c));
    EXPECT_TRUE(e.ok()) << e.error().String();
    engine = *e;
    engine->SetFilter(AcceptAll());
    // The device hands each packet it read to its packet-to-peer lookup:
    // once a packet is there, the wrapper's outbound hooks have run on it.
    EngineTestPeer::device(*engine).SetPeerByIPPacketFunc(
        [this](const Addr&, const Addr&, std::span<const uint8_t>) -> std::optional<device::NoisePublicKey> {
          ++read_by_device;
          return std::nullopt;
        });
    EngineTestPeer::tun(*engine).Start();
  }
  ~Harness() {
    engine.reset();
    bus->Close();
  }

  void SetPeer(const std::optional<PeerNode>& want, Duration until_diagnosis) {
    if (!want) return;
    auto n = std::make_shared<veldcfg::Node>();
    n->Key = key::NewNode().Public();
    if (want->disco) n->DiscoKey = key::NewDisco().Public();
    n->HomeDERP = want->home;
    n->rare.mut().IsWireGuardOnly = want->wireguard_only;
    n->Online = want->online;
    if (want->last_seen_ago) n->LastSeen = clock->Now().Add(until_diagnosis - *want->last_seen_ago);
    for (const std::string& p : want->allowed) n->AllowedIPs.push_back(MustParsePrefix(p));
    node = veldcfg::NodeView(n);
    engine->SetPeerForIPFunc([n = node](const Addr& ip) -> std::pair<PeerForIP, bool> {
      for (const auto& p : n.get()->AllowedIPs) {
        if (p.Contains(ip)) return {PeerForIP{n, false, p}, true};
      }
      return {PeerForIP{}, false};
    });
    if (want->in_device) {
      device::Device& dev = EngineTestPeer::device(*engine);
      const device::NoisePublicKey pk = noiseKey(n->Key);
      dev.SetPeerLookupFunc([pk, n](const device::NoisePublicKey& k) -> std::optional<device::NewPeerConfig> {
        if (k != pk) return std::nullopt;
        return device::NewPeerConfig{n->AllowedIPs.vec(), {}, false, nullptr};
      });
      EXPECT_TRUE(dev.LookupPeer(pk));
    }
  }

  void Run(const Step& s) {
    switch (s.kind) {
      case Step::kOut: {
        const int before = read_by_device.load();
        tun->Queue(s.pkt);
        EXPECT_TRUE(vdtest::WaitUntil([&] { return read_by_device.load() > before; }));
        break;
      }
      case Step::kIn: {
        std::vector<uint8_t> b(16);
        b.insert(b.end(), s.pkt.begin(), s.pkt.end());
        const std::span<uint8_t> one[1] = {b};
        (void)EngineTestPeer::tun(*engine).Write(one, 16);  // a dropped packet is no failure here
        break;
      }
      case Step::kAdvance:
        clock->Advance(s.d);
        break;
      case Step::kClose:
        engine->Close();
        break;
      case Step::kDestroy:
        delivered = static_cast<int>(tun->Written().size());
        engine.reset();
        tun = nullptr;
        break;
      case Step::kLinesSoFar:
        EXPECT_EQ(Lines().size(), s.lines) << log.All();
        break;
    }
  }

  // The lines of this part, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (std::string& l : log.Lines()) {
      if (l.starts_with("open-conn-track: ")) out.push_back(std::move(l));
    }
    return out;
  }

  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  vdtest::LogLines log;
  vdtun::testing::RecordingTUN* tun = nullptr;  // owned by the engine's wrapper
  std::shared_ptr<Engine> engine;
  veldcfg::NodeView node;
  std::atomic<int> read_by_device{0};
  int delivered = -1;
};

TEST(PendingOpen, Cases) {
  const Duration wait = 5 * Second;
  struct Case {
    std::string name;
    std::optional<PeerNode> peer;
    std::vector<Step> steps;
    // {key} stands for the peer's short key.
    std::vector<std::string> want;
    int want_delivered;  // inbound packets that reached the local device
    size_t want_pending = 0;
  };
  const std::string timeout = std::string("open-conn-track: timeout opening ") + kFlow;
  const std::vector<Case> cases = {
      {"a SYN-ACK within the wait ends it silently",
       PeerNode{},
       {Out(kSYN), Advance(4 * Second), In(kSYNACK), Advance(wait)},
       {},
       1},
      {"a SYN sent three times waits once",
       std::nullopt,
       {Out(kSYN), Advance(Second), Out(kSYN), Advance(Second), Out(kSYN), Advance(3 * Second - platform::Millisecond),
        LinesSoFar(0), Advance(platform::Millisecond), LinesSoFar(1), Advance(wait)},
       {timeout + "; no associated peer node"},
       0},
      {"the wait is 5 s from the first SYN",
       std::nullopt,
       {Out(kSYN), Advance(wait - platform::Millisecond)},
       {},
       0,
       1},
      {"a SYN of an established flow is not tracked",
       std::nullopt,
       {Out(TCP(kSelf, kPort, kPeer, 22, packet::TCPSynAck)), Advance(wait)},
       {},
       0},
      {"a non-SYN segment is not tracked",
       std::nullopt,
       {Out(TCP(kSelf, kPort, kPeer, 22, packet::TCPAck)), Advance(wait)},
       {},
       0},
      {"a reset answers the SYN",
       PeerNode{},
       {Out(kSYN), In(kRST), Advance(wait)},
       {std::string("open-conn-track: flow TCP ") + kFlow + " got RST by peer"},
       1},
      {"a reset of a flow not pending", PeerNode{}, {In(kRST), Advance(wait)}, {}, 1},
      {"a reset of another flow leaves the SYN waiting",
       std::nullopt,
       {Out(kSYN), In(TCP(kPeer, 22, kSelf, kPort + 1, packet::TCPRst)), Advance(wait)},
       {timeout + "; no associated peer node"},
       1},
      {"a refusal for the ACLs",
       PeerNode{},
       {Out(kSYN), In(Refusal(packet::RejectedDueToACLs)), Advance(wait)},
       {"open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:22 rejected due to acl"},
       0},
      {"a refusal for an unknown transit address goes on",
       PeerNode{},
       {Out(kSYN), In(Refusal(packet::RejectedDueToUnknownTransitIP)), Advance(wait)},
       {"open-conn-track: flow TCP 100.64.0.1:40000 > 100.64.0.2:22 rejected due to app-connector-transit-ip-unknown"},
       1},
      {"a refusal of a flow not pending is dropped silently",
       PeerNode{},
       {In(Refusal(packet::RejectedDueToShieldsUp)), Advance(wait)},
       {},
       0},
      {"a problem the peer reports keeps the flow waiting",
       Peer([](PeerNode& n) { n.online = true; }),
       {Out(kSYN), In(Refusal(packet::RejectedDueToHostFirewall, true)), Advance(wait)},
       {timeout + "; peer reported problem: host-firewall", timeout + " to node {key}; online=yes, lastRecv=never"},
       0},
      {"no peer owns the address",
       std::nullopt,
       {Out(kSYN), Advance(wait)},
       {timeout + "; no associated peer node"},
       0},
      {"an IPv6 open",
       std::nullopt,
       {Out(TCP(kSelf6, kPort, kPeer6, 443, packet::TCPSyn)), Advance(wait)},
       {"open-conn-track: timeout opening (TCP [fd7a:115c:a1e0::1]:40000 => [fd7a:115c:a1e0::2]:443); "
        "no associated peer node"},
       0},
      {"a peer without a disco key",
       Peer([](PeerNode& n) { n.disco = false; }),
       {Out(kSYN), Advance(wait)},
       {timeout + "; peer node {key} running pre-0.100"},
       0},
      {"a peer without a relay",
       Peer([](PeerNode& n) { n.home = 0; }),
       {Out(kSYN), Advance(wait)},
       {timeout + "; peer node {key} not connected to any DERP relay"},
       0},
      {"offline, last seen two hours ago",
       Peer([](PeerNode& n) {
         n.online = false;
         n.last_seen_ago = 2 * platform::Hour;
       }),
       {Out(kSYN), Advance(wait)},
       {timeout + " to node {key}; online=no, lastseen=2h0m0s, lastRecv=never"},
       0},
      {"offline, last seen five minutes ago",
       Peer([](PeerNode& n) {
         n.online = false;
         n.last_seen_ago = 5 * platform::Minute;
       }),
       {Out(kSYN), Advance(wait)},
       {timeout + " to node {key}; online=no, lastseen=recent, lastRecv=never"},
       0},
      {"online: when it was last seen is left out",
       Peer([](PeerNode& n) {
         n.online = true;
         n.last_seen_ago = 3 * platform::Hour;
       }),
       {Out(kSYN), Advance(wait)},
       {timeout + " to node {key}; online=yes, lastRecv=never"},
       0},
      {"online unknown",
       PeerNode{},
       {Out(kSYN), Advance(wait)},
       {timeout + " to node {key}; online=?, lastRecv=never"},
       0},
      {"a WireGuard-only peer needs neither disco key nor relay",
       Peer([](PeerNode& n) {
         n.disco = false;
         n.home = 0;
         n.wireguard_only = true;
         n.last_seen_ago = 11 * platform::Minute;
       }),
       {Out(kSYN), Advance(wait)},
       {timeout + " to node {key}; online=wg, lastseen=11m0s, lastRecv=never"},
       0},
      {"in the network map but not in the device",
       Peer([](PeerNode& n) { n.in_device = false; }),
       {Out(kSYN), Advance(wait)},
       {timeout + "; target node {key} in netmap but unknown to WireGuard"},
       0},
      {"only a default route names the peer",
       Peer([](PeerNode& n) {
         n.allowed = {"0.0.0.0/0"};
         n.in_device = false;
       }),
       {Out(kSYN), Advance(wait)},
       {},
       0},
      {"a wait outlives Close",
       std::nullopt,
       {Out(kSYN), kCloseEngine, Advance(wait)},
       {timeout + "; no associated peer node"},
       0},
      {"the engine going away ends the wait", std::nullopt, {Out(kSYN), kDestroyEngine, Advance(wait)}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const Duration until_diagnosis = [&] {
      Duration d;
      for (const Step& s : c.steps) d = d + s.d;
      return d;
    }();
    h.SetPeer(c.peer, until_diagnosis);
    for (const Step& s : c.steps) h.Run(s);
    std::vector<std::string> want = c.want;
    for (std::string& w : want) {
      if (auto at = w.find("{key}"); at != std::string::npos) w.replace(at, 5, h.node.Key().ShortString());
    }
    EXPECT_EQ(h.Lines(), want) << h.log.All();
    const int delivered = h.engine ? static_cast<int>(h.tun->Written().size()) : h.delivered;
    EXPECT_EQ(delivered, c.want_delivered);
    if (h.engine) {
      EXPECT_EQ(EngineTestPeer::pendingOpens(*h.engine), c.want_pending);
    }
  }
}

// Many flows waiting at once, opened at different times: each times out 5 s
// after its own first SYN, in order, on the engine's one timer.
TEST(PendingOpen, EachFlowTimesOutOnItsOwnDeadline) {
  Harness h;
  for (uint16_t i = 0; i < 3; i++) {
    h.Run(Out(TCP(kSelf, static_cast<uint16_t>(kPort + i), kPeer, 22, packet::TCPSyn)));
    h.Run(Advance(Second));
  }
  EXPECT_EQ(EngineTestPeer::pendingOpens(*h.engine), 3u);
  // The second flow is answered; the first times out at 5 s.
  h.Run(In(TCP(kPeer, 22, kSelf, kPort + 1, packet::TCPSynAck)));
  h.Run(Advance(2 * Second));
  const std::vector<std::string> first = {
      "open-conn-track: timeout opening (TCP 100.64.0.1:40000 => 100.64.0.2:22); no associated peer node"};
  EXPECT_EQ(h.Lines(), first);
  EXPECT_EQ(EngineTestPeer::pendingOpens(*h.engine), 1u);
  h.Run(Advance(Second));
  EXPECT_EQ(h.Lines(), first);
  h.Run(Advance(Second));
  std::vector<std::string> all = first;
  all.push_back("open-conn-track: timeout opening (TCP 100.64.0.1:40002 => 100.64.0.2:22); no associated peer node");
  EXPECT_EQ(h.Lines(), all);
  EXPECT_EQ(EngineTestPeer::pendingOpens(*h.engine), 0u);
  // The same flow opened again after its answer waits afresh.
  h.Run(Out(kSYN));
  h.Run(In(kSYNACK));
  h.Run(Out(kSYN));
  h.Run(Advance(4 * Second));
  EXPECT_EQ(h.Lines(), all);
  h.Run(Advance(Second));
  all.push_back(all.front());
  EXPECT_EQ(h.Lines(), all);
}

TEST(PendingOpen, DurationTexts) {
  Harness h;
  const platform::Time now = h.clock->Now();
  struct Case {
    platform::Time t;
    std::string want;
  } cases[] = {
      {platform::Time(), "never"},
      {now, "recent"},
      {now.Add(-(10 * platform::Minute - Second)), "recent"},
      {now.Add(-(10 * platform::Minute - 400 * platform::Millisecond)), "10m0s"},
      {now.Add(-(2 * platform::Hour)), "2h0m0s"},
      {now.Add(-(26 * platform::Hour + 61 * Second)), "26h1m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineTestPeer::durFmt(*h.engine, c.t), c.want) << c.want;
}

// With the knob off, neither hook is installed.
TEST(PendingOpen, KnobTurnsTrackingOff) {
  for (const char* value : {"false", "", "true"}) {
    envknob::Setenv("VD_DEBUG_CONNECT_FAILURES", value);
    Harness h;
    const bool want = std::string(value) != "false";
    vdtun::Wrapper& w = EngineTestPeer::tun(*h.engine);
    EXPECT_EQ(static_cast<bool>(vdtun::testing::WrapperTestPeer::PreFilterPacketInboundFromWireGuard(w)), want)
        << value;
    EXPECT_EQ(static_cast<bool>(vdtun::testing::WrapperTestPeer::PostFilterPacketOutboundToWireGuard(w)), want)
        << value;
  }
  envknob::Setenv("VD_DEBUG_CONNECT_FAILURES", "");
}

}  // namespace
}  // namespace vd::wgengine
