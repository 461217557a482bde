// The peer API server: listeners and their ports, the accept loop, caller
// identification, request validation, routing, the access rules, the debug
// pages and the hello page. The DNS endpoint is in peerapi_dns.cc.

#include "ipn/ipnlocal/peerapi.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "health/debug.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "net/netmon/interfaces.h"
#include "platform/fmt/fmt.h"
#include "platform/http/fileserver.h"
#include "platform/http2/http2.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/stackdump/stackdump.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

// Turns connections from other nodes into answered HTTP requests. listen opens a socket for one
// address, serve accepts on it and starts a task per connection, and ServeConn identifies the
// caller and binds a peerAPIHandler to it, whose ServeHTTP validates and routes the requests.
// Route registration has to be over before requests arrive, since all connections share the tables
// without a lock. The backend is held weakly, so code that needs it locks the pointer for the
// moment and copes with its absence. The debug pages ask canDebug before they gather anything.
extern char** environ;

namespace vd::ipnlocal {

namespace http = platform::http;
using platform::Error;
using platform::Errorf;
using platform::net::Addr;
using platform::net::AddrPort;

namespace {

// The route tables, filled at start-up and read without locks afterwards.
struct peerAPIRouteTables {
  // Whole paths. The transparent comparator lets lookups use a string_view without building a
  // string.
  std::map<std::string, PeerAPIRouteHandler, std::less<>> exact;
  // Kept in order of registration, which is also the order of matching: of two overlapping
  // prefixes, the one added first takes the request.
  std::vector<std::pair<std::string, PeerAPIRouteHandler>> prefix;
};

// The function-local static is built on first use, so a registration that runs during static
// initialization finds the tables ready whatever the order of the source files.
peerAPIRouteTables& peerAPIRoutes() {
  static peerAPIRouteTables t;
  return t;
}

// CRC-32 with the IEEE polynomial (reflected 0xEDB88320).
uint32_t crc32IEEE(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The largest request head of the peer API: a DNS query's GET carries up to
// 256 KiB of query in base64.
constexpr size_t kMaxPeerAPIHeaderBytes = 512 << 10;

struct peerAPIEnv {
  veldcfg::Hostinfo Hostinfo;
  int64_t Uid = 0;
  platform::json::List<std::string> Args;
  platform::json::List<std::string> Env;
  VD_JSON_RECORD(peerAPIEnv, (Hostinfo), (Uid), (Args), (Env))
};

}  // namespace

// A path ending in "/" goes into both tables: prefix does the matching, and the entry in exact is
// what catches a second registration of the same path.
void RegisterPeerAPIHandler(std::string path, PeerAPIRouteHandler f) {
  peerAPIRouteTables& t = peerAPIRoutes();
  if (t.exact.contains(path)) platform::Fatal(platform::Sprintf("duplicate PeerAPI handler %q", path));
  if (path.ends_with('/')) t.prefix.emplace_back(path, f);
  // Moves path and f, so this has to come after the prefix table has taken its copies.
  t.exact.emplace(std::move(path), std::move(f));
}

// Only an equal prefix counts as a duplicate; overlapping ones are accepted and the earlier one
// wins.
void registerPeerAPIPrefixRoute(std::string prefix, PeerAPIRouteHandler f) {
  peerAPIRouteTables& t = peerAPIRoutes();
  for (const auto& [p, route] : t.prefix) {
    if (p == prefix) platform::Fatal(platform::Sprintf("duplicate PeerAPI handler %q", prefix));
  }
  t.prefix.emplace_back(std::move(prefix), std::move(f));
}

// The port depends on the address alone, so another node can work out the same candidates without
// asking. The OR keeps it within 32768..65535: low bits 0x1234 give 0x9234, port 37428.
uint16_t peerAPIPortForTry(const Addr& ip, int n) {
  // As16 puts an IPv4 address into the last four bytes, so bytes 13 to 15 are its last three
  // octets; for IPv6 they are the last three bytes of the address.
  const std::array<uint8_t, 16> a16 = ip.As16();
  std::array<uint8_t, 3> last{a16[13], a16[14], a16[15]};
  // Wraps within the byte: 254 at attempt 3 becomes 1. Changing an input byte, not the result,
  // scatters the five candidates instead of making them neighbours.
  last[0] = static_cast<uint8_t>(last[0] + n);
  return static_cast<uint16_t>(0x8000u | (crc32IEEE(last) & 0xFFFFu));
}

// Blocking here keeps the accept loop in serve parked like that of a real listener; the ErrClosed
// it returns after Close ends that loop without a log line.
platform::Result<std::unique_ptr<platform::net::Conn>> fakePeerAPIListener::Accept() {
  closed_.Wait();
  return platform::net::NewOpError("accept", "tcp", {}, platform::net::NetAddr("tcp", addr_), platform::net::ErrClosed);
}

// May be called repeatedly, as happens when serve closes a listener that was already closed; later
// calls do nothing and also report success.
Error fakePeerAPIListener::Close() {
  std::call_once(closeOnce_, [this] { closed_.Set(); });
  return {};
}

peerAPIServer::peerAPIServer(std::weak_ptr<ipnlocal::LocalBackend> backend,
                             std::shared_ptr<peerDNSQueryHandler> dns)
    : b(std::move(backend)), resolver(std::move(dns)) {
  listenFunc = [](std::string_view network, std::string_view address) {
    return platform::net::Listen(network, address);
  };
  // The lock is held only while these settings are copied; the server keeps no strong reference to
  // the backend.
  if (auto lb = b.lock()) {
    logf = lb->logf;
    netstackOnly = lb->sys.IsNetstack();
  }
  // Any peer reaches this server, and so may any host on the LAN where the
  // node binds every local address.
  http::SetExposedBounds(http_);
  // A DNS query may come whole in a GET's URL: room for the largest one the
  // DNS route takes (base64 of kMaxDNSQuery bytes) and the rest of a head.
  http_.max_header_bytes = kMaxPeerAPIHeaderBytes;
  // Reads logf when a line is logged, not now, so a logger put in its place later is used here
  // too.
  http_.error_log = [this](const std::string& line) { logf("[v1] peerapi: %s", line); };
  // Builds a new HTTP/2 server for each connection, with the handler bound to that connection's
  // caller; the server must not be shared between callers.
  http_.serve_h2c = [this](std::unique_ptr<platform::net::Conn> c, const http::Handler& h) {
    platform::http2::Server srv;
    srv.handler = h;
    srv.error_log = http_.error_log;
    srv.idle_timeout = http::kExposedIdleTimeout;
    srv.ServeConn(std::move(c));
  };
}

peerAPIServer::~peerAPIServer() = default;

// Tries the derived ports in order, then a port the system picks, and finally falls back to a
// listener without a socket, so the caller gets a listener in every case.
platform::Result<std::unique_ptr<platform::net::Listener>> peerAPIServer::listen(const Addr& ip, int) {
  const std::string network = ip.Is6() ? "tcp6" : "tcp4";
  // Without a network adapter of its own the node binds the port on every
  // local address: connections through the veldnet come from the stack, and
  // the system listener refuses whoever is not a known peer.
  const std::string host = netstackOnly ? std::string() : ip.String();
  for (int n = 0; n < 5; ++n) {
    const std::string addr = platform::net::JoinHostPort(host, std::to_string(peerAPIPortForTry(ip, n)));
    // Any failure moves on to the next candidate, not just a port in use; these errors are
    // dropped, and only that of the last attempt below is logged.
    if (auto ln = listenFunc(network, addr); ln.ok()) return ln;
  }
  auto ln = listenFunc(network, platform::net::JoinHostPort(host, "0"));
  if (ln.ok()) return ln;
  logf("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: %v", ln.error());
  return std::unique_ptr<platform::net::Listener>(std::make_unique<fakePeerAPIListener>(AddrPort(ip, 1)));
}

// Runs on the calling task until Accept fails, whatever the error; refused connections do not end
// the loop.
void peerAPIServer::serve(std::shared_ptr<peerAPIListener> pln) {
  if (!pln->ln) return;
  for (;;) {
    auto c = pln->ln->Accept();
    if (!c.ok()) {
      // ErrClosed is the normal way to stop the loop, so it is not logged.
      if (!platform::Is(c.error(), platform::net::ErrClosed)) logf("peerapi.Accept: %v", c.error());
      (void)pln->ln->Close();  // the loop ends either way; a closed listener only says so again
      return;
    }
    const platform::net::NetAddr ra = (*c)->RemoteAddr();
    if (!ra.Network().starts_with("tcp")) {
      (void)(*c)->Close();  // refused; nothing to tell the caller
      logf("peerapi: unexpected RemoteAddr %s", platform::Sprintf("%s(%q)", ra.Network(), ra.String()));
      continue;
    }
    const Addr ip = ra.IPPort().Address().Unmap();
    if (!ip.IsValid()) {
      logf("peerapi: bogus TCPAddr %s", platform::Sprintf("%s(%q)", ra.Network(), ra.String()));
      (void)(*c)->Close();  // refused
      continue;
    }
    // A lambda that captures a unique_ptr cannot be copied; the shared_ptr around it keeps the
    // task copyable while the connection still has one owner.
    auto conn = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(*c));
    // Holding self keeps the server alive until the connection's task ends. shared_from_this
    // requires that a shared_ptr owns the server.
    conns_.Spawn([self = shared_from_this(), src = AddrPort(ip, ra.IPPort().Port()), conn] {
      self->ServeConn(src, std::move(*conn));
    });
  }
}

// Owns the connection from here on: each early return closes it, and otherwise it passes to the
// HTTP server.
void peerAPIServer::ServeConn(const AddrPort& src, std::unique_ptr<platform::net::Conn> c) {
  std::shared_ptr<ipnlocal::LocalBackend> lb = b.lock();
  if (!lb) {
    (void)c->Close();  // the node is gone
    return;
  }
  // The caller is settled here for the whole connection; later requests on it reuse this answer,
  // even if the netmap changes meanwhile.
  auto [peer_node, peer_user, found] = lb->WhoIs("tcp", src);
  if (!found) {
    logf("peerapi: unknown peer %v", src);
    (void)c->Close();  // refused without an answer
    return;
  }
  std::shared_ptr<const netmap::NetworkMap> nm = lb->currentNode()->NetMap();
  if (!nm || !nm->SelfNode.valid()) {
    logf("peerapi: no netmap");
    (void)c->Close();  // refused without an answer
    return;
  }
  auto h = std::make_shared<peerAPIHandler>();
  h->ps = shared_from_this();
  h->remoteAddr = src;
  // Means the same user owns both nodes, not that the caller is this very node.
  h->isSelf = nm->SelfNode.User() == peer_node.User();
  h->selfNode = nm->SelfNode;
  h->peerNode = peer_node;
  h->peerUser = std::move(peer_user);
  lb.reset();  // a served connection does not keep the backend alive

  // HTTP/1.1, or HTTP/2 when the connection begins with its preface.
  http::Handler handler = [h](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); };
  // The caller is named by its address without the port, so parallel connections from one node
  // come under the same name.
  http_.ServeConn(std::move(c), std::move(handler), src.Address().Unmap().String());
}

