#include "feature/acme/certstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "envknob/envknob.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "net/bakedroots/bakedroots.h"
#include "platform/fmt/fmt.h"
#include "platform/fs/fs.h"

namespace vd::feature::acme {

using platform::Error;
using platform::Errorf;
using platform::ErrnoText;
using platform::Result;
using platform::Time;
namespace crypto = platform::crypto;
namespace tls = platform::tls;

const Error errCertExpired = platform::NewError("cert expired");
const Error errCertInvalid = platform::NewError("cert invalid");

namespace {

constexpr std::string_view kACMEAccountKeyName = "acme-account.key.pem";
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kCertMode = 0644;

Result<std::string> readOrNotFound(const std::string& path) {
  Result<std::optional<std::string>> data = platform::fs::ReadFileIfExists(path);
  if (!data) return data.error();
  if (!data->has_value()) return ipn::ErrNoSuchState;
  return std::move(**data);
}

// The domain with its first "*." written "wildcard_.", for file names.
std::string fileNameOf(std::string_view domain) {
  std::string name(domain);
  if (size_t at = name.find("*."); at != std::string::npos) name.replace(at, 2, "wildcard_.");
  return name;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

bool isUntrustedAuthority(const Error& err) {
  if (!platform::Is(err, tls::ErrUnknownAuthority)) return false;
  const std::string dir = envknob::String("VD_DEBUG_ACME_DIRECTORY_URL");
  return !dir.empty() && dir != kProductionDirectoryURL;
}

}  // namespace

std::string certFile(std::string_view dir, std::string_view domain) {
  return joinPath(dir, fileNameOf(domain) + ".crt");
}

std::string keyFile(std::string_view dir, std::string_view domain) {
  return joinPath(dir, fileNameOf(domain) + ".key");
}

Result<std::string> certFileStore::ACMEKey() { return readOrNotFound(joinPath(dir_, kACMEAccountKeyName)); }

Result<TLSCertKeyPair> certFileStore::Read(const std::string& domain, Time now) {
  Result<std::string> cert = readOrNotFound(certFile(dir_, domain));
  if (!cert) return cert.error();
  Result<std::string> key = readOrNotFound(keyFile(dir_, domain));
  if (!key) return key.error();
  if (Error err = validCertPEM(domain, *key, *cert, now)) return err;
  return TLSCertKeyPair{.CertPEM = std::move(*cert), .KeyPEM = std::move(*key), .Cached = true};
}

Error certFileStore::WriteACMEKey(std::string_view pem) {
  return atomicfile::WriteFile(joinPath(dir_, kACMEAccountKeyName), pem, kSecretMode);
}

Error certFileStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                        std::string_view key_pem) {
  if (Error err = atomicfile::WriteFile(keyFile(dir_, domain), key_pem, kSecretMode)) return err;
  return atomicfile::WriteFile(certFile(dir_, domain), cert_pem, kCertMode);
}

Result<std::string> certStateStore::ACMEKey() { return s_->ReadState(std::string(kACMEAccountKeyName)); }

Result<TLSCertKeyPair> certStateStore::Read(const std::string& domain, Time now) {
  std::string cert, key;
  if (auto* r = dynamic_cast<TLSCertKeyReader*>(s_.get())) {
    auto both = r->ReadTLSCertAndKey(domain);
    if (!both) return both.error();
    cert = std::move(both->first);
    key = std::move(both->second);
  } else {
    Result<std::string> c = s_->ReadState(domain + ".crt");
    if (!c) return c.error();
    Result<std::string> k = s_->ReadState(domain + ".key");
    if (!k) return k.error();
    cert = std::move(*c);
    key = std::move(*k);
  }
  if (Error err = validCertPEM(domain, key, cert, now)) return err;
  return TLSCertKeyPair{.CertPEM = std::move(cert), .KeyPEM = std::move(key), .Cached = true};
}

Error certStateStore::WriteACMEKey(std::string_view pem) {
  return s_->WriteState(std::string(kACMEAccountKeyName), pem);
}

Error certStateStore::WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                         std::string_view key_pem) {
  if (auto* w = dynamic_cast<TLSCertKeyWriter*>(s_.get())) return w->WriteTLSCertAndKey(domain, cert_pem, key_pem);
  if (Error err = s_->WriteState(domain + ".key", key_pem)) return err;
  return s_->WriteState(domain + ".crt", cert_pem);
}

Result<bool> certStateStore::ShouldUseARIReplacesForRenewal(const std::string& domain) {
  if (auto* a = dynamic_cast<ARIReplacesAllower*>(s_.get())) return a->ShouldUseARIReplacesForRenewal(domain);
  return true;
}

Result<std::string> certDir(const std::string& var_root) {
  if (var_root.empty()) return platform::NewError("no VeldrosinVarRoot");
  const std::string dir = joinPath(var_root, "certs");
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    // create_directories makes them with the process's default mode: the
    // certificate folder holds private keys, so it is the owner's alone.
    if (chmod(dir.c_str(), 0700) != 0) return Errorf("chmod %s: %s", dir, ErrnoText(errno));
  } else if (ec) {
    return Errorf("mkdir %s: %s", dir, ec.message());
  }
  return dir;
}

