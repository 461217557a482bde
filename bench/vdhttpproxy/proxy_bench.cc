// The proxy lookup every dial of the node makes, with a proxy in the
// environment (goal: at most 1 µs a lookup), and for a request the
// environment sends direct, on to a system lookup that has nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "net/vdhttpproxy/vdhttpproxy.h"

namespace vd::vdhttpproxy {
namespace {

namespace http = platform::http;

http::Request RequestFor(const char* url) {
  http::Request r;
  r.url = *http::ParseURL(url);
  return r;
}

// The process's detector, as the hook reaches it: the environment is read
// on its first use, so the variables are set before.
void BM_ProxyFromEnvironment(benchmark::State& state) {
  setenv("HTTPS_PROXY", "http://user:secret@proxy.corp.example:3128", 1);
  setenv("NO_PROXY", "internal.example,10.0.0.0/8", 1);
  const http::Request req = RequestFor("https://controlplane.example.net/machine/map");
  for (auto _ : state) {
    auto p = vdhttpproxy::ProxyFromEnvironment(req);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProxyFromEnvironment);

// A name NO_PROXY matches: direct, then the system lookup (none here).
void BM_ProxyFromEnvironmentNoProxy(benchmark::State& state) {
  Options o;
  o.getenv = [](std::string_view name) -> std::string {
    if (name == "HTTPS_PROXY") return "http://proxy.corp.example:3128";
    if (name == "NO_PROXY") return "internal.example,10.0.0.0/8";
    return "";
  };
  o.systemProxy = [](const http::Request&) { return SystemAnswer(); };
  o.logf = logger::Logf();
  Detector d(std::move(o));
  const http::Request req = RequestFor("https://api.internal.example/");
  for (auto _ : state) {
    auto p = d.ProxyFromEnvironment(req);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProxyFromEnvironmentNoProxy);

}  // namespace
}  // namespace vd::vdhttpproxy

