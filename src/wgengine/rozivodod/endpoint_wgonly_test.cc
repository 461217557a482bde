// A WireGuard-only endpoint's ping passes through a fake pinger on a fake
// clock: which candidates are echoed, what each answer or failure leaves,
// and the address the next send picks from them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/errors.h"
#include "vdtest/clock/fake_clock.h"
#include "wgengine/rozivodod/endpoint.h"

namespace vd::rozivodod {
namespace {

using platform::Millisecond;
using platform::Second;
using platform::net::MustParseAddrPort;

const AddrPort V4 = MustParseAddrPort("192.0.2.1:51820");
const AddrPort V6 = MustParseAddrPort("[2001:db8::1]:51820");

// Answers each address with its scripted round trip or error; an address
// without a script gets "no reply". Records each echo and its deadline.
class fakePinger final : public echoPinger {
 public:
  platform::Result<Duration> echo(const platform::Context& ctx, const platform::net::Addr& ip) override {
    platform::MutexLock l(mu);
    asked.push_back(ip);
    deadlines.push_back(ctx.Deadline());
    if (auto it = rtts.find(ip); it != rtts.end()) return it->second;
    if (auto it = errors.find(ip); it != errors.end()) return platform::NewError(it->second);
    return platform::NewError("no reply");
  }
  platform::Mutex mu;
  std::map<platform::net::Addr, Duration> rtts;
  std::map<platform::net::Addr, std::string> errors;
  std::vector<platform::net::Addr> asked GUARDED_BY(mu);
  std::vector<std::optional<Time>> deadlines GUARDED_BY(mu);
};

struct wgEndpoint {
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<fakePinger> pinger = std::make_shared<fakePinger>();
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> lines;
  endpointPtr ep;

  explicit wgEndpoint(bool withPinger = true) {
    endpointOptions o;
    o.nodeID = veldcfg::NodeID(9);
    o.publicKey = key::NewNode().Public();
    o.isWireguardOnly = true;
    o.clock = vdtime::DefaultClock(clock);
    o.runTask = [this](std::function<void()> f) { tasks.push_back(std::move(f)); };
    o.logf = logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); });
    if (withPinger) o.pinger = pinger;
    ep = std::make_shared<endpoint>(std::move(o));
  }
  void setMap(std::vector<AddrPort> eps) {
    veldcfg::Node n;
    n.Key = ep->publicKey;
    n.rare.mut().IsWireGuardOnly = true;
    n.Endpoints = platform::json::List<AddrPort>(std::move(eps));
    ep->updateFromNode(&n, false);
  }
  // Sends one batch (a bare endpoint has no transport: the send itself
  // fails once the endpoint decided) and returns the echo tasks it queued.
  size_t send() {
    (void)ep->send(0, {}, 0, false);
    return tasks.size();
  }
  void runTasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  int count(std::string_view s) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
};