// Captures the backend weakly, so a stored factory does not keep it alive. Every call makes a
// separate server with a DNS query handler of its own.
PeerAPIServerFactory NewPeerAPIServerFactory(std::weak_ptr<LocalBackend> b) {
  // Peers' DNS queries reach the in-node resolver of the DNS manager.
  return [b](bool) -> std::shared_ptr<PeerAPIServer> {
    return std::make_shared<peerAPIServer>(b, newPeerDNSQueryHandler(b));
  };
}

// ---- Requests.

bool peerAPIRequestShouldGetSecurityHeaders(const http::Request& r) {
  if (const auto* vals = r.header.Values("Accept-Encoding")) {
    for (const std::string& v : *vals) {
      size_t start = 0;
      // Splits the value at commas: "gzip, deflate;q=0.5" yields "gzip", then " deflate;q=0.5",
      // which loses its parameter and spaces and matches. The comparison is case-sensitive.
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string_view tok = std::string_view(v).substr(start, comma - start);
        if (const size_t semi = tok.find(';'); semi != std::string_view::npos) tok = tok.substr(0, semi);
        while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
        while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
        if (tok == "deflate") return true;
        // After the last token comma equals v.size(), so start passes the end and the loop stops.
        start = comma + 1;
      }
    }
  }
  const std::string ua = r.header.Get("User-Agent");
  if (ua.starts_with("Mozilla/")) return true;
  if (std::count(ua.begin(), ua.end(), ' ') > 2) return true;
  return !r.header.Get("Accept-Language").empty();
}

