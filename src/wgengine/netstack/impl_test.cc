#include "wgengine/netstack/impl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "envknob/envknob.h"
#include "net/vdtun/wrapper_testing.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/chan/event.h"
#include "proxymap/proxymap.h"
#include "util/clientmetric/clientmetric.h"
#include "vdtest/clock/fake_clock.h"
#include "wgengine/netstack/impl_internal.h"
#include "wgengine/netstack/one_packet_testing.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netstack {
namespace {

using filter::Response;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;
using namespace vdtun::testing;

// The engine, the peer transport and the dialer are only held by the glue:
// any distinct address stands for them.
template <class T>
T* Held() {
  static char b;
  return reinterpret_cast<T*>(&b);
}

// The required arguments over w and pm, with dns (may be null); the flags,
// clock and pinger at their defaults.
CreateArgs Args(logger::Logf logf, vdtun::Wrapper* w, DNSService* dns, proxymap::Mapper* pm) {
  CreateArgs a;
  a.Logf = std::move(logf);
  a.Tundev = w;
  a.Engine = Held<wgengine::Engine>();
  a.MagicConn = Held<rozivodod::Conn>();
  a.Dialer = Held<vddial::Dialer>();
  a.DNS = dns;
  a.ProxyMapper = pm;
  return a;
}

const Addr kSubnet = MustParseAddr("192.168.7.9");
const Addr kVIP = MustParseAddr("100.100.5.5");
const Addr kVia = MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:709");
const Addr kService = MustParseAddr("100.100.100.100");

int64_t ClientMetric(std::string_view name) {
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return -1;
}

// Steering flags and clock of a stack.
using Adjust = std::function<void(CreateArgs&)>;
// Takes every packet to the node's own addresses (and, with subnets, to
// its subnets).
Adjust TakeLocal(bool subnets = false) {
  return [subnets](CreateArgs& a) {
    a.ProcessLocalIPs = true;
    a.ProcessSubnets = subnets;
  };
}

struct Fixture {
  explicit Fixture(DNSService* dns = nullptr, const Adjust& adjust = {}) {
    CreateArgs a = Args(log.Logf(), w.w.get(), dns, &pm);
    if (adjust) adjust(a);
    auto r = Impl::Create(a);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    ns = std::move(*r);
    veldcfg::Node self;
    self.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")};
    EXPECT_FALSE(platform::json::Unmarshal(R"({"service-host":[{"svc:web":["100.100.5.5"]}]})", self.CapMap));
    netmap::NetworkMap nm;
    nm.SelfNode = platform::json::NewView(std::move(self));
    ns->Addresses().UpdateNetstackIPs(&nm);
    ns->Addresses().UpdateIPServiceMappings({{kVIP, veldcfg::ServiceName("svc:web")}});
  }
  ~Fixture() { (void)ns->Close(); }

  Response In(std::vector<uint8_t> pkt) { return testing::InjectOne(*ns, *w.w, std::move(pkt)); }
  Response Local(std::vector<uint8_t> pkt) { return testing::HandleLocalOne(*ns, *w.w, std::move(pkt)); }

