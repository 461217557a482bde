/*
 * Makes X.509 certificates with OpenSSL for tests, as roots, leaves signed by a root, or
 * self-signed ones. Build assembles and signs every certificate; Finish then turns a leaf and its
 * private key into an Issued and frees both. A TestCA owns one root and its key for its whole
 * life, and its leaves carry that root's PEM behind them as their chain. An OpenSSL step whose
 * failure is checked here ends the process through Fatal, except that an unreadable certificate
 * request yields an empty string.
 */
#include "vdtest/certs/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace vd::vdtest {

using platform::Error;
using platform::Fatal;
using platform::Hour;
using platform::Result;
using platform::Time;
using platform::tls::Certificate;
using platform::tls::CertPool;

namespace {

// Reading takes the bytes out of the BIO. The loop ends on zero or a negative result, since an
// empty memory BIO may report either.
std::string DrainBIO(BIO* bio) {
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The caller owns the key and must free it, or hand it to Finish, which does.
EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) Fatal("TestCA: EVP_EC_gen failed");
  return k;
}

EVP_PKEY* NewRSAKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (k == nullptr) Fatal("TestCA: EVP_RSA_gen failed");
  return k;
}

// value is in OpenSSL's configuration syntax. The context gives it both certificates, because
// "hash" is computed from cert's public key and "keyid" is read from the issuer's subject key
// identifier; both must be in place before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fatal("TestCA: bad extension " + value);
  // Adds a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string PEMOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  std::string out = DrainBIO(bio);
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = DrainBIO(bio);
  BIO_free(bio);
  return out;
}

std::string DEROf(X509* x) {
  // A null pointer makes i2d_X509 allocate the buffer itself, which must go back through
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A certificate for subject_cn with key's public half, signed by
// issuer_key (issuer == nullptr: self-signed).
// serial < 0 takes the next of a process-wide sequence.
X509* Build(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
            const std::vector<std::string>& names, Time nb, Time na, int64_t serial = -1) {
  // Shared by all TestCAs and atomic, so certificates made on several threads draw different
  // numbers, from 1000 up.
  static std::atomic<long> next_serial{1000};
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial >= 0 ? serial : next_serial++);
  // Each bound has its own default, so a caller may give just one of them.
  if (nb.IsZero()) nb = Time::Now().Add(-Hour);
  if (na.IsZero()) na = Time::Now().Add(Hour * 24);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(nb.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(na.Unix()));
  X509_NAME* name = X509_get_subject_name(x);
  // As a plain UTF-8 string: the string table would refuse a common name
  // over 64 characters, which tests need (a relay's "derpkey" name has 71).
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()),
                             static_cast<int>(subject_cn.size()), -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in by now.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  X509* signer = issuer ? issuer : x;
  // A verifier accepts a root as an issuer only with CA:TRUE and keyCertSign. The others get
  // CA:FALSE and serverAuth, so they can identify a server but not sign certificates.
  if (ca) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth");
  }
  // Needs the public key set above. Having it on every root also gives "keyid:always" something to
  // copy when that root later issues a leaf.
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const std::string& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    const char* kind = ip ? "IP:" : n.find('@') != std::string::npos ? "email:" : "DNS:";
    san += (san.empty() ? "" : ",") + std::string(kind) + n;
  }
  if (!san.empty()) AddExt(x, signer, NID_subject_alt_name, san);
  // Must stay last: the signature covers all the fields and extensions set above, and a later
  // change would invalidate it.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) Fatal("TestCA: X509_sign failed");
  return x;
}

// Takes over leaf and key and frees them, so callers must not use either afterwards. chain_pem is
// empty for a self-signed certificate.
Issued Finish(X509* leaf, EVP_PKEY* key, const std::string& chain_pem) {
  Issued out;
  out.cert_pem = PEMOf(leaf) + chain_pem;
  out.key_pem = KeyPEM(key);
  out.leaf_der = DEROf(leaf);
  Result<Certificate> c = Certificate::FromPEM(out.cert_pem, out.key_pem);
  if (!c) Fatal("TestCA: " + c.error().Message());
  out.cert = *c;
  X509_free(leaf);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCA::TestCA(std::string common_name) : TestCA(std::move(common_name), Time(), Time()) {}

TestCA::TestCA(std::string common_name, Time not_before, Time not_after) {
  EVP_PKEY* k = NewKey();
  // No issuer and the same key twice: the root signs itself.
  X509* c = Build(common_name, k, nullptr, k, true, {}, not_before, not_after);
  key_ = k;
  cert_ = c;
  cert_pem_ = PEMOf(c);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Issued TestCA::Issue(const std::vector<std::string>& names, Time not_before, Time not_after) {
  EVP_PKEY* k = NewKey();
  X509* leaf = Build(names.empty() ? "leaf" : names[0], k, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
                     false, names, not_before, not_after);
  return Finish(leaf, k, cert_pem_);
}

Issued TestCA::Issue(const std::vector<std::string>& names, const IssueOptions& opts) {
  EVP_PKEY* k = opts.key == KeyKind::kRSA2048 ? NewRSAKey() : NewKey();
  // For names {"a.test", "b.test"} and no common_name the subject is "a.test", but both names are
  // in the certificate.
  const std::string cn = !opts.common_name.empty() ? opts.common_name : names.empty() ? "leaf" : names[0];
  X509* leaf = Build(cn, k, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_), false, names, opts.not_before,
                     opts.not_after);
  return Finish(leaf, k, cert_pem_);
}

// Only the public key is taken from the request; the names and validity are those of the
// arguments. There is no private key here, hence PEM text and not an Issued from Finish.
std::string TestCA::IssueForRequest(const std::string& csr_der, const std::vector<std::string>& names,
                                    Time not_before, Time not_after) {
  // d2i_X509_REQ moves the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  if (req == nullptr) return "";
  // This is a reference of our own, which outlives the request and is freed once the leaf has been
  // built.
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  X509_REQ_free(req);
  if (pub == nullptr) return "";
  X509* leaf = Build(names.empty() ? "leaf" : names[0], pub, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
                     false, names, not_before, not_after);
  EVP_PKEY_free(pub);
  std::string out = PEMOf(leaf) + cert_pem_;
  X509_free(leaf);
  return out;
}

CertPool TestCA::Pool() const {
  CertPool p;
  if (Error err = p.AppendPEM(cert_pem_)) Fatal("TestCA: " + err.Message());
  return p;
}

Issued TestCA::SelfSigned(const std::vector<std::string>& names) {
  EVP_PKEY* k = NewKey();
  X509* leaf = Build(names.empty() ? "self" : names[0], k, nullptr, k, false, names, Time(), Time());
  return Finish(leaf, k, "");
}

// A negative serial makes Build take the next number of its sequence instead.
Issued TestCA::Named(const std::string& common_name, int64_t serial) {
  EVP_PKEY* k = NewKey();
  X509* x = Build(common_name, k, nullptr, k, false, {}, Time(), Time(), serial);
  return Finish(x, k, "");
}

}  // namespace vd::vdtest
