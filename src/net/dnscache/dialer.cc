/*
 * Turns host names into connections in stages, each run only when the one before it failed.
 * Dialer's closure keeps one dialer alive across dials, and DialContext builds a short-lived
 * dialCall for each dial with a host and port. NoteDialResult sorts the outcomes: failures go to
 * the call's own fails_, successes to the shared pastConnect. Later stages read these to leave out
 * addresses that just failed and to decide whether to ask bootstrap DNS. TLSDialer uses none of
 * this state and adds a TLS handshake to a given dial function.
 */
#include "net/dnscache/dialer.h"

#include <charconv>
#include <map>

#include "net/bakedroots/bakedroots.h"
#include "platform/fmt/fmt.h"
#include "platform/net/context_deadline.h"
#include "platform/net/dial.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::dnscache {

using netx::ConnPtr;
using platform::Errorf;
using platform::MutexLock;
using platform::net::AddrPort;

feature::Hook<void(const std::string& host, const Addr& ip)> HookTLSDialerVerifiedAddr;

namespace {

constexpr Duration kRaceStagger = 300 * platform::Millisecond;

// One dial function's state: its addresses that connected before.
struct dialer {
  netx::DialFunc fwd;
  std::shared_ptr<Resolver> dnsCache;
  // Taken before a dialCall's mu when both are held.
  platform::Mutex mu;
  // Only the presence of a key is tested. The map outlives a single dial, so a later failure can
  // be compared with earlier successes.
  std::map<Addr, platform::Time> pastConnect GUARDED_BY(mu);

  Result<ConnPtr> DialContext(const Context& ctx, const std::string& network, const std::string& address);
};

// One dial.
class dialCall {
 public:
  dialCall(dialer* d, std::string network, std::string address, std::string host, std::string port)
      : d_(d), network_(std::move(network)), address_(std::move(address)), host_(std::move(host)),
        port_(std::move(port)) {}

  Result<ConnPtr> Dial(const Context& ctx) {
    Result<ConnPtr> res = DialNoBootstrap(ctx);
    // res is replaced only when bootstrap connects, so otherwise the caller still gets the first
    // stage's error.
    if (!res) BootstrapIfNeeded(ctx, res);
    return res;
  }

 private:
  Result<ConnPtr> DialNoBootstrap(const Context& ctx) {
    Resolver& r = *d_->dnsCache;
    std::shared_ptr<const std::vector<Addr>> all;
    bool from_cache = false;
    if (std::optional<IPRes> cached = r.lookupIPCache(host_)) {
      r.dlogf("%q = %v (cached)", host_, cached->ip);
      all = cached->allIPs;
      from_cache = true;
    } else {
      Result<IPRes> res = r.LookupIP(ctx, host_);
      if (!res) return Errorf("failed to resolve %q: %w", host_, res.error());
      all = res->allIPs;
    }
    Result<ConnPtr> c = DialIPs(ctx, *all);
    if (c.ok() || !from_cache || ctx.Err()) return c;
    // The cached addresses stopped working: look again.
    r.expireIPCache(host_);
    Result<IPRes> fresh = r.LookupIP(ctx, host_);
    if (!fresh) return c;
    Result<ConnPtr> again = RaceDial(ctx, *fresh->allIPs);
    if (again.ok()) return again;
    return c;
  }

  Result<ConnPtr> DialIPs(const Context& ctx, const std::vector<Addr>& ips) {
    if (ips.size() == 1) {
      d_->dnsCache->dlogf("dialing %s, %s for %s", network_, ips[0], address_);
      // The port reaches fwd as text on this path, so "https" is left for fwd to judge, while
      // RaceDial insists on a number.
      return DialOne(ctx, ips[0].Unmap());
    }
    return RaceDial(ctx, ips);
  }

  Result<ConnPtr> DialOne(const Context& ctx, const Addr& ip) {
    Result<ConnPtr> c = d_->fwd(ctx, network_, platform::net::JoinHostPort(ip.String(), port_));
    NoteDialResult(ip, c.ok() ? Error() : c.error());
    return c;
  }

  Result<ConnPtr> RaceDial(const Context& ctx, const std::vector<Addr>& ips) {
    std::vector<Addr> unique = UniqueIPs(ips);
    if (unique.empty()) return platform::NewError("no IPs");
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    // The whole text must be a number that fits 16 bits: "443x" stops early at the x, and 70000 is
    // out of range for uint16_t.
    if (ec != std::errc() || end != port_.data() + port_.size() || port_.empty()) {
      return Errorf("invalid port %q: %w", port_, platform::NewError("invalid syntax"));
    }
    std::vector<AddrPort> aps;
    for (const Addr& ip : unique) aps.emplace_back(ip, port);
    // The callback captures this, and the dialCall lives on DialContext's stack, so no attempt may
    // still be running when netx::RaceDial returns.
    return netx::RaceDial(ctx, aps,
                          [this](const Context& c, const std::string& network, const std::string& addr) {
                            Result<ConnPtr> conn = d_->fwd(c, network, addr);
                            if (auto ap = platform::net::ParseAddrPort(addr)) {
                              NoteDialResult(ap->Address(), conn.ok() ? Error() : conn.error());
                            }
                            return conn;
                          },
                          kRaceStagger);
  }

  // Each address once, in order, leaving out those that failed in this call.
  std::vector<Addr> UniqueIPs(const std::vector<Addr>& ips) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<Addr> out;
    for (const Addr& ip : ips) {
      if (fails_.count(ip) || std::find(out.begin(), out.end(), ip) != out.end()) continue;
      out.push_back(ip);
    }
    return out;
  }

