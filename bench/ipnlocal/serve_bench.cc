// Served HTTPS ports of the backend over in-memory connections, with the
// certificate from the store (goals: a Text answer ≥ 20,000 requests/s per
// core on a kept-alive connection; ≥ 1,000 TLS handshakes/s per core; a
// proxied GET adds ≤ 100 µs to the backend's own answer).
#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>

#include "bench_node.h"
#include "request_loop.h"
#include "ipn/ipnlocal/cert.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/ipnlocal/serve_http.h"
#include "net/memnet/memnet.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http2/http2.h"
#include "platform/tls/tls.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/httpserver/live_server.h"

namespace {

using namespace vd;
namespace http = platform::http;
namespace tls = platform::tls;

constexpr const char* kName = "node.example.veldnet";

// The store's certificate: every backend of this process gets the same one,
// as a node whose certificate is already stored does.
vdtest::TestCA& benchRoot() {
  static vdtest::TestCA* const ca = new vdtest::TestCA("serve bench root");
  return *ca;
}

void installStoredCert() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const vdtest::Issued leaf = benchRoot().Issue({kName});
    ipnlocal::HookGetCertPEM().Set([](ipnlocal::LocalBackend&, const platform::Context&, const std::string& domain,
                                      platform::Duration) -> platform::Result<ipnlocal::TLSCertKeyPair> {
      if (domain != kName) return platform::NewError("no certificate");
      return ipnlocal::TLSCertKeyPair{.CertPEM = leaf.cert_pem, .KeyPEM = leaf.key_pem, .Cached = true};
    });
  });
}

// A backend serving port 443 with config (JSON), and in-memory connections
// to that port.
struct serveBench {
  explicit serveBench(const std::string& config) {
    installStoredCert();
    ipnlocal::registerServeHooks();
    if (std::string err = node.MakeBackend(false); !err.empty()) platform::Fatal("serve bench: " + err);
    // The client is a peer of the same user: the proxy's identity lookup
    // finds it in the map.
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto mk = [](int64_t id, std::string name, const char* addr) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.User = veldcfg::UserID(1);
      n.Name = std::move(name);
      n.Key = key::NewNode().Public();
      n.Addresses.push_back(platform::net::MustParsePrefix(addr));
      return platform::json::NewView(std::move(n));
    };
    nm->SelfNode = mk(1, std::string(kName) + ".", "100.64.0.1/32");
    nm->Peers = {mk(2, "peer.example.veldnet.", "100.64.0.2/32")};
    veldcfg::UserProfile u;
    u.ID = veldcfg::UserID(1);
    u.LoginName = "bench@example.com";
    u.DisplayName = "Bench";
    nm->UserProfiles[u.ID] = platform::json::NewView(std::move(u));
    (void)node.b->currentNode()->SetNetMap(nm);  // the view alone matters here
    ipn::ServeConfig sc;
    if (platform::Error err = platform::json::Unmarshal(config, sc)) platform::Fatal("serve bench: " + err.Message());
    if (platform::Error err = node.b->SetServeConfig(&sc, "")) platform::Fatal("serve bench: " + err.Message());
  }
  // The client end of a new connection served by the port's handler.
  std::unique_ptr<platform::net::Conn> Dial() {
    auto h = node.b->tcpHandlerForServe(443, platform::net::MustParseAddrPort("100.64.0.2:5000"), false);
    if (!h) platform::Fatal("serve bench: port 443 is not served");
    auto [c, s] = memnet::NewConn("bench", memnet::kMaxBuf);
    (void)h(std::move(s));  // the server runs on a task of its own
    return std::move(c);
  }
  tls::Config ClientConfig(std::vector<std::string> protos) const {
    tls::Config cfg;
    cfg.server_name = kName;
    cfg.next_protos = std::move(protos);
    cfg.root_cas = pool;  // the bench's own root, not the machine's (which a client would load each time)
    return cfg;
  }

  benchipnlocal::BenchNode node;
  const tls::CertPool pool = benchRoot().Pool();
};

