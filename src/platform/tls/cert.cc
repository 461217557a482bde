/*
 * Loads certificates and keys, keeps pools of trusted roots, and checks chains and host names with
 * OpenSSL. PEM or DER input becomes X509 objects owned by a Certificate's or a CertPool's Impl,
 * whose destructor releases them. A verification takes a counted reference to the pool's
 * X509_STORE, built on first use, and runs VerifyX509; VerificationError turns the resulting code
 * into an Error. A pool is changed through Mutable, which copies a shared Impl and drops the
 * cached store. OpenSSL's error queue belongs to the thread, so several functions clear it to keep
 * old entries out of later results.
 */
#include "platform/tls/cert.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/tls/openssl_util.h"

namespace vd::platform::tls {

// The one value returned for all the codes that mean no path to a trusted root was found.
const Error ErrUnknownAuthority = NewError("x509: certificate signed by unknown authority");

// Returns an empty string when encoding fails. i2d allocates buf because it starts null, so
// OPENSSL_free must release it.
std::string ToDER(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

namespace {

// Reads the whole file, in binary mode so that no byte is translated. An empty file gives an empty
// string, which the PEM parsing then rejects.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NewError("open " + path + ": no such file or unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// OpenSSL fills a certificate's cache of decoded extensions (key
// identifiers, constraints) on first use, and later users read it without a
// lock. A certificate that many verifications share (a pool's roots) has it
// filled once, before it is shared.
void FillExtensionCache(X509* x) { (void)X509_check_purpose(x, -1, 0); }

// Every certificate in PEM text, in order.
Result<std::vector<X509*>> ParsePEMCerts(std::string_view pem) {
  // All or nothing: either the caller gets every certificate and owns a reference to each, or all
  // are freed and an error is returned. Text without any PEM block gives an empty vector, not an
  // error, so callers test for that themselves.
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return OpenSSLError("tls: BIO_new_mem_buf");
  // The check after the loop looks at the last queued error, so one left by earlier work on this
  // thread must not be there.
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    FillExtensionCache(x);
    certs.push_back(x);
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a block
  // that does not parse.
  unsigned long e = ERR_peek_last_error();
  bool clean_end = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  BIO_free(bio);
  if (!clean_end) {
    for (X509* x : certs) X509_free(x);
    return NewError("tls: failed to parse certificate PEM data");
  }
  return certs;
}

// Gives the zero Time for a missing or unreadable value. Null is tested first because
// ASN1_TIME_to_tm takes null to mean the current time. The fields are in UTC, hence timegm and not
// mktime.
Time FromASN1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::FromUnix(timegm(&tm));
}

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // RFC 2253 order is the reverse of the encoding: O=Example followed by CN=a prints as
  // CN=a,O=Example. Clearing ESC_MSB leaves non-ASCII characters as UTF-8 instead of backslash
  // escapes.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  std::string out = DrainBIO(bio);
  BIO_free(bio);
  return out;
}

// The DNS names and IP addresses of the subject alternative name extension, in its order; the
// common name is not consulted. Without a readable extension the result is empty.
std::vector<std::string> SubjectNames(X509* x) {
  std::vector<std::string> names;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      // The length is passed along because an ASN.1 string may contain a zero byte, at which a
      // plain C string would end.
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      // An address is 4 bytes for IPv4 or 16 for IPv6; an entry of another length has no text form
      // and is left out.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        names.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(gens);
  return names;
}

// Same walk as SubjectNames, for the mail entries, which that function leaves out.
std::vector<std::string> EmailAddresses(X509* x) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (gens == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type != GEN_EMAIL) continue;
    const ASN1_STRING* s = g->d.rfc822Name;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(gens);
  return out;
}

}  // namespace

// ---- Certificate ----

Certificate::Impl::~Impl() {
  // Also runs for an Impl that FromPEM gave up on halfway; key may then still be null, which
  // EVP_PKEY_free accepts.
  for (X509* x : certs) X509_free(x);
  EVP_PKEY_free(key);
}

