/*
 * Drives the flow logger and its engine hook through fake devices, a fake node source and, for the
 * logger, a fake clock. Packets enter through the counter that Startup installed on a device, and
 * results are read back as JSON from a log tap or from a test log server. Because records are
 * written on another thread, a test either waits for a message or stops the logger first, which
 * joins that thread. The hook tests use no devices and compare the lines reported by each
 * reconfiguration step with the expected ones.
 */
#include "feature/netlog/netlog.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "platform/chan/event.h"
#include "platform/json/document.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/logserver/logserver.h"
#include "vdtest/wait/wait_until.h"

namespace vd::netlog {
namespace {

namespace json = platform::json;
using platform::Second;
using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;
using platform::net::MustParsePrefix;

class FakeDevice final : public Device {
 public:
  void SetConnectionCounter(ConnectionCounter c) override {
    platform::MutexLock lock(mu_);
    c_ = std::move(c);
  }
  bool Installed() {
    platform::MutexLock lock(mu_);
    return static_cast<bool>(c_);
  }
  // One packet through the installed counter, if any.
  void Packet(uint8_t proto, std::string src, std::string dst, int bytes, bool received = false) {
    // The counter is copied out and called without mu_. It takes the logger's mutex, and the
    // logger holds that mutex while it calls SetConnectionCounter, which takes mu_; calling under
    // mu_ would lock the two in opposite orders and could deadlock.
    ConnectionCounter c;
    {
      platform::MutexLock lock(mu_);
      c = c_;
    }
    if (c) c(proto, MustParseAddrPort(src), MustParseAddrPort(dst), 1, bytes, received);
  }

 private:
  platform::Mutex mu_;
  ConnectionCounter c_ GUARDED_BY(mu_);
};

// The id shows up in each name: 2 gives the stable ID "n2", which the tests look for in the
// messages, and the name "node2.".
veldcfg::NodeView MakeNode(int64_t id, std::vector<std::string> prefixes) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
  n.Name = "node" + std::to_string(id) + ".";
  for (const auto& p : prefixes) n.Addresses.push_back(MustParsePrefix(p));
  return json::NewView(std::move(n));
}

class FakeSource final : public NodeSource {
 public:
  std::pair<std::string, std::function<std::string()>> LogUploadAuth() const override {
    // The token callback's "tok" is what the upload test expects to find as "Bearer tok" in the
    // authorization.
    return {"nodeid:1", [] { return std::string("tok"); }};
  }
  LogIDs NetLogIDs() const override {
    platform::MutexLock lock(mu_);
    return ids;
  }
  NodeInfo NodeByAddr(const Addr& ip) const override {
    platform::MutexLock lock(mu_);
    auto it = nodes.find(ip);
    if (it == nodes.end()) return {};
    return {it->second, {}, true};
  }
  NodeInfo SelfNode() const override {
    platform::MutexLock lock(mu_);
    return {self, {}, self.valid()};
  }
  void Set(LogIDs i) {
    platform::MutexLock lock(mu_);
    ids = std::move(i);
  }
  void AddNode(veldcfg::NodeView n, std::vector<std::string> addrs) {
    platform::MutexLock lock(mu_);
    for (const auto& a : addrs) nodes[MustParseAddr(a)] = n;
  }

  mutable platform::Mutex mu_;
  veldcfg::NodeView self GUARDED_BY(mu_);
  std::map<Addr, veldcfg::NodeView> nodes GUARDED_BY(mu_);
  LogIDs ids GUARDED_BY(mu_);
};

// The flow-log messages that reached the process's log taps: the entries
// with a "nodeId" member.
struct Tap {
  platform::Chan<std::string> ch{4096};
  // Has to be declared after ch, because members are initialised in declaration order and the tap
  // is registered on that channel.
  std::function<void()> remove = logtail::RegisterLogTap(ch);
  ~Tap() { remove(); }
  std::vector<std::string> got;
  // Every message so far.
  std::vector<std::string> Messages() {
    // Drains the channel into got and returns the whole list, so a test may call this repeatedly,
    // as the wait loops do, without losing earlier messages.
    while (auto e = ch.TryRecv()) {
      if (e->find("\"nodeId\"") != std::string::npos) got.push_back(*e);
    }
    return got;
  }
};

// One repeated byte makes IDs that are easy to tell apart: ID(1) serves as the node's ID, ID(2)
// and ID(3) as two different network IDs.
logid::PrivateID ID(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return logid::PrivateID(a);
}

struct Fixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeDevice> tun = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeDevice> sock = std::make_shared<FakeDevice>();
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<Logger> lg = std::make_shared<Logger>();
  std::vector<std::string> reports;
  platform::Mutex reportsMu;

