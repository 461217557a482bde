// The control transport's Noise layer: one full handshake (both ends, no
// I/O), and its records through Conn on one core per direction: writes of
// 64 KiB cut into 4,077-byte records sealed into a connection that discards
// them, and reads of such records from a connection that replays them. The
// allocs counter is per record once warm.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../util/alloc_count.h"
#include "control/controlbase/client.h"
#include "control/controlbase/conn.h"
#include "platform/crypto/rand.h"
#include "vdtest/testcontrol/responder.h"

namespace vd::controlbase {
namespace {

// Writes go nowhere; reads replay a fixed stream from the start again once
// it is used up.
class MemoryConn final : public net::Conn {
 public:
  std::vector<uint8_t> stream;
  size_t off = 0;
  platform::io::IoResult Read(std::span<uint8_t> b) override {
    if (off == stream.size()) off = 0;
    const size_t n = std::min(b.size(), stream.size() - off);
    std::memcpy(b.data(), stream.data() + off, n);
    off += n;
    return {n, Error()};
  }
  platform::io::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), Error()}; }
  Error Close() override { return {}; }
  Error SetReadDeadline(platform::Time) override { return {}; }
  Error SetWriteDeadline(platform::Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }
};

void BM_Handshake(benchmark::State& state) {
  const key::MachinePrivate machine = key::NewMachine(), control = key::NewMachine();
  const key::MachinePublic control_pub = control.Public();
  for (auto _ : state) {
    Result<Initiator> in = Initiator::Start(machine, control_pub, 152);
    Result<testcontrol::Accepted> a = testcontrol::Respond(control, in->Message());
    Key32 hash;
    Result<SplitKeys> keys = in->Finish(std::span(a->response).subspan<kHeaderLen, kResponsePayloadLen>(), &hash);
    if (!keys) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// The node's half alone: the initiation and the reading of the response
// (the response is made outside the timing).
void BM_HandshakeInitiator(benchmark::State& state) {
  const key::MachinePrivate machine = key::NewMachine(), control = key::NewMachine();
  const key::MachinePublic control_pub = control.Public();
  for (auto _ : state) {
    Result<Initiator> in = Initiator::Start(machine, control_pub, 152);
    state.PauseTiming();
    Result<testcontrol::Accepted> a = testcontrol::Respond(control, in->Message());
    state.ResumeTiming();
    Key32 hash;
    Result<SplitKeys> keys = in->Finish(std::span(a->response).subspan<kHeaderLen, kResponsePayloadLen>(), &hash);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_HandshakeInitiator)->Unit(benchmark::kMicrosecond);

constexpr size_t kWrite = 64 * 1024;
constexpr size_t kRecordsPerWrite = (kWrite + kMaxPlaintextSize - 1) / kMaxPlaintextSize;

void BM_ConnWrite(benchmark::State& state) {
  auto mem = std::make_unique<MemoryConn>();
  Conn c(std::move(mem), 152, key::MachinePublic(), Key32{}, platform::crypto::RandomArray<32>(),
         platform::crypto::RandomArray<32>());
  std::vector<uint8_t> data(kWrite, 0x5a);
  (void)c.Write(data);  // warm: the pool has its block
  {
    bench::AllocCounter allocs(state, "allocs/record");
    for (auto _ : state) {
      if (c.Write(data).err) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecordsPerWrite));
  }
  // Per record rather than per write.
  benchmark::Counter& per = state.counters["allocs/record"];
  per = benchmark::Counter(per.value / kRecordsPerWrite, per.flags);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrite));
}
BENCHMARK(BM_ConnWrite);

void BM_ConnRead(benchmark::State& state) {
  // 256 full records sealed under counters 0..255; the reader rewinds its
  // counter each time the stream starts over.
  constexpr size_t kRecords = 256;
  const Key32 key = platform::crypto::RandomArray<32>();
  auto mem = std::make_unique<MemoryConn>();
  MemoryConn* m = mem.get();
  platform::crypto::ChaCha20Poly1305 aead(key);
  NonceCounter n;
  std::vector<uint8_t> plain(kMaxPlaintextSize, 0x33);
  for (size_t i = 0; i < kRecords; i++) {
    std::vector<uint8_t> rec(kMaxMessageSize);
    SealRecord(aead, n, plain, rec);
    n.Increment();
    m->stream.insert(m->stream.end(), rec.begin(), rec.end());
  }
  Conn c(std::move(mem), 152, key::MachinePublic(), Key32{}, platform::crypto::RandomArray<32>(), key);
  std::vector<uint8_t> buf(kMaxPlaintextSize);
  size_t done = 0;
  auto read_one = [&] {
    if (done == kRecords) {
      c.SetNoncesForTest(0, 0);
      done = 0;
    }
    if (c.Read(buf).n != kMaxPlaintextSize) state.SkipWithError("read failed");
    done++;
  };
  for (size_t i = 0; i < kRecords; i++) read_one();  // warm
  {
    bench::AllocCounter allocs(state, "allocs/record");
    for (auto _ : state) read_one();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaxPlaintextSize));
}
BENCHMARK(BM_ConnRead);

}  // namespace
}  // namespace vd::controlbase
