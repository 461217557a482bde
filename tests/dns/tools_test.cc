// dig and kdig against the DNS manager over UDP and TCP, through the
// loopback front end. Each skips with a message when its tool is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/dns/manager.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/tools/tools.h"

namespace vd::dns {
namespace {

using platform::net::MustParseAddr;

// What tool printed with these arguments; a failure to run or a non-zero
// exit fails the test.
std::string ToolOutput(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  const vdtest::ToolResult r = vdtest::RunTool(argv, "", 30 * platform::Second);
  EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.out << r.err;
  return r.out;
}

class DNSToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    m_ = Manager::New(logger::DiscardLogf(), std::make_shared<noopManager>(), tracker_, dialer_, nullptr, nullptr,
                      bus_, "windows");
    Config c;
    c.Hosts[FQDN("peer1.example.")] = {MustParseAddr("100.64.0.1"), MustParseAddr("fd7a:115c:a1e0::1")};
    c.Hosts[FQDN("peer2.example.")] = {MustParseAddr("100.64.0.2")};
    c.Routes[FQDN("example.")] = {};
    ASSERT_TRUE(m_->Set(c).ok());
    auto f = vdtest::DNSFrontEnd::Start(m_);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    front_ = std::move(*f);
    port_ = std::to_string(front_->Port());
  }
  void TearDown() override {
    front_.reset();
    (void)m_->Down();  // nothing to report at the end of a test
    bus_->Close();
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<Manager> m_;
  std::unique_ptr<vdtest::DNSFrontEnd> front_;
  std::string port_;
};

TEST_F(DNSToolsTest, Dig) {
  const std::string dig = vdtest::FindTool("dig");
  if (dig.empty()) GTEST_SKIP() << "dig is not installed (bind9-dnsutils)";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"peer1.example", "A"}, "100.64.0.1\n"},
      {{"Peer1.Example.", "AAAA"}, "fd7a:115c:a1e0::1\n"},
      {{"+tcp", "peer2.example.", "A"}, "100.64.0.2\n"},
      {{"+tcp", "-x", "100.64.0.1"}, "peer1.example.\n"},
      {{"10-1-2-3-via-7", "AAAA"}, "fd7a:115c:a1e0:b1a:0:7:a01:203\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"@127.0.0.1", "-p", port_, "+short", "+tries=1", "+time=5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ToolOutput(dig, args), c.want) << c.args[0];
  }
  // A name missing under the local domain: NXDOMAIN over UDP and TCP.
  for (const char* transport : {"+notcp", "+tcp"}) {
    const std::string out =
        ToolOutput(dig, {"@127.0.0.1", "-p", port_, transport, "+tries=1", "+time=5", "missing.example", "A"});
    EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
    EXPECT_NE(out.find("example.\t\t10\tIN\tSOA\texample. example."), std::string::npos) << out;
  }
  // +keepopen: several queries over one connection.
  const int before = front_->TCPConnections();
  EXPECT_EQ(ToolOutput(dig, {"@127.0.0.1", "-p", port_, "+tcp", "+keepopen", "+short", "+tries=1", "+time=5", "peer1.example",
                      "A", "peer2.example", "A", "peer1.example", "AAAA"}),
            "100.64.0.1\n100.64.0.2\nfd7a:115c:a1e0::1\n");
  EXPECT_EQ(front_->TCPConnections(), before + 1);
}

TEST_F(DNSToolsTest, Kdig) {
  const std::string kdig = vdtest::FindTool("kdig");
  if (kdig.empty()) GTEST_SKIP() << "kdig is not installed (knot-dnsutils)";
  for (const char* transport : {"+notcp", "+tcp"}) {
    EXPECT_EQ(ToolOutput(kdig, {"@127.0.0.1", "-p", port_, transport, "+short", "+retry=0", "+time=5", "peer1.example.", "A"}),
              "100.64.0.1\n")
        << transport;
  }
  const int before = front_->TCPConnections();
  EXPECT_EQ(ToolOutput(kdig, {"@127.0.0.1", "-p", port_, "+tcp", "+keepopen", "+short", "+retry=0", "+time=5", "peer1.example.",
                       "A", "peer2.example.", "A", "velddns.localhost-veldrosin-daemon.", "AAAA"}),
            "100.64.0.1\n100.64.0.2\nfd7a:115c:a1e0::53\n");
  EXPECT_EQ(front_->TCPConnections(), before + 1);
}

}  // namespace
}  // namespace vd::dns