  vdtest::LogLines log;
  WrapperFixture w;
  proxymap::Mapper pm;
  std::unique_ptr<Impl> ns;
};

TEST(ImplCreate, RefusesMissingArgumentsInOrder) {
  WrapperFixture w;
  vdtest::LogLines log;
  proxymap::Mapper pm;
  const CreateArgs full = Args(log.Logf(), w.w.get(), nullptr, &pm);
  struct Case {
    std::string want;
    std::function<void(CreateArgs&)> drop;
  } cases[] = {
      {"nil rozivodod.Conn", [](CreateArgs& a) { a.MagicConn = nullptr, a.Tundev = nullptr, a.Dialer = nullptr; }},
      {"nil tundev", [](CreateArgs& a) { a.Tundev = nullptr, a.Logf = logger::Logf(), a.Engine = nullptr; }},
      {"nil logger", [](CreateArgs& a) { a.Logf = logger::Logf(), a.Engine = nullptr; }},
      {"nil Engine", [](CreateArgs& a) { a.Engine = nullptr, a.ProxyMapper = nullptr; }},
      {"nil proxymap.Mapper", [](CreateArgs& a) { a.ProxyMapper = nullptr, a.Dialer = nullptr; }},
      {"nil Dialer", [](CreateArgs& a) { a.Dialer = nullptr; }},
  };
  for (const Case& c : cases) {
    CreateArgs a = full;
    c.drop(a);
    auto r = Impl::Create(a);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The DNS service is optional.
  auto r = Impl::Create(full);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE((*r)->Close());
}

// The engine may have put its echo responder in the wrapper's inbound slot:
// the stack's steering takes the slot over, so the stack's answer wins and
// the responder no longer runs.
TEST(ImplCreate, TakesTheInboundSlotOverFromTheEngine) {
  WrapperFixture w;
  w.w->SetFilter(Port22Filter());
  int responder = 0;
  w.w->SetPostFilterPacketInboundFromWireGuard([&](packet::Parsed&, vdtun::Wrapper&, vdtun::StackBatch* b) {
    ++responder;
    return std::pair(Response::Accept, b);
  });
  EXPECT_EQ(w.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
  EXPECT_EQ(responder, 1);

  vdtest::LogLines log;
  proxymap::Mapper pm;
  auto r = Impl::Create(Args(log.Logf(), w.w.get(), nullptr, &pm));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Not started yet, the stack drops everything the filter lets in.
  EXPECT_EQ(w.Write(SYN(kPeer4, kSelf4, 22)).n, 0);
  EXPECT_EQ(responder, 1);
  EXPECT_FALSE((*r)->Close());
}

// Two stacks would fight over the wrapper's slots.
TEST(ImplCreateDeathTest, OneStackPerWrapper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  const CreateArgs again = Args(f.log.Logf(), f.w.w.get(), nullptr, &f.pm);
  EXPECT_DEATH((void)Impl::Create(again), "vdtun: PostFilterPacketInboundFromWireGuard already replaced");
}

TEST(ImplCreate, LoopbackPortFromTheEnvironment) {
  struct Case {
    std::string value;
    std::optional<uint16_t> want;
  } cases[] = {{"", std::nullopt}, {"-1", std::nullopt}, {"65536", std::nullopt},
               {"0", 0},          {"8080", 8080},       {"65535", 65535}};
  for (const Case& c : cases) {
    envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", c.value);
    Fixture f;
    EXPECT_EQ(f.ns->LoopbackPort(), c.want) << c.value;
  }
  envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", "");
}

TEST(ImplSteering, HooksDropEverythingBeforeStartAndAfterClose) {
  Fixture f(nullptr, TakeLocal(true));
  EXPECT_EQ(f.In(SYN(kPeer4, kSelf4, 22)), Response::DropSilently);
  EXPECT_EQ(f.Local(Transport(ipproto::UDP, kSelf4, 5000, kPeer4, 53)), Response::DropSilently);
  ASSERT_FALSE(f.ns->Start(nullptr));
  EXPECT_EQ(f.Local(Transport(ipproto::UDP, kSelf4, 5000, kPeer4, 53)), Response::Accept);
  ASSERT_FALSE(f.ns->Close());
  EXPECT_EQ(f.In(SYN(kPeer4, kSelf4, 22)), Response::DropSilently);
  EXPECT_EQ(f.Local(Transport(ipproto::UDP, kSelf4, 5000, kPeer4, 53)), Response::DropSilently);
}

// Which inbound packets the stack takes, per flag set and backend.
TEST(ImplSteering, InboundPerFlagSet) {
  struct Flags {
    bool local, subnets;
    bool backend;
    bool check_endpoints = false;
  };
  const auto udp_local = Transport(ipproto::UDP, kPeer4, 5000, kSelf4, 9);
  const auto udp_subnet = Transport(ipproto::UDP, kPeer4, 5000, kSubnet, 9);
  const auto ssh = SYN(kPeer4, kSelf4, 22);
  const auto http = SYN(kPeer4, kSelf4, 80);
  const auto peerapi_syn = SYN(kPeer6, kSelf6, 4444);
  const auto peerapi_ack = Transport(ipproto::TCP, kPeer6, 40000, kSelf6, 4444, packet::TCPAck);
  const auto vip_echo = EchoRequest4(kPeer4, kVIP);
  const auto vip_web = SYN(kPeer4, kVIP, 443);
  const auto vip_other = SYN(kPeer4, kVIP, 8443);
  const auto via = Transport(ipproto::TCP, kPeer6, 40000, kVia, 80);
  const auto udp_vip = Transport(ipproto::UDP, kPeer4, 5000, kVIP, 53);
  const auto tcp_local = Transport(ipproto::TCP, kPeer4, 5000, kSelf4, 9, packet::TCPAck);
  struct Case {
    std::string name;
    Flags flags;
    std::vector<uint8_t> pkt;
    bool taken;
    // A UDP endpoint of the stack at the packet's destination, bound to
    // that alone or to its source too.
    enum { kNone, kBound, kConnected } endpoint = kNone;
  } cases[] = {
      {"local, local on", {true, false, false}, udp_local, true},
      {"local, all off", {false, false, false}, udp_local, false},
      {"subnet, subnets on", {false, true, false}, udp_subnet, true},
      {"subnet, subnets off", {true, false, false}, udp_subnet, false},
      {"intercepted port", {false, false, true}, ssh, true},
      {"port not intercepted", {false, false, true}, http, false},
      {"peer API SYN", {false, false, true}, peerapi_syn, true},
      {"peer API later segment, cached", {false, false, true}, peerapi_ack, true},
      {"VIP echo request", {false, false, false}, vip_echo, true},
      {"VIP intercepted TCP port", {true, true, true}, vip_web, true},
      {"VIP other TCP port", {true, true, true}, vip_other, false},
      {"4via6 the backend serves", {false, false, true}, via, true},
      {"4via6 without a backend", {true, true, false}, via, false},
      {"VIP UDP without an endpoint", {true, true, true}, udp_vip, false},
      {"VIP UDP to a bound endpoint", {true, true, true}, udp_vip, true, Case::kBound},
      {"local, endpoints checked, none", {false, false, false, true}, udp_local, false},
      {"local, endpoints checked, bound", {false, false, false, true}, udp_local, true, Case::kBound},
      {"local, endpoints checked, connected", {false, false, false, true}, udp_local, true, Case::kConnected},
      {"local, endpoints not checked", {false, false, false, false}, udp_local, false, Case::kBound},
      {"local TCP, endpoints checked, none", {false, false, false, true}, tcp_local, false},
  };
  auto lb = std::make_shared<Backend>();
  lb->PeerAPIPort = [](const Addr& a) { return a == kSelf6 ? std::optional<uint16_t>(4444) : std::nullopt; };
  lb->ShouldInterceptTCPPort = [](uint16_t port) { return port == 22; };
  lb->ShouldInterceptVIPServiceTCPPort = [](const Addr& a, uint16_t port) { return a == kVIP && port == 443; };
  lb->ShouldHandleViaIP = [](const Addr& a) { return a == kVia; };
  for (const Case& c : cases) {
    Fixture f(nullptr, [&](CreateArgs& a) {
      a.ProcessLocalIPs = c.flags.local;
      a.ProcessSubnets = c.flags.subnets;
      a.CheckLocalTransportEndpoints = c.flags.check_endpoints;
    });
    ASSERT_FALSE(f.ns->Start(c.flags.backend ? lb : nullptr));
    std::unique_ptr<platform::netstack::UDPEndpoint> ep;
    if (c.endpoint != Case::kNone) {
      std::vector<uint8_t> copy = c.pkt;
      packet::Parsed p;
      p.Decode(copy);
      auto r = f.ns->Stack().ListenUDP(p.Dst, c.endpoint == Case::kConnected ? p.Src : AddrPort());
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      ep = std::move(*r);
    }
    // The peer API port of the family is cached by the connection's SYN.
    if (c.pkt == peerapi_ack) {
      EXPECT_EQ(f.In(peerapi_syn), Response::DropSilently);
    }
    EXPECT_EQ(f.In(c.pkt), c.taken ? Response::DropSilently : Response::Accept) << c.name;
  }
}

TEST(ImplSteering, LocalPacketsFromTheHost) {
  Fixture f(nullptr, TakeLocal(true));
  ASSERT_FALSE(f.ns->Start(nullptr));
  f.ns->Addresses().UpdateActiveVIPServices(std::vector{veldcfg::ServiceName("svc:web")});
  const Addr inactive = MustParseAddr("100.100.6.6");
  f.ns->Addresses().UpdateIPServiceMappings(
      {{kVIP, veldcfg::ServiceName("svc:web")}, {inactive, veldcfg::ServiceName("svc:db")}});
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    Response want;
  } cases[] = {
      {"service address", Transport(ipproto::UDP, kSelf4, 5000, kService, 53), Response::DropSilently},
      {"active VIP, TCP", SYN(kSelf4, kVIP, 443), Response::DropSilently},
      {"active VIP, UDP", Transport(ipproto::UDP, kSelf4, 5000, kVIP, 53), Response::DropSilently},
      {"inactive VIP", SYN(kSelf4, inactive, 443), Response::Accept},
      {"4via6 nobody serves", Transport(ipproto::TCP, kSelf6, 40000, kVia, 80), Response::Accept},
      {"a peer", SYN(kSelf4, kPeer4, 22), Response::Accept},
  };
  for (const Case& c : cases) EXPECT_EQ(f.Local(c.pkt), c.want) << c.name;
}

TEST(ImplSteering, OutboundSlotPerPacket) {
  Fixture f;
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    OutboundQueue want;
  } cases[] = {
      {"reply of the service address", Transport(ipproto::UDP, kService, 53, kSelf4, 5000), OutboundQueue::ToHost},
      {"reply of a VIP service to the node", Transport(ipproto::TCP, kVIP, 443, kSelf4, 5000, packet::TCPSynAck),
       OutboundQueue::ToHost},
      {"node to node", Transport(ipproto::TCP, kSelf6, 5000, kSelf6, 80), OutboundQueue::Loopback},
      {"node to a peer", Transport(ipproto::TCP, kSelf4, 22, kPeer4, 40000, packet::TCPSynAck),
       OutboundQueue::ToWireGuard},
      {"VIP to a peer", Transport(ipproto::TCP, kVIP, 443, kPeer4, 40000, packet::TCPSynAck),
       OutboundQueue::ToWireGuard},
  };
  for (const Case& c : cases) EXPECT_EQ(f.ns->OutboundQueueForPacket(c.pkt), c.want) << c.name;
  // As the link asks: each answer twice in a row, then all again in turn,
  // so that a kept answer is asked for both by its own pair of addresses
  // and by the others.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      EXPECT_EQ(f.ns->RouteOutbound(c.pkt), c.want) << c.name;
      if (round == 0) {
        EXPECT_EQ(f.ns->RouteOutbound(c.pkt), c.want) << c.name << ", again";
      }
    }
  }
}

