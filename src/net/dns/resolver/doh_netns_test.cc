// A root route of one public-table resolver (a test-only entry: 192.0.2.53
// with the DNS-over-HTTPS host doh.test, whose certificate a TestCA
// issued), in a namespace where unbound answers on 192.0.2.53 port 53 and
// dnsdist serves DNS over HTTPS (HTTP/2) on port 443 in front of it: the
// answers come over DNS over HTTPS on one reused connection and the UDP
// task never starts; with dnsdist stopped, over UDP after the 500 ms start
// delay.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/dns/publicdns/publicdns.h"
#include "net/dns/resolver/doh.h"
#include "net/dns/resolver/forwarder.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "platform/net/dial.h"
#include "util/eventbus/bus.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/netns/topology.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

// OpenSSL registers its exit-time clean-up on first use; set up before the
// task pool is, the clean-up runs after the pool's threads have ended.
[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

constexpr const char* kInside = "VD_DOH_NETNS_INSIDE";
constexpr const char* kDirEnv = "VD_DOH_NETNS_DIR";

std::vector<uint8_t> Q(uint16_t id) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew("host.test."), dm::Type::A, dm::Class::INET}).ok());
  return *b.Finish();
}

TEST(DoHNetns, DoHFirstThenUDP) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInside, {"ip", "unbound", "dnsdist"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("dohfwd");
  ASSERT_TRUE(t.Add({"a"}));
  ASSERT_TRUE(t.Ip("a", "addr add 192.0.2.53/32 dev lo"));
  vdtest::TestCA ca;
  const vdtest::Issued cert = ca.Issue({"doh.test"});
  t.dir().WriteFile("ca.pem", ca.CertPEM());
  t.dir().WriteFile("cert.pem", cert.cert_pem);
  t.dir().WriteFile("key.pem", cert.key_pem);
  const std::string conf = t.dir().WriteFile(
      "unbound.conf",
      "server:\n  interface: 192.0.2.53\n  port: 53\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
      "  logfile: \"\"\n  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" +
          t.dir().path() +
          "\"\n  access-control: 0.0.0.0/0 allow\n  module-config: \"iterator\"\n"
          "  local-zone: \"test.\" static\n  local-data: \"host.test. IN A 198.51.100.7\"\n"
          "remote-control:\n  control-enable: no\n");
  t.Background("a", {vdtest::FindTool("unbound"), "-d", "-c", conf});
  // The downstream is marked up: its health check (a root name, which
  // unbound cannot resolve here) would take it down and every query with it.
  t.dir().WriteFile("dnsdist.conf",
                    "setSecurityPollSuffix('')\n"
                    "setLocal('192.0.2.53:5300')\n"
                    "setACL({'192.0.2.0/24'})\n"
                    "newServer({address='192.0.2.53:53'}):setUp()\n"
                    "addDOHLocal('192.0.2.53:443', '" +
                        t.dir().path() + "/cert.pem', '" + t.dir().path() + "/key.pem', '/dns-query')\n");
  t.RunInside("a", {std::string(kInside) + "=1", std::string(kDirEnv) + "=" + t.dir().path()}, "DoHNetns.Inside");
}

TEST(DoHNetns, Inside) {
  if (!std::getenv(kInside)) GTEST_SKIP() << "run by DoHFirstThenUDP inside its namespace";
  const std::string dir = std::getenv(kDirEnv);
  Register();
  auto dnsdist = std::make_unique<vdtest::BackgroundTool>(std::vector<std::string>{
      vdtest::FindTool("dnsdist"), "--supervised", "--disable-syslog", "-C", dir + "/dnsdist.conf"});
  auto accepts = [](const char* addr) {
    auto c = platform::net::Dial(platform::Background(), "tcp", addr);
    if (c.ok()) (void)(*c)->Close();
    return c.ok();
  };
  ASSERT_TRUE(vdtest::WaitUntil([&] { return accepts("192.0.2.53:443"); })) << dnsdist->Output();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return accepts("192.0.2.53:53"); }));

  publicdns::AddDoHForTest(platform::net::MustParseAddr("192.0.2.53"), "https://doh.test/dns-query");
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  std::shared_ptr<vddial::Dialer> dialer = vdtest::StaticNodeDialer();
  auto f = forwarder::New(logger::Logf::FromLines([](std::string_view) {}), dialer->NetMon(), nullptr, dialer,
                          tracker, nullptr);
  std::ifstream pem_file(dir + "/ca.pem");
  const std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
  platform::tls::CertPool roots;
  ASSERT_TRUE(roots.AppendPEM(pem).ok());
  f->SetDoHRootsForTest(roots);
  RouteMap routes;
  routes[dnsname::FQDN(".")] = {std::make_shared<dnstype::Resolver>(dnstype::Resolver{"192.0.2.53", {}, false})};
  f->setRoutes(routes, true);
  ASSERT_EQ(f->resolvers(dnsname::FQDN("host.test.")).size(), 2u) << "the DoH twin and the plain address";

  Counters& m = Metrics();
  auto forward = [&](uint16_t id) {
    ResponseChan ch(1);
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 10 * platform::Second);
    platform::Error err = f->forwardWithDestChan(ctx, packet{Q(id), "udp", {}}, ch);
    cancel();
    EXPECT_TRUE(err.ok()) << err.Message();
    auto r = ch.TryRecv();
    return r && *r ? *r : nullptr;
  };
  const int64_t udp = m.query_fwd_udp->Value(), doh = m.query_fwd_doh->Value();
  for (uint16_t id = 1; id <= 3; ++id) {
    std::shared_ptr<Response> r = forward(id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->DoHMeta) << "answered over DNS over HTTPS: " << dnsdist->Output();
    EXPECT_EQ(r->Bs[3] & 0x0f, 0);
  }
  EXPECT_EQ(m.query_fwd_doh->Value(), doh + 3);
  EXPECT_EQ(m.query_fwd_udp->Value(), udp) << "the UDP task never started";
  std::shared_ptr<dohClient> c = f->getDoHClientForResolver(dnstype::Resolver{"https://doh.test/dns-query", {}, false});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->DialsForTest(), 1u) << "one connection for every query";

  dnsdist.reset();
  const platform::Time start = platform::Time::Now();
  std::shared_ptr<Response> r = forward(4);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->DoHMeta) << "answered over UDP";
  EXPECT_EQ(r->Bs[3] & 0x0f, 0);
  EXPECT_GE(platform::Time::Now().Sub(start), 500 * platform::Millisecond) << "after the plain address's delay";
  EXPECT_EQ(m.query_fwd_udp->Value(), udp + 1);
  bus->Close();
}

}  // namespace
}  // namespace vd::dns::resolver
