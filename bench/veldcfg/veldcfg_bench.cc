// The data model at the size of a large veldnet: decoding a 2,000-peer map
// response, deep-copying the network map built from it, and encoding a
// notification that carries every peer.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "mapresponse_gen.h"
#include "platform/json/json.h"
#include "ipn/backend.h"
#include "types/netmap/netmap.h"
#include "veldcfg/control.h"

namespace vd {
namespace {

constexpr int kPeers = 2000;

// Builds the text on the first call and hands the same string to each later caller. The benchmarks
// call this before their loops start, so generating the JSON is never timed.
const std::string& Input() {
  static const std::string s = bench::MapResponseJSON(kPeers);
  return s;
}

// Set-up for the benchmarks that need a decoded response. A decode error aborts the whole process,
// since there is no benchmark state here to report it through.
veldcfg::MapResponse Decoded() {
  veldcfg::MapResponse r;
  if (veldcfg::DecodeMapResponse(Input(), r)) std::abort();
  return r;
}

// Node, DNSConfig and DERPMap must be present in r, because they are dereferenced with no check.
// Records go in as clones, so the map is built from its own copies rather than from r's.
netmap::NetworkMap MapOf(const veldcfg::MapResponse& r) {
  netmap::NetworkMap nm;
  nm.SelfNode = platform::json::NewView(r.Node->Clone());
  nm.NodeKey = r.Node->Key;
  for (const auto& p : r.Peers) nm.Peers.push_back(platform::json::NewView(p->Clone()));
  // Ascending by ID, whatever order the response listed the peers in.
  std::sort(nm.Peers.begin(), nm.Peers.end(), [](auto& a, auto& b) { return a.get()->ID < b.get()->ID; });
  nm.DNS = r.DNSConfig->Clone();
  nm.DERPMap = std::make_shared<const veldcfg::DERPMap>(r.DERPMap->Clone());
  nm.PacketFilterRules = platform::json::DeepCopy(r.PacketFilter);
  // Keyed by user ID, so if two profiles share an ID the later one replaces the earlier.
  for (const auto& up : r.UserProfiles) nm.UserProfiles[up.ID] = platform::json::NewView(up.Clone());
  nm.Domain = r.Domain;
  return nm;
}

void BM_DecodeMapResponse(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    // A fresh value each pass, so that every decode starts from an empty response. Its destruction
    // at the end of the body falls inside the timed span too.
    veldcfg::MapResponse r;
    if (veldcfg::DecodeMapResponse(in, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["json_bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_DecodeMapResponse)->Unit(benchmark::kMillisecond);

void BM_NetworkMapDeepClone(benchmark::State& state) {
  // Decoding and building the map happen once, ahead of the loop, which leaves the clone and the
  // freeing of it as the timed work.
  netmap::NetworkMap nm = MapOf(Decoded());
  for (auto _ : state) {
    netmap::NetworkMap c = nm.DeepClone();
    benchmark::DoNotOptimize(c);
  }
  state.counters["peers"] = static_cast<double>(nm.Peers.size());
}
BENCHMARK(BM_NetworkMapDeepClone)->Unit(benchmark::kMillisecond);

// A notification carrying every peer as a changed node record.
void BM_EncodeNotifyPeersChanged(benchmark::State& state) {
  veldcfg::MapResponse r = Decoded();
  ipn::Notify n;
  n.Version = "1.80.0";
  n.PeersChanged = r.Peers;
  for (const auto& up : r.UserProfiles) n.UserProfiles[up.ID] = platform::json::NewView(up.Clone());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = platform::json::Marshal(n);
    // Each pass encodes the same n, so the last size stands for all of them when the totals are
    // worked out after the loop.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeNotifyPeersChanged)->Unit(benchmark::kMillisecond);

// A watcher's first notification with the full status of every peer.
void BM_EncodeNotifyInitialStatus(benchmark::State& state) {
  veldcfg::MapResponse r = Decoded();
  ipnstate::StatusBuilder sb;
  for (const auto& p : r.Peers) {
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->ID = p->StableID;
    ps->NodeID = p->ID;
    ps->HostName = p->Hostinfo.get()->Hostname;
    ps->DNSName = p->Name;
    ps->OS = p->Hostinfo.get()->OS;
    ps->UserID = p->User;
    for (const auto& a : p->Addresses) ps->VeldrosinIPs.push_back(a.Address());
    ps->AllowedIPs = std::make_shared<platform::json::List<platform::net::Prefix>>(p->AllowedIPs);
    ps->Tags = std::make_shared<platform::json::List<std::string>>(p->Tags);
    for (const auto& e : p->Endpoints) ps->Addrs.push_back(e.String());
    ps->Created = p->Created;
    // Every generated peer must carry LastSeen, as it is dereferenced unchecked, like Hostinfo
    // above.
    ps->LastSeen = *p->LastSeen;
    // Set for all peers alike, whatever the decoded record says about them.
    ps->Online = true;
    ps->InNetworkMap = true;
    ps->KeyExpiry = p->KeyExpiry;
    ps->CapMap = p->CapMap;
    sb.AddPeer(p->Key, ps);
  }
  for (const auto& up : r.UserProfiles) sb.AddUser(up.ID, up);
  ipn::Notify n;
  n.Version = "1.80.0";
  n.State = ipn::State::Running;
  // Taken only after every peer and user has been added. The loop then times the encoding alone,
  // not the building of the status.
  n.InitialStatus = std::make_shared<ipnstate::Status>(sb.Status());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = platform::json::Marshal(n);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeNotifyInitialStatus)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd

BENCHMARK_MAIN();
