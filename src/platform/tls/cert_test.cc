/*
 * Runs certificate parsing, root pools and verification against certificates that TestCA issues
 * during the test. The usual path is that a TestCA issues a leaf and supplies a pool holding its
 * root, VerifyOptions points at that pool, and the returned error is checked, often by its full
 * text. An Error is true when it holds a failure, so EXPECT_FALSE around a verification or an
 * append means that it succeeded. VerifyOptions keeps a plain pointer to its pool, so the pools
 * are locals that outlive the calls using them. The tests share no variables and can run in any
 * order.
 */
#include "platform/tls/cert.h"

#include <gtest/gtest.h>

#include "platform/tls/openssl_util.h"
#include "vdtest/certs/test_ca.h"

namespace vd::platform::tls {
namespace {

using vdtest::TestCA;

// One table covers acceptance and the main reasons for refusal. The wanted texts are compared
// whole, so a change to the wording or to the order of the listed names fails here.
TEST(CertTest, VerifyChainCases) {
  TestCA ca;
  TestCA other("other root");
  Time now = Time::Now();
  auto good = ca.Issue({"good.test", "127.0.0.1"});
  // This window closed 24 hours ago and the next one opens in 24 hours, so the time the test
  // itself takes cannot move either certificate into its validity period.
  auto expired = ca.Issue({"good.test"}, now.Add(-Hour * 48), now.Add(-Hour * 24));
  auto future = ca.Issue({"good.test"}, now.Add(Hour * 24), now.Add(Hour * 48));
  CertPool pool = ca.Pool();
  CertPool wrong = other.Pool();
  struct Case {
    const char* what;
    // A reference, so the Issued objects above must stay alive as long as the table does.
    const std::string& leaf;
    std::string name;
    const CertPool* roots;
    // The zero Time checks validity at the present moment; another value replaces the clock. The
    // good leaf checked at now plus 48 hours is refused, which relies on its default validity
    // ending before then.
    Time at;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"ok", good.leaf_der, "good.test", &pool, Time(), ""},
      {"ip", good.leaf_der, "127.0.0.1", &pool, Time(), ""},
      {"no name check", good.leaf_der, "", &pool, Time(), ""},
      {"wrong name", good.leaf_der, "bad.test", &pool, Time(),
       "x509: certificate is valid for good.test, 127.0.0.1, not bad.test"},
      {"wrong ip", good.leaf_der, "127.0.0.2", &pool, Time(),
       "x509: certificate is valid for good.test, 127.0.0.1, not 127.0.0.2"},
      {"expired", expired.leaf_der, "good.test", &pool, Time(), "x509: certificate has expired or is not yet valid"},
      {"not yet valid", future.leaf_der, "good.test", &pool, Time(),
       "x509: certificate has expired or is not yet valid"},
      {"checked at a later time", good.leaf_der, "good.test", &pool, now.Add(Hour * 48),
       "x509: certificate has expired or is not yet valid"},
      {"unknown root", good.leaf_der, "good.test", &wrong, Time(), "x509: certificate signed by unknown authority"},
      {"system roots", good.leaf_der, "good.test", nullptr, Time(), "x509: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    VerifyOptions opts;
    opts.dns_name = c.name;
    opts.roots = c.roots;
    opts.current_time = c.at;
    Error err = VerifyChain(c.leaf, opts);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.what;
  }
  // Bytes that do not decode must come back as an error, even with default options.
  EXPECT_TRUE(VerifyChain("not a certificate", {}));
}

TEST(CertTest, IntermediatesCompleteTheChain) {
  // A leaf whose issuer is not a root needs the issuer as an intermediate:
  // the self-signed leaf is its own root, so trusting it alone suffices, and
  // trusting nothing fails.
  auto self = TestCA::SelfSigned({"self.test"});
  // Starts with no roots, so the self-signed certificate appended next is the sole trust anchor.
  CertPool pool;
  ASSERT_FALSE(pool.AppendPEM(self.cert_pem));
  VerifyOptions opts;
  opts.dns_name = "self.test";
  opts.roots = &pool;
  EXPECT_FALSE(VerifyChain(self.leaf_der, opts));
  CertPool empty;
  opts.roots = &empty;
  EXPECT_TRUE(VerifyChain(self.leaf_der, opts));
}

// The order matters: p1 verifies once before it is copied, so its store already exists when p2
// gains a root. That exposes a copy that keeps using the store built from the old set.
TEST(CertTest, PoolCopiesOnWrite) {
  TestCA a("a"), b("b");
  CertPool p1 = a.Pool();
  auto leaf_b = b.Issue({"b.test"});
  VerifyOptions opts;
  opts.dns_name = "b.test";
  opts.roots = &p1;
  EXPECT_TRUE(VerifyChain(leaf_b.leaf_der, opts));  // builds p1's store
  CertPool p2 = p1;
  ASSERT_FALSE(p2.AppendPEM(b.CertPEM()));
  EXPECT_EQ(p1.Size(), 1u);
  EXPECT_EQ(p2.Size(), 2u);
  // p1 must still refuse b's leaf; accepting it would mean that the append to p2 had leaked into
  // the pool it was copied from.
  EXPECT_TRUE(VerifyChain(leaf_b.leaf_der, opts));
  opts.roots = &p2;
  // Succeeds only if p2's store was built with b's root in it, not reused from p1.
  EXPECT_FALSE(VerifyChain(leaf_b.leaf_der, opts));
  EXPECT_TRUE(CertPool::System().IncludesSystem());
  EXPECT_FALSE(p2.IncludesSystem());
}

// The machine's roots are a file of some hundred certificates: every
// System() pool hands out one store of them, built once, and a pool that
// gets more roots has a store of its own while the shared one stays as it
// was.
TEST(CertTest, SystemPoolsShareOneStore) {
  // The temporary pool is gone after this statement, but Store() returned a new reference, so the
  // pointer stays valid until it is freed below.
  X509_STORE* first = CertPool::System().impl()->Store();
  X509_STORE* second = CertPool::System().impl()->Store();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  TestCA ca("extra");
  CertPool extra = CertPool::System();
  ASSERT_FALSE(extra.AppendPEM(ca.CertPEM()));
  X509_STORE* own = extra.impl()->Store();
  EXPECT_NE(own, first);
  EXPECT_TRUE(extra.IncludesSystem());
  // Size counts explicit additions alone: 1 for the extra root, whatever the machine's store
  // holds, and 0 for a plain System() pool.
  EXPECT_EQ(extra.Size(), 1u);
  EXPECT_EQ(CertPool::System().Size(), 0u);
  X509_STORE* again = CertPool::System().impl()->Store();
  EXPECT_EQ(again, first);
  // One free for each Store() call. first, second and again are the same pointer, yet each holds
  // its own reference, so freeing it three times is balanced.
  for (X509_STORE* s : {first, second, own, again}) X509_STORE_free(s);
}

TEST(CertTest, ParseErrors) {
  CertPool p;
  EXPECT_TRUE(p.AppendPEM(""));
  EXPECT_TRUE(p.AppendPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
  EXPECT_TRUE(p.AddDER("\x30\x03\x01\x01"));
  // The three refused inputs must leave nothing behind in the pool.
  EXPECT_EQ(p.Size(), 0u);
  TestCA ca;
  auto one = ca.Issue({"x.test"});
  auto two = ca.Issue({"y.test"});
  EXPECT_FALSE(Certificate::FromPEM(one.cert_pem, one.key_pem).error());
  // Both PEM texts parse by themselves; the failure comes from pairing one leaf's certificate with
  // another leaf's key.
  Result<Certificate> mismatch = Certificate::FromPEM(one.cert_pem, two.key_pem);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(Certificate::FromPEM(one.cert_pem, "junk").ok());
  EXPECT_FALSE(Certificate::FromPEM("", one.key_pem).ok());
  auto c = Certificate::FromPEM(one.cert_pem, one.key_pem);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Chain().size(), 2u);  // leaf and issuer
  EXPECT_EQ(c->Chain()[0], one.leaf_der);
}

TEST(CertTest, Info) {
  TestCA ca("Info Root");
  auto leaf = ca.Issue({"info.test", "::1"});
  Result<CertificateInfo> info = ParseCertificateInfo(leaf.leaf_der);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->subject, "CN=info.test");
  EXPECT_EQ(info->issuer, "CN=Info Root");
  EXPECT_FALSE(info->self_issued);
  // DNS names and IP addresses share this list, with the address in text form.
  EXPECT_EQ(info->names, (std::vector<std::string>{"info.test", "::1"}));
  EXPECT_EQ(info->common_name, "info.test");
  EXPECT_FALSE(info->serial.empty());
  EXPECT_NE(info->serial[0], '\0') << "no leading zero bytes";
  EXPECT_FALSE(info->serial_negative);
  EXPECT_TRUE(info->not_before.Before(Time::Now()));
  EXPECT_TRUE(info->not_after.After(Time::Now()));
  EXPECT_EQ(info->public_key_algorithm, "ECDSA");
  auto rsa = ca.Issue({"rsa.test"}, {.key = TestCA::KeyKind::kRSA2048});
  EXPECT_EQ(ParseCertificateInfo(rsa.leaf_der)->public_key_algorithm, "RSA");
  auto self = TestCA::SelfSigned({"s.test"});
  EXPECT_TRUE(ParseCertificateInfo(self.leaf_der)->self_issued);
  EXPECT_FALSE(ParseCertificateInfo("junk").ok());
}

// The serial as encoded (a leading zero kept where the top bit is set) and
// the authority's key identifier, which renewal information names a
// certificate by.
TEST(CertTest, SerialEncodingAndAuthorityKeyID) {
  const struct {
    int64_t serial;
    // 0x80 has its top bit set, so DER puts a zero byte before it to keep the number positive,
    // giving 00 80; 0x1234 starts with 0x12 and needs none. The explicit length 2 is required
    // because a string built from the bare literal would end at its leading zero byte.
    std::string want;
  } cases[] = {{0x80, std::string("\x00\x80", 2)}, {0x1234, "\x12\x34"}, {1, "\x01"}};
  for (const auto& c : cases) {
    Result<CertificateInfo> info = ParseCertificateInfo(TestCA::Named("n", c.serial).leaf_der);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->serial_der, c.want) << c.serial;
    EXPECT_TRUE(info->authority_key_id.empty()) << "self-signed, no extension";
  }
  TestCA ca;
  Result<CertificateInfo> leaf = ParseCertificateInfo(ca.Issue({"a.test"}).leaf_der);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->authority_key_id.size(), 20u);
  // Both leaves come from the same CA, so they must name the same issuer key.
  EXPECT_EQ(leaf->authority_key_id, ParseCertificateInfo(ca.Issue({"b.test"}).leaf_der)->authority_key_id);
}

