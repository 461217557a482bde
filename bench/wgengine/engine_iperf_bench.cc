// Single-flow TCP throughput between two network namespaces joined by a
// veth pair, iperf3 from one to the other through a tunnel, with the same
// implementation at both ends:
//   BM_EnginesOverLinuxTUN  two packet engines (real WireGuard devices and
//                           peer transports) over real Linux TUN interfaces;
//   BM_WireGuardGo          Debian's wireguard-go configured with wg.
// Both tunnels carry the node's default MTU (1280). Each runs iperf3 for
// VD_IPERF_SECONDS seconds (5 by default) and reports "Gbit/s". Root only;
// without root, or without iperf3, wireguard-go or wg, a benchmark skips
// with its reason.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace {

using namespace vd;
using platform::Sprintf;

constexpr int kMTU = 1280;

int seconds() {
  const char* s = std::getenv("VD_IPERF_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

std::string missing(std::initializer_list<const char*> tools) {
  if (std::string why = vdtest::CannotMakeNamespaces(); !why.empty()) return why;
  for (const char* t : tools) {
    if (vdtest::FindTool(t).empty()) return std::string(t) + " is not installed (scripts/deps test)";
  }
  return "";
}

// The number after "bits_per_second" in the "sum_received" record of
// iperf3's JSON report; 0 when absent.
double receivedBitsPerSecond(const std::string& json) {
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return 0;
  const size_t key = json.find("\"bits_per_second\"", sum);
  if (key == std::string::npos) return 0;
  const size_t colon = json.find(':', key);
  return colon == std::string::npos ? 0 : std::strtod(json.c_str() + colon + 1, nullptr);
}

// iperf3 from namespace `from` to server address `to` in namespace `at`:
// bits per second received, or an error text.
std::pair<double, std::string> iperf(const std::string& from, const std::string& at, const std::string& to) {
  vdtest::BackgroundTool server({"ip", "netns", "exec", at, "iperf3", "-s", "-1", "-B", to});
  for (int i = 0; i < 100; i++) {
    vdtest::ToolResult ss = vdtest::RunTool({"ip", "netns", "exec", at, "ss", "-ltn"});
    if (ss.out.find(to + ":5201") != std::string::npos) break;
    usleep(50 * 1000);  // polling an outside program; nothing to wait on
  }
  vdtest::ToolResult c = vdtest::RunTool(
      {"ip", "netns", "exec", from, "iperf3", "-c", to, "-t", std::to_string(seconds()), "-J"}, "",
      (seconds() + 20) * platform::Second);
  const double bps = receivedBitsPerSecond(c.out);
  if (c.exit_code != 0 || bps <= 0) return {0, Sprintf("iperf3 exited %d: %s%s", c.exit_code, c.out, c.err)};
  return {bps, ""};
}

void BM_EnginesOverLinuxTUN(benchmark::State& state) {
  if (std::string why = missing({"iperf3", "ss"}); !why.empty()) return state.SkipWithError(why.c_str());
  vdtest::EngineNamespaces::Options o;
  o.linuxTUN = true;
  o.tunMTU = kMTU;
  o.tag = "vdbe";
  o.net = 94;
  vdtest::EngineNamespaces ns(o);
  if (platform::Error err = ns.Start()) return state.SkipWithError(err.String().c_str());
  if (platform::Error err = ns.Connect()) return state.SkipWithError(err.String().c_str());
  for (auto _ : state) {
    auto [bps, err] = iperf(ns.a.ns, ns.b.ns, ns.b.ip.String());
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK(BM_EnginesOverLinuxTUN)->Iterations(1)->Unit(benchmark::kSecond);

// Two namespaces over a veth pair, each running wireguard-go with the
// other as its one peer, addresses 100.64.0.1 and .2 on the tunnel.
class wireGuardGoPair {
 public:
  wireGuardGoPair() : prefix_(Sprintf("vdbg%d", getpid())) {}
  ~wireGuardGoPair() {
    daemons_.clear();
    for (const std::string& ns : made_) (void)vdtest::RunTool({"ip", "netns", "del", ns});
  }
  std::string NS(char side) const { return prefix_ + side; }

  std::string Start() {
    for (char s : {'a', 'b'}) {
      if (std::string e = run({"ip", "netns", "add", NS(s)}); !e.empty()) return e;
      made_.push_back(NS(s));
      if (std::string e = run({"ip", "-n", NS(s), "link", "set", "lo", "up"}); !e.empty()) return e;
    }
    if (std::string e = run({"ip", "link", "add", prefix_ + "va", "netns", NS('a'), "type", "veth", "peer", "name",
                             prefix_ + "vb", "netns", NS('b')});
        !e.empty()) {
      return e;
    }
    std::string key[2], pub[2];
    for (int i = 0; i < 2; i++) {
      key[i] = dir_.WriteFile(Sprintf("%d.key", i), vdtest::RunTool({"wg", "genkey"}).out);
      pub[i] = vdtest::RunTool({"wg", "pubkey"}, dir_.ReadFile(Sprintf("%d.key", i))).out;
      while (!pub[i].empty() && pub[i].back() == '\n') pub[i].pop_back();
      if (pub[i].empty()) return "wg genkey / pubkey failed";
    }
    for (int i = 0; i < 2; i++) {
      const char s = "ab"[i];
      const std::string dev = prefix_ + "w" + s, link = prefix_ + "v" + s;
      if (std::string e = run({"ip", "-n", NS(s), "-batch", "-"},
                              Sprintf("addr add 10.95.0.%d/24 dev %s\nlink set %s up\n", i + 1, link, link));
          !e.empty()) {
        return e;
      }
      daemons_.push_back(std::make_unique<vdtest::BackgroundTool>(
          std::vector<std::string>{"ip", "netns", "exec", NS(s), "env", "LOG_LEVEL=error", "wireguard-go", "-f", dev}));
      const std::string sock = "/var/run/wireguard/" + dev + ".sock";
      for (int t = 0; t < 100 && access(sock.c_str(), F_OK) != 0; t++) usleep(50 * 1000);  // an outside program
      if (std::string e = run({"ip", "netns", "exec", NS(s), "wg", "set", dev, "listen-port", std::to_string(51820 + i),
                               "private-key", key[i], "peer", pub[1 - i], "endpoint",
                               Sprintf("10.95.0.%d:%d", 2 - i, 51820 + (1 - i)), "allowed-ips",
                               Sprintf("100.64.0.%d/32", 2 - i)});
          !e.empty()) {
        return e + daemons_.back()->Output();
      }
      if (std::string e = run({"ip", "-n", NS(s), "-batch", "-"},
                              Sprintf("addr add 100.64.0.%d/24 dev %s\nlink set %s mtu %d up\n", i + 1, dev, dev, kMTU));
          !e.empty()) {
        return e;
      }
    }
    return "";
  }

 private:
  static std::string run(const std::vector<std::string>& argv, const std::string& input = "") {
    vdtest::ToolResult r = vdtest::RunTool(argv, input, 20 * platform::Second);
    if (r.exit_code == 0) return "";
    return Sprintf("%s exited %d: %s%s", argv[0], r.exit_code, r.out, r.err);
  }

  const std::string prefix_;
  vdtest::TempDir dir_{"vd-wggo-bench"};
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<vdtest::BackgroundTool>> daemons_;
};

void BM_WireGuardGo(benchmark::State& state) {
  if (std::string why = missing({"iperf3", "ss", "wireguard-go", "wg"}); !why.empty()) {
    return state.SkipWithError(why.c_str());
  }
  wireGuardGoPair p;
  if (std::string err = p.Start(); !err.empty()) return state.SkipWithError(err.c_str());
  for (auto _ : state) {
    auto [bps, err] = iperf(p.NS('a'), p.NS('b'), "100.64.0.2");
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.counters["Gbit/s"] = bps / 1e9;
  }
}
BENCHMARK(BM_WireGuardGo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
