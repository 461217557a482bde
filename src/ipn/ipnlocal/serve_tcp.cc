#include "ipn/ipnlocal/serve_tcp.h"

#include <optional>
#include <vector>

#include "platform/proxyproto/proxyproto.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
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

  // The first result ends the forward; closing both connections then ends
  // the other direction, which is waited for here so that no copy outlives
  // the connections. The target's direction runs on a task of the pool and
  // the client's on the handler's own task: a forward holds two threads, not
  // three, and a process out of threads delays a forward instead of failing
  // where a thread cannot start.
  platform::Mutex mu;
  std::optional<Error> first;
  auto report = [&](Error err) {
    bool was_first = false;
    {
      platform::MutexLock lock(mu);
      if (!first) {
        first = std::move(err);
        was_first = true;
      }
    }
    if (was_first) {
      (void)client.Close();
      (void)target.Close();
    }
  };
  platform::WaitGroup to_client;
  to_client.Go([&] {
    report(copyConn(target, client));
    platform::tls::ReleaseThreadState();  // the client's side may be TLS
  });
  const auto header_bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header.data()), header.size());
  if (Error err = header.empty() ? Error() : target.Write(header_bytes).err) {
    report(err);
  } else {
    report(copyConn(client, target));
  }
  to_client.Wait();
  platform::MutexLock lock(mu);
  return *first;
}

namespace {

// A forward as the forwards under way see it: closing it ends both its
// connections, which ends the forward.
class forwardEntry final : public serveConnServers::Entry {
 public:
  void close() override EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    closed_ = true;
    for (platform::net::Conn* c : {client_, target_}) {
      if (c) (void)c->Close();  // the forward's copies end with it
    }
  }
  // Tracks the connections (either may be null); false once closed.
  bool Set(platform::net::Conn* client, platform::net::Conn* target) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    client_ = client;
    target_ = target;
    return !closed_;
  }

 private:
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  platform::net::Conn* client_ GUARDED_BY(mu_) = nullptr;
  platform::net::Conn* target_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace

serveConnHandler serveTCPForwardHandler(const ipn::TCPPortHandler& h, uint16_t dest_port, const AddrPort& src,
                                        const serveHTTPContext& sctx, serveTCPForwardDeps deps) {
  return [target_text = h.TCPForward, proxy_version = h.ProxyProtocol, dest_port, src, devivi = sctx.Devivi,
          deps = std::move(deps)](std::unique_ptr<platform::net::Conn> client) -> Error {
    const logger::Logf& logf = deps.dial.logf;
    auto entry = std::make_shared<forwardEntry>();
    if (deps.forwards && !deps.forwards->Add(entry, logf)) {
      (void)client->Close();  // shutting down, or at the limit
      return {};
    }
    std::unique_ptr<platform::net::Conn> target;
    // Before the connections go (target is destroyed after this, client
    // after the call): the entry no longer points at them, and a close
    // under way has finished.
    struct untrack {
      const serveTCPForwardDeps& deps;
      const std::shared_ptr<forwardEntry>& entry;
      ~untrack() {
        (void)entry->Set(nullptr, nullptr);
        if (deps.forwards) deps.forwards->Remove(entry);
      }
    } untrack_at_end{deps, entry};
    if (!entry->Set(client.get(), nullptr)) {
      (void)client->Close();  // shut down meanwhile
      return {};
    }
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
    target = std::move(*dialed);
    if (deps.terminate_tls) client = platform::tls::Server(std::move(client), *deps.terminate_tls);
    if (!entry->Set(client.get(), target.get())) {
      (void)client->Close();  // shut down during the dial
      (void)target->Close();
      return {};
    }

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
