#include "ipn/ipnlocal/serve_tcp.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/proxyproto/proxyproto.h"
#include "proxymap/proxymap.h"

namespace vd::ipnlocal {

using platform::Error;
using platform::net::Addr;
using platform::net::AddrPort;

namespace {

// The node's address of family v4 (the first single-address prefix), else
// loopback of that family.
Addr nodeIPOfFamily(const std::vector<platform::net::Prefix>& addrs, bool v4) {
  for (const platform::net::Prefix& p : addrs) {
    if (p.IsSingleIP() && p.Address().Is4() == v4) return p.Address();
  }
  return v4 ? platform::net::MustParseAddr("127.0.0.1") : platform::net::MustParseAddr("::1");
}

// Copies until the end of from (success) or a failure.
Error copyConn(platform::net::Conn& from, platform::net::Conn& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    platform::io::IoResult r = from.Read(buf);
    if (r.n > 0) {
      if (Error werr = to.Write(std::span<const uint8_t>(buf.data(), r.n)).err) return werr;
    }
    if (r.err == platform::io::ErrEOF) return {};
    if (r.err) return r.err;
  }
}

}  // namespace

Error forwardTCPWithProxyProtocol(platform::net::Conn& client, platform::net::Conn& target, int version,
                                  uint16_t dest_port, const std::string& target_text, const AddrPort& src,
                                  const std::vector<platform::net::Prefix>& self_addresses, const logger::Logf& logf) {
  std::string header;
  if (version > 0) {
    const platform::net::NetAddr remote = target.RemoteAddr();
    if (remote.Network() != "tcp" || !remote.IPPort().IsValid()) {
      return platform::NewError("PROXY protocol is not supported with non-TCP backend " + target_text);
    }
    const AddrPort source(src.Address().Unmap(), src.Port());
    const AddrPort dest(nodeIPOfFamily(self_addresses, source.Address().Is4()), remote.IPPort().Port());
    auto h = platform::proxyproto::FormatTCP(version, source, dest);
    if (!h.ok()) {
      logf("localbackend: failed to format proxy protocol header for port %v (from %v) to %s: %v", dest_port, src,
           target_text, h.error());
    } else {
      header = std::move(*h);
    }
  }

  // The first result ends the forward; the caller's closing of both
  // connections then ends the other direction, which is joined here so that
  // no copy outlives the connections.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> first;
  auto report = [&](Error err) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first) first = std::move(err);
    cv.notify_all();
  };
  std::thread to_target([&] {
    if (!header.empty()) {
      auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size());
      if (Error err = target.Write(bytes).err) {
        (void)target.Close();
        return report(err);
      }
    }
    report(copyConn(client, target));
  });
  std::thread to_client([&] { report(copyConn(target, client)); });
  Error result;
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return first.has_value(); });
    result = *first;
  }
  (void)client.Close();
  (void)target.Close();
  to_target.join();
  to_client.join();
  return result;
}

serveConnHandler serveTCPForwardHandler(const ipn::TCPPortHandler& h, uint16_t dest_port, const AddrPort& src,
                                        const serveHTTPContext& sctx, serveTCPForwardDeps deps) {
  return [target_text = h.TCPForward, proxy_version = h.ProxyProtocol, dest_port, src, devivi = sctx.Devivi,
          deps = std::move(deps)](std::unique_ptr<platform::net::Conn> client) -> Error {
    const logger::Logf& logf = deps.dial.logf;
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), deps.dial_timeout);
    platform::Result<std::unique_ptr<platform::net::Conn>> dialed = platform::NewError("serve: no dialer");
    if (target_text.starts_with("unix:")) {
      dialed = dialServeUnixSocket(ctx, target_text.substr(5), deps.dial);
    } else if (deps.dial.system_dial) {
      dialed = deps.dial.system_dial(ctx, "tcp", target_text);
    }
    cancel();
    if (!dialed.ok()) {
      if (!platform::Is(dialed.error(), errVeldrosindSocket)) {
        logf("localbackend: failed to TCP proxy port %v (from %v) to %s: %v", dest_port, src, target_text,
             dialed.error());
      }
      (void)client->Close();
      return {};
    }
    std::unique_ptr<platform::net::Conn> target = std::move(*dialed);
    if (deps.terminate_tls) client = platform::tls::Server(std::move(client), *deps.terminate_tls);

    // A local service may ask the node who a loopback connection stands
    // for; public-ingress clients are not veldnet peers and are never told.
    std::optional<AddrPort> mapped;
    const platform::net::NetAddr local = target->LocalAddr();
    if (deps.mapper && !devivi && local.Network() == "tcp" && local.IPPort().IsValid() &&
        local.IPPort().Address().Unmap().IsLoopback()) {
      AddrPort key(local.IPPort().Address().Unmap(), local.IPPort().Port());
      if (Error err = deps.mapper->RegisterIPPortIdentity("tcp", key, src.Address().Unmap())) {
        logf("localbackend: could not register TCP mapping %v: %v", key, err);
        (void)client->Close();
        (void)target->Close();
        return {};
      }
      mapped = key;
    }
    Error err = forwardTCPWithProxyProtocol(*client, *target, proxy_version, dest_port, target_text, src,
                                            deps.self_addresses, logf);
    (void)client->Close();
    (void)target->Close();
    if (mapped) deps.mapper->UnregisterIPPortIdentity("tcp", *mapped);
    return err;
  };
}

}  // namespace vd::ipnlocal
