#include <gtest/gtest.h>

#include "vdtest/stunserver/stunserver.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using veldcfg::EndpointType;

struct netInfos {
  platform::Mutex mu;
  std::vector<std::shared_ptr<const veldcfg::NetInfo>> got GUARDED_BY(mu);
  NetInfoCallback callback() {
    return [this](std::shared_ptr<const veldcfg::NetInfo> ni) {
      platform::MutexLock l(mu);
      got.push_back(std::move(ni));
    };
  }
  size_t size() {
    platform::MutexLock l(mu);
    return got.size();
  }
  std::shared_ptr<const veldcfg::NetInfo> last() {
    platform::MutexLock l(mu);
    return got.empty() ? nullptr : got.back();
  }
};

// The probe runs over the transport's own socket and its answers come back
// through the bind's receive function: the STUN endpoint is the socket's
// own ip:port (no NAT on loopback), the report's findings reach the
// transport and the backend hears of each NetInfo that changed in more than
// latencies.
TEST(NetInfo, ProbeOverTheTransportsSocket) {
  vdtest::STUNServer stun;
  ASSERT_FALSE(stun.Start());
  transportFixture f;
  auto o = f.options();
  o.Clock = vdtime::DefaultClock();  // the probe's time-outs run on real time
  auto c = *NewConn(o);
  netInfos infos;
  c->SetNetInfoCallback(infos.callback());
  bindReceivers rx(*c);

  EXPECT_EQ(c->DebugPickNewDERP().Message(), "no derpmap");
  EXPECT_EQ(c->LastNetReport(), nullptr);
  c->SetDERPMap(stunOnlyRegion(stun.Addr()));
  const veldcfg::Endpoint want{AddrPort(platform::net::MustParseAddr("127.0.0.1"), c->LocalPort()),
                               EndpointType::EndpointSTUN};
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    auto eps = c->lastEndpoints();
    return !eps.empty() && infos.size() == 1;
  })) << f.log.all();
  // The socket's own address, listed as "local" too, is not listed twice.
  EXPECT_EQ(c->lastEndpoints(), std::vector<veldcfg::Endpoint>{want});

  auto report = c->LastNetReport();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->UDP);
  EXPECT_TRUE(report->IPv4);
  EXPECT_EQ(report->GlobalV4, want.Addr);
  auto ni = infos.last();
  EXPECT_TRUE(ni->WorkingUDP.EqualBool(true));
  EXPECT_TRUE(ni->WorkingIPv6.EqualBool(false));
  EXPECT_EQ(ni->PreferredDERP, 1);
  EXPECT_EQ(ni->DERPLatency.count("1-v4"), 1u);
  EXPECT_EQ(c->myDerp(), 1);

  // A second probe (whose answers may differ in number, so in what it
  // finds of the NAT's mapping).
  c->ReSTUN("explicit-debug");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return !TransportTestPeer::updateActive(*c); }));
  EXPECT_NE(c->LastNetReport(), report);
  // A late subscriber hears of the last NetInfo at once; after a reset the
  // next probe reports again.
  netInfos late;
  c->SetNetInfoCallback(late.callback());
  EXPECT_EQ(late.size(), 1u);
  c->ResetNetInfoLast();
  EXPECT_EQ(c->DebugPickNewDERP().Message(), "no netinfo");
  c->ReSTUN("explicit-debug");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return !TransportTestPeer::updateActive(*c) && late.size() >= 2; }));
  // One region only: nowhere else to move the home to.
  EXPECT_EQ(c->DebugPickNewDERP().Message(), "too few regions");
  EXPECT_FALSE(rx.stop());
  EXPECT_FALSE(c->Close());  // waits for every NetInfo task
  platform::MutexLock l(infos.mu);
  for (size_t i = 1; i < infos.got.size(); ++i) EXPECT_FALSE(infos.got[i]->BasicallyEqual(*infos.got[i - 1]));
}

// What the backend is told: a NetInfo differing from the last one only in
// relay latencies is not reported; any other difference is, and so is the
// next one after ResetNetInfoLast.
TEST(NetInfo, ReportedWhenMoreThanLatencyChanges) {
  transportFixture f;
  auto c = *NewConn(f.options());
  netInfos infos;
  c->SetNetInfoCallback(infos.callback());
  auto make = [](double latency, bool udp, int64_t home) {
    auto ni = std::make_shared<veldcfg::NetInfo>();
    ni->DERPLatency["1-v4"] = latency;
    ni->WorkingUDP.Set(udp);
    ni->PreferredDERP = home;
    return ni;
  };
  const struct {
    const char* name;
    std::shared_ptr<veldcfg::NetInfo> ni;
    bool resetFirst;
    size_t want;  // NetInfos reported so far
  } steps[] = {
      {"first", make(0.010, true, 1), false, 1},
      {"latency only", make(0.020, true, 1), false, 1},
      {"UDP stopped working", make(0.020, false, 1), false, 2},
      {"home moved", make(0.020, false, 2), false, 3},
      {"unchanged after a reset", make(0.020, false, 2), true, 4},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.resetFirst) c->ResetNetInfoLast();
    TransportTestPeer::callNetInfoCallback(*c, st.ni);
    // Each report runs on a task of its own; the next step would race it.
    ASSERT_TRUE(vdtest::WaitUntil([&] { return infos.size() == st.want; }));
  }
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(infos.size(), 4u);
}

// Without a relay map nothing is probed: the update lists local endpoints
// only and reports no NetInfo.
TEST(NetInfo, NoRelayMapNoProbe) {
  ASSERT_EQ(::setenv("IN_VD_TEST", "true", 1), 0);  // endpoint lists without STUN are stored
  transportFixture f;
  auto c = *NewConn(f.options());
  netInfos infos;
  c->SetNetInfoCallback(infos.callback());
  c->ReSTUN("explicit-debug");
  ASSERT_TRUE(vdtest::WaitUntil([&] { return !c->lastEndpoints().empty(); }));
  for (const auto& e : c->lastEndpoints()) EXPECT_EQ(e.Type, EndpointType::EndpointLocal);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(infos.size(), 0u);
  EXPECT_EQ(c->LastNetReport(), nullptr);
  ASSERT_EQ(::unsetenv("IN_VD_TEST"), 0);
}

}  // namespace
}  // namespace vd::rozivodod
