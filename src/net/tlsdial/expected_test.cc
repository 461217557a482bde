/*
 * Exercises both checks directly, then the changes the Set functions make to a configuration.
 * Certificates are self-signed or come from a test authority, and the name check gets its root
 * pools handed in, so no result depends on the machine's own root store. The configuration tests
 * run no handshake; they look only at which fields changed.
 */
#include "net/tlsdial/expected.h"

#include <gtest/gtest.h>

#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "vdtest/certs/test_ca.h"

namespace vd::tlsdial {
namespace {

using platform::Error;
using platform::Hour;
using platform::Result;
using platform::Time;
namespace tls = platform::tls;

std::string Hex(const std::string& der) {
  return platform::Sprintf(
      "%x", platform::crypto::Sha256::Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size())));
}

// toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ExpectedHashCheckTest, Table) {
  // No root pool appears in this test: the hash, the name and the dates decide, so a self-signed
  // leaf will do.
  vdtest::Issued leaf = vdtest::TestCA::SelfSigned({"relay.test"});
  vdtest::Issued keycert = vdtest::TestCA::Named("derpkey" + std::string(64, 'a'), 2);
  vdtest::Issued other = vdtest::TestCA::SelfSigned({"other.test"});
  const std::string hash = Hex(leaf.leaf_der);
  const Time now = Time::Now();
  Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(leaf.leaf_der);
  ASSERT_TRUE(info.ok());

  // In the row with three certificates, the one at index 1 passes by its "derpkey" name and the
  // one at index 2 causes the error. The upper-case row holds the right digest and still fails,
  // since hashes are compared as text.
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string want_hash;
    std::string server_name;
    Time at;
    std::string want_err;  // empty: accepted
  } cases[] = {
      {"the leaf, then the key certificate", {leaf.leaf_der, keycert.leaf_der}, hash, "relay.test", now, ""},
      {"the leaf alone, no server name", {leaf.leaf_der}, hash, "", now, ""},
      {"the key certificate first", {keycert.leaf_der, leaf.leaf_der}, hash, "", now,
       "cert hash does not match expected cert hash"},
      {"upper-case hex", {leaf.leaf_der}, Upper(hash), "", now, "cert hash does not match expected cert hash"},
      {"another certificate pinned", {other.leaf_der}, hash, "", now, "cert hash does not match expected cert hash"},
      {"two certificates besides key ones", {leaf.leaf_der, keycert.leaf_der, other.leaf_der}, hash, "", now,
       "unexpected multiple certs presented"},
      {"nothing presented", {}, hash, "", now, "expected cert not presented"},
      {"wrong server name", {leaf.leaf_der}, hash, "else.test", now,
       "cert does not match server name \"else.test\": x509: certificate is valid for relay.test, not else.test"},
      {"expired", {leaf.leaf_der}, hash, "", info->not_after.Add(Hour),
       platform::Sprintf("cert expired %v", info->not_after)},
      {"not yet valid", {leaf.leaf_der}, hash, "", info->not_before.Add(-Hour),
       platform::Sprintf("cert not yet valid until %v; is your clock correct?", info->not_before)},
  };
  for (const Case& c : cases) {
    tls::ConnectionState cs;
    cs.peer_certificates = c.chain;
    cs.server_name = c.server_name;
    Error err = ExpectedHashCheck(c.want_hash, cs, c.at);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // The whole message is compared, so a row also fails if a different check reports first.
      EXPECT_EQ(err.Message(), c.want_err) << c.name;
    }
  }
}

