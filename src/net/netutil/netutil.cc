#include "net/netutil/netutil.h"

#include <algorithm>
#include <set>

#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/net/forwarding_conn.h"
#include "platform/strings/enum_text.h"

namespace vd::netutil {

using platform::NewError;
using platform::Sprintf;
using platform::net::NetAddr;

std::unique_ptr<platform::http::Transport> NewDefaultTransport() {
  auto t = std::make_unique<platform::http::Transport>();
  t->proxy = platform::http::ProxyFromEnvironment;
  t->dial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
    platform::net::Dialer d;
    d.timeout = 30 * platform::Second;
    return d.Dial(ctx, network, addr);
  };
  t->idle_conn_timeout = 90 * platform::Second;
  t->tls_handshake_timeout = 10 * platform::Second;
  return t;
}

namespace {

class OneConnListener final : public platform::net::Listener {
 public:
  explicit OneConnListener(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    platform::MutexLock lock(mu_);
    if (!conn_) return platform::io::ErrEOF;
    return std::move(conn_);
  }
  Error Close() override {
    std::unique_ptr<Conn> c;
    {
      platform::MutexLock lock(mu_);
      c = std::move(conn_);
    }
    // Dropped without closing: its owner's code decides about the
    // connection itself. Releasing the object would close the socket, so
    // it is kept alive for the listener's lifetime.
    if (c) dropped_ = std::move(c);
    return Error();
  }
  NetAddr Addr() const override { return NetAddr("one-conn-listener", "one-conn-listener"); }

 private:
  platform::Mutex mu_;
  std::unique_ptr<Conn> conn_ GUARDED_BY(mu_);
  std::unique_ptr<Conn> dropped_;
};

// Both pass everything but Read (and for the wrapped kind Write and Close)
// to the underlying connection.
class DrainBufConn final : public platform::net::ForwardingConn<> {
 public:
  DrainBufConn(std::unique_ptr<Conn> c, std::vector<uint8_t> buf) : ForwardingConn(std::move(c)), buf_(std::move(buf)) {}
  platform::io::IoResult Read(std::span<uint8_t> out) override {
    if (pos_ >= buf_.size()) {
      if (!buf_.empty()) {
        buf_.clear();
        buf_.shrink_to_fit();
        pos_ = 0;
      }
      return ForwardingConn::Read(out);
    }
    const size_t n = std::min(out.size(), buf_.size() - pos_);
    std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

class WrappedConn final : public platform::net::ForwardingConn<> {
 public:
  WrappedConn(std::shared_ptr<ReadWriteCloser> rwc, std::unique_ptr<Conn> c)
      : ForwardingConn(std::move(c)), rwc_(std::move(rwc)) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override { return rwc_->Read(buf); }
  platform::io::IoResult Write(std::span<const uint8_t> data) override { return rwc_->Write(data); }
  Error Close() override { return rwc_->Close(); }

 private:
  std::shared_ptr<ReadWriteCloser> rwc_;
};

}  // namespace

std::unique_ptr<platform::net::Listener> NewOneConnListener(std::unique_ptr<Conn> c) {
  return std::make_unique<OneConnListener>(std::move(c));
}

std::unique_ptr<Conn> NewDrainBufConn(std::unique_ptr<Conn> c, std::vector<uint8_t> buffered) {
  if (buffered.empty()) return c;
  return std::make_unique<DrainBufConn>(std::move(c), std::move(buffered));
}

std::unique_ptr<Conn> NewAltReadWriteCloserConn(std::shared_ptr<ReadWriteCloser> rwc, std::unique_ptr<Conn> c) {
  return std::make_unique<WrappedConn>(std::move(rwc), std::move(c));
}

Error ValidateViaPrefix(const Prefix& p) {
  if (!vdaddr::IsViaPrefix(p)) return NewError(Sprintf("%v is not a 4-in-6 prefix", p));
  if (p.Bits() < 96) return NewError(Sprintf("%v 4-in-6 prefix must be at least a /%v", p, 96));
  const auto b = p.Address().As16();
  const uint32_t site = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | uint32_t(b[11]);
  if (site > 0xffff) return NewError(Sprintf("route %v contains invalid site ID %08x; must be 0xffff or less", p, site));
  return Error();
}

Result<std::vector<Prefix>> CalcAdvertiseRoutes(std::string_view text, bool advertise_default_route) {
  const Prefix all4 = vdaddr::AllIPv4(), all6 = vdaddr::AllIPv6();
  auto less = [](const Prefix& a, const Prefix& b) {
    if (a.Bits() != b.Bits()) return a.Bits() < b.Bits();
    return a.Address() < b.Address();
  };
  std::set<Prefix, decltype(less)> routes(less);
  bool default4 = false, default6 = false;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      auto p = platform::net::ParsePrefix(piece);
      if (!p.ok()) return NewError(Sprintf("%q is not a valid IP address or CIDR prefix", piece));
      if (*p != p->Masked()) return NewError(Sprintf("%s has non-address bits set; expected %s", *p, p->Masked()));
      if (vdaddr::IsViaPrefix(*p)) {
        if (Error err = ValidateViaPrefix(*p)) return err;
      }
      if (*p == all4) default4 = true;
      if (*p == all6) default6 = true;
      routes.insert(*p);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (default4 && !default6)
    return NewError(Sprintf("%s advertised without its IPv6 counterpart, please also advertise %s", all4, all6));
  if (default6 && !default4)
    return NewError(Sprintf("%s advertised without its IPv4 counterpart, please also advertise %s", all6, all4));
  if (advertise_default_route) {
    routes.insert(all4);
    routes.insert(all6);
  }
  return std::vector<Prefix>(routes.begin(), routes.end());
}

namespace {
constexpr std::string_view kLabelNames[] = {"ControlClientAuto", "ControlClientDialer", "DERPHTTPClient",
                                            "LogtailLogger",     "DNSForwarderDoH",     "DNSForwarderUDP",
                                            "NetcheckClient",    "PortmapperClient",    "RozivododConnUDP4",
                                            "RozivododConnUDP6", "NetlogLogger",        "SockstatlogLogger",
                                            "DNSForwarderTCP"};
constexpr platform::strings::EnumText kLabelText(kLabelNames, "Label(");
}  // namespace

std::string String(Label l) { return kLabelText.Format(static_cast<int>(l)); }

}  // namespace vd::netutil
