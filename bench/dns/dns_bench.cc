// The in-node resolver's local answers: one answer's cost on one core
// (target: at most 5 us, so at least 200,000 answers a second per core), and
// dnsperf against the loopback front end over UDP (target: at least 100,000
// answers a second), when dnsperf is installed. Also the parser's cost for a
// message whose names walk long chains of compression pointers.
#include <benchmark/benchmark.h>

#include <regex>
#include <string>

#include "../util/alloc_count.h"
#include "net/dns/manager.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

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

// dnsperf for a few seconds per run; its "Queries per second" is the
// counter answers_per_s.
void BM_Dnsperf(benchmark::State& state) {
  const std::string dnsperf = vdtest::FindTool("dnsperf");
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
  vdtest::TempDir dir("vd-dnsperf");
  std::string names;
  for (int i = 0; i < 1000; ++i) names += "peer" + std::to_string(i) + ".example A\n";
  const std::string path = dir.WriteFile("names", names);
  double qps = 0;
  for (auto _ : state) {
    const vdtest::ToolResult r = vdtest::RunTool({dnsperf, "-s", "127.0.0.1", "-p", std::to_string((*front)->Port()),
                                                  "-d", path, "-l", "3", "-c", "8", "-T", "4", "-q", "512"});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
      state.SkipWithError(("dnsperf said: " + r.out + r.err).c_str());
      break;
    }
    qps = std::stod(m[1]);
  }
  state.counters["answers_per_s"] = qps;
}
BENCHMARK(BM_Dnsperf)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 64 KiB message built to cost time: a record body holds a chain of
// compression pointers, each pointing at the one before it (the first at the
// question's name), and every following record is owned by a pointer to the
// chain's end, so reading its owner walks the whole chain. The argument is
// the chain's length: 8,000 fills a quarter of the message (and is refused
// at the first record that walks it); 126 is the longest that every record
// may still walk (with the owner's own pointer, 127 hops).
std::vector<uint8_t> PointerChainMessage(size_t chain) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});  // the question "a." at offset 12
  // The record holding the chain: owned by "a.", an unknown type.
  m.insert(m.end(), {0xc0, 12, 0xff, 0x00, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(chain * 2 >> 8),
                     static_cast<uint8_t>(chain * 2)});
  size_t prev = 12;
  for (size_t i = 0; i < chain; ++i) {
    const size_t here = m.size();
    m.push_back(static_cast<uint8_t>(0xc0 | prev >> 8));
    m.push_back(static_cast<uint8_t>(prev));
    prev = here;
  }
  size_t records = 1;
  while (m.size() + 12 <= 65535 && records < 65535) {
    m.insert(m.end(), {static_cast<uint8_t>(0xc0 | prev >> 8), static_cast<uint8_t>(prev), 0xff, 0x00, 0, 1, 0, 0, 0,
                       0, 0, 0});
    ++records;
  }
  m[6] = static_cast<uint8_t>(records >> 8);
  m[7] = static_cast<uint8_t>(records);
  return m;
}

void BM_ParsePointerChain(benchmark::State& state) {
  const std::vector<uint8_t> msg = PointerChainMessage(static_cast<size_t>(state.range(0)));
  dm::Parser p;
  size_t read = 0;
  for (auto _ : state) {
    if (!p.Start(msg).ok() || p.SkipAllQuestions()) std::abort();
    read = 0;
    for (;;) {
      platform::Result<dm::ResourceHeader> h = p.NextHeader(dm::Section::Answers);
      if (!h.ok() || p.SkipResource()) break;  // the end, or a name refused
      ++read;
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["records_read"] = static_cast<double>(read);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
}
BENCHMARK(BM_ParsePointerChain)->Arg(8000)->Arg(126)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vd::dns
