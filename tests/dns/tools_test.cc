// dig and kdig against the DNS manager over UDP and TCP, through the
// loopback front end. Each skips with a message when its tool is missing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/dns/manager.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::dns {
namespace {

using platform::net::MustParseAddr;

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs the tool with its arguments (no shell) and returns what it printed
// on standard output, or nullopt when it could not run or failed.
std::optional<std::string> RunTool(const std::string& tool, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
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
  const std::string dig = FindTool("dig");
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
    std::optional<std::string> out = RunTool(dig, args);
    ASSERT_TRUE(out) << c.args[0];
    EXPECT_EQ(*out, c.want) << c.args[0];
  }
  // A name missing under the local domain: NXDOMAIN over UDP and TCP.
  for (const char* transport : {"+notcp", "+tcp"}) {
    std::optional<std::string> out =
        RunTool(dig, {"@127.0.0.1", "-p", port_, transport, "+tries=1", "+time=5", "missing.example", "A"});
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("status: NXDOMAIN"), std::string::npos) << *out;
    EXPECT_NE(out->find("example.\t\t10\tIN\tSOA\texample. example."), std::string::npos) << *out;
  }
  // +keepopen: several queries over one connection.
  const int before = front_->TCPConnections();
  std::optional<std::string> out = RunTool(dig, {"@127.0.0.1", "-p", port_, "+tcp", "+keepopen", "+short", "+tries=1",
                                             "+time=5", "peer1.example", "A", "peer2.example", "A", "peer1.example",
                                             "AAAA"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "100.64.0.1\n100.64.0.2\nfd7a:115c:a1e0::1\n");
  EXPECT_EQ(front_->TCPConnections(), before + 1);
}

TEST_F(DNSToolsTest, Kdig) {
  const std::string kdig = FindTool("kdig");
  if (kdig.empty()) GTEST_SKIP() << "kdig is not installed (knot-dnsutils)";
  for (const char* transport : {"+notcp", "+tcp"}) {
    std::optional<std::string> out =
        RunTool(kdig, {"@127.0.0.1", "-p", port_, transport, "+short", "+retry=0", "+time=5", "peer1.example.", "A"});
    ASSERT_TRUE(out) << transport;
    EXPECT_EQ(*out, "100.64.0.1\n") << transport;
  }
  const int before = front_->TCPConnections();
  std::optional<std::string> out =
      RunTool(kdig, {"@127.0.0.1", "-p", port_, "+tcp", "+keepopen", "+short", "+retry=0", "+time=5", "peer1.example.",
                 "A", "peer2.example.", "A", "velddns.localhost-veldrosin-daemon.", "AAAA"});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "100.64.0.1\n100.64.0.2\nfd7a:115c:a1e0::53\n");
  EXPECT_EQ(front_->TCPConnections(), before + 1);
}

}  // namespace
}  // namespace vd::dns
