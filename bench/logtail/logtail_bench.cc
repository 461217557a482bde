// The log path's costs: one 100-byte line written into the disk buffer, one
// 256 KiB batch taken out of a buffer (auth IDs cut out of its entries) and
// compressed as an upload does, and one flow-logger count for a connection
// already in the record.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../util/alloc_count.h"
#include "feature/netlog/netlog.h"
#include "logpolicy/transport/transport.h"
#include "logtail/encode.h"
#include "logtail/filch/filch.h"
#include "logtail/membuffer.h"
#include "platform/json/document.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "util/zstdframe/zstdframe.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd {
namespace {

// Both variants write lines of exactly 100 bytes, so their figures differ only by whether the line
// already ends in a newline when Write gets it. The file lives in a temporary directory declared
// first, so it outlasts the Filch that uses it.
void BM_FilchWrite100(benchmark::State& state, bool newline) {
  vdtest::TempDir dir;
  // Large files, so that no rotation falls into the measurement.
  auto f = filch::Filch::New(dir.Path("bench"), {.ReplaceStderr = false, .MaxLineSize = 0, .MaxFileSize = int64_t{4} << 30});
  if (!f.ok()) {
    state.SkipWithError("filch.New failed");
    return;
  }
  // With newline set this is 99 letters plus '\n', otherwise 100 letters plus nothing. The byte
  // count reported below is a literal 100 and has to change with it.
  const std::string line = std::string(newline ? 99 : 100, 'x') + (newline ? "\n" : "");
  for (int i = 0; i < 200; ++i) (void)(*f)->Write(line);  // warm the scratch space
  {
    // The counter lives only in this block: it is built after the 200 warm-up writes and gone
    // before Close, so neither falls within its lifetime.
    bench::AllocCounter allocs(state);
    for (auto _ : state) {
      if ((*f)->Write(line).err) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
  (void)(*f)->Close();
}
BENCHMARK_CAPTURE(BM_FilchWrite100, with_newline, true);
BENCHMARK_CAPTURE(BM_FilchWrite100, without_newline, false);

// Entries as the uploader stores them, with client time, sequence and auth ID.
std::vector<std::string> Entries(size_t total) {
  // Entries are added until their running size reaches total, so the last one may overshoot it,
  // and a total of 0 gives an empty vector. Each entry counts as its length plus one: entry 0 is
  // 207 bytes long and adds 208. For 256 KiB this makes a little over 1,200 entries, whose
  // changing numbers keep the text from being one line repeated.
  std::vector<std::string> out;
  size_t n = 0;
  for (int i = 0; n < total; ++i) {
    std::string e = "{\"logtail\":{\"client_time\":\"2026-01-01T00:00:00.123456789Z\",\"proc_id\":1234567,\"proc_seq\":" +
                    std::to_string(i) + ",\"auth_id\":\"nodeid:42\"},\"text\":\"rozivodod: derp-" +
                    std::to_string(i % 30) + " connected; connGen=" + std::to_string(i) +
                    " peers=12 endpoint 192.0.2." + std::to_string(i % 250) + ":41641 rtt 12.5ms\"}\n";
    n += e.size() + 1;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_DrainAndCompress256K(benchmark::State& state) {
  const std::vector<std::string> entries = Entries(256 << 10);
  // Sized from the entry count plus one, because each iteration writes the whole set before it
  // reads any of it back.
  logtail::memBuffer buf(entries.size() + 1);
  platform::json::Document doc;
  // The document, batch and frame are declared outside the loop and cleared inside it, so later
  // iterations reuse the storage they have already grown.
  std::string batch, authID;
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    // Refilling the buffer is not timed; the figure covers draining, cutting and compressing. The
    // loop below reads until no line is left, so each refill starts from a drained buffer.
    state.PauseTiming();
    for (const std::string& e : entries) (void)buf.Write(e);
    state.ResumeTiming();
    batch.clear();
    batch += '[';
    for (logtail::ReadLine r = buf.TryReadLine(); r.line; r = buf.TryReadLine()) {
      size_t b = 0, e = 0;
      // On success b and e bound the part of the line to leave out. The two appends below copy
      // what precedes b and what starts at e: with b = 2 and e = 5, "abcdefgh" goes into the batch
      // as "abfgh".
      if (!logtail::readStoredEntry(doc, *r.line, &authID, &b, &e)) state.SkipWithError("not an entry");
      batch.append(r.line->substr(0, b));
      batch.append(r.line->substr(e));
      batch += ',';
    }
    // Every entry was followed by a comma, so the last comma becomes the closing bracket: "[x,y,"
    // turns into "[x,y]". This needs at least one entry, since otherwise the opening bracket would
    // be overwritten.
    batch.back() = ']';
    frame.clear();
    zstdframe::AppendEncode(frame, zstdframe::ByteView(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()),
                            {zstdframe::FastestCompression, zstdframe::LowMemory(true)});
    benchmark::DoNotOptimize(frame.data());
  }
  // Throughput is counted in uncompressed bytes. The size of the last batch can stand for all of
  // them because every iteration drains the same entries.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(batch.size()));
  // Uncompressed size over compressed size, so 4 means the frame is a quarter of the batch.
  state.counters["ratio"] = static_cast<double>(batch.size()) / static_cast<double>(frame.size());
}
BENCHMARK(BM_DrainAndCompress256K)->Unit(benchmark::kMillisecond);

// Drops the counter it is handed, so the connection counts in this benchmark come from the direct
// updateVirtConn calls alone.
class nullDevice final : public netlog::Device {
 public:
  void SetConnectionCounter(netlog::ConnectionCounter) override {}
};

// Answers every address lookup with the same prebuilt self node, whatever address is asked for,
// which keeps the source's own work small and constant.
class oneNodeSource final : public netlog::NodeSource {
 public:
  oneNodeSource() {
    veldcfg::Node n;
    n.ID = veldcfg::NodeID(1);
    n.StableID = veldcfg::StableNodeID("nSelf");
    n.Addresses.push_back(platform::net::MustParsePrefix("100.64.0.1/32"));
    self_ = platform::json::NewView(std::move(n));
  }
  std::pair<std::string, std::function<std::string()>> LogUploadAuth() const override { return {}; }
  LogIDs NetLogIDs() const override { return {}; }
  NodeInfo NodeByAddr(const platform::net::Addr&) const override { return {self_, {}, true}; }
  NodeInfo SelfNode() const override { return {self_, {}, true}; }

 private:
  veldcfg::NodeView self_;
};

// One update before the loop puts the connection in the record, and the loop then repeats the
// identical call, so the timed path is the one for a known connection.
void BM_FlowCountKnownConnection(benchmark::State& state) {
  auto lg = std::make_shared<netlog::Logger>();
  // A clock that never moves: no flush falls into the measurement. Nothing
  // leaves the process.
  lg->clock.clock = std::make_shared<vdtest::FakeClock>();
  lg->transportForTest = logpolicy::NoopPretendSuccessTransport();
  netlog::Logger::StartOptions o;
  o.source = std::make_shared<oneNodeSource>();
  std::array<uint8_t, 32> id{};
  id.fill(1);
  o.nodeLogID = logid::PrivateID(id);
  o.domainLogID = logid::PrivateID(id);
  o.tun = std::make_shared<nullDevice>();
  // A true result is an error, and the benchmark ends before any count is made.
  if (lg->Startup(std::move(o))) {
    state.SkipWithError("startup failed");
    return;
  }
  const auto src = platform::net::MustParseAddrPort("100.64.0.1:40000");
  const auto dst = platform::net::MustParseAddrPort("100.64.0.2:443");
  lg->updateVirtConn(6, src, dst, 1, 1400, false);
  {
    // The counter starts after the first update, which has to create the entry, and ends before
    // Shutdown, so neither is within its lifetime.
    bench::AllocCounter allocs(state);
    for (auto _ : state) lg->updateVirtConn(6, src, dst, 1, 1400, false);
  }
  (void)lg->Shutdown(platform::Background());
}
BENCHMARK(BM_FlowCountKnownConnection);

}  // namespace
}  // namespace vd
