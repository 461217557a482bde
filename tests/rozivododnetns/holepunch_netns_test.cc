// Two transports, each in its own namespace behind its own nftables NAT,
// with the test relay as the home region and Debian's coturn answering STUN
// on the public side (root only; skipped otherwise):
//
//   a ns  pa 10.241.1.2 --- pra 10.241.1.1  ra ns  prw 10.242.1.1 (NAT) --- psa 10.242.1.2
//                                                                            s ns: relay and coturn
//   b ns  pb 10.241.2.2 --- prb 10.241.2.1  rb ns  prw 10.242.2.1 (NAT) --- psb 10.242.2.2   on 10.243.0.1
//
// Each NAT maps every UDP flow of its node to port 40000 of its public
// address and drops what arrives there unasked, so the nodes only meet
// directly after both have sent (hole punching). The nodes run as two copies
// of this binary, one in each node namespace, so that every socket their
// transports open, on any thread and after any rebind, is in that namespace;
// they swap keys and endpoints through files in a shared folder.
//
// Node a pings b until the pong comes from b's public address; then an
// nftables rule in a's NAT drops all UDP: once the direct path's trust lapses
// the packets of a's WireGuard device travel over the relay; removing the
// rule brings the direct path back. Node b echoes every packet its device
// delivers.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fmt/fmt.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/netns/topology.h"
#include "vdtest/rozivodod/device_node.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wgdevice/device_pair.h"

