// What a peer can hold of a node (root only; the tests skip with a message
// elsewhere): 2,000 silent connections from a peer to the node's peer API
// and 2,000 to its web client's port 5252 leave the node's threads and
// memory bounded, every one of them is cut within the servers' time for a
// first request, and the node answers both servers afterwards; in a pids
// cgroup (pids.max=300, as a container limit would be, then barely above
// what the node runs) the same load leaves the node running and answering.
//
//   ns n: control, relay, target (no TUN; its servers on its own stack),
//         curler (TUN)                    up0 10.97.0.1 --- eth0 10.97.0.5  ns p
//   ns p: curler's TUN interface (the veldnet routed into it), the test's
//         connections
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/netns/topology.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"
#include "tun_node.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};
constexpr int kConns = 2000;
constexpr int kBatch = 100;
constexpr int kWebClientPort = 5252;
// The servers' time for a connection's first request head (10 s), with room
// for a loaded machine.
constexpr auto kCutWithin = std::chrono::seconds(40);

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when
// the process is gone.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in(platform::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

sockaddr_in Sockaddr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// One HTTP/1.1 GET through the kernel; the status line, or "" when the
// connection fails.
std::string StatusLine(const std::string& ip, int port, const std::string& host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};  // bounds a hung server
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in a = Sockaddr(ip, port);
  std::string got;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; got.find("\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return got.substr(0, got.find("\r\n"));
}

// What a flood of silent connections did to the node.
struct FloodResult {
  int established = 0;
  long peak_threads = 0;
  long peak_rss_kb = 0;
  int still_open = 0;  // established and not cut by the node within kCutWithin
};

// Opens n connections to ip:port, kBatch at a time, says nothing on any of
// them, and samples the node's threads and memory after each batch; then
// waits for the node to end every established one. Runs on a thread in the
// peer's namespace.
FloodResult SilentFlood(pid_t node, const std::string& ip, int port, int n) {
  FloodResult out;
  const sockaddr_in a = Sockaddr(ip, port);
  std::vector<pollfd> open;  // established, not yet ended by the node
  for (int done = 0; done < n; done += kBatch) {
    std::vector<pollfd> pending;
    for (int i = 0; i < kBatch; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        break;
      }
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        continue;
      }
      pending.push_back({fd, POLLOUT, 0});
    }
    // Each connection of the batch is established or failed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
      if (poll(pending.data(), pending.size(), 1000) <= 0) continue;
      for (size_t i = 0; i < pending.size();) {
        if (pending[i].revents == 0) {
          ++i;
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          ++out.established;
          open.push_back({pending[i].fd, POLLIN, 0});
        } else {
          close(pending[i].fd);
        }
        pending[i] = pending.back();
        pending.pop_back();
      }
    }
    for (const pollfd& p : pending) close(p.fd);
    out.peak_threads = std::max(out.peak_threads, StatusField(node, "Threads"));
    out.peak_rss_kb = std::max(out.peak_rss_kb, StatusField(node, "VmRSS"));
  }
  // The node ends each one: the end of its stream, or a reset.
  const auto deadline = std::chrono::steady_clock::now() + kCutWithin;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    if (poll(open.data(), open.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < open.size();) {
      char b;
      if (open[i].revents != 0 && read(open[i].fd, &b, 1) <= 0) {
        close(open[i].fd);
        open[i] = open.back();
        open.pop_back();
      } else {
        ++i;
      }
    }
  }
  out.still_open = static_cast<int>(open.size());
  for (const pollfd& p : open) close(p.fd);
  return out;
}

