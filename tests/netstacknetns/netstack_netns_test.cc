// Two engines in two network namespaces joined by a veth pair, each with a
// real Linux TUN interface, its real WireGuard device and peer transport,
// and the node's userspace stack hooked into its TUN wrapper. From the
// first namespace's own tools: dig asks the first node's DNS service at
// 100.100.100.100 over UDP and over TCP; ping of the second node is
// answered by the second node's stack (its kernel drops echo requests);
// TCP to the second node reaches the test's flow handler on one port and
// is reset on another.
#include <gtest/gtest.h>

#include "net/dns/manager.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "proxymap/proxymap.h"
#include "types/netmap/netmap.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/netns/topology.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/manager_dns.h"

namespace vd {
namespace {

using platform::Sprintf;
using platform::net::AddrPort;

constexpr uint16_t kServedPort = 8080, kResetPort = 8081;

TEST(NetstackNetns, DNSPingAndTCPOverRealTUNs) {
  // Made first, gone last: the stacks outlive the engines whose wrappers
  // call their hooks, and are closed before those engines.
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<dns::Manager> manager;
  std::unique_ptr<netstack::ManagerDNS> dnsService;
  proxymap::Mapper pmA, pmB;
  std::unique_ptr<netstack::Impl> stackA, stackB;

  vdtest::EngineNamespaces::Options o;
  o.tag = "vdns";
  o.net = 94;
  o.linuxTUN = true;
  vdtest::EngineNamespaces ns(o);
  struct CloseFirst {
    std::unique_ptr<netstack::Impl>& a;
    std::unique_ptr<netstack::Impl>& b;
    std::shared_ptr<dns::Manager>& m;
    std::shared_ptr<eventbus::Bus>& bus;
    ~CloseFirst() {
      for (auto* s : {&a, &b}) {
        if (*s) (void)(*s)->Close();  // closing returns no error
      }
      if (m) (void)m->Down();  // as above: the test is over
      bus->Close();
    }
  } closeFirst{stackA, stackB, manager, bus};
  if (std::string why = ns.CannotRun(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(ns.Start());

  dns::Register();
  manager = dns::Manager::New(ns.a.log.Logf(), std::make_shared<dns::noopManager>(), health::NewTracker(bus),
                              vdtest::StaticNodeDialer(), nullptr, nullptr, bus, "linux");
  dns::Config cfg;
  cfg.Hosts[dns::FQDN("b.veldnet.example.")] = {ns.b.ip};
  cfg.Routes[dns::FQDN("veldnet.example.")] = {};
  ASSERT_FALSE(manager->Set(cfg));
  dnsService = std::make_unique<netstack::ManagerDNS>(manager);

  auto make = [&](vdtest::EngineNode& n, proxymap::Mapper& pm, netstack::DNSService* dns, bool process_local) {
    netstack::CreateArgs args = vdtest::StackArgs(n, pm, dns);
    args.ProcessLocalIPs = process_local;
    auto r = netstack::Impl::Create(std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return std::unique_ptr<netstack::Impl>();
    netmap::NetworkMap nm;
    nm.SelfNode = n.Self();
    (*r)->Addresses().UpdateNetstackIPs(&nm);
    return std::move(*r);
  };
  stackA = make(ns.a, pmA, dnsService.get(), false);
  stackB = make(ns.b, pmB, nullptr, true);
  ASSERT_TRUE(stackA && stackB);
  auto backendB = std::make_shared<netstack::Backend>();
  backendB->TCPHandlerForFlow = [](AddrPort client, AddrPort dst) {
    netstack::TCPFlow flow;
    if (dst.Port() == kResetPort) flow.claimed = true;
    if (dst.Port() != kServedPort) return flow;
    flow.handler = [client](std::unique_ptr<platform::net::Conn> c) {
      const std::string hello = "served by b's stack for " + client.Address().String();
      (void)c->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      (void)c->Close();  // the client reads to the end
    };
    return flow;
  };
  ASSERT_FALSE(stackA->Start(nullptr));
  ASSERT_FALSE(stackB->Start(backendB));
  ASSERT_FALSE(ns.Connect());
  // The service address is reached through the TUN interface.
  vdtest::ToolResult route = ns.a.Exec({"ip", "route", "add", "100.100.100.100/32", "dev", ns.a.tunName});
  ASSERT_EQ(route.exit_code, 0) << route.err;

  for (const char* transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    vdtest::ToolResult r = ns.a.Exec(
        {"dig", "@100.100.100.100", transport, "+short", "+time=3", "+tries=2", "b.veldnet.example.", "A"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, ns.b.ip.String() + "\n") << r.err;
  }

  // The second namespace's kernel drops every echo request it gets, so an
  // answer can only come from the stack.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"nft", "add", "table", "inet", "vdtest"},
                                       {"nft", "add", "chain", "inet", "vdtest", "input",
                                        "{ type filter hook input priority 0 ; policy accept ; }"},
                                       {"nft", "add", "rule", "inet", "vdtest", "input", "icmp", "type",
                                        "echo-request", "drop"}}) {
    vdtest::ToolResult r = ns.b.Exec(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  vdtest::ToolResult ping = ns.a.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "5", ns.b.ip.String()});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;

  // TCP from the first namespace's kernel.
  std::string got, resetErr;
  ASSERT_FALSE(vdtest::RunInNamespace(ns.a.ns, [&] {
    auto c = platform::net::Dial(platform::Background(), "tcp", AddrPort(ns.b.ip, kServedPort).String());
    if (!c.ok()) {
      got = "dial failed: " + c.error().Message();
    } else {
      uint8_t buf[128];
      for (;;) {
        auto r = (*c)->Read(buf);
        got.append(reinterpret_cast<char*>(buf), r.n);
        if (r.err) break;
      }
    }
    auto refused = platform::net::Dial(platform::Background(), "tcp", AddrPort(ns.b.ip, kResetPort).String());
    resetErr = refused.ok() ? "connected" : refused.error().Message();
  }));
  EXPECT_EQ(got, "served by b's stack for " + ns.a.ip.String());
  EXPECT_NE(resetErr.find("refused"), std::string::npos) << resetErr;
}

}  // namespace
}  // namespace vd
