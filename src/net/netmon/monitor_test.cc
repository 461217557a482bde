/*
 * Checks the rules that decide which network changes matter, and runs monitors against an
 * in-process bus. The delta tests compare hand-built snapshots, so their results do not depend on
 * the host. The monitor tests use whatever network the machine has and stick to results that hold
 * on any of them. Deltas arrive on other tasks, so those tests poll with WaitUntil and keep
 * collected data behind a mutex. Each test closes its monitor before the bus that the monitor's
 * client belongs to.
 */
#include "net/netmon/monitor.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netmon {
namespace {

using platform::Second;
using platform::net::MustParseAddr;
using platform::net::MustParsePrefix;

// The index is the same for up and down interfaces, so two snapshots built from this differ only
// in flags and addresses.
Interface Iface(const char* name, bool up) {
  auto r = std::make_shared<sys::IfaceRecord>();
  r->Name = name;
  r->Index = 2;
  r->Flags = up ? sys::kFlagUp | sys::kFlagRunning : 0;
  Interface i;
  i.Iface = r;
  return i;
}

// Builds a snapshot with the single interface eth0. HaveV4 is set only when eth0 is up and has a
// usable IPv4 address, while HaveV6 stays unset even for IPv6 prefixes. Passing another
// default_route names an interface the snapshot does not contain.
StatePtr Snap(bool up, std::vector<const char*> prefixes, std::string default_route = "eth0") {
  auto s = std::make_shared<State>();
  s->Interface["eth0"] = Iface("eth0", up);
  auto& ips = s->InterfaceIPs["eth0"];
  for (const char* p : prefixes) {
    ips.push_back(MustParsePrefix(p));
    if (up && isUsableV4(ips.back().Address())) s->HaveV4 = true;
  }
  s->DefaultRouteInterface = std::move(default_route);
  return s;
}

TEST(ChangeDelta, Rules) {
  auto base = Snap(true, {"10.0.0.2/24", "fe80::1/64"});

  // Without an old state every comparison counts as a change, which is why four reasons are listed
  // at once.
  auto d = NewChangeDelta(nullptr, base, Duration(0));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->IsInitialState);
  EXPECT_TRUE(d->RebindLikelyRequired);
  EXPECT_NE(d->StateDesc().find(" rebind-reason=[initial-state,default-if-changed,ips-changed,pac-proxy-changed]"),
            std::string::npos)
      << d->StateDesc();

  // Only a link-local address changed: nothing interesting.
  d = NewChangeDelta(base, Snap(true, {"10.0.0.2/24", "fe80::2/64"}), Duration(0));
  EXPECT_FALSE(d->InterfaceIPsChanged);
  EXPECT_FALSE(d->RebindLikelyRequired);
  // The text diff still reports the address change that the rules ignored: it compares complete
  // prefix lists, link-local ones included.
  EXPECT_NE(d->StateDesc().find(" diff: ips eth0: [10.0.0.2/24 fe80::1/64]->[10.0.0.2/24 fe80::2/64]"),
            std::string::npos);

  auto moved = Snap(true, {"10.0.0.3/24"});
  d = NewChangeDelta(base, moved, Duration(0));
  EXPECT_TRUE(d->InterfaceIPsChanged);
  EXPECT_TRUE(d->RebindLikelyRequired);
  EXPECT_TRUE(d->InterfaceIPDisappeared(MustParseAddr("10.0.0.2")));
  EXPECT_FALSE(d->InterfaceIPDisappeared(MustParseAddr("10.0.0.3")));

  // A default interface that is down makes nothing major.
  d = NewChangeDelta(Snap(false, {"10.0.0.2/24"}), Snap(false, {"10.0.0.3/24"}), Duration(0));
  EXPECT_FALSE(d->DefaultInterfaceMaybeViable);
  EXPECT_FALSE(d->RebindLikelyRequired);

  // A jump of exactly 10 minutes is major on its own; a shorter one is not.
  d = NewChangeDelta(base, base, 600 * Second);
  EXPECT_TRUE(d->RebindLikelyRequired);
  EXPECT_NE(d->StateDesc().find("rebind-reason=[time-jumped(10m0s)]"), std::string::npos);
  d = NewChangeDelta(base, base, 599 * Second);
  // TimeJumped holds for any positive duration, so 599 s is reported as a jump without asking for
  // a rebind.
  EXPECT_TRUE(d->TimeJumped());
  EXPECT_FALSE(d->RebindLikelyRequired);

  platform::log::ExpectBugs expect_bugs;  // a caller's bug, driven on purpose
  // The test compares against the count read beforehand, so bugs counted earlier in the process do
  // not matter.
  const int64_t bugs = platform::log::BugCount("netmon.newChangeDelta.nilNew");
  auto bad = NewChangeDelta(base, nullptr, Duration(0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "new state cannot be nil");
  EXPECT_EQ(platform::log::BugCount("netmon.newChangeDelta.nilNew"), bugs + 1);
}

TEST(Monitor, BusNames) {
  EXPECT_EQ(eventbus::TypeOf<ChangeDelta>().Name(), "netmon.ChangeDelta");
  auto bus = eventbus::New();
  auto m = Monitor::New(bus, logger::DiscardLogf());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->busClient()->Name(), "netmon");
  // ChangeDelta is the only type the monitor's client publishes.
  EXPECT_EQ((*m)->busClient()->publishTypes().size(), 1u);
  EXPECT_FALSE((*m)->Close());
  bus->Close();
}

