#include "dnsperf.h"

#include <regex>

namespace vd::bench {

PerfRun Dnsperf(const std::string& dnsperf, const std::string& names, const std::string& server, int port,
                int clients, const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {dnsperf, std::string("-s"), server, std::string("-p"), std::to_string(port),
                               std::string("-d"), names, std::string("-l"), std::string("3"), std::string("-c"),
                               std::to_string(clients), std::string("-T"), std::string("4"), std::string("-q"),
                               std::string("512")}) {
    argv.push_back(a);
  }
  const vdtest::ToolResult r = vdtest::RunTool(argv);
  PerfRun out;
  std::smatch qps, completed, lost;
  if (!std::regex_search(r.out, qps, std::regex(R"(Queries per second:\s+([0-9.]+))")) ||
      !std::regex_search(r.out, completed, std::regex(R"(Queries completed:\s+([0-9]+))")) ||
      !std::regex_search(r.out, lost, std::regex(R"(Queries lost:\s+([0-9]+))"))) {
    out.err = "dnsperf said: " + r.out + r.err;
    return out;
  }
  out.qps = std::stod(qps[1]);
  out.completed = std::stoll(completed[1]);
  out.lost = std::stoll(lost[1]);
  return out;
}

std::string WriteNames(const vdtest::TempDir& dir) {
  std::string names;
  for (int i = 0; i < 1000; ++i) names += "peer" + std::to_string(i) + ".example A\n";
  return dir.WriteFile("names", names);
}

vdtest::ToolServer StartUnbound(const std::string& unbound, const vdtest::TempDir& dir, int threads) {
  return vdtest::StartToolServer({vdtest::PortUse::kTCPAndUDP}, [&](const std::vector<int>& ports) {
    const int port = ports[0];
    std::string conf = "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(port) +
                       "\n  do-ip6: no\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
                       "  verbosity: 0\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n  directory: \"" +
                       dir.path() + "\"\n  num-threads: " + std::to_string(threads) +
                       "\n  so-reuseport: yes\n  so-rcvbuf: 4m\n  access-control: 127.0.0.0/8 allow\n"
                       "  module-config: \"iterator\"\n  local-zone: \"example.\" static\n";
    for (int i = 0; i < 1000; ++i) {
      conf += "  local-data: \"peer" + std::to_string(i) + ".example. IN A 100.64." + std::to_string(i >> 8) + "." +
              std::to_string(i & 255) + "\"\n";
    }
    conf += "remote-control:\n  control-enable: no\n";
    const std::string path = dir.WriteFile("unbound-" + std::to_string(port) + ".conf", conf);
    return std::vector<std::string>{unbound, "-d", "-c", path};
  });
}

}  // namespace vd::bench
