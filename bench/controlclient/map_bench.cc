// The map stream at the size of a large veldnet: the first full map of a
// poll (read, decompressed, decoded, merged and built into a network map)
// and a delta of 100 peer patches handed over as mutations. Each reports
// the zstd coders built after its warm-up, which must stay 0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../veldcfg/mapresponse_gen.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/map_stream.h"
#include "control/controlknobs/controlknobs.h"
#include "platform/zstd/zstd.h"
#include "util/zstdframe/zstdframe.h"

namespace vd::controlclient {
namespace {

constexpr int kPeers = 10000;

class Updater final : public NetmapUpdater, public NetmapDeltaUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override { last = std::move(nm); }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& m) override {
    mutations += m.size();
    return true;
  }
  std::shared_ptr<const netmap::NetworkMap> last;
  size_t mutations = 0;
};

class BytesReader final : public platform::io::Reader {
 public:
  explicit BytesReader(const std::vector<uint8_t>& b) : b_(b) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, platform::io::ErrEOF};
    // At most 64 KiB a read, as a connection hands data out.
    size_t n = std::min({buf.size(), b_.size() - pos_, size_t{64} << 10});
    std::copy_n(b_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

// The message as the server frames it: length, then the compressed JSON.
std::vector<uint8_t> Message(const std::string& js) {
  std::vector<uint8_t> payload;
  zstdframe::AppendEncode(payload, std::span(reinterpret_cast<const uint8_t*>(js.data()), js.size()));
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out;
  out.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads, decodes and handles one message.
void Feed(mapSession& s, const std::vector<uint8_t>& stream, std::vector<uint8_t>& buf, benchmark::State& state) {
  BytesReader r(stream);
  auto msg = readMapResponseMessage(r, buf);
  veldcfg::MapResponse resp;
  if (!msg.ok() || s.decodeMsg(*msg, resp) || s.HandleNonKeepAliveMapResponse(platform::Background(), resp)) {
    state.SkipWithError("the message did not go through");
  }
}

void BM_FirstFullMap(benchmark::State& state) {
  static const std::vector<uint8_t> stream = Message(bench::MapResponseJSON(kPeers));
  const key::NodePrivate priv = key::NewNode();
  std::vector<uint8_t> buf;
  auto once = [&] {
    Updater up;
    controlknobs::Knobs knobs;
    mapSession s(priv, &up, &knobs);
    Feed(s, stream, buf, state);
    if (!up.last || up.last->Peers.size() != kPeers) state.SkipWithError("no full map of every peer");
  };
  once();  // warm-up: the coder pools
  const uint64_t built = platform::zstd::ContextsBuilt();
  for (auto _ : state) once();
  state.counters["coders_built"] = static_cast<double>(platform::zstd::ContextsBuilt() - built);
  state.counters["message_bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_FirstFullMap)->Unit(benchmark::kMillisecond);

void BM_Delta100Patches(benchmark::State& state) {
  static const std::vector<uint8_t> first = Message(bench::MapResponseJSON(kPeers));
  // New endpoints and home relays for 100 peers spread over the network.
  std::string js = R"({"PeersChangedPatch":[)";
  for (int i = 0; i < 100; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, R"(%s{"NodeID":%d,"DERPRegion":%d,"Endpoints":["198.51.100.%d:%d"]})",
                  i ? "," : "", 1 + i * 97, 1 + i % 9, i, 40000 + i);
    js += buf;
  }
  js += "]}";
  const std::vector<uint8_t> delta = Message(js);

  Updater up;
  controlknobs::Knobs knobs;
  mapSession s(key::NewNode(), &up, &knobs);
  std::vector<uint8_t> buf;
  Feed(s, first, buf, state);
  Feed(s, delta, buf, state);  // warm-up
  const uint64_t built = platform::zstd::ContextsBuilt();
  const size_t before = up.mutations;
  for (auto _ : state) Feed(s, delta, buf, state);
  if (up.mutations - before != 200 * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("the patches were not handed over as mutations");
  }
  state.counters["coders_built"] = static_cast<double>(platform::zstd::ContextsBuilt() - built);
}
BENCHMARK(BM_Delta100Patches)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd::controlclient