bool peerAPIHandler::isAddressValid(const Addr& a) const {
  if (!a.IsValid()) return false;
  // Where this caller knows the node under a masquerade address, that address alone is valid for
  // its family; the node's own addresses of that family are then refused. The other family still
  // falls through to the list below.
  if (const auto& v4 = peerNode.rare()->SelfNodeV4MasqAddrForThisPeer; v4 && a.Is4()) return a == *v4;
  if (const auto& v6 = peerNode.rare()->SelfNodeV6MasqAddrForThisPeer; v6 && a.Is6()) return a == *v6;
  const platform::net::Prefix single = platform::net::PrefixFrom(a, a.BitLen());
  for (const platform::net::Prefix& p : selfNode.Addresses()) {
    if (p == single) return true;
  }
  return false;
}

// Accepts the literal "peer" or an address with a port. The port itself is not compared, and a DNS
// name fails to parse even if it resolves to this node.
Error peerAPIHandler::validateHost(const http::Request& r) const {
  if (r.host == "peer") return {};
  auto ap = platform::net::ParseAddrPort(r.host);
  if (!ap.ok()) return ap.error();
  if (!isAddressValid(ap->Address())) return Errorf("%v not found in self addresses", ap->Address());
  return {};
}

// Browsers add Referer or Origin to requests that web pages cause, while nodes calling each other
// have no need of them, so their presence is enough to refuse.
Error peerAPIHandler::validatePeerAPIRequest(const http::Request& r) const {
  if (!r.header.Get("Referer").empty()) return platform::NewError("unexpected Referer");
  if (!r.header.Get("Origin").empty()) return platform::NewError("unexpected Origin");
  return validateHost(r);
}

void peerAPIHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Must stay ahead of routing: the routes check the caller's rights but not where the request
  // came from.
  if (Error err = validatePeerAPIRequest(r)) {
    metrics().peerapi_invalid_requests->Add(1);
    logf("invalid request from %v: %v", remoteAddr, err);
    http::ErrorReply(w, "invalid peerapi request", 403);
    return;
  }
  // Set before routing, because headers have to be in place when a route starts to write its body.
  if (peerAPIRequestShouldGetSecurityHeaders(r)) {
    w.Header().Set("Content-Security-Policy",
                   "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
                   "script-src-attr 'none'; style-src 'unsafe-inline'");
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("X-Content-Type-Options", "nosniff");
  }
  const std::string& path = r.url.path;
  // Registered prefixes come first, so one that covers a built-in path takes it over. After them
  // come DNS, the built-in pages, the exact routes and the hello page.
  for (const auto& [prefix, route] : peerAPIRoutes().prefix) {
    if (path.starts_with(prefix)) return route(*this, w, r);
  }
  if (path.starts_with("/dns-query")) {
    metrics().peerapi_dns->Add(1);
    return handleDNSQuery(w, r);
  }
  using Method = void (peerAPIHandler::*)(http::ResponseWriter&, http::Request&);
  static const std::map<std::string_view, Method> kBuiltIn = {
      {"/v0/env", &peerAPIHandler::handleServeEnv},
      {"/v0/metrics", &peerAPIHandler::handleServeMetrics},
      {"/v0/goroutines", &peerAPIHandler::handleServeGoroutines},
      {"/v0/sockstats", &peerAPIHandler::handleServeSockStats},
      {"/v0/interfaces", &peerAPIHandler::handleServeInterfaces},
      {"/v0/dnsfwd", &peerAPIHandler::handleServeDNSFwd},
      {"/v0/ingress", &peerAPIHandler::handleServeIngress},
      {"/v0/rozivodod", &peerAPIHandler::handleServeRozivodod},
  };
  if (auto it = kBuiltIn.find(path); it != kBuiltIn.end()) return (this->*(it->second))(w, r);
  if (auto it = peerAPIRoutes().exact.find(path); it != peerAPIRoutes().exact.end()) return it->second(*this, w, r);
  if (path == "/") return serveHello(w, r);
  http::ErrorReply(w, "unsupported peerapi path", 404);
}

