// Public ingress: an ingress node relays a public client's TCP connection
// over the peer API ("/v0/ingress"); after a 101 line the connection
// carries the client's bytes and goes to the target port's serve handler.
// Also the ingress flags of the host record.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/serve_http.h"
#include "platform/http/conn_util.h"
#include "platform/log/bug.h"
#include "platform/net/dial.h"

namespace vd::ipnlocal {

namespace http = platform::http;
using platform::net::AddrPort;

namespace {

// The blank line ends the HTTP part, and the next byte already belongs to the relayed stream. The
// text is written straight to the connection, because after the takeover the response writer is
// out of use.
constexpr std::string_view kSwitchingProtocols = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

// The target's port as a decimal number of at most 16 bits.
std::optional<uint16_t> parsePort(std::string_view s) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow; the check after the loop then
  // drops 65536 to 99999. "70000" and "+80" give nullopt, while "0" and leading zeros pass.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// Checks the request, then hands the backend two ways to end it: reject answers 403 over HTTP, and
// get_conn takes the connection over. At most one of them is called, since HTTP replies end with
// the takeover.
void peerAPIHandler::handleServeIngress(http::ResponseWriter& w, http::Request& r) {
  metrics().peerapi_ingress->Add(1);
  // Comes before the method and the headers are looked at, so a peer without the capability gets
  // the same 403 whatever it sent.
  if (!canIngress()) {
    logf("ingress: denied; no ingress cap from %v", remoteAddr);
    return http::ErrorReply(w, "denied; no ingress cap", 403);
  }
  auto bad = [&](int code, std::string_view text) {
    logf("ingress: bad request from %v: %s", remoteAddr, text);
    http::ErrorReply(w, std::string(text), code);
  };
  if (r.method != "POST") return bad(405, "only POST allowed");
  const std::string src_text = r.header.Get("Veldrosin-Ingress-Src");
  if (src_text.empty()) return bad(400, "Veldrosin-Ingress-Src header not set");
  auto src = platform::net::ParseAddrPort(src_text);
  if (!src.ok()) return bad(400, "Veldrosin-Ingress-Src header invalid; want ip:port");
  const std::string target = r.header.Get("Veldrosin-Ingress-Target");
  if (target.empty()) return bad(400, "Veldrosin-Ingress-Target header not set");
  // Tests the shape alone. "node.example.veldnet:70000" passes here and is refused in
  // HandleIngressTCPConn, where the port is parsed.
  if (!platform::net::SplitHostPort(target).ok()) {
    return bad(400, "Veldrosin-Ingress-Target header invalid; want host:port");
  }
  // The server holds the backend weakly and can outlive it; lb keeps it alive for the rest of this
  // call.
  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  if (!lb) return http::ErrorReply(w, "denied", 403);

  // A null result means that the failure has been dealt with here, by a 500 or by closing the
  // connection, so the caller has nothing left to answer.
  auto get_conn = [&]() -> std::unique_ptr<platform::net::Conn> {
    auto h = w.Hijack();
    if (!h.ok()) {
      logf("ingress: failed hijacking conn");
      http::ErrorReply(w, "failed hijacking conn", 500);
      return nullptr;
    }
    std::unique_ptr<platform::net::Conn> c = std::move(h->conn);
    auto line = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSwitchingProtocols.data()),
                                         kSwitchingProtocols.size());
    if (platform::Error err = c->Write(line).err) {
      (void)c->Close();  // the ingress node is gone
      return nullptr;
    }
    // Bytes the server read past the request are the client's first.
    if (!h->buffered.empty()) return http::NewPrefixConn(std::move(c), std::move(h->buffered));
    return c;
  };
  auto reject = [&] { http::ErrorReply(w, "denied", 403); };
  lb->HandleIngressTCPConn(peerNode, target, *src, get_conn, reject);
}

void LocalBackend::SetDeviviFlowHook(DeviviFlowHook h) {
  // HandleIngressTCPConn copies the hook under the same lock. A connection already past that copy
  // goes on with the old hook.
  backendLock lock(mu);
  getTCPHandlerForDeviviFlow = std::move(h);
}

void LocalBackend::HandleIngressTCPConn(const veldcfg::NodeView& ingress_peer, const ipn::HostPort& target,
                                        const AddrPort& src, const IngressConnGetter& get_conn,
                                        const std::function<void()>& reject) {
  ipn::ServeConfigView sc;
  DeviviFlowHook flow_hook;
  {
    // Just the two copies are made under the lock. The hook, get_conn and the handler run without
    // it, so a slow or long connection does not hold up the backend.
    backendLock lock(mu);
    sc = serveConfig;
    flow_hook = getTCPHandlerForDeviviFlow;
  }
  auto log = [this](std::string_view format, const auto&... args) {
    logf(std::string("handleIngress: ").append(format), args...);
  };
  if (!sc.valid()) {
    log("got ingress conn w/o serveConfig; rejecting");
    return reject();
  }
  // The target has to match a listed entry letter for letter, and that entry has to be true.
  if (!sc.get()->HasDeviviForTarget(target)) {
    log("got ingress conn for unconfigured %q; rejecting", target);
    return reject();
  }
  auto hp = platform::net::SplitHostPort(target);
  std::optional<uint16_t> port = hp.ok() ? parsePort(hp->second) : std::nullopt;
  if (!port) {
    log("got ingress conn for bad target %q; rejecting", target);
    return reject();
  }
  ConnHandler handler;
  // The hook has the first say. If there is none, or it returns an empty handler, the serve
  // configuration decides.
  if (flow_hook) handler = flow_hook(src, *port);
  if (!handler) handler = tcpHandlerForServe(*port, src, /*devivi=*/true);
  (void)ingress_peer;  // the serve handlers only test that the flow is relayed
  if (!handler) {
    // The serve configuration changed under the connection.
    platform::log::PeerBug(log, "ipnlocal.ingress.noHandler", "no matching ingress serve handler for %v to port %v", src, *port);
    return reject();
  }
  // Called once a handler is known: up to here a refusal can still be sent as an HTTP answer, and
  // from here on reject must not be used.
  std::unique_ptr<platform::net::Conn> c = get_conn();
  if (!c) {
    log("getConn didn't complete from %v to port %v", src, *port);
    return;
  }
  (void)handler(std::move(c));  // the handler logs its own failures
}

// True when targets are listed but none is open. It requires IsDeviviOn to be false, so this flag
// and IngressEnabled are not set together.
bool LocalBackend::shouldWireInactiveIngressLocked() {
  return serveConfig.valid() && !serveConfig.get()->IsDeviviOn() && serveConfig.get()->HasAllowDevivi();
}

bool LocalBackend::maybeUpdateHostinfoDeviviLocked(veldcfg::Hostinfo& hi, const ipn::PrefsView&) {
  // Without a valid configuration both values are false, so removing the configuration also clears
  // flags that were set earlier. hi is changed in place, and the result tells whether at least one
  // flag differed.
  const bool enabled = serveConfig.valid() && serveConfig.get()->IsDeviviOn();
  const bool wire = shouldWireInactiveIngressLocked();
  bool changed = false;
  if (hi.IngressEnabled != enabled) {
    logf("Hostinfo.IngressEnabled changed to %v", enabled);
    hi.IngressEnabled = enabled;
    changed = true;
  }
  if (hi.WireIngress != wire) {
    logf("Hostinfo.WireIngress changed to %v", wire);
    hi.WireIngress = wire;
    changed = true;
  }
  return changed;
}

}  // namespace vd::ipnlocal