Result<std::unique_ptr<certStore>> chooseCertStore(const std::shared_ptr<ipn::StateStore>& state,
                                                   const std::string& env_type, const std::string& var_root) {
  const bool builtin_kind = state == nullptr || dynamic_cast<vd::store::FileStore*>(state.get()) != nullptr ||
                            dynamic_cast<vd::store::mem::Store*>(state.get()) != nullptr;
  if (!builtin_kind && env_type == "k8s") return std::unique_ptr<certStore>(std::make_unique<certStateStore>(state));
  Result<std::string> dir = certDir(var_root);
  if (!dir) return dir.error();
  return std::unique_ptr<certStore>(std::make_unique<certFileStore>(std::move(*dir)));
}

Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain, Time now) {
  if (!validLookingCertDomain(domain)) return Errorf("invalid domain %q", domain);
  return cs.Read(domain, now);
}

Error validCertPEM(const std::string& domain, std::string_view key_pem, std::string_view cert_pem, Time now) {
  if (key_pem.empty() || cert_pem.empty()) return Errorf("%w: empty cert or key", errCertInvalid);
  // One parse of the chain and key serves every check below: certificates
  // are not decoded again.
  Result<tls::Certificate> pair = tls::Certificate::FromPEM(cert_pem, key_pem);
  if (!pair) return Errorf("%w: %w", errCertInvalid, pair.error());
  Result<tls::CertificateInfo> leaf = tls::CertificateInfoOf(*pair, 0);
  if (!leaf) return Errorf("%w: %w", errCertInvalid, leaf.error());
  if (now.After(leaf->not_after)) return errCertExpired;
  if (Error err = validateLeaf(*pair, leaf->not_after, domain, now)) return Errorf("%w: %w", errCertInvalid, err);
  return {};
}

Error validateLeaf(const tls::Certificate& chain, Time not_after, const std::string& domain, Time now) {
  if (chain.empty()) return platform::NewError("no leaf certificate");
  tls::VerifyOptions opts;
  opts.dns_name = domain;
  opts.current_time = now;
  // The verifier counts a leaf as expired from the second of its end of
  // validity on, while a pair is usable up to and including that instant
  // (validCertPEM has already refused a later time): check such an instant
  // one second earlier.
  if (now.Unix() >= not_after.Unix()) opts.current_time = not_after.Add(-platform::Second);
  Error err = tls::VerifyCertificate(chain, opts);
  if (!err) return {};
  opts.roots = &bakedroots::Get();
  err = tls::VerifyCertificate(chain, opts);
  if (!err) return {};
  // The verifier stops at the first fault and looks for the issuer before
  // the name: a test authority's chain is accepted for its own names only.
  if (isUntrustedAuthority(err)) return tls::VerifyCertificateHostname(chain, domain);
  return err;
}

Result<tls::CertificateInfo> parseCertificate(const TLSCertKeyPair& pair) {
  Result<std::string> der = leafDER(pair.CertPEM);
  if (!der) return der.error();
  return tls::ParseCertificateInfo(*der);
}

Result<std::string> leafDER(std::string_view cert_pem) {
  Result<crypto::PemBlock> block = crypto::DecodePEM(cert_pem);
  if (!block) return platform::NewError("error parsing certificate PEM");
  if (block->type != "CERTIFICATE") return Errorf("PEM block is %q, not a CERTIFICATE", block->type);
  return std::string(block->bytes.begin(), block->bytes.end());
}

Result<std::string> encodeECDSAKey(const crypto::SigningKey& key) { return key.ECPrivateKeyPEM(); }

Result<crypto::SigningKey> parsePrivateKey(crypto::ByteView der) {
  if (Result<crypto::SigningKey> k = crypto::ParsePKCS1PrivateKey(der)) return k;
  Result<crypto::SigningKey> k8 = crypto::ParsePKCS8PrivateKey(der);
  if (k8) return k8;
  if (platform::Is(k8.error(), crypto::ErrUnsupportedKeyType)) {
    return platform::NewError("acme: unknown private key type in PKCS#8 wrapping");
  }
  if (Result<crypto::SigningKey> k = crypto::ParseECPrivateKey(der)) return k;
  return platform::NewError("acme: failed to parse private key");
}

Result<crypto::SigningKey> acmeKey(platform::Mutex& account_mu, certStore& cs) {
  platform::MutexLock lock(account_mu);
  Result<std::string> stored = cs.ACMEKey();
  if (stored) {
    Result<crypto::PemBlock> block = crypto::DecodePEM(*stored);
    if (!block || block->type.find("PRIVATE") == std::string::npos) {
      return platform::NewError("acme: invalid account key found in cache");
    }
    return parsePrivateKey(block->bytes);
  }
  if (!platform::Is(stored.error(), ipn::ErrNoSuchState)) return stored.error();
  Result<crypto::SigningKey> key = crypto::SigningKey::GenerateP256();
  if (!key) return key.error();
  Result<std::string> pem = encodeECDSAKey(*key);
  if (!pem) return pem.error();
  if (Error err = cs.WriteACMEKey(*pem)) return err;
  return key;
}

bool validLookingCertDomain(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (c == ':' || c == '/' || c == '\\' || c == '\0') return false;
  }
  if (name.find('.') == std::string_view::npos) return false;
  if (name.starts_with("*.")) {
    std::string_view rest = name.substr(2);
    return rest.find('*') == std::string_view::npos && rest.find('.') != std::string_view::npos;
  }
  return name.find('*') == std::string_view::npos;
}

}  // namespace vd::feature::acme
