// UDP packets per second over loopback through the batch calls
// (sendmmsg/recvmmsg), with batches of 1 and 64 datagrams of 64 and 1200 bytes.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/net/dial.h"
#include "platform/net/udp.h"

namespace vd::platform::net {
namespace {

// Each iteration sends one batch from a to b and reads all of it back on the same thread before
// the next send, so no more than one batch is in flight. A datagram therefore costs one send and
// one receive in the figure.
void BM_UDPLoopback(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t kPayload = static_cast<size_t>(state.range(1));
  auto a = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
  auto b = ListenConfig().ListenUDP("udp4", "127.0.0.1:0");
  if (!a || !b) {
    state.SkipWithError("listen failed");
    return;
  }
  // Port 0 lets the kernel choose, so the destination has to be read from the bound socket.
  AddrPort to = (*b)->LocalAddr().IPPort();
  std::vector<std::vector<uint8_t>> out(batch, std::vector<uint8_t>(kPayload, 0xab));
  // Receive buffers are 2048 bytes, larger than the biggest payload of 1200, so no datagram is
  // truncated.
  std::vector<std::vector<uint8_t>> in(batch, std::vector<uint8_t>(2048));
  std::vector<Message> send(batch), recv(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) send[i] = Message{.buffer = out[i], .addr = to};
    IoResult w = (*a)->WriteBatch(send);
    // A short batch counts as a failure here, whereas the bare version below goes on with the
    // remainder.
    if (w.err || w.n != batch) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    while (got < batch) {
      // ReadBatch may return fewer datagrams than asked for, so each pass prepares and offers only
      // as many slots as are still due. If 40 of 64 arrive first, the next pass offers slots 0 to
      // 23, reusing their buffers; only the count matters, not the contents.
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
  // Payload bytes only, without UDP or IP headers, and each datagram is counted once although it
  // is both sent and received.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * kPayload));
}
// The same exchange with bare sendmmsg/recvmmsg on blocking sockets: the
// floor the socket layer's own cost is measured against.
void BM_UDPLoopbackBareSyscalls(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  const size_t payload = static_cast<size_t>(state.range(1));
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  // Binding uses port 0, and getsockname then writes the chosen port back into sa, which from here
  // on serves as the destination of every send. Socket a needs no bind, as the kernel gives it a
  // port on its first send.
  if (bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(b, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    state.SkipWithError("bind failed");
    return;
  }
  std::vector<std::vector<uint8_t>> out(batch, std::vector<uint8_t>(payload, 0xab));
  std::vector<std::vector<uint8_t>> in(batch, std::vector<uint8_t>(2048));
  // The iovecs are built once and point into out and in, so those buffers must not be resized
  // while the loop runs. The message headers are rebuilt each time, since the calls write results
  // into them.
  std::vector<iovec> out_iov(batch), in_iov(batch);
  std::vector<mmsghdr> send(batch), recv(batch);
  for (size_t i = 0; i < batch; ++i) {
    out_iov[i] = iovec{out[i].data(), out[i].size()};
    in_iov[i] = iovec{in[i].data(), in[i].size()};
  }
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) {
      send[i] = mmsghdr{};
      send[i].msg_hdr.msg_name = &sa;
      send[i].msg_hdr.msg_namelen = sizeof(sa);
      send[i].msg_hdr.msg_iov = &out_iov[i];
      send[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < batch) {
      // sendmmsg may accept only part of the batch; after 40 of 64 the next call starts at index
      // 40 with 24 left.
      int n = sendmmsg(a, send.data() + sent, static_cast<unsigned>(batch - sent), 0);
      if (n <= 0) {
        state.SkipWithError("send failed");
        return;
      }
      sent += static_cast<size_t>(n);
    }
    size_t got = 0;
    while (got < batch) {
      for (size_t i = 0; i < batch - got; ++i) {
        recv[i] = mmsghdr{};
        recv[i].msg_hdr.msg_iov = &in_iov[i];
        recv[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram only and then takes what is already queued.
      // Without it, a blocking socket would wait until every offered slot was filled.
      int n = recvmmsg(b, recv.data(), static_cast<unsigned>(batch - got), MSG_WAITFORONE, nullptr);
      if (n <= 0) {
        state.SkipWithError("receive failed");
        return;
      }
      got += static_cast<size_t>(n);
    }
  }
  close(a);
  close(b);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
// The product gives four runs, batch 1 or 64 with 64 or 1200 bytes, and the same set is registered
// for the socket layer below so that rows can be compared pair by pair.
BENCHMARK(BM_UDPLoopbackBareSyscalls)->ArgNames({"batch", "bytes"})->ArgsProduct({{1, 64}, {64, 1200}});

BENCHMARK(BM_UDPLoopback)->ArgNames({"batch", "bytes"})->ArgsProduct({{1, 64}, {64, 1200}});

}  // namespace
}  // namespace vd::platform::net
