// HTTP/1.1 requests per second over loopback with kept-alive connections:
// our client against our server, a small fixed answer per request.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"

namespace vd::platform::http {
namespace {

struct Loopback {
  ServeMux mux;
  Server srv;
  std::unique_ptr<net::Listener> ln;
  std::thread t;
  std::string url;
  Loopback() {
    mux.HandleFunc("/ping", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("pong");
    });
    srv.handler = mux.AsHandler();
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l) Fatal(l.error().Message());
    ln = std::move(*l);
    url = "http://" + ln->Addr().String() + "/ping";
    t = std::thread([this] { (void)srv.Serve(*ln); });
  }
  ~Loopback() {
    (void)srv.Close();
    t.join();
  }
};

Loopback& Shared() {
  static Loopback* lb = new Loopback();  // lives until exit; its server thread serves every run
  return *lb;
}

void BM_KeepAliveGet(benchmark::State& state) {
  Loopback& lb = Shared();
  Transport t;
  t.max_idle_conns_per_host = 1;
  Client c(&t);
  Context ctx = Background();
  for (auto _ : state) {
    Result<Response> r = c.Get(ctx, lb.url);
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
