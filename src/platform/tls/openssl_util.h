// Internal to the TLS layer: OpenSSL helpers and the state behind the public
// Certificate and CertPool handles. Included only by this folder's .cc files.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "platform/tls/cert.h"

namespace vd::platform::tls {

struct Certificate::Impl {
  ~Impl();
  std::vector<X509*> certs;  // owned, leaf first
  EVP_PKEY* key = nullptr;   // owned
  std::vector<std::string> chain;
};

struct CertPool::Impl {
  ~Impl();
  // A new reference to the store of these roots (built once); the caller
  // frees it. Null when OpenSSL is out of memory.
  X509_STORE* Store() const;
  bool system = false;
  std::vector<X509*> certs;  // owned
  mutable Mutex mu;
  mutable X509_STORE* store GUARDED_BY(mu) = nullptr;
};

// The queued OpenSSL errors as one Error ("what: reason"); clears the queue.
inline Error OpenSSLError(const std::string& what) {
  std::string reasons;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  return NewError(reasons.empty() ? what : what + ": " + reasons);
}

// Everything a memory BIO holds.
inline std::string DrainBIO(BIO* bio) {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Everything a memory BIO holds, into out (replacing its contents, reusing
// its capacity, so a steady stream of flushes allocates nothing).
inline void DrainBIOInto(BIO* bio, std::string& out) {
  const size_t pending = BIO_ctrl_pending(bio);
  // The bytes land straight in the string, with no zero-filling first.
  out.resize_and_overwrite(pending, [bio](char* p, size_t n) {
    const int got = n == 0 ? 0 : BIO_read(bio, p, static_cast<int>(n));
    return got > 0 ? static_cast<size_t>(got) : size_t{0};
  });
}

// The DER bytes of a certificate; empty when OpenSSL cannot encode it.
std::string ToDER(X509* x);

// The error for an X509 verification result code; the leaf names the valid
// names for a mismatch.
Error VerificationError(int code, X509* leaf, const std::string& host);
// Verifies leaf with the intermediates against store, for host at a time (zero: now).
Error VerifyX509(X509_STORE* store, X509* leaf, STACK_OF(X509)* intermediates, const std::string& host, Time at);

}  // namespace vd::platform::tls