const std::string kTextConfig = std::string(R"({"TCP":{"443":{"HTTPS":true}},"Web":{")") + kName +
                                R"(:443":{"Handlers":{"/":{"Text":"hello"}}}}})";

// GETs url over one kept-alive HTTP/1.1 connection to the served port.
void runHTTP1(benchmark::State& state, serveBench& bench, const std::string& url) {
  http::Transport t;
  t.tls_config = bench.ClientConfig({"http/1.1"});
  t.dial = [&bench](const platform::Context&, const std::string&,
                    const std::string&) -> platform::Result<std::unique_ptr<platform::net::Conn>> {
    return bench.Dial();
  };
  http::Client c(&t);
  benchipnlocal::TimeRequests(state, [&] { return c.Get(platform::Background(), url); });
  t.CloseIdleConnections();
}

void BM_ServeHTTPSTextHTTP1(benchmark::State& state) {
  serveBench bench(kTextConfig);
  runHTTP1(state, bench, std::string("https://") + kName + "/");
}

void BM_ServeHTTPSTextH2(benchmark::State& state) {
  serveBench bench(kTextConfig);
  auto tc = tls::Client(bench.Dial(), bench.ClientConfig({"h2"}));
  if (tc->Handshake()) return state.SkipWithError("handshake failed");
  auto cc = platform::http2::ClientConn::New(std::move(tc));
  if (!cc.ok()) return state.SkipWithError("no HTTP/2 session");
  std::optional<platform::Result<http::Request>> req;  // alive while its response is read
  benchipnlocal::TimeRequests(state, [&] {
    req.emplace(http::NewRequest("GET", std::string("https://") + kName + "/"));
    return (*cc)->RoundTrip(platform::Background(), **req);
  });
  (void)(*cc)->Close();
}

// A new connection and a full handshake each time, the certificate read
// from the store for each. Argument 0: the client offers the machine's
// default key-exchange groups (this machine's OpenSSL configuration puts
// P-384 first); 1: it offers X25519, as common clients do first.
void BM_ServeTLSHandshake(benchmark::State& state) {
  serveBench bench(kTextConfig);
  tls::Config cfg = bench.ClientConfig({"http/1.1"});
  if (state.range(0) == 1) cfg.curve_preferences = {tls::X25519};
  for (auto _ : state) {
    auto tc = tls::Client(bench.Dial(), cfg);
    if (tc->Handshake()) {
      state.SkipWithError("handshake failed");
      break;
    }
    (void)tc->Close();
  }
  state.SetItemsProcessed(state.iterations());
}

// A GET answered by a backend on loopback: directly, and proxied through the
// served port; the difference is what the proxy adds.
struct proxiedBackend {
  proxiedBackend() {
    live.mux.HandleFunc("/", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("hello"); });
    live.Start();
  }
  std::string Config() const {
    return std::string(R"({"TCP":{"443":{"HTTPS":true}},"Web":{")") + kName +
           R"(:443":{"Handlers":{"/":{"Proxy":")" + live.URL("") + R"("}}}}})";
  }
  vdtest::LiveServer live;
};

void BM_ServeBackendDirectGET(benchmark::State& state) {
  proxiedBackend backend;
  http::Transport t;
  http::Client c(&t);
  const std::string url = backend.live.URL("/");
  benchipnlocal::TimeRequests(state, [&] { return c.Get(platform::Background(), url); });
  t.CloseIdleConnections();
}

void BM_ServeProxiedGET(benchmark::State& state) {
  proxiedBackend backend;
  serveBench bench(backend.Config());
  runHTTP1(state, bench, std::string("https://") + kName + "/");
}

BENCHMARK(BM_ServeHTTPSTextHTTP1)->UseRealTime();
BENCHMARK(BM_ServeHTTPSTextH2)->UseRealTime();
BENCHMARK(BM_ServeTLSHandshake)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ServeBackendDirectGET)->UseRealTime();
BENCHMARK(BM_ServeProxiedGET)->UseRealTime();

}  // namespace
