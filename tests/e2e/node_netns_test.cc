// The node program with the kernel underneath it (root only; the tests skip
// with a message elsewhere): a node with a real TUN device in a network
// namespace of its own reaching a sidecar, and a node whose state directory
// turns read-only under it in a mount namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

// Runs argv to its end; its exit status (its output goes into *out).
int RunToEnd(std::vector<std::string> argv, std::string* out = nullptr) {
  Process::Options o;
  o.argv = std::move(argv);
  auto p = Process::Start(std::move(o));
  if (!p.ok()) return -1;
  const int st = (*p)->Wait(60 * Second);
  if (out) *out = (*p)->Out() + (*p)->Err();
  return st;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the node program logged in to net; nullptr (with the test failed)
// when it does not run. Its address goes into *ip.
std::unique_ptr<Process> StartNode(Veldnet& net, const std::string& dir, const std::string& hostname,
                                   std::vector<std::string> wrapper, std::vector<std::string> extra, std::string* ip) {
  Process::Options o;
  o.argv = std::move(wrapper);
  o.argv.insert(o.argv.end(), {VD_NODE_BIN, "-v", "-dir", dir, "-hostname", hostname, "-authkey", net.auth_key()});
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.env = {"VD_CONTROL_URL=" + net.control_url()};
  o.with_input = true;
  auto p = Process::Start(std::move(o));
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Message();
    return nullptr;
  }
  auto running = (*p)->WaitForOutput(std::regex("running ip=(\\S+)"), 120 * Second);
  if (!running) {
    ADD_FAILURE() << "the node never ran: " << (*p)->Err();
    return nullptr;
  }
  *ip = *running;
  return std::move(*p);
}

// Sends one command to the node program and waits for its n-th answer line.
std::string Command(Process& node, const std::string& line, int n) {
  EXPECT_FALSE(node.WriteInput(line + "\n"));
  std::string last;
  Poll(
      [&] {
        std::string out = node.Out();
        size_t start = out.find("\n");  // after the running line
        int seen = 0;
        while (start != std::string::npos && start + 1 < out.size()) {
          size_t end = out.find('\n', start + 1);
          if (end == std::string::npos) break;
          last = out.substr(start + 1, end - start - 1);
          ++seen;
          start = end;
        }
        return seen >= n;
      },
      30 * Second);
  return last;
}

bool IsRoot() { return geteuid() == 0; }

// The node with a real TUN device lives with the sidecar in a network
// namespace of the test's own: a thread of this test moves there, and
// everything it starts or dials is inside.
TEST(NodeNetns, TunNodePingsASidecarAndUnservedTCPIsReset) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  std::string skip;
  std::thread body([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = platform::Sprintf("cannot make a network namespace: %s", std::strerror(errno));
      return;
    }
    // Loopback, and a link with a default route as a desktop has one (the
    // node waits for a usable network before it logs in).
    const std::string veth = platform::Sprintf("vde2e%d", getpid() % 100000);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", veth + "a", "type", "veth", "peer", "name", veth + "b"},
             {"ip", "addr", "add", "10.81.0.1/24", "dev", veth + "a"},
             {"ip", "link", "set", veth + "a", "up"},
             {"ip", "link", "set", veth + "b", "up"},
             {"ip", "route", "add", "default", "via", "10.81.0.2"}}) {
      std::string out;
      ASSERT_EQ(RunToEnd(cmd, &out), 0) << out;
    }
    TempDir tmp("vd-e2e-tun");
    Veldnet net(kPrograms, tmp.path());
    ASSERT_FALSE(net.Start());
    Sidecar::Options so;
    so.name = "desk-a";
    auto a = net.StartSidecar(so);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auto login = (*a)->Call("/login", LoginBody(net.auth_key(), "desk-a"));
    ASSERT_TRUE(login.ok()) << login.error().Message();
    ASSERT_TRUE(Flag(*login, "ok")) << platform::json::Marshal(*login);
    const std::string a_ip = Str(*login, "ip");

    const std::string tun = veth + "t";
    std::string ip;
    auto node = StartNode(net, tmp.Path("tun-node"), "tun-node", {}, {"-tun", tun}, &ip);
    ASSERT_TRUE(node);
    for (const auto& cmd : std::vector<std::vector<std::string>>{{"ip", "addr", "add", ip + "/32", "dev", tun},
                                                                 {"ip", "link", "set", tun, "up"},
                                                                 {"ip", "route", "add", "100.64.0.0/10", "dev", tun}}) {
      std::string out;
      ASSERT_EQ(RunToEnd(cmd, &out), 0) << out;
    }
    ASSERT_TRUE((*a)->WaitForStatus([](const Value& st) { return FindPeer(st, "tun-node") != nullptr; }));

    // The kernel's ping goes through the TUN device to the sidecar's stack;
    // the first may be lost while the tunnel's handshake completes.
    std::string out;
    EXPECT_TRUE(Poll([&] { return RunToEnd({"ping", "-c", "1", "-W", "2", a_ip}, &out) == 0; }, 60 * Second)) << out;

    // A TCP connection to a port nobody serves on the sidecar's address is
    // reset by the sidecar's stack, and never reaches the sidecar machine's
    // own loopback port of that number.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    la.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof la;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&la), sizeof la), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&la), &len), 0);

    int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(cfd, 0);
    timeval tv{10, 0};
    setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in ca{};
    ca.sin_family = AF_INET;
    ca.sin_port = la.sin_port;
    ASSERT_EQ(inet_pton(AF_INET, a_ip.c_str(), &ca.sin_addr), 1);
    const int rc = connect(cfd, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
    const int err = errno;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err);
    close(cfd);
    EXPECT_EQ(accept(lfd, nullptr, nullptr), -1) << "the connection was forwarded to 127.0.0.1";
    close(lfd);

    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0) << node->Err();
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The prefs of the current profile in a state file, as JSON text.
std::string StoredPrefs(const std::string& state_file) {
  std::map<std::string, std::vector<uint8_t>> entries;
  if (platform::json::Unmarshal(ReadFile(state_file), entries)) return "";
  auto cur = entries.find("_current-profile");
  if (cur == entries.end()) return "";
  auto prefs = entries.find(std::string(cur->second.begin(), cur->second.end()));
  if (prefs == entries.end()) return "";
  return std::string(prefs->second.begin(), prefs->second.end());
}

