// zstd decode and encode throughput (MB/s of decoded bytes) on a 1 MiB
// JSON-like document, the shape of the control plane's map responses.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/zstd/zstd.h"

namespace vd::platform::zstd {
namespace {

// Builds one pseudo-random document from a fixed seed and times decoding it from a whole frame,
// decoding it from a frame fed in pieces, and encoding it by level. The decode benchmarks compress
// before their timed loop, so only decompression is measured. Rates count document bytes, not
// compressed ones, so they compare across benchmarks.
std::vector<uint8_t> Document(size_t n) {
  std::mt19937 rng(42);
  std::string s = "{\"Peers\":[";
  while (s.size() < n) {
    s += "{\"ID\":" + std::to_string(rng() % 100000) + ",\"Key\":\"nodekey:";
    for (int i = 0; i < 64; i++) s += "0123456789abcdef"[rng() % 16];
    s += "\",\"Addresses\":[\"100.64." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
         "/32\"],\"Online\":true},";
  }
  // The loop stops at or past n; the cut makes the length exact and can end mid-record.
  s.resize(n);
  return std::vector<uint8_t>(s.begin(), s.end());
}

const std::vector<uint8_t>& Doc() {
  static const std::vector<uint8_t> doc = Document(1 << 20);
  return doc;
}

void BM_Decode(benchmark::State& state, bool declared) {
  std::vector<uint8_t> frame;
  if (declared) {
    AppendCompress(frame, Doc());
  } else {
    StreamEncoder enc;
    enc.Write(Doc(), frame);
    // Close finishes the frame, so it must precede any decoding.
    enc.Close(frame);
  }
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Output is appended, so it is emptied each time; clear keeps the capacity for the next
    // iteration.
    out.clear();
    if (AppendDecompress(out, frame, {.max_size = 1 << 30})) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Doc().size()));
  state.counters["ratio"] = static_cast<double>(Doc().size()) / static_cast<double>(frame.size());
}
BENCHMARK_CAPTURE(BM_Decode, declared_size, true);
BENCHMARK_CAPTURE(BM_Decode, streamed_frame, false);

void BM_StreamDecode16K(benchmark::State& state) {
  std::vector<uint8_t> frame;
  AppendCompress(frame, Doc());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    StreamDecoder dec({.max_size = 1 << 30});
    // The last piece may be shorter: a 40,000-byte frame goes in as 16,384, 16,384 and 7,232.
    for (size_t pos = 0; pos < frame.size(); pos += 16384) {
      if (dec.Write(std::span(frame).subspan(pos, std::min<size_t>(16384, frame.size() - pos)), out)) {
        state.SkipWithError("decode failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Doc().size()));
}
BENCHMARK(BM_StreamDecode16K);

void BM_Encode(benchmark::State& state) {
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    // Without this, frames would pile up and the ratio below would cover more than one.
    frame.clear();
    AppendCompress(frame, Doc(), {.level = static_cast<int>(state.range(0))});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Doc().size()));
  state.counters["ratio"] = static_cast<double>(Doc().size()) / static_cast<double>(frame.size());
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(3);

}  // namespace
}  // namespace vd::platform::zstd
