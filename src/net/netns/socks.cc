#include "net/netns/netns.h"
#include "platform/http/url.h"
#include "platform/net/proxy.h"

namespace vd::netns {
namespace {

// Connects to the proxy through the given dialer, then asks it for the
// destination.
class SocksDialer final : public Dialer {
 public:
  SocksDialer(std::shared_ptr<Dialer> forward, std::string proxy, platform::net::Socks5Auth auth)
      : forward_(std::move(forward)), proxy_(std::move(proxy)), auth_(std::move(auth)) {}
  Result<ConnPtr> DialContext(const Context& ctx, const std::string& network, const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return platform::NewError("proxy: no support for SOCKS5 proxy connections of type " + network);
    }
    Result<ConnPtr> c = forward_->DialContext(ctx, "tcp", proxy_);
    if (!c) return c.error();
    return platform::net::Socks5Connect(ctx, std::move(*c), address, auth_);
  }

 private:
  const std::shared_ptr<Dialer> forward_;
  const std::string proxy_;
  const platform::net::Socks5Auth auth_;
};

// Sends the hosts that no_proxy names directly, everything else by proxy.
class PerHostDialer final : public Dialer {
 public:
  PerHostDialer(std::shared_ptr<Dialer> direct, std::shared_ptr<Dialer> proxy, std::string no_proxy)
      : direct_(std::move(direct)), proxy_(std::move(proxy)), no_proxy_(std::move(no_proxy)) {}
  Result<ConnPtr> DialContext(const Context& ctx, const std::string& network, const std::string& address) override {
    std::string host = address, port;
    if (auto hp = platform::net::SplitHostPort(address)) std::tie(host, port) = *hp;
    const bool direct = platform::net::NoProxyMatch(no_proxy_, host, port);
    return (direct ? direct_ : proxy_)->DialContext(ctx, network, address);
  }

 private:
  const std::shared_ptr<Dialer> direct_, proxy_;
  const std::string no_proxy_;
};

std::string Unescape(const std::string& s) {
  // The user information of a URL is written percent-encoded.
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<Dialer> WrapSocks(std::shared_ptr<Dialer> d, const std::string& all_proxy, const std::string& no_proxy) {
  if (all_proxy.empty()) return d;
  auto u = platform::http::ParseURL(all_proxy);
  if (!u || (u->scheme != "socks5" && u->scheme != "socks5h") || u->Hostname().empty()) return d;
  const std::string port = u->Port().empty() ? "1080" : u->Port();
  platform::net::Socks5Auth auth;
  if (!u->userinfo.empty()) {
    const size_t colon = u->userinfo.find(':');
    auth.user = Unescape(u->userinfo.substr(0, colon));
    if (colon != std::string::npos) auth.password = Unescape(u->userinfo.substr(colon + 1));
  }
  std::shared_ptr<Dialer> proxy =
      std::make_shared<SocksDialer>(d, platform::net::JoinHostPort(u->Hostname(), port), std::move(auth));
  if (no_proxy.empty()) return proxy;
  return std::make_shared<PerHostDialer>(d, proxy, no_proxy);
}

}  // namespace vd::netns