namespace {

// The private key of the first PEM block. The library's generic reader
// tries every decoder it has, which costs several times a certificate's
// whole check; a block whose type names the key's form is decoded as that
// form alone.
EVP_PKEY* ReadPrivateKeyPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EVP_PKEY* key = nullptr;
  // Only the first block is read, and it is not decrypted. An encrypted "EC PRIVATE KEY" therefore
  // fails to decode here and is left to the generic reader below.
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    const std::string_view type(name);
    // d2i moves the pointer it is given past what it read, so it works on p, and data keeps the
    // start for OPENSSL_free.
    const unsigned char* p = data;
    if (type == "EC PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
    } else if (type == "RSA PRIVATE KEY") {
      key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  if (key != nullptr) return key;
  // Any other form (PKCS#8, encrypted, a block after other text): the
  // generic reader from the start.
  ERR_clear_error();
  // A new BIO, since the first has already been read from. With an "EC PARAMETERS" block ahead of
  // the key, for example, the first attempt sees only that block, and this one goes on to the key.
  bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

// The leaf must come first in cert_pem, because the key is checked against the first certificate
// only. The others follow as intermediates in the order given, which is not checked here.
Result<Certificate> Certificate::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  Result<std::vector<X509*>> certs = ParsePEMCerts(cert_pem);
  if (!certs) return certs.error();
  auto impl = std::make_shared<Impl>();
  // The Impl takes the certificates over at once, so every return below frees them through its
  // destructor.
  impl->certs = std::move(*certs);
  if (impl->certs.empty()) return NewError("tls: failed to find any PEM data in certificate input");
  // chain holds the DER of certs, index for index.
  for (X509* x : impl->certs) impl->chain.push_back(ToDER(x));
  impl->key = ReadPrivateKeyPEM(key_pem);
  if (impl->key == nullptr) return OpenSSLError("tls: failed to parse private key");
  if (X509_check_private_key(impl->certs[0], impl->key) != 1) {
    // The mismatch left an entry in the error queue, which a later OpenSSLError on this thread
    // could otherwise pick up.
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  Certificate c;
  c.impl_ = std::move(impl);
  return c;
}

Result<Certificate> Certificate::LoadFiles(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert = ReadFile(cert_file);
  if (!cert) return cert.error();
  Result<std::string> key = ReadFile(key_file);
  if (!key) return key.error();
  return FromPEM(*cert, *key);
}

// The reference points into the shared Impl, so it must not outlive the last Certificate that
// holds it. An empty Certificate gives a static empty chain.
const std::vector<std::string>& Certificate::Chain() const {
  static const std::vector<std::string> kEmpty;
  return impl_ ? impl_->chain : kEmpty;
}

// ---- CertPool ----

CertPool::Impl::~Impl() {
  // The store holds its own references to the certificates, so the two releases may come in either
  // order. A store that was never built is null, which X509_STORE_free accepts.
  for (X509* x : certs) X509_free(x);
  X509_STORE_free(store);
}

// Returns a reference that the caller must free, or null on failure. The store is built at the
// first call, under mu so that concurrent verifications build it once, and kept until Mutable
// drops it.
X509_STORE* CertPool::Impl::Store() const {
  MutexLock lock(mu);
  if (store == nullptr) {
    store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    // Adds the machine's default certificate locations to the pool's own certificates; it does not
    // replace them.
    if (system) X509_STORE_set_default_paths(store);
    for (X509* x : certs) X509_STORE_add_cert(store, x);
    // Errors from loading the roots are dropped here, so that they do not show up as the cause of
    // a later failure.
    ERR_clear_error();
  }
  // The extra reference keeps the store alive for a running verification even if Mutable drops the
  // cached one meanwhile.
  X509_STORE_up_ref(store);
  return store;
}

CertPool::CertPool() : impl_(std::make_shared<Impl>()) {}

CertPool CertPool::System() {
  // One set of the machine's roots for the process, read at the first
  // verification that needs it: reading them is a parse of some hundred
  // certificates, which a pool per connection would repeat for every
  // handshake. A pool changed later copies itself first (Mutable).
  static const std::shared_ptr<Impl>* const shared = [] {
    auto impl = std::make_shared<Impl>();
    impl->system = true;
    return new std::shared_ptr<Impl>(std::move(impl));  // never destroyed: handshakes may run at exit
  }();
  CertPool p;
  // The static keeps a reference too, so the count is at least 2 and a change to p makes Mutable
  // copy instead of altering the process-wide pool.
  p.impl_ = *shared;
  return p;
}

// Every change to a pool must go through here. It gives this pool an Impl of its own if others
// share the present one, then drops the cached store, which would otherwise go on without the new
// certificates.
CertPool::Impl& CertPool::Mutable() {
  if (impl_.use_count() > 1) {
    auto copy = std::make_shared<Impl>();
    copy->system = impl_->system;
    for (X509* x : impl_->certs) {
      // Both Impls will free this certificate, so each needs its own reference. The store is not
      // copied; the next Store call builds it.
      X509_up_ref(x);
      copy->certs.push_back(x);
    }
    impl_ = std::move(copy);
  }
  MutexLock lock(impl_->mu);
  X509_STORE_free(impl_->store);
  impl_->store = nullptr;
  return *impl_;
}

Error CertPool::AppendPEM(std::string_view pem) {
  Result<std::vector<X509*>> certs = ParsePEMCerts(pem);
  if (!certs) return certs.error();
  if (certs->empty()) return NewError("tls: no certificates in PEM data");
  // Reached only after the whole text has parsed, so a failed call leaves the pool unchanged and
  // makes no copy.
  Impl& impl = Mutable();
  // The pointers' ownership passes to the pool here; the local vector frees nothing.
  impl.certs.insert(impl.certs.end(), certs->begin(), certs->end());
  return {};
}

Error CertPool::AddDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSSLError("x509: malformed certificate");
  // Done before the certificate joins the pool, where several verifications may read it at once.
  FillExtensionCache(x);
  Mutable().certs.push_back(x);
  return {};
}

// Counts only the certificates added to this pool: System() gives 0 although it trusts the
// machine's roots. Use IncludesSystem to tell it from an empty pool.
size_t CertPool::Size() const { return impl_->certs.size(); }
bool CertPool::IncludesSystem() const { return impl_->system; }

// ---- verification ----

Error VerificationError(int code, X509* leaf, const std::string& host) {
  // X509_V_OK gives the empty Error, which means success. leaf and host serve only the text of a
  // name mismatch, and leaf may be null.
  switch (code) {
    case X509_V_OK:
      return {};
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return NewError("x509: certificate has expired or is not yet valid");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::string names;
      if (leaf != nullptr) {
        // With a.example and b.example in the leaf and c.example wanted, the message reads
        // "certificate is valid for a.example, b.example, not c.example".
        for (const std::string& n : SubjectNames(leaf)) names += (names.empty() ? "" : ", ") + n;
      }
      if (names.empty()) return NewError("x509: certificate is not valid for any names, but wanted to match " + host);
      return NewError("x509: certificate is valid for " + names + ", not " + host);
    }
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return ErrUnknownAuthority;
    default:
      return NewError(std::string("x509: ") + X509_verify_cert_error_string(code));
  }
}

