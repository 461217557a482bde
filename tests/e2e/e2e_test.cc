// The whole node end to end: plov-veldrosin processes log in to a local
// veldnet (the test control server and the test relay as programs on free
// loopback ports) and are driven over their HTTP JSON API, through the
// faults a desktop machine meets: the control server or the relay
// restarting, and a node killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ipn/store/store.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "vdtest/dnsupstream/dnsupstream.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"
#include "tun_node.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};
constexpr std::string_view kDomain = "test.veldnet";


class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(net_.Start()); }

  std::unique_ptr<Sidecar> StartSidecar(const std::string& name) {
    Sidecar::Options o;
    o.name = name;
    auto s = net_.StartSidecar(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Logs s in as host name (with the network's auth key unless without_key)
  // and checks the answer; the login's answer.
  Value Login(Sidecar& s, bool without_key = false) {
    auto r = s.Call("/login", LoginBody(without_key ? "" : net_.auth_key(), s.name()));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return Value();
    EXPECT_TRUE(Flag(*r, "ok")) << s.name() << ": " << platform::json::Marshal(*r);
    EXPECT_TRUE(Flag(*r, "connected")) << s.name() << ": " << platform::json::Marshal(*r);
    return *r;
  }

  // Waits until s runs with every one of peers (host names) in its status;
  // the status.
  Value WaitForPeers(Sidecar& s, const std::vector<std::string>& peers) {
    Value st;
    const bool ok = s.WaitForStatus(
        [&](const Value& v) {
          if (!IsRunning(v)) return false;
          for (const auto& p : peers) {
            const Value* peer = FindPeer(v, p);
            if (!peer || Str(*peer, "IP").empty()) return false;
          }
          return true;
        },
        60 * Second, &st);
    EXPECT_TRUE(ok) << s.name() << " never ran with its peers: " << platform::json::Marshal(st);
    return st;
  }

  // Pings a peer: the answer's time, or nullopt (the test failed). A peer
  // shows in the status from its registration, but the transport knows it
  // (and answers "unknown peer" until then) only once its disco key, which
  // comes with its first map request, has reached this node: the ping waits
  // for that.
  std::optional<double> Ping(Sidecar& s, const std::string& target) {
    platform::Result<Value> r = platform::NewError("no ping sent");
    vdtest::Poll(
        [&] {
          r = s.Call("/ping", platform::Sprintf("{\"target\":%q}", target));
          return !r.ok() || Str(*r, "error") != "ping 失败：unknown peer";
        },
        30 * Second, std::chrono::milliseconds(50));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().Message();
      return std::nullopt;
    }
    EXPECT_TRUE(Flag(*r, "ok")) << platform::json::Marshal(*r);
    const Value* ms = r->Find("ms");
    EXPECT_NE(ms, nullptr) << platform::json::Marshal(*r);
    if (!ms) return std::nullopt;
    return ms->Double().value_or(0);
  }
  TempDir tmp_{"vd-e2e"};
  Veldnet net_{kPrograms, tmp_.path()};
};

// Whether text is an address inside 100.64.0.0/10.
bool InCGNAT(const std::string& text) {
  auto a = platform::net::ParseAddr(text);
  return a.ok() && platform::net::MustParsePrefix("100.64.0.0/10").Contains(*a);
}

TEST_F(E2ETest, NodesLogInMeetPingLookUpAndChooseAnExitNode) {
  std::vector<std::unique_ptr<Sidecar>> nodes;
  for (const char* name : {"desk-a", "desk-b", "desk-c"}) {
    nodes.push_back(StartSidecar(name));
    ASSERT_TRUE(nodes.back());
  }
  {  // the logins run side by side, as three desktops would
    std::vector<std::future<Value>> logins;
    for (auto& n : nodes) logins.push_back(std::async(std::launch::async, [&, s = n.get()] { return Login(*s); }));
    for (size_t i = 0; i < logins.size(); ++i) {
      Value r = logins[i].get();
      EXPECT_TRUE(InCGNAT(Str(r, "ip"))) << nodes[i]->name() << ": " << platform::json::Marshal(r);
    }
  }
  std::map<std::string, std::string> ip;  // host name to address
  for (auto& n : nodes) {
    std::vector<std::string> others = {net_.exit_node_name()};
    for (auto& o : nodes) {
      if (o != n) others.push_back(o->name());
    }
    Value st = WaitForPeers(*n, others);
    EXPECT_TRUE(Flag(st, "connected"));
    EXPECT_EQ(Str(st, "hostname"), n->name());
    EXPECT_EQ(Str(st, "dns_suffix"), kDomain);
    EXPECT_TRUE(InCGNAT(Str(st, "ip"))) << platform::json::Marshal(st);
    ip[n->name()] = Str(st, "ip");
    for (const auto& o : others) {
      const Value* p = FindPeer(st, o);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(InCGNAT(Str(*p, "IP"))) << platform::json::Marshal(*p);
      EXPECT_EQ(Str(*p, "DNSName"), o + "." + std::string(kDomain));
    }
  }
  ASSERT_EQ(ip.size(), 3u);
  Sidecar& a = *nodes[0];

  // A peer answers a ping, by address and by name, with a time.
  for (const std::string& target : {ip["desk-b"], std::string("desk-c")}) {
    SCOPED_TRACE(target);
    if (auto ms = Ping(a, target)) {
      EXPECT_GT(*ms, 0);
    }
  }

  // A peer's name, short or in full, resolves to its address.
  for (const auto& [host, want] : std::vector<std::pair<std::string, std::string>>{
           {"desk-b", ip["desk-b"]}, {"desk-c." + std::string(kDomain), ip["desk-c"]}}) {
    SCOPED_TRACE(host);
    auto r = a.Call("/lookup", platform::Sprintf("{\"host\":%q}", host));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(Flag(*r, "ok")) << platform::json::Marshal(*r);
    const Value* addrs = r->Find("addrs");
    ASSERT_NE(addrs, nullptr);
    ASSERT_FALSE(addrs->AsArray().empty()) << platform::json::Marshal(*r);
    EXPECT_EQ(addrs->AsArray().front().AsString(), want);
  }

  // The peer that offers itself becomes the exit node; a name nobody has is
  // refused and changes nothing.
  auto chosen = a.Call("/exit-node", platform::Sprintf("{\"target\":%q}", net_.exit_node_name()));
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_TRUE(Flag(*chosen, "ok")) << platform::json::Marshal(*chosen);
  Value st;
  EXPECT_TRUE(
      a.WaitForStatus([&](const Value& v) { return Str(v, "exit_node") == net_.exit_node_ip(); }, 30 * Second, &st))
      << platform::json::Marshal(st);
  EXPECT_TRUE(Flag(st, "exit_node_online")) << platform::json::Marshal(st);
  const Value* exit_peer = FindPeer(st, net_.exit_node_name());
  ASSERT_NE(exit_peer, nullptr);
  EXPECT_TRUE(Flag(*exit_peer, "IsExitNode"));
  auto unknown = a.Call("/exit-node", "{\"target\":\"nobody-here\"}");
  ASSERT_TRUE(unknown.ok()) << unknown.error().Message();
  EXPECT_FALSE(Flag(*unknown, "ok"));
  EXPECT_FALSE(Str(*unknown, "error").empty()) << platform::json::Marshal(*unknown);
  EXPECT_EQ(Str(a.Status(), "exit_node"), net_.exit_node_ip());

  // A node logged out and in again runs with its peers again.
  Sidecar& c = *nodes[2];
  auto out = c.Call("/logout", "{}");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(platform::json::Marshal(*out), "{\"ok\":true,\"state\":\"未启动\"}");
  EXPECT_EQ(Str(c.Status(), "backend_state"), "NoState");
  Login(c);
  WaitForPeers(c, {"desk-a", "desk-b"});
}

// A terminate signal while a login is under way: the login ends, the node
// is closed and the program ends with status 0.
TEST_F(E2ETest, TerminateDuringLoginEndsWithStatusZero) {
  auto s = StartSidecar("desk-term");
  ASSERT_TRUE(s);
  auto login =
      std::async(std::launch::async, [&] { return s->Call("/login", LoginBody(net_.auth_key(), "desk-term")); });
  // The control server has the node's register request: the login is past
  // its start and waits for the node to run.
  const std::regex registered("register desk-term\n");
  ASSERT_TRUE(Poll(
      [&] {
        return std::regex_search(net_.control().Out(), registered) ||
               login.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      60 * Second));
  if (!std::regex_search(net_.control().Out(), registered)) {
    auto r = login.get();
    FAIL() << "the login ended before it reached the control server: "
           << (r.ok() ? platform::json::Marshal(*r) : r.error().Message());
  }
  s->process().Signal(SIGTERM);
  EXPECT_EQ(s->process().Wait(), 0) << s->process().Err();
  (void)login.get();  // answered or cut off by the close; either is fine here
}

TEST_F(E2ETest, NodesStayRunningThroughAControlServerRestart) {
  auto a = StartSidecar("desk-a");
  auto b = StartSidecar("desk-b");
  ASSERT_TRUE(a && b);
  Login(*a);
  Login(*b);
  WaitForPeers(*a, {"desk-b"});
  WaitForPeers(*b, {"desk-a"});

  ASSERT_FALSE(net_.RestartControl());
  EXPECT_TRUE(IsRunning(a->Status()));
  EXPECT_TRUE(IsRunning(b->Status()));
  // The nodes poll the restarted server again: a node that logs in there
  // now reaches both.
  auto c = StartSidecar("desk-c");
  ASSERT_TRUE(c);
  Login(*c);
  WaitForPeers(*a, {"desk-b", "desk-c"});
  WaitForPeers(*b, {"desk-a", "desk-c"});
  WaitForPeers(*c, {"desk-a", "desk-b"});
}

TEST_F(E2ETest, PeersMeetAgainAfterARelayRestart) {
  auto a = StartSidecar("desk-a");
  auto b = StartSidecar("desk-b");
  ASSERT_TRUE(a && b);
  Login(*a);
  Login(*b);
  Value st = WaitForPeers(*a, {"desk-b"});
  const std::string b_ip = Str(*FindPeer(st, "desk-b"), "IP");
  // Both nodes keep a connection to their home relay.
  auto both_at_relay = [&] { return net_.RelayClients().size() >= 2; };
  ASSERT_TRUE(Poll(both_at_relay, 60 * Second)) << net_.relay().Out();
  const std::vector<std::string> before = net_.RelayClients();

  ASSERT_FALSE(net_.RestartRelay());
  ASSERT_TRUE(Poll(both_at_relay, 60 * Second)) << net_.relay().Out();
  EXPECT_EQ(net_.RelayClients(), before);
  if (auto ms = Ping(*a, b_ip)) {
    EXPECT_GT(*ms, 0);
  }
  EXPECT_TRUE(IsRunning(a->Status()));
  EXPECT_TRUE(IsRunning(b->Status()));
}

// A control server that comes back with a new key and without the network
// it had: every handshake of the node fails from then on while its backend
// still says Running, with the map it had. /status says so within a minute,
// in its error; its state stays the backend's.
TEST_F(E2ETest, StatusTellsOfAControlServerThatCameBackWithANewKey) {
  auto a = StartSidecar("desk-a");
  ASSERT_TRUE(a);
  Login(*a);
  Value st = WaitForPeers(*a, {net_.exit_node_name()});
  ASSERT_EQ(Str(st, "error"), "") << platform::json::Marshal(st);

  ASSERT_FALSE(net_.RestartControl(/*new_key=*/true));
  EXPECT_TRUE(a->WaitForStatus([](const Value& v) { return !Str(v, "error").empty(); }, 60 * Second, &st))
      << platform::json::Marshal(st);
  const std::string err = Str(st, "error");
  EXPECT_TRUE(err.starts_with("Unable to connect to the Veldrosin coordination server") ||
              err.starts_with("You are logged out. The last login error was: "))
      << platform::json::Marshal(st);
}

// Every login makes a profile, and its logout deletes the profile whole:
// after three of each the state keeps no entry and no folder of any of
// them (each login used to leave its serve entry and its data folder).
TEST_F(E2ETest, LogoutsLeaveNothingOfTheirProfiles) {
  auto a = StartSidecar("desk-a");
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Login(*a);
    WaitForPeers(*a, {net_.exit_node_name()});
    auto out = a->Call("/logout", "{}");
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(platform::json::Marshal(*out), "{\"ok\":true,\"state\":\"未启动\"}");
  }
  auto entries = store::ReadStateFile(a->dir() + "/veldrosind.state");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  for (const auto& [key, value] : *entries) {
    EXPECT_FALSE(key.starts_with("profile-") || key.starts_with("_serve/") || key.starts_with("_current"))
        << key << " = " << value;
  }
  if (entries->contains("_profiles")) {
    auto known = platform::json::Parse(entries->at("_profiles"));
    ASSERT_TRUE(known.ok()) << entries->at("_profiles");
    EXPECT_TRUE(known->IsNull() || known->AsObject().empty()) << entries->at("_profiles");
  }
  for (const char* folder : {"/profile-data", "/vka-profiles"}) {
    std::error_code ec;
    const std::string dir = a->dir() + folder;
    EXPECT_TRUE(!std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec)) << dir;
  }
}

