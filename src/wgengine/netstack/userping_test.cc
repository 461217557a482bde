// Echo requests toward subnets answered by proxy: which requests qualify,
// the replies, the bound of 20, failures, and the platforms' ping commands
// over a fake process runner.
#include "wgengine/netstack/userping.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "envknob/envknob.h"
#include "net/packet/header.h"
#include "net/vdtun/wrapper_testing.h"
#include "platform/chan/event.h"
#include "proxymap/proxymap.h"
#include "util/clientmetric/clientmetric.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/one_packet_testing.h"

namespace vd::netstack {
namespace {

using filter::Response;
using platform::Error;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;
using namespace vdtun::testing;

// An address behind the node: outside the Veldrosin ranges, so ShouldHandlePing claims it whenever
// subnets are processed.
const Addr kSubnet = MustParseAddr("192.168.7.9");
const Addr kSubnet6 = MustParseAddr("2001:db8::9");
const Addr kVia = MustParseAddr("fd7a:115c:a1e0:b1a:0:7:c0a8:709");

// Gives a non-null T* for the Create arguments that need no real object here. It is the address of
// one static byte per T, with no T behind it, so nothing may be read or called through it.
template <class T>
T* Held() {
  static char b;
  return reinterpret_cast<T*>(&b);
}

// Reads the counter that ShouldHandlePing raises when it refuses a 4via6 target. The counter
// outlives a Fixture, so callers compare a value taken before with one taken after. If the name is
// not registered the result is -1 both times, the difference is 0, and the cases that expect 1
// fail.
int64_t ViaDropped() {
  for (clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == "netstack_via_host_scoped_dropped") return m->Value();
  }
  return -1;
}

// The body starts after type, code and checksum: by default identifier 7, sequence number 3, then
// the data "hey".
std::vector<uint8_t> EchoRequest6(Addr src, Addr dst, std::vector<uint8_t> body = {0, 7, 0, 3, 'h', 'e', 'y'}) {
  packet::ICMP6Header h;
  // 0xabcde fills all 20 bits of the flow label, so the complement in the reply shows in each
  // digit: 0x54321.
  h.IP6Header = packet::IP6Header(ipproto::ICMPv6, 0xabcde, src, dst);
  h.Type = packet::ICMP6Type::EchoRequest;
  return packet::Generate(h, body);
}

// The caller supplies identifier and sequence number as the first four bytes of body, and may cut
// them short: {0, 1} leaves a 6-byte ICMP message, less than the 8 bytes of an echo header.
std::vector<uint8_t> EchoRequest4Body(Addr src, Addr dst, std::vector<uint8_t> body) {
  packet::ICMP4Header h;
  h.IP4Header = packet::IP4Header(ipproto::ICMPv4, 0x1234, src, dst);
  h.Type = packet::ICMP4Type::EchoRequest;
  return packet::Generate(h, body);
}

// A proxy ping that records its calls and answers as told: at once, after
// the gate opens, or after moving the fake clock on.
struct FakePinger {
  platform::Mutex mu;
  std::vector<Addr> calls GUARDED_BY(mu);
  Error answer GUARDED_BY(mu);
  // How far the fake clock moves before the answer is returned; zero leaves it alone.
  platform::Duration takes GUARDED_BY(mu);
  // Not owned. While set, each call waits here until the event fires or the instance's context
  // ends.
  platform::Event* gate GUARDED_BY(mu) = nullptr;
  // Must be the clock the Impl under test was created with, or the durations it measures would not
  // follow takes.
  std::shared_ptr<vdtest::FakeClock> clock;

