// The relay's "derpkey" certificate, made with OpenSSL: the platform layer
// signs no certificates.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vdtest/testderp/server.h"

namespace vd::testderp {

Result<std::string> MetaCertPEM(const key::NodePublic& k, int64_t serial) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  std::string out;
  bool ok = pkey != nullptr && x != nullptr;
  if (ok) {
    const std::string cn = "derpkey" + k.UntypedHexString();
    X509_set_version(x, 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    // 71 characters: longer than the 64 the string table allows a common
    // name, so the entry is given as a plain UTF-8 string, unchecked.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, pkey);
    ok = X509_sign(x, pkey, nullptr) > 0;  // Ed25519 takes no digest
  }
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    ok = bio != nullptr && PEM_write_bio_X509(bio, x) == 1;
    if (ok) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  if (!ok) return platform::NewError("testderp: making the derpkey certificate failed");
  return out;
}

}  // namespace vd::testderp