// Checks the chain, the server purpose, the validity period and the name in one pass. An empty
// host skips the name check, and a zero at means the current time. The store, leaf and
// intermediates remain the caller's; intermediates help to build a path but are not trusted as
// roots.
Error VerifyX509(X509_STORE* store, X509* leaf, STACK_OF(X509)* intermediates, const std::string& host,
                 Time at) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr) return OpenSSLError("x509: X509_STORE_CTX_new");
  if (X509_STORE_CTX_init(ctx, store, leaf, intermediates) != 1) {
    X509_STORE_CTX_free(ctx);
    return OpenSSLError("x509: X509_STORE_CTX_init");
  }
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (!host.empty()) {
    unsigned char ip[16];
    bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  if (!at.IsZero()) X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at.Unix()));
  int ok = X509_verify_cert(ctx);
  int code = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  // A failure that left no code must not reach VerificationError as X509_V_OK, which it would
  // report as success.
  if (ok != 1 && code == X509_V_OK) code = X509_V_ERR_UNSPECIFIED;
  // The code has to be read before this, as it is stored in ctx.
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  return VerificationError(code, leaf, host);
}

// Verifies certificates given as DER. The leaf and intermediates are parsed for this call alone
// and freed at its end, whatever the result.
Error VerifyChain(std::string_view leaf_der, const VerifyOptions& opts) {
  const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
  if (leaf == nullptr) return OpenSSLError("x509: malformed certificate");
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const std::string& der : opts.intermediates) {
    const auto* q = reinterpret_cast<const unsigned char*>(der.data());
    // An intermediate that does not parse is skipped. If the path needed it, the verification
    // fails for lack of an issuer.
    if (X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()))) sk_X509_push(chain, x);
  }
  // Used when the options name no pool. It shares the process-wide Impl, so its store is built
  // once and not for each call.
  static const CertPool kSystem = CertPool::System();
  const CertPool& roots = opts.roots ? *opts.roots : kSystem;
  X509_STORE* store = roots.impl()->Store();
  Error err = store ? VerifyX509(store, leaf, chain, opts.dns_name, opts.current_time)
                    : OpenSSLError("x509: X509_STORE_new");
  X509_STORE_free(store);
  // Frees the stack and its certificates, which were parsed above and belong to this call.
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  return err;
}