// The node and its peer, the peer's TUN in a namespace of its own.
class BoundsNet {
 public:
  // wrapper runs the target node (for example into a cgroup).
  void Run(const std::string& tag, std::vector<std::string> wrapper,
           const std::function<void(BoundsNet&)>& load) {
    Topology t(tag);
    topo_ = &t;
    ASSERT_TRUE(t.Add({"n", "p"}));
    ASSERT_TRUE(t.Link("n", "up0", "p", "eth0"));
    ASSERT_TRUE(t.Ip("n", "addr add 10.97.0.1/24 dev up0\nlink set up0 up\nroute add default via 10.97.0.5\n"));
    ASSERT_TRUE(t.Ip("p", "addr add 10.97.0.5/24 dev eth0\nlink set eth0 up\n"));
    platform::Error entered = RunInNamespace(t.NS("n"), [&] {
      TempDir tmp("vd-e2e-bounds");
      Veldnet net(kPrograms, tmp.path());
      ASSERT_FALSE(net.Start());
      std::string curler_ip, ip6;
      target_ = StartNodeProgram(net, tmp.Path("target"), "target", {"-webclient"}, &target_ip_, &ip6, wrapper);
      ASSERT_TRUE(target_);
      const std::string tun = platform::Sprintf("%s%dt", tag, getpid() % 100000);
      auto curler = StartNodeProgram(net, tmp.Path("curler"), "curler", {"-tun", tun}, &curler_ip, &ip6);
      ASSERT_TRUE(curler);
      ASSERT_TRUE(t.Run({"ip", "link", "set", tun, "netns", t.NS("p")}));
      ASSERT_TRUE(t.Ip("p", platform::Sprintf("addr add %s/32 dev %s\nlink set %s up\nroute add 100.64.0.0/10 dev %s\n",
                                              curler_ip, tun, tun, tun)));
      // The peer API's port as the peer's map has it.
      std::string url;
      int answers = 0;
      ASSERT_TRUE(Poll(
          [&] {
            url = NodeCommand(*curler, "peerapi target", answers++);
            return url.starts_with("ok ");
          },
          90 * Second, std::chrono::milliseconds(100)))
          << url;
      std::smatch m;
      const std::string u = url.substr(3);
      ASSERT_TRUE(std::regex_match(u, m, std::regex("http://[0-9.]+:([0-9]+)"))) << u;
      peer_api_port_ = std::stoi(m[1]);
      // Both servers answer before the load (the first attempts may meet
      // the tunnel's handshake).
      EXPECT_TRUE(Poll([&] { return Answers(); }, 90 * Second, std::chrono::milliseconds(200)))
          << target_->Err();
      baseline_threads_ = StatusField(target_->pid(), "Threads");
      baseline_rss_kb_ = StatusField(target_->pid(), "VmRSS");

      load(*this);

      EXPECT_FALSE(target_->Exited()) << target_->Err();
      curler->Signal(SIGTERM);
      target_->Signal(SIGTERM);
      EXPECT_EQ(curler->Wait(60 * Second), 0) << curler->Err();
      EXPECT_EQ(target_->Wait(60 * Second), 0) << target_->Err();
    });
    ASSERT_FALSE(entered) << entered.Message();
  }

  // Floods both servers from the peer's namespace, each with kConns silent
  // connections.
  std::vector<FloodResult> Flood() {
    std::vector<FloodResult> out;
    platform::Error entered = RunInNamespace(topo_->NS("p"), [&] {
      for (int port : {peer_api_port_, kWebClientPort}) {
        out.push_back(SilentFlood(target_->pid(), target_ip_, port, kConns));
      }
    });
    EXPECT_FALSE(entered) << entered.Message();
    return out;
  }

  // Whether both servers answer a request from the peer's namespace.
  bool Answers() {
    bool ok = false;
    platform::Error entered = RunInNamespace(topo_->NS("p"), [&] {
      ok = true;
      for (int port : {peer_api_port_, kWebClientPort}) {
        ok = ok && StatusLine(target_ip_, port, platform::Sprintf("%s:%d", target_ip_, port)) == "HTTP/1.1 200 OK";
      }
    });
    return !entered && ok;
  }

  Process& target() { return *target_; }
  long baseline_threads() const { return baseline_threads_; }
  long baseline_rss_kb() const { return baseline_rss_kb_; }

 private:
  Topology* topo_ = nullptr;
  std::unique_ptr<Process> target_;
  std::string target_ip_;
  int peer_api_port_ = 0;
  long baseline_threads_ = 0;
  long baseline_rss_kb_ = 0;
};