  // The function keeps a pointer to this pinger, so the pinger has to outlive the Impl that calls
  // it.
  UserPingFunc Func() {
    return [this](const platform::Context& ctx, const Addr& ip, platform::Duration timeout) {
      EXPECT_EQ(timeout, 3 * platform::Second);
      platform::Event* g;
      Error a;
      platform::Duration d;
      {
        // The settings are copied out and the lock dropped before the wait. Waiting with it held
        // would block Calls() and the other pings, and twenty could never be inside at once.
        platform::MutexLock l(mu);
        calls.push_back(ip);
        g = gate;
        a = answer;
        d = takes;
      }
      if (g) platform::Select(platform::OnEvent(*g), platform::OnEvent(ctx.Done()));
      // A closed instance wins over the configured answer, even when the gate opened too. UserPing
      // then finds ctx_.Err() set and logs nothing.
      if (ctx.Err()) return ctx.Err();
      // UserPing reads the clock before and after this call, so the duration it measures is
      // exactly d.
      if (d > platform::Duration()) clock->Advance(d);
      return a;
    };
  }
  size_t Calls() {
    platform::MutexLock l(mu);
    return calls.size();
  }
};

// An Impl over a fake tunnel device, fake clock and fake pinger, started and ready for packets. lb
// is the backend given to Start, and may be null; subnets becomes ProcessSubnets.
struct Fixture {
  explicit Fixture(std::shared_ptr<const Backend> lb = nullptr, bool subnets = true) {
    // The default member initializers have already run when this body starts, so clock is set, and
    // it is in place before a ping can begin.
    pinger.clock = clock;
    CreateArgs a;
    a.Logf = log.Logf();
    a.Tundev = w.w.get();
    a.Engine = Held<wgengine::Engine>();
    a.MagicConn = Held<rozivodod::Conn>();
    a.Dialer = Held<vddial::Dialer>();
    a.ProxyMapper = &pm;
    a.ProcessLocalIPs = true;
    a.ProcessSubnets = subnets;
    a.Clock = vdtime::DefaultClock(clock);
    a.SendOutboundUserPing = pinger.Func();
    auto r = Impl::Create(a);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    ns = std::move(*r);
    veldcfg::Node self;
    self.Addresses = {MustParsePrefix("100.64.0.1/32"), MustParsePrefix("fd7a:115c:a1e0::1/128")};
    netmap::NetworkMap nm;
    nm.SelfNode = platform::json::NewView(std::move(self));
    ns->Addresses().UpdateNetstackIPs(&nm);
    EXPECT_FALSE(ns->Start(std::move(lb)));
    w.w->Start();
  }
  // Close waits for running pings, which use pinger, log and w, so it must finish before the
  // members go. It also runs after a test that has already called Close itself.
  ~Fixture() { (void)ns->Close(); }

  // A packet arriving from WireGuard; a proxy reply to it is queued toward the peer and read with
  // NextToPeer.
  Response In(std::vector<uint8_t> pkt) { return testing::InjectOne(*ns, *w.w, std::move(pkt)); }
  // A packet from the host's side; a proxy reply to it is written to the device, not queued toward
  // WireGuard.
  Response Local(std::vector<uint8_t> pkt) { return testing::HandleLocalOne(*ns, *w.w, std::move(pkt)); }
  // The count goes up before the background task is started and down after UserPing returns. Once
  // it is back at 0, replies have been injected and log lines written.
  bool PingsDone() {
    return vdtest::WaitUntil([&] { return ns->UserPingsRunning() == 0; });
  }
  // The next packet queued toward WireGuard.
  std::vector<uint8_t> NextToPeer() {
    std::vector<uint8_t> out;
    EXPECT_GT(w.ReadInjected(&out).n, 0);
    return out;
  }
  // Whether nothing was queued toward WireGuard: a marker queued now is
  // the next packet read.
  bool NothingToPeer() {
    // Meaningful only after PingsDone, since a ping still running could queue its reply behind the
    // marker. On success the marker is consumed and the queue is empty again.
    const std::vector<uint8_t> marker = Transport(ipproto::UDP, kSelf4, 1, kPeer4, 2);
    EXPECT_FALSE(w.w->TryInjectOutbound(marker));
    return NextToPeer() == marker;
  }