// As VerifyChain, but with the certificates c has already parsed, so nothing is decoded again.
Error VerifyCertificate(const Certificate& c, const VerifyOptions& opts) {
  if (c.empty()) return NewError("x509: no certificate");
  const Certificate::Impl* impl = c.impl();
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Starts at 1, as the leaf at 0 is passed separately. The stack only borrows the pointers.
  for (size_t i = 1; i < impl->certs.size(); ++i) sk_X509_push(chain, impl->certs[i]);
  static const CertPool kSystem = CertPool::System();
  const CertPool& roots = opts.roots ? *opts.roots : kSystem;
  X509_STORE* store = roots.impl()->Store();
  Error err = store ? VerifyX509(store, impl->certs[0], chain, opts.dns_name, opts.current_time)
                    : OpenSSLError("x509: X509_STORE_new");
  X509_STORE_free(store);
  sk_X509_free(chain);  // the certificates stay the chain's
  return err;
}

// Checks the name alone, not the chain or the validity period; VerifyCertificate covers those.
Error VerifyCertificateHostname(const Certificate& c, const std::string& host) {
  if (c.empty()) return NewError("x509: no certificate");
  X509* x = c.impl()->certs[0];
  unsigned char ip[16];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  // The result is 1 for a match, 0 for none and negative for an error, so anything but 1 counts as
  // a mismatch.
  const int ok = is_ip ? X509_check_ip_asc(x, host.c_str(), 0) : X509_check_host(x, host.data(), host.size(), 0, nullptr);
  ERR_clear_error();
  return ok == 1 ? Error() : VerificationError(is_ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH, x, host);
}

namespace {

// Declared ahead because the two functions below call it before its definition.
CertificateInfo InfoOf(X509* x);

}  // namespace

// Index 0 is the leaf. In a chain of two, i may be 0 or 1, and 2 is an error.
Result<CertificateInfo> CertificateInfoOf(const Certificate& c, size_t i) {
  if (c.empty() || i >= c.impl()->certs.size()) return NewError("x509: no such certificate in the chain");
  return InfoOf(c.impl()->certs[i]);
}

Result<CertificateInfo> ParseCertificateInfo(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSSLError("x509: malformed certificate");
  // The info holds copies of everything it takes from x, so x can be freed straight after.
  CertificateInfo info = InfoOf(x);
  X509_free(x);
  return info;
}

