// The peer API on one kept-alive connection over an in-memory pipe (goals:
// the hello page ≥ 20,000 requests/s per core over HTTP/1.1 and over h2c;
// "/dns-query" with a resolver that answers at once ≥ 10,000/s).
#include <benchmark/benchmark.h>

#include <optional>
#include <thread>

#include "bench_node.h"
#include "request_loop.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/memnet/memnet.h"
#include "platform/dnsmessage/builder.h"
#include "platform/encoding/base64.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/http2/http2.h"

namespace {

using namespace vd;
namespace http = platform::http;
namespace json = platform::json;

// Answers every query with the same reply.
class fixedResolver final : public ipnlocal::peerDNSQueryHandler {
 public:
  explicit fixedResolver(std::vector<uint8_t> reply) : reply_(std::move(reply)) {}
  platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context&, std::span<const uint8_t>,
                                                            const platform::net::AddrPort&,
                                                            const ipnlocal::DNSNameFilter&) override {
    return reply_;
  }

 private:
  const std::vector<uint8_t> reply_;
};

std::vector<uint8_t> dnsMessage(bool response) {
  platform::dnsmessage::Header h;
  h.ID = 1;
  h.Response = response;
  platform::dnsmessage::Builder b({}, h);
  (void)b.StartQuestions();
  (void)b.AddQuestion({platform::dnsmessage::Name::MustNew("host.example."), platform::dnsmessage::Type::A,
                       platform::dnsmessage::Class::INET});
  if (response) {
    (void)b.StartAnswers();
    (void)b.AddA({.Name = platform::dnsmessage::Name::MustNew("host.example."), .TTL = 60}, {{192, 0, 2, 1}});
  }
  return *b.Finish();
}

// A backend whose map holds the self node and one peer of the same user,
// and a peer API server over it, serving the server end of a pipe whose
// client end the benchmark uses.
struct peerAPIBench {
  explicit peerAPIBench(bool with_dns) {
    if (!node.MakeBackend(false).empty()) std::abort();
    auto nm = std::make_shared<netmap::NetworkMap>();
    auto mk = [](int64_t id, const char* addr) {
      veldcfg::Node n;
      n.ID = veldcfg::NodeID(id);
      n.User = veldcfg::UserID(1);
      n.ComputedName = "node";
      n.Key = key::NewNode().Public();
      n.Addresses.push_back(platform::net::MustParsePrefix(addr));
      return json::NewView(std::move(n));
    };
    nm->SelfNode = mk(1, "100.64.0.1/32");
    nm->Peers = {mk(2, "100.64.0.2/32")};
    veldcfg::UserProfile u;
    u.ID = veldcfg::UserID(1);
    u.DisplayName = "Bench";
    nm->UserProfiles[u.ID] = json::NewView(std::move(u));
    (void)node.b->currentNode()->SetNetMap(nm);  // the view alone matters here
    ps = std::make_shared<ipnlocal::peerAPIServer>(
        node.b, with_dns ? std::make_shared<fixedResolver>(dnsMessage(true)) : nullptr);
    auto [c, s] = memnet::NewConn("bench", memnet::kMaxBuf);
    client = std::move(c);
    auto served = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(s));
    server = std::thread([ps = ps, served] {
      ps->ServeConn(platform::net::MustParseAddrPort("100.64.0.2:5000"), std::move(*served));
    });
  }
  ~peerAPIBench() { server.join(); }

  benchipnlocal::BenchNode node;
  std::shared_ptr<ipnlocal::peerAPIServer> ps;
  std::unique_ptr<platform::net::Conn> client;
  std::thread server;
};

void runHTTP1(benchmark::State& state, bool dns) {
  peerAPIBench bench(dns);
  http::Transport t;
  auto conn = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(bench.client));
  t.dial = [conn](const platform::Context&, const std::string&, const std::string&)
      -> platform::Result<std::unique_ptr<platform::net::Conn>> {
    if (!*conn) return platform::NewError("one connection only");
    return std::move(*conn);
  };
  http::Client c(&t);
  const std::string url =
      dns ? "http://peer/dns-query?dns=" +
                platform::encoding::Base64Encode(platform::encoding::kRawURLEncoding, dnsMessage(false))
          : std::string("http://peer/");
  benchipnlocal::TimeRequests(state, [&] { return c.Get(platform::Background(), url); });
  t.CloseIdleConnections();
}

void BM_HelloHTTP1(benchmark::State& state) { runHTTP1(state, false); }
void BM_DNSQueryHTTP1(benchmark::State& state) { runHTTP1(state, true); }

void BM_HelloH2C(benchmark::State& state) {
  peerAPIBench bench(false);
  auto cc = platform::http2::ClientConn::New(std::move(bench.client));
  if (!cc.ok()) return state.SkipWithError("no HTTP/2 session");
  std::optional<platform::Result<http::Request>> req;  // alive while its response is read
  benchipnlocal::TimeRequests(state, [&] {
    req.emplace(http::NewRequest("GET", "http://peer/"));
    return (*cc)->RoundTrip(platform::Background(), **req);
  });
  (void)(*cc)->Close();  // ends the served connection
}

BENCHMARK(BM_HelloHTTP1)->UseRealTime();
BENCHMARK(BM_HelloH2C)->UseRealTime();
BENCHMARK(BM_DNSQueryHTTP1)->UseRealTime();

}  // namespace
