// A local veldnet for end-to-end tests, benchmarks and the demo: the test
// relay and the test control server as programs on free loopback ports, and
// sidecars (plov-veldrosin, or the test node program, which serves the same
// API) that log in to them, each driven over its HTTP JSON API.
//
//   vdtest::Veldnet net({.sidecar = VD_SIDECAR_BIN, .control = ..., .relay = ...}, tmp.path());
//   ASSERT_FALSE(net.Start());
//   auto a = net.StartSidecar({.name = "a"});
//   auto login = (*a)->Call("/login", vdtest::LoginBody(net.auth_key(), "a"));
//   EXPECT_TRUE((*a)->WaitForStatus([](const json::Value& st) { return Str(st, "backend_state") == "Running"; }));
//
// The relay answers STUN on a loopback port of its own, and the sidecars run
// with VD_NO_BIND_TO_INTERFACE so that their UDP sockets reach it.
//
// The control server keeps its network in a file of the veldnet's
// directory, so RestartControl brings back the same server (same address,
// key and nodes); RestartRelay brings back the relay on its ports.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/value.h"
#include "platform/time/time.h"
#include "vdtest/veldnet/process.h"

namespace vd::vdtest {

using platform::Duration;
using platform::json::Value;

// A member of a JSON object as text or a flag (empty or false when absent).
std::string Str(const Value& v, std::string_view key);
bool Flag(const Value& v, std::string_view key);

// The body of a /login with an auth key (empty: none) and a host name.
std::string LoginBody(std::string_view auth_key, std::string_view hostname);

// One HTTP/1.1 request on a fresh loopback connection: the status and body,
// or why there is none.
struct HTTPReply {
  int status = 0;
  std::string body;
};
platform::Result<HTTPReply> Exchange(int port, std::string_view method, std::string_view path, std::string_view body,
                                     Duration timeout);

class Sidecar {
 public:
  struct Options {
    std::string program;  // empty: the veldnet's sidecar program
    std::string name;     // for messages, and the state directory's name
    std::string dir;      // empty: <veldnet dir>/<name>
    // Programs and arguments the sidecar runs under (for example a mount
    // namespace of its own: {"unshare", "-m", "--propagation", "private"}).
    std::vector<std::string> wrapper;
    std::vector<std::string> args;  // after -port and -dir
    std::vector<std::string> env;   // beside VD_CONTROL_URL and VD_NO_BIND_TO_INTERFACE
  };
  static platform::Result<std::unique_ptr<Sidecar>> Start(const Options& opts, std::vector<std::string> env);

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }
  Process& process() { return *proc_; }

  // A POST of body to path and its JSON answer.
  platform::Result<Value> Call(std::string_view path, std::string_view body, Duration timeout = 150 * platform::Second);
  // /status, or a null value when it cannot be read.
  Value Status();
  // Polls /status until pred holds; the last status read is kept in *last.
  bool WaitForStatus(const std::function<bool(const Value&)>& pred, Duration timeout = 60 * platform::Second,
                     Value* last = nullptr);

 private:
  Sidecar() = default;
  std::string name_, dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// Whether a status says Running.
bool IsRunning(const Value& status);
// The peer of a status with this host name (its "Name"), or nullptr.
const Value* FindPeer(const Value& status, std::string_view name);

class Veldnet {
 public:
  struct Programs {
    std::string sidecar, control, relay;
  };
  // idle_peers: that many peers more in every node's map (they never
  // poll: a large network's map).
  Veldnet(Programs programs, std::string dir, int idle_peers = 0);
  ~Veldnet();
  Veldnet(const Veldnet&) = delete;
  Veldnet& operator=(const Veldnet&) = delete;

  // Before Start: every node gets an IPv6 address beside its IPv4 one.
  void GiveIPv6Addresses() { ipv6_ = true; }
  // Before Start: every node's map names these global resolvers ("ip:port"
  // or an address).
  void SetResolvers(std::vector<std::string> addrs) { resolvers_ = std::move(addrs); }
  // Before Start: the control server's maps have no relay region (the relay
  // still runs, for nobody).
  void WithoutRelays() { without_relays_ = true; }
  // Before Start or RestartControl: split DNS, the resolver (an address or
  // "ip:port") of a DNS suffix in every node's map.
  void SetDNSRoute(const std::string& suffix, const std::string& addr) { dns_routes_.push_back(suffix + "=" + addr); }
  // Starts the relay, then the control server with the relay's map, an
  // auth key and a peer named "exit-1" that offers itself as an exit node.
  platform::Error Start();
  // Ends the control server (which saves its network) and starts it again
  // on the same address. With new_key the saved network is dropped: the
  // server comes back with a new key and knows no node, as one whose
  // database was lost would (the auth key stays).
  platform::Error RestartControl(bool new_key = false);
  // Ends the relay and starts it again on the same ports.
  platform::Error RestartRelay();

  platform::Result<std::unique_ptr<Sidecar>> StartSidecar(Sidecar::Options opts);

  const std::string& control_url() const { return control_url_; }
  const std::string& auth_key() const { return auth_key_; }
  const std::string& exit_node_name() const { return exit_name_; }
  const std::string& exit_node_ip() const { return exit_ip_; }
  const std::string& dir() const { return dir_; }
  // Node keys of the clients the running relay process has seen connect.
  std::vector<std::string> RelayClients();
  Process& control() { return *control_; }
  Process& relay() { return *relay_; }

 private:
  platform::Error StartRelay(const std::vector<std::string>& args);
  platform::Error StartControl(const std::string& addr);

  const Programs programs_;
  const std::string dir_;
  const int idle_peers_;
  bool ipv6_ = false, without_relays_ = false;
  std::vector<std::string> resolvers_, dns_routes_;
  std::unique_ptr<Process> relay_, control_;
  std::string derp_map_, relay_http_port_, relay_https_port_, relay_stun_port_;
  std::string control_url_, auth_key_, exit_name_ = "exit-1", exit_ip_;
};

}  // namespace vd::vdtest
