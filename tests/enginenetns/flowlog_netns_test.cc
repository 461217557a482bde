// Two packet engines in two network namespaces with Linux TUN interfaces
// and the flow logger on: after pings and a 10 MiB TCP transfer through the
// tunnel, the flow-log messages (read through a log tap) count exactly the
// pings and at least the transferred bytes, on the virtual side, and the
// tunnel packets on the physical side.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "feature/netlog/netlog.h"
#include "logtail/logtail.h"
#include "platform/fmt/fmt.h"
#include "platform/json/document.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd {
namespace {

using platform::Sprintf;
using vdtest::EngineNamespaces;
using vdtest::EngineNode;
namespace json = platform::json;

// The backend's side for one node: its audit log IDs, itself and its peer.
class source final : public wgengine::NetLogSource {
 public:
  source(veldcfg::NodeView self, veldcfg::NodeView peer, std::string nodeID, std::string domainID)
      : self_(std::move(self)), peer_(std::move(peer)), node_(std::move(nodeID)), domain_(std::move(domainID)) {}
  std::pair<std::string, std::function<std::string()>> LogUploadAuth() const override { return {}; }
  LogIDs NetLogIDs() const override { return {node_, domain_, false, true}; }
  NodeInfo NodeByAddr(const platform::net::Addr& ip) const override {
    for (const auto& n : {self_, peer_}) {
      for (const auto& p : n.get()->Addresses) {
        if (p.Address() == ip) return {n, {}, true};
      }
    }
    return {};
  }
  NodeInfo SelfNode() const override { return {self_, {}, true}; }