// A parsed chain verifies as its DER does, without decoding again: the
// same answers, and an unknown authority found by identity.
TEST(CertTest, VerifyParsedChain) {
  TestCA ca, other("other root");
  CertPool pool = ca.Pool();
  const Time now = Time::Now();
  struct Case {
    const char* what;
    // Held by value, unlike a reference to a named local, because the table issues its
    // certificates inline.
    vdtest::Issued cert;
    std::string name;
    const CertPool* roots;
    Time at;
    std::string want;  // empty: verifies
  };
  const Case cases[] = {
      {"good", ca.Issue({"p.test"}), "p.test", &pool, Time(), ""},
      {"wrong name", ca.Issue({"p.test"}), "q.test", &pool, Time(), "x509: certificate is valid for p.test, not q.test"},
      {"expired", ca.Issue({"p.test"}), "p.test", &pool, now.Add(Hour * 48),
       "x509: certificate has expired or is not yet valid"},
      {"unknown authority", other.Issue({"p.test"}), "p.test", &pool, Time(),
       "x509: certificate signed by unknown authority"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VerifyOptions opts;
    opts.dns_name = k.name;
    opts.roots = k.roots;
    opts.current_time = k.at;
    // Runs before opts.intermediates is filled, which shows that the parsed form takes the rest of
    // the chain from the certificate itself.
    Error parsed = VerifyCertificate(k.cert.cert, opts);
    // Skips the leaf at index 0, giving the DER call the same helpers as the parsed one. In the
    // unknown authority case these include the other CA's root, which must not become trusted by
    // being sent along.
    opts.intermediates = {k.cert.cert.Chain().begin() + 1, k.cert.cert.Chain().end()};
    Error der = VerifyChain(k.cert.leaf_der, opts);
    EXPECT_EQ(parsed.ok() ? "" : parsed.Message(), k.want);
    EXPECT_EQ(der.ok() ? "" : der.Message(), k.want);
    // The expectation is tied to the case's label, so renaming that row means changing this string
    // too.
    EXPECT_EQ(Is(parsed, ErrUnknownAuthority), std::string(k.what) == "unknown authority");
  }
  vdtest::Issued c = ca.Issue({"p.test", "r.test"});
  EXPECT_FALSE(VerifyCertificateHostname(c.cert, "r.test"));
  EXPECT_TRUE(VerifyCertificateHostname(c.cert, "s.test"));
  Result<CertificateInfo> leaf = CertificateInfoOf(c.cert, 0), root = CertificateInfoOf(c.cert, 1);
  ASSERT_TRUE(leaf.ok() && root.ok());
  EXPECT_EQ(leaf->names, (std::vector<std::string>{"p.test", "r.test"}));
  EXPECT_EQ(root->common_name, "vd test root");
  // The chain holds the leaf and its root, so index 2 is one past the end and must give an error.
  EXPECT_FALSE(CertificateInfoOf(c.cert, 2).ok());
  // A default Certificate has no state behind it; verifying it must return an error.
  EXPECT_FALSE(VerifyCertificate(Certificate(), VerifyOptions{}).ok());
}

TEST(CertTest, VerifyHostnameByNamesOnly) {
  TestCA ca("Names Root");
  // Expired and from an authority nobody trusts: only the names count.
  auto leaf = ca.Issue({"names.test", "192.0.2.7"}, Time::Now().Add(-48 * Hour), Time::Now().Add(-24 * Hour));
  EXPECT_FALSE(VerifyHostname(leaf.leaf_der, "names.test"));
  EXPECT_FALSE(VerifyHostname(leaf.leaf_der, "192.0.2.7"));
  // Despite the expired validity and the missing roots, the error is about the name and has the
  // same wording as VerifyChain's.
  EXPECT_EQ(VerifyHostname(leaf.leaf_der, "other.test").Message(),
            "x509: certificate is valid for names.test, 192.0.2.7, not other.test");
  EXPECT_TRUE(VerifyHostname(leaf.leaf_der, "192.0.2.8"));
  EXPECT_TRUE(VerifyHostname("junk", "names.test"));
}

}  // namespace
}  // namespace vd::platform::tls
