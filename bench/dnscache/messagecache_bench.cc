// The DNS message cache's hit: one answer of two A records replayed with
// the new query's ID (target: at most 2 us).
#include <benchmark/benchmark.h>

#include "net/dnscache/messagecache.h"
#include "platform/dnsmessage/builder.h"

namespace vd::dnscache {
namespace {

namespace dm = platform::dnsmessage;

std::vector<uint8_t> Message(uint16_t id, bool answer) {
  dm::Header h;
  h.ID = id;
  h.Response = answer;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  (void)b.StartQuestions();
  (void)b.AddQuestion({dm::Name::MustNew("www.example.com."), dm::Type::A, dm::Class::INET});
  if (answer) {
    (void)b.StartAnswers();
    for (uint8_t i = 1; i <= 2; ++i) {
      dm::ResourceHeader rh;
      rh.Name = dm::Name::MustNew("www.example.com.");
      rh.TTL = 3600;
      (void)b.AddA(rh, {{192, 0, 2, i}});
    }
  }
  return *b.Finish();
}

// Reports every write as complete and without error, keeping only a byte total, so the measurement
// holds no cost of storing replies.
struct Discard final : platform::io::Writer {
  size_t n = 0;
  platform::io::IoResult Write(std::span<const uint8_t> d) override {
    n += d.size();
    return {d.size(), {}};
  }
};

void BM_CacheHit(benchmark::State& state) {
  MessageCache c;
  // The entry is stored under ID 1 while the timed query carries ID 2, so each hit has to answer a
  // query whose ID differs from the stored one.
  if (c.AddCacheEntry(Message(1, false), Message(1, true))) {
    state.SkipWithError("not cached");
    return;
  }
  const std::vector<uint8_t> q = Message(2, false);
  Discard w;
  for (auto _ : state) {
    if (c.ReplyFromCache(w, q)) {
      state.SkipWithError("miss");
      return;
    }
  }
  benchmark::DoNotOptimize(w.n);
}
BENCHMARK(BM_CacheHit);

}  // namespace
}  // namespace vd::dnscache
