/*
 * Builds port mapper clients against gateway fixtures on loopback and drives them through a fake
 * clock. The constructor starts both fixtures and subscribes to the mapping events; newClient
 * points a client at the fixtures' ports. probe runs a client's probe on a second thread, waits on
 * counters for its answers and then moves the clock, while syncGateway flushes the datagrams on
 * their way to the gateway fixture. The destructor closes the clients before the bus they publish
 * on.
 */
#include "net/portmapper/testing.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"
#include <thread>

namespace vd::portmapper {

harness::harness() {
  RegisterKnobs();
  RegisterMetrics();
  if (Error err = gw.Start()) platform::Fatal("harness: " + err.Message());
  // Set before Start, so that no search can be answered before a test asks for replies.
  upnp.SetReplies(0);
  if (Error err = upnp.Start()) platform::Fatal("harness: " + err.Message());
  sub_ = bus->Client("test");
  eventbus::SubscribeFunc<portmappertype::Mapping>(*sub_, [this](portmappertype::Mapping m) {
    platform::MutexLock l(mu_);
    events_.push_back(std::move(m));
  });
}

harness::~harness() {
  for (auto& c : clients_) (void)c->Close();
  // A creation still waiting for an answer ends with its time-outs; then
  // the clients' destructors wait for their tasks.
  clock->Advance(10 * platform::Second);
  clients_.clear();
  sub_->Close();
  bus->Close();
}

std::shared_ptr<Client> harness::newClient(DebugKnobs debug, uint16_t localPort, platform::net::SysCalls* sys) {
  Config c;
  c.EventBus = bus;
  c.Logf = log.Logf();
  c.NetMon = netmon::Monitor::NewStatic();
  c.Debug = std::move(debug);
  c.Clock = vdtime::DefaultClock(clock);
  c.DisableSocketBinding = true;
  c.TestPxPPort = gw.Addr().Port();
  c.TestUPnPPort = upnp.SSDPAddr().Port();
  c.TestSysCalls = sys;
  auto client = NewClient(std::move(c));
  // The same address serves as gateway and as own address, since both ends are on loopback.
  client->SetGatewayLookupFunc([ip = loopback] { return std::make_tuple(ip, ip, true); });
  client->SetLocalPort(localPort);
  clients_.push_back(client);
  return client;
}

std::vector<portmappertype::Mapping> harness::events() {
  platform::MutexLock l(mu_);
  return events_;
}

std::pair<ProbeResult, Error> harness::probe(Client& c, int pxpReplies, int upnpReplies, bool searches) {
  // The counters carry over from earlier probes, so these starting values are taken before the
  // thread runs and the wait below compares differences.
  const int searched = upnp.Searches();
  const int64_t pxp = vdtest::MetricValue("portmap_pxp_response");
  const int64_t upnpSeen = vdtest::MetricValue("portmap_upnp_response");
  const size_t timers = clock->PendingTimers();
  std::pair<ProbeResult, Error> out;
  std::thread t([&] { out = c.Probe(platform::Background()); });
  // Its 250 ms wait is armed before it sends anything.
  if (!vdtest::WaitUntil([&] {
        return clock->PendingTimers() > timers && (!searches || upnp.Searches() > searched) &&
               vdtest::MetricValue("portmap_pxp_response") >= pxp + pxpReplies &&
               vdtest::MetricValue("portmap_upnp_response") >= upnpSeen + upnpReplies;
      })) {
    ADD_FAILURE() << "the probe did not hear its answers:\n" << log.All();
  }
  // Runs after a failed wait too; otherwise the probe would stay in its wait and join would hang.
  clock->Advance(250 * platform::Millisecond);
  t.join();
  return out;
}

void harness::syncGateway() {
  // A fresh number makes each marker unique; a repeated one would match a request recorded by an
  // earlier call and end the wait too soon.
  static std::atomic<int> n{0};
  const std::string marker = platform::Sprintf("sync %d", ++n);
  const std::vector<uint8_t> bytes(marker.begin(), marker.end());
  auto c = platform::net::ListenPacket("udp4", "127.0.0.1:0");
  if (!c) platform::Fatal("syncGateway: " + c.error().Message());
  // Loopback delivers in the order of the sends: once the marker is read,
  // so is everything sent before it.
  if (auto w = (*c)->WriteTo(bytes, gw.Addr()); w.err) platform::Fatal("syncGateway: " + w.err.Message());
  (void)vdtest::WaitUntil([&] {
    for (const auto& r : gw.Requests()) {
      if (r.bytes == bytes) return true;
    }
    return false;
  });
  (void)(*c)->Close();
}

}  // namespace vd::portmapper