namespace vd {
namespace {

using platform::Second;
using platform::Sprintf;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

// "role,relay port,relay leaf hash,shared folder,a's NAT namespace".
constexpr const char* kInsideEnv = "VD_ROZIVODOD_HOLEPUNCH_INSIDE";
constexpr const char* kService = "10.243.0.1";
// The drop rule in a's NAT.
constexpr const char* kDropUDP =
    "table ip vddrop {\n"
    "  chain forward_udp {\n"
    "    type filter hook forward priority 0;\n"
    "    meta l4proto udp drop\n"
    "  }\n"
    "}\n";

std::string natRules(const char* wan) {
  // Unasked packets to the mapped port go to the router's own input and are
  // dropped there, before their conntrack entry is confirmed: an answer to a
  // flow the node opened still maps back to it.
  return Sprintf(
      "table ip nat {\n"
      "  chain post {\n"
      "    type nat hook postrouting priority 100;\n"
      "    oifname \"%s\" meta l4proto udp masquerade to :40000\n"
      "    oifname \"%s\" masquerade\n"
      "  }\n"
      "}\n"
      "table ip filter {\n"
      "  chain in {\n"
      "    type filter hook input priority 0;\n"
      "    udp dport 40000 drop\n"
      "  }\n"
      "}\n",
      wan, wan);
}

TEST(HolePunch, DirectThenRelayThenDirect) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInsideEnv, {"ip", "nft", "turnserver"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("vdrh");
  ASSERT_TRUE(t.Add({"a", "ra", "b", "rb", "s"}));
  ASSERT_TRUE(t.Link("a", "pa", "ra", "pra"));
  ASSERT_TRUE(t.Link("b", "pb", "rb", "prb"));
  ASSERT_TRUE(t.Link("ra", "prw", "s", "psa"));
  ASSERT_TRUE(t.Link("rb", "prw", "s", "psb"));
  ASSERT_TRUE(t.Ip("a", "addr add 10.241.1.2/24 dev pa\nlink set pa up\nroute add default via 10.241.1.1\n"));
  ASSERT_TRUE(t.Ip("b", "addr add 10.241.2.2/24 dev pb\nlink set pb up\nroute add default via 10.241.2.1\n"));
  ASSERT_TRUE(t.Ip("ra", "addr add 10.241.1.1/24 dev pra\nlink set pra up\naddr add 10.242.1.1/24 dev prw\n"
                         "link set prw up\nroute add default via 10.242.1.2\n"));
  ASSERT_TRUE(t.Ip("rb", "addr add 10.241.2.1/24 dev prb\nlink set prb up\naddr add 10.242.2.1/24 dev prw\n"
                         "link set prw up\nroute add default via 10.242.2.2\n"));
  ASSERT_TRUE(t.Ip("s", "addr add 10.242.1.2/24 dev psa\nlink set psa up\naddr add 10.242.2.2/24 dev psb\n"
                        "link set psb up\naddr add 10.243.0.1/32 dev lo\n"));
  for (const char* ns : {"ra", "rb", "s"}) ASSERT_TRUE(t.Exec(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(t.Exec("ra", {"nft", "-f", "-"}, natRules("prw")));
  ASSERT_TRUE(t.Exec("rb", {"nft", "-f", "-"}, natRules("prw")));

  t.StartStunServer("s", kService);

  // The relay's sockets are made by a thread inside the server namespace;
  // the connections they accept stay there.
  const vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"relay.invalid"});
  testderp::Options opts;
  opts.host = kService;
  opts.leaf_cert_pem = leaf.cert_pem;
  opts.leaf_key_pem = leaf.key_pem;
  testderp::Server relay(opts);
  platform::Error err = t.InNamespace("s", [&] { return relay.Start(); });
  ASSERT_FALSE(err) << err.Message();

  const std::string shared = t.dir().Path("");
  auto env = [&](const char* role) {
    return Sprintf("%s=%s,%d,%s,%s,%s", kInsideEnv, role, relay.HTTPSPort(), relay.LeafHash(), shared, t.NS("ra"));
  };
  // b's copy waits for a's "done" file, so it runs beside a's.
  std::thread b([&] { t.RunInside("b", {env("b")}, "InsideHolePunch.Node"); });
  t.RunInside("a", {env("a")}, "InsideHolePunch.Node");
  b.join();
  if (HasFailure()) ADD_FAILURE() << "coturn:\n" << t.StunServerLog();
}

// --- one node, inside its namespace ---

struct nodeInfo {
  key::NodePublic node;
  key::DiscoPublic disco;
  std::vector<platform::net::AddrPort> endpoints;
};

// Written whole and renamed, so the other copy never reads half of it.
void writeInfo(const std::string& path, const nodeInfo& n) {
  std::ofstream f(path + ".tmp");
  f << n.node.MarshalText() << "\n" << n.disco.MarshalText() << "\n";
  for (const auto& ep : n.endpoints) f << ep.String() << "\n";
  f.close();
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

std::optional<nodeInfo> readInfo(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  nodeInfo n;
  std::string line;
  if (!std::getline(f, line) || n.node.UnmarshalText(line)) return std::nullopt;
  if (!std::getline(f, line) || n.disco.UnmarshalText(line)) return std::nullopt;
  while (std::getline(f, line)) n.endpoints.push_back(MustParseAddrPort(line));
  return n;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct holePunchNode : vdtest::DeviceNode {
  explicit holePunchNode(uint8_t octet)
      : DeviceNode(octet, [](rozivodod::Options& o) {
          o.TestOnlyPacketListener = nullptr;  // the system's sockets, bound as in the product
          o.Clock = vdtime::DefaultClock();    // trust, heartbeats and probes run on real time
        }) {}

  // The other node as the one peer (home region 1, its endpoints), sent to
  // through its endpoint.
  void link(const nodeInfo& other, uint8_t otherOctet) {
    ASSERT_TRUE(LinkThroughMap(other.node, other.disco, otherOctet, 1, other.endpoints));
  }

  // One disco ping; the result of its first pong, or nothing within 2 s.
  std::optional<ipnstate::PingResult> ping() {
    struct slot {
      platform::Mutex mu;
      std::optional<ipnstate::PingResult> r GUARDED_BY(mu);
    };
    auto s = std::make_shared<slot>();
    c->Ping(peer, ipnstate::PingResult{}, 0, [s](const ipnstate::PingResult& r) {
      platform::MutexLock l(s->mu);
      if (!s->r) s->r = r;
    });
    std::optional<ipnstate::PingResult> got;
    vdtest::WaitUntil(
        [&] {
          platform::MutexLock l(s->mu);
          got = s->r;
          return got.has_value();
        },
        2 * Second);
    return got;
  }
  // Pings until a pong comes from `from` (empty: over the relay); false
  // after `limit`.
  bool pingUntilPongFrom(const std::string& from, platform::Duration limit, std::string* last) {
    return vdtest::WaitUntil(
        [&] {
          auto r = ping();
          if (!r) return false;
          *last = Sprintf("endpoint %q region %d err %q", r->Endpoint, r->DERPRegionID, r->Err);
          return r->Err.empty() && r->Endpoint == from && (!from.empty() || r->DERPRegionID == 1);
        },
        limit);
  }
  // A packet to the peer and its echo back, within 1 s.
  bool roundTrip(uint8_t otherOctet, uint8_t seq) {
    const std::vector<uint8_t> p = vdtest::IPv4Packet(octet, otherOctet, 200, seq);
    if (!tun->Inject(p)) return false;
    return vdtest::WaitUntil(
        [&] {
          auto got = tun->Written().TryRecv();
          return got && got->size() == p.size() && (*got)[20] == seq;
        },
        Second);
  }
  int64_t out(rozivodod::path p) { return c->metrics().out(p).packets->Value(); }
};

TEST(InsideHolePunch, Node) {
  const char* envp = std::getenv(kInsideEnv);
  if (!envp) GTEST_SKIP() << "runs inside a namespace that HolePunch.DirectThenRelayThenDirect makes";
  std::vector<std::string> parts;
  {
    std::stringstream ss(envp);
    for (std::string x; std::getline(ss, x, ',');) parts.push_back(x);
  }
  ASSERT_EQ(parts.size(), 5u) << envp;
  const bool isA = parts[0] == "a";
  const std::string& dir = parts[3];
  const uint8_t me = isA ? 1 : 2, other = isA ? 2 : 1;
  const std::string myPublic = isA ? "10.242.1.1:40000" : "10.242.2.1:40000";
  const std::string otherPublic = isA ? "10.242.2.1:40000" : "10.242.1.1:40000";
  const std::string& raNS = parts[4];

  holePunchNode n(me);
  auto dm = rozivodod::pinnedRelayRegion(kService, std::stoi(parts[1]), parts[2], "nat", 3478);  // coturn's STUN
  // coturn may start a moment after the namespaces: probe until it answers.
  const veldcfg::Endpoint stun{MustParseAddrPort(myPublic), veldcfg::EndpointType::EndpointSTUN};
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    n.c->setDERPMap(nullptr, false);
    n.c->SetDERPMap(dm);
    found = vdtest::WaitUntil(
        [&] {
          auto eps = n.c->lastEndpoints();
          return std::find(eps.begin(), eps.end(), stun) != eps.end();
        },
        4 * Second);
  }
  ASSERT_TRUE(found) << n.f.log.all();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return n.f.log.count("rozivodod: derp-1 connected") >= 1; }, 10 * Second))
      << n.f.log.all();