  Fixture() {
    {
      // The lock has its own block because SelfNode and AddNode, called right after it, take the
      // same mutex.
      platform::MutexLock lock(source->mu_);
      source->self = MakeNode(1, {"100.64.0.1/32"});
    }
    source->AddNode(source->SelfNode().Node, {"100.64.0.1"});
    source->AddNode(MakeNode(2, {"100.64.0.2/32"}), {"100.64.0.2"});
    // Set before any start, so that record times and the flush timer follow only Advance and never
    // the real time.
    lg->clock.clock = clock;
    lg->logf = logger::Logf::FromLines([this](std::string_view l) {
      platform::MutexLock lock(reportsMu);
      reports.emplace_back(l);
    });
  }
  platform::Error Start(bool exits = false) {
    Logger::StartOptions o;
    o.source = source;
    o.nodeLogID = ID(1);
    o.domainLogID = ID(2);
    o.tun = tun;
    o.sock = sock;
    o.logExitFlows = exits;
    return lg->Startup(std::move(o));
  }
  // Error is true on failure, so ASSERT_FALSE means success. A fatal failure here leaves only
  // Stop; the calling test carries on.
  void Stop() { ASSERT_FALSE(lg->Shutdown(platform::Background())); }
};

// The traffic list of a message, as "src dst tx rx" lines.
std::vector<std::string> Traffic(const std::string& entry, std::string_view list) {
  json::Document doc;
  EXPECT_FALSE(doc.Parse(entry)) << entry;
  std::vector<std::string> out;
  json::Node l = doc.Root().Find(list);
  // A list that is absent from the message gives an empty result, the same as a list without
  // entries.
  if (!l) return out;
  for (json::Node e : l.Elements()) {
    auto text = [&](std::string_view k) {
      json::Node v = e.Find(k);
      // Strings are given without quotes and numbers as written. A missing member becomes "-", so
      // a connection that received nothing ends in "-" instead of 0.
      return v ? std::string(v.kind() == json::Kind::kString ? v.Text() : v.Raw()) : std::string("-");
    };
    out.push_back(text("src") + " " + text("dst") + " " + text("txBytes") + " " + text("rxBytes"));
  }
  return out;
}

TEST(FlowLoggerTest, CountsByClassAndSkipsServiceAddresses) {
  Tap tap;
  Fixture f;
  // Setting the routes before the start works because Startup leaves them as they are; only
  // stopping clears them.
  f.lg->ReconfigRoutes([] {
    router::Config c;
    c.Routes.push_back(MustParsePrefix("0.0.0.0/0"));
    c.Routes.push_back(MustParsePrefix("192.168.1.0/24"));
    return c;
  }());
  ASSERT_FALSE(f.Start());
  EXPECT_TRUE(f.tun->Installed());
  EXPECT_TRUE(f.sock->Installed());
  f.tun->Packet(6, "100.64.0.1:5000", "100.64.0.2:22", 100);
  // The same ends in the other direction fall into the same entry, so a single line with 100 sent
  // and 40 received is expected.
  f.tun->Packet(6, "100.64.0.1:5000", "100.64.0.2:22", 40, true);
  f.tun->Packet(6, "100.64.0.1:5001", "192.168.1.9:80", 10);  // a subnet route
  f.tun->Packet(6, "100.64.0.1:5002", "8.8.8.8:443", 20);     // 0.0.0.0/0 makes no subnet
  f.tun->Packet(17, "100.64.0.1:5003", "100.100.100.100:53", 30);  // the service address
  f.tun->Packet(17, "[fd7a:115c:a1e0::1]:5004", "[fd7a:115c:a1e0::53]:53", 30);
  f.sock->Packet(0, "100.64.0.2:0", "192.0.2.7:41641", 150);
  // Stopping flushes the open record and waits for the upload thread, so the message is there
  // without moving the clock.
  f.Stop();
  EXPECT_FALSE(f.tun->Installed());
  EXPECT_FALSE(f.sock->Installed());
  auto msgs = tap.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Traffic(msgs[0], "virtualTraffic"), std::vector<std::string>{"100.64.0.1:5000 100.64.0.2:22 100 40"});
  EXPECT_EQ(Traffic(msgs[0], "subnetTraffic"), std::vector<std::string>{"100.64.0.1:5001 192.168.1.9:80 10 -"});
  // Anonymised: the node's address without port, no other end.
  EXPECT_EQ(Traffic(msgs[0], "exitTraffic"), std::vector<std::string>{"100.64.0.1:0 - 20 -"});
  EXPECT_EQ(Traffic(msgs[0], "physicalTraffic"), std::vector<std::string>{"100.64.0.2:0 192.0.2.7:41641 150 -"});
  EXPECT_NE(msgs[0].find("\"dstNodes\":[{\"nodeId\":\"n2\""), std::string::npos) << msgs[0];
}

