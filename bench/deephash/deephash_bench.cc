// Deep hashing of realistic inputs: one peer node as the control plane sends
// it (with host information and capabilities), a map response with 100 such
// peers, and a policy-like map of 20 optional setting values. For scale, the
// same map response encoded as JSON and hashed with SHA-256.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <variant>

#include "../util/alloc_count.h"
#include "platform/crypto/sha.h"
#include "util/deephash/deephash.h"
#include "veldcfg/control.h"
#include "veldcfg/node.h"

namespace vd::deephash {
namespace {

// Runs body per iteration and reports heap allocations per iteration.
template <class F>
void Run(benchmark::State& state, F body) {
  body();  // warm the pools and per-type tables
  // Read after the warm-up call, so what that call allocates stays out of the difference.
  // kAvgIterations divides the difference by the iteration count: 300 allocations over 100
  // iterations show as 3.
  uint64_t before = bench::ThreadAllocations();
  for (auto _ : state) body();
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::ThreadAllocations() - before),
                                                   benchmark::Counter::kAvgIterations);
}

namespace json = platform::json;
namespace net = platform::net;

// Builds a node from i alone, so equal arguments give equal content and runs stay comparable. i
// must lie in 0..9998: i + 1 is printed in decimal but parsed as one hexadecimal IPv6 group, which
// holds at most four digits. For i = 99 the address ends in ::100, which is 0x100 and not one
// hundred.
veldcfg::Node Peer(int i) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(1000 + i);
  n.StableID = veldcfg::StableNodeID("nStbl" + std::to_string(i) + "CNTRL");
  n.Name = "peer-" + std::to_string(i) + ".example-net.veld.net.";
  n.User = veldcfg::UserID(7 + i % 5);
  std::array<uint8_t, 32> raw{};
  // The low 16 bits of i make the raw key distinct per peer: i = 300 gives bytes 44 and 1, the
  // other 30 staying zero. The node, machine and disco keys of a peer share these bytes.
  raw[0] = static_cast<uint8_t>(i);
  raw[1] = static_cast<uint8_t>(i >> 8);
  n.Key = key::NodePublicFromRaw32(raw);
  n.KeyExpiry = platform::Time::FromUnix(1800000000 + i);
  n.Machine = key::MachinePublicFromRaw32(raw);
  n.DiscoKey = key::DiscoPublicFromRaw32(raw);
  // Splits i over the last two octets: i = 300 gives 100.64.1.44.
  std::string v4 = "100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  n.Addresses = {net::MustParsePrefix(v4 + "/32"),
                 net::MustParsePrefix("fd7a:115c:a1e0::" + std::to_string(i + 1) + "/128")};
  n.AllowedIPs = n.Addresses;
  // The remainder keeps the last IPv4 octet in 1..250, so peers 0 and 250 share their IPv4
  // endpoints; the IPv6 endpoint still tells them apart.
  n.Endpoints = {net::MustParseAddrPort("198.51.100." + std::to_string(i % 250 + 1) + ":41641"),
                 net::MustParseAddrPort("192.168.1." + std::to_string(i % 250 + 1) + ":41641"),
                 net::MustParseAddrPort("[2001:db8::" + std::to_string(i + 1) + "]:41641")};
  n.LegacyDERPString = "127.3.3.40:1";
  n.HomeDERP = 1;
  veldcfg::Hostinfo hi;
  hi.IPNVersion = "1.80.0-t1234abcd";
  hi.OS = "windows";
  hi.OSVersion = "10.0.22631.4169";
  hi.Hostname = "desktop-" + std::to_string(i);
  hi.Services = {veldcfg::Service{}};
  hi.rare.mut().RoutableIPs = json::List<net::Prefix>::Empty();
  n.Hostinfo = json::NewView(hi);
  n.Created = platform::Time::FromUnix(1700000000);
  n.Cap = 152;
  n.Tags = {"tag:server"};
  n.LastSeen = platform::Time::FromUnix(1750000000 + i);
  n.Online = i % 2 == 0;
  n.MachineAuthorized = true;
  n.CapMap = {{"https://veld.net/cap/file-sharing", json::List<json::RawMessage>::Empty()},
              {"https://veld.net/cap/ssh", json::List<json::RawMessage>::Empty()},
              {"https://veld.net/cap/devivi", json::List<json::RawMessage>{json::RawMessage("{\"ports\":[443]}")}}};
  n.ComputedName = "peer-" + std::to_string(i);
  n.ComputedNameWithHost = n.ComputedName;
  return n;
}

// The response's own node is Peer(0) and the peers start at 1, so no ID occurs twice: 100 peers
// have IDs 1001 to 1100 beside 1000. A count of zero leaves Peers empty.
veldcfg::MapResponse Response(int peers) {
  veldcfg::MapResponse r;
  r.Node = std::make_shared<veldcfg::Node>(Peer(0));
  for (int i = 1; i <= peers; ++i) r.Peers.push_back(std::make_shared<veldcfg::Node>(Peer(i)));
  r.Domain = "example-net.veld.net";
  return r;
}

// The node is built before Run, so neither its construction nor its allocations are measured.
void BM_HashNode(benchmark::State& state) {
  veldcfg::Node n = Peer(1);
  Run(state, [&] { benchmark::DoNotOptimize(Hash(&n)); });
}
BENCHMARK(BM_HashNode);

void BM_HashMapResponse100Peers(benchmark::State& state) {
  veldcfg::MapResponse r = Response(100);
  Run(state, [&] { benchmark::DoNotOptimize(Hash(&r)); });
}
BENCHMARK(BM_HashMapResponse100Peers);

// Encoding happens inside the body, so time and allocations include a fresh JSON string per
// iteration, not the SHA-256 pass alone.
void BM_MarshalAndSha256MapResponse100Peers(benchmark::State& state) {
  veldcfg::MapResponse r = Response(100);
  Run(state, [&] {
    std::string text = json::Marshal(r);
    benchmark::DoNotOptimize(platform::crypto::Sha256::Sum(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  });
}
BENCHMARK(BM_MarshalAndSha256MapResponse100Peers);

// The shape a policy snapshot hashes: setting key to an optional value of one
// of the setting types.
using PolicyVariant = std::variant<bool, uint64_t, std::string, std::vector<std::string>>;
using PolicyValue = opt::Value<PolicyVariant>;

// Taking i modulo 4 spreads the 20 entries evenly, five for each alternative of the variant.
void BM_HashPolicyItems20(benchmark::State& state) {
  std::map<std::string, PolicyValue> items;
  for (int i = 0; i < 20; ++i) {
    // The map orders keys as text, not by number: Setting10.Enabled comes before Setting2.Enabled.
    std::string k = "Setting" + std::to_string(i) + ".Enabled";
    switch (i % 4) {
      case 0: items[k] = opt::ValueOf(PolicyVariant(true)); break;
      // The cast selects the uint64_t alternative exactly; a plain int matches none of the
      // alternatives without a conversion.
      case 1: items[k] = opt::ValueOf(PolicyVariant(uint64_t(i))); break;
      case 2: items[k] = opt::ValueOf(PolicyVariant(std::string("always"))); break;
      case 3: items[k] = opt::ValueOf(PolicyVariant(std::vector<std::string>{"a", "b"})); break;
    }
  }
  Run(state, [&] { benchmark::DoNotOptimize(Hash(&items)); });
}
BENCHMARK(BM_HashPolicyItems20);

}  // namespace
}  // namespace vd::deephash
