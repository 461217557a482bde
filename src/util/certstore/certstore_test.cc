// Stores of PEM files: which files are identities, in which order, and
// what each one yields.
#include "util/certstore/certstore.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/tls/cert.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::certstore {
namespace {

using vdtest::TestCA;

TEST(PEMDirStore, EachPEMFileIsAnIdentityInNameOrder) {
  TestCA ca("Store Root");
  const vdtest::Issued rsa = ca.Issue({"device.test"}, {.key = TestCA::KeyKind::kRSA2048});
  // Issued with the default key kind, which the table below expects not to sign with PSS.
  const vdtest::Issued ec = ca.Issue({"other.test"});
  vdtest::TempDir dir("certstore");
  dir.WriteFile("b-rsa.pem", rsa.key_pem + rsa.cert_pem);  // the key may come first
  dir.WriteFile("a-ec.pem", ec.cert_pem + ec.key_pem);
  // Without a key block the chain is still served, and it is NewSigner() that fails.
  dir.WriteFile("c-cert-only.pem", rsa.cert_pem);
  // The BEGIN and END lines match, so the split succeeds and the base64 decoding fails. The file
  // is listed all the same.
  dir.WriteFile("d-junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  // A complete identity that its extension keeps out of the store.
  dir.WriteFile("e-notes.txt", rsa.cert_pem + rsa.key_pem);
  // The name fits, but a directory is not a regular file.
  std::filesystem::create_directory(dir.Path("f.pem"));

  auto store = OpenPEMDirStore(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto ids = (*store)->Identities();
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  // An assertion, because the loop below indexes the list up to the fourth entry.
  ASSERT_EQ(ids->size(), 4u) << "the .pem files, and no directory";

  struct Want {
    std::string leaf;  // DER; empty: the chain fails
    bool signs;
  };
  // In name order: a-ec, b-rsa, c-cert-only, d-junk.
  const std::vector<Want> want = {{ec.leaf_der, false}, {rsa.leaf_der, true}, {rsa.leaf_der, false}, {"", false}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Identity& id = *(*ids)[i];
    auto chain = id.CertificateChain();
    ASSERT_EQ(chain.ok(), !want[i].leaf.empty());
    if (chain.ok()) {
      ASSERT_EQ(chain->size(), 2u) << "leaf, then its issuer";
      EXPECT_EQ((*chain)[0], want[i].leaf);
      EXPECT_EQ(platform::tls::ParseCertificateInfo((*chain)[1])->subject, "CN=Store Root");
    }
    auto signer = id.NewSigner();
    // An identity may fail to sign at either step, in NewSigner() or in SignPSS(); the table's
    // false covers both.
    if (!signer.ok()) {
      EXPECT_FALSE(want[i].signs);
      continue;
    }
    platform::crypto::Sha256::Digest digest{};
    auto sig = (*signer)->SignPSS(digest);
    EXPECT_EQ(sig.ok(), want[i].signs) << "only an RSA key signs with PSS";
    if (sig.ok()) {
      // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
      EXPECT_EQ(sig->size(), 256u);
    }
  }
}

TEST(PEMDirStore, AMissingDirectoryIsAnEmptyStore) {
  vdtest::TempDir dir("certstore");
  auto store = OpenPEMDirStore(dir.Path("MY"));
  ASSERT_TRUE(store.ok());
  auto ids = (*store)->Identities();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());

  // A path that exists as a plain file is refused when opened, unlike the missing one above.
  dir.WriteFile("file", "x");
  EXPECT_FALSE(OpenPEMDirStore(dir.Path("file")).ok());
}

TEST(SystemStore, NamesStayInsideTheStoreRoot) {
  for (const char* bad : {"", ".", "..", "../etc", "a/b"}) EXPECT_FALSE(OpenSystemStore(bad).ok()) << bad;
  // Passes on a machine without the directory too, since opening does not need it to exist.
  EXPECT_TRUE(OpenSystemStore("MY").ok());
}

}  // namespace
}  // namespace vd::certstore