// A kept answer holds only while the node's addresses stay: once the
// destination becomes one of the node's own, the same packet loops back.
TEST(ImplSteering, OutboundSlotFollowsTheNodesAddresses) {
  Fixture f;
  const Addr next = MustParseAddr("100.64.0.7");
  const auto pkt = Transport(ipproto::TCP, kSelf4, 22, next, 40000, packet::TCPSynAck);
  EXPECT_EQ(f.ns->RouteOutbound(pkt), OutboundQueue::ToWireGuard);
  EXPECT_EQ(f.ns->RouteOutbound(pkt), OutboundQueue::ToWireGuard);
  veldcfg::Node self;
  self.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("100.64.0.7/32")};
  netmap::NetworkMap nm;
  nm.SelfNode = platform::json::NewView(std::move(self));
  f.ns->Addresses().UpdateNetstackIPs(&nm);
  EXPECT_EQ(f.ns->RouteOutbound(pkt), OutboundQueue::Loopback);
  f.ns->Addresses().UpdateNetstackIPs(nullptr);
  EXPECT_EQ(f.ns->RouteOutbound(pkt), OutboundQueue::ToWireGuard);
}

// The stack's own replies leave through the WireGuard queue and its
// injector into the wrapper: an echo request to the node is answered.
TEST(ImplSteering, StackRepliesReachTheWrapper) {
  Fixture f(nullptr, TakeLocal());
  ASSERT_FALSE(f.ns->Start(nullptr));
  f.w.w->Start();
  ASSERT_EQ(f.In(EchoRequest4(kPeer4, kSelf4)), Response::DropSilently);
  std::vector<uint8_t> reply;
  ASSERT_GT(f.w.ReadInjected(&reply).n, 0);
  packet::Parsed p;
  p.Decode(reply);
  EXPECT_TRUE(p.IsEchoResponse());
  EXPECT_EQ(p.Dst.Address(), kPeer4);
}

