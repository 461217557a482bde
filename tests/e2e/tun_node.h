// What the namespace tests of the node program with a real TUN device
// share: running a tool to its end, a network namespace with a default
// route (the node waits for a usable network before it logs in), the node
// program logged in with its addresses, its command input, and the TUN
// device's addresses added as the system would add them.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "platform/time/time.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"

namespace vd::vdtest {

// Runs argv to its end; its exit status (-1 when it cannot start; its
// output goes into *out).
inline int RunToEnd(std::vector<std::string> argv, std::string* out = nullptr,
                    platform::Duration limit = 60 * platform::Second) {
  Process::Options o;
  o.argv = std::move(argv);
  auto p = Process::Start(std::move(o));
  if (!p.ok()) return -1;
  const int st = (*p)->Wait(limit);
  if (out) *out = (*p)->Out() + (*p)->Err();
  return st;
}

// Moves the calling thread into a network namespace of its own with
// loopback and a veth link "<veth>a" at 10.<subnet>.0.1/24 carrying the
// default route. The reason to skip when no namespace can be made, else
// ""; a tool that fails fails the test.
inline std::string EnterNamespaceWithDefaultRoute(const std::string& veth, int subnet) {
  if (unshare(CLONE_NEWNET) != 0) return platform::Sprintf("cannot make a network namespace: %s", std::strerror(errno));
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", veth + "a", "type", "veth", "peer", "name", veth + "b"},
           {"ip", "addr", "add", platform::Sprintf("10.%d.0.1/24", subnet), "dev", veth + "a"},
           {"ip", "link", "set", veth + "a", "up"},
           {"ip", "link", "set", veth + "b", "up"},
           {"ip", "route", "add", "default", "via", platform::Sprintf("10.%d.0.2", subnet)}}) {
    std::string out;
    EXPECT_EQ(RunToEnd(cmd, &out), 0) << out;
  }
  return "";
}

// The node program logged in to net, run under wrapper (for example
// {"unshare", "-m"}; empty: none), with a TUN device when extra has -tun;
// nullptr (with the test failed) when it does not run. Its addresses go
// into *ip and *ip6 ("-" without IPv6).
inline std::unique_ptr<Process> StartNodeProgram(Veldnet& net, const std::string& dir, const std::string& hostname,
                                                 std::vector<std::string> extra, std::string* ip, std::string* ip6,
                                                 std::vector<std::string> wrapper = {}) {
  Process::Options o;
  o.argv = std::move(wrapper);
  o.argv.insert(o.argv.end(), {VD_NODE_BIN, "-v", "-dir", dir, "-hostname", hostname, "-authkey", net.auth_key()});
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  // A test never sends its nodes' logs to the real log service.
  o.env = {"VD_CONTROL_URL=" + net.control_url(), "VD_NO_LOGS_NO_SUPPORT=true"};
  o.with_input = true;
  auto p = Process::Start(std::move(o));
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Message();
    return nullptr;
  }
  if (!(*p)->WaitForOutput(std::regex("running ip="), 120 * platform::Second)) {
    ADD_FAILURE() << "the node never ran: " << (*p)->Err();
    return nullptr;
  }
  std::smatch m;
  const std::string out = (*p)->Out();
  if (!std::regex_search(out, m, std::regex("running ip=(\\S+) tun=\\S* ip6=(\\S+)"))) {
    ADD_FAILURE() << out;
    return nullptr;
  }
  *ip = m[1];
  *ip6 = m[2];
  return std::move(*p);
}

// Sends one command and returns the answer line after the first `before`
// answers.
inline std::string NodeCommand(Process& node, const std::string& line, int before) {
  EXPECT_FALSE(node.WriteInput(line + "\n"));
  std::string answer;
  Poll(
      [&] {
        std::istringstream in(node.Out());
        std::string l;
        std::getline(in, l);  // the running line
        for (int i = 0; i <= before; ++i) {
          if (!std::getline(in, l) || in.eof()) return false;
        }
        answer = l;
        return true;
      },
      30 * platform::Second);
  return answer;
}

// How often log holds text.
inline int CountIn(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Brings the TUN device up with the node's addresses (IPv6 without
// duplicate detection, so it is usable at once).
inline void AddressTun(const std::string& tun, const std::string& ip, const std::string& ip6) {
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", tun, "up"},
           {"ip", "addr", "add", ip + "/32", "dev", tun},
           {"ip", "-6", "addr", "add", ip6 + "/128", "dev", tun, "nodad"}}) {
    std::string out;
    ASSERT_EQ(RunToEnd(cmd, &out), 0) << out;
  }
}

}  // namespace vd::vdtest
