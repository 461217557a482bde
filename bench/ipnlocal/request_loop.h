// The timed loop of the request benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/http/body.h"

namespace vd::benchipnlocal {

// Times one request per iteration, sent by send: a failed request or a
// status other than 200 ends the run with an error; each body is read to
// its end and closed, so that a kept connection serves the next request.
template <typename Send>
void TimeRequests(benchmark::State& state, Send send) {
  for (auto _ : state) {
    auto res = send();
    if (!res.ok() || res->status_code != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto body = platform::http::ReadAll(*res->body);
    benchmark::DoNotOptimize(body);
    (void)res->body->Close();  // read to its end
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace vd::benchipnlocal
