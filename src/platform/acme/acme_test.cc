/*
 * Tests the ACME client at three depths. The signing helpers are checked with no authority at all,
 * by a Python verifier that recomputes what they give. The client's calls then run against a
 * scripted fake authority whose options force refused nonces, pending polls, rate limits and
 * invalid authorizations, and whose records show what the client really sent. Last, whole orders
 * run against the Pebble server, which checks the challenges itself. An order goes the same way in
 * both: Register, AuthorizeOrder, then Accept and WaitAuthorization for its authorizations,
 * WaitOrder, and CreateOrderCert with a request made from a separate key.
 */
#include "platform/acme/acme.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
#include "vdtest/acme/fake_acme.h"
#include "vdtest/acme/pebble.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tools/python.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::acme {
namespace {

namespace enc = platform::encoding;

// Gives two lower-case digits for a byte, high half first: 0xAB has 0xAB >> 4 = 10 and 0xAB & 15 =
// 11, so "ab". The loop variable is unsigned because a negative char would index before kDigits.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Makes a fresh key at each call, so a client built from it starts without an account. A failure
// goes to Fatal, which lets callers use the key without checking a Result.
crypto::SigningKey newKey() {
  Result<crypto::SigningKey> k = crypto::SigningKey::GenerateP256();
  if (!k) Fatal("key: " + k.error().Message());
  return *k;
}

// The signed body, the thumbprint and the dns-01 value, checked by Python's
// cryptography package from the JWS text alone.
TEST(JWS, IndependentVerifierAcceptsWhatWeSign) {
  // One key serves both signatures, the thumbprint and the TXT value, so the single public key
  // handed to Python is enough to check them all.
  crypto::SigningKey key = newKey();
  // The empty kid selects the "jwk" form here; the next call passes a kid and no payload, which
  // covers the other form and POST-as-GET.
  Result<std::string> with_jwk = SignJWS(key, "", "n-1", "https://ca.example/new-account", R"({"a":1})");
  Result<std::string> with_kid = SignJWS(key, "https://ca.example/acct/7", "n-2", "https://ca.example/x", std::nullopt);
  ASSERT_TRUE(with_jwk.ok() && with_kid.ok());
  Result<std::string> thumb = JWKThumbprint(key);
  ASSERT_TRUE(thumb.ok());
  Client c(key);
  Result<std::string> txt = c.DNS01ChallengeRecord("tok");
  ASSERT_TRUE(txt.ok());
  const std::vector<uint8_t> spki_bytes = key.PublicKeyDER();
  const std::string spki(spki_bytes.begin(), spki_bytes.end());
  // The script rebuilds the JWK from the public numbers, with sorted names and no spaces, because
  // the thumbprint hashes those exact bytes. A JWS signature is r and s, 32 bytes each, while the
  // library verifies a DER signature, hence the re-encoding. b64d puts back the stripped padding:
  // the 64 signature bytes are 86 characters, and -86 % 4 adds two "=".
  auto r = vdtest::RunPython(R"(
import base64, json, hashlib
try:
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    from cryptography.hazmat.primitives import hashes, serialization
except ImportError:
    print("skip python3-cryptography missing"); raise SystemExit
def b64d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def b64e(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
pub = serialization.load_der_public_key(I["spki"])
nums = pub.public_numbers()
jwk = {"crv": "P-256", "kty": "EC", "x": b64e(nums.x.to_bytes(32, "big")), "y": b64e(nums.y.to_bytes(32, "big"))}
thumb = b64e(hashlib.sha256(json.dumps(jwk, sort_keys=True, separators=(",", ":")).encode()).digest())
out("thumb_ok", b"\x01" if thumb == I["thumb"].decode() else b"\x00")
ka = ("tok." + thumb).encode()
out("txt_ok", b"\x01" if b64e(hashlib.sha256(ka).digest()) == I["txt"].decode() else b"\x00")
for name in ("jwk", "kid"):
    body = json.loads(I[name])
    prot = json.loads(b64d(body["protected"]))
    sig = b64d(body["signature"])
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        pub.verify(der, (body["protected"] + "." + body["payload"]).encode(), ec.ECDSA(hashes.SHA256()))
        ok = True
    except Exception:
        ok = False
    out(name + "_sig", b"\x01" if ok else b"\x00")
    out(name + "_prot", json.dumps(prot, sort_keys=True).encode())
    out(name + "_payload", b64d(body["payload"]))
)",
                             {{"spki", hex(spki)},
                              {"thumb", hex(*thumb)},
                              {"txt", hex(*txt)},
                              {"jwk", hex(*with_jwk)},
                              {"kid", hex(*with_kid)}});
  // No result at all is a failure, whereas a Python without the cryptography package only skips
  // the test.
  ASSERT_TRUE(r.has_value()) << "python3 could not run";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  // Turns a value's hex back into bytes, two digits at a time: "7b" becomes "{". An empty value
  // gives an empty string, which the empty payload relies on.
  auto text = [&](const std::string& k) {
    std::string h = r->values[k], out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  EXPECT_EQ(r->values["thumb_ok"], "01") << r->raw;
  EXPECT_EQ(r->values["txt_ok"], "01") << r->raw;
  EXPECT_EQ(r->values["jwk_sig"], "01") << r->raw;
  EXPECT_EQ(r->values["kid_sig"], "01") << r->raw;
  const std::string jwk_prot = text("jwk_prot");
  // The space after the colon comes from the script's json.dumps, which writes the parsed header
  // anew; these searches say nothing about the spacing that SignJWS uses.
  EXPECT_NE(jwk_prot.find(R"("alg": "ES256")"), std::string::npos) << jwk_prot;
  EXPECT_NE(jwk_prot.find(R"("nonce": "n-1")"), std::string::npos) << jwk_prot;
  EXPECT_NE(jwk_prot.find(R"("url": "https://ca.example/new-account")"), std::string::npos) << jwk_prot;
  EXPECT_NE(jwk_prot.find(R"("crv": "P-256")"), std::string::npos) << jwk_prot;
  EXPECT_EQ(jwk_prot.find("kid"), std::string::npos) << jwk_prot;
  const std::string kid_prot = text("kid_prot");
  EXPECT_NE(kid_prot.find(R"("kid": "https://ca.example/acct/7")"), std::string::npos) << kid_prot;
  EXPECT_EQ(kid_prot.find("jwk"), std::string::npos) << kid_prot;
  EXPECT_EQ(text("jwk_payload"), R"({"a":1})");
  EXPECT_EQ(text("kid_payload"), "") << "POST-as-GET has an empty payload";
}

TEST(JWS, RSAAccountKeysAreRefused) {
  // Only P-256 keys sign requests; the storage accepts RSA keys, so the
  // refusal must be an error, not a crash.
  vdtest::TestCA ca;
  // The certificate is issued only to obtain an RSA key in PEM form.
  vdtest::TestCA::IssueOptions o;
  o.key = vdtest::TestCA::KeyKind::kRSA2048;
  Result<crypto::SigningKey> rsa = crypto::ParsePrivateKeyPEM(ca.Issue({"a.example"}, o).key_pem);
  // The key must parse, so that the failures below are refusals of the key type and not of a
  // broken key.
  ASSERT_TRUE(rsa.ok());
  EXPECT_FALSE(SignJWS(*rsa, "", "n", "u", std::nullopt).ok());
  EXPECT_FALSE(JWKThumbprint(*rsa).ok());
}

// A client of the fake authority that trusts its listener.
std::unique_ptr<Client> clientOf(vdtest::FakeACME& ca, crypto::SigningKey key) {
  // Held by pointer because a Client can be neither copied nor moved. All fields are set here,
  // before the first request, as the class asks; a test that needs a fake clock adds it before its
  // first call.
  auto c = std::make_unique<Client>(std::move(key));
  c->DirectoryURL = ca.DirectoryURL();
  c->ExtraRootsPEM = ca.RootPEM();
  c->UserAgent = "veldrosind/test";
  return c;
}

// Bounds a test's calls: polling goes on while the authority answers "pending", so without a
// deadline a wait that never settles would hang the run.
Context timeoutCtx() { return WithTimeout(Background(), 60 * Second).first; }

TEST(Client, AccountsAndNonces) {
  struct Case {
    std::string what{};
    vdtest::FakeACME::Options opts{};
    // Refusals counted by the authority over all calls of the case. The calls must give the same
    // results as in the plain case, so a refusal that reached the caller would fail the test.
    int want_refused = 0;
    // Register reports an existing account although the authority does record the registration, so
    // the later GetReg must still find it.
    bool first_register_exists = false;
  };
  const std::vector<Case> cases = {
      {.what = "plain", .opts = {}},
      {.what = "refused nonces are retried", .opts = {.refuse_nonces = 3}, .want_refused = 3},
      {.what = "register answers that the account exists",
       .opts = {.register_says_exists = true},
       .first_register_exists = true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vdtest::FakeACME ca(k.opts);
    std::unique_ptr<Client> c = clientOf(ca, newKey());
    Context ctx = timeoutCtx();
    // The key is new, so the lookup must fail, and the count of one registration below shows that
    // looking up does not register.
    Result<Account> none = c->GetReg(ctx);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(Is(none.error(), ErrNoAccount)) << none.error().Message();
    Result<Account> reg = c->Register(ctx, Account{}, true);
    if (k.first_register_exists) {
      ASSERT_FALSE(reg.ok());
      EXPECT_TRUE(Is(reg.error(), ErrAccountAlreadyExists)) << reg.error().Message();
    } else {
      ASSERT_TRUE(reg.ok()) << reg.error().Message();
      EXPECT_EQ(reg->Status, "valid");
    }
    Result<Account> again = c->GetReg(ctx);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(again->URI.empty());
    EXPECT_EQ(ca.Registrations(), 1);
    EXPECT_EQ(ca.NoncesRefused(), k.want_refused);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(ca.Faults().empty()) << ca.Faults().front();
  }
  // Without the authority's root the listener is refused.
  vdtest::FakeACME ca;
  // Set up like clientOf but without ExtraRootsPEM. The TLS error must stay findable through the
  // client's own wrapping.
  Client bare(newKey());
  bare.DirectoryURL = ca.DirectoryURL();
  Result<Account> r = bare.GetReg(timeoutCtx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), tls::ErrUnknownAuthority)) << r.error().Message();
}

// The whole road of one order on the fake authority, with its polls
// following Retry-After on a fake clock.
TEST(Client, OrderThroughFinalizeFollowsRetryAfter) {
  // An accepted authorization answers "pending" twice and then "valid", so each wait below takes
  // two sleeps and three answers.
  vdtest::FakeACME ca({.pending_polls = 2});
  vdtest::FakeClock clock;
  std::unique_ptr<Client> c = clientOf(ca, newKey());
  c->clock = &clock;
  Context ctx = timeoutCtx();
  ASSERT_TRUE(c->Register(ctx, Account{}, true).ok());
  // The wildcard and the plain name need an authorization each, yet both carry the identifier
  // "node.example.net", without the "*.".
  Result<Order> o = c->AuthorizeOrder(ctx, {{"dns", "*.node.example.net"}, {"dns", "node.example.net"}});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  ASSERT_EQ(o->AuthzURLs.size(), 2u);
  for (const std::string& url : o->AuthzURLs) {
    Result<Authorization> az = c->GetAuthorization(ctx, url);
    ASSERT_TRUE(az.ok()) << az.error().Message();
    EXPECT_EQ(az->Identifier.Value, "node.example.net");
    ASSERT_FALSE(az->Challenges.empty());
    ASSERT_TRUE(c->Accept(ctx, az->Challenges.front()).ok());
    Result<Authorization> done = NewError("not run");
    // The wait blocks on the fake clock, so it runs on its own thread while this one moves the
    // time. The result is read only after join, which keeps the two threads from touching it at
    // once.
    std::thread t([&] { done = c->WaitAuthorization(ctx, url); });
    // Two pending answers, each asking for a second.
    for (int i = 0; i < 2; ++i) {
      // The clock may move only once the client's timer is set. Advancing earlier would leave the
      // later timer a full second ahead with nothing to fire it. Looking for a timer of one second
      // also proves that the delay is the one the authority asked for.
      ASSERT_TRUE(vdtest::WaitUntil([&] { return clock.HasTimerIn(Second); }));
      clock.Advance(Second);
    }
    t.join();
    ASSERT_TRUE(done.ok()) << done.error().Message();
    EXPECT_EQ(done->Status, "valid");
  }
  // Nothing moves the fake clock from here on, so WaitOrder and CreateOrderCert must reach their
  // results without sleeping on it.
  Result<Order> ready = c->WaitOrder(ctx, o->URI);
  ASSERT_TRUE(ready.ok()) << ready.error().Message();
  EXPECT_EQ(ready->Status, "ready");
  Result<crypto::SigningKey> cert_key = crypto::SigningKey::GenerateP256();
  Result<std::string> key_pem = cert_key->ECPrivateKeyPEM();
  Result<std::string> csr = tls::CreateCertificateRequest(*key_pem, "*.node.example.net",
                                                          {"*.node.example.net", "node.example.net"});
  ASSERT_TRUE(csr.ok());
  Result<std::vector<std::string>> chain = c->CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  // The leaf and its issuer, since bundle is true.
  EXPECT_EQ(chain->size(), 2u);
  Result<tls::CertificateInfo> leaf = tls::ParseCertificateInfo(chain->front());
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->names, (std::vector<std::string>{"*.node.example.net", "node.example.net"}));
  std::vector<vdtest::FakeACME::OrderSeen> seen = ca.Orders();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].identifiers, (std::vector<std::string>{"dns:*.node.example.net", "dns:node.example.net"}));
  EXPECT_TRUE(ca.Faults().empty()) << ca.Faults().front();
}

TEST(Client, RefusalsCarryTheirProblem) {
  // Issues the certificate to be replaced. It need not come from the fake authority, as only the
  // identifier derived from it is sent.
  vdtest::TestCA other;
  const std::string prev_leaf = other.Issue({"node.example.net"}).leaf_der;
  struct Case {
    std::string what{};
    vdtest::FakeACME::Options opts{};
    bool replaces = false;
    int want_status = 0;  // 0: the order is made
    bool want_rate_limited = false;
    Duration want_retry_after{};
  };
  const std::vector<Case> cases = {
      {.what = "rate limited with Retry-After",
       .opts = {.rate_limit_orders = true, .rate_limit_retry_after = "3600"},
       .want_status = 429,
       .want_rate_limited = true,
       .want_retry_after = 3600 * Second},
      {.what = "rate limited without Retry-After",
       .opts = {.rate_limit_orders = true},
       .want_status = 429,
       .want_rate_limited = true},
      {.what = "replaces refused with 400",
       .opts = {.refuse_replaces_status = 400},
       .replaces = true,
       .want_status = 400},
      {.what = "replaces accepted", .opts = {}, .replaces = true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    vdtest::FakeACME ca(k.opts);
    std::unique_ptr<Client> c = clientOf(ca, newKey());
    Context ctx = timeoutCtx();
    ASSERT_TRUE(c->Register(ctx, Account{}, true).ok());
    Result<Order> o = c->AuthorizeOrder(ctx, {{"dns", "node.example.net"}}, k.replaces ? &prev_leaf : nullptr);
    std::vector<vdtest::FakeACME::OrderSeen> seen = ca.Orders();
    // Refused orders are recorded too. Exactly one shows that the client neither repeats a
    // rate-limited order nor tries again without "replaces" by itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].replaces, k.replaces ? *CertificateID(prev_leaf) : "");
    if (k.want_status == 0) {
      EXPECT_TRUE(o.ok()) << o.error().Message();
      continue;
    }
    ASSERT_FALSE(o.ok());
    const Problem* p = As<Problem>(o.error());
    ASSERT_NE(p, nullptr) << o.error().Message();
    EXPECT_EQ(p->HTTPStatus, k.want_status);
    Duration after;
    // The extra wrapping checks that the problem is found down the chain and not just at the top.
    // The delay must be 3600 s in the first case and zero in the other refusals.
    EXPECT_EQ(IsRateLimited(Errorf("wrapped: %w", o.error()), &after), k.want_rate_limited);
    EXPECT_EQ(after, k.want_retry_after);
  }
  // The word in a message is not enough; the error has to be a Problem of that type.
  EXPECT_FALSE(IsRateLimited(NewError("rateLimited")));
}

TEST(Client, RenewalInformation) {
  const Time t = Time::Date(2026, 6, 1, 12);
  vdtest::FakeACME ca({.window_start = t, .window_end = t.Add(2 * Hour)});
  vdtest::TestCA issuer;
  const std::string leaf = issuer.Issue({"node.example.net"}).leaf_der;
  std::unique_ptr<Client> c = clientOf(ca, newKey());
  // No account was registered for this key, so fetching renewal information must work without one.
  Result<RenewalInfo> ri = c->FetchRenewalInfo(timeoutCtx(), leaf);
  ASSERT_TRUE(ri.ok()) << ri.error().Message();
  EXPECT_EQ(ri->SuggestedWindowStart, t);
  EXPECT_EQ(ri->SuggestedWindowEnd, t.Add(2 * Hour));
  EXPECT_EQ(ca.RenewalInfoAsked(), std::vector<std::string>{*CertificateID(leaf)});
  // The identifier: the authority key identifier and the serial's octets.
  Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(leaf);
  // Base64url without padding over the raw bytes, built here apart from CertificateID so that the
  // comparison below is not the function against itself.
  auto b64 = [](const std::string& s) {
    return enc::Base64Encode(enc::kRawURLEncoding,
                             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_EQ(*CertificateID(leaf), b64(info->authority_key_id) + "." + b64(info->serial_der));
  EXPECT_FALSE(CertificateID(vdtest::TestCA::Named("self", 5).leaf_der).ok()) << "no authority key identifier";

  vdtest::FakeACME without({.renewal_info = false});
  std::unique_ptr<Client> c2 = clientOf(without, newKey());
  // The same leaf succeeded above, so this failure comes from the authority's lack of renewal
  // information and not from the certificate.
  Result<RenewalInfo> none = c2->FetchRenewalInfo(timeoutCtx(), leaf);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("no renewal information"), std::string::npos);
}

TEST(Client, InvalidAuthorizationSaysWhy) {
  // With -1 the accepted authorization ends invalid instead of valid.
  vdtest::FakeACME ca({.pending_polls = -1});
  std::unique_ptr<Client> c = clientOf(ca, newKey());
  Context ctx = timeoutCtx();
  ASSERT_TRUE(c->Register(ctx, Account{}, true).ok());
  Result<Order> o = c->AuthorizeOrder(ctx, {{"dns", "node.example.net"}});
  ASSERT_TRUE(o.ok());
  Result<Authorization> az = c->GetAuthorization(ctx, o->AuthzURLs[0]);
  ASSERT_TRUE(az.ok());
  ASSERT_TRUE(c->Accept(ctx, az->Challenges[0]).ok());
  Result<Authorization> done = c->WaitAuthorization(ctx, o->AuthzURLs[0]);
  ASSERT_FALSE(done.ok());
  // The message must carry both the outcome and the reason for it.
  EXPECT_NE(done.error().Message().find("is invalid"), std::string::npos) << done.error().Message();
  EXPECT_NE(done.error().Message().find("no answer"), std::string::npos) << done.error().Message();
  // The failed authorization makes its order invalid as well, and this wait reports that as a
  // typed OrderError, from which a caller can read the status.
  Result<Order> ord = c->WaitOrder(ctx, o->URI);
  ASSERT_FALSE(ord.ok());
  const OrderError* oe = As<OrderError>(ord.error());
  ASSERT_NE(oe, nullptr) << ord.error().Message();
  EXPECT_EQ(oe->Status, "invalid");
}

// The packaged authority, end to end: dns-01 through its DNS fixture, and
// tls-alpn-01 against a listener of ours presenting the challenge
// certificate when a hello offers "acme-tls/1".
TEST(Client, AgainstPebble) {
  // Port 0 lets the system choose a free port. It is read before the listener is moved into the
  // TLS one, and Pebble is started with it because that is where it connects to validate
  // tls-alpn-01.
  Result<std::unique_ptr<net::Listener>> raw = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(raw.ok());
  const int tls_port = (*raw)->Addr().IPPort().Port();
  // Guards challenge_certs, which the test's thread fills while the acceptor's handshakes read it.
  Mutex mu;
  std::map<std::string, tls::Certificate> challenge_certs;
  tls::Config scfg;
  scfg.get_protocol = [](const tls::ClientHelloInfo& h) -> std::string {
    for (const std::string& p : h.supported_protos) {
      if (p == "acme-tls/1") return p;
    }
    return "";
  };
  // Picks the certificate by the server name in the hello. A name without a challenge gets an
  // error, so a validation cannot succeed with another domain's certificate.
  scfg.get_certificate = [&](const tls::ClientHelloInfo& h) -> Result<tls::Certificate> {
    MutexLock lock(mu);
    auto it = challenge_certs.find(h.server_name);
    if (it == challenge_certs.end()) return NewError("no challenge for " + h.server_name);
    return it->second;
  };
  std::unique_ptr<net::Listener> ln = tls::NewListener(std::move(*raw), scfg);
  // Serves one connection at a time until Accept fails, which is how closing the listener ends the
  // thread.
  std::thread acceptor([&] {
    for (;;) {
      Result<std::unique_ptr<net::Conn>> conn = ln->Accept();
      if (!conn) return;
      // The handshake is all the validator wants.
      auto* tc = dynamic_cast<tls::Conn*>(conn->get());
      // The result is dropped because success is judged by the authorization's final status.
      if (tc) (void)tc->Handshake();
      (void)(*conn)->Close();
    }
  });
  // Stops the acceptor on every way out, including the early returns of ASSERT and GTEST_SKIP.
  // Close comes before join, since the thread may be blocked in Accept. Being declared after the
  // listener, the thread, the map and the mutex, it is destroyed before them, so the thread never
  // outlives what it uses.
  struct Closer {
    net::Listener& l;
    std::thread& t;
    ~Closer() {
      (void)l.Close();
      t.join();
    }
  } closer{*ln, acceptor};

  std::string why;
  std::unique_ptr<vdtest::Pebble> pebble = vdtest::Pebble::Start({.tls_port = tls_port}, &why);
  if (!pebble) GTEST_SKIP() << why;
  // Each round has its own key, account and domain, so the second cannot profit from an
  // authorization that the first made valid.
  for (const std::string challenge : {"dns-01", "tls-alpn-01"}) {
    SCOPED_TRACE(challenge);
    Client c(newKey());
    c.DirectoryURL = pebble->DirectoryURL();
    c.ExtraRootsPEM = pebble->ListenerRootPEM();
    Context ctx = timeoutCtx();
    const std::string domain = challenge == "dns-01" ? "dns.example.net" : "alpn.example.net";
    ASSERT_TRUE(c.Register(ctx, Account{}, true).ok()) << pebble->Output();
    Result<Order> o = c.AuthorizeOrder(ctx, {{"dns", domain}});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    for (const std::string& url : o->AuthzURLs) {
      Result<Authorization> az = c.GetAuthorization(ctx, url);
      ASSERT_TRUE(az.ok()) << az.error().Message();
      if (az->Status == "valid") continue;
      // Points into az, so it is good only within this round of the loop.
      const Challenge* chal = nullptr;
      for (const Challenge& ch : az->Challenges) {
        if (ch.Type == challenge) chal = &ch;
      }
      ASSERT_NE(chal, nullptr);
      if (challenge == "dns-01") {
        Result<std::string> v = c.DNS01ChallengeRecord(chal->Token);
        ASSERT_TRUE(v.ok());
        // The record is in place before Accept, because accepting tells the authority that it may
        // validate. For this domain the name is "_acme-challenge.dns.example.net".
        ASSERT_FALSE(pebble->SetTXT("_acme-challenge." + domain, *v));
      } else {
        Result<tls::Certificate> cert = c.TLSALPN01ChallengeCert(chal->Token, domain);
        ASSERT_TRUE(cert.ok()) << cert.error().Message();
        // The lock ends with this branch, before Accept and the wait. Held any longer, it would
        // block the handshake in which the authority fetches this certificate.
        MutexLock lock(mu);
        challenge_certs[domain] = *cert;
      }
      ASSERT_TRUE(c.Accept(ctx, *chal).ok());
      Result<Authorization> done = c.WaitAuthorization(ctx, url);
      ASSERT_TRUE(done.ok()) << done.error().Message() << pebble->Output();
    }
    Result<Order> ready = c.WaitOrder(ctx, o->URI);
    ASSERT_TRUE(ready.ok()) << ready.error().Message();
    Result<crypto::SigningKey> k = crypto::SigningKey::GenerateP256();
    Result<std::string> csr = tls::CreateCertificateRequest(*k->ECPrivateKeyPEM(), domain, {domain});
    ASSERT_TRUE(csr.ok());
    Result<std::vector<std::string>> chain = c.CreateOrderCert(ctx, ready->FinalizeURL, *csr, true);
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    // At least the leaf and one issuer; the length of Pebble's chain is not fixed here, unlike the
    // fake's.
    EXPECT_GE(chain->size(), 2u);
    EXPECT_EQ(tls::ParseCertificateInfo(chain->front())->names, std::vector<std::string>{domain});
    // The packaged authority of this release has no renewal information.
    EXPECT_FALSE(c.FetchRenewalInfo(ctx, chain->front()).ok());
  }
}

}  // namespace
}  // namespace vd::platform::acme
