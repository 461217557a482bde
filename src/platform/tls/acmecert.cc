// Certificate requests and the tls-alpn-01 challenge certificate.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/tls/cert.h"
#include "platform/tls/openssl_util.h"

namespace vd::platform::tls {

namespace {

// One deleter for the OpenSSL types used here: unique_ptr calls the overload that matches its
// pointer, so using Owned with another type needs another overload.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// RFC 8737's id-pe-acmeIdentifier.
constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// The subject alternative name extension with these DNS names.
Result<Owned<X509_EXTENSION>> SANExtension(const std::vector<std::string>& dns_names) {
  // Held by a raw pointer, so each return below has to free it first.
  GENERAL_NAMES* gens = GENERAL_NAMES_new();
  if (gens == nullptr) return OpenSSLError("x509: GENERAL_NAMES_new");
  for (const std::string& n : dns_names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // The three failures share one cleanup, which works because the free functions accept null.
    // ASN1_STRING_set copies the bytes of n.
    if (g == nullptr || ia5 == nullptr || ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      GENERAL_NAME_free(g);
      ASN1_IA5STRING_free(ia5);
      GENERAL_NAMES_free(gens);
      return OpenSSLError("x509: building a DNS name");
    }
    // Ownership moves inwards: g takes ia5, then gens takes g, so freeing gens later releases them
    // all.
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, g);
  }
  // The names are encoded into the extension, so gens is still ours to free, whether or not this
  // succeeded. Two names give one extension with two entries; the 0 marks it not critical.
  Owned<X509_EXTENSION> ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens));
  GENERAL_NAMES_free(gens);
  if (!ext) return OpenSSLError("x509: subject alternative names");
  return ext;
}

// Wraps a value that is already DER: e.value goes byte for byte into the extension's OCTET STRING,
// without a check of its content.
Result<Owned<X509_EXTENSION>> RawExtension(const X509Extension& e) {
  // The 1 accepts dotted numbers only, so a name such as "subjectAltName" is an error here.
  Owned<ASN1_OBJECT> obj(OBJ_txt2obj(e.oid.c_str(), 1));
  if (!obj) return OpenSSLError("x509: object identifier " + e.oid);
  Owned<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(e.value.data()),
                                      static_cast<int>(e.value.size())) != 1) {
    return OpenSSLError("x509: extension value");
  }
  // The extension copies obj and value, so both may be freed on return.
  Owned<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
  if (!ext) return OpenSSLError("x509: extension " + e.oid);
  return ext;
}

// True also when no name was added: 64 bytes go in, while 65 or none leave the subject as it was.
// False means only that OpenSSL failed.
bool SetCommonName(X509_NAME* name, const std::string& cn) {
  // A common name is at most 64 characters; a longer name stays in the
  // alternative names alone.
  if (cn.empty() || cn.size() > 64) return true;
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

}  // namespace

// Returns the request in DER, not PEM. The subject, key and extensions must be in place before the
// signature, which covers them all.
Result<std::string> CreateCertificateRequest(std::string_view key_pem, const std::string& common_name,
                                             const std::vector<std::string>& dns_names,
                                             const std::vector<X509Extension>& extra) {
  Owned<BIO> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return OpenSSLError("x509: BIO_new_mem_buf");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSSLError("x509: certificate request key");
  Owned<X509_REQ> req(X509_REQ_new());
  // Version 0 is the encoding of v1, the version PKCS#10 defines.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return OpenSSLError("x509: X509_REQ_new");
  if (!SetCommonName(X509_REQ_get_subject_name(req.get()), common_name)) return OpenSSLError("x509: common name");
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return OpenSSLError("x509: request key");
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  if (exts == nullptr) return OpenSSLError("x509: extensions");
  // From here to the pop_free below, failures are kept in err instead of returned, so that exts is
  // freed in one place.
  Error err;
  if (!dns_names.empty()) {
    Result<Owned<X509_EXTENSION>> san = SANExtension(dns_names);
    if (san) {
      // The stack takes over the pointer, hence release: the unique_ptr must not free it as well.
      sk_X509_EXTENSION_push(exts, san->release());
    } else {
      err = san.error();
    }
  }
  for (const X509Extension& e : extra) {
    if (err) break;
    Result<Owned<X509_EXTENSION>> ext = RawExtension(e);
    if (ext) {
      sk_X509_EXTENSION_push(exts, ext->release());
    } else {
      err = ext.error();
    }
  }
  // With no names and no extras, the request carries no extension attribute at all.
  if (!err && sk_X509_EXTENSION_num(exts) > 0 && X509_REQ_add_extensions(req.get(), exts) != 1) {
    err = OpenSSLError("x509: X509_REQ_add_extensions");
  }
  // The request holds an encoded copy, so the stack and its extensions are freed on success too.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (err) return err;
  // X509_REQ_sign returns the signature's size, not 1, so failure is zero or less.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return OpenSSLError("x509: signing the request");
  // A null der makes i2d allocate the buffer, which is why OPENSSL_free releases it.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return OpenSSLError("x509: encoding the request");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Makes a self-signed certificate for one domain with a new key at each call; the digest travels
// in a critical extension.
Result<Certificate> ACMEChallengeCertificate(const std::string& domain, std::string_view key_authorization_digest) {
  // The length octet written below is fixed at 0x20, so a digest of another size would give
  // malformed DER.
  if (key_authorization_digest.size() != 32) return NewError("acme: the key authorization digest must be 32 bytes");
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return OpenSSLError("x509: generating the challenge key");
  Owned<X509> x(X509_new());
  // Version 2 is the encoding of v3, which a certificate with extensions needs.
  if (!x || X509_set_version(x.get(), 2) != 1) return OpenSSLError("x509: X509_new");
  Owned<BIGNUM> serial(BN_new());
  // At most 127 random bits fit in 16 octets with the top bit clear, so the serial is never
  // negative. It is written straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return OpenSSLError("x509: serial number");
  }
  // Valid from an hour ago, so that a validator whose clock is a little
  // behind still accepts it, for as long as any issuance may take.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  // Both times count from now, so the whole window is 1 + 168 = 169 hours.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  // Issuer and subject are the same name. For a domain over 64 bytes both stay empty, and the
  // alternative name alone carries it.
  if (!SetCommonName(name, domain) || X509_set_issuer_name(x.get(), name) != 1) {
    return OpenSSLError("x509: challenge subject");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return OpenSSLError("x509: challenge key");
  Result<Owned<X509_EXTENSION>> san = SANExtension({domain});
  if (!san) return san.error();
  // The extension's value is the DER of an OCTET STRING of the digest.
  X509Extension id{.oid = kACMEIdentifierOID, .critical = true, .value = std::string("\x04\x20", 2)};
  // The value is now 04 20 and the 32 digest bytes, 34 in all.
  id.value.append(key_authorization_digest);
  Result<Owned<X509_EXTENSION>> acme_id = RawExtension(id);
  if (!acme_id) return acme_id.error();
  // X509_add_ext adds a copy, so san and acme_id still free their own. Both must be added before
  // the signing below.
  if (X509_add_ext(x.get(), san->get(), -1) != 1 || X509_add_ext(x.get(), acme_id->get(), -1) != 1) {
    return OpenSSLError("x509: challenge extensions");
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return OpenSSLError("x509: signing the challenge");
  Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
  Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("x509: encoding the challenge");
  }
  // Going through PEM reuses FromPEM's check that key and certificate belong together.
  return Certificate::FromPEM(DrainBIO(cert_bio.get()), DrainBIO(key_bio.get()));
}

}  // namespace vd::platform::tls