 private:
  veldcfg::NodeView self_, peer_;
  std::string node_, domain_;
};

struct Totals {
  uint64_t txPkts = 0, txBytes = 0, rxPkts = 0, rxBytes = 0;
};

// Sums the counters of one traffic list of node's messages, per protocol.
std::map<int, Totals> Sum(const std::vector<std::string>& entries, const std::string& nodeID,
                          std::string_view list) {
  std::map<int, Totals> out;
  for (const std::string& e : entries) {
    json::Document doc;
    if (doc.Parse(e)) continue;
    json::Node id = doc.Root().Find("nodeId");
    if (!id || id.Text() != nodeID) continue;
    json::Node l = doc.Root().Find(list);
    if (!l) continue;
    for (json::Node c : l.Elements()) {
      auto num = [&](std::string_view k) -> uint64_t {
        json::Node v = c.Find(k);
        return v ? std::stoull(std::string(v.Raw())) : 0;
      };
      Totals& t = out[static_cast<int>(num("proto"))];
      t.txPkts += num("txPkts");
      t.txBytes += num("txBytes");
      t.rxPkts += num("rxPkts");
      t.rxBytes += num("rxBytes");
    }
  }
  return out;
}

std::string Hex(char c) { return std::string(64, c); }

TEST(FlowLogNetns, CountsMatchTheTraffic) {
  netlog::Register();
  EngineNamespaces::Options o;
  o.tag = "vdfl";
  o.net = 94;
  o.linuxTUN = true;
  EngineNamespaces ns(o);
  if (std::string why = ns.CannotRun(); !why.empty()) GTEST_SKIP() << why;
  if (vdtest::FindTool("iperf3").empty()) GTEST_SKIP() << "iperf3 is not installed";
  platform::Chan<std::string> tap(4096);
  auto untap = logtail::RegisterLogTap(tap);
  std::vector<std::string> entries;
  auto pump = [&] {
    while (auto e = tap.TryRecv()) entries.push_back(*e);
  };

  ASSERT_FALSE(ns.Start());
  ASSERT_FALSE(ns.Connect()) << ns.a.log.All() << ns.b.log.All();
  for (auto [me_, peer, id] : {std::tuple{&ns.a, &ns.b, 'a'}, std::tuple{&ns.b, &ns.a, 'b'}}) {
    EngineNode* me = me_;  // a plain variable, for the lambda below
    me->engine->SetNetLogSource(std::make_shared<source>(me->Self(), peer->Record(), Hex(id), Hex('d')));
    wgcfg::Config wg;
    wg.PrivateKey = me->nodeKey;
    wg.Addresses = {platform::net::PrefixFrom(me->ip, 32)};
    router::Config rt;
    rt.LocalAddrs.push_back(platform::net::PrefixFrom(me->ip, 32));
    platform::Error err = me->engine->Reconfig(wg, rt, dns::Config{});
    ASSERT_TRUE(!err || err == wgengine::ErrNoConfigChanges) << err.Message();
    ASSERT_TRUE(vdtest::WaitUntil([&] {
      for (const std::string& l : me->log.Lines()) {
        if (l.find("wgengine: Reconfig: starting up network logger") != std::string::npos) return true;
      }
      return false;
    })) << me->log.All();
  }

  vdtest::ToolResult ping = ns.a.Exec({"ping", "-c", "5", "-i", "0.2", "-W", "5", ns.b.ip.String()});
  ASSERT_EQ(ping.exit_code, 0) << ping.out << ping.err;

  vdtest::BackgroundTool server({"ip", "netns", "exec", ns.b.ns, "iperf3", "-s", "-1", "-B", ns.b.ip.String()});
  // Up once its own socket listens on its port.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return vdtest::HoldersOfPort(server.pid(), 5201, vdtest::PortUse::kTCP).tool; }))
      << server.Output();
  vdtest::ToolResult client =
      ns.a.Exec({"iperf3", "-c", ns.b.ip.String(), "-n", "10M", "-J"}, 120 * platform::Second);
  ASSERT_EQ(client.exit_code, 0) << client.out << client.err;
  // The client stops once it has written its 10 MiB; the server counts what
  // arrived before the end of the test, which is what crossed the tunnel
  // for sure.
  json::Document report;
  ASSERT_FALSE(report.Parse(client.out)) << client.out;
  auto bytes = [&](std::string_view sum) -> uint64_t {
    json::Node n = report.Root().Find("end").Find(sum).Find("bytes");
    return n ? std::stoull(std::string(n.Raw())) : 0;
  };
  const uint64_t sent = bytes("sum_sent"), received = bytes("sum_received");
  ASSERT_GE(sent, uint64_t{10} << 20);  // its last write may go past the 10 MiB
  ASSERT_GT(received, 0u);

  // Empty routes stop the loggers, which flush their last records.
  for (EngineNode* n : {&ns.a, &ns.b}) {
    wgcfg::Config wg;
    wg.PrivateKey = n->nodeKey;
    wg.Addresses = {platform::net::PrefixFrom(n->ip, 32)};
    (void)n->engine->Reconfig(wg, router::Config{}, dns::Config{});
  }
  pump();
  untap();

  const std::string aID = Sprintf("n%s", ns.a.ns);
  const std::string bID = Sprintf("n%s", ns.b.ns);
  auto aVirt = Sum(entries, aID, "virtualTraffic");
  auto bVirt = Sum(entries, bID, "virtualTraffic");
  // ICMP: five requests out and five replies in at a, the mirror at b.
  EXPECT_EQ(aVirt[1].txPkts, 5u);
  EXPECT_EQ(aVirt[1].rxPkts, 5u);
  EXPECT_EQ(bVirt[1].rxPkts, 5u);
  EXPECT_EQ(bVirt[1].txPkts, 5u);
  // TCP: at least what the server took, with headers, went out of a and
  // into b, and no more than the client wrote.
  EXPECT_GE(aVirt[6].txBytes, received);
  EXPECT_GE(bVirt[6].rxBytes, received);
  // And no more than the headers of those packets on top.
  EXPECT_LE(aVirt[6].txBytes, sent + aVirt[6].txPkts * 120);
  // The tunnel packets carried it all: more bytes than inside.
  auto aPhys = Sum(entries, aID, "physicalTraffic");

  EXPECT_GT(aPhys[0].txBytes, aVirt[6].txBytes);
  EXPECT_GT(aPhys[0].rxPkts, 0u);
}

}  // namespace
}  // namespace vd
