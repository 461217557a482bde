// A stored certificate's answer: the files read, the pair parsed and its
// chain verified (the machine's roots are loaded once per process), and the
// renewal question answered from the cached renewal time; the goal is at
// most 1 ms per answer.
#include <benchmark/benchmark.h>

#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "feature/acme/cert.h"
#include "feature/acme/certstore.h"
#include "util/eventbus/eventbus.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::feature::acme {
namespace {

using platform::Hour;
using platform::Time;

constexpr std::string_view kDomain = "node.example.veldnet";

// The backend as the extension sees it: a map granting kDomain and a
// certificate folder; nothing else is asked on this road.
class benchBackend final : public certBackend {
 public:
  explicit benchBackend(std::string dir) : dir_(std::move(dir)) {
    auto m = std::make_shared<netmap::NetworkMap>();
    m->DNS.CertDomains.push_back(std::string(kDomain));
    nm_ = m;
  }
  const vdtime::Clock& Clock() const override { return clock_; }
  logger::Logf Logf() const override { return logger::DiscardLogf(); }
  health::Tracker Health() const override { return {}; }
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override { return nm_; }
  bool HasDeviviForHostPort(const std::string&, uint16_t) override { return false; }
  platform::Error SetDNS(const platform::Context&, const std::string&, const std::string&) override {
    return platform::NewError("not in a benchmark");
  }
  platform::Result<std::vector<std::string>> LookupTXT(const platform::Context&, const std::string&) override {
    return platform::NewError("not in a benchmark");
  }
  platform::Result<std::unique_ptr<certStore>> CertStore() override {
    return std::unique_ptr<certStore>(std::make_unique<certFileStore>(dir_));
  }
  ipn::ServeConfigView ServeConfig() override { return {}; }

 private:
  vdtime::StdClock clock_;
  std::string dir_;
  std::shared_ptr<const netmap::NetworkMap> nm_;
};

struct Setup {
  Setup() {
    // The test authority's chains verify while a test directory is named.
    envknob::Setenv("VD_DEBUG_ACME_DIRECTORY_URL", "https://127.0.0.1:14000/dir");
    const Time now = Time::Now();
    vdtest::Issued c = ca.Issue({std::string(kDomain)}, now.Add(-Hour), now.Add(90 * 24 * Hour));
    // The key as issuance stores it: one SEC 1 block.
    platform::Result<platform::crypto::SigningKey> key = platform::crypto::ParsePrivateKeyPEM(c.key_pem);
    platform::Result<std::string> key_pem = key ? encodeECDSAKey(*key) : key.error();
    if (!key_pem || certFileStore(dir.path()).WriteTLSCertAndKey(std::string(kDomain), c.cert_pem, *key_pem)) {
      std::abort();
    }
  }
  vdtest::TestCA ca;
  vdtest::TempDir dir{"acme-bench"};
};

Setup& shared() {
  static Setup* s = new Setup();
  return *s;
}

void BM_ReadStoredPair(benchmark::State& state) {
  certFileStore cs(shared().dir.path());
  for (auto _ : state) {
    platform::Result<TLSCertKeyPair> p = getCertPEMCached(cs, std::string(kDomain), Time::Now());
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ReadStoredPair)->Unit(benchmark::kMicrosecond);

void BM_StoredCertificateAnswer(benchmark::State& state) {
  benchBackend b(shared().dir.path());
  extension ext(logger::DiscardLogf(), &b, [](certStore&) -> platform::Result<std::unique_ptr<acmeAPI>> {
    return platform::NewError("no authority in a benchmark: the renewal time comes from the lifetime");
  });
  const platform::Context ctx = platform::Background();
  for (auto _ : state) {
    platform::Result<TLSCertKeyPair> p = ext.getCertPEMWithValidity(ctx, std::string(kDomain), platform::Duration());
    if (!p || !p->Cached) {
      state.SkipWithError(p ? "issued instead of read" : p.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_StoredCertificateAnswer)->Unit(benchmark::kMicrosecond);

// The steps of a read, each alone, to see where its time goes.
void BM_ReadSteps(benchmark::State& state) {
  certFileStore cs(shared().dir.path());
  const std::string cert = shared().dir.ReadFile(std::string(kDomain) + ".crt");
  const std::string key = shared().dir.ReadFile(std::string(kDomain) + ".key");  // SEC 1
  platform::Result<platform::tls::Certificate> c = platform::tls::Certificate::FromPEM(cert, key);
  const std::string leaf = c->Chain().front();
  platform::tls::VerifyOptions opts;
  opts.dns_name = std::string(kDomain);
  opts.intermediates = {c->Chain().begin() + 1, c->Chain().end()};
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(platform::tls::Certificate::FromPEM(cert, key)); break;
      case 1: benchmark::DoNotOptimize(platform::tls::VerifyChain(leaf, opts)); break;
      case 2: {
        platform::tls::VerifyOptions baked = opts;
        baked.roots = &bakedroots::Get();
        benchmark::DoNotOptimize(platform::tls::VerifyChain(leaf, baked));
        break;
      }
      case 3: benchmark::DoNotOptimize(platform::tls::ParseCertificateInfo(leaf)); break;
      default: benchmark::DoNotOptimize(platform::tls::VerifyHostname(leaf, std::string(kDomain))); break;
    }
  }
}
BENCHMARK(BM_ReadSteps)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd::feature::acme