namespace {

CertificateInfo InfoOf(X509* x) {
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(x));
  info.issuer = NameText(X509_get_issuer_name(x));
  const unsigned char *sd = nullptr, *id = nullptr;
  size_t sl = 0, il = 0;
  if (X509_NAME_get0_der(X509_get_subject_name(x), &sd, &sl) == 1 &&
      X509_NAME_get0_der(X509_get_issuer_name(x), &id, &il) == 1) {
    // Compares the encoded names byte for byte. It tells that issuer and subject are equal, not
    // that the certificate's own key signed it.
    info.self_issued = sl == il && std::equal(sd, sd + sl, id);
  }
  info.not_before = FromASN1Time(X509_get0_notBefore(x));
  info.not_after = FromASN1Time(X509_get0_notAfter(x));
  info.names = SubjectNames(x);
  X509_NAME* subject = X509_get_subject_name(x);
  // Starting at -1 finds the first common name; without one the field stays as it was.
  int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, cn));
    info.common_name.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
    info.serial_negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
    const unsigned char* d = ASN1_STRING_get0_data(serial);
    int n = ASN1_STRING_length(serial);
    int i = 0;
    while (i < n && d[i] == 0) ++i;
    // OpenSSL keeps the magnitude and puts the sign in the type, so this is the magnitude without
    // leading zeros, and empty for a serial of zero.
    info.serial.assign(reinterpret_cast<const char*>(d) + i, n - i);
  }
  // Here the content octets as DER has them: for serial 128 the encoding is 02 02 00 80, so
  // serial_der is 00 80 while serial is 80.
  if (const ASN1_INTEGER* serial = X509_get0_serialNumber(x)) {
    unsigned char* der = nullptr;
    int n = i2d_ASN1_INTEGER(serial, &der);
    // Skip the tag and the length octets: the content is what follows.
    if (n > 2) {
      int head = 2;
      // With the top bit set, the low bits of the second octet count the length octets that
      // follow: 0x81 means one more, so the content starts at 3.
      if (der[1] & 0x80) head += der[1] & 0x7f;
      if (head < n) info.serial_der.assign(reinterpret_cast<const char*>(der) + head, n - head);
    }
    OPENSSL_free(der);
  }
  if (auto* akid = static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(x, NID_authority_key_identifier, nullptr, nullptr))) {
    // The extension may identify the issuer by name and serial instead; authority_key_id is then
    // left unset.
    if (akid->keyid != nullptr) {
      info.authority_key_id.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(akid->keyid)),
                                   ASN1_STRING_length(akid->keyid));
    }
    AUTHORITY_KEYID_free(akid);
  }
  info.email_addresses = EmailAddresses(x);
  if (EVP_PKEY* pk = X509_get0_pubkey(x)) {
    switch (EVP_PKEY_get_base_id(pk)) {
      case EVP_PKEY_RSA: info.public_key_algorithm = "RSA"; break;
      case EVP_PKEY_EC: info.public_key_algorithm = "ECDSA"; break;
      case EVP_PKEY_ED25519: info.public_key_algorithm = "Ed25519"; break;
      // Other key types leave the algorithm unset, which is not treated as an error.
      default: break;
    }
  }
  return info;
}

}  // namespace

// Like VerifyCertificateHostname, for a single certificate in DER; neither its chain nor its dates
// are checked.
Error VerifyHostname(std::string_view der, const std::string& host) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSSLError("x509: malformed certificate");
  unsigned char ip[16];
  const bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
  const int ok = is_ip ? X509_check_ip_asc(x, host.c_str(), 0) : X509_check_host(x, host.data(), host.size(), 0, nullptr);
  ERR_clear_error();
  // Built before x is freed, since the mismatch message lists the names in it.
  Error err = ok == 1 ? Error() : VerificationError(is_ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH, x, host);
  X509_free(x);
  return err;
}

}  // namespace vd::platform::tls
