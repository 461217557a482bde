// Whole nodes against the packaged ACME test authority: embedded node
// servers on the test control server, whose set-dns requests publish their
// TXT records in the authority's DNS fixture, and a TLS listener of the
// test's own that answers tls-alpn-01 from the backend's challenge
// certificates (no serve listener presents them yet). Skips without pebble.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "client/local/local.h"
#include "envknob/envknob.h"
#include "feature/acme/acme.h"
#include "feature/acme/cert.h"
#include "feature/acme/certstore.h"
#include "feature/acme/txtlookup.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "platform/net/dial.h"
#include "platform/tls/tls.h"
#include "util/clientmetric/clientmetric.h"
#include "vdnet/server.h"
#include "vdtest/acme/pebble.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testderp/server.h"
#include "vdtest/wait/wait_until.h"

namespace vd::feature::acme {
namespace {

using platform::Hour;
using platform::MutexLock;
using platform::Result;
using platform::Second;
namespace tls = platform::tls;

[[maybe_unused]] const int kOpenSSLFirst = OPENSSL_init_ssl(0, nullptr);

int64_t metric(std::string_view name) {
  for (clientmetric::Metric* m : *clientmetric::Default().Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  return 0;
}

// Answers tls-alpn-01 for whatever backend is set, as a serve listener on
// port 443 would.
class ALPNListener {
 public:
  ALPNListener() {
    Result<std::unique_ptr<platform::net::Listener>> raw = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!raw) platform::Fatal("listen: " + raw.error().Message());
    port = (*raw)->Addr().IPPort().Port();
    tls::Config cfg;
    cfg.get_protocol = [this](const tls::ClientHelloInfo& h) {
      std::shared_ptr<ipnlocal::LocalBackend> b = backend();
      return b ? b->getACMETLSALPNProto(&h).first : std::string();
    };
    cfg.get_certificate = [this](const tls::ClientHelloInfo& h) -> Result<tls::Certificate> {
      std::shared_ptr<ipnlocal::LocalBackend> b = backend();
      std::optional<tls::Certificate> c = b ? b->getACMETLSALPNCert(&h) : std::nullopt;
      if (!c) return platform::NewError("no certificate for " + h.server_name);
      return *c;
    };
    ln_ = tls::NewListener(std::move(*raw), cfg);
    t_ = std::thread([this] {
      for (;;) {
        Result<std::unique_ptr<platform::net::Conn>> c = ln_->Accept();
        if (!c) return;
        if (auto* tc = dynamic_cast<tls::Conn*>(c->get())) (void)tc->Handshake();
        (void)(*c)->Close();
        tls::ReleaseThreadState();
      }
    });
  }
  ~ALPNListener() { Stop(); }
  void Stop() {
    std::call_once(stopped_, [this] {
      (void)ln_->Close();
      t_.join();
    });
  }
  void Set(std::shared_ptr<ipnlocal::LocalBackend> b) {
    MutexLock lock(mu_);
    b_ = std::move(b);
  }
  std::shared_ptr<ipnlocal::LocalBackend> backend() {
    MutexLock lock(mu_);
    return b_;
  }
  int port = 0;

 private:
  platform::Mutex mu_;
  std::shared_ptr<ipnlocal::LocalBackend> b_ GUARDED_BY(mu_);
  std::unique_ptr<platform::net::Listener> ln_;
  std::thread t_;
  std::once_flag stopped_;
};

class PebbleNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag registered;
    std::call_once(registered, [] { Register(); });
    std::string why;
    pebble_ = vdtest::Pebble::Start({.tls_port = alpn_.port, .validity_seconds = 3600}, &why);
    if (!pebble_) GTEST_SKIP() << why;
    envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", pebble_->DirectoryURL());
    SetACMEExtraRootsPEM(pebble_->ListenerRootPEM());
    // dns-01's look-up of an existing record asks the fixture, not the machine's resolvers.
    SetACMEDNSServers({platform::net::MustParseAddrPort(pebble_->DNSAddr())});
    ASSERT_FALSE(relay_.Start());
    veldcfg::DERPMap dm = relay_.DERPMap(900);
    for (auto& [id, region] : dm.Regions) {
      for (auto& n : region->Nodes) n->InsecureForTests = true;
    }
    control_.SetDERPMap(dm);
    const veldcfg::UserID alice = control_.AddUser("alice");
    control_.AddAuthKey("key-node", alice);
    control_.OnSetDNS([this](const veldcfg::SetDNSRequest& r) {
      if (r.Type == "TXT") (void)pebble_->SetTXT(r.Name, r.Value);
    });
    ASSERT_FALSE(control_.Start());
  }
  void TearDown() override {
    alpn_.Set(nullptr);
    if (server_) (void)server_->Close();
    control_.Close();
    relay_.Close();
    SetACMEExtraRootsPEM("");
    SetACMEDNSServers({});
    envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "");
  }
  static platform::Context Deadline() {
    static std::vector<platform::CancelFunc> cancels;  // released with the process
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 120 * Second);
    cancels.push_back(cancel);
    return ctx;
  }
  // A node, Running, granted domains (and wildcards when asked).
  ipnlocal::LocalBackend& Up(const std::vector<std::string>& domains, bool wildcards = false) {
    if (server_) (void)server_->Close();
    server_ = std::make_unique<vdnet::Server>();
    server_->Dir = dir_.Path("node");
    server_->Hostname = "node";
    server_->ControlURL = control_.URL();
    server_->AuthKey = "key-node";
    server_->Logf = log_.Logf();
    server_->UserLogf = log_.Logf();
    server_->SystemDial = [](const platform::Context& ctx, const std::string& network, const std::string& addr) {
      return platform::net::Dial(ctx, network, addr);
    };
    Result<ipnstate::Status> st = server_->Up(Deadline());
    if (!st) ADD_FAILURE() << st.error().Message();
    const key::NodePublic k = st->Self->PublicKey;
    if (wildcards) control_.SetNodeCapMap(k, {{"dns-subdomain-resolve", {}}});
    control_.SetNodeCertDomains(k, domains);
    ipnlocal::LocalBackend& b = *server_->Backend();
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      auto nm = b.currentNode()->NetMap();
      return nm && nm->DNS.CertDomains.size() == domains.size() &&
             (!wildcards || nm->AllCaps.Contains("dns-subdomain-resolve"));
    }));
    alpn_.Set(server_->Backend());
    return b;
  }
  Result<ipnlocal::TLSCertKeyPair> Get(ipnlocal::LocalBackend& b, const std::string& domain,
                                       platform::Duration min_validity = platform::Duration()) {
    return b.GetCertPEMWithValidity(Deadline(), domain, min_validity);
  }
  std::vector<std::string> SetDNSNames() {
    std::vector<std::string> out;
    for (const auto& r : control_.SetDNSRequests()) out.push_back(r.Name);
    return out;
  }
  std::vector<std::string> LeafNames(const ipnlocal::TLSCertKeyPair& p) {
    Result<tls::CertificateInfo> leaf = parseCertificate(p);
    return leaf ? leaf->names : std::vector<std::string>{};
  }
  void AllowIngress(ipnlocal::LocalBackend& b, const std::vector<std::string>& hostports) {
    ipn::ServeConfig sc;
    for (const std::string& hp : hostports) sc.AllowDevivi[hp] = true;
    ASSERT_FALSE(server_->LocalClient().SetServeConfig(Deadline(), &sc));
    ASSERT_TRUE(vdtest::WaitUntil([&] { return b.HasDeviviForHostPort(hostports.front().substr(0, hostports.front().rfind(':')), 443); }));
  }

  ALPNListener alpn_;
  std::unique_ptr<vdtest::Pebble> pebble_;
  vdtest::TempDir dir_{"acme-pebble"};
  vdtest::LogLines log_;
  testderp::Server relay_;
  testcontrol::Control control_;
  std::unique_ptr<vdnet::Server> server_;
};

