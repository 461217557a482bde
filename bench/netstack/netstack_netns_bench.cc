// Throughput of one TCP flow between two network namespaces, side by side:
//   BM_StacksOverEngines  between two nodes' userspace stacks, each node a
//                         packet engine with its real WireGuard device and
//                         peer transport: the stacks hooked into the
//                         engines' TUN wrappers carry the flow end to end,
//                         with no kernel TCP;
//   BM_WireGuardGo        kernel TCP (iperf3) through Debian's wireguard-go,
//                         with the system's congestion control (named in
//                         the label) and with CUBIC, the stacks' own;
//   BM_BareVeth           kernel TCP (iperf3) over the veth pair itself, no
//                         tunnel: what the machine's own stack does.
// And DNS through a node's stack: BM_DnsperfThroughStack (see there).
// The arguments are the round trip between the namespaces in milliseconds
// (0 is a veth pair, the others taps joined by vde2's wirefilter) and the
// share of the link's packets toward the receiver that are lost, in tenths
// of a percent: nftables in the receiver's namespace drops that share of the
// tunnel's datagrams at random (numgen random), one by one, beside whatever
// the link loses itself. Each flow runs for VD_IPERF_SECONDS seconds (5 by
// default) and reports "Gbit/s" received; the stacks' flow also reports
// what the sender dropped and how its TCP recovered from losses on the way
// (retransmissions, recoveries, time-outs, tail loss probes) and the CPU
// time both nodes spent per Gbit (cpu_s_per_Gbit). Root
// only; skips with its reason elsewhere. While a delayed link runs, the
// system's default socket buffers are raised for both flows alike, so that
// the link delays and does not drop on its own (see
// vdtest::LargeSocketDefaults).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "../util/dnsperf.h"
#include "net/dns/manager.h"
#include "platform/context/context.h"
#include "proxymap/proxymap.h"
#include "types/netmap/netmap.h"
#include "vdtest/delaylink/delaylink.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wggo/wggo.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/manager_dns.h"

