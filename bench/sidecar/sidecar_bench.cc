// /status round trip with no node: the sidecar's routes served on a loopback
// port, one kept-alive client connection.
#include <benchmark/benchmark.h>

#include <thread>

#include "cmd/plov-veldrosin/api.h"
#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/net/dial.h"

namespace {

namespace http = vd::platform::http;

void BM_StatusNoNode(benchmark::State& state) {
  vd::sidecar_api::API api("/nonexistent");
  http::ServeMux mux;
  api.Register(mux);
  http::Server srv;
  srv.handler = vd::sidecar_api::Guarded(mux.AsHandler());
  auto l = vd::platform::net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) return state.SkipWithError("listen");
  const std::string url = "http://127.0.0.1:" + std::to_string((*l)->Addr().IPPort().Port()) + "/status";
  std::thread serve([&] { srv.Serve(**l); });
  http::Transport tr;
  http::Client c(&tr);
  for (auto _ : state) {
    auto resp = c.Get(vd::platform::Background(), url);
    if (!resp.ok()) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = http::ReadAll(*resp->body);
    resp->body->Close();
    benchmark::DoNotOptimize(body);
  }
  tr.CloseIdleConnections();
  srv.Close();
  serve.join();
}
BENCHMARK(BM_StatusNoNode)->UseRealTime();

}  // namespace