TEST(EndpointWireGuardOnly, PingPassThroughThePinger) {
  const struct Case {
    const char* name;
    std::map<platform::net::Addr, Duration> rtts;
    std::map<platform::net::Addr, std::string> errors;
    bool dropV4First;  // the IPv4 candidate leaves the map while its echo is in flight
    AddrPort wantNext;
    int wantPongsV4, wantPongsV6;
    std::string_view wantLine;
  } cases[] = {
      {"both answer: the faster", {{V4.Address(), Millisecond * 5}, {V6.Address(), Millisecond * 20}}, {}, false, V4,
       1, 1, ""},
      {"equal round trips: IPv6", {{V4.Address(), Millisecond * 8}, {V6.Address(), Millisecond * 8}}, {}, false, V6,
       1, 1, ""},
      {"IPv4 fails: logged, no pong; IPv6 chosen", {{V6.Address(), Millisecond * 30}},
       {{V4.Address(), "sendto: network is unreachable"}}, false, V6, 0, 1,
       "[v2] rozivodod: sendWireGuardOnlyPingLocked: sendto: network is unreachable"},
      {"the IPv4 candidate left meanwhile: its answer is dropped",
       {{V4.Address(), Millisecond}, {V6.Address(), Millisecond * 40}}, {}, true, V6, -1, 1, ""},
  };
  for (const Case& tc : cases) {
    wgEndpoint e;
    e.pinger->rtts = tc.rtts;
    e.pinger->errors = tc.errors;
    e.setMap({V4, V6});
    ASSERT_EQ(e.send(), 2u) << tc.name << ": one echo per candidate";
    const Time passAt = e.clock->Now();
    if (tc.dropV4First) e.setMap({V6});
    e.runTasks();
    {
      platform::MutexLock l(e.pinger->mu);
      EXPECT_EQ(e.pinger->asked.size(), 2u) << tc.name;
      for (const auto& d : e.pinger->deadlines) {
        ASSERT_TRUE(d.has_value()) << tc.name;
        EXPECT_LE(d->Sub(Time::Now()), kWireGuardOnlyEchoTimeout) << tc.name;
        EXPECT_GT(d->Sub(Time::Now()), kWireGuardOnlyEchoTimeout - Second) << tc.name << ": 5 s per echo";
      }
    }
    const auto cands = e.ep->candidates();
    if (tc.wantPongsV4 >= 0) {
      EXPECT_EQ(cands.at(V4).lastPing, passAt) << tc.name;
      EXPECT_EQ(cands.at(V4).recentPongs.size(), static_cast<size_t>(tc.wantPongsV4)) << tc.name;
    } else {
      EXPECT_FALSE(cands.contains(V4)) << tc.name;
    }
    EXPECT_EQ(cands.at(V6).lastPing, passAt) << tc.name;
    ASSERT_EQ(cands.at(V6).recentPongs.size(), static_cast<size_t>(tc.wantPongsV6)) << tc.name;
    EXPECT_EQ(cands.at(V6).recentPongs[0].pongAt, passAt) << tc.name;
    EXPECT_EQ(cands.at(V6).recentPongs[0].latency, tc.rtts.at(V6.Address())) << tc.name;
    if (!tc.wantLine.empty()) {
      EXPECT_EQ(e.count(tc.wantLine), 1) << tc.name;
    }

    // The first choice holds 1 s; then the measured one wins (the echoes
    // are fresh: no pass is wanted).
    e.clock->Advance(Second + Millisecond);
    EXPECT_EQ(e.send(), 0u) << tc.name;
    EXPECT_EQ(e.ep->bestAddr().addr.ap, tc.wantNext) << tc.name;
    EXPECT_EQ(e.ep->trustBestAddrUntil(), e.clock->Now().Add(kWireGuardOnlyChoiceTrust)) << tc.name;
  }
}

// Without a pinger (no transport, none given) an echo is logged and leaves
// only its lastPing; packets from the peer still pin their source.
TEST(EndpointWireGuardOnly, NoPingerAndReceivedTraffic) {
  wgEndpoint e(/*withPinger=*/false);
  e.setMap({V4, V6});
  ASSERT_EQ(e.send(), 2u);
  e.runTasks();
  EXPECT_EQ(e.count("[v2] rozivodod: sendWireGuardOnlyPingLocked: pinger is nil"), 2);
  for (const auto& [ap, st] : e.ep->candidates()) {
    EXPECT_EQ(st.lastPing, e.clock->Now()) << ap.String();
    EXPECT_TRUE(st.recentPongs.empty()) << ap.String();
  }
  (void)e.ep->noteRecvActivity(epAddr{V6, {}}, mono::Now());
  EXPECT_EQ(e.ep->bestAddr().addr.ap, V6);
  EXPECT_EQ(e.ep->trustBestAddrUntil(), e.clock->Now().Add(kWireGuardOnlyRecvTrust));
  e.clock->Advance(Second * 4);
  (void)e.send();
  EXPECT_EQ(e.ep->bestAddr().addr.ap, V6) << "the received source holds 5 s";
}

// No candidates: the send has no address, says so, and fails.
TEST(EndpointWireGuardOnly, NoCandidates) {
  wgEndpoint e;
  e.setMap({});
  const platform::Error err = e.ep->send(0, {}, 0, false);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(e.count("rozivodod: addrForSendWireguardLocked: [unexpected] no candidates available for endpoint"), 1);
  EXPECT_TRUE(e.tasks.empty());
  EXPECT_FALSE(e.ep->bestAddr().addr.ap.IsValid());
}

}  // namespace
}  // namespace vd::rozivodod
