// One attempt of the upgrade dialer: the HTTP upgrade over plain HTTP or
// TLS, then the handshake on the switched connection.
#pragma once

#include <memory>
#include <string>

#include "control/controlhttp/controlhttp.h"
#include "platform/tls/tls.h"

namespace vd::controlhttp {

enum class TLSMode { kNone, kClassic, kPostQuantum };

// The groups a post-quantum attempt offers, in order; the TLS library leaves
// out those it does not know.
inline constexpr platform::tls::CurveID kPQCurves[] = {
    platform::tls::SecP384r1MLKEM1024, platform::tls::X25519MLKEM768, platform::tls::SecP256r1MLKEM768,
    platform::tls::CurveP521, platform::tls::CurveP384};

struct Upgraded {
  std::unique_ptr<ClientConn> conn;
  platform::tls::CurveID curve = 0;  // 0 for plain HTTP
};

// One attempt at url ("http(s)://host:port/vd2021"): addr, when valid, is
// the address to dial instead of resolving the host; ace, when set, names
// an ACE host to dial through (this program has no such dialer).
Result<Upgraded> DialURL(const Dialer& d, const Context& ctx, const std::string& url, net::Addr addr,
                         const std::string& ace, TLSMode mode);

// The connection check of an attempt: for a post-quantum attempt the
// negotiated group must be a post-quantum or P-384/P-521 one; then the
// certificate check runs, whose failure is only logged. The group is
// recorded in *curve.
std::function<Error(const platform::tls::ConnectionState&)> VerifierWrapper(
    const Dialer& d, TLSMode mode, std::function<Error(const platform::tls::ConnectionState&)> inner,
    std::shared_ptr<std::atomic<platform::tls::CurveID>> curve);

}  // namespace vd::controlhttp
