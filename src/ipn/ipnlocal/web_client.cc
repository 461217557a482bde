// The web management server the backend owns: made in mode "manage" on the
// first connection that needs it, handed the connections of port 80 of the
// service address and port 5252 of the node's own addresses, and confirming
// browser sessions with the control plane over the Noise channel.
//
// Lock order: webClient->mu is never held together with mu. WebClientShutdown
// takes mu first and releases it before taking webClient->mu.

#include "client/web/web.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/serve_listeners.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace vd::ipnlocal {

struct LocalBackend::webClientState {
  platform::Mutex mu;
  std::shared_ptr<web::Server> server GUARDED_BY(mu);
  std::shared_ptr<local::Client> lc GUARDED_BY(mu);
  // Serves every connection of the web client, of peers and of hosts on the
  // LAN alike, under one set of limits; it outlives the web servers it
  // hands requests to.
  platform::http::Server http;
};

std::shared_ptr<LocalBackend::webClientState> LocalBackend::newWebClientState() {
  auto st = std::make_shared<webClientState>();
  platform::http::SetExposedBounds(st->http);
  return st;
}

void LocalBackend::ConfigureWebClient(std::shared_ptr<local::Client> lc) {
  platform::MutexLock lock(webClient->mu);
  webClient->lc = std::move(lc);
}

platform::Result<std::shared_ptr<web::Server>> LocalBackend::WebClientGetOrInit() {
  if (!webClientAtomicBool.load()) return platform::NewError("web client not enabled for this device");
  // Held to the end, so that simultaneous first connections share one
  // server.
  platform::MutexLock lock(webClient->mu);
  if (webClient->server) return webClient->server;
  logf("webClientGetOrInit: initializing web ui");
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  web::ServerOpts opts;
  opts.Mode = std::string(web::kManageServerMode);
  opts.LocalClient = webClient->lc;
  opts.Logf = [l = logf](const std::string& line) { l("%s", line); };
  opts.NewAuthURL = [weak](const platform::Context& ctx,
                           veldcfg::NodeID src) -> platform::Result<veldcfg::WebClientAuthResponse> {
    auto b = weak.lock();
    if (!b) return platform::NewError("no client");
    return b->DoWebClientNoiseRequest(ctx, "", src);
  };
  opts.WaitAuthURL = [weak](const platform::Context& ctx, const std::string& id,
                            veldcfg::NodeID src) -> platform::Result<veldcfg::WebClientAuthResponse> {
    auto b = weak.lock();
    if (!b) return platform::NewError("no client");
    return b->DoWebClientNoiseRequest(ctx, id, src);
  };
  auto srv = web::NewServer(std::move(opts));
  if (!srv) return platform::Errorf("web.NewServer: %w", srv.error());
  webClient->server = *srv;
  logf("webClientGetOrInit: started web ui");
  return webClient->server;
}

void LocalBackend::WebClientShutdown() {
  std::vector<std::shared_ptr<localListener>> closed;
  {
    backendLock lock(mu);
    for (auto& [ap, ln] : webClientListeners) {
      logf("closing listener %v", ap);
      (void)ln->Close();
      closed.push_back(ln);
    }
    webClientListeners.clear();
  }
  // Their tasks end once the socket is closed or the back-off wait sees the
  // cancelled context; after that the ports are free.
  for (const auto& ln : closed) ln->Wait();
  std::shared_ptr<web::Server> srv;
  {
    platform::MutexLock lock(webClient->mu);
    srv = std::move(webClient->server);
    webClient->server.reset();
  }
  if (!srv) return;
  srv->Shutdown();
  logf("WebClientShutdown: shut down web ui");
}

platform::Error LocalBackend::HandleWebClientConn(std::unique_ptr<platform::net::Conn> c) {
  auto srv = WebClientGetOrInit();
  if (!srv) return srv.error();
  webClient->http.ServeConn(std::move(c), [s = *srv](platform::http::ResponseWriter& w,
                                                       platform::http::Request& r) { s->ServeHTTP(w, r); });
  return {};
}

void LocalBackend::updateWebClientListenersLocked() {
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode.valid()) return;
  for (const platform::net::Prefix& p : nm->SelfNode.Addresses()) {
    const platform::net::AddrPort ap(p.Address(), web::kListenPort);
    if (webClientListeners.contains(ap)) continue;
    std::shared_ptr<localListener> ln = newWebClientListener(platform::Background(), ap, logf);
    webClientListeners.emplace(ap, ln);
    taskTracker.Spawn([ln] { ln->Run(); });
  }
}

std::shared_ptr<localListener> LocalBackend::newWebClientListener(const platform::Context& parent,
                                                                  const platform::net::AddrPort& ap,
                                                                  logger::Logf lf) {
  auto handler = [weak = weak_from_this()](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
    std::shared_ptr<LocalBackend> b = weak.lock();
    // The listeners stay when remote exposure is turned off; their
    // connections then end unserved, as the userspace stack's do.
    if (!b || !b->exposeRemoteWebClientAtomicBool.load()) {
      (void)c->Close();  // the client sees the connection end
      return {};
    }
    return b->HandleWebClientConn(std::move(c));
  };
  return std::make_shared<localListener>(parent, ap, std::move(lf), std::move(handler), hostListenerSpawner(),
                                         hostListenerOnHost(), "webclient-listener");
}

platform::Result<veldcfg::WebClientAuthResponse> LocalBackend::DoWebClientNoiseRequest(const platform::Context& ctx,
                                                                                       const std::string& auth_id,
                                                                                       veldcfg::NodeID src) {
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  // A connection may ask before the first map, or control send one without us.
  if (!nm || !nm->SelfNode.valid()) {
    return platform::log::PeerBugError(logf, "ipnlocal.webclient.noSelf", "no self node");
  }
  const std::string self = std::to_string(nm->SelfNode.get()->ID.v);
  std::string path = auth_id.empty()
                         ? "/machine/webclient/init/" + std::to_string(src.v) + "/to/" + self
                         : "/machine/webclient/wait/" + std::to_string(src.v) + "/to/" + self + "/" + auth_id;
  // The Noise channel ignores the host.
  auto req = platform::http::NewRequest("POST", "https://unused" + path, platform::http::StringBody(""));
  if (!req) return req.error();
  auto res = DoNoiseRequest(ctx, *req);
  if (!res) return res.error();
  auto body = platform::http::ReadAll(*res->body);
  (void)res->body->Close();
  if (!body) return body.error();
  if (res->status_code != 200) return platform::NewError("failed request: " + *body);
  veldcfg::WebClientAuthResponse out;
  if (platform::Error err = platform::json::Unmarshal(*body, out)) return err;
  return out;
}

}  // namespace vd::ipnlocal