TEST_F(PebbleNodeTest, DNS01ForACertificateDomainAndAWildcard) {
  const std::string domain = "node.example.veldnet";
  ipnlocal::LocalBackend& b = Up({domain}, true);
  const int64_t start = metric("cert_acme_dns01_start"), ok = metric("cert_acme_dns01_success");
  Result<ipnlocal::TLSCertKeyPair> p = Get(b, domain);
  ASSERT_TRUE(p.ok()) << p.error().Message() << "\n" << log_.All() << pebble_->Output();
  EXPECT_FALSE(p->Cached);
  EXPECT_EQ(LeafNames(*p), std::vector<std::string>{domain});
  EXPECT_EQ(metric("cert_acme_dns01_start"), start + 1);
  EXPECT_EQ(metric("cert_acme_dns01_success"), ok + 1);
  EXPECT_EQ(SetDNSNames(), std::vector<std::string>{"_acme-challenge." + domain});
  // The chain and key are in "certs" under the state directory.
  const std::string certs = *certDir(b.VeldrosinVarRoot());
  EXPECT_EQ(std::filesystem::file_size(certs + "/" + domain + ".crt"), p->CertPEM.size());
  EXPECT_EQ(std::filesystem::file_size(certs + "/" + domain + ".key"), p->KeyPEM.size());
  EXPECT_TRUE(log_.Has("registered ACME account.")) << log_.All();
  // Asked again: the stored pair; the authority has no renewal information,
  // so the lifetime decides.
  Result<ipnlocal::TLSCertKeyPair> again = Get(b, domain);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Cached);
  EXPECT_TRUE(log_.Has("acme: ARI check failed: ")) << log_.All();
  EXPECT_TRUE(log_.Has("falling back to expiry-based check"));

  // The wildcard: both names in one certificate, one record name.
  Result<ipnlocal::TLSCertKeyPair> w = Get(b, "*." + domain);
  ASSERT_TRUE(w.ok()) << w.error().Message() << "\n" << log_.All();
  EXPECT_EQ(LeafNames(*w), (std::vector<std::string>{"*." + domain, domain}));
  for (const std::string& name : SetDNSNames()) EXPECT_EQ(name, "_acme-challenge." + domain);
  EXPECT_TRUE(std::filesystem::exists(certs + "/wildcard_." + domain + ".crt"));

  // A restart finds its account again. (The DNS fixture keeps every value
  // it was given: the old ones go first, as a name's record is replaced.)
  ASSERT_FALSE(pebble_->ClearTXT("_acme-challenge." + domain));
  log_.Take();
  ipnlocal::LocalBackend& b2 = Up({domain}, true);
  Result<ipnlocal::TLSCertKeyPair> renewed = Get(b2, domain, 2 * Hour);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_FALSE(renewed->Cached);
  EXPECT_TRUE(log_.Has("already had ACME account.")) << log_.All();
}