  vdtest::LogLines log;
  WrapperFixture w;
  proxymap::Mapper pm;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  FakePinger pinger;
  // Declared last so that it is destroyed first, while the wrapper, clock and pinger it refers to
  // still exist.
  std::unique_ptr<Impl> ns;
};

TEST(UserPing, WindowsOutputLines) {
  const Addr target = MustParseAddr("192.168.1.5");
  struct Case {
    std::string name;
    std::string out;
    // Items are counted after the marker. "bytes=32 time<1ms TTL=64" gives 1, then 2 for the '<',
    // then 3: a reply. "<x bytes=32 TTL=64" gives 2, because a '<' counts only when the count is
    // exactly 1.
    bool want;
  } cases[] = {
      {"a reply", "Reply from 192.168.1.5: bytes=32 time=21ms TTL=64", true},
      {"a reply under a millisecond", "Reply from 192.168.1.5: bytes=32 time<1ms TTL=64", true},
      {"the whole output, CRLF",
       "\r\nPinging 192.168.1.5 with 32 bytes of data:\r\nReply from 192.168.1.5: bytes=32 time=2ms TTL=128\r\n\r\n"
       "Ping statistics for 192.168.1.5:\r\n    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n",
       true},
      {"the target unreachable", "Reply from 192.168.1.5: Destination host unreachable.", false},
      {"a router reports the target unreachable",
       "Pinging 192.168.1.5 with 32 bytes of data:\nReply from 192.168.1.1: Destination host unreachable.\n"
       "Reply from 192.168.1.1: bytes=32 time=1ms TTL=64",
       false},
      {"only a time item, as for IPv6 targets", "Reply from 192.168.1.5: time<1ms", false},
      {"a time out", "Request timed out.", false},
      {"a '<' before any '=' does not count", "Reply from 192.168.1.5: <x bytes=32 TTL=64", false},
      {"another address that ends the same", "Reply from 10.192.168.1.5: bytes=32 time=2ms TTL=64", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsPingOutputIsSuccess(target, c.out), c.want) << c.name;
}

// The platforms' commands and how their ends are read, over a fake runner.
TEST(UserPing, PlatformCommands) {
  using platform::exec::Output;
  const Addr target = MustParseAddr("192.168.1.5");
  const std::string reply = "Reply from 192.168.1.5: bytes=32 time=2ms TTL=64\r\n";
  const std::string unreachable = "Reply from 192.168.1.5: Destination host unreachable.\r\n";
  // The runner's own error, for a program that never ran; it must come back unchanged, unlike an
  // exit status.
  const Error cannot = platform::NewError("exec: /usr/bin/ping: permission denied");
  // A run that ended by itself: code 0 leaves StatusError empty, and 1 turns into "exit status 1".
  auto exited = [](int code, std::string out) {
    Output o;
    o.Exited = true;
    o.ExitCode = code;
    o.Combined = std::move(out);
    return platform::Result<Output>(o);
  };
  struct Case {
    std::string name;
    bool windows;
    platform::Result<Output> ran;
    std::string want;  // "<nil>": success
  } cases[] = {
      {"windows, a reply", true, exited(0, reply), "<nil>"},
      {"windows, exit 0 without a reply", true, exited(0, unreachable), "unsuccessful ICMP reply received"},
      {"windows, exit 1", true, exited(1, "Request timed out.\r\n"), "exit status 1"},
      {"windows, cannot start", true, cannot, cannot.Message()},
      {"linux, exit 0", false, exited(0, "1 packets transmitted, 1 received"), "<nil>"},
      {"linux, exit 0 whatever it prints", false, exited(0, unreachable), "<nil>"},
      {"linux, exit 1", false, exited(1, "1 packets transmitted, 0 received"), "exit status 1"},
      {"linux, cannot start", false, cannot, cannot.Message()},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    std::string path;
    // Stands in for the process runner: it keeps the command for the checks below and returns the
    // case's result without starting anything.
    const platform::exec::Runner run = [&](const platform::Context&, const platform::exec::Command& cmd) {
      args = cmd.Args;
      path = cmd.Path;
      return c.ran;
    };
    const Error err = c.windows ? windowsSendOutboundUserPing(run, platform::Background(), target)
                                : linuxSendOutboundUserPing(run, platform::Background(), target);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // The same letters differ by platform. On Windows "-n 1" is the number of requests and "-w
    // 3000" is in milliseconds; on Linux "-n" asks for numeric output, "-c 1" is the number and
    // "-W 3" is in seconds. Both wait three seconds.
    const std::vector<std::string> want_args =
        c.windows ? std::vector<std::string>{"ping", "-n", "1", "-w", "3000", "192.168.1.5"}
                  : std::vector<std::string>{"ping", "-n", "-c", "1", "-W", "3", "192.168.1.5"};
    EXPECT_EQ(args, want_args) << c.name;
    // The path comes from the real LookSystemPath, even with a fake runner, so this test needs a
    // ping program on the machine.
    EXPECT_TRUE(path.starts_with("/") && path.ends_with("/ping")) << path;
  }
  // The address goes out without its zone.
  std::vector<std::string> args;
  const platform::exec::Runner run = [&](const platform::Context&, const platform::exec::Command& cmd) {
    args = cmd.Args;
    return exited(0, "");
  };
  EXPECT_FALSE(linuxSendOutboundUserPing(run, platform::Background(), MustParseAddr("fe80::1%eth0")));
  EXPECT_EQ(args.back(), "fe80::1");
  // PingTarget refuses the address first, so the runner is not reached.
  EXPECT_EQ(linuxSendOutboundUserPing(run, platform::Background(), Addr()).Message(), "ping: invalid address");
}

// The platform's own form runs the real program: loopback answers.
TEST(UserPing, ThePlatformsPingAnswersForLoopback) {
  // Without the program RunPing fails at the lookup, which would say nothing about the ping
  // itself.
  if (!platform::exec::LookSystemPath("ping").ok()) GTEST_SKIP() << "no ping program";
  EXPECT_FALSE(sendOutboundUserPing(platform::Background(), MustParseAddr("127.0.0.1"), 3 * platform::Second));
}

TEST(UserPing, WhichEchoRequestsAreAnsweredByProxy) {
  auto forwarding = std::make_shared<Backend>();
  forwarding->ShouldHandleViaIP = [](const Addr&) { return true; };
  forwarding->ShouldForwardToVia = [](const Addr& a) { return a == kVia; };
  // ShouldForwardToVia stays empty here. ShouldHandlePing checks that it is set before calling it,
  // so a missing hook means the same as a refusal.
  auto not_forwarding = std::make_shared<Backend>();
  not_forwarding->ShouldHandleViaIP = [](const Addr&) { return true; };

  std::vector<uint8_t> code1 = EchoRequest4(kPeer4, kSubnet);
  // The IPv4 header takes bytes 0 to 19, so the ICMP type is byte 20 and the code byte 21. An echo
  // request has code 0.
  code1[21] = 1;
  // ICMPv4 inside IPv6 is no echo request of either family.
  const std::vector<uint8_t> v4_in_v6 = packet::Generate(packet::IP6Header(ipproto::ICMPv4, 0, kPeer6, kSubnet6),
                                                         std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string name;
    std::vector<uint8_t> pkt;
    std::shared_ptr<const Backend> lb;
    bool subnets;
    bool want;
    // The address to ping, which for a 4via6 request is the unmapped IPv4 target and not the
    // packet's destination.
    Addr want_ip;
    // The 4via6 branch comes before the look at process_subnets_, so a refusal is counted with
    // subnets off as well.
    int via_dropped;
  } cases[] = {
      {"IPv4 subnet", EchoRequest4(kPeer4, kSubnet), nullptr, true, true, kSubnet, 0},
      {"IPv6 subnet", EchoRequest6(kPeer6, kSubnet6), nullptr, true, true, kSubnet6, 0},
      {"subnets not processed", EchoRequest4(kPeer4, kSubnet), nullptr, false, false, Addr(), 0},
      {"the node's address", EchoRequest4(kPeer4, kSelf4), nullptr, true, false, Addr(), 0},
      {"another node's address", EchoRequest6(kPeer6, kPeer6), nullptr, true, false, Addr(), 0},
      {"the service address", EchoRequest4(kPeer4, MustParseAddr("100.100.100.100")), nullptr, true, false, Addr(), 0},
      {"not ICMP", Transport(ipproto::UDP, kPeer4, 1, kSubnet, 2), nullptr, true, false, Addr(), 0},
      {"code 1", code1, nullptr, true, false, Addr(), 0},
      {"a short ICMP header", EchoRequest4Body(kPeer4, kSubnet, {0, 1}), nullptr, true, false, Addr(), 0},
      {"ICMPv4 inside IPv6", v4_in_v6, nullptr, true, false, Addr(), 0},
      {"4via6 the backend forwards", EchoRequest6(kSelf6, kVia), forwarding, true, true, kSubnet, 0},
      {"4via6 the backend does not forward", EchoRequest6(kSelf6, kVia), not_forwarding, true, false, Addr(), 1},
      {"4via6 without a backend", EchoRequest6(kSelf6, kVia), nullptr, true, false, Addr(), 1},
      {"4via6 with subnets off", EchoRequest6(kSelf6, kVia), nullptr, false, false, Addr(), 1},
  };
  for (Case& c : cases) {
    Fixture f(c.lb, c.subnets);
    const int64_t before = ViaDropped();
    packet::Parsed p;
    p.Decode(c.pkt);
    // Asked directly, without injecting the packet, so no ping is started and only the decision is
    // tested.
    const auto [ip, ok] = f.ns->ShouldHandlePing(p);
    EXPECT_EQ(ok, c.want) << c.name;
    EXPECT_EQ(ip, c.want_ip) << c.name;
    EXPECT_EQ(ViaDropped() - before, c.via_dropped) << c.name;
  }
}

// The reply toward the peer: addresses swapped, echo reply, identification
// or flow label complemented, the request's payload, checksums that hold.
TEST(UserPing, RepliesTowardThePeer) {
  struct Case {
    std::string name;
    std::vector<uint8_t> req;
    Addr ping;
  } cases[] = {
      {"IPv4", EchoRequest4Body(kPeer4, kSubnet, {0, 42, 0, 1, 'd', 'a', 't', 'a'}), kSubnet},
      {"IPv6", EchoRequest6(kPeer6, kSubnet6), kSubnet6},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The request is claimed and goes no further; the reply comes later, from the background task.
    EXPECT_EQ(f.In(c.req), Response::DropSilently);
    const std::vector<uint8_t> reply = f.NextToPeer();
    {
      platform::MutexLock l(f.pinger.mu);
      EXPECT_EQ(f.pinger.calls, std::vector<Addr>{c.ping});
    }
    packet::Parsed q, r;
    std::vector<uint8_t> req = c.req, rep = reply;
    q.Decode(req);
    r.Decode(rep);
    EXPECT_EQ(r.Src, q.Dst);
    EXPECT_EQ(r.Dst, q.Src);
    EXPECT_TRUE(r.IsEchoResponse());
    // The request's offset fits the reply too, as both carry an IP header of the same length.
    EXPECT_EQ(rep[q.TransportOffset() + 1], 0);  // code
    EXPECT_TRUE(std::equal(q.Payload().begin(), q.Payload().end(), r.Payload().begin(), r.Payload().end()));
    if (q.IPVersion == 4) {
      // For example 0x1234 in the request becomes 0xedcb in the reply.
      EXPECT_EQ(r.IP4Header().IPID, static_cast<uint16_t>(~q.IP4Header().IPID));
      // An Internet checksum taken over data that includes its own correct checksum field comes
      // out as 0. The IPv4 header and the ICMPv4 message each have one.
      EXPECT_EQ(packet::Checksum(std::span(rep).first(20)), 0);
      EXPECT_EQ(packet::Checksum(std::span(rep).subspan(20)), 0);
    } else {
      EXPECT_EQ(r.IP6Header().IPID, (~q.IP6Header().IPID) & 0xfffffu);
      // ICMPv6 also sums a pseudo-header with the addresses, so the ICMP bytes alone would not
      // come out as 0.
      EXPECT_EQ(TransportChecksum(rep), 0);
    }
    EXPECT_TRUE(f.PingsDone());
  }
}

// The cases sit on both sides of kUserPingQuickFailure: 499 ms is below 500 ms and logged, while 3
// s counts as a target that did not answer.
TEST(UserPing, FailuresSendNothing) {
  struct Case {
    std::string name;
    platform::Duration takes;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"a failure at once is logged", platform::Duration(), {"exec ping of 192.168.7.9 failed in 0s: exit status 2"}},
      {"just under 500 ms", 499 * platform::Millisecond, {"exec ping of 192.168.7.9 failed in 499ms: exit status 2"}},
      {"a time-out after 3 s is not", 3 * platform::Second, {}},
  };
  for (Case& c : cases) {
    Fixture f;
    {
      platform::MutexLock l(f.pinger.mu);
      f.pinger.answer = platform::NewError("exit status 2");
      f.pinger.takes = c.takes;
    }
    EXPECT_EQ(f.In(EchoRequest4(kPeer4, kSubnet)), Response::DropSilently) << c.name;
    EXPECT_TRUE(f.PingsDone()) << c.name;
    // Checked after PingsDone, so a reply sent by mistake would already be ahead of the marker.
    EXPECT_TRUE(f.NothingToPeer()) << c.name;
    std::vector<std::string> lines;
    for (const std::string& l : f.log.Lines()) {
      if (l.starts_with("exec ping")) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.want_lines) << c.name;
  }
}

// Twenty proxy pings run at once; a 21st request gets no answer and no log
// line, and a slot given back serves the next request.
TEST(UserPing, TwentyAtOnce) {
  Fixture f;
  platform::Event gate;
  {
    platform::MutexLock l(f.pinger.mu);
    f.pinger.gate = &gate;
  }
  for (int i = 0; i < kMaxUserPings; i++) {
    // The last body byte numbers the request. The reply carries the same payload, so its last byte
    // tells which request it answers.
    EXPECT_EQ(f.In(EchoRequest4Body(kPeer4, kSubnet, {0, 1, 0, static_cast<uint8_t>(i)})), Response::DropSilently);
  }
  // Waits until all twenty are held at the gate, so no slot can come free before the next request.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.pinger.Calls() == kMaxUserPings; }));
  const size_t lines = f.log.Lines().size();
  // Still dropped silently: the request is claimed before StartUserPing finds the bound reached,
  // so the peer sees just silence.
  EXPECT_EQ(f.In(EchoRequest4Body(kPeer4, kSubnet, {0, 1, 0, 99})), Response::DropSilently);
  EXPECT_EQ(f.ns->UserPingsRunning(), kMaxUserPings);
  EXPECT_EQ(f.log.Lines().size(), lines);

  // The gate stays open from here on, so the request numbered 100 passes it at once.
  gate.Set();
  // A set, because the pings finish in no fixed order; twenty distinct values mean that each
  // request was answered once.
  std::set<uint8_t> answered;
  for (int i = 0; i < kMaxUserPings; i++) {
    std::vector<uint8_t> r = f.NextToPeer();
    answered.insert(r.back());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kMaxUserPings));
  EXPECT_FALSE(answered.contains(99));
  // A reply is queued before its slot is given back, so having read twenty replies does not yet
  // mean that a slot is free.
  ASSERT_TRUE(f.PingsDone());
  // Still twenty calls: the request beyond the bound was discarded, not kept for later.
  EXPECT_EQ(f.pinger.Calls(), static_cast<size_t>(kMaxUserPings));
  EXPECT_TRUE(f.NothingToPeer());