// ---- Access.

bool peerAPIHandler::peerHasCap(std::string_view cap) const {
  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  if (!lb) return false;
  return lb->PeerCaps(remoteAddr.Address()).contains(std::string(cap));
}

// Two conditions hold for every caller, even one of the same user: this node must itself have the
// debug capability, and the peer must not be limited to an unsigned peer API. Only then does
// ownership or a granted capability decide.
bool peerAPIHandler::canDebug() const {
  if (!selfNode.valid()) return false;
  if (!selfNode.CapMap().contains(std::string(veldcfg::kCapabilityDebug))) return false;
  if (peerNode.UnsignedPeerAPIOnly()) return false;
  if (isSelf) return true;
  return peerHasCap(veldcfg::kPeerCapabilityDebugPeer);
}

bool peerAPIHandler::canIngress() const {
  if (peerHasCap(veldcfg::kPeerCapabilityIngress)) return true;
  // Lets the user's own nodes in without the capability, but only while the knob is on.
  return knobs().AllowSelfIngress() && isSelf;
}

bool peerAPIHandler::IsSelfUntagged() const { return isSelf && selfNode.Tags().empty() && peerNode.Tags().empty(); }

logger::Logf peerAPIHandler::Logf() const { return logger::WithPrefix(backendLogf(), "peerapi: "); }

// An empty map once the backend is gone, so a route that looks for a capability finds none.
veldcfg::PeerCapMap peerAPIHandler::PeerCaps() const {
  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  return lb ? lb->PeerCaps(remoteAddr.Address()) : veldcfg::PeerCapMap();
}

const logger::Logf& peerAPIHandler::backendLogf() const { return ps->logf; }

// ---- Pages.

void peerAPIHandler::serveHello(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = platform::Sprintf(
      "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<body>\n"
      "<h1>Hello, %s (%v)</h1>\nThis is my Veldrosin device. Your device is %v.\n",
      http::HTMLEscape(peerUser.DisplayName), remoteAddr.Address(), http::HTMLEscape(peerNode.ComputedName()));
  if (isSelf) page += "<p>You are the owner of this node.\n";
  (void)w.Write(page);  // the caller may be gone; nothing to do then
}

void peerAPIHandler::handleServeEnv(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  peerAPIEnv env;
  env.Hostinfo = hostinfo::New();
  // There is no numeric user ID on Windows, so -1 stands in for it.
  env.Uid = version::OS() == "windows" ? -1 : static_cast<int64_t>(::getuid());
  env.Args = platform::json::List<std::string>(processArgs());
  env.Env = platform::json::List<std::string>::Empty();
  // environ is an array that ends with a null pointer, and may itself be null once the environment
  // has been cleared.
  for (char** e = environ; e && *e; ++e) env.Env.push_back(*e);
  w.Header().Set("Content-Type", "application/json");
  std::string out = platform::json::Marshal(env);
  out += '\n';
  (void)w.Write(out);  // the caller may be gone
}

void peerAPIHandler::handleServeMetrics(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  w.Header().Set("Content-Type", "text/plain");
  std::string out;
  clientmetric::WritePrometheusExpositionFormat(out);
  (void)w.Write(out);  // the caller may be gone
}

void peerAPIHandler::handleServeGoroutines(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  // Returns the full size even when only a part fitted, which tells takeTaskDump to retry with a
  // larger buffer. Each retry takes a new dump, so the size may differ between rounds.
  std::string dump = takeTaskDump([](std::span<char> buf) {
    const std::string d = platform::stackdump::DumpThreads();
    std::copy_n(d.data(), std::min(d.size(), buf.size()), buf.data());
    return d.size();
  });
  (void)w.Write(dump);  // the caller may be gone
}

void peerAPIHandler::handleServeSockStats(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write("<!DOCTYPE html><h1>Socket Stats</h1>\nSocket stats are not available for this client\n");
}