namespace vd::netstack {
namespace {

using platform::net::AddrPort;

constexpr uint16_t kPort = 5201;

int seconds() {
  const char* s = std::getenv("VD_IPERF_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

// The CPU time of every thread of the process so far, user and system.
double ProcessCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

platform::Duration roundTrip(const benchmark::State& state) { return state.range(0) * platform::Millisecond; }

// Loses the given share (in tenths of a percent) of the datagrams that
// reach namespace to from namespace from: nftables in to drops that share of
// the UDP datagrams arriving from outside it, at random. The link's sending
// end in from takes single datagrams (gso_max_segs 1): a veth pair passes a
// socket's batch of datagrams on as one packet, which nftables would lose
// whole. Empty, or what failed.
std::string LoseDatagrams(const std::string& from, const std::string& to, int64_t permille) {
  if (permille == 0) return "";
  // The link is the interface with the 10.x underlay address.
  vdtest::ToolResult addrs = vdtest::RunTool({"ip", "-n", from, "-o", "-4", "addr", "show"});
  std::string link;
  for (size_t at = 0; at < addrs.out.size();) {
    size_t end = addrs.out.find('\n', at);
    if (end == std::string::npos) end = addrs.out.size();
    const std::string line = addrs.out.substr(at, end - at);
    at = end + 1;
    char name[64];
    if (line.find(" inet 10.") != std::string::npos && std::sscanf(line.c_str(), "%*d: %63s", name) == 1) link = name;
  }
  if (link.empty()) return "no link in " + from + ": " + addrs.out;
  std::vector<std::vector<std::string>> cmds = {
      {"ip", "-n", from, "link", "set", "dev", link, "gso_max_segs", "1"},
      {"ip", "netns", "exec", to, "nft", "add", "table", "inet", "vdloss"},
      {"ip", "netns", "exec", to, "nft", "add", "chain", "inet", "vdloss", "input",
       "{ type filter hook input priority -300 ; policy accept ; }"},
      {"ip", "netns", "exec", to, "nft", "add", "rule", "inet", "vdloss", "input", "iifname", "!=", "lo", "meta",
       "l4proto", "udp", "numgen", "random", "mod", "1000", "<", std::to_string(permille), "drop"}};
  for (const auto& cmd : cmds) {
    vdtest::ToolResult r = vdtest::RunTool(cmd);
    if (r.exit_code != 0) return cmd[0] + " failed: " + r.out + r.err;
  }
  return "";
}

// For a delayed link, the raised socket defaults; skips without them.
std::unique_ptr<vdtest::LargeSocketDefaults> LosslessDelay(benchmark::State& state) {
  if (state.range(0) == 0) return nullptr;
  auto d = std::make_unique<vdtest::LargeSocketDefaults>();
  if (!d->error().empty()) state.SkipWithError(d->error().c_str());
  return d;
}

void BM_StacksOverEngines(benchmark::State& state) {
  const auto defaults = LosslessDelay(state);
  if (state.error_occurred()) return;
  proxymap::Mapper pmA, pmB;
  std::unique_ptr<Impl> a, b;
  std::atomic<int64_t> received{0};
  vdtest::EngineNamespaces::Options o;
  o.tag = "vdsb";
  o.net = 95;
  o.roundTrip = roundTrip(state);
  vdtest::EngineNamespaces ns(o);
  // The stacks close before the engines whose wrappers call them, and go
  // after them.
  struct CloseFirst {
    std::unique_ptr<Impl>& a;
    std::unique_ptr<Impl>& b;
    ~CloseFirst() {
      for (auto* s : {&a, &b}) {
        if (*s) (void)(*s)->Close();  // closing returns no error
      }
    }
  } close_first{a, b};
  if (std::string why = ns.CannotRun(); !why.empty()) return state.SkipWithError(why.c_str());
  if (ns.Start()) return state.SkipWithError("cannot start the engines");
  auto make = [](vdtest::EngineNode& n, proxymap::Mapper& pm) -> std::unique_ptr<Impl> {
    CreateArgs args = vdtest::StackArgs(n, pm, nullptr);
    args.ProcessLocalIPs = true;
    auto r = Impl::Create(std::move(args));
    if (!r.ok()) return nullptr;
    netmap::NetworkMap nm;
    nm.SelfNode = n.Self();
    (*r)->Addresses().UpdateNetstackIPs(&nm);
    return std::move(*r);
  };
  a = make(ns.a, pmA);
  b = make(ns.b, pmB);
  if (!a || !b) return state.SkipWithError("cannot create the stacks");
  auto backend_b = std::make_shared<Backend>();
  backend_b->TCPHandlerForFlow = [&received](AddrPort, AddrPort) {
    TCPFlow flow;
    flow.handler = [&received](std::unique_ptr<platform::net::Conn> c) {
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        auto r = c->Read(buf);
        received.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
        if (r.err) break;
      }
      (void)c->Close();  // the flow is over
    };
    return flow;
  };
  if (a->Start(nullptr) || b->Start(backend_b)) return state.SkipWithError("cannot start the stacks");
  if (ns.Connect()) return state.SkipWithError("the engines do not reach each other");
  if (std::string err = LoseDatagrams(ns.a.ns, ns.b.ns, state.range(1)); !err.empty()) return state.SkipWithError(err.c_str());
  auto c = a->DialContextTCPWithBind(platform::Background(), ns.a.ip, AddrPort(ns.b.ip, kPort));
  if (!c.ok()) return state.SkipWithError(("cannot connect: " + c.error().Message()).c_str());
  std::vector<uint8_t> chunk(256 << 10, 0x5a);
  const platform::Duration run = seconds() * platform::Second;
  for (auto _ : state) {
    const platform::Time start = platform::Time::Now(), end = start.Add(run);
    const int64_t before = received.load();
    const double cpu_before = ProcessCPUSeconds();
    // A flow that stops moving ends the run at its write deadline.
    if ((*c)->SetWriteDeadline(end.Add(5 * platform::Second))) return state.SkipWithError("cannot set a deadline");
    while (platform::Time::Now().Before(end)) {
      if ((*c)->Write(chunk).err) return state.SkipWithError("the flow stalled or failed");
    }
    const double elapsed = platform::Time::Now().Sub(start).Seconds();
    const double gbit = static_cast<double>(received.load() - before) * 8 / 1e9;
    state.counters["Gbit/s"] = gbit / elapsed;
    // Both nodes' threads (the process's whole CPU time, user and system)
    // per Gbit carried: what the flow costs, apart from how much of the
    // machine it got.
    state.counters["cpu_s_per_Gbit"] = gbit > 0 ? (ProcessCPUSeconds() - cpu_before) / gbit : 0;
  }
  // Packets the sender's stack lost to a full queue toward WireGuard, and
  // the receiver's inbound queue; how the sender's TCP recovered from what
  // was lost on the way.
  state.counters["queue_full_drops"] = static_cast<double>(a->Link().QueueFullDropped(OutboundQueue::ToWireGuard));
  state.counters["held_back"] = static_cast<double>(a->Link().HeldBack(OutboundQueue::ToWireGuard));
  state.counters["inbound_drops"] = static_cast<double>(b->Stack().GetStats().DroppedInboundQueueFull);
  const platform::netstack::Stats sent = a->Stack().GetStats();
  state.counters["segments"] = static_cast<double>(sent.TCPSegmentsSent);
  state.counters["retransmitted"] = static_cast<double>(sent.TCPSegmentsRetransmitted);
  state.counters["fast_retransmits"] = static_cast<double>(sent.TCPFastRetransmits);
  state.counters["timeouts"] = static_cast<double>(sent.TCPRetransmissionTimeouts);
  state.counters["probes"] = static_cast<double>(sent.TCPLossProbes);
  (void)(*c)->Close();  // the receiver's read ends
}
BENCHMARK(BM_StacksOverEngines)
    ->ArgNames({"rtt_ms", "loss_permille"})
    ->ArgsProduct({{0, 10, 30}, {0, 1, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// DNS forwarding on the real path: dnsperf in node a's namespace asks
// 100.100.100.100 (routed into a's TUN interface) over 64 sockets, so the
// stack's DNS service serves 64 flows, each one task asking the DNS manager
// one query at a time; the manager forwards every name to unbound on the
// test process's loopback. Taking turns in the same run (two runs of 3 s
// each), dnsperf asks that unbound directly, over as many sockets. Counters:
// answers_per_s and lost (through the stack), unbound_answers_per_s and
// unbound_lost, vs_unbound (the ratio of the two rates), cpu_us_per_answer
// (this process's processor time, both nodes', over the answers through the
// stack). Root only, with dnsperf and unbound.
void BM_DnsperfThroughStack(benchmark::State& state) {
  constexpr int kClients = 64;
  const std::string dnsperf = vdtest::FindTool("dnsperf");
  const std::string unbound = vdtest::FindTool("unbound");
  if (dnsperf.empty() || unbound.empty()) return state.SkipWithError("dnsperf or unbound is not installed");
  // Made first, gone last: the stack outlives the engine whose wrapper
  // calls it, and is closed before that engine; the manager after it.
  std::shared_ptr<eventbus::Bus> bus = eventbus::New();
  std::shared_ptr<dns::Manager> manager;
  std::unique_ptr<netstack::ManagerDNS> service;
  proxymap::Mapper pm;
  std::unique_ptr<Impl> stack;
  vdtest::EngineNamespaces::Options o;
  o.tag = "vdnp";
  o.net = 96;
  o.linuxTUN = true;
  vdtest::EngineNamespaces ns(o);
  struct CloseFirst {
    std::unique_ptr<Impl>& stack;
    std::shared_ptr<dns::Manager>& m;
    std::shared_ptr<eventbus::Bus>& bus;
    ~CloseFirst() {
      if (stack) (void)stack->Close();  // closing returns no error
      if (m) (void)m->Down();           // the benchmark is over
      bus->Close();
    }
  } close_first{stack, manager, bus};
  if (std::string why = ns.CannotRun(); !why.empty()) return state.SkipWithError(why.c_str());
  if (ns.Start()) return state.SkipWithError("cannot start the engines");
  vdtest::TempDir dir("vd-dnsperf-stack");
  const std::string names = bench::WriteNames(dir);
  vdtest::ToolServer up = bench::StartUnbound(unbound, dir, 4);
  if (!up.tool) return state.SkipWithError("unbound did not start");

  dns::Register();
  manager = dns::Manager::New(logger::DiscardLogf(), std::make_shared<dns::noopManager>(), health::NewTracker(bus),
                              vdtest::StaticNodeDialer(), nullptr, nullptr, bus, "linux");
  dns::Config cfg;
  cfg.Routes[dns::FQDN(".")] = {
      std::make_shared<dnstype::Resolver>(dnstype::Resolver{"127.0.0.1:" + std::to_string(up.port), {}, false})};
  if (manager->Set(cfg)) return state.SkipWithError("cannot configure the DNS manager");
  service = std::make_unique<netstack::ManagerDNS>(manager);
  auto r = Impl::Create(vdtest::StackArgs(ns.a, pm, service.get()));
  if (!r.ok()) return state.SkipWithError("cannot create the stack");
  stack = std::move(*r);
  netmap::NetworkMap nm;
  nm.SelfNode = ns.a.Self();
  stack->Addresses().UpdateNetstackIPs(&nm);
  if (stack->Start(nullptr)) return state.SkipWithError("cannot start the stack");
  if (ns.Connect()) return state.SkipWithError("the engines do not reach each other");
  if (ns.a.Exec({"ip", "route", "add", "100.100.100.100/32", "dev", ns.a.tunName}).exit_code != 0) {
    return state.SkipWithError("cannot route the service address into the TUN interface");
  }

  constexpr int kRounds = 2;
  double ours_qps = 0, their_qps = 0, ours_cpu = 0;
  int64_t ours_lost = 0, their_lost = 0, ours_answers = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (bool direct : {false, true}) {
        const double cpu_before = ProcessCPUSeconds();
        const bench::PerfRun run =
            direct ? bench::Dnsperf(dnsperf, names, "127.0.0.1", up.port, kClients)
                   : bench::Dnsperf(dnsperf, names, "100.100.100.100", 53, kClients, {"ip", "netns", "exec", ns.a.ns});
        if (!run.err.empty()) return state.SkipWithError(run.err.c_str());
        (direct ? their_qps : ours_qps) += run.qps / kRounds;
        (direct ? their_lost : ours_lost) += run.lost;
        if (!direct) {
          ours_cpu += ProcessCPUSeconds() - cpu_before;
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
BENCHMARK(BM_DnsperfThroughStack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// cc: the sender's congestion control (nullptr: the system's, which the
// label names).
void BM_WireGuardGo(benchmark::State& state, const char* cc) {
  if (std::string why = vdtest::MissingForNamespaces({"iperf3", "ss", "wireguard-go", "wg"}); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  const auto defaults = LosslessDelay(state);
  if (state.error_occurred()) return;
  vdtest::WireGuardGoPair p({.roundTrip = roundTrip(state)});
  if (std::string err = p.Start(); !err.empty()) return state.SkipWithError(err.c_str());
  if (std::string err = LoseDatagrams(p.NS('a'), p.NS('b'), state.range(1)); !err.empty()) return state.SkipWithError(err.c_str());
  std::vector<std::string> args;
  if (cc != nullptr) {
    args = {"-C", cc};
    state.SetLabel(cc);
  } else {
    vdtest::ToolResult r = vdtest::RunTool({"ip", "netns", "exec", p.NS('a'), "sysctl", "-n", "net.ipv4.tcp_congestion_control"});
    state.SetLabel(r.out.substr(0, r.out.find('\n')));
  }
  for (auto _ : state) {
    auto [bps, err] = vdtest::Iperf3(p.NS('a'), p.NS('b'), "100.64.0.2", seconds(), args);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK_CAPTURE(BM_WireGuardGo, system, nullptr)
    ->ArgNames({"rtt_ms", "loss_permille"})
    ->ArgsProduct({{0, 10, 30}, {0, 1, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WireGuardGo, cubic, "cubic")
    ->ArgNames({"rtt_ms", "loss_permille"})
    ->ArgsProduct({{0, 10, 30}, {0, 1, 10}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_BareVeth(benchmark::State& state) {
  if (std::string why = vdtest::MissingForNamespaces({"iperf3", "ss", "wireguard-go", "wg"}); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  // The pair's link addresses, under its tunnel: 10.<net>.0.0/24.
  vdtest::WireGuardGoPair p;
  if (std::string err = p.Start(); !err.empty()) return state.SkipWithError(err.c_str());
  for (auto _ : state) {
    auto [bps, err] = vdtest::Iperf3(p.NS('a'), p.NS('b'), "10.95.0.2", seconds());
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK(BM_BareVeth)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vd::netstack