TEST(FlowLoggerTest, ARecordIsFlushedOnceAfterFiveSeconds) {
  Tap tap;
  Fixture f;
  ASSERT_FALSE(f.Start());
  // The timer belongs to a record and not to the logger: none exists until the first counted
  // packet opens one.
  EXPECT_EQ(f.clock->PendingTimers(), 0u) << "no record while idle";
  f.tun->Packet(6, "100.64.0.1:5000", "100.64.0.2:22", 100);
  EXPECT_TRUE(f.clock->HasTimerIn(5 * Second));
  // The record is now 5 s old, above the 2.5 s minimum that the timer callback checks, so it is
  // flushed.
  f.clock->Advance(5 * Second);
  // The record is written by the upload thread, so the test has to poll for it even though the
  // clock is fake.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return tap.Messages().size() == 1; }));
  f.clock->Advance(60 * Second);
  EXPECT_EQ(f.clock->PendingTimers(), 0u) << "no empty records follow";
  f.Stop();
  auto msgs = tap.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("\"start\":\"2026-01-01T00:00:00Z\",\"end\":\"2026-01-01T00:00:05Z\""), std::string::npos)
      << msgs[0];
}

TEST(FlowLoggerTest, ARecordPastTheLimitStartsAnother) {
  Tap tap;
  Fixture f;
  ASSERT_FALSE(f.Start());
  // The self node's estimate and 219 open the record; each new connection
  // between known ends adds 247 (the nodes are seen after the first).
  const size_t self = nodeUser{f.source->SelfNode().Node, {}}.jsonLen();
  const size_t peer = nodeUser{MakeNode(2, {"100.64.0.2/32"}), {}}.jsonLen();
  size_t len = kRecordBaseLen + self + kConnLen + peer;  // the first connection also finds the peer
  size_t first = 1;
  while (len + kConnLen <= kMaxRecordLen) {
    len += kConnLen;
    ++first;
  }
  for (size_t i = 0; i < first + 3; ++i) {
    // A different source port each time makes a new connection. Repeating one would only raise its
    // counts and leave the size estimate unchanged.
    f.tun->Packet(6, "100.64.0.1:" + std::to_string(1000 + i), "100.64.0.2:22", 1);
  }
  f.Stop();
  auto msgs = tap.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(Traffic(msgs[0], "virtualTraffic").size(), first);
  EXPECT_EQ(Traffic(msgs[1], "virtualTraffic").size(), 3u);
  EXPECT_LE(msgs[0].size(), kMaxRecordLen);
}

// The records reach the flow-log collection of the node's audit ID, copied
// to the network's, with the node's upload token.
TEST(FlowLoggerTest, UploadsGoToTheNodeStreamWithTheNetworkAsCopy) {
  vdtest::LogServer logs;
  logs.Start();
  logtail::SetDefaultBaseURL(logs.BaseURL());
  Fixture f;
  // Startup picks the transport once, when it builds the uploader, so this has to be set before
  // the start.
  f.lg->transportForTest = logtail::OverHTTP(nullptr);
  ASSERT_FALSE(f.Start());
  f.tun->Packet(6, "100.64.0.1:5000", "100.64.0.2:22", 100);
  f.clock->Advance(5 * Second);
  const bool uploaded = logs.WaitForUploads(1, vdtest::kWaitTimeout);
  // The base URL is shared by the whole process. It is put back before the assertion on the
  // upload, which would otherwise return early and leave later tests pointing at this server.
  logtail::SetDefaultBaseURL(std::string(logtail::kDefaultBaseURL));
  ASSERT_TRUE(uploaded);
  auto up = logs.Uploads().at(0);
  EXPECT_EQ(up.collection, kFlowLogCollection);
  EXPECT_EQ(up.stream, ID(1).String());
  EXPECT_EQ(up.copy_id, ID(2).String());
  EXPECT_EQ(up.authorization, "Bearer tok");
  EXPECT_EQ(up.content_encoding, "zstd") << "compressed";
  ASSERT_EQ(up.entries.size(), 1u);
  EXPECT_NE(up.entries[0].find("\"virtualTraffic\":[{\"proto\":6,\"src\":\"100.64.0.1:5000\""), std::string::npos)
      << up.entries[0];
  f.Stop();
}