  EXPECT_EQ(f.In(EchoRequest4Body(kPeer4, kSubnet, {0, 1, 0, 100})), Response::DropSilently);
  EXPECT_EQ(f.NextToPeer().back(), 100);
}

// A 4via6 echo request from the host's side: answered toward the host when
// the backend forwards its target; otherwise counted and given to the stack.
TEST(UserPing, ViaRequestsFromTheHost) {
  auto lb = std::make_shared<Backend>();
  lb->ShouldHandleViaIP = [](const Addr& a) { return a == kVia; };
  lb->ShouldForwardToVia = [](const Addr& a) { return a == kVia; };
  {
    Fixture f(lb);
    const std::vector<uint8_t> req = EchoRequest6(kSelf6, kVia);
    EXPECT_EQ(f.Local(req), Response::DropSilently);
    EXPECT_TRUE(
        f.log.Has("netstack: handling local 4via6 ping: dst=fd7a:115c:a1e0:b1a:0:7:c0a8:709 pingIP=192.168.7.9"))
        << f.log.All();
    // The ping runs in the background, so the write to the device has to be waited for.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return f.w.dev->Written().size() == 1; }));
    std::vector<uint8_t> reply = f.w.dev->Written()[0];
    packet::Parsed r;
    r.Decode(reply);
    EXPECT_TRUE(r.IsEchoResponse());
    EXPECT_EQ(r.Src.Address(), kVia);
    EXPECT_EQ(r.Dst.Address(), kSelf6);
    platform::MutexLock l(f.pinger.mu);
    EXPECT_EQ(f.pinger.calls, std::vector<Addr>{kSubnet});
  }
  auto no_forward = std::make_shared<Backend>();
  no_forward->ShouldHandleViaIP = lb->ShouldHandleViaIP;
  // The refusal has to be the same from either side: one count, no ping and no ping log line.
  for (bool from_host : {true, false}) {
    Fixture f(no_forward);
    const int64_t before = ViaDropped();
    const std::vector<uint8_t> req = from_host ? EchoRequest6(kSelf6, kVia) : EchoRequest6(kPeer6, kVia);
    // Taken by the stack (which serves the 4via6 address) either way.
    EXPECT_EQ(from_host ? f.Local(req) : f.In(req), Response::DropSilently);
    EXPECT_EQ(ViaDropped() - before, 1);
    EXPECT_EQ(f.pinger.Calls(), 0u);
    EXPECT_FALSE(f.log.Has("4via6 ping"));
  }
}

