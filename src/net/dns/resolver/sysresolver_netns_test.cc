// The machine's resolver, in a namespace whose resolv.conf names unbound on
// 127.0.0.1 serving the test names: every type the exit-node service
// answers, and a name that does not exist.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "net/dns/resolver/exitnode.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "util/eventbus/bus.h"
#include "vdtest/dnscheck/dnscheck.h"
#include "vdtest/netns/topology.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns::resolver {
namespace {

// Marks the inner run: RealLookups sets it to 1 for the process it starts in the namespace, and
// Inside skips when it is absent.
constexpr const char* kInside = "VD_SYSRESOLVER_NETNS_INSIDE";

// A recursive query for one name and type. The name must end with a dot, since MustNew and the
// builder get it as it stands.
std::vector<uint8_t> Q(std::string_view name, dm::Type t) {
  dm::Header h;
  h.ID = 0x2468;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), t, dm::Class::INET}).ok());
  return *b.Finish();
}

// The outer half: it sets up the namespace, the DNS server and the resolv.conf, then runs Inside
// there as a separate test run.
TEST(SystemResolverNetns, RealLookups) {
  if (std::string why = vdtest::CannotRunNamespaceTests(kInside, {"ip", "unbound"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  vdtest::Topology t("sysres");
  ASSERT_TRUE(t.Add({"a"}));
  const std::string conf = t.dir().WriteFile(
      "unbound.conf",
      "server:\n  interface: 127.0.0.1\n  port: 53\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n"
      "  logfile: \"\"\n  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" +
          t.dir().path() +
          "\"\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
          "  local-zone: \"test.\" static\n  local-zone: \"100.51.198.in-addr.arpa.\" static\n"
          "  local-data: \"host.test. IN A 198.51.100.7\"\n"
          "  local-data: \"host.test. IN AAAA 2001:db8::7\"\n"
          "  local-data: \"test. IN NS ns1.test.\"\n"
          "  local-data: \"alias.test. IN CNAME host.test.\"\n"
          "  local-data: \"7.100.51.198.in-addr.arpa. IN PTR host.test.\"\n"
          "  local-data: 'txt.test. IN TXT \"hello world\"'\n"
          "  local-data: \"_sip._udp.test. IN SRV 10 20 5060 host.test.\"\n"
          "remote-control:\n  control-enable: no\n");
  // With -d unbound stays in the foreground, so the process started here is the server itself.
  t.Background("a", {vdtest::FindTool("unbound"), "-d", "-c", conf});
  // ip netns exec gives the namespace this resolv.conf; it goes with the test.
  struct Etc {
    std::filesystem::path dir;
    // Runs on every way out of the test, a failed assertion included. The error_code form keeps a
    // failed removal from throwing inside a destructor.
    ~Etc() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } etc{"/etc/netns/" + t.NS("a")};
  std::filesystem::create_directories(etc.dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // RunInside starts. The short timeout and two attempts keep an early query to a server not yet
  // listening from stalling long.
  std::ofstream(etc.dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
  t.RunInside("a", {std::string(kInside) + "=1"}, "SystemResolverNetns.Inside");
}

TEST(SystemResolverNetns, Inside) {
  // Run directly, the lookups would go to whatever servers the machine itself is set to use.
  if (!std::getenv(kInside)) GTEST_SKIP() << "run by RealLookups inside its namespace";
  Register();
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  auto r = Resolver::New(logger::Logf::FromLines([](std::string_view) {}), nullptr, vdtest::StaticNodeDialer(),
                         tracker, nullptr);
  // unbound may still be starting.
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    // Asks the system resolver directly, so a failure in the loop below is not just a server that
    // was slow to start.
    return DefaultSystemResolver()->LookupIP(platform::Background(), "ip4", "host.test.").ok();
  }));
  // want is a piece of text to find in the decoded answer. Its TTL of 5 is kAnswerTTL, not a value
  // from the server's data, which shows the message was composed anew by the node.
  struct Case {
    std::string name;
    dm::Type type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"host.test.", dm::Type::A, "host.test. 5 IN A 198.51.100.7"},
      {"host.test.", dm::Type::AAAA, "host.test. 5 IN AAAA 2001:db8::7"},
      {"test.", dm::Type::NS, "test. 5 IN NS ns1.test."},
      {"alias.test.", dm::Type::CNAME, "alias.test. 5 IN CNAME host.test."},
      {"7.100.51.198.in-addr.arpa.", dm::Type::PTR, "7.100.51.198.in-addr.arpa. 5 IN PTR host.test."},
      {"txt.test.", dm::Type::TXT, "txt.test. 5 IN TXT \"hello world\""},
      {"_sip._udp.test.", dm::Type::SRV, "_sip._udp.test. 5 IN SRV 10 20 5060 host.test."},
      {"missing.test.", dm::Type::A, "rcode NXDOMAIN"},
  };
  std::vector<std::vector<uint8_t>> answers;
  for (const Case& c : cases) {
    // A new five-second limit for each query, so one slow lookup does not use up the time of the
    // next.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
    auto a = r->HandlePeerDNSQuery(ctx, Q(c.name, c.type), {}, {});
    cancel();
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().Message();
    // Exactly one answer per case, in order, since a failed query ends the test; the comparison
    // below relies on matching indexes.
    answers.push_back(*a);
  }
  std::string skip;
  auto read = vdtest::DecodeWithDnspython(answers, &skip);
  // Without a decoder the text comparison is skipped, but by then every query has already been
  // required to succeed.
  if (!read) GTEST_SKIP() << skip;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A substring match, so other decoded text around the record does not matter. For
    // missing.test. the expected text is the response code, which ErrNotFound has to become.
    EXPECT_NE((*read)[i].find(cases[i].want), std::string::npos) << cases[i].name << ": " << (*read)[i];
  }
  // Closed in reverse order of creation, the bus last.
  r->Close();
  bus->Close();
}

}  // namespace
}  // namespace vd::dns::resolver
