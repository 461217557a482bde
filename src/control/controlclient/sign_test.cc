// Signing of register requests: the digest's bytes, the choice of
// certificate among a store's identities, every error on the way, and a
// signature that openssl verifies.
#include "control/controlclient/sign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/signing.h"
#include "control/controlclient/testing.h"
#include "platform/json/json.h"
#include "platform/tls/cert.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::controlclient {
namespace {

using platform::Error;
using platform::Hour;
using platform::Time;
using vdtest::TestCA;

// Writes the high half of each byte first, in lower case: 0xfe gives "f" for 15 and then "e" for
// 14.
std::string Hex(std::span<const uint8_t> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Goes through the text form, so MachineKey(1) parses "mkey:" followed by "01" 32 times.
// UnmarshalText returns an error value, so EXPECT_FALSE means that the parse succeeded.
key::MachinePublic MachineKey(uint8_t fill) {
  key::MachinePublic k;
  EXPECT_FALSE(k.UnmarshalText("mkey:" + Hex(std::vector<uint8_t>(32, fill))));
  return k;
}

// Hashes the whole text in one piece, while HashRegisterRequest feeds its fields one by one. Equal
// digests therefore show that nothing is added between the fields.
platform::crypto::Sha256::Digest Sum(std::string_view s) {
  return platform::crypto::Sha256::Sum({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(HashRegisterRequest, TheDigestOfEachVersion) {
  const key::MachinePublic server = MachineKey(0x01), machine = MachineKey(0xfe);
  // A time an hour east of UTC, with a fraction: both go.
  auto ts = platform::ParseRFC3339("2026-03-04T06:07:08.75+01:00");
  ASSERT_TRUE(ts.ok());
  // The length is given because the third byte is zero; built from the bare literal, the string
  // would end after two bytes.
  const std::string cert("\x30\x82\x00\x01", 4);
  struct Case {
    veldcfg::SignatureType version;
    key::MachinePublic server;
    std::string preimage;  // empty: the version fails
  };
  // Each preimage is written out by hand in the order timestamp, URL, certificate, server key,
  // machine key. In the short form five base64 characters cover the first 30 bits of a key: bytes
  // of 0x01 give AQEBA and bytes of 0xfe give /v7+/. For the zero server key the certificate is
  // followed directly by the machine key.
  const std::vector<Case> cases = {
      {veldcfg::SignatureV2, server,
       "2026-03-04T05:07:08Z" "https://control.example:8443" + cert + "mkey:" + Hex(std::vector<uint8_t>(32, 0x01)) +
           "mkey:" + Hex(std::vector<uint8_t>(32, 0xfe))},
      // The short forms: five base64 characters in brackets, none for a
      // zero key.
      {veldcfg::SignatureV1, server, "2026-03-04T05:07:08Z" "https://control.example:8443" + cert + "[AQEBA]" + "[/v7+/]"},
      {veldcfg::SignatureV1, key::MachinePublic(), "2026-03-04T05:07:08Z" "https://control.example:8443" + cert + "[/v7+/]"},
      {veldcfg::SignatureNone, server, ""},
      {veldcfg::SignatureUnknown, server, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preimage);
    auto d = HashRegisterRequest(c.version, *ts, "https://control.example:8443", cert, c.server, machine);
    // An empty preimage can stand for failure because a real one at least begins with the
    // timestamp.
    if (c.preimage.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Message(), "unsupported signature version");
      continue;
    }
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Hex(*d), Hex(Sum(c.preimage)));
  }
}

// Certificates of two authorities, made once: their keys take a while.
struct Certs {
  TestCA managed{"Managed Devices CA"};
  TestCA other{"Other CA"};
  // Taken once, so that validity periods are offsets from a single instant. Tests that pass this
  // same value as the current time get the same result however long the keys took to make.
  const Time now = Time::Now();
  vdtest::Issued Leaf(TestCA& ca, const std::string& cn, Time nb, Time na, bool rsa = true) {
    return ca.Issue({}, {.common_name = cn,
                         .key = rsa ? TestCA::KeyKind::kRSA2048 : TestCA::KeyKind::kP256,
                         .not_before = nb,
                         .not_after = na});
  }
};
Certs& SharedCerts() {
  // Made on the first call and never deleted, so the tests of one process share the two
  // authorities and their keys.
  static Certs* c = new Certs();
  return *c;
}

// Gives the certificates as DER with the leaf first, the form that CertificateChain returns and
// selectIdentityFromSlice expects. The tests below rely on the issuer being in it, at index 1.
std::vector<std::string> ChainOf(const vdtest::Issued& i) {
  auto c = platform::tls::Certificate::FromPEM(i.cert_pem, i.key_pem);
  EXPECT_TRUE(c.ok());
  return c->Chain();
}

TEST(IsSubjectInChain, Table) {
  Certs& c = SharedCerts();
  const auto leaf = ChainOf(c.Leaf(c.managed, "device-7", c.now.Add(-Hour), c.now.Add(Hour)));
  struct Case {
    std::string subject;
    std::vector<std::string> chain;
    bool in;
  };
  // The last case keeps the issuer and blanks the leaf, which must fail before any subject is
  // compared. The cases with a trailing space and with a lower-case "cn" hold the comparison to
  // exact text.
  const std::vector<Case> cases = {
      {"CN=device-7", leaf, true},
      {"CN=Managed Devices CA", leaf, true},  // the issuer's subject counts too
      {"CN=device-7 ", leaf, false},          // byte for byte
      {"cn=device-7", leaf, false},
      {"CN=Other CA", leaf, false},
      {"CN=device-7", {}, false},
      {"CN=device-7", {"", leaf[1]}, false},  // a missing leaf
  };
  for (const Case& k : cases) EXPECT_EQ(isSubjectInChain(k.subject, k.chain), k.in) << k.subject;
}

class KeySigner final : public certstore::Signer {
 public:
  explicit KeySigner(platform::crypto::SigningKey k) : k_(std::move(k)) {}
  // Receives the finished digest, as sign passes it, and not the text that was hashed.
  platform::Result<std::vector<uint8_t>> SignPSS(const platform::crypto::Sha256::Digest& d) override {
    return k_.SignPSS(d);
  }

 private:
  const platform::crypto::SigningKey k_;
};

// A strict identity: its chain (or the failure to read one), a signer that
// signs only when it has the key, and a count of the identities alive.
class FakeIdentity final : public certstore::Identity {
 public:
  FakeIdentity(platform::Result<std::vector<std::string>> chain, std::string key_pem, std::shared_ptr<int> alive)
      : chain_(std::move(chain)), key_pem_(std::move(key_pem)), alive_(std::move(alive)) {
    // The count is shared with the test, which can therefore still read it after the identities
    // are gone. The destructor takes the one off again, so the count is the number of identities
    // not yet closed.
    ++*alive_;
  }
  ~FakeIdentity() override { --*alive_; }
  platform::Result<std::vector<std::string>> CertificateChain() override { return chain_; }
  platform::Result<std::unique_ptr<certstore::Signer>> NewSigner() override {
    // The failure comes only when a signer is asked for. Tests of the selection can pass an empty
    // key, since neither selectIdentityFromSlice nor findIdentity calls NewSigner.
    if (key_pem_.empty()) return platform::NewError("key not exportable");
    auto k = platform::crypto::ParsePrivateKeyPEM(key_pem_);
    if (!k.ok()) return k.error();
    return std::unique_ptr<certstore::Signer>(std::make_unique<KeySigner>(*k));
  }

 private:
  const platform::Result<std::vector<std::string>> chain_;
  const std::string key_pem_;
  const std::shared_ptr<int> alive_;
};

class FakeStore final : public certstore::Store {
 public:
  platform::Result<std::vector<std::unique_ptr<certstore::Identity>>> Identities() override {
    if (listErr) return listErr;
    std::vector<std::unique_ptr<certstore::Identity>> out;
    // Makes new identities on each call, so one store can be listed several times. Each new
    // identity adds itself to the store's count.
    for (const auto& [chain, key] : entries) out.push_back(std::make_unique<FakeIdentity>(chain, key, alive));
    return out;
  }
  // The first part is the chain, or the error that reading it gives; the second is the private key
  // as PEM, empty for an identity that cannot sign.
  std::vector<std::pair<platform::Result<std::vector<std::string>>, std::string>> entries;
  Error listErr;
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST(SelectIdentityFromSlice, Table) {
  Certs& c = SharedCerts();
  const Time t = c.now;
  // The start times decide the cases below: older begins three hours back, newer and twin both
  // two. Those two are offset from the same t, so their starts are exactly equal and make a true
  // tie.
  const auto older = ChainOf(c.Leaf(c.managed, "older", t.Add(-3 * Hour), t.Add(Hour)));
  const auto newer = ChainOf(c.Leaf(c.managed, "newer", t.Add(-2 * Hour), t.Add(Hour)));
  const auto twin = ChainOf(c.Leaf(c.managed, "twin", t.Add(-2 * Hour), t.Add(Hour)));
  const auto expired = ChainOf(c.Leaf(c.managed, "expired", t.Add(-3 * Hour), t.Add(-Hour)));
  const auto early = ChainOf(c.Leaf(c.managed, "early", t.Add(Hour), t.Add(2 * Hour)));
  const auto ecdsa = ChainOf(c.Leaf(c.managed, "ecdsa", t.Add(-Hour), t.Add(Hour), false));
  // Begins one hour back and so is the newest of the valid RSA leaves. Where it loses to older, it
  // can only be because its chain lacks the subject.
  const auto foreign = ChainOf(c.Leaf(c.other, "foreign", t.Add(-Hour), t.Add(Hour)));
  const platform::Result<std::vector<std::string>> unreadable = platform::NewError("cannot read");
  const std::string ca = "CN=Managed Devices CA";
  using Chain = platform::Result<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::string subject;
    std::vector<Chain> store;
    int want;
  };
  // For {newer, older} the first entry becomes best and the second, starting an hour earlier, is
  // skipped, giving 0. For {newer, twin} neither start is after the other, so the second replaces
  // the first, giving 1. The index counts skipped entries too: with an unreadable and an empty
  // chain in front, older is 2.
  const std::vector<Case> cases = {
      {"the newest leaf wins", ca, {newer, older}, 0},
      {"wherever it is", ca, {older, newer}, 1},
      {"the later of two equally new", ca, {newer, twin}, 1},
      {"an expired leaf is skipped though its issuer matches", ca, {expired}, -1},
      {"a leaf not yet valid is skipped", ca, {early, older}, 1},
      {"only RSA leaves sign", ca, {ecdsa}, -1},
      {"the subject must be in the chain", ca, {foreign, older}, 1},
      {"by the leaf's own subject", "CN=foreign", {older, foreign}, 1},
      {"unreadable and empty chains are skipped", ca, {unreadable, Chain(std::vector<std::string>{}), older}, 2},
      {"nothing in the store", ca, {}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto alive = std::make_shared<int>(0);
    std::vector<std::unique_ptr<certstore::Identity>> ids;
    for (const Chain& ch : k.store) ids.push_back(std::make_unique<FakeIdentity>(ch, "", alive));
    auto [index, chain] = selectIdentityFromSlice(k.subject, ids, t);
    EXPECT_EQ(index, k.want);
    if (index >= 0) {
      // The chain must belong to the returned index. A chain left over from an earlier best would
      // show up here.
      EXPECT_EQ(chain, *k.store[static_cast<size_t>(index)]);
    } else {
      EXPECT_TRUE(chain.empty());
    }
  }
}

TEST(FindIdentity, KeepsTheChosenOneAndClosesTheRest) {
  Certs& c = SharedCerts();
  const auto a = ChainOf(c.Leaf(c.managed, "a", c.now.Add(-2 * Hour), c.now.Add(Hour)));
  const auto b = ChainOf(c.Leaf(c.managed, "b", c.now.Add(-Hour), c.now.Add(Hour)));
  FakeStore store;
  // b starts an hour after a, so it is chosen from the middle of the list, with one identity to
  // close on either side. The third has an unreadable chain and must be closed as well.
  store.entries = {{a, ""}, {b, ""}, {platform::NewError("x"), ""}};
  {
    // The inner scope ends the life of the chosen identity, so the zero after it shows that the
    // identity closes with its owner.
    auto chosen = findIdentity("CN=Managed Devices CA", store, c.now);
    ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
    EXPECT_EQ(chosen->chain, b);
    EXPECT_EQ(*store.alive, 1) << "the two others are closed";
  }
  EXPECT_EQ(*store.alive, 0);

  auto none = findIdentity("CN=Nobody", store, c.now);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no matching certificate");
  // The failing path closes all three: the list made for this call is gone although nothing was
  // moved out of it.
  EXPECT_EQ(*store.alive, 0);
  store.listErr = platform::NewError("access denied");
  auto failed = findIdentity("CN=Managed Devices CA", store, c.now);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "access denied") << "the listing's error as it is";
}

// Sets the timestamp because sign rejects a request without one. It is a fixed value, so it does
// not depend on the clock.
veldcfg::RegisterRequest Unsigned() {
  veldcfg::RegisterRequest req;
  req.Timestamp = Time::FromUnix(1'780'000'000);
  return req;
}

TEST(SignRegisterRequest, Failures) {
  Certs& c = SharedCerts();
  const vdtest::Issued leaf = c.Leaf(c.managed, "device-9", c.now.Add(-Hour), c.now.Add(Hour));
  struct Case {
    std::string name;
    std::string subject;
    bool timestamp = true;
    Error openErr{};
    std::string key{};  // the identity's key; empty: no signer
    std::string error;
    int opens;
  };
  // The cases follow the order of the steps in sign, each getting one step further than the one
  // before. None of them gives the identity a key, so the last one passes the selection and stops
  // at the signer.
  const std::vector<Case> cases = {
      {.name = "no timestamp", .subject = "CN=device-9", .timestamp = false,
       .error = "signRegisterRequest: malformed request", .opens = 0},
      {.name = "no subject", .subject = "", .error = "signRegisterRequest: no certificate subject configured", .opens = 0},
      {.name = "the store cannot be opened", .subject = "CN=device-9", .openErr = platform::NewError("denied"),
       .error = "signRegisterRequest: open cert store: denied", .opens = 1},
      {.name = "no certificate of the subject", .subject = "CN=device-10",
       .error = "signRegisterRequest: find identity: no matching certificate", .opens = 1},
      {.name = "no signer", .subject = "CN=device-9",
       .error = "signRegisterRequest: create signer: key not exportable", .opens = 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::StringPolicy polc(std::map<std::string, std::string>{{"MachineCertificateSubject", k.subject}});
    int opens = 0;
    // The return type is written out because the body returns an Error in one place and a store in
    // another, from which the compiler could not deduce a single type.
    certstore::OpenFunc open = [&](std::string_view name) -> platform::Result<std::unique_ptr<certstore::Store>> {
      ++opens;
      EXPECT_EQ(name, "MY");
      if (k.openErr) return k.openErr;
      auto s = std::make_unique<FakeStore>();
      s->entries = {{ChainOf(leaf), k.key}};
      return std::unique_ptr<certstore::Store>(std::move(s));
    };
    veldcfg::RegisterRequest req = Unsigned();
    if (!k.timestamp) req.Timestamp.reset();
    // Taken after the timestamp may have been removed, so that the comparison below sees only what
    // signRegisterRequest changed.
    const std::string before = platform::json::Marshal(req);
    Error err = signRegisterRequest(polc, open, req, "https://control.example", MachineKey(1), MachineKey(2));
    EXPECT_EQ(err.Message(), k.error);
    EXPECT_EQ(opens, k.opens);
    if (k.subject.empty()) {
      // The message already has the prefix in front; Is has to find the original error beneath it,
      // which is how a caller can recognise this case.
      EXPECT_TRUE(platform::Is(err, errNoCertSubject));
    }
    // Without an open the failure came from the timestamp or the subject, both of which are
    // checked before anything is written to the request.
    if (k.opens == 0) {
      EXPECT_EQ(platform::json::Marshal(req), before) << "the request is untouched";
    }
  }
}

// The signature verifies with openssl against the leaf's key, over the v2
// digest of the request as sent.
TEST(SignRegisterRequest, OpensslVerifiesTheSignature) {
  const std::string openssl = vdtest::FindTool("openssl");
  if (openssl.empty()) GTEST_SKIP() << "no openssl";
  Certs& c = SharedCerts();
  const vdtest::Issued leaf = c.Leaf(c.managed, "device-11", c.now.Add(-Hour), c.now.Add(Hour));
  vdtest::TempDir dir("sign");
  // sign opens the store by the name "MY" and the lambda below turns that name into a directory
  // under dir, so the directory must be called exactly that.
  std::filesystem::create_directory(dir.Path("MY"));
  dir.WriteFile("MY/device.pem", leaf.cert_pem + leaf.key_pem);
  certstore::OpenFunc open = [&](std::string_view name) {
    return certstore::OpenPEMDirStore(dir.Path(std::string(name)));
  };
  // Names the authority and not the device, so the leaf is found through its issuer's subject.
  testing::StringPolicy polc(std::map<std::string, std::string>{{"MachineCertificateSubject", "CN=Managed Devices CA"}});
  veldcfg::RegisterRequest req = Unsigned();
  // Two different keys, so that swapping them on the way to the digest would make the verification
  // fail.
  const key::MachinePublic server = MachineKey(7), machine = MachineKey(8);
  ASSERT_FALSE(signRegisterRequest(polc, open, req, "https://control.example", server, machine));

  EXPECT_EQ(req.SignatureType, veldcfg::SignatureV2);
  const std::vector<std::string> chain = ChainOf(leaf);
  EXPECT_EQ(std::string(req.DeviceCert.begin(), req.DeviceCert.end()), chain[0] + chain[1]);
  // Computed again from the fields of the finished request, as a receiver would do it. The
  // signature must therefore cover exactly the certificate bytes and the timestamp that are sent.
  auto digest = HashRegisterRequest(veldcfg::SignatureV2, *req.Timestamp, "https://control.example",
                                    std::string(req.DeviceCert.begin(), req.DeviceCert.end()), server, machine);
  ASSERT_TRUE(digest.ok());
  dir.WriteFile("digest.bin", std::string(digest->begin(), digest->end()));
  dir.WriteFile("sig.bin", std::string(req.Signature.begin(), req.Signature.end()));
  dir.WriteFile("leaf.pem", leaf.cert_pem);
  auto verify = [&](const std::string& digest_file) {
    // pkeyutl takes the digest itself and not the message, so digest:sha256 only tells it which
    // hash was used. The salt length of 32 is the size of a SHA-256 digest; a signature made with
    // another salt length would be refused.
    return vdtest::RunTool({openssl, "pkeyutl", "-verify", "-certin", "-inkey", dir.Path("leaf.pem"), "-in",
                            dir.Path(digest_file), "-sigfile", dir.Path("sig.bin"), "-pkeyopt", "digest:sha256",
                            "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"});
  };
  const vdtest::ToolResult ok = verify("digest.bin");
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Signature Verified Successfully"), std::string::npos) << ok.out;
  // Another digest does not verify.
  (*digest)[0] ^= 1;
  dir.WriteFile("other.bin", std::string(digest->begin(), digest->end()));
  // With one bit of the digest flipped the same command has to fail, which shows that the success
  // above depends on the digest and not merely on the files being readable.
  EXPECT_NE(verify("other.bin").exit_code, 0);
}

}  // namespace
}  // namespace vd::controlclient