TEST(UserPing, CloseEndsRunningPings) {
  Fixture f;
  // Never set, so the pings can end only through the instance's context.
  platform::Event never;
  {
    platform::MutexLock l(f.pinger.mu);
    f.pinger.gate = &never;
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(f.In(EchoRequest4(kPeer4, kSubnet)), Response::DropSilently);
  // Close must meet pings that are already inside the pinger; otherwise it could return without
  // having ended one.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return f.pinger.Calls() == 3; }));
  EXPECT_FALSE(f.ns->Close());  // returns once the pings, ended by the instance's context, are done
  EXPECT_EQ(f.ns->UserPingsRunning(), 0);
  // The clock did not move, so 0 s would count as a quick failure; the ended context is what keeps
  // the line out.
  EXPECT_FALSE(f.log.Has("exec ping of"));
  // After Close no ping starts.
  EXPECT_EQ(f.In(EchoRequest4(kPeer4, kSubnet)), Response::DropSilently);
  // StartUserPing returns early once pings_closed_ is set, though the packet is still dropped
  // silently.
  EXPECT_EQ(f.pinger.Calls(), 3u);
}

TEST(UserPing, DebugLineAndInjectionErrors) {
  envknob::Setenv("VD_DEBUG_NETSTACK", "true");
  {
    Fixture f;
    EXPECT_EQ(f.In(EchoRequest4(kPeer4, kSubnet)), Response::DropSilently);
    (void)f.NextToPeer();
    // The line is logged before the reply is injected, so it is there once the reply has been
    // read. It says 0s because the fake clock stands still.
    EXPECT_TRUE(f.log.Has("exec pinged 192.168.7.9 in 0s")) << f.log.All();
  }
  envknob::Setenv("VD_DEBUG_NETSTACK", "");
  Fixture f;
  // A request whose reply is too big to inject.
  EXPECT_EQ(f.In(EchoRequest4Body(kPeer4, kSubnet, std::vector<uint8_t>(2000, 'x'))), Response::DropSilently);
  // The ping itself succeeds. The reply repeats the 2000-byte body, the tunnel device refuses it,
  // and UserPing logs that error and still gives the slot back.
  ASSERT_TRUE(f.PingsDone());
  EXPECT_TRUE(f.log.Has("InjectOutbound ping response: packet too big")) << f.log.All();
  EXPECT_FALSE(f.log.Has("exec pinged"));
}

}  // namespace
}  // namespace vd::netstack