TEST(FlowLoggerTest, StartingTwiceFailsAndKeepsTheRunningOne) {
  Fixture f;
  ASSERT_FALSE(f.Start());
  // The running check comes first in Startup, so the second attempt touches neither the devices
  // nor the uploader of the first run.
  EXPECT_EQ(f.Start().Message(), "network logger already running");
  EXPECT_TRUE(f.lg->Running());
  f.Stop();
  EXPECT_FALSE(f.lg->Running());
  // Options without a source. The logger has to be stopped by now, or the "already running" error
  // would come first.
  Logger::StartOptions none;
  EXPECT_EQ(f.lg->Startup(none).Message(), "network logger requires a non-nil NodeSource");
  EXPECT_FALSE(f.lg->Shutdown(platform::Background())) << "stopping a stopped logger does nothing";
}

TEST(FlowLoggerTest, AFullQueueDropsTheNewestRecord) {
  Tap tap;
  Fixture f;
  platform::Event release;
  std::atomic<int> held{0};
  // Blocks the upload thread inside its first record, so the queue can only fill up from then on.
  f.lg->onRecordForTest = [&](const record&) {
    held.fetch_add(1);
    release.Wait();
  };
  ASSERT_FALSE(f.Start());
  // One record held by the task, 100 queued, and one more that cannot go.
  for (int i = 0; i < 102; ++i) {
    // Bytes and port both tell which record a message came from: i = 100 gives port 2100 and 101
    // bytes.
    f.tun->Packet(6, "100.64.0.1:" + std::to_string(2000 + i), "100.64.0.2:22", i + 1);
    f.clock->Advance(5 * Second);
    // Wait until the thread has taken the first record off the queue. Otherwise that record could
    // still fill one of the 100 places, and a record before the last would be dropped.
    if (i == 0) {
      ASSERT_TRUE(vdtest::WaitUntil([&] { return held.load() == 1; }));
    }
  }
  {
    platform::MutexLock lock(f.reportsMu);
    EXPECT_EQ(f.reports, std::vector<std::string>{"netlog: dropped record due to processing backlog"});
  }
  // Has to come before Stop, which joins the upload thread and would wait forever while that
  // thread is held in the hook.
  release.Set();
  f.Stop();
  auto msgs = tap.Messages();
  ASSERT_EQ(msgs.size(), 101u);
  // The newest record was the one lost: the last written is the 101st.
  EXPECT_EQ(Traffic(msgs.back(), "virtualTraffic"), std::vector<std::string>{"100.64.0.1:2100 100.64.0.2:22 101 -"});
}

// The hook over an engine's dependencies without devices.
struct HookFixture {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::vector<std::string> lines;
  std::shared_ptr<wgengine::NetLogger> hook;
  HookFixture() {
    wgengine::NetLoggerDeps deps;
    deps.Logf = logger::Logf::FromLines([this](std::string_view l) { lines.emplace_back(l); });
    // The provider is asked on each Reconfig, so IDs set on the source between two steps take
    // effect at the next one.
    deps.Source = [s = source] { return std::shared_ptr<const NodeSource>(s); };
    hook = newNetLogger(std::move(deps));
  }
  // One local address is enough to differ from a default configuration, which is what the hook
  // takes to mean that there are no routes.
  static router::Config Routes() {
    router::Config c;
    c.LocalAddrs.push_back(MustParsePrefix("100.64.0.1/32"));
    return c;
  }
};

std::string Hex(uint8_t b) { return ID(b).String(); }

