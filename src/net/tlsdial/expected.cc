/*
 * Replaces the usual certificate check of a TLS handshake with one for a different name or for one
 * pinned hash. The two Set functions edit a configuration and install a callback, which later runs
 * ExpectedNameCheck or ExpectedHashCheck on what the server presented. Each callback owns the
 * name, hash or options it was given, so the caller's strings need not outlive the call. An Error
 * that tests true means failure.
 */
#include "net/tlsdial/expected.h"

#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"

namespace vd::tlsdial {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;
namespace tls = platform::tls;

namespace {

constexpr std::string_view kKeyCertPrefix = "derpkey";

bool DebugKnob() {
  // The knob is registered once, on the first call; later calls only read it.
  static const auto knob = envknob::RegisterBool("VD_DEBUG_TLS_DIAL");
  return knob();
}

std::string HexSha256(const std::string& der) {
  return platform::Sprintf("%x", platform::crypto::Sha256::Sum(std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(der.data()), der.size())));
}

}  // namespace

Error ExpectedNameCheck(const ExpectedNameOptions& o, const std::vector<std::string>& raw_certs) {
  if (raw_certs.empty()) return NewError("no certs presented");
  // Each certificate must parse before any root set is tried, so a broken one fails the check even
  // if the leaf could be verified without it.
  for (const std::string& der : raw_certs) {
    if (Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(der); !info) return info.error();
  }
  tls::VerifyOptions vo;
  vo.dns_name = o.cert_name;
  vo.current_time = platform::Time::Now();
  // The step past the leaf is valid because an empty chain has already returned.
  vo.intermediates.assign(raw_certs.begin() + 1, raw_certs.end());
  auto verify = [&](const tls::CertPool* roots, const char* which) {
    vo.roots = roots;
    Error err = tls::VerifyChain(raw_certs[0], vo);
    if (o.debug && o.logf) o.logf("tlsdial(%s %q/%q): %v", which, o.server_name, o.cert_name, err);
    return err;
  };
  const Error sys_err = verify(o.system_roots, "sys");
  if (!sys_err) return Error();
  // An accepted chain gives an empty error, hence the negation. Without extra roots this attempt
  // is skipped.
  if (o.extra_roots && !verify(&*o.extra_roots, "extra")) return Error();
  if (!verify(o.baked_roots ? o.baked_roots : &bakedroots::Get(), "bake")) return Error();
  return sys_err;
}

Error ExpectedHashCheck(const std::string& want_hash, const tls::ConnectionState& cs, platform::Time now) {
  const std::vector<std::string>& certs = cs.peer_certificates;
  if (certs.empty()) return NewError("expected cert not presented");
  // The pinned certificate must be the leaf: a key-carrying certificate in
  // its place is not the one pinned.
  Result<tls::CertificateInfo> leaf = tls::ParseCertificateInfo(certs[0]);
  if (!leaf) return leaf.error();
  // The prefix test stands on its own: a key certificate in first place is refused even if its
  // hash equals want_hash.
  if (leaf->common_name.starts_with(kKeyCertPrefix) || HexSha256(certs[0]) != want_hash) {
    return NewError("cert hash does not match expected cert hash");
  }
  if (!cs.server_name.empty()) {
    if (Error err = tls::VerifyHostname(certs[0], cs.server_name)) {
      return Errorf("cert does not match server name %q: %w", cs.server_name, err);
    }
  }
  // Both limits are inclusive: a time equal to not_after or not_before passes.
  if (now.After(leaf->not_after)) return Errorf("cert expired %v", leaf->not_after);
  if (now.Before(leaf->not_before)) return Errorf("cert not yet valid until %v; is your clock correct?", leaf->not_before);
  for (size_t i = 1; i < certs.size(); ++i) {
    Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(certs[i]);
    if (!info) return info.error();
    if (!info->common_name.starts_with(kKeyCertPrefix)) return NewError("unexpected multiple certs presented");
  }
  // A matching hash is the whole trust decision: no chain, no roots.
  return Error();
}

void SetConfigExpectedCert(tls::Config& cfg, const std::string& cert_name) {
  if (cfg.server_name == cert_name) return;
  if (cfg.server_name.empty()) {
    cfg.server_name = cert_name;
    return;
  }
  ExpectedNameOptions o;
  o.cert_name = cert_name;
  o.server_name = cfg.server_name;
  o.extra_roots = std::move(cfg.root_cas);
  o.debug = DebugKnob();
  o.logf = logger::StdLogf();
  // A moved-from optional still holds a value, so the reset is what really leaves cfg without a
  // pool.
  cfg.root_cas.reset();
  cfg.insecure_skip_verify = true;
  cfg.verify_connection = nullptr;
  cfg.verify_peer_certificate = [o = std::move(o)](const std::vector<std::string>& raw) {
    return ExpectedNameCheck(o, raw);
  };
}

void SetConfigExpectedCertHash(tls::Config& cfg, const std::string& want_hash) {
  if (cfg.verify_peer_certificate) platform::Fatal("refusing to override tls.Config.VerifyPeerCertificate");
  cfg.insecure_skip_verify = true;
  cfg.verify_connection = [want_hash](const tls::ConnectionState& cs) {
    // The clock is read when the check runs, not when the configuration is set up.
    return ExpectedHashCheck(want_hash, cs, platform::Time::Now());
  };
}

}  // namespace vd::tlsdial