TEST(Monitor, StaticMonitor) {
  auto m = Monitor::NewStatic();
  ASSERT_TRUE(m->InterfaceState());
  // The callback fails the test if it ever runs: neither registering, Start nor Poll may trigger a
  // delta on a static monitor.
  auto unregister = m->RegisterChangeCallback([](const std::shared_ptr<const ChangeDelta>&) { FAIL(); });
  unregister();
  m->Start();
  m->Poll();
  EXPECT_FALSE(m->GatewayAndSelfIP().ok);
  EXPECT_FALSE(m->Close());
  EXPECT_EQ(m->WindowsDefaultInterfaceIndex(5).error().Message(),
            "invalid address family for Windows default interface");
}

// Collects the deltas the monitor publishes.
struct Recorder {
  explicit Recorder(eventbus::Bus& bus) : cli(bus.Client("test")) {
    sub = eventbus::SubscribeFunc<ChangeDelta>(*cli, [this](const ChangeDelta& d) {
      platform::MutexLock lock(mu);
      got.push_back(d);
    });
  }
  size_t Size() {
    platform::MutexLock lock(mu);
    return got.size();
  }
  // Returns a copy, because a reference into the vector could dangle once another delta is
  // appended. Wait for Size to exceed i first, since at() throws past the end.
  ChangeDelta At(size_t i) {
    platform::MutexLock lock(mu);
    return got.at(i);
  }
  std::shared_ptr<eventbus::Client> cli;
  eventbus::SubscriberFunc<ChangeDelta> sub;
  platform::Mutex mu;
  std::vector<ChangeDelta> got GUARDED_BY(mu);
};

TEST(Monitor, WallClockJumpUnderFakeClock) {
  auto bus = eventbus::New();
  auto clock = std::make_shared<vdtest::FakeClock>();
  // Atomic because the test changes it while the monitor may be reading the wall clock from
  // another task. wallNow holds it by reference, so the monitor has to be closed before it goes
  // out of scope.
  std::atomic<int64_t> offset_ns{0};
  Monitor::Options opts;
  opts.clock = clock;
  opts.wallNow = [&] { return clock->Now().Add(Duration(offset_ns.load())); };
  auto m = Monitor::New(bus, logger::DiscardLogf(), opts);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Subscribes before Start, so that the first delta cannot be missed.
  Recorder rec(*bus);
  std::atomic<int> callbacks{0};
  (*m)->RegisterChangeCallback([&](const std::shared_ptr<const ChangeDelta>& d) {
    if (d->TimeJumped()) callbacks++;
  });
  (*m)->Start();

  // 15 s of timer time plus 7.5 s more on the wall: a gap of exactly 22.5 s
  // is no jump.
  offset_ns += (7500 * platform::Millisecond).Nanoseconds();
  clock->Advance(15 * Second);
  // The tick before this moved the last wall reading forward, so the gap is measured from there:
  // 15 s + 7.5 s + 1 ns, just over the limit. JumpDuration is that whole gap, not the excess over
  // 15 s.
  offset_ns += (7500 * platform::Millisecond).Nanoseconds() + 1;
  clock->Advance(15 * Second);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return rec.Size() >= 1; }));
  ChangeDelta d = rec.At(0);
  EXPECT_EQ(d.JumpDuration, 22500 * platform::Millisecond + Duration(1));
  EXPECT_FALSE(d.RebindLikelyRequired);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return callbacks.load() == 1; }));

  // The debounce pause runs on the fake clock too: let it end, then sleep
  // for ten minutes.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() >= 2; }));
  // Waiting for two pending timers matters: advancing before the debounce pause is armed would
  // leave the pause running. The next gap then adds up to 1 s + 585 s + 14 s = 600 s, the shortest
  // major jump.
  clock->Advance(Second);
  offset_ns += (585 * Second).Nanoseconds();
  clock->Advance(14 * Second);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return rec.Size() >= 2; }));
  d = rec.At(1);
  EXPECT_EQ(d.JumpDuration, 600 * Second);
  // Whether the default interface is viable depends on the machine running the test, so the two
  // flags are compared with each other.
  EXPECT_EQ(d.RebindLikelyRequired, d.DefaultInterfaceMaybeViable);
  EXPECT_EQ(rec.Size(), 2u);

  EXPECT_FALSE((*m)->Close());
  EXPECT_FALSE((*m)->Close());
  bus->Close();
}

TEST(Monitor, LinkChangeLogLimiter) {
  auto bus = eventbus::New();
  auto m = Monitor::New(bus, logger::DiscardLogf());
  ASSERT_TRUE(m.ok());
  std::vector<std::string> lines;
  platform::Mutex mu;
  auto logf = LinkChangeLogLimiter(platform::Background(), logger::Logf::FromLines([&](std::string_view l) {
                                     platform::MutexLock lock(mu);
                                     lines.emplace_back(l);
                                   }),
                                   *m);
  logf("link %d", 1);
  // The limiter goes by the format, not the finished line, so "link 2" is dropped although its
  // text is new.
  logf("link %d", 2);
  logf("other");
  {
    // The block releases the lock before logf is used again, as the line sink takes the same
    // mutex.
    platform::MutexLock lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"link 1", "other"}));
  }
  // A major change (published by anyone on the bus) resets the limiter.
  auto cli = bus->Client("test");
  auto pub = eventbus::Publish<ChangeDelta>(*cli);
  ChangeDelta major;
  major.RebindLikelyRequired = true;
  pub.Publish(major);
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    // The reset arrives asynchronously, so the line is retried until it passes. Attempts before
    // the reset are dropped and add nothing, which makes the third entry the first one let
    // through. Logging comes before the lock because the sink locks mu itself.
    logf("link %d", 3);
    platform::MutexLock lock(mu);
    return lines.size() == 3;
  }));
  EXPECT_FALSE((*m)->Close());
  bus->Close();
}

}  // namespace
}  // namespace vd::netmon
