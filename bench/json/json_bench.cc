// Decode and encode of a document of 5,000 node-like records (the size of a
// large network map), reported in MB/s of JSON text.
#include <benchmark/benchmark.h>

#include "platform/json/json.h"

namespace vd::platform::json {
namespace {

// Marshals a generated network map to JSON and reads it back in three ways: into typed records,
// into a Document, and into a generic Value. The records nest as NetMap, Peer and Host, and their
// field lists drive both directions. All the benchmarks take their data from one fixture built on
// first use, so they work on the same text and their rates can be compared.
struct Host {
  std::string OS;
  std::string Hostname;
  List<std::string> RequestTags;
  std::optional<bool> ShieldsUp;
  VD_JSON_RECORD(Host, (OS, OmitEmpty), (Hostname, OmitEmpty), (RequestTags, OmitEmpty), (ShieldsUp, OmitEmpty))
};

struct Peer {
  int64_t ID = 0;
  std::string StableID;
  std::string Name;
  int64_t User = 0;
  std::string Key;
  Time KeyExpiry;
  Bytes KeySignature;
  std::string Machine;
  std::string DiscoKey;
  List<std::string> Addresses;
  List<std::string> AllowedIPs;
  List<std::string> Endpoints;
  std::string HomeDERP;
  Host Hostinfo;
  Time Created;
  List<std::string> Tags;
  bool MachineAuthorized = false;
  // The optional keeps an unset state apart from false; the fixture sets it for each peer, true
  // for even i and false for odd.
  std::optional<bool> Online;
  Map<std::string, List<RawMessage>> CapMap;
  Duration KeepAlive;
  double Latency = 0;
  VD_JSON_RECORD(Peer, (ID), (StableID), (Name), (User), (Key), (KeyExpiry), (KeySignature, OmitEmpty), (Machine),
                 (DiscoKey), (Addresses), (AllowedIPs), (Endpoints, OmitEmpty), (HomeDERP, OmitEmpty), (Hostinfo),
                 (Created), (Tags, OmitEmpty), (MachineAuthorized, OmitEmpty), (Online, OmitEmpty),
                 (CapMap, OmitEmpty), (KeepAlive, OmitEmpty), (Latency, OmitEmpty))
};

struct NetMap {
  List<Peer> Peers;
  VD_JSON_RECORD(NetMap, (Peers))
};

// Makes 64 repeatable hex digits from a seed: digit i is the four bits from bit i % 60 up, XORed
// with the low four bits of i. Seed 0 gives 0123456789abcdef four times over; seed 7919 starts
// with f69e. The modulus keeps the shift below the width of the seed.
std::string Hex(uint64_t seed) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 64; ++i) s += digits[((seed >> (i % 60)) & 15) ^ (i & 15)];
  return s;
}

NetMap MakeNetMap(int n) {
  NetMap m;
  m.Peers.reserve(n);
  for (int i = 0; i < n; ++i) {
    Peer p;
    p.ID = 1000000 + i;
    p.StableID = "n" + std::to_string(i) + "CNTRL";
    p.Name = "host-" + std::to_string(i) + ".example-net.veldnet.";
    p.User = 42 + i % 7;
    p.Key = "nodekey:" + Hex(i * 7919u);
    p.KeyExpiry = Time::FromUnix(1800000000 + i, 0);
    // Key is 72 characters long, 8 of prefix and 64 of digits, so taking 48 stays within it.
    p.KeySignature = Bytes(p.Key.begin(), p.Key.begin() + 48);
    p.Machine = "mkey:" + Hex(i * 104729u);
    // The product is 32-bit unsigned and wraps from i = 3305 on. The multiplier is odd, so the
    // seeds still differ from peer to peer.
    p.DiscoKey = "discokey:" + Hex(i * 1299709u);
    p.Addresses = {"100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32",
                   "fd7a:115c:a1e0::" + std::to_string(i) + "/128"};
    p.AllowedIPs = p.Addresses;
    p.Endpoints = {"203.0.113." + std::to_string(i % 250) + ":41641", "[2001:db8::" + std::to_string(i) + "]:41641"};
    p.HomeDERP = "127.3.3.40:" + std::to_string(1 + i % 20);
    p.Hostinfo.OS = i % 3 ? "linux" : "windows";
    p.Hostinfo.Hostname = "host-" + std::to_string(i);
    if (i % 5 == 0) p.Hostinfo.RequestTags = {"tag:server", "tag:prod"};
    p.Created = Time::FromUnix(1700000000 + i, 123456789);
    if (i % 4 == 0) p.Tags = {"tag:server"};
    p.MachineAuthorized = true;
    p.Online = i % 2 == 0;
    // Only each tenth peer carries a capability, as tags come with only some peers, so the records
    // vary in shape as well as in values.
    if (i % 10 == 0) p.CapMap = {{"https://example.com/cap/devivi", {RawMessage(R"({"ports":[443,8443]})")}}};
    p.KeepAlive = 25 * Second;
    p.Latency = 0.0125 * (i % 40);
    m.Peers.push_back(std::move(p));
  }
  return m;
}

// Built once, by the first caller, and constant from then on. Callers fetch it before their timed
// loop, so building it is not measured.
const NetMap& Fixture() {
  static const NetMap m = MakeNetMap(5000);
  return m;
}

void BM_Encode5000(benchmark::State& state) {
  const NetMap& m = Fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = Marshal(m);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode5000)->Unit(benchmark::kMillisecond);

void BM_Decode5000(benchmark::State& state) {
  std::string text = Marshal(Fixture());
  for (auto _ : state) {
    // A fresh map for each pass, so nothing is reused from the last one; freeing its records at
    // the end of the pass is timed too.
    NetMap m;
    Error err = Unmarshal(text, m);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_Decode5000)->Unit(benchmark::kMillisecond);

// Parses the text without filling any records, so the gap to BM_Decode5000 shows roughly what the
// typed records cost.
void BM_ParseOnly5000(benchmark::State& state) {
  std::string text = Marshal(Fixture());
  for (auto _ : state) {
    Document doc;
    Error err = doc.Parse(text);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseOnly5000)->Unit(benchmark::kMillisecond);

// Reads the same text into a Value, which knows nothing of the record types, for comparison with
// the typed decode.
void BM_Value5000(benchmark::State& state) {
  std::string text = Marshal(Fixture());
  for (auto _ : state) {
    Result<Value> v = Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_Value5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd::platform::json