// The node's state directory made read-only under it (a read-only bind
// mount in the node's own mount namespace): the node keeps running, a change
// is refused with the write's error naming the read-only file system and
// is not put in force, the state file keeps what it had, and once the mount
// is lifted the next change is stored (and only it).
TEST(NodeMount, ReadOnlyStateDirectoryKeepsTheNodeRunning) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp("vd-e2e-ro");
  Veldnet net(kPrograms, tmp.path());
  ASSERT_FALSE(net.Start());
  const std::string dir = tmp.Path("ro-node");
  ASSERT_EQ(RunToEnd({"mkdir", "-p", dir}), 0);
  std::string ip;
  auto node = StartNode(net, dir, "ro-node", {"unshare", "-m", "--propagation", "private"}, {}, &ip);
  ASSERT_TRUE(node);
  const std::string state_file = dir + "/veldrosind.state";
  const std::string before = ReadFile(state_file);
  ASSERT_FALSE(before.empty());
  // Runs argv in the node's mount namespace. nsenter -m alone would also
  // reset the root to the namespace's, which under a chroot is not where the
  // test's folder lives: -r -w keep the node's root and working directory.
  const std::string pid = std::to_string(node->pid());
  std::string out;
  auto in_node_mounts = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", pid, "-m", "-r", "-w"});
    return RunToEnd(std::move(argv), &out);
  };
  ASSERT_EQ(in_node_mounts({"mount", "--bind", dir, dir}), 0) << out;
  ASSERT_EQ(in_node_mounts({"mount", "-o", "remount,bind,ro", dir, dir}), 0) << out;

  const std::string refused = Command(*node, "exit-node " + net.exit_node_ip(), 1);
  EXPECT_TRUE(refused.starts_with("error: ")) << refused;
  EXPECT_TRUE(std::regex_search(refused, std::regex("[Rr]ead-only file system"))) << refused;
  EXPECT_TRUE(node->WaitForError(std::regex("WriteState\\([^\n]*[Rr]ead-only file system")))
      << "no failed state write in the log: " << node->Err();
  EXPECT_EQ(Command(*node, "state", 2), "ok Running");
  EXPECT_EQ(ReadFile(state_file), before);

  ASSERT_EQ(in_node_mounts({"umount", dir}), 0) << out;
  EXPECT_EQ(Command(*node, "allow-lan on", 3), "ok");
  // This change; the one refused while the directory was read-only (the
  // exit node) was never in force.
  auto prefs = platform::json::Parse(StoredPrefs(state_file));
  ASSERT_TRUE(prefs.ok()) << ReadFile(state_file);
  EXPECT_TRUE(Str(*prefs, "ExitNodeID").empty()) << platform::json::Marshal(*prefs);
  EXPECT_TRUE(Flag(*prefs, "ExitNodeAllowLANAccess")) << platform::json::Marshal(*prefs);
  EXPECT_EQ(Command(*node, "state", 4), "ok Running");
  node->Signal(SIGTERM);
  EXPECT_EQ(node->Wait(), 0) << node->Err();
}

}  // namespace
}  // namespace vd::vdtest