  nodeInfo mine{n.c->publicKey(), n.c->DiscoPublicKey(), {}};
  for (const auto& ep : n.c->lastEndpoints()) mine.endpoints.push_back(ep.Addr);
  writeInfo(dir + "/" + parts[0], mine);
  std::optional<nodeInfo> theirs;
  ASSERT_TRUE(vdtest::WaitUntil([&] { return (theirs = readInfo(dir + "/" + (isA ? "b" : "a"))).has_value(); },
                                20 * Second));
  n.link(*theirs, other);

  if (!isA) {
    // Echo what the device delivers until a is done.
    const bool done = vdtest::WaitUntil(
        [&] {
          while (auto p = n.tun->Written().TryRecv()) {
            std::swap_ranges(p->begin() + 12, p->begin() + 16, p->begin() + 16);
            (void)n.tun->Inject(*p);  // a counts what comes back
          }
          return exists(dir + "/done");
        },
        40 * Second);
    EXPECT_TRUE(done);
    return;
  }
  struct markDone {
    std::string path;
    ~markDone() { std::ofstream(path) << "done\n"; }
  } doneOnExit{dir + "/done"};

  // Hole punching: the pong comes from b's side of its NAT.
  std::string last;
  ASSERT_TRUE(n.pingUntilPongFrom(otherPublic, 12 * Second, &last)) << last << "\n" << n.f.log.all();
  uint8_t seq = 0;
  int64_t derpOut = n.out(rozivodod::path::kDERP), udpOut = n.out(rozivodod::path::kIPv4);
  ASSERT_TRUE(n.roundTrip(other, ++seq)) << n.f.log.all();
  EXPECT_GT(n.out(rozivodod::path::kIPv4), udpOut);
  EXPECT_EQ(n.out(rozivodod::path::kDERP), derpOut);  // a trusted direct path alone

  // UDP dropped in a's NAT: packets are lost until the direct path's trust
  // lapses, then they travel over the relay.
  vdtest::ToolResult r = vdtest::RunTool({"ip", "netns", "exec", raNS, "nft", "-f", "-"}, kDropUDP);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  derpOut = n.out(rozivodod::path::kDERP);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return n.roundTrip(other, ++seq); }, 15 * Second)) << n.f.log.all();
  EXPECT_GT(n.out(rozivodod::path::kDERP), derpOut);
  EXPECT_TRUE(n.pingUntilPongFrom("", 5 * Second, &last)) << last;

  // UDP back: the next pings find the direct path again and traffic takes it.
  r = vdtest::RunTool({"ip", "netns", "exec", raNS, "nft", "delete", "table", "ip", "vddrop"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(n.pingUntilPongFrom(otherPublic, 12 * Second, &last)) << last << "\n" << n.f.log.all();
  derpOut = n.out(rozivodod::path::kDERP);
  udpOut = n.out(rozivodod::path::kIPv4);
  ASSERT_TRUE(n.roundTrip(other, ++seq)) << n.f.log.all();
  EXPECT_GT(n.out(rozivodod::path::kIPv4), udpOut);
  EXPECT_EQ(n.out(rozivodod::path::kDERP), derpOut);
}

}  // namespace
}  // namespace vd
