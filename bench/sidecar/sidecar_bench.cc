// /status round trip with no node: the sidecar's routes served on a loopback
// port, one kept-alive client connection.
#include <benchmark/benchmark.h>

#include "cmd/plov-veldrosin/api.h"
#include "platform/http/client.h"
#include "vdtest/httpserver/live_server.h"

namespace {

namespace http = vd::platform::http;

void BM_StatusNoNode(benchmark::State& state) {
  vd::sidecar_api::API api("/nonexistent");
  vd::vdtest::LiveServer srv;
  api.Register(srv.mux);
  srv.Start();
  const std::string url = srv.URL("/status");
  http::Transport tr;
  http::Client c(&tr);
  for (auto _ : state) {
    auto resp = c.Get(vd::platform::Background(), url);
    if (!resp.ok()) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = http::ReadAll(*resp->body);
    (void)resp->body->Close();  // the body was read to its end
    benchmark::DoNotOptimize(body);
  }
  tr.CloseIdleConnections();
}
BENCHMARK(BM_StatusNoNode)->UseRealTime();

}  // namespace