// The test's own descriptors: two thousand connections at once, and more
// while the node cuts them.
void RaiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(BoundsNetns, SilentConnectionsLeaveThreadsAndMemoryBoundedAndAreCut) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_BOUNDS_INSIDE", {"ip"}); !why.empty()) GTEST_SKIP() << why;
  RaiseDescriptorLimit();
  BoundsNet b;
  b.Run("vdbd", {}, [](BoundsNet& b) {
    const std::vector<FloodResult> floods = b.Flood();
    ASSERT_EQ(floods.size(), 2u);
    for (const FloodResult& f : floods) {
      SCOPED_TRACE(f.established);
      // Connections are established (and then cut), not refused at the door.
      EXPECT_GE(f.established, kConns / 2);
      // The connections held (a few dozen) and a batch's short admissions
      // hold a thread each, not thousands.
      EXPECT_LE(f.peak_threads, b.baseline_threads() + 3 * kBatch) << "baseline " << b.baseline_threads();
      EXPECT_LE(f.peak_rss_kb - b.baseline_rss_kb(), 256 << 10) << "baseline " << b.baseline_rss_kb() << " kB";
      EXPECT_EQ(f.still_open, 0);
      std::printf("silent flood: %d established, peak threads %ld (baseline %ld), peak RSS %ld kB (baseline %ld)\n",
                  f.established, f.peak_threads, b.baseline_threads(), f.peak_rss_kb, b.baseline_rss_kb());
    }
    EXPECT_TRUE(Poll([&] { return b.Answers(); }, 60 * Second, std::chrono::milliseconds(200))) << b.target().Err();
  });
}

// A pids cgroup of the kernel's first or second hierarchy that this process
// can make and fill; removed with the test.
class PidsCgroup {
 public:
  explicit PidsCgroup(const std::string& name) {
    for (const std::string& base : {std::string("/sys/fs/cgroup/pids"), std::string("/sys/fs/cgroup")}) {
      if (base == "/sys/fs/cgroup" && !Contains(base + "/cgroup.subtree_control", "pids")) continue;
      const std::string dir = base + "/" + name;
      if (mkdir(dir.c_str(), 0755) != 0) continue;
      if (Write(dir + "/pids.max", "300")) {
        dir_ = dir;
        return;
      }
      rmdir(dir.c_str());
    }
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    // The node has ended; its cgroup goes once it has no member left.
    Poll([&] { return rmdir(dir_.c_str()) == 0 || errno == ENOENT; }, 30 * Second);
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  bool SetMax(long n) { return Write(dir_ + "/pids.max", std::to_string(n)); }

 private:
  static bool Contains(const std::string& path, const std::string& word) {
    std::ifstream in(path);
    std::string w;
    while (in >> w) {
      if (w == word) return true;
    }
    return false;
  }
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return static_cast<bool>(out);
  }
  std::string dir_;
};

TEST(BoundsNetns, NodeInAPidsCgroupKeepsRunningAndAnswering) {
  if (std::string why = CannotRunNamespaceTests("VD_E2E_BOUNDS_INSIDE", {"ip", "sh"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  PidsCgroup cg(platform::Sprintf("vd-bounds-%d", getpid()));
  if (!cg.ok()) GTEST_SKIP() << "no pids cgroup can be made and limited here";
  RaiseDescriptorLimit();
  BoundsNet b;
  // The node joins the cgroup before it starts a thread.
  b.Run("vdbp", {"sh", "-c", "echo $$ > " + cg.dir() + "/cgroup.procs && exec \"$@\"", "sh"}, [&](BoundsNet& b) {
    for (bool tight : {false, true}) {
      SCOPED_TRACE(tight ? "pids.max barely above the node's threads" : "pids.max=300");
      if (tight) {
        // Then as tight as the node's threads allow, once the pool's idle
        // threads from the first flood have gone: most new threads fail.
        const pid_t pid = b.target().pid();
        EXPECT_TRUE(Poll([&] { return StatusField(pid, "Threads") <= b.baseline_threads() + 10; }, 90 * Second));
        ASSERT_TRUE(cg.SetMax(StatusField(pid, "Threads") + 8));
      }
      (void)b.Flood();
      ASSERT_FALSE(b.target().Exited()) << b.target().Err();
      EXPECT_TRUE(Poll([&] { return b.Answers(); }, 60 * Second, std::chrono::milliseconds(200)))
          << b.target().Err();
      // The limit was met, and the node went on.
      if (tight) {
        EXPECT_NE(b.target().Err().find("tasks wait for a running thread"), std::string::npos);
      }
    }
    ASSERT_TRUE(cg.SetMax(300));  // room to shut down as usual
  });
}

}  // namespace
}  // namespace vd::vdtest
