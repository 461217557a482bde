#include "platform/tls/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vdtest/certs/test_ca.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/conntest/conn_suite.h"

namespace vd::platform::tls {
namespace {

using vdtest::Issued;
using vdtest::SocketPair;
using vdtest::TestCA;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  io::IoResult r = io::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(r.n);
  return out;
}

// A client and a server over a socket pair; the server's handshake runs on
// its own thread.
struct Pair {
  std::unique_ptr<Conn> client, server;
  Error client_err, server_err;

  Pair(Config ccfg, Config scfg) {
    auto [a, b] = SocketPair();
    client = Client(std::move(a), std::move(ccfg));
    server = Server(std::move(b), std::move(scfg));
    std::thread t([&] {
      server_err = server->Handshake();
      if (server_err) (void)server->Close();  // lets a waiting client fail
    });
    client_err = client->Handshake();
    if (client_err) (void)client->Close();
    t.join();
  }
};

struct Certs {
  TestCA ca;
  Issued good = ca.Issue({"good.test"});
  Issued other = ca.Issue({"other.test"});
  Issued expired = ca.Issue({"good.test"}, Time::Now().Add(-Hour * 48), Time::Now().Add(-Hour));
};

Config ClientCfg(const Certs& c, std::string name) {
  Config cfg;
  cfg.server_name = std::move(name);
  cfg.root_cas = c.ca.Pool();
  return cfg;
}

// The groups offered and the one agreed, as both ends report it.
TEST(TLSTest, KeyExchangeGroups) {
  Certs c;
  struct Case {
    std::vector<CurveID> client, server;
    CurveID want;  // 0: the handshake fails; kAny: whatever the defaults agree on
  };
  constexpr CurveID kAny = 0xffff;
  const std::vector<Case> cases = {
      {{}, {}, kAny},  // the machine's configuration decides
      {{SecP384r1MLKEM1024, CurveP521, CurveP384}, {CurveP384}, CurveP384},  // unknown groups left out
      {{CurveP521, CurveP384}, {}, CurveP521},
      {{CurveP384}, {X25519}, 0},                          // nothing in common
      {{X25519MLKEM768, SecP256r1MLKEM768}, {}, 0},  // nothing this library can offer
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "client groups " << k.client.size() << ", want " << k.want);
    Config ccfg = ClientCfg(c, "good.test");
    ccfg.curve_preferences = k.client;
    Config scfg;
    scfg.certificates = {c.good.cert};
    scfg.curve_preferences = k.server;
    Pair p(ccfg, scfg);
    if (k.want == 0) {
      EXPECT_TRUE(p.client_err);
      continue;
    }
    ASSERT_FALSE(p.client_err) << p.client_err.Message();
    const CurveID got = p.client->ConnectionState().curve_id;
    EXPECT_EQ(p.server->ConnectionState().curve_id, got);
    if (k.want == kAny) {
      EXPECT_TRUE(CurveSupported(got)) << got;
    } else {
      EXPECT_EQ(got, k.want);
    }
  }
  EXPECT_TRUE(CurveSupported(CurveP384));
  EXPECT_FALSE(CurveSupported(X25519MLKEM768));
}

TEST(TLSTest, HandshakeALPNAndSNIChoosesCertificate) {
  Certs c;
  Config ccfg = ClientCfg(c, "other.test");
  ccfg.next_protos = {"http/1.1", "h2"};
  std::string seen_sni;
  Config scfg;
  scfg.next_protos = {"h2", "http/1.1"};  // the server's order wins
  scfg.get_certificate = [&](const ClientHelloInfo& hello) -> Result<Certificate> {
    seen_sni = hello.server_name;
    return hello.server_name == "other.test" ? c.other.cert : c.good.cert;
  };
  std::vector<std::string> key_log;
  ccfg.key_log_writer = [&](const std::string& line) { key_log.push_back(line); };
  Pair p(ccfg, scfg);
  ASSERT_FALSE(p.client_err) << p.client_err.Message();
  ASSERT_FALSE(p.server_err) << p.server_err.Message();
  EXPECT_EQ(seen_sni, "other.test");
  ConnectionState cs = p.client->ConnectionState();
  EXPECT_TRUE(cs.handshake_complete);
  EXPECT_EQ(cs.negotiated_protocol, "h2");
  EXPECT_EQ(cs.version, VersionTLS13);
  ASSERT_EQ(cs.peer_certificates.size(), 2u);  // leaf and CA, as presented
  EXPECT_EQ(cs.peer_certificates[0], c.other.leaf_der);
  EXPECT_EQ(p.server->ConnectionState().server_name, "other.test");
  EXPECT_EQ(p.server->ConnectionState().negotiated_protocol, "h2");
  EXPECT_FALSE(key_log.empty());
}