// One write of the wrapper hands the stack all the packets it takes, as one
// batch, while those it leaves go on to the device: each SYN amid the
// batch reaches the stack, whatever its place, and the others are written.
TEST(ImplSteering, OneWriteHandsItsPacketsOverTogether) {
  Fixture f(nullptr, TakeLocal());
  f.w.w->SetFilter(Port22Filter());
  platform::Event gate;
  std::atomic<int> asked{0};
  auto lb = std::make_shared<Backend>();
  lb->TCPHandlerForFlow = [&](AddrPort, AddrPort) {
    asked++;
    gate.Wait();
    return TCPFlow{.handler = nullptr, .accept = {}, .claimed = true};
  };
  ASSERT_FALSE(f.ns->Start(lb));
  // Another node of the network: the filter lets it in, the stack leaves it.
  const Addr other = MustParseAddr("100.64.0.9");
  std::vector<std::vector<uint8_t>> bufs;
  for (const auto& pkt : {Transport(ipproto::TCP, kPeer4, 10000, kSelf4, 22), SYN(kPeer4, other, 22),
                          Transport(ipproto::TCP, kPeer4, 10001, kSelf4, 22),
                          Transport(ipproto::TCP, kPeer4, 10002, kSelf4, 22), SYN(kPeer4, other, 22)}) {
    bufs.emplace_back(16);
    bufs.back().insert(bufs.back().end(), pkt.begin(), pkt.end());
  }
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  EXPECT_EQ(f.w.w->Write(spans, 16).n, 2);
  EXPECT_EQ(f.w.dev->Written().size(), 2u);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return asked.load() == 3; })) << asked.load();
  EXPECT_EQ(f.ns->ConnsInFlight(kPeer4), 3);
  gate.Set();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.ns->PacketsInFlight() == 0; }));
}

