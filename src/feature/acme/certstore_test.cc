#include "feature/acme/certstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "envknob/envknob.h"
#include "ipn/store/mem/mem.h"
#include "platform/crypto/signing.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::feature::acme {
namespace {

using platform::Error;
using platform::Result;
using platform::Second;
using platform::Time;
namespace crypto = platform::crypto;

const Time kStart = Time::Date(2026, 3, 1);
const Time kEnd = Time::Date(2026, 5, 30);
constexpr std::string_view kTestDirectory = "https://127.0.0.1:14000/dir";

// Sets VD_DEBUG_ACME_DIRECTORY_URL for one case and clears it after.
class DirectoryKnob {
 public:
  explicit DirectoryKnob(std::string_view v) { envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", v); }
  ~DirectoryKnob() { envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", ""); }
};

std::string mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

// What one case reads back: an error it must be (by identity) or a text it
// must contain, or success.
struct ReadCase {
  std::string name{};
  std::string domain{};
  // Lays the files out in dir; ca issues.
  std::function<void(const vdtest::TempDir& dir, vdtest::TestCA& ca)> setup{};
  Time now{};
  std::string directory{};  // VD_DEBUG_ACME_DIRECTORY_URL; empty: unset
  const Error* want_is = nullptr;
  std::string want_text{};  // contained in the error's text; with want_is null and empty: success
};

void writePair(const vdtest::TempDir& dir, const std::string& domain, const vdtest::Issued& c) {
  dir.WriteFile(std::filesystem::path(certFile(dir.path(), domain)).filename().string(), c.cert_pem);
  dir.WriteFile(std::filesystem::path(keyFile(dir.path(), domain)).filename().string(), c.key_pem);
}

TEST(CertFileStore, ReadEdgeCases) {
  const Time mid = Time::Date(2026, 4, 1);
  auto issued = [](std::vector<std::string> names) {
    return [names](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
      writePair(dir, names.front(), ca.Issue(names, kStart, kEnd));
    };
  };
  const std::vector<ReadCase> cases = {
      {.name = "usable pair under a test directory",
       .domain = "node.example.veldnet",
       .setup = issued({"node.example.veldnet"}),
       .now = mid,
       .directory = std::string(kTestDirectory)},
      {.name = "untrusted authority without the knob",
       .domain = "node.example.veldnet",
       .setup = issued({"node.example.veldnet"}),
       .now = mid,
       .want_is = &errCertInvalid,
       .want_text = "signed by unknown authority"},
      {.name = "untrusted authority while the knob names the production directory",
       .domain = "node.example.veldnet",
       .setup = issued({"node.example.veldnet"}),
       .now = mid,
       .directory = std::string(kProductionDirectoryURL),
       .want_is = &errCertInvalid,
       .want_text = "signed by unknown authority"},
      {.name = "wildcard stored under wildcard_.",
       .domain = "*.node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
             vdtest::Issued c = ca.Issue({"*.node.example.veldnet", "node.example.veldnet"}, kStart, kEnd);
             dir.WriteFile("wildcard_.node.example.veldnet.crt", c.cert_pem);
             dir.WriteFile("wildcard_.node.example.veldnet.key", c.key_pem);
           },
       .now = mid,
       .directory = std::string(kTestDirectory)},
      {.name = "certificate without its key is not found",
       .domain = "node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
             dir.WriteFile("node.example.veldnet.crt", ca.Issue({"node.example.veldnet"}, kStart, kEnd).cert_pem);
           },
       .now = mid,
       .directory = std::string(kTestDirectory),
       .want_is = &ipn::ErrNoSuchState},
      {.name = "nothing stored is not found",
       .domain = "node.example.veldnet",
       .setup = [](const vdtest::TempDir&, vdtest::TestCA&) {},
       .now = mid,
       .want_is = &ipn::ErrNoSuchState},
      {.name = "empty certificate file",
       .domain = "node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
             dir.WriteFile("node.example.veldnet.crt", "");
             dir.WriteFile("node.example.veldnet.key", ca.Issue({"node.example.veldnet"}).key_pem);
           },
       .now = mid,
       .directory = std::string(kTestDirectory),
       .want_is = &errCertInvalid,
       .want_text = "cert invalid: empty cert or key"},
      {.name = "one second past the end of validity",
       .domain = "node.example.veldnet",
       .setup = issued({"node.example.veldnet"}),
       .now = kEnd.Add(Second),
       .directory = std::string(kTestDirectory),
       .want_is = &errCertExpired,
       .want_text = "cert expired"},
      {.name = "exactly at the end of validity",
       .domain = "node.example.veldnet",
       .setup = issued({"node.example.veldnet"}),
       .now = kEnd,
       .directory = std::string(kTestDirectory)},
      {.name = "key of another certificate",
       .domain = "node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
             dir.WriteFile("node.example.veldnet.crt", ca.Issue({"node.example.veldnet"}, kStart, kEnd).cert_pem);
             dir.WriteFile("node.example.veldnet.key", ca.Issue({"node.example.veldnet"}, kStart, kEnd).key_pem);
           },
       .now = mid,
       .directory = std::string(kTestDirectory),
       .want_is = &errCertInvalid,
       .want_text = "private key does not match"},
      {.name = "certificate for another name",
       .domain = "node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA& ca) {
             writePair(dir, "node.example.veldnet", ca.Issue({"other.example.veldnet"}, kStart, kEnd));
           },
       .now = mid,
       .directory = std::string(kTestDirectory),
       .want_is = &errCertInvalid,
       .want_text = "not node.example.veldnet"},
      {.name = "unreadable certificate is a read error, not a missing one",
       .domain = "node.example.veldnet",
       .setup =
           [](const vdtest::TempDir& dir, vdtest::TestCA&) {
             std::filesystem::create_directory(dir.Path("node.example.veldnet.crt"));
           },
       .now = mid,
       .want_text = "node.example.veldnet.crt"},
      {.name = "implausible name before any read",
       .domain = "../etc/passwd",
       .setup = [](const vdtest::TempDir&, vdtest::TestCA&) {},
       .now = mid,
       .want_text = "invalid domain \"../etc/passwd\""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::TempDir dir("certstore");
    vdtest::TestCA ca;
    c.setup(dir, ca);
    DirectoryKnob knob(c.directory);
    certFileStore cs(dir.path());
    Result<TLSCertKeyPair> got = getCertPEMCached(cs, c.domain, c.now);
    if (c.want_is == nullptr && c.want_text.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_TRUE(got->Cached);
      EXPECT_FALSE(got->KeyPEM.empty());
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.want_is != nullptr) {
      EXPECT_TRUE(platform::Is(got.error(), *c.want_is)) << got.error().Message();
    }
    if (c.want_is != &ipn::ErrNoSuchState) {
      EXPECT_FALSE(platform::Is(got.error(), ipn::ErrNoSuchState)) << got.error().Message();
    }
    EXPECT_NE(got.error().Message().find(c.want_text), std::string::npos) << got.error().Message();
  }
}

