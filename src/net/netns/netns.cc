#include "net/netns/netns.h"

#include <atomic>
#include <cstdlib>

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/netns/sys.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"

namespace vd::netns {

using platform::Errorf;
using platform::net::Addr;

namespace {

// Address family numbers of the default-route lookups.
constexpr int kAFInet = 2;
constexpr int kAFInet6 = 23;

std::atomic<bool> bind_by_route{false};

bool BindByRouteKnob() {
  static const auto knob = envknob::RegisterBool("VD_BIND_TO_INTERFACE_BY_ROUTE");
  return knob();
}

bool NoBindKnob() {
  static const auto knob = envknob::RegisterBool("VD_NO_BIND_TO_INTERFACE");
  return knob();
}

// Fills the SOCKS wrapper; set by Register.
feature::Hook<std::shared_ptr<Dialer>(std::shared_ptr<Dialer>)>& SocksHook() {
  static feature::Hook<std::shared_ptr<Dialer>(std::shared_ptr<Dialer>)> hook;
  return hook;
}

class PlatformDialer final : public Dialer {
 public:
  explicit PlatformDialer(platform::net::Dialer d) : d_(std::move(d)) {}
  Result<ConnPtr> DialContext(const Context& ctx, const std::string& network, const std::string& address) override {
    return d_.Dial(ctx, network, address);
  }

 private:
  const platform::net::Dialer d_;
};

// The destination of a socket as an IP literal: the host part of
// "host:port", or the whole text.
Result<Addr> parseAddress(const std::string& address) {
  std::string host = address;
  if (auto hp = platform::net::SplitHostPort(address)) host = hp->first;
  if (host.empty()) return platform::NewError("unspecified host");
  return platform::net::ParseAddr(host);
}

// The interface toward dst, unless it is the product's own tunnel: then the
// default-route interface.
Result<uint32_t> getInterfaceIndex(const Addr& dst, uint32_t default_idx) {
  Result<uint32_t> idx = sys::InterfaceIndexFor(dst);
  if (!idx) return Errorf("interfaceIndexFor: %w", idx.error());
  Result<bool> own = sys::IsVeldrosinInterface(*idx);
  if (!own) return Errorf("isVeldrosinInterface: %w", own.error());
  return *own ? default_idx : *idx;
}

Error controlC(const logger::Logf& logf, netmon::Monitor& mon, const std::string& network,
               const std::string& address, int fd) {
  if (isLocalhost(address) || NoBindKnob()) return {};
  bool bind4 = false, bind6 = false;
  if (network == "tcp" || network == "udp") bind4 = bind6 = true;
  else if (network == "tcp4" || network == "udp4") bind4 = true;
  else if (network == "tcp6" || network == "udp6") bind6 = true;
  if (!bind4 && !bind6) return {};

  uint32_t idx4 = 0, idx6 = 0;
  if (bind4) {
    Result<uint32_t> i = mon.WindowsDefaultInterfaceIndex(kAFInet);
    if (!i) return Errorf("defaultInterfaceIndex(AF_INET): %w", i.error());
    idx4 = *i;
  }
  if (bind6) {
    Result<uint32_t> i = mon.WindowsDefaultInterfaceIndex(kAFInet6);
    if (!i) return Errorf("defaultInterfaceIndex(AF_INET6): %w", i.error());
    idx6 = *i;
  }

  if (bind_by_route.load() || BindByRouteKnob()) {
    Result<Addr> dst = parseAddress(address);
    if (dst) {
      const Addr a = dst->Unmap();
      if (bind4) {
        if (a.Is4()) {
          Result<uint32_t> i = getInterfaceIndex(a, idx4);
          if (!i) return Errorf("getInterfaceIndex(%v): %w", a, i.error());
          idx4 = *i;
        } else {
          idx4 = 0;
        }
      }
      if (bind6) {
        if (a.Is6()) {
          Result<uint32_t> i = getInterfaceIndex(a, idx6);
          if (!i) return Errorf("getInterfaceIndex(%v): %w", a, i.error());
          idx6 = *i;
        } else {
          idx6 = 0;
        }
      }
    } else if (dst.error().Message() != "unspecified host") {
      // The address is the dialer's caller's.
      platform::log::PeerBug(logf, "netns.parseAddress", "netns: error parsing address %q: %v", address, dst.error());
    }
  }

  // A socket has one family here; the other family's index has nothing to
  // apply to.
  const int family = sys::SocketFamily(fd);
  if (bind4 && family == 4) {
    if (Error err = sys::BindSocket(fd, 4, idx4)) return Errorf("bindSocket4(%d): %w", idx4, err);
  }
  if (bind6 && family == 6) {
    if (Error err = sys::BindSocket(fd, 6, idx6)) return Errorf("bindSocket6(%d): %w", idx6, err);
  }
  return {};
}

std::string FirstEnv(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

bool isLocalhost(const std::string& address) {
  std::string host = address;
  if (auto hp = platform::net::SplitHostPort(address)) host = hp->first;
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" || host == "ip6-localhost") return true;
  Result<Addr> ip = platform::net::ParseAddr(host);
  return ip.ok() && ip->IsLoopback();
}

void SetBindToInterfaceByRoute(bool on) { bind_by_route.store(on); }

platform::net::SocketControl control(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon) {
  return [logf = std::move(logf), netMon = std::move(netMon)](const std::string& network, const std::string& address,
                                                              int fd) {
    return controlC(logf, *netMon, network, address, fd);
  };
}

std::shared_ptr<Dialer> SystemDialer(platform::net::Dialer d) { return std::make_shared<PlatformDialer>(std::move(d)); }

std::shared_ptr<Dialer> FromDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                   platform::net::Dialer d) {
  if (!netMon) platform::Fatal("netns.FromDialer called with nil netMon");
  platform::net::SocketControl mine = control(std::move(logf), std::move(netMon));
  if (d.control) {
    d.control = [mine, earlier = d.control](const std::string& network, const std::string& address, int fd) {
      if (Error err = mine(network, address, fd)) return err;
      return earlier(network, address, fd);
    };
  } else {
    d.control = std::move(mine);
  }
  std::shared_ptr<Dialer> out = SystemDialer(std::move(d));
  if (auto [wrap, ok] = SocksHook().GetOk(); ok) out = wrap(out);
  return out;
}

std::shared_ptr<Dialer> NewDialer(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon) {
  platform::net::Dialer d;
  d.keep_alive = 30 * platform::Second;
  return FromDialer(std::move(logf), std::move(netMon), std::move(d));
}

platform::net::ListenConfig Listener(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon) {
  if (!netMon) platform::Fatal("netns.Listener called with nil netMon");
  platform::net::ListenConfig lc;
  lc.control = control(std::move(logf), std::move(netMon));
  return lc;
}

netx::DialFunc DialFuncOf(std::shared_ptr<Dialer> d) {
  return [d = std::move(d)](const Context& ctx, const std::string& network, const std::string& address) {
    return d->DialContext(ctx, network, address);
  };
}

void Register() {
  (void)BindByRouteKnob();
  (void)NoBindKnob();
  SocksHook().Set([](std::shared_ptr<Dialer> d) {
    // Read directly, not as knobs: the proxy URL may hold a password, and
    // the knobs read are listed in the log.
    static const std::string all_proxy = FirstEnv("ALL_PROXY", "all_proxy");
    static const std::string no_proxy = FirstEnv("NO_PROXY", "no_proxy");
    return WrapSocks(std::move(d), all_proxy, no_proxy);
  });
}

}  // namespace vd::netns