TEST(ImplTCP, PerClientLimit) {
  Fixture f(nullptr, TakeLocal());
  // The flow hook holds every attempt in flight until the gate opens, then
  // claims it without a handler (a reset).
  platform::Event gate;
  std::atomic<int> asked{0};
  auto lb = std::make_shared<Backend>();
  lb->TCPHandlerForFlow = [&](AddrPort, AddrPort) {
    asked++;
    gate.Wait();
    return TCPFlow{.handler = nullptr, .accept = {}, .claimed = true};
  };
  ASSERT_FALSE(f.ns->Start(lb));
  const int limit = Impl::kMaxInFlightConnectionAttemptsPerClient;
  ASSERT_EQ(limit, 1365);
  for (int i = 0; i < limit; i++) {
    ASSERT_EQ(f.In(Transport(ipproto::TCP, kPeer4, static_cast<uint16_t>(10000 + i), kSelf4, 80)),
              Response::DropSilently);
  }
  ASSERT_TRUE(vdtest::WaitUntil([&] { return asked.load() == limit; }));
  EXPECT_EQ(f.ns->ConnsInFlight(kPeer4), limit);
  // A retransmitted SYN is swallowed without a second admission.
  f.In(Transport(ipproto::TCP, kPeer4, 10000, kSelf4, 80));

  const int64_t metric_before = ClientMetric("netstack_tcp_forward_dropped_attempts_per_client");
  f.In(Transport(ipproto::TCP, kPeer4, 30000, kSelf4, 80));
  const std::string line = "netstack: ignoring a new TCP connection from 100.64.0.2 to 100.64.0.1 because the "
                           "client already has 1365 in-flight connections";
  // The refusal is logged, then counted.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.ns->ForwardInFlightPerClientDropped() == 1; }));
  EXPECT_TRUE(f.log.Has(line)) << f.log.All();
  EXPECT_EQ(ClientMetric("netstack_tcp_forward_dropped_attempts_per_client"), metric_before + 1);
  EXPECT_EQ(f.ns->ConnsInFlight(kPeer4), limit);

  // Another client is admitted.
  const Addr other = MustParseAddr("100.64.0.3");
  f.In(Transport(ipproto::TCP, other, 10000, kSelf4, 80));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return asked.load() == limit + 1; }));
  EXPECT_EQ(f.ns->ConnsInFlight(other), 1);
  EXPECT_EQ(f.ns->PacketsInFlight(), static_cast<size_t>(limit + 1));

  // Resets give every admission back.
  gate.Set();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.ns->PacketsInFlight() == 0; }));
  EXPECT_EQ(f.ns->ConnsInFlight(kPeer4), 0);
  EXPECT_EQ(f.ns->ConnsInFlight(other), 0);
}

// A DNS service that answers "a:" and the query, and greets TCP clients.
class FakeDNS final : public DNSService {
 public:
  void HandleTCPConn(std::unique_ptr<platform::net::Conn> c, AddrPort client) override {
    const std::string hello = "dns-tcp " + client.Address().String();
    (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    (void)c->Close();
  }
  platform::Result<std::vector<uint8_t>> Query(std::span<const uint8_t> msg, std::string_view protocol,
                                               AddrPort client) override {
    std::vector<uint8_t> out = {'a', ':'};
    out.insert(out.end(), msg.begin(), msg.end());
    queries++;
    EXPECT_EQ(protocol, "udp");
    EXPECT_EQ(client.Address(), kPeer4);
    return out;
  }
  std::atomic<int> queries{0};
};

// The node's stack and the host's side, played by a second stack
// (100.64.0.2) in the same process: its packets enter through the hook of
// the host's outbound path, and what the node's stack sends to the host
// reaches the TUN device, from which a pump hands it on.
struct TwoNodes {
  // The node's stack takes every packet to its own addresses; adjust sets
  // the rest.
  explicit TwoNodes(const Adjust& adjust = {}) : f(&dns, [&adjust](CreateArgs& a) {
    a.ProcessLocalIPs = true;
    if (adjust) adjust(a);
  }) {
    f.w.w->Start();
    platform::netstack::Options o;
    // Packets to the service address come from the host's side, the rest
    // from a peer.
    o.Output = [this](std::span<const std::span<const uint8_t>> pkts) {
      for (auto p : pkts) {
        std::vector<uint8_t> pkt(p.begin(), p.end());
        packet::Parsed parsed;
        parsed.Decode(pkt);
        (void)(IsServiceIP(parsed.Dst.Address()) ? f.Local(std::move(pkt)) : f.In(std::move(pkt)));
      }
    };
    host = std::move(*platform::netstack::Stack::Create(std::move(o)));
    EXPECT_FALSE(host->AddAddress(MustParsePrefix("100.64.0.2/32")));
    pump = std::thread([this] {
      size_t done = 0;
      while (!stop.load()) {
        auto written = f.w.dev->Written();
        for (; done < written.size(); done++) (void)host->Inject(written[done]);
        std::this_thread::yield();
      }
    });
    // What the node's stack sends toward peers.
    to_peer = std::thread([this] {
      std::vector<std::vector<uint8_t>> pkts;
      for (;;) {
        auto r = f.w.ReadInjectedAll(&pkts);
        if (r.err) return;
        for (const auto& pkt : pkts) (void)host->Inject(pkt);
      }
    });
  }
  ~TwoNodes() {
    stop = true;
    pump.join();
    (void)f.w.w->Close();  // ends the reads of the injection queue
    to_peer.join();
    (void)host->Close();
  }
  void Start(std::shared_ptr<const Backend> lb = nullptr) { EXPECT_FALSE(f.ns->Start(std::move(lb))); }
  std::string ReadAll(platform::net::Conn& c) {
    std::string out;
    uint8_t buf[256];
    for (;;) {
      auto r = c.Read(buf);
      out.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return out;
    }
  }

