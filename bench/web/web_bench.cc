// The web management server's costs: the stored script sent to a browser
// that takes zstd (as stored, one read of the table) and to one that takes
// only gzip (decompressed on the way), and the node data of a network of
// 1,000 peers, the local API's answers decoded included.
#include <benchmark/benchmark.h>

#include <string>

#include "client/web/embedded.h"
#include "client/web/web.h"
#include "ipn/ipnstate/ipnstate.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "platform/json/json.h"
#include "types/key/node.h"

namespace vd {
namespace {

namespace http = platform::http;

// A local API client whose answers are fixed texts.
std::shared_ptr<local::Client> FixedLocalAPI(std::map<std::string, std::string> answers) {
  auto lc = std::make_shared<local::Client>();
  // The lambda takes ownership of the answers, so they live as long as the client that holds it
  // and requests need no network.
  lc->Transport = [answers = std::move(answers)](const platform::Context&,
                                                 http::Request& req) -> platform::Result<http::Response> {
    http::Response res;
    // The match is exact on method, a space and the request URI with its query, as in "GET
    // /localapi/v0/status". A different escaping or parameter order in the query misses and gets
    // the 404 below.
    auto it = answers.find(req.method + " " + req.url.RequestURI());
    res.status_code = it == answers.end() ? 404 : 200;
    std::string body = it == answers.end() ? R"({"error":"not here"})" : it->second;
    res.header.Set("Content-Type", "application/json");
    // The length has to be read before the next line moves the body away.
    res.content_length = static_cast<int64_t>(body.size());
    res.body = http::StringBody(std::move(body));
    return res;
  };
  return lc;
}

// Builds a server that discards its log and answers both auth callbacks at once with empty
// responses. The result is null if the server can't be made.
std::shared_ptr<web::Server> NewServer(std::string mode, std::shared_ptr<local::Client> lc) {
  web::ServerOpts o;
  o.Mode = std::move(mode);
  o.LocalClient = std::move(lc);
  o.Logf = [](const std::string&) {};
  o.NewAuthURL = [](const platform::Context&, veldcfg::NodeID) -> platform::Result<veldcfg::WebClientAuthResponse> {
    return veldcfg::WebClientAuthResponse{};
  };
  o.WaitAuthURL = [](const platform::Context&, const std::string&,
                     veldcfg::NodeID) -> platform::Result<veldcfg::WebClientAuthResponse> {
    return veldcfg::WebClientAuthResponse{};
  };
  auto s = web::NewServer(std::move(o));
  return s ? *s : nullptr;
}

std::string ScriptPath() {
  for (const auto& f : web::EmbeddedFiles()) {
    // Dropping the last four characters removes ".zst", so a stored "app.js.zst" is requested as
    // "/app.js". The first match wins, and the result is empty if no stored name ends that way.
    if (f.name.ends_with(".js.zst")) return "/" + std::string(f.name.substr(0, f.name.size() - 4));
  }
  return "";
}

http::Request Get(const std::string& path, std::string accept) {
  http::Request r;
  r.method = "GET";
  // The path must parse as a request URI, since the result is dereferenced without a check.
  r.url = *http::ParseRequestURI(path);
  r.host = "100.100.100.100";
  // The whois answer in BM_NodeData is keyed by this same address and port, with the colon escaped
  // as %3A, so the two have to change together.
  r.remote_addr = "100.64.0.2:40000";
  r.header.Set("Accept-Encoding", std::move(accept));
  r.body = http::NoBody();
  r.ctx = platform::Background();
  return r;
}

void BM_Script(benchmark::State& state, const char* accept) {
  // With no answers listed, any local API call the server makes here gets the 404.
  auto srv = NewServer("manage", FixedLocalAPI({}));
  const std::string path = ScriptPath();
  size_t bytes = 0;
  for (auto _ : state) {
    http::Request r = Get(path, accept);
    http::ResponseRecorder w;
    srv->ServeHTTP(w, r);
    if (w.Code() != 200) state.SkipWithError("not 200");
    // Adds up the body as the recorder holds it, in whatever encoding was sent. Compare the two
    // captures by items per second, because their byte counts can differ for the same script.
    bytes += w.Body().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_Script, zstd, "zstd, gzip");
BENCHMARK_CAPTURE(BM_Script, gzip_only, "gzip");

void BM_NodeData(benchmark::State& state) {
  ipnstate::Status st;
  st.Version = "1.2.3-t";
  st.BackendState = "Running";
  st.Self = std::make_shared<ipnstate::PeerStatus>();
  st.Self->ID = veldcfg::StableNodeID("nSELF");
  st.Self->DNSName = "self.example.veld.net.";
  st.Self->VeldrosinIPs = {platform::net::MustParseAddr("100.64.0.1")};
  // The count comes from the Arg at registration, 1000 here.
  for (int i = 0; i < state.range(0); i++) {
    auto p = std::make_shared<ipnstate::PeerStatus>();
    p->ID = veldcfg::StableNodeID("nPEER" + std::to_string(i));
    p->DNSName = "peer" + std::to_string(i) + ".example.veld.net.";
    p->HostName = "peer" + std::to_string(i);
    p->OS = "linux";
    p->VeldrosinIPs = {
        platform::net::Addr::From4({100, 64, static_cast<uint8_t>(i / 250 + 1), static_cast<uint8_t>(i % 250 + 1)})};
    // One peer in ten offers itself as an exit node, 100 of the 1,000.
    p->ExitNodeOption = i % 10 == 0;
    p->Online = true;
    // A newly generated key per peer keeps the map entries distinct.
    st.Peer[key::NewNode().Public()] = p;
  }
  // The status is encoded once here, so the loop doesn't pay for producing it, only for handling
  // the text.
  auto lc = FixedLocalAPI({
      {"GET /localapi/v0/status", platform::json::Marshal(st)},
      {"GET /localapi/v0/prefs", R"({"ControlURL":"https://control.example.org","AdvertiseRoutes":["10.0.0.0/8"]})"},
      {"POST /localapi/v0/debug-packet-filter-rules", "[]"},
      {"GET /localapi/v0/update/check", "{}"},
      {"GET /localapi/v0/profiles/current", R"({"ID":"p1","Name":"alice"})"},
      {"GET /localapi/v0/profiles/", R"([{"ID":"p1","Name":"alice"}])"},
      {"GET /localapi/v0/whois?addr=100.64.0.2%3A40000", R"({"Node":{"ID":3},"UserProfile":{"ID":7}})"},
      {"POST /localapi/v0/upload-client-metrics", ""},
  });
  auto srv = NewServer("login", lc);
  for (auto _ : state) {
    http::Request r = Get("/api/data", "");
    http::ResponseRecorder w;
    srv->ServeHTTP(w, r);
    // The body goes into the message because it may say which step of the request failed.
    if (w.Code() != 200) state.SkipWithError(("not 200: " + w.Body()).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeData)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vd
