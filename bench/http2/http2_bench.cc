// HTTP/2 response bodies over one in-memory connection: our server writes a
// body of the given size in one piece, our client reads it to its end. The
// sender drains its queue one DATA frame (16 KiB) at a time, so the cost per
// byte must not grow with the body's size.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "net/memnet/memnet.h"
#include "platform/http/request.h"
#include "platform/http2/http2.h"

namespace vd::platform::http2 {
namespace {

void BM_ResponseBody(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'z');
  Server srv;
  srv.handler = [&](http::ResponseWriter& w, http::Request&) { w.Write(body); };
  auto [a, b] = memnet::NewConn("bench", memnet::kMaxBuf);
  std::thread serving([&srv, c = std::move(b)]() mutable { srv.ServeConn(std::move(c)); });
  Result<std::unique_ptr<ClientConn>> client = ClientConn::New(std::move(a));
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
  } else {
    std::vector<uint8_t> buf(64 << 10);
    for (auto _ : state) {
      Result<http::Request> req = http::NewRequest("GET", "http://h/body");
      Result<http::Response> resp = (*client)->RoundTrip(Background(), *req);
      if (!resp) {
        state.SkipWithError(resp.error().Message().c_str());
        break;
      }
      size_t got = 0;
      for (;;) {
        io::IoResult r = resp->body->Read(buf);
        got += r.n;
        if (r.err) break;
      }
      (void)resp->body->Close();  // read to its end: nothing is left to reset
      if (got != body.size()) {
        state.SkipWithError("short body");
        break;
      }
    }
    client->reset();
  }
  (void)srv.Close();  // the connection ends with the client; nothing to report
  serving.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ResponseBody)->Arg(1 << 20)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vd::platform::http2