// A node killed outright comes back from its state directory: a login
// without an auth key runs with the same address.
TEST_F(E2ETest, KilledNodeLogsInAgainFromItsStoredState) {
  auto a = StartSidecar("desk-a");
  ASSERT_TRUE(a);
  Login(*a);
  Value st;
  ASSERT_TRUE(a->WaitForStatus(IsRunning, 60 * Second, &st)) << platform::json::Marshal(st);
  const std::string ip = Str(st, "ip");
  a->process().Signal(SIGKILL);
  EXPECT_EQ(a->process().Wait(), 128 + SIGKILL);

  Sidecar::Options o;
  o.name = "desk-a";
  o.dir = a->dir();
  auto again = net_.StartSidecar(std::move(o));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  Value r = Login(**again, /*without_key=*/true);
  EXPECT_EQ(Str(r, "ip"), ip);
  ASSERT_TRUE((*again)->WaitForStatus(IsRunning, 60 * Second, &st)) << platform::json::Marshal(st);
  EXPECT_EQ(Str(st, "ip"), ip);
}

// The network's map names a global resolver (a scripted one on loopback
// that knows one outside name and answers NXDOMAIN to every other) and the
// node uses no exit node.
class GlobalResolverTest : public E2ETest {
 protected:
  void SetUp() override {
    upstream_.SetUDP({Reply::kNXDomain});
    upstream_.SetTCP({Reply::kNXDomain});
    upstream_.SetName("www.outside.example", {Reply::kAnswer});
    net_.SetResolvers({upstream_.AddrText()});
    E2ETest::SetUp();
  }
  ScriptedUpstream upstream_;
};

