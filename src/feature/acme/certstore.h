// Where the node keeps its certificates: each domain's chain and key and the
// one ACME account key, in files under the state directory or in the state
// store, and the rule that says whether a stored pair may be served.
//
// Stores hold nothing in memory and take no lock: writes of one domain are
// serialised by the caller's per-domain lock, account-key creation by the
// account mutex that acmeKey takes. Files are replaced atomically, so a
// reader never sees half a file; a reader between a domain's key write and
// its certificate write sees a new key with the old chain, which
// validCertPEM refuses (errCertInvalid), and callers treat that as missing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipn/ipnlocal/cert.h"
#include "ipn/store.h"
#include "platform/acme/acme.h"
#include "platform/crypto/signing.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "platform/tls/cert.h"

namespace vd::feature::acme {

using ipnlocal::TLSCertKeyPair;

// The stored leaf is past its end of validity.
extern const platform::Error errCertExpired;
// The stored pair cannot be served; always wrapped as "cert invalid: REASON".
extern const platform::Error errCertInvalid;

// The public authority's production directory (the ACME client's default):
// while it is in use, chains must come from a trusted root.
using platform::acme::kProductionDirectoryURL;

class certStore {
 public:
  virtual ~certStore() = default;
  // The account key's PEM, or ipn::ErrNoSuchState, or another read error.
  virtual platform::Result<std::string> ACMEKey() = 0;
  // The usable pair of domain at now (Cached set), ipn::ErrNoSuchState when
  // either part is missing, errCertExpired, errCertInvalid, or a read error.
  virtual platform::Result<TLSCertKeyPair> Read(const std::string& domain, platform::Time now) = 0;
  virtual platform::Error WriteACMEKey(std::string_view pem) = 0;
  virtual platform::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                             std::string_view key_pem) = 0;
};

// Capabilities a state store may offer; certStateStore uses them when present.
class TLSCertKeyReader {
 public:
  virtual ~TLSCertKeyReader() = default;
  // Certificate PEM and key PEM of domain.
  virtual platform::Result<std::pair<std::string, std::string>> ReadTLSCertAndKey(const std::string& domain) = 0;
};
class TLSCertKeyWriter {
 public:
  virtual ~TLSCertKeyWriter() = default;
  virtual platform::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                             std::string_view key_pem) = 0;
};
class ARIReplacesAllower {
 public:
  virtual ~ARIReplacesAllower() = default;
  // Whether a renewal order of domain may name the previous certificate as
  // the one it replaces.
  virtual platform::Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain) = 0;
};

// Files in one directory: "acme-account.key.pem" (0600), and per domain
// NAME.crt (0644) and NAME.key (0600), NAME being the domain with its first
// "*." written "wildcard_.".
class certFileStore final : public certStore {
 public:
  explicit certFileStore(std::string dir) : dir_(std::move(dir)) {}
  platform::Result<std::string> ACMEKey() override;
  platform::Result<TLSCertKeyPair> Read(const std::string& domain, platform::Time now) override;
  platform::Error WriteACMEKey(std::string_view pem) override;
  // The key file first, then the certificate file; stops at the first error.
  platform::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                     std::string_view key_pem) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Entries of the node's state store: "acme-account.key.pem", and per domain
// the domain itself (star kept) with ".crt" and ".key".
class certStateStore final : public certStore, public ARIReplacesAllower {
 public:
  explicit certStateStore(std::shared_ptr<ipn::StateStore> s) : s_(std::move(s)) {}
  platform::Result<std::string> ACMEKey() override;
  platform::Result<TLSCertKeyPair> Read(const std::string& domain, platform::Time now) override;
  platform::Error WriteACMEKey(std::string_view pem) override;
  platform::Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert_pem,
                                     std::string_view key_pem) override;
  // The state store's own answer when it has one, else true.
  platform::Result<bool> ShouldUseARIReplacesForRenewal(const std::string& domain) override;

 private:
  std::shared_ptr<ipn::StateStore> s_;
};

// The two file paths of domain in dir.
std::string certFile(std::string_view dir, std::string_view domain);
std::string keyFile(std::string_view dir, std::string_view domain);

// "certs" under the state directory, made (0700, with its parents) when
// missing; "no VeldrosinVarRoot" when var_root is empty.
platform::Result<std::string> certDir(const std::string& var_root);

// The store for a backend: the state-store variant when state is neither the
// state file nor the in-memory store and the hosting environment is "k8s";
// the file store under certDir otherwise.
platform::Result<std::unique_ptr<certStore>> chooseCertStore(const std::shared_ptr<ipn::StateStore>& state,
                                                             const std::string& env_type,
                                                             const std::string& var_root);

// The store's Read of domain at now, after the plausibility test
// ("invalid domain %q" when it fails).
platform::Result<TLSCertKeyPair> getCertPEMCached(certStore& cs, const std::string& domain, platform::Time now);

// Whether the pair may be served for domain at now (see the errors above).
platform::Error validCertPEM(const std::string& domain, std::string_view key_pem, std::string_view cert_pem,
                             platform::Time now);
// The parsed chain's leaf (whose end of validity is not_after), for domain
// at now, against the machine's roots and then the built-in ones; an
// unknown authority is accepted, for the leaf's own names, while a
// directory other than the production one is configured.
platform::Error validateLeaf(const platform::tls::Certificate& chain, platform::Time not_after,
                             const std::string& domain, platform::Time now);

// The leaf of a pair: the first PEM block of CertPEM.
platform::Result<platform::tls::CertificateInfo> parseCertificate(const TLSCertKeyPair& pair);
// The leaf's DER, for the callers that send it on.
platform::Result<std::string> leafDER(std::string_view cert_pem);

// A key this node made, as one "EC PRIVATE KEY" PEM block (SEC 1).
platform::Result<std::string> encodeECDSAKey(const platform::crypto::SigningKey& key);
// A stored key's DER: PKCS#1 RSA, then PKCS#8 (ECDSA or RSA), then SEC 1.
platform::Result<platform::crypto::SigningKey> parsePrivateKey(platform::crypto::ByteView der);

// The account signing key, loaded from cs or, when none is stored, made and
// stored; under account_mu. A stored key that is not a private-key block
// stops issuance: it is never replaced.
platform::Result<platform::crypto::SigningKey> acmeKey(platform::Mutex& account_mu, certStore& cs);

// Plausibility of a name before any store or network access: not empty, no
// "..", none of ':' '/' '\\' NUL, at least one '.', and '*' only as a leading
// "*." before a name that itself has a '.'.
bool validLookingCertDomain(std::string_view name);

}  // namespace vd::feature::acme
