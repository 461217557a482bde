// The in-node resolver's local answers: one answer's cost on one core
// (target: at most 5 us, so at least 200,000 answers a second per core), the
// same through a serving thread's LocalAnswerer (no allocation), and dnsperf
// against the loopback front end over UDP beside unbound answering the same
// names from local data in the same run (target: at least unbound's rate),
// when dnsperf (and unbound) are installed. Also the parser's cost for a
// message whose names walk long chains of compression pointers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "../util/alloc_count.h"
#include "../util/dnsperf.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "types/dnstype/dnstype.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::dns {
namespace {

namespace dm = platform::dnsmessage;

// A manager with 1,000 hosts under the local domain "example." (or, with
// an upstream, no hosts and every name forwarded to it).
struct Node {
  explicit Node(std::string upstream = "") {
    Register();
    m = Manager::New(logger::DiscardLogf(), std::make_shared<noopManager>(), tracker, dialer, nullptr, nullptr, bus,
                     "windows");
    Config c;
    if (!upstream.empty()) {
      c.Routes[FQDN(".")] = {std::make_shared<dnstype::Resolver>(dnstype::Resolver{upstream, {}, false})};
      if (m->Set(c)) std::abort();
      return;
    }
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

// One serving thread's local answers through its LocalAnswerer, the front
// end's fast path: no lock and (A) no allocation per answer.
void BM_LocalAnswerer(benchmark::State& state) {
  Node node;
  const std::vector<uint8_t> q =
      Query(state.range(0) == 0 ? "peer517.example." : "nobody.example.", dm::Type::A);
  resolver::LocalAnswerer answerer(node.m->GetResolver());
  std::vector<uint8_t> out;
  if (answerer.Answer(q, "udp", out)) std::abort();  // warm: the buffer has grown
  bench::AllocCounter allocs(state);
  for (auto _ : state) {
    if (answerer.Answer(q, "udp", out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "A" : "NXDOMAIN");
}
BENCHMARK(BM_LocalAnswerer)->Arg(0)->Arg(1);

// dnsperf against the loopback front end and, in the same minute, against
// unbound answering the same names beside it, both serving with the
// argument's number of threads: two runs of 3 s each, taking turns.
// Counters: answers_per_s and lost (ours), unbound_answers_per_s and
// unbound_lost, vs_unbound (the ratio of the two rates), cpu_us_per_answer
// and unbound_cpu_us_per_answer (the server process's processor time over
// its answers), allocs_per_answer (every allocation of the process during
// our runs, over our answers). dnsperf itself takes several cores: where it
// is the limit, the rates meet and the processor time tells the servers
// apart.
void BM_Dnsperf(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string dnsperf = vdtest::FindTool("dnsperf");
  if (dnsperf.empty()) {
    state.SkipWithError("dnsperf is not installed");
    return;
  }
  Node node;
  auto front = vdtest::DNSFrontEnd::Start(node.m, threads);
  if (!front.ok()) {
    state.SkipWithError(front.error().Message().c_str());
    return;
  }
  vdtest::TempDir dir("vd-dnsperf");
  const std::string path = bench::WriteNames(dir);
  const std::string unbound = vdtest::FindTool("unbound");
  vdtest::ToolServer theirs;
  if (!unbound.empty()) {
    theirs = bench::StartUnbound(unbound, dir, threads);
    if (!theirs.tool) {
      state.SkipWithError("unbound did not start");
      return;
    }
  }
  constexpr int kRounds = 2;
  double ours_qps = 0, their_qps = 0, ours_cpu = 0, their_cpu = 0;
  int64_t ours_lost = 0, their_lost = 0, ours_answers = 0, their_answers = 0;
  uint64_t ours_allocs = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t before = bench::ProcessAllocations();
      const double cpu_before = vdtest::CPUSeconds(getpid());
      const bench::PerfRun ours = bench::Dnsperf(dnsperf, path, "127.0.0.1", (*front)->Port());
      ours_cpu += vdtest::CPUSeconds(getpid()) - cpu_before;
      ours_allocs += bench::ProcessAllocations() - before;
      if (!ours.err.empty()) {
        state.SkipWithError(ours.err.c_str());
        return;
      }
      ours_qps += ours.qps / kRounds;
      ours_lost += ours.lost;
      ours_answers += ours.completed;
      if (!theirs.tool) continue;
      const double their_before = vdtest::CPUSeconds(theirs.tool->pid());
      const bench::PerfRun other = bench::Dnsperf(dnsperf, path, "127.0.0.1", theirs.port);
      their_cpu += vdtest::CPUSeconds(theirs.tool->pid()) - their_before;
      if (!other.err.empty()) {
        state.SkipWithError(other.err.c_str());
        return;
      }
      their_qps += other.qps / kRounds;
      their_lost += other.lost;
      their_answers += other.completed;
    }
  }
  auto per_answer_us = [](double cpu, int64_t answers) { return answers > 0 ? cpu * 1e6 / answers : 0; };
  state.counters["answers_per_s"] = ours_qps;
  state.counters["lost"] = static_cast<double>(ours_lost);
  state.counters["allocs_per_answer"] =
      ours_answers > 0 ? static_cast<double>(ours_allocs) / static_cast<double>(ours_answers) : 0;
  state.counters["cpu_us_per_answer"] = per_answer_us(ours_cpu, ours_answers);
  if (theirs.tool) {
    state.counters["unbound_answers_per_s"] = their_qps;
    state.counters["unbound_lost"] = static_cast<double>(their_lost);
    state.counters["vs_unbound"] = their_qps > 0 ? ours_qps / their_qps : 0;
    state.counters["unbound_cpu_us_per_answer"] = per_answer_us(their_cpu, their_answers);
  } else {
    state.SetLabel("unbound is not installed: no comparison");
  }
}
BENCHMARK(BM_Dnsperf)->ArgName("threads")->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Forwarding: dnsperf through the front end, every name forwarded over UDP
// to unbound on loopback answering from local data, taking turns in the
// same run with dnsperf asking that unbound directly (two runs of 3 s
// each). Targets: at least half of unbound's own rate, and at least 20,000
// answers a second. Counters: answers_per_s and lost (through the front
// end), unbound_answers_per_s and unbound_lost (unbound asked directly),
// vs_unbound (the ratio of the two rates), cpu_us_per_answer (this
// process's processor time over the answers through the front end).
void BM_DnsperfForward(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string dnsperf = vdtest::FindTool("dnsperf");
  const std::string unbound = vdtest::FindTool("unbound");
  if (dnsperf.empty() || unbound.empty()) {
    state.SkipWithError("dnsperf or unbound is not installed");
    return;
  }
  vdtest::TempDir dir("vd-dnsperf-fwd");
  const std::string path = bench::WriteNames(dir);
  vdtest::ToolServer up = bench::StartUnbound(unbound, dir, threads);
  if (!up.tool) {
    state.SkipWithError("unbound did not start");
    return;
  }
  Node node("127.0.0.1:" + std::to_string(up.port));
  auto front = vdtest::DNSFrontEnd::Start(node.m, threads);
  if (!front.ok()) {
    state.SkipWithError(front.error().Message().c_str());
    return;
  }
  constexpr int kRounds = 2;
  double ours_qps = 0, their_qps = 0, ours_cpu = 0;
  int64_t ours_lost = 0, their_lost = 0, ours_answers = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (bool direct : {false, true}) {
        const double cpu_before = vdtest::CPUSeconds(getpid());
        const bench::PerfRun run = bench::Dnsperf(dnsperf, path, "127.0.0.1", direct ? up.port : (*front)->Port());
        if (!run.err.empty()) {
          state.SkipWithError(run.err.c_str());
          return;
        }
        (direct ? their_qps : ours_qps) += run.qps / kRounds;
        (direct ? their_lost : ours_lost) += run.lost;
        if (!direct) {
          ours_cpu += vdtest::CPUSeconds(getpid()) - cpu_before;
          ours_answers += run.completed;
        }
      }
    }
  }
  state.counters["cpu_us_per_answer"] = ours_answers > 0 ? ours_cpu * 1e6 / static_cast<double>(ours_answers) : 0;
  state.counters["answers_per_s"] = ours_qps;
  state.counters["lost"] = static_cast<double>(ours_lost);
  state.counters["unbound_answers_per_s"] = their_qps;
  state.counters["unbound_lost"] = static_cast<double>(their_lost);
  state.counters["vs_unbound"] = their_qps > 0 ? ours_qps / their_qps : 0;
}
BENCHMARK(BM_DnsperfForward)->ArgName("threads")->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