TEST(CertFileStore, WritesKeyAndCertificateWithTheirModes) {
  vdtest::TempDir dir("certstore");
  vdtest::TestCA ca;
  certFileStore cs(dir.path());
  vdtest::Issued c = ca.Issue({"*.node.example.veldnet", "node.example.veldnet"}, kStart, kEnd);
  ASSERT_FALSE(cs.WriteTLSCertAndKey("*.node.example.veldnet", c.cert_pem, c.key_pem));
  EXPECT_EQ(dir.ReadFile("wildcard_.node.example.veldnet.crt"), c.cert_pem);
  EXPECT_EQ(dir.ReadFile("wildcard_.node.example.veldnet.key"), c.key_pem);
  EXPECT_EQ(mode_of(dir.Path("wildcard_.node.example.veldnet.crt")), "0644");
  EXPECT_EQ(mode_of(dir.Path("wildcard_.node.example.veldnet.key")), "0600");
  DirectoryKnob knob(kTestDirectory);
  Result<TLSCertKeyPair> back = cs.Read("*.node.example.veldnet", Time::Date(2026, 4, 1));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->CertPEM, c.cert_pem);
}

// A state store that offers the optional capabilities, counting their use.
class capableStore final : public ipn::StateStore, public TLSCertKeyReader, public TLSCertKeyWriter,
                           public ARIReplacesAllower {
 public:
  Result<std::string> ReadState(const ipn::StateKey& id) override { return inner.ReadState(id); }
  Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override {
    return inner.WriteState(id, bs);
  }
  Result<std::pair<std::string, std::string>> ReadTLSCertAndKey(const std::string& domain) override {
    ++reads;
    Result<std::string> c = inner.ReadState("pair/" + domain + "/crt");
    if (!c) return c.error();
    Result<std::string> k = inner.ReadState("pair/" + domain + "/key");
    if (!k) return k.error();
    return std::pair{*c, *k};
  }
  Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert, std::string_view key) override {
    ++writes;
    if (Error e = inner.WriteState("pair/" + domain + "/crt", cert)) return e;
    return inner.WriteState("pair/" + domain + "/key", key);
  }
  Result<bool> ShouldUseARIReplacesForRenewal(const std::string&) override { return false; }
  store::mem::Store inner;
  int reads = 0, writes = 0;
};

