// Sprintf on the shape of a typical log line, against snprintf as a yardstick.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>

#include "../util/alloc_count.h"
#include "platform/fmt/fmt.h"

namespace vd::platform {
namespace {

// A key that prints its short form, the way node keys do.
struct ShortKey {
  std::array<uint8_t, 32> b;
};
void VdFormat(Formatter& f, const ShortKey& k, const FormatSpec& fspec) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16] = {'[', 0, 0, 0, 0, 0, 0, ']'};
  for (int i = 0; i < 3; ++i) {
    buf[1 + 2 * i] = kHex[k.b[i] >> 4];
    buf[2 + 2 * i] = kHex[k.b[i] & 15];
  }
  f.FormatString(std::string_view(buf, 8), fspec);
}

struct Endpoint {
  std::string String() const { return "203.0.113.7:41641"; }
};

using bench::AllocCounter;

constexpr std::string_view kLine = "rozivodod: disco: node %s %s now using %v mtu=%d tx=%x (%s)";

void BM_SprintfLogLine(benchmark::State& state) {
  const ShortKey node{{0xab, 0xcd, 0xef}};
  const std::string disco = "d:1a2b3c4d5e6f7a8b";
  const std::string addr = "203.0.113.7:41641";
  const std::array<uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = Sprintf(kLine, node, disco, addr, 1280, tx, "upgrade");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfLogLine);

// The same line with the address as a Stringer (String() builds a string).
void BM_SprintfLogLineStringer(benchmark::State& state) {
  const ShortKey node{{0xab, 0xcd, 0xef}};
  const std::string disco = "d:1a2b3c4d5e6f7a8b";
  const std::array<uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = Sprintf(kLine, node, disco, Endpoint{}, 1280, tx, "upgrade");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfLogLineStringer);

// Appending into a reused buffer: no allocation at all once it has grown.
void BM_AppendfLogLine(benchmark::State& state) {
  const ShortKey node{{0xab, 0xcd, 0xef}};
  const std::string disco = "d:1a2b3c4d5e6f7a8b";
  const std::string addr = "203.0.113.7:41641";
  const std::array<uint8_t, 12> tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::string s;
  AllocCounter allocs(state);
  for (auto _ : state) {
    s.clear();
    Appendf(s, kLine, node, disco, addr, 1280, tx, "upgrade");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AppendfLogLine);

void BM_SprintfNumbers(benchmark::State& state) {
  int64_t i = 0;
  AllocCounter allocs(state);
  for (auto _ : state) {
    std::string s = Sprintf("rx=%d tx=%d loss=%.2f rtt=%v", i, i * 3, 0.25, 1500 * Microsecond);
    benchmark::DoNotOptimize(s);
    ++i;
  }
}
BENCHMARK(BM_SprintfNumbers);

// The C library on the same line (hex of the bytes done by hand), for scale.
void BM_SnprintfLogLine(benchmark::State& state) {
  const std::string disco = "d:1a2b3c4d5e6f7a8b";
  const std::string addr = "203.0.113.7:41641";
  for (auto _ : state) {
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "rozivodod: disco: node %s %s now using %s mtu=%d tx=%s (%s)", "[abcdef]",
                          disco.c_str(), addr.c_str(), 1280, "0102030405060708090a0b0c", "upgrade");
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfLogLine);

}  // namespace
}  // namespace vd::platform