// The offered ALPN list reaches the certificate callback, and the protocol
// callback may pick a protocol per handshake that next_protos lacks (as an
// ACME challenge listener answers "acme-tls/1" beside its usual protocols).
TEST(TLSTest, OfferedProtocolsAndAChoicePerHandshake) {
  Certs c;
  Result<Certificate> challenge = ACMEChallengeCertificate("good.test", std::string(32, 'k'));
  ASSERT_TRUE(challenge.ok()) << challenge.error().Message();
  struct Case {
    std::string what;
    std::vector<std::string> offer;
    std::vector<std::string> server_protos;
    std::string want_proto;
    bool want_challenge = false;
  };
  const std::vector<Case> cases = {
      {"challenge protocol offered", {"h2", "acme-tls/1"}, {"h2", "http/1.1"}, "acme-tls/1", true},
      {"usual protocols only", {"http/1.1", "h2"}, {"h2", "http/1.1"}, "h2", false},
      {"no ALPN at all", {}, {"h2", "http/1.1"}, "", false},
      {"no server protocols and no pick", {"h2"}, {}, "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Config ccfg = ClientCfg(c, "good.test");
    ccfg.next_protos = k.offer;
    ccfg.insecure_skip_verify = true;  // the challenge certificate is self-signed
    std::vector<std::string> seen_offer;
    Config scfg;
    scfg.next_protos = k.server_protos;
    auto wants_challenge = [](const ClientHelloInfo& hello) {
      return std::find(hello.supported_protos.begin(), hello.supported_protos.end(), "acme-tls/1") !=
             hello.supported_protos.end();
    };
    scfg.get_certificate = [&](const ClientHelloInfo& hello) -> Result<Certificate> {
      seen_offer = hello.supported_protos;
      return wants_challenge(hello) ? *challenge : c.good.cert;
    };
    scfg.get_protocol = [&](const ClientHelloInfo& hello) -> std::string {
      return wants_challenge(hello) && hello.server_name == "good.test" ? "acme-tls/1" : "";
    };
    Pair p(ccfg, scfg);
    ASSERT_FALSE(p.client_err) << p.client_err.Message();
    ASSERT_FALSE(p.server_err) << p.server_err.Message();
    EXPECT_EQ(seen_offer, k.offer);
    ConnectionState cs = p.client->ConnectionState();
    EXPECT_EQ(cs.negotiated_protocol, k.want_proto);
    ASSERT_FALSE(cs.peer_certificates.empty());
    EXPECT_EQ(cs.peer_certificates[0] == challenge->Chain()[0], k.want_challenge);
  }
}

TEST(TLSTest, RefusedCertificates) {
  Certs c;
  struct Case {
    const char* what;
    const Certificate* served;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"wrong name", &c.good.cert, "bad.test",
       "tls: failed to verify certificate: x509: certificate is valid for good.test, not bad.test"},
      {"expired", &c.expired.cert, "good.test",
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
  };
  for (const Case& k : cases) {
    Config scfg;
    scfg.certificates = {*k.served};
    Pair p(ClientCfg(c, k.name), scfg);
    ASSERT_TRUE(p.client_err) << k.what;
    EXPECT_EQ(p.client_err.Message(), k.want) << k.what;
    EXPECT_TRUE(Is(p.client_err, ErrCertificateRefused)) << k.what;
    EXPECT_TRUE(p.server_err) << k.what;
    // The outcome sticks.
    EXPECT_EQ(p.client->Handshake().Message(), k.want);
    EXPECT_TRUE(p.client->Write(Bytes("x")).err);
  }
  // Unknown authority: the machine's roots do not know the test CA.
  Config ccfg;
  ccfg.server_name = "good.test";
  Config scfg;
  scfg.certificates = {c.good.cert};
  Pair p(ccfg, scfg);
  EXPECT_EQ(p.client_err.Message(), "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST(TLSTest, VerifyHooksSeeThePresentedChain) {
  Certs c;
  std::vector<std::string> raw;
  Config ccfg;
  ccfg.server_name = "good.test";
  ccfg.insecure_skip_verify = true;  // our own rules only
  ccfg.verify_peer_certificate = [&](const std::vector<std::string>& chain) -> Error {
    raw = chain;
    return chain.size() == 2 ? Error() : NewError("want two certificates");
  };
  std::string conn_name;
  ccfg.verify_connection = [&](const ConnectionState& cs) -> Error {
    conn_name = cs.server_name;
    return {};
  };
  Config scfg;
  scfg.certificates = {c.good.cert};
  {
    Pair p(ccfg, scfg);
    ASSERT_FALSE(p.client_err) << p.client_err.Message();
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[0], c.good.leaf_der);
    EXPECT_EQ(conn_name, "good.test");
  }
  // A hook's error fails the handshake with its text.
  ccfg.verify_peer_certificate = [](const std::vector<std::string>&) { return NewError("pinned key mismatch"); };
  Pair p(ccfg, scfg);
  EXPECT_EQ(p.client_err.Message(), "tls: pinned key mismatch");
  EXPECT_TRUE(Is(p.client_err, ErrCertificateRefused));
  // And so does verify_connection's.
  ccfg.verify_peer_certificate = nullptr;
  ccfg.verify_connection = [](const ConnectionState&) { return NewError("no"); };
  Pair q(ccfg, scfg);
  EXPECT_EQ(q.client_err.Message(), "tls: no");
}

TEST(TLSTest, VersionsAndConfigErrors) {
  Certs c;
  Config ccfg = ClientCfg(c, "good.test");
  ccfg.min_version = VersionTLS13;
  Config scfg;
  scfg.certificates = {c.good.cert};
  scfg.max_version = VersionTLS12;
  Pair p(ccfg, scfg);
  EXPECT_TRUE(p.client_err);
  EXPECT_TRUE(p.server_err);

  // TLS 1.2 when both allow only it.
  ccfg.min_version = VersionTLS12;
  ccfg.max_version = VersionTLS12;
  Pair q(ccfg, scfg);
  ASSERT_FALSE(q.client_err) << q.client_err.Message();
  EXPECT_EQ(q.client->ConnectionState().version, VersionTLS12);

  auto [a, b] = SocketPair();
  EXPECT_EQ(Client(std::move(a), Config{})->Handshake().Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  EXPECT_TRUE(Server(std::move(b), Config{})->Handshake());
}

TEST(TLSTest, FullDuplexDataAndClose) {
  Certs c;
  Config scfg;
  scfg.certificates = {c.good.cert};
  Pair p(ClientCfg(c, "good.test"), scfg);
  ASSERT_FALSE(p.client_err) << p.client_err.Message();
  // Both sides write a megabyte at once while reading the other's: neither
  // direction may wait for the other.
  std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (size_t i = 0; i < a.size(); i += 4096) a[i] = static_cast<char>(i / 4096);
  std::string got_a, got_b;
  std::thread w1([&] { EXPECT_FALSE(p.client->Write(Bytes(a)).err); });
  std::thread w2([&] { EXPECT_FALSE(p.server->Write(Bytes(b)).err); });
  std::thread r1([&] { got_b = ReadN(*p.client, b.size()); });
  got_a = ReadN(*p.server, a.size());
  w1.join();
  w2.join();
  r1.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);

  // Close on one thread wakes a Read blocked on another.
  std::thread blocked([&] {
    uint8_t buf[10];
    io::IoResult r = p.server->Read(buf);
    EXPECT_TRUE(Is(r.err, net::ErrClosed)) << r.err.Message();
  });
  // The client's close alert ends the server's stream... but the server is
  // closed first here, from this thread.
  EXPECT_FALSE(p.server->Close());
  blocked.join();
  EXPECT_TRUE(Is(p.server->Close(), net::ErrClosed));
}

TEST(TLSTest, CloseNotifyIsEndOfStream) {
  Certs c;
  Config scfg;
  scfg.certificates = {c.good.cert};
  Pair p(ClientCfg(c, "good.test"), scfg);
  ASSERT_FALSE(p.client_err) << p.client_err.Message();
  ASSERT_FALSE(p.client->Write(Bytes("bye")).err);
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(ReadN(*p.server, 3), "bye");
  uint8_t buf[4];
  EXPECT_EQ(p.server->Read(buf).err, io::ErrEOF);
}

// A record cut short by a failed write cannot be finished: the stream is
// broken, and every later Write reports the failure instead of sending
// records the peer could never decrypt.
TEST(TLSTest, AFailedWriteStays) {
  vdtest::ConnPair pair = vdtest::TLSPair(vdtest::TCPPair());
  net::Conn* client = pair.first.get();
  net::Conn* server = pair.second.get();
  ASSERT_TRUE(client && server);
  std::vector<uint8_t> big(64 << 20);  // more than the sockets buffer
  ASSERT_FALSE(client->SetWriteDeadline(Time::Now().Add(30 * Millisecond)));
  io::IoResult w = client->Write(big);
  ASSERT_TRUE(Is(w.err, net::ErrDeadlineExceeded)) << w.err.Message();
  std::thread drain([&] {
    uint8_t buf[16384];
    while (!server->Read(buf).err) {
    }
  });
  ASSERT_FALSE(client->SetWriteDeadline(Time()));
  io::IoResult again = client->Write(Bytes("after"));
  EXPECT_EQ(again.n, 0u);
  EXPECT_TRUE(Is(again.err, net::ErrDeadlineExceeded)) << again.err.Message();
  EXPECT_FALSE(client->Close());
  drain.join();
}

// TLS over TCP follows the Conn contract; it has no half close.
using vdtest::ConnSuite;
INSTANTIATE_TEST_SUITE_P(TLSOverTCP, ConnSuite,
                         testing::Values(vdtest::ConnKind("tls over tcp", [] { return vdtest::TLSPair(vdtest::TCPPair()); },
                                                          {.half_close = false})));

}  // namespace
}  // namespace vd::platform::tls