TEST(CertStateStore, KeysKeepTheStarAndCapabilitiesAreUsed) {
  vdtest::TestCA ca;
  DirectoryKnob knob(kTestDirectory);
  vdtest::Issued c = ca.Issue({"*.node.example.veldnet", "node.example.veldnet"}, kStart, kEnd);
  const Time mid = Time::Date(2026, 4, 1);

  auto plain = std::make_shared<store::mem::Store>();
  certStateStore cs(plain);
  ASSERT_FALSE(cs.WriteTLSCertAndKey("*.node.example.veldnet", c.cert_pem, c.key_pem));
  EXPECT_EQ(*plain->ReadState("*.node.example.veldnet.crt"), c.cert_pem);
  EXPECT_EQ(*plain->ReadState("*.node.example.veldnet.key"), c.key_pem);
  ASSERT_TRUE(cs.Read("*.node.example.veldnet", mid).ok());
  EXPECT_TRUE(platform::Is(cs.Read("other.example.veldnet", mid).error(), ipn::ErrNoSuchState));
  EXPECT_TRUE(*cs.ShouldUseARIReplacesForRenewal("*.node.example.veldnet"));

  auto capable = std::make_shared<capableStore>();
  certStateStore cs2(capable);
  ASSERT_FALSE(cs2.WriteTLSCertAndKey("*.node.example.veldnet", c.cert_pem, c.key_pem));
  ASSERT_TRUE(cs2.Read("*.node.example.veldnet", mid).ok());
  EXPECT_EQ(capable->writes, 1);
  EXPECT_EQ(capable->reads, 1);
  EXPECT_TRUE(platform::Is(capable->ReadState("*.node.example.veldnet.crt").error(), ipn::ErrNoSuchState));
  EXPECT_FALSE(*cs2.ShouldUseARIReplacesForRenewal("*.node.example.veldnet"));
}

// The PKCS#1 body of a 2048-bit RSA key in PKCS#8 form: after the version,
// the algorithm identifier and the OCTET STRING's four-byte head.
std::string pkcs1FromPKCS8(const std::string& pem) {
  Result<crypto::PemBlock> b = crypto::DecodePEM(pem);
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(b->bytes.at(22), 0x04);  // OCTET STRING
  return std::string(b->bytes.begin() + 26, b->bytes.end());
}

