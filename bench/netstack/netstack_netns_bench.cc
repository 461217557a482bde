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

#include "platform/context/context.h"
#include "proxymap/proxymap.h"
#include "types/netmap/netmap.h"
#include "vdtest/delaylink/delaylink.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wggo/wggo.h"
#include "wgengine/netstack/impl.h"

namespace vd::netstack {
namespace {

using platform::net::AddrPort;

// Only held by the glue: any distinct address stands for them.
template <class T>
T* Held() {
  static char b;
  return reinterpret_cast<T*>(&b);
}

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
    auto r = Impl::Create({n.log.Logf(), &n.tun(), n.engine.get(), Held<rozivodod::Conn>(), Held<vddial::Dialer>(),
                           nullptr, &pm});
    if (!r.ok()) return nullptr;
    netmap::NetworkMap nm;
    nm.SelfNode = n.Self();
    (*r)->Addresses().UpdateNetstackIPs(&nm);
    (*r)->ProcessLocalIPs = true;
    return std::move(*r);
  };
  a = make(ns.a, pmA);
  b = make(ns.b, pmB);
  if (!a || !b) return state.SkipWithError("cannot create the stacks");
  b->GetTCPHandlerForFlow = [&received](AddrPort, AddrPort) {
    TCPConnHandler h = [&received](std::unique_ptr<platform::net::Conn> c) {
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        auto r = c->Read(buf);
        received.fetch_add(static_cast<int64_t>(r.n), std::memory_order_relaxed);
        if (r.err) break;
      }
      (void)c->Close();  // the flow is over
    };
    return std::pair(h, true);
  };
  if (a->Start(nullptr) || b->Start(nullptr)) return state.SkipWithError("cannot start the stacks");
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
