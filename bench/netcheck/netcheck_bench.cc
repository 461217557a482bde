// A full network check against three STUN regions on loopback (goal: at most
// 100 ms per check). Every iteration is a full check: the client's clock
// moves six minutes between them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "net/netcheck/netcheck.h"
#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "vdtest/stunserver/stunserver.h"

namespace {

using namespace vd;

// Probes leave through the peer's send function, and packets the peer receives come back through
// its callback into ReceiveSTUNPacket while GetReport is running. Any setup failure skips the
// benchmark before a check is timed.
void BM_FullGetReport(benchmark::State& state) {
  std::vector<std::unique_ptr<vdtest::STUNServer>> servers;
  auto dm = std::make_shared<veldcfg::DERPMap>();
  for (int id = 1; id <= 3; ++id) {
    servers.push_back(std::make_unique<vdtest::STUNServer>());
    if (auto err = servers.back()->Start()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    auto reg = std::make_shared<veldcfg::DERPRegion>();
    reg->RegionID = id;
    reg->RegionCode = platform::Sprintf("r%d", id);
    auto node = std::make_shared<veldcfg::DERPNode>();
    node->Name = platform::Sprintf("n%d", id);
    node->RegionID = id;
    node->HostName = "localhost";
    node->IPv4 = "127.0.0.1";
    node->IPv6 = "none";
    // The port is known only once the server has started, which is why Start comes before the
    // region is built.
    node->STUNPort = servers.back()->Addr().Port();
    reg->Nodes.push_back(node);
    dm->Regions[id] = reg;
  }
  netcheck::Client client;
  // The fake clock is atomic so that the client may read it on another thread while this one moves
  // it forward.
  std::atomic<int64_t> now{platform::Time::Date(2026, 1, 1).UnixNano()};
  // The callback holds a reference to client, so client is declared first and outlives the peer.
  vdtest::UDPPeer peer(
      [&](std::span<const uint8_t> pkt, const platform::net::AddrPort& from) { client.ReceiveSTUNPacket(pkt, from); });
  if (auto err = peer.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  client.NetMon = netmon::Monitor::NewStatic();
  client.Logf = logger::DiscardLogf();
  client.TimeNow = [&] { return platform::Time::FromUnixNano(now.load()); };
  client.SendPacket = peer.SendFunc();
  std::shared_ptr<const veldcfg::DERPMap> map = dm;
  size_t regions = 0;
  for (auto _ : state) {
    now += (6 * platform::Minute).Nanoseconds();
    auto r = client.GetReport(platform::Background(), map, nullptr);
    // Two cases fail: GetReport returned an error, or it returned a report without working UDP,
    // which would mean timing a check that got no STUN answer.
    if (!r || !(*r)->UDP) {
      state.SkipWithError(r ? "no STUN answer" : r.error().Message().c_str());
      break;
    }
    regions = (*r)->RegionLatency.size();
  }
  // Shows the region count of the last successful check. Three means every server was measured; 0
  // remains if the first check failed.
  state.counters["regions"] = static_cast<double>(regions);
  peer.Close();
}
BENCHMARK(BM_FullGetReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
