// UDP packets per second over loopback through the batch calls
// (sendmmsg/recvmmsg), with batches of 1 and 64 datagrams of 64 and 1200 bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/net/dial.h"
#include "platform/net/udp.h"

namespace vd::platform::net {
namespace {

void BM_UDPLoopback(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t kPayload = static_cast<size_t>(state.range(1));
  auto a = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
  auto b = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
  if (!a || !b) {
    state.SkipWithError("listen failed");
    return;
  }
  AddrPort to = (*b)->LocalAddr().IPPort();
  std::vector<std::vector<uint8_t>> out(batch, std::vector<uint8_t>(kPayload, 0xab));
  std::vector<std::vector<uint8_t>> in(batch, std::vector<uint8_t>(2048));
  std::vector<Message> send(batch), recv(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) send[i] = Message{.buffer = out[i], .addr = to};
    IoResult w = (*a)->WriteBatch(send);
    if (w.err || w.n != batch) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    while (got < batch) {
      for (size_t i = 0; i < batch - got; ++i) recv[i] = Message{.buffer = in[i]};
      auto n = (*b)->ReadBatch(std::span(recv).first(batch - got));
      if (!n) {
        state.SkipWithError("receive failed");
        return;
      }
      got += *n;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * kPayload));
}
BENCHMARK(BM_UDPLoopback)->ArgNames({"batch", "bytes"})->ArgsProduct({{1, 64}, {64, 1200}});

}  // namespace
}  // namespace vd::platform::net
