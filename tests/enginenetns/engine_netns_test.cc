// Two packet engines, each in its own network namespace, joined by a veth
// pair: every ping kind the engine offers crosses the real WireGuard devices
// and peer transports and reports a latency, over real Linux TUN interfaces
// (the kernel answers ICMP) and over the engines' in-memory devices (the
// engine answers ICMP itself); and each WireGuard handshake carries the
// node's disco key to the other side's transport.
#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/wait/wait_until.h"

namespace vd {
namespace {

using platform::Sprintf;
using vdtest::EngineNamespaces;
using vdtest::EngineNode;

EngineNamespaces::Options options(const char* tag, int net, bool linuxTUN, bool respondToPing) {
  EngineNamespaces::Options o;
  o.tag = tag;
  o.net = net;
  o.linuxTUN = linuxTUN;
  o.respondToPing = respondToPing;
  return o;
}

std::string logs(EngineNamespaces& ns) { return "a:\n" + ns.a.log.All() + "b:\n" + ns.b.log.All(); }

int count(EngineNode& n, const std::string& part) {
  int c = 0;
  for (const std::string& l : n.log.Lines()) c += l.find(part) != std::string::npos;
  return c;
}

class EnginePingsNetns : public testing::TestWithParam<bool> {};

TEST_P(EnginePingsNetns, EveryKindReportsALatency) {
  const bool linuxTUN = GetParam();
  // In memory nothing but the engine can answer an echo request.
  EngineNamespaces ns(options("vdep", 92, linuxTUN, !linuxTUN));
  if (std::string why = ns.CannotRun(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(ns.Start());
  ASSERT_FALSE(ns.Connect()) << logs(ns);

  for (const char* kind : {"disco", "VDMP", "ICMP"}) {
    for (auto [from, to] : {std::pair{&ns.a, &ns.b}, std::pair{&ns.b, &ns.a}}) {
      SCOPED_TRACE(Sprintf("%s ping from %s", kind, from->ns));
      auto r = from->Ping(to->ip, kind);
      ASSERT_TRUE(r) << logs(ns);
      EXPECT_EQ(r->Err, "");
      EXPECT_GT(r->LatencySeconds, 0);
      EXPECT_LT(r->LatencySeconds, 5);
      EXPECT_EQ(r->NodeIP, to->ip.String());
      EXPECT_EQ(r->NodeName, to->ns);
      if (std::string(kind) == "disco") {
        // Straight over the veth pair, from the transport's own socket.
        EXPECT_EQ(r->Endpoint, Sprintf("%v:%d", to->underlay, to->transport().LocalPort()));
      }
    }
  }
  if (linuxTUN) {
    // The kernels' own traffic takes the tunnel too.
    vdtest::ToolResult r = ns.a.Exec({"ping", "-c", "2", "-i", "0.2", "-W", "5", ns.b.ip.String()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(LocalDevice, EnginePingsNetns, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "LinuxTUN" : "InMemory"; });

TEST(DiscoKeyAdvertisementNetns, EachHandshakeCarriesTheKeyToTheOtherTransport) {
  EngineNamespaces ns(options("vdea", 93, false, true));
  if (std::string why = ns.CannotRun(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(ns.Start());
  ASSERT_FALSE(ns.Connect()) << logs(ns);
  for (EngineNode* n : {&ns.a, &ns.b}) n->transport().SetDebugLoggingEnabled(true);
  // The transport's line for an advertisement that reached it, and the one
  // for an advertised key it took.
  auto received = [](EngineNode& from, const key::DiscoPublic& k) {
    return Sprintf("rozivodod: received disco key update %v from %v", k.ShortString(),
                   from.Self().get()->StableID.String());
  };
  auto updated = [](EngineNode& from, const key::DiscoPublic& k) {
    return Sprintf("rozivodod: updated disco key for peer %v to %v", from.nodeKey.Public().ShortString(),
                   k.ShortString());
  };
  const key::DiscoPublic keyA = ns.a.transport().DiscoPublicKey(), keyB = ns.b.transport().DiscoPublicKey();
  // Disco pings made the paths; without a handshake nothing is advertised.
  EXPECT_EQ(count(ns.b, received(ns.a, keyA)), 0);
  EXPECT_EQ(count(ns.a, received(ns.b, keyB)), 0);

  // The first packet brings the first handshake, after which each side
  // advertises its key and the other's transport takes it as advertised.
  ASSERT_TRUE(ns.a.Ping(ns.b.ip, "VDMP")) << logs(ns);
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    return count(ns.b, updated(ns.a, keyA)) == 1 && count(ns.a, updated(ns.b, keyB)) == 1;
  })) << logs(ns);
  EXPECT_EQ(count(ns.b, received(ns.a, keyA)), 1);
  EXPECT_EQ(count(ns.a, received(ns.b, keyB)), 1);

  // a takes a new disco key that b's map does not know, and b forgets its
  // WireGuard session with a: b's next packet brings a new handshake (b
  // starts it: b would refuse a second initiation from a this soon as a
  // replay), after which b's transport learns a's new key, and b's own,
  // unchanged, reaches a a second time.
  ns.a.transport().RotateDiscoKey();
  const key::DiscoPublic keyA2 = ns.a.transport().DiscoPublicKey();
  wgengine::EngineTestPeer::device(*ns.b.engine).RemovePeer(wgengine::noiseKey(ns.a.nodeKey.Public()));
  ASSERT_TRUE(ns.b.Ping(ns.a.ip, "VDMP")) << logs(ns);
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    return count(ns.b, updated(ns.a, keyA2)) == 1 && count(ns.a, received(ns.b, keyB)) == 2;
  })) << logs(ns);
  EXPECT_EQ(count(ns.a, updated(ns.b, keyB)), 1);

  // Sealed to a's new key, b's disco pings reach a again.
  auto r = ns.b.Ping(ns.a.ip, "disco");
  ASSERT_TRUE(r) << logs(ns);
  EXPECT_EQ(r->Err, "");
}

}  // namespace
}  // namespace vd
