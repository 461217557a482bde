// dnsperf runs and a local unbound for the DNS benchmarks: the same load
// against the node's DNS service and against unbound asked directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::bench {

// One dnsperf run of 3 s: 512 queries outstanding, spread over `clients`
// sockets on 4 threads, asking server:port for the names in the file.
struct PerfRun {
  double qps = 0;
  int64_t completed = 0, lost = 0;
  std::string err;  // dnsperf's words when its summary could not be read
};
// prefix runs dnsperf through another command (such as ip netns exec).
PerfRun Dnsperf(const std::string& dnsperf, const std::string& names, const std::string& server, int port,
                int clients = 8, const std::vector<std::string>& prefix = {});

// The names peer0.example. to peer999.example., type A, one a line, as
// dnsperf reads them: the file's path in dir.
std::string WriteNames(const vdtest::TempDir& dir);

// unbound answering those names from local data (peerN.example. is
// 100.64.N/256.N%256), with as many threads (each on a socket of its own)
// and 4 MiB receive buffers: a child of the benchmark on a free loopback
// port, never the system's service; killed with the returned tool.
vdtest::ToolServer StartUnbound(const std::string& unbound, const vdtest::TempDir& dir, int threads);

}  // namespace vd::bench
