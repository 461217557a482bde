// Connections the node terminates itself inside its TCP/IP stack: the page
// on port 80 of the service address, folder sharing on its port 8080, and
// on the node's own addresses SSH and the peer API. The stack asks per
// connection; the answers read atomically published values and the node
// view, and take mu only where a handler needs the backend's state.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/log/bug.h"

namespace vd::ipnlocal {

namespace {

const platform::net::Addr kServiceIPv4 = platform::net::MustParseAddr("100.100.100.100");
const platform::net::Addr kServiceIPv6 = platform::net::MustParseAddr("fd7a:115c:a1e0::53");
constexpr platform::Duration kSSHKeepAliveIdle = 72 * platform::Hour;

}  // namespace

bool LocalBackend::isLocalIP(const platform::net::Addr& ip) {
  std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
  if (!nm || !nm->SelfNode.valid()) return false;
  for (const platform::net::Prefix& p : nm->SelfNode.Addresses()) {
    if (p.IsSingleIP() && p.Address() == ip) return true;
  }
  return false;
}

std::pair<LocalBackend::ConnHandler, std::vector<LocalBackend::SocketOption>> LocalBackend::TCPHandlerForDst(
    const platform::net::AddrPort& src, const platform::net::AddrPort& dst) {
  // A VIP service's address comes first: its own handlers serve it.
  if (ConnHandler h = tcpHandlerForVIPService(dst, src)) return {std::move(h), {}};
  std::weak_ptr<LocalBackend> weak = weak_from_this();
  const platform::net::Addr ip = dst.Address();
  if (ip == kServiceIPv4 || ip == kServiceIPv6) {
    // Port 80 is the web management client where it is allowed, else the
    // plain page.
    if (dst.Port() == 80 && webClientAtomicBool.load()) {
      return {[weak](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
                auto b = weak.lock();
                return b ? b->HandleWebClientConn(std::move(c)) : platform::Error();
              },
              {}};
    }
    if (dst.Port() == 80) {
      return {[weak](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
                auto b = weak.lock();
                return b ? b->HandleQuad100Port80Conn(std::move(c)) : platform::Error();
              },
              {}};
    }
    if (dst.Port() == 8080) {
      return {[weak](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
                auto b = weak.lock();
                return b ? b->handleDriveConn(std::move(c)) : platform::Error();
              },
              {}};
    }
  }
  if (!isLocalIP(ip)) return {};
  if (dst.Port() == 22 && ShouldRunSSH()) {
    return {[weak](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
              auto b = weak.lock();
              return b ? b->handleSSHConn(std::move(c)) : platform::Error();
            },
            {SocketOption{.keepAliveIdle = kSSHKeepAliveIdle}}};
  }
  // Port 5252 of the node's own addresses: the web client, when it is
  // allowed and the preferences expose it.
  if (dst.Port() == web::kListenPort && webClientAtomicBool.load() && exposeRemoteWebClientAtomicBool.load()) {
    return {[weak](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
              auto b = weak.lock();
              return b ? b->HandleWebClientConn(std::move(c)) : platform::Error();
            },
            {}};
  }
  if (auto [port, ok] = GetPeerAPIPort(ip); ok && port == dst.Port()) {
    return {[weak, src, dst](std::unique_ptr<platform::net::Conn> c) -> platform::Error {
              if (auto b = weak.lock()) b->handlePeerAPIConn(src, dst, std::move(c));
              return {};
            },
            {}};
  }
  // Last, the serve configuration's handler for the port.
  return {tcpHandlerForServe(dst.Port(), src, false), {}};
}

void LocalBackend::handlePeerAPIConn(const platform::net::AddrPort& src, const platform::net::AddrPort& dst,
                                     std::unique_ptr<platform::net::Conn> c) {
  backendLock lock(mu);
  for (const auto& pln : peerAPIListeners) {
    if (pln->ip != dst.Address()) continue;
    std::shared_ptr<PeerAPIServer> ps = pln->ps;
    auto conn = std::make_shared<std::unique_ptr<platform::net::Conn>>(std::move(c));
    taskTracker.Spawn([ps, src, conn] { ps->ServeConn(src, std::move(*conn)); });
    return;
  }
  platform::log::PeerBug(logf, "ipnlocal.peerAPI.noListener", "no peerAPI listener found for %v", dst);
  (void)c->Close();  // refused: the peer sees the connection end
}

platform::Error LocalBackend::HandleQuad100Port80Conn(std::unique_ptr<platform::net::Conn> c) {
  quad100HTTP.ServeConn(std::move(c));
  return {};
}

void LocalBackend::serveQuad100Page(platform::http::ResponseWriter& w, platform::http::Request& r) {
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", "default-src 'self';");
  auto text = [&w](int status, std::string_view body) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(std::string(body) + "\n");  // the peer may be gone; nothing to do then
  };
  if (r.method != "GET" && r.method != "HEAD") return text(405, "method not allowed");
  if (!r.host.empty() && r.host != "100.100.100.100" && r.host != "fd7a:115c:a1e0::53" &&
      r.host != "[fd7a:115c:a1e0::53]") {
    return text(400, "bad request");
  }
  std::string page = "<h1>Veldrosin</h1>\n";
  {
    backendLock lock(mu);
    std::shared_ptr<const netmap::NetworkMap> nm = currentNode()->NetMap();
    if (!nm) {
      page += "No netmap.\n";
    } else if (!nm->SelfNode.valid() || nm->SelfNode.Addresses().empty()) {
      page += "No local addresses.\n";
    } else {
      page += "<p>Local addresses:</p><ul>\n";
      for (const platform::net::Prefix& p : nm->SelfNode.Addresses()) {
        platform::Appendf(page, "<li>%v</li>\n", p.Address());
      }
      page += "</ul>\n";
    }
  }
  (void)w.Write(page);  // the peer may be gone; nothing to do then
}

platform::Error LocalBackend::handleSSHConn(std::unique_ptr<platform::net::Conn> c) {
  platform::Error err = sshServerOrInit();
  (void)c->Close();  // no server takes it
  return err;
}

platform::Error LocalBackend::sshServerOrInit() {
  backendLock lock(mu);
  if (shutdownCalled) return platform::NewError("shutting down");
  // No SSH server can be made in this node.
  return platform::NewError("no SSH server support");
}

platform::Error LocalBackend::handleDriveConn(std::unique_ptr<platform::net::Conn> c) {
  if (sys.DriveForLocal.IsSet() && sys.DriveForLocal.Get() && DriveAccessEnabled()) {
    const platform::net::AddrPort remote = c->RemoteAddr().IPPort();
    sys.DriveForLocal.Get()->HandleConn(std::move(c), remote);
    return {};
  }
  // No folder-sharing file system takes it (none exists in this system).
  (void)c->Close();  // refused: the peer sees the connection end
  return {};
}

}  // namespace vd::ipnlocal