TEST(AcmeKey, StoredFormsAndCreation) {
  vdtest::TestCA ca;
  vdtest::TestCA::IssueOptions rsa_opts;
  rsa_opts.key = vdtest::TestCA::KeyKind::kRSA2048;
  const std::string rsa_pkcs1 = pkcs1FromPKCS8(ca.Issue({"a.example"}, rsa_opts).key_pem);
  const std::string rsa_pkcs1_pem =
      crypto::EncodePEM("RSA PRIVATE KEY", crypto::ByteView(reinterpret_cast<const uint8_t*>(rsa_pkcs1.data()),
                                                              rsa_pkcs1.size()));
  struct Case {
    std::string name{};
    std::string stored{};  // empty: none
    std::string want_err{};
    std::optional<crypto::KeyType> want_type{};
  };
  const std::vector<Case> cases = {
      {.name = "certificate block", .stored = ca.CertPEM(), .want_err = "invalid account key found in cache"},
      {.name = "no PEM at all", .stored = "not pem", .want_err = "invalid account key found in cache"},
      {.name = "PKCS#1 RSA", .stored = rsa_pkcs1_pem, .want_type = crypto::KeyType::kRSA},
      {.name = "PKCS#8 EC", .stored = ca.Issue({"a.example"}).key_pem, .want_type = crypto::KeyType::kECDSA},
      {.name = "garbage in a private block",
       .stored = crypto::EncodePEM("PRIVATE KEY", crypto::ByteView(reinterpret_cast<const uint8_t*>("xyz"), 3)),
       .want_err = "failed to parse private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::TempDir dir("acmekey");
    dir.WriteFile("acme-account.key.pem", c.stored);
    certFileStore cs(dir.path());
    platform::Mutex mu;
    Result<crypto::SigningKey> k = acmeKey(mu, cs);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(k.ok());
      EXPECT_NE(k.error().Message().find(c.want_err), std::string::npos) << k.error().Message();
      // A stored key that does not parse is never replaced.
      EXPECT_EQ(dir.ReadFile("acme-account.key.pem"), c.stored);
      continue;
    }
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_EQ(k->type(), *c.want_type);
  }

  // None stored: one is made, stored 0600 as SEC 1, and found again.
  vdtest::TempDir dir("acmekey");
  certFileStore cs(dir.path());
  platform::Mutex mu;
  Result<crypto::SigningKey> first = acmeKey(mu, cs);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(mode_of(dir.Path("acme-account.key.pem")), "0600");
  const std::string stored = dir.ReadFile("acme-account.key.pem");
  EXPECT_EQ(stored.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << stored;
  EXPECT_EQ(stored.find("-----BEGIN", 1), std::string::npos) << "one block only";
  Result<crypto::SigningKey> second = acmeKey(mu, cs);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->PublicKeyDER(), first->PublicKeyDER());
}

TEST(CertDir, MadeUnderTheStateDirectory) {
  EXPECT_EQ(certDir("").error().Message(), "no VeldrosinVarRoot");
  Result<std::unique_ptr<certStore>> none = chooseCertStore(std::make_shared<store::mem::Store>(), "k8s", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no VeldrosinVarRoot");

  vdtest::TempDir root("certdir");
  const std::string var = root.Path("var/lib");
  Result<std::string> dir = certDir(var);
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, var + "/certs");
  EXPECT_EQ(mode_of(*dir), "0700");
  EXPECT_TRUE(certDir(var).ok()) << "an existing folder is fine";

  // The in-memory store, in any environment, keeps files; another kind of
  // store keeps entries only on k8s.
  Result<std::unique_ptr<certStore>> mem = chooseCertStore(std::make_shared<store::mem::Store>(), "k8s", var);
  ASSERT_TRUE(mem.ok());
  EXPECT_NE(dynamic_cast<certFileStore*>(mem->get()), nullptr);
  Result<std::unique_ptr<certStore>> other = chooseCertStore(std::make_shared<capableStore>(), "k8s", var);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(dynamic_cast<certStateStore*>(other->get()), nullptr);
  Result<std::unique_ptr<certStore>> other_env = chooseCertStore(std::make_shared<capableStore>(), "", var);
  ASSERT_TRUE(other_env.ok());
  EXPECT_NE(dynamic_cast<certFileStore*>(other_env->get()), nullptr);
}

TEST(ParseCertificate, FirstBlockMustBeACertificate) {
  vdtest::TestCA ca;
  vdtest::Issued c = ca.Issue({"node.example.veldnet"}, kStart, kEnd);
  Result<platform::tls::CertificateInfo> leaf = parseCertificate({.CertPEM = c.cert_pem});
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->not_after, kEnd);
  EXPECT_EQ(parseCertificate({.CertPEM = "none"}).error().Message(), "error parsing certificate PEM");
  EXPECT_EQ(parseCertificate({.CertPEM = c.key_pem}).error().Message(), "PEM block is \"PRIVATE KEY\", not a CERTIFICATE");
}

TEST(ValidLookingCertDomain, Table) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"node.example.veldnet", true},  {"*.node.example.veldnet", true}, {"", false},
      {"a..b", false},                {"a.b:443", false},               {"a/b.c", false},
      {"a\\b.c", false},              {std::string_view("a.b\0c", 5), false},
      {"localhost", false},           {"*.com", false},                 {"*.*.example.com", false},
      {"a.*.example.com", false},     {"*", false},                     {"*.", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(validLookingCertDomain(name), want) << name;
}

}  // namespace
}  // namespace vd::feature::acme