  FakeDNS dns;
  Fixture f{&dns};
  std::unique_ptr<platform::netstack::Stack> host;
  std::atomic<bool> stop{false};
  std::thread pump, to_peer;
};

TEST(ImplDNS, ServedOverUDPAndTCP) {
  TwoNodes n;
  n.Start();
  auto u = n.host->ListenUDP(MustParseAddrPort("100.64.0.2:0"));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  const AddrPort dns(kService, 53);
  const std::string q = "query";
  ASSERT_FALSE((*u)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), dns).err);
  uint8_t buf[64];
  auto r = (*u)->ReadFrom(buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r->n), "a:query");
  EXPECT_EQ(r->addr, dns);

  auto c = n.host->DialTCP(MustParseAddrPort("100.64.0.2:0"), dns);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(n.ReadAll(**c), "dns-tcp 100.64.0.2");
  EXPECT_EQ(n.f.ns->PacketsInFlight(), 0u);
}

// Other ports of the service address are reset, except the loopback port,
// which reaches the host's loopback on that port.
TEST(ImplTCP, ServiceAddressPorts) {
  auto l = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  const uint16_t port = (*l)->Addr().IPPort().Port();
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c.ok()) return;
    const std::string hello = "from the host";
    (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    (void)(*c)->Close();
  });
  envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", std::to_string(port));
  {
    TwoNodes n;
    envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", "");
    n.Start();
    const uint16_t other = port == 80 ? 81 : 80;
    EXPECT_FALSE(n.host->DialTCP(MustParseAddrPort("100.64.0.2:0"), AddrPort(kService, other)).ok());
    auto c = n.host->DialTCP(MustParseAddrPort("100.64.0.2:0"), AddrPort(kService, port));
    EXPECT_TRUE(c.ok()) << c.error().Message() << n.f.log.All();
    if (c.ok()) {
      EXPECT_EQ(n.ReadAll(**c), "from the host");
    }
    EXPECT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->PacketsInFlight() == 0; }));
  }
  (void)(*l)->Close();
  server.join();
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads one datagram as text; empty on an error.
std::string ReadText(platform::net::PacketConn& c, AddrPort* from = nullptr) {
  uint8_t buf[256];
  auto r = c.ReadFrom(buf);
  if (!r.ok()) return "";
  if (from) *from = r->addr;
  return std::string(reinterpret_cast<char*>(buf), r->n);
}

// A server on the host's loopback that echoes each datagram with "echo:"
// in front, and records who sent the last one.
struct EchoServer {
  EchoServer() {
    conn = std::move(*platform::net::ListenPacket("udp", "127.0.0.1:0"));
    port = conn->LocalAddr().IPPort().Port();
    t = std::thread([this] {
      uint8_t buf[256];
      for (;;) {
        auto r = conn->ReadFrom(buf);
        if (!r.ok()) return;
        {
          platform::MutexLock l(mu);
          last_from = r->addr;
        }
        std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf), r->n);
        (void)conn->WriteTo(Bytes(reply), r->addr);
      }
    });
  }
  ~EchoServer() {
    (void)conn->Close();
    t.join();
  }
  AddrPort LastFrom() {
    platform::MutexLock l(mu);
    return last_from;
  }
  std::unique_ptr<platform::net::PacketConn> conn;
  uint16_t port = 0;
  std::thread t;
  platform::Mutex mu;
  AddrPort last_from GUARDED_BY(mu);
};

// Queries that follow one another within the wait share one DNS flow; the
// flow ends once the wait passes after a reply, and a later query starts
// another. Every datagram buffer is given back.
TEST(ImplDNS, QueriesWithinTheWaitShareAFlow) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  TwoNodes n([&](CreateArgs& a) { a.Clock.clock = clock; });
  n.Start();
  auto u = std::move(*n.host->ListenUDP(MustParseAddrPort("100.64.0.2:0")));
  const AddrPort dns(kService, 53);
  auto flows = [&] { return n.f.ns->Stack().GetStats().UDPEndpoints; };
  ASSERT_FALSE(u->WriteTo(Bytes("one"), dns).err);
  EXPECT_EQ(ReadText(*u), "a:one");
  clock->Advance(100 * platform::Millisecond);
  ASSERT_FALSE(u->WriteTo(Bytes("two"), dns).err);
  EXPECT_EQ(ReadText(*u), "a:two");
  // 200 ms after the first reply, 100 ms after the second: still open.
  clock->Advance(100 * platform::Millisecond);
  EXPECT_EQ(flows(), 1);
  clock->Advance(50 * platform::Millisecond);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return flows() == 0; }));
  EXPECT_FALSE(n.f.log.Has("dns udp read")) << "a time-out is not logged";

  ASSERT_FALSE(u->WriteTo(Bytes("three"), dns).err);
  EXPECT_EQ(ReadText(*u), "a:three");
  EXPECT_EQ(flows(), 1);
  EXPECT_EQ(n.dns.queries.load(), 3);
  clock->Advance(150 * platform::Millisecond);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return flows() == 0; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->Datagrams().Free() == n.f.ns->Datagrams().Allocated(); }));
  EXPECT_EQ(n.f.ns->Datagrams().Allocated(), 1u) << "the second flow reused the first one's buffer";
}

