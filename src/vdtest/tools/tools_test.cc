// StartToolServer against a port that another process holds: the fixture
// must not take that process's socket for the program's, must not connect
// to it, and must start the program again on another number.
#include "vdtest/tools/tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vd::vdtest {
namespace {

// A server: each argument "proto:port:mode:delay" binds one socket, in
// order, after delay seconds (tcp listens; mode "share" binds with
// SO_REUSEPORT). When a bind fails it exits in mode "exit" and stays
// without serving otherwise. Then every connection and datagram is answered
// with "tool".
constexpr const char* kServer = R"(
import select, socket, sys, time
socks = []
for spec in sys.argv[1:]:
    proto, port, mode, delay = spec.split(":")
    time.sleep(float(delay))
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    if mode == "share":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind(("127.0.0.1", int(port)))
        if proto == "tcp":
            s.listen(8)
    except OSError:
        if mode == "exit":
            sys.exit(1)
        time.sleep(3600)
    socks.append((proto, s))
while True:
    ready, _, _ = select.select([s for _, s in socks], [], [])
    for proto, s in socks:
        if s in ready:
            if proto == "tcp":
                c, _ = s.accept()
                c.sendall(b"tool\n")
                c.close()
            else:
                _, peer = s.recvfrom(512)
                s.sendto(b"tool\n", peer)
)";

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A socket of the test itself on 127.0.0.1:port: another process as the
// program sees it.
struct ForeignSocket {
  int fd = -1;
  ~ForeignSocket() {
    if (fd >= 0) close(fd);
  }
  bool Hold(bool tcp, int port, bool share) {
    fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (share) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in sa = Loopback(port);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (!tcp || listen(fd, 8) == 0);
  }
  // Whether anything reached it: a connection waiting or a datagram.
  bool Reached(bool tcp) const {
    char b[16];
    const int r = tcp ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : static_cast<int>(recv(fd, b, sizeof b, 0));
    if (r >= 0 && tcp) close(r);
    return r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// What the server on 127.0.0.1:port answers (empty: nothing within 30 s).
std::string AnswerFrom(bool tcp, int port) {
  int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa = Loopback(port);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && (tcp || send(fd, "?", 1, 0) == 1)) {
    char b[16];
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n > 0) got.assign(b, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

std::vector<std::string> Server(const std::vector<std::string>& specs) {
  std::vector<std::string> argv{"python3", "-c", kServer};
  argv.insert(argv.end(), specs.begin(), specs.end());
  return argv;
}

TEST(StartToolServer, APortAnotherProcessHoldsIsNeverTakenForTheProgram) {
  if (FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* name;
    PortUse use;
    const char* mode;  // what the program does when its bind fails, or "share"
  };
  const std::vector<Case> cases = {
      {"tcp, the program stays without the port", PortUse::kTCP, "stay"},
      {"tcp, the program exits", PortUse::kTCP, "exit"},
      {"tcp, the program shares the port", PortUse::kTCP, "share"},
      {"udp, the program stays without the port", PortUse::kUDP, "stay"},
      {"udp, the program exits", PortUse::kUDP, "exit"},
      {"udp, the program shares the port", PortUse::kUDP, "share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool tcp = c.use == PortUse::kTCP;
    const std::string mode = c.mode;
    ForeignSocket foreign;
    int held = 0, starts = 0;
    // The first number it picks is taken by the test before the program
    // starts, as a parallel test could take it.
    ToolServer ts = StartToolServer({c.use}, [&](const std::vector<int>& ports) {
      if (starts++ == 0) {
        held = ports[0];
        EXPECT_TRUE(foreign.Hold(tcp, held, mode == "share")) << std::strerror(errno);
      }
      return Server({std::string(tcp ? "tcp" : "udp") + ":" + std::to_string(ports[0]) + ":" + mode + ":0"});
    });
    ASSERT_TRUE(ts.tool) << "it never came up";
    EXPECT_EQ(starts, 2) << "started again once, on a new number";
    EXPECT_NE(ts.port, held);
    const PortHolders mine = HoldersOfPort(ts.tool->pid(), ts.port, c.use);
    EXPECT_TRUE(mine.tool && !mine.other);
    const PortHolders theirs = HoldersOfPort(ts.tool->pid(), held, c.use);
    EXPECT_TRUE(theirs.other && !theirs.tool) << "the first program is gone, the test's socket is not";
    EXPECT_EQ(AnswerFrom(tcp, ts.port), "tool\n") << ts.tool->Output();
    EXPECT_FALSE(foreign.Reached(tcp)) << "the fixture connected to the port it did not take";
  }
}

// Every port the program serves is its own before it counts as up, not only
// the first; a number it is merely told is not waited for, and all differ.
TEST(StartToolServer, WaitsForEveryPortTheProgramServes) {
  if (FindTool("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  ToolServer ts = StartToolServer(
      {PortUse::kTCP, PortUse::kTCPAndUDP, PortUse::kNone}, [&](const std::vector<int>& ports) {
        const std::string dns = std::to_string(ports[1]);
        // The second port's sockets come a while after the first's.
        return Server({"tcp:" + std::to_string(ports[0]) + ":exit:0", "udp:" + dns + ":exit:0.3",
                       "tcp:" + dns + ":exit:0.3"});
      });
  ASSERT_TRUE(ts.tool) << "it never came up";
  ASSERT_EQ(ts.ports.size(), 3u);
  EXPECT_EQ(ts.port, ts.ports[0]);
  EXPECT_NE(ts.ports[0], ts.ports[1]);
  EXPECT_NE(ts.ports[1], ts.ports[2]);
  EXPECT_NE(ts.ports[0], ts.ports[2]);
  for (PortUse use : {PortUse::kTCP, PortUse::kUDP}) {
    const PortHolders h = HoldersOfPort(ts.tool->pid(), ts.ports[1], use);
    EXPECT_TRUE(h.tool && !h.other) << (use == PortUse::kTCP ? "tcp" : "udp");
  }
  EXPECT_EQ(AnswerFrom(false, ts.ports[1]), "tool\n");
  EXPECT_EQ(AnswerFrom(true, ts.ports[1]), "tool\n");
  const PortHolders told = HoldersOfPort(ts.tool->pid(), ts.ports[2], PortUse::kTCP);
  EXPECT_FALSE(told.tool || told.other) << "nobody serves the number it was told";
}

}  // namespace
}  // namespace vd::vdtest