TEST_F(PebbleNodeTest, TLSALPN01ForIngressNames) {
  const std::string domain = "node.example.veldnet";
  ipnlocal::LocalBackend& b = Up({domain});
  AllowIngress(b, {"www.example.com:443", "www2.example.com:443", domain + ":443"});
  const int64_t alpn_ok = metric("cert_acme_tls_alpn01_success");

  // A bring-your-own name: tls-alpn-01 through the listener.
  Result<ipnlocal::TLSCertKeyPair> byo = Get(b, "www.example.com");
  ASSERT_TRUE(byo.ok()) << byo.error().Message() << "\n" << log_.All() << pebble_->Output();
  EXPECT_EQ(LeafNames(*byo), std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(metric("cert_acme_tls_alpn01_success"), alpn_ok + 1);
  EXPECT_TRUE(SetDNSNames().empty());

  // The certificate domain with ingress: dns-01 first, then renewed by
  // tls-alpn-01.
  Result<ipnlocal::TLSCertKeyPair> first = Get(b, domain);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(log_.Has("acme: using dns-01: no cached certificate for Devivi renewal")) << log_.All();
  EXPECT_EQ(SetDNSNames().size(), 1u);
  Result<ipnlocal::TLSCertKeyPair> renewed = Get(b, domain, 2 * Hour);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_NE(renewed->CertPEM, first->CertPEM);
  EXPECT_EQ(metric("cert_acme_tls_alpn01_success"), alpn_ok + 2);
  EXPECT_EQ(SetDNSNames().size(), 1u) << "no dns-01 for the renewal";

  // The listener gone: the renewal falls back to dns-01, and a BYO name
  // fails without trying dns-01. The authority may hand an account an
  // authorization it validated before, with nothing left to prove (pebble
  // does so now and then even when told never to), so the node starts
  // over with a new account, which holds no valid authorization.
  alpn_.Stop();
  std::filesystem::remove(*certDir(b.VeldrosinVarRoot()) + "/acme-account.key.pem");
  Result<ipnlocal::TLSCertKeyPair> fallback = Get(b, domain, 2 * Hour);
  ASSERT_TRUE(fallback.ok()) << fallback.error().Message() << "\n" << log_.All();
  EXPECT_TRUE(log_.Has("acme: tls-alpn-01 failed; falling back to dns-01: ")) << log_.All();
  EXPECT_EQ(SetDNSNames().size(), 2u);
  Result<ipnlocal::TLSCertKeyPair> byo2 = Get(b, "www2.example.com");
  ASSERT_FALSE(byo2.ok());
  EXPECT_EQ(SetDNSNames().size(), 2u) << "a BYO name has no other challenge";
}

}  // namespace
}  // namespace vd::feature::acme