void peerAPIHandler::handleServeInterfaces(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string page = "<h1>Interfaces</h1>\n";
  // A failed probe becomes a line of the page and the rest is still shown; only a missing
  // interface list cuts the page short.
  if (auto dr = netmon::DefaultRoute(); dr.ok()) {
    platform::Appendf(page, "<h3>Default route is %q(%d)</h3>\n", http::HTMLEscape(dr->InterfaceName), dr->InterfaceIndex);
  } else {
    platform::Appendf(page, "<h3>Could not get the default route: %s</h3>\n", http::HTMLEscape(dr.error().Message()));
  }
  if (auto cgnat = netmon::HasCGNATInterface(); !cgnat.ok()) {
    platform::Appendf(page, "<p>Could not check for CGNAT interfaces: %s</p>\n", http::HTMLEscape(cgnat.error().Message()));
  } else if (*cgnat) {
    page += "<p>There is another interface using the CGNAT range.</p>\n";
  }
  auto ifs = netmon::GetInterfaceList();
  if (!ifs.ok()) {
    platform::Appendf(page, "Could not get interfaces: %s\n", http::HTMLEscape(ifs.error().Message()));
    (void)w.Write(page);  // the caller may be gone
    return;
  }
  page += "<table style='border-collapse: collapse' border=1 cellspacing=0 cellpadding=2>\n<tr>";
  for (const char* h : {"Index", "Name", "MTU", "Flags", "Addrs", "Extra"}) platform::Appendf(page, "<th>%v</th> ", h);
  page += "</tr>\n";
  (void)netmon::ForeachInterface(*ifs, [&](const netmon::Interface& i, const std::vector<platform::net::Prefix>& ps) {
    if (!i.Iface) return;
    std::string addrs = "[";
    for (size_t k = 0; k < ps.size(); ++k) addrs += (k ? " " : "") + ps[k].String();
    addrs += "]";
    page += "<tr>";
    for (const std::string& cell : {std::to_string(i.Iface->Index), i.Iface->Name, std::to_string(i.Iface->MTU),
                                    netmon::FlagsText(i.Iface->Flags), addrs}) {
      platform::Appendf(page, "<td>%s</td> ", http::HTMLEscape(cell));
    }
    page += "</tr>\n";
  });  // a failed walk leaves the rows it wrote
  page += "</table>\n";
  (void)w.Write(page);  // the caller may be gone
}

void peerAPIHandler::handleServeRozivodod(http::ResponseWriter& w, http::Request&) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  // If the backend is gone the page is empty, not an error.
  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  // Rendered under the transport's locks, written after they are released:
  // a client that reads slowly holds up nothing.
  const std::string page = lb ? lb->DebugTransportPage() : std::string();
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(page);  // the caller may be gone
}

void peerAPIHandler::handleServeDNSFwd(http::ResponseWriter& w, http::Request& r) {
  if (!canDebug()) return http::ErrorReply(w, "denied; no debug access", 403);
  // Looked up per request, so a handler that appears later is found; until then the answer is 500.
  http::Handler h = health::DebugHandler("dnsfwd");
  if (!h) return http::ErrorReply(w, "not wired up", 500);
  h(w, r);
}

std::string takeTaskDump(const std::function<size_t(std::span<char> buf)>& dump) {
  std::string buf(4096, '\0');
  for (;;) {
    const size_t n = dump(std::span(buf.data(), buf.size()));
    // Strictly less: a dump that exactly fills the buffer may have been cut, so it is taken again.
    // A dump of 10000 bytes fails at 4096 and 8192, then fits in 16384 and is trimmed to 10000.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    // Nine doublings take 4096 to the limit of 2097152, so dump runs at most ten times.
    if (buf.size() >= kMaxPeerAPITaskDump) return buf;  // cut at the limit
    buf.assign(buf.size() * 2, '\0');
  }
}

// Reads the kernel's record of the command line, where each argument ends in a zero byte. If the
// file cannot be opened, as on systems without /proc, the result is empty.
std::vector<std::string> processArgs() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // The last argument may lack its zero byte; it then runs to the end of the data.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    // Skips one zero byte only, so an empty argument is kept: "a", zero, zero, "b", zero gives
    // "a", "" and "b".
    start = end + 1;
  }
  return out;
}

}  // namespace vd::ipnlocal
