// HTTP/1.1 requests per second over loopback with kept-alive connections:
// our client against our server, a small fixed answer per request.
#include <benchmark/benchmark.h>

#include "platform/http/client.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::platform::http {
namespace {

// Lives until exit; its server thread serves every run.
vdtest::LiveServer& Shared() {
  static vdtest::LiveServer* s = [] {
    auto* s = new vdtest::LiveServer();
    s->mux.HandleFunc("/ping", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("pong");
    });
    s->Start();
    return s;
  }();
  return *s;
}

void BM_KeepAliveGet(benchmark::State& state) {
  const std::string url = Shared().URL("/ping");
  Transport t;
  t.max_idle_conns_per_host = 1;
  Client c(&t);
  Context ctx = Background();
  for (auto _ : state) {
    Result<Response> r = c.Get(ctx, url);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    Result<std::string> body = ReadAll(*r->body);
    (void)r->body->Close();
    benchmark::DoNotOptimize(body);
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepAliveGet)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace
}  // namespace vd::platform::http