// A flow to a node address nobody in the stack serves is relayed to the
// host's loopback at the same port, from the client's port where it is
// free, with the client's address in the proxy mapper; it ends after the
// idle time-out of its port, each datagram either way restarting the wait.
TEST(ImplUDP, ForwardedFlowsEndWhenIdle) {
  EchoServer echo;
  struct Case {
    uint16_t port;
    bool answered;
    platform::Duration timeout;
  } cases[] = {{echo.port, true, 2 * platform::Minute}, {53, false, 30 * platform::Second}};
  EXPECT_EQ(Impl::UDPIdleTimeout(514), 2 * platform::Minute);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto clock = std::make_shared<vdtest::FakeClock>();
    TwoNodes n([&](CreateArgs& a) { a.Clock.clock = clock; });
    n.Start();
    auto u = std::move(*n.host->ListenUDP(MustParseAddrPort("100.64.0.2:0")));
    const AddrPort to(kSelf4, c.port);
    auto flows = [&] { return n.f.ns->Stack().GetStats().UDPEndpoints; };
    ASSERT_FALSE(u->WriteTo(Bytes("hi"), to).err);
    if (c.answered) {
      AddrPort from;
      EXPECT_EQ(ReadText(*u, &from), "echo:hi");
      EXPECT_EQ(from, to);
      const AddrPort seen = echo.LastFrom();
      EXPECT_EQ(seen.Address(), MustParseAddr("127.0.0.1"));
      EXPECT_EQ(n.f.pm.WhoIsIPPort("udp", seen), std::pair(kPeer4, true));
    }
    // Both directions of an answered datagram are copied.
    const int64_t per = c.answered ? 2 : 1;
    ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->ForwardedDatagrams() == per; }));
    ASSERT_EQ(clock->PendingTimers(), 1u);
    clock->Advance(c.timeout - platform::Second);
    EXPECT_EQ(flows(), 1);
    ASSERT_FALSE(u->WriteTo(Bytes("again"), to).err);
    if (c.answered) {
      EXPECT_EQ(ReadText(*u), "echo:again");
    }
    ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->ForwardedDatagrams() == 2 * per; }));
    clock->Advance(c.timeout - platform::Second);
    EXPECT_EQ(flows(), 1);
    EXPECT_FALSE(n.f.log.Has("timed out"));
    clock->Advance(platform::Second);
    ASSERT_TRUE(vdtest::WaitUntil([&] { return flows() == 0; })) << n.f.log.All();
    EXPECT_TRUE(n.f.log.Has("netstack: UDP session between 127.0.0.1:")) << n.f.log.All();
    if (c.answered) {
      EXPECT_FALSE(n.f.pm.WhoIsIPPort("udp", echo.LastFrom()).second);
    }
    ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->Datagrams().Free() == 2; }));
  }
}

// The service address at the loopback port reaches the host's loopback on
// that port over UDP too; its other ports (but 53) serve nothing.
TEST(ImplUDP, LoopbackPortRelaysToTheHost) {
  EchoServer echo;
  envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", std::to_string(echo.port));
  TwoNodes n;
  envknob::Setenv("VD_DEBUG_NETSTACK_LOOPBACK_PORT", "");
  n.Start();
  auto u = std::move(*n.host->ListenUDP(MustParseAddrPort("100.64.0.2:0")));
  AddrPort from;
  ASSERT_FALSE(u->WriteTo(Bytes("ping"), AddrPort(kService, echo.port)).err);
  EXPECT_EQ(ReadText(*u, &from), "echo:ping");
  EXPECT_EQ(from, AddrPort(kService, echo.port));
  EXPECT_EQ(echo.LastFrom().Address(), MustParseAddr("127.0.0.1"));

  const uint16_t other = echo.port == 9 ? 10 : 9;
  ASSERT_FALSE(u->WriteTo(Bytes("x"), AddrPort(kService, other)).err);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->Stack().GetStats().DroppedUDPNoEndpoint == 1; }));
}