  void NoteDialResult(const Addr& ip, const Error& err) EXCLUDES(mu_) {
    if (err) {
      MutexLock lock(mu_);
      fails_.emplace(ip, err);
      return;
    }
    // mu_ is not held here, since the failure branch has returned. Holding it would reverse the
    // lock order of DnsWasTrustworthy and could deadlock.
    MutexLock lock(d_->mu);
    d_->pastConnect[ip] = platform::Time::Now();
  }

  // Whether this dial failed on an address that has connected through this
  // dialer before: then the address is at fault, not DNS.
  bool DnsWasTrustworthy() EXCLUDES(mu_) {
    MutexLock dl(d_->mu);
    MutexLock cl(mu_);
    // After a failed lookup fails_ is empty, so the answer is false and bootstrap goes ahead.
    for (const auto& [ip, err] : fails_) {
      if (d_->pastConnect.count(ip)) return true;
    }
    return false;
  }

  void BootstrapIfNeeded(const Context& ctx, Result<ConnPtr>& res) {
    Resolver& r = *d_->dnsCache;
    if (!r.LookupIPFallback) {
      r.dlogf("not using bootstrap DNS: no fallback");
      return;
    }
    if (Error err = ctx.Err()) {
      r.dlogf("not using bootstrap DNS: context error: %v", err);
      return;
    }
    if (DnsWasTrustworthy()) {
      r.dlogf("not using bootstrap DNS: DNS was trustworthy");
      return;
    }
    Result<std::vector<Addr>> ips = r.LookupIPFallback(ctx, host_);
    if (!ips) return;
    Result<ConnPtr> c = RaceDial(ctx, *ips);
    if (!c) return;
    metrics().derp_fallback_dial_ok->Add(1);
    res = std::move(c);
  }

  dialer* const d_;
  const std::string network_, address_, host_, port_;
  platform::Mutex mu_;
  std::map<Addr, Error> fails_ GUARDED_BY(mu_);
};

Result<ConnPtr> dialer::DialContext(const Context& ctx, const std::string& network, const std::string& address) {
  auto hp = platform::net::SplitHostPort(address);
  // An address that does not split into host and port, such as a socket name, goes to fwd
  // untouched, with no lookup and no bootstrap.
  if (!hp) return fwd(ctx, network, address);
  dialCall dc(this, network, address, hp->first, hp->second);
  return dc.Dial(ctx);
}

}  // namespace

netx::DialFunc Dialer(netx::DialFunc fwd, std::shared_ptr<Resolver> resolver) {
  // Shared, so copies of the returned function use one pastConnect, and the state lives as long as
  // the last copy.
  auto d = std::make_shared<dialer>();
  d->fwd = std::move(fwd);
  d->dnsCache = std::move(resolver);
  return [d](const Context& ctx, const std::string& network, const std::string& address) {
    return d->DialContext(ctx, network, address);
  };
}

platform::tls::Config cloneTLSConfig(const platform::tls::Config* cfg) {
  return cfg ? *cfg : platform::tls::Config();
}

bool certValidForHost(const std::string& host, const platform::tls::CertPool* roots,
                      const platform::tls::ConnectionState& cs) {
  if (cs.peer_certificates.empty()) return false;
  platform::tls::VerifyOptions opts;
  opts.dns_name = host;
  opts.intermediates.assign(cs.peer_certificates.begin() + 1, cs.peer_certificates.end());
  opts.roots = roots;
  // VerifyChain returns an error that is empty on success, hence the negation. The built-in roots
  // are tried only after the first set refuses, so passing with either is enough.
  if (!platform::tls::VerifyChain(cs.peer_certificates[0], opts)) return true;
  opts.roots = &bakedroots::Get();
  return !platform::tls::VerifyChain(cs.peer_certificates[0], opts);
}

netx::DialFunc TLSDialer(netx::DialFunc dial, platform::tls::Config cfg) {
  return [dial = std::move(dial), cfg = std::move(cfg)](const Context& ctx, const std::string& network,
                                                        const std::string& address) -> Result<ConnPtr> {
    auto hp = platform::net::SplitHostPort(address);
    if (!hp) return hp.error();
    Result<ConnPtr> c = dial(ctx, network, address);
    if (!c) return c.error();
    platform::tls::Config tc = cloneTLSConfig(&cfg);
    if (tc.server_name.empty()) tc.server_name = hp->first;
    // Copied now because tc is moved into the client on the next line, while the check before the
    // hook still needs the roots.
    std::optional<platform::tls::CertPool> roots = tc.root_cas;
    std::unique_ptr<platform::tls::Conn> conn = platform::tls::Client(std::move(*c), std::move(tc));
    {
      auto [hctx, cancel] = platform::WithTimeout(ctx, 5 * platform::Second);
      platform::net::ContextDeadline guard(hctx, *conn);
      Error err = guard.err() ? guard.err() : conn->Handshake();
      cancel();
      if (err) {
        (void)conn->Close();  // the handshake's error is the one to report
        return err;
      }
    }
    if (auto [hook, ok] = HookTLSDialerVerifiedAddr.GetOk(); ok) {
      // The check uses the host that was dialled, which can differ from the server name when cfg
      // sets one. A mismatch only skips the hook; the connection is still returned.
      if (certValidForHost(hp->first, roots ? &*roots : nullptr, conn->ConnectionState())) {
        hook(hp->first, conn->RemoteAddr().IPPort().Address());
      }
    }
    return ConnPtr(std::move(conn));
  };
}

}  // namespace vd::dnscache
