// EngineNamespaces: two packet engines, each in a network namespace of its
// own, the namespaces joined by one veth pair (10.<net>.0.1 and .2). Each
// engine has its real WireGuard device and its real peer transport; the
// transport's sockets are opened inside the engine's namespace whichever
// thread opens them (also on a rebind), so its packets cross the veth pair.
//
// The local side of each engine is either a real Linux TUN interface in its
// namespace (the kernel's stack answers pings and runs iperf3) or the
// engine's in-memory device. A test hooks a userspace stack into either
// through the engine's TUN wrapper (EngineNode::tun); in memory without a
// stack, the engine can answer pings itself (respondToPing).
//
//   vdtest::EngineNamespaces::Options o;
//   o.linuxTUN = true;
//   vdtest::EngineNamespaces ns(o);
//   if (std::string why = ns.CannotRun(); !why.empty()) GTEST_SKIP() << why;
//   ASSERT_FALSE(ns.Start());
//   ASSERT_FALSE(ns.Connect());       // each the other's one peer, all allowed
//   auto r = ns.a.Ping(ns.b.ip, "VDMP");
//
// Only the transport's sockets, the TUN interface, the engine's construction
// and what a test runs through RunInNamespace are placed in a node's
// namespace: anything a part opens later on one of its own threads (a
// stack's dials to host services, the list of local interfaces the
// transport's periodic endpoint update reads) belongs to the namespace of
// the test process.
//
// Peers, filters and hooks are the test's: Connect is the common case, and
// SetPeers, the engine itself and its wrapper are there for the others.
// Everything is torn down (engines closed, namespaces deleted) on
// destruction, on every path. Needs root and ip (and /dev/net/tun for the
// Linux TUN interfaces).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "net/vdtun/wrapper.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "types/key/node.h"
#include "util/eventbus/bus.h"
#include "vdtest/delaylink/delaylink.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tools/tools.h"
#include "veldcfg/node.h"
#include "wgengine/engine.h"
#include "wgengine/filter/filter.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/userspace.h"

namespace vd::netstack {
struct CreateArgs;
class DNSService;
}  // namespace vd::netstack
namespace vd::proxymap {
class Mapper;
}  // namespace vd::proxymap

namespace vd::vdtest {

// Why the caller cannot make network namespaces here, or empty.
std::string CannotMakeNamespaces();

// A filter that accepts every packet from anywhere to the node ranges.
std::shared_ptr<const filter::Filter> AcceptAllFilter();

// One engine in its namespace.
class EngineNode {
 public:
  std::string ns;                  // the namespace's name
  std::string link;                // its end of the veth pair
  platform::net::Addr underlay;    // the address on that link
  platform::net::Addr ip;          // the node's address in the network (100.64.0.x)
  std::string tunName;             // the Linux TUN interface; empty in memory
  key::NodePrivate nodeKey;
  std::shared_ptr<eventbus::Bus> bus;
  LogLines log;                    // everything the engine and its parts log
  std::shared_ptr<wgengine::Engine> engine;

  vdtun::Wrapper& tun() const { return wgengine::EngineTestPeer::tun(*engine); }
  rozivodod::Transport& transport() const { return wgengine::EngineTestPeer::transport(*engine); }
  // This node as its peers' network map lists it: keys, address, and the
  // transport's port on the veth address as its one endpoint.
  veldcfg::NodeView Record() const;
  // The self node record (Record without endpoints).
  veldcfg::NodeView Self() const;

  // Makes these nodes this engine's peers, as the backend would from a
  // network map: the transport's map (self and peers), the device's peer
  // lookups (on demand, each peer's node addresses as allowed IPs), the
  // engine's peer-by-address lookup and the disco-key advertisement sent
  // after each handshake.
  void SetPeers(std::vector<veldcfg::NodeView> peers);

  // Pings ip through the engine (kind "disco", "VDMP" or "ICMP") and waits
  // up to limit for the answer; none on time-out.
  std::optional<ipnstate::PingResult> Ping(const platform::net::Addr& ip, const std::string& kind,
                                           platform::Duration limit = 5 * platform::Second) const;

  // Runs a command inside this namespace.
  ToolResult Exec(std::vector<std::string> argv, platform::Duration timeout = 60 * platform::Second) const;
};

class EngineNamespaces {
 public:
  struct Options {
    // Real Linux TUN interfaces (address ip/24, up, MTU tunMTU) instead of
    // the engines' in-memory devices.
    bool linuxTUN = false;
    int tunMTU = 1280;
    int tunQueues = 1;
    // The engines answer ICMP echo requests from peers.
    bool respondToPing = false;
    // Namespace names are <tag>a<pid> and <tag>b<pid>; links <tag><pid>a/b.
    std::string tag = "vden";
    // The second octet of the veth subnet 10.<net>.0.0/24.
    int net = 91;
    // When nonzero, the namespaces are joined through taps, vde switches
    // and wirefilter with this round trip instead of the veth pair (the
    // links keep their names and addresses; needs vde2).
    platform::Duration roundTrip{};
    // Called for each node with its engine's options before the engine is
    // built (inside its namespace), e.g. to keep what SetSubsystem
    // registers for a userspace stack.
    std::function<void(EngineNode&, wgengine::Config&)> configure;
  };

  EngineNamespaces() : EngineNamespaces(Options{}) {}
  explicit EngineNamespaces(Options o);
  ~EngineNamespaces();
  EngineNamespaces(const EngineNamespaces&) = delete;
  EngineNamespaces& operator=(const EngineNamespaces&) = delete;

  // Why these namespaces cannot be made here (not root, no ip, no TUN
  // device), or empty: call it first and skip on a reason.
  std::string CannotRun() const;

  // Makes the namespaces, the veth pair and (optionally) the TUN
  // interfaces, then builds both engines inside their namespaces, each with
  // its node key and self node. Nothing is connected yet.
  platform::Error Start();

  // Each engine the other's one peer, the accept-all filter on both, both
  // wrappers started; then disco pings each way until both transports have
  // a direct path to the other (an error after 10 s). No WireGuard
  // handshake has happened yet.
  platform::Error Connect();

  // Closes both engines (the namespaces stay until destruction).
  void Stop();

  const Options& options() const { return opts_; }

  EngineNode a, b;

 private:
  platform::Error build(EngineNode& n);

  Options opts_;
  std::vector<std::string> made_;
  std::unique_ptr<DelayedLink> delayed_;
};

// The creation arguments of a userspace stack over n's engine and device,
// with pm and dns (which may be null); the peer transport and the dialer
// are only held by the stack's glue, so any distinct address stands for
// them.
netstack::CreateArgs StackArgs(EngineNode& n, proxymap::Mapper& pm, netstack::DNSService* dns);

}  // namespace vd::vdtest
