// The in-node resolver's local answers: one answer's cost on one core
// (target: at most 5 us, so at least 200,000 answers a second per core), and
// dnsperf against the loopback front end over UDP (target: at least 100,000
// answers a second), when dnsperf is installed.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "../util/alloc_count.h"
#include "net/dns/manager.h"
#include "platform/dnsmessage/builder.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::dns {
namespace {

namespace dm = platform::dnsmessage;

// A manager with 1,000 hosts under the local domain "example.".
struct Node {
  Node() {
    Register();
    m = Manager::New(logger::DiscardLogf(), std::make_shared<noopManager>(), tracker, dialer, nullptr, nullptr, bus,
                     "windows");
    Config c;
    for (int i = 0; i < 1000; ++i) {
      c.Hosts[FQDN("peer" + std::to_string(i) + ".example.")] = {
          platform::net::Addr::From4({100, 64, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)})};
    }
    c.Routes[FQDN("example.")] = {};
    if (m->Set(c)) std::abort();
  }
  ~Node() {
    (void)m->Down();  // the benchmark is over
    bus->Close();
  }
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  std::shared_ptr<vddial::Dialer> dialer = vdtest::StaticNodeDialer();
  std::shared_ptr<Manager> m;
};

std::vector<uint8_t> Query(std::string_view name, dm::Type t) {
  dm::Header h;
  h.ID = 0x4242;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  if (b.StartQuestions() || b.AddQuestion({dm::Name::MustNew(name), t, dm::Class::INET})) std::abort();
  return *b.Finish();
}

void BM_LocalAnswer(benchmark::State& state) {
  Node node;
  const std::vector<uint8_t> q =
      Query(state.range(0) == 0 ? "peer517.example." : "17.2.64.100.in-addr.arpa.",
            state.range(0) == 0 ? dm::Type::A : dm::Type::PTR);
  const platform::Context ctx = platform::Background();
  bench::AllocCounter allocs(state);
  for (auto _ : state) {
    auto r = node.m->Query(ctx, q, "udp", {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "A" : "PTR");
}
BENCHMARK(BM_LocalAnswer)->Arg(0)->Arg(1);

std::string FindDnsperf() {
  for (const char* p : {"/usr/bin/dnsperf", "/usr/local/bin/dnsperf"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// dnsperf for a few seconds per run; its "Queries per second" is the
// counter answers_per_s.
void BM_Dnsperf(benchmark::State& state) {
  const std::string dnsperf = FindDnsperf();
  if (dnsperf.empty()) {
    state.SkipWithError("dnsperf is not installed");
    return;
  }
  Node node;
  auto front = vdtest::DNSFrontEnd::Start(node.m, 4);
  if (!front.ok()) {
    state.SkipWithError(front.error().Message().c_str());
    return;
  }
  char path[] = "/tmp/vd_dnsperf_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  {
    std::ofstream f(path);
    for (int i = 0; i < 1000; ++i) f << "peer" << i << ".example A\n";
  }
  double qps = 0;
  for (auto _ : state) {
    const std::string cmd = dnsperf + " -s 127.0.0.1 -p " + std::to_string((*front)->Port()) + " -d " + path +
                            " -l 3 -c 8 -T 4 -q 512 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p != nullptr) pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
      state.SkipWithError(("dnsperf said: " + out).c_str());
      break;
    }
    qps = std::stod(m[1]);
  }
  unlink(path);
  state.counters["answers_per_s"] = qps;
}
BENCHMARK(BM_Dnsperf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace vd::dns