TEST(ExpectedNameCheckTest, RootSetsInOrder) {
  vdtest::TestCA ca("name check root");
  vdtest::Issued leaf = ca.Issue({"relay.test"});
  ExpectedNameOptions o;
  o.cert_name = "relay.test";
  o.server_name = "192.0.2.1";
  tls::CertPool empty;
  // An empty pool is not the same as null, which would bring in the machine's own roots.
  o.system_roots = &empty;  // the machine's store knows nothing of this authority
  o.baked_roots = &empty;
  std::vector<std::string> lines;
  o.debug = true;
  o.logf = logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); });

  // Neither the system nor the built-in roots: the system roots' error.
  Error err = ExpectedNameCheck(o, {leaf.leaf_der});
  EXPECT_EQ(err.Message(), "x509: certificate signed by unknown authority");
  // Two attempts are logged, not three: extra_roots is unset, so that step is skipped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("tlsdial(sys \"192.0.2.1\"/\"relay.test\"): x509: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("tlsdial(bake ")) << lines[1];

  // The extra roots accept it; the name checked is the certificate name.
  lines.clear();
  o.extra_roots = ca.Pool();
  EXPECT_FALSE(ExpectedNameCheck(o, {leaf.leaf_der}));
  // The accepted attempt is the last one logged, so the built-in roots were not tried after it.
  EXPECT_EQ(lines.back(), "tlsdial(extra \"192.0.2.1\"/\"relay.test\"): <nil>");
  // The extra roots still trust the issuer, so the failure that follows comes from the name alone.
  o.cert_name = "other.test";
  EXPECT_TRUE(ExpectedNameCheck(o, {leaf.leaf_der}));

  // Only the built-in set verifies it.
  o.cert_name = "relay.test";
  // Left in place, the extra roots would accept the chain first and the built-in set would not be
  // reached.
  o.extra_roots.reset();
  // The options keep only a pointer to this pool, so it has to live until the last check below.
  tls::CertPool baked = ca.Pool();
  o.baked_roots = &baked;
  EXPECT_FALSE(ExpectedNameCheck(o, {leaf.leaf_der}));

  EXPECT_EQ(ExpectedNameCheck(o, {}).Message(), "no certs presented");
  // The leaf alone would still verify against the built-in set; the unparsable second certificate
  // is what fails the check.
  EXPECT_TRUE(ExpectedNameCheck(o, {leaf.leaf_der, "junk"}).Message().starts_with("x509: malformed certificate"));
}

TEST(SetConfigExpectedCertTest, WhatChanges) {
  // With equal names the standard verification already tests the right one, so the configuration
  // must come back untouched.
  tls::Config same;
  same.server_name = "relay.test";
  SetConfigExpectedCert(same, "relay.test");
  EXPECT_FALSE(same.insecure_skip_verify);
  EXPECT_FALSE(same.verify_peer_certificate);

  tls::Config unnamed;
  SetConfigExpectedCert(unnamed, "relay.test");
  EXPECT_EQ(unnamed.server_name, "relay.test");
  EXPECT_FALSE(unnamed.verify_peer_certificate);

  tls::Config other;
  other.server_name = "192.0.2.1";
  // The pool is empty but present, so the has_value() check below can tell that it was taken out.
  other.root_cas = tls::CertPool();
  other.verify_connection = [](const tls::ConnectionState&) { return Error(); };
  SetConfigExpectedCert(other, "relay.test");
  EXPECT_TRUE(other.insecure_skip_verify);
  EXPECT_FALSE(other.verify_connection);
  EXPECT_FALSE(other.root_cas.has_value()) << "the roots moved into the check";
  EXPECT_TRUE(other.verify_peer_certificate);

  tls::Config pinned;
  // A text as short as "ab" will do, because want_hash is only compared when the installed check
  // runs.
  SetConfigExpectedCertHash(pinned, "ab");
  EXPECT_TRUE(pinned.insecure_skip_verify);
  EXPECT_TRUE(pinned.verify_connection);
  tls::Config taken;
  taken.verify_peer_certificate = [](const std::vector<std::string>&) { return Error(); };
  // EXPECT_DEATH runs the call in a child process and matches its error output against the text as
  // a regular expression.
  EXPECT_DEATH(SetConfigExpectedCertHash(taken, "ab"), "refusing to override tls.Config.VerifyPeerCertificate");
}

}  // namespace
}  // namespace vd::tlsdial