TEST(NetLogHookTest, RunsWhileIDsAndRoutesArePresent) {
  const std::string start12 = "wgengine: Reconfig: starting up network logger (node:" + ID(1).Public().String() +
                              " veldnet:" + ID(2).Public().String() + ")";
  const std::string start13 = "wgengine: Reconfig: starting up network logger (node:" + ID(1).Public().String() +
                              " veldnet:" + ID(3).Public().String() + ")";
  const std::string stop = "wgengine: Reconfig: shutting down network logger";
  struct Step {
    NodeSource::LogIDs ids;
    bool routes;
    // The expected result of Reconfig. It follows the IDs and the exit-flow setting alone: with
    // the router configuration empty, the first step still reports a change although nothing
    // starts.
    bool changed;
    std::vector<std::string> lines;  // reported by Reconfig and ReconfigDone
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"empty router configuration: never runs",
       {{{Hex(1), Hex(2), false, true}, false, true, {}}}},
      {"starts, then stops when the IDs go",
       {{{Hex(1), Hex(2), false, true}, true, true, {start12}},
        {{Hex(1), Hex(2), false, true}, true, false, {}},
        {{"", "", false, false}, true, true, {stop}}}},
      {"a new network ID restarts it",
       {{{Hex(1), Hex(2), false, true}, true, true, {start12}},
        {{Hex(1), Hex(3), false, true}, true, true, {stop, start13}}}},
      {"the exit-flow setting restarts it",
       {{{Hex(1), Hex(2), false, true}, true, true, {start12}},
        {{Hex(1), Hex(2), true, true}, true, true, {stop, start12}}}},
      {"routes emptied: ReconfigDone stops it",
       {{{Hex(1), Hex(2), false, true}, true, true, {start12}},
        {{Hex(1), Hex(2), false, true}, false, false, {stop}}}},
      {"IDs not valid count as none",
       {{{Hex(1), Hex(2), true, false}, true, false, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new hook, while the steps within a case share one, since the hook compares
    // each call with the one before.
    HookFixture h;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      h.source->Set(s.ids);
      // Cleared for each step, so the comparison covers what this Reconfig and its ReconfigDone
      // reported, in order. A restart gives the stop line and then the start line; emptied routes
      // give only the stop line, from ReconfigDone.
      h.lines.clear();
      EXPECT_EQ(h.hook->Reconfig(s.routes ? HookFixture::Routes() : router::Config{}, true), s.changed);
      h.hook->ReconfigDone();
      EXPECT_EQ(h.lines, s.lines);
    }
    h.lines.clear();
    // Some cases end with the logger still running. The explicit stop reports errors only, so no
    // line is expected for those either.
    h.hook->Shutdown();
    EXPECT_TRUE(h.lines.empty()) << "stopping reports nothing";
  }
}

TEST(NetLogHookTest, TheKnobKeepsItStopped) {
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "true");
  HookFixture h;
  h.source->Set({Hex(1), Hex(2), false, true});
  // The knob blocks the start but not the comparison: the IDs are new to the hook, so a change is
  // still reported.
  EXPECT_TRUE(h.hook->Reconfig(HookFixture::Routes(), true));
  h.hook->ReconfigDone();
  // The setting holds for the whole process, so it is reset here for the tests that follow.
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
  EXPECT_TRUE(h.lines.empty());
}

TEST(RouteMapsTest, SingleAddressesAndPrefixes) {
  router::Config c;
  c.LocalAddrs.push_back(MustParsePrefix("100.64.0.1/32"));
  // A /128 counts as a single address just like the /32 above, so routes and local addresses end
  // up in the same set.
  c.Routes.push_back(MustParsePrefix("fd7a::5/128"));
  c.Routes.push_back(MustParsePrefix("0.0.0.0/0"));
  c.SubnetRoutes.push_back(MustParsePrefix("192.168.1.0/24"));
  auto [addrs, prefixes] = makeRouteMaps(c);
  EXPECT_EQ(addrs, (std::set<Addr>{MustParseAddr("100.64.0.1"), MustParseAddr("fd7a::5")}));
  // The prefixes keep the order in which the lists are read, routes before subnet routes, so the
  // comparison depends on that order.
  EXPECT_EQ(prefixes, (std::vector<platform::net::Prefix>{MustParsePrefix("0.0.0.0/0"), MustParsePrefix("192.168.1.0/24")}));
}

}  // namespace
}  // namespace vd::netlog