// The embedder's hooks claim every flow: a TCP connection echoes one byte
// and ends after the client's, a UDP flow echoes one datagram and ends.
std::shared_ptr<const Backend> ServeEchoes() {
  auto lb = std::make_shared<Backend>();
  lb->TCPHandlerForFlow = [](AddrPort, AddrPort) {
    TCPConnHandler h = [](std::unique_ptr<platform::net::Conn> c) {
      uint8_t b[1];
      if (c->Read(b).n == 1) (void)c->Write(std::span(b, 1));
      while (!c->Read(b).err) {
      }
      (void)c->Close();
    };
    return TCPFlow{.handler = h, .accept = {}, .claimed = true};
  };
  lb->UDPHandlerForFlow = [](AddrPort, AddrPort) {
    UDPConnHandler h = [](std::unique_ptr<platform::net::PacketConn> c) {
      uint8_t b[16];
      if (auto r = c->ReadFrom(b); r.ok()) (void)c->WriteTo(std::span(b, r->n), r->addr);
      (void)c->Close();
    };
    return std::pair(h, true);
  };
  return lb;
}

// A subnet address behind the node is registered by the first packet of a
// flow toward it (that packet is not lost) and deregistered when the last
// flow ends.
TEST(ImplSubnets, FlowsRegisterTheirDestination) {
  TwoNodes n([](CreateArgs& a) { a.ProcessSubnets = true; });
  n.Start(ServeEchoes());
  auto registered = [&] {
    for (const auto& p : n.f.ns->Stack().Addresses()) {
      if (p.Address() == kSubnet) return true;
    }
    return false;
  };
  ASSERT_FALSE(registered());
  const size_t own = n.f.ns->Stack().Addresses().size();
  const AddrPort from = MustParseAddrPort("100.64.0.2:0");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto c = n.host->DialTCP(from, AddrPort(kSubnet, 80));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    uint8_t b[1] = {'t'};
    ASSERT_FALSE((*c)->Write(std::span(b, 1)).err);
    ASSERT_EQ((*c)->Read(b).n, 1u);
    EXPECT_TRUE(registered());
    auto u = std::move(*n.host->ListenUDP(from));
    ASSERT_FALSE(u->WriteTo(Bytes("u"), AddrPort(kSubnet, 7)).err);
    EXPECT_EQ(ReadText(*u), "u") << "the flow's first datagram is answered";
    ASSERT_FALSE((*c)->Close());
    ASSERT_FALSE(u->Close());
    EXPECT_TRUE(vdtest::WaitUntil([&] { return !registered(); })) << "the last flow's end deregisters it";
  }
  // The node's own addresses are untouched.
  EXPECT_EQ(n.f.ns->Stack().Addresses().size(), own);
}

// Fewer where every flow costs many times more.
constexpr int kManyFlows = vdtest::kSanitizedBuild ? 1000 : 10000;

// Many short TCP connections and UDP flows, each served by the embedder's
// hooks, leave no connection, endpoint, admission, buffer or task behind,
// and closing the node leaves none of the engine's objects.
TEST(ImplFlows, ManyShortFlowsLeaveNothingBehind) {
  const auto before = platform::netstack::CountEngineObjects();
  {
    TwoNodes n;
    n.Start(ServeEchoes());
    const AddrPort from = MustParseAddrPort("100.64.0.2:0");
    for (int i = 0; i < kManyFlows; i++) {
      auto c = n.host->DialTCP(from, AddrPort(kSelf4, 80));
      ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
      uint8_t b[1] = {static_cast<uint8_t>(i)};
      ASSERT_FALSE((*c)->Write(std::span(b, 1)).err);
      ASSERT_EQ((*c)->Read(b).n, 1u) << i;
      EXPECT_EQ(b[0], static_cast<uint8_t>(i));
      ASSERT_FALSE((*c)->Close());

      auto u = std::move(*n.host->ListenUDP(from));
      ASSERT_FALSE(u->WriteTo(Bytes("u"), AddrPort(kSelf4, 7)).err);
      ASSERT_EQ(ReadText(*u), "u") << i;
      ASSERT_FALSE(u->Close());
    }
    platform::netstack::Stack& s = n.f.ns->Stack();
    EXPECT_TRUE(vdtest::WaitUntil([&] { return s.GetStats().TCPConnections == 0; }))
        << s.GetStats().TCPConnections << " connections left";
    EXPECT_TRUE(vdtest::WaitUntil([&] { return s.GetStats().UDPEndpoints == 0; }))
        << s.GetStats().UDPEndpoints << " endpoints left";
    EXPECT_TRUE(vdtest::WaitUntil([&] { return n.f.ns->FlowTasksIdle(); }));
    EXPECT_EQ(n.f.ns->PacketsInFlight(), 0u);
    EXPECT_EQ(n.f.ns->ConnsInFlight(kPeer4), 0);
    EXPECT_EQ(s.GetStats().HeldConnectionAttempts, 0);
    EXPECT_EQ(n.f.ns->Datagrams().Free(), n.f.ns->Datagrams().Allocated());
  }
  const auto after = platform::netstack::CountEngineObjects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.UDPControlBlocks, before.UDPControlBlocks);
  EXPECT_EQ(after.Interfaces, before.Interfaces);
}

}  // namespace
}  // namespace vd::netstack
