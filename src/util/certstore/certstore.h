// The machine's certificate store, as the control client searches it for a
// device certificate: named stores ("MY") of identities, each a certificate
// chain with a handle to its leaf's private key.
//
// One implementation per platform is compiled in (store_<platform>.cc);
// OpenSystemStore reaches it. On Windows that is the local machine's system
// store of the name. On Linux a store is a directory of PEM files under
// kLinuxStoreRoot (the "MY" store: /etc/plov-veldrosin/certstore/MY): each
// file whose name ends in ".pem" is one identity, its CERTIFICATE blocks the
// chain (leaf first) and one private-key block (PKCS#1, PKCS#8 or SEC 1) the
// leaf's key. A store directory that does not exist is an empty store.
//
// Stores and identities are used by one thread at a time; destroying one
// closes it. An identity may outlive its store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/sha.h"
#include "platform/error/error.h"

namespace vd::certstore {

// Signs with an identity's private key.
class Signer {
 public:
  virtual ~Signer() = default;
  // RSASSA-PSS (RFC 8017) of a SHA-256 digest: MGF1 with SHA-256, a salt as
  // long as the hash, the signer's own random source. Keys that are not RSA
  // fail.
  virtual platform::Result<std::vector<uint8_t>> SignPSS(const platform::crypto::Sha256::Digest& digest) = 0;
};

class Identity {
 public:
  virtual ~Identity() = default;
  // The chain as DER, leaf first.
  virtual platform::Result<std::vector<std::string>> CertificateChain() = 0;
  virtual platform::Result<std::unique_ptr<Signer>> NewSigner() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Every identity, in the store's order.
  virtual platform::Result<std::vector<std::unique_ptr<Identity>>> Identities() = 0;
};

// Opens the machine's store of this name.
using OpenFunc = std::function<platform::Result<std::unique_ptr<Store>>(std::string_view name)>;
platform::Result<std::unique_ptr<Store>> OpenSystemStore(std::string_view name);

// Where the Linux stores live.
inline constexpr std::string_view kLinuxStoreRoot = "/etc/plov-veldrosin/certstore";

// A store over a directory of PEM files, as the Linux stores are (tests
// point it elsewhere). Files are listed in byte order of their names.
platform::Result<std::unique_ptr<Store>> OpenPEMDirStore(const std::string& dir);

}  // namespace vd::certstore