TEST_F(GlobalResolverTest, LookupOfAnOutsideNameGoesThroughTheMapsResolvers) {
  auto s = StartSidecar("desk-dns");
  ASSERT_TRUE(s);
  Login(*s);
  Value st = WaitForPeers(*s, {net_.exit_node_name()});
  EXPECT_EQ(Str(st, "exit_node"), "") << platform::json::Marshal(st);

  // 192.0.2.1 is what the scripted resolver answers: no other resolver of
  // the machine knows the name.
  auto r = s->Call("/lookup", "{\"host\":\"www.outside.example\"}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(platform::json::Marshal(*r), "{\"addrs\":[\"192.0.2.1\"],\"ok\":true}");
  const int asked = upstream_.UDPQueries() + upstream_.TCPQueries();
  EXPECT_GT(asked, 0);

  auto gone = s->Call("/lookup", "{\"host\":\"gone.outside.example\"}");
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_FALSE(Flag(*gone, "ok")) << platform::json::Marshal(*gone);
  EXPECT_EQ(Str(*gone, "error"), "veldnet DNS 查询 \"gone.outside.example\" 失败：lookup gone.outside.example: no such host")
      << platform::json::Marshal(*gone);
  EXPECT_GT(upstream_.UDPQueries() + upstream_.TCPQueries(), asked);
}

// A map without relay regions, in a network namespace of the test's own
// (root only; skipped with a message elsewhere): two sidecars log in and
// run, though no relay carries their first packets, and reach each other
// on their direct path.
TEST(E2ENetns, WithoutRelaysTwoSidecarsRunAndReachEachOther) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::string skip;
  std::thread body([&] {
    skip = EnterNamespaceWithDefaultRoute(platform::Sprintf("vdnr%d", getpid() % 100000), 84);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-norelay");
    Veldnet net(kPrograms, tmp.path());
    net.WithoutRelays();
    ASSERT_FALSE(net.Start());
    std::vector<std::unique_ptr<Sidecar>> nodes;
    for (const char* name : {"desk-a", "desk-b"}) {
      Sidecar::Options o;
      o.name = name;
      auto s = net.StartSidecar(std::move(o));
      ASSERT_TRUE(s.ok()) << s.error().Message();
      nodes.push_back(std::move(*s));
    }
    std::vector<std::future<platform::Result<Value>>> logins;
    for (auto& n : nodes) {
      logins.push_back(std::async(std::launch::async,
                                  [&, s = n.get()] { return s->Call("/login", LoginBody(net.auth_key(), s->name())); }));
    }
    std::vector<std::string> ips;
    for (size_t i = 0; i < logins.size(); ++i) {
      auto r = logins[i].get();
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_TRUE(Flag(*r, "ok")) << nodes[i]->name() << ": " << platform::json::Marshal(*r);
      EXPECT_TRUE(Flag(*r, "connected")) << nodes[i]->name() << ": " << platform::json::Marshal(*r);
      ips.push_back(Str(*r, "ip"));
    }
    ASSERT_EQ(ips.size(), 2u);
    auto ping = nodes[0]->Call("/ping", platform::Sprintf("{\"target\":%q}", ips[1]));
    ASSERT_TRUE(ping.ok()) << ping.error().Message();
    EXPECT_TRUE(Flag(*ping, "ok")) << platform::json::Marshal(*ping);
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace vd::vdtest
