// The node dialer: every connection the node opens goes through one Dialer
// per node.
//  - System dials (SystemDial): the node's own connections to the outside
//    world (control, relays, log upload, DNS outside the network), on
//    sockets bound away from the node's tunnel, tracked so that a change of
//    the machine's network closes them.
//  - User dials (UserDial): connections into the veldnet on behalf of a user
//    or service: the host is resolved (node names, the network's DNS path),
//    then each address goes through the userspace TCP/IP stack, through the
//    operating system to a peer route, or through the operating system
//    plainly.
//  - Peer API dials (PeerAPIHTTPClient): HTTP to other nodes' peer API on
//    their node addresses.
//
// Set the exported hooks before use; every other method may be called from
// any task at any time. The route table and both resolver hooks are swapped
// atomically and read without a lock; mu is never held while dialling or
// resolving.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/dnscache/messagecache.h"
#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "platform/http/client.h"
#include "platform/net/addr_port.h"
#include "platform/net/dial.h"
#include "platform/net/prefix.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"

namespace vd::vddial {

using netx::ConnPtr;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::net::Addr;
using platform::net::AddrPort;
using platform::net::Prefix;

// The first resolution step met a name the name-to-address hook does not
// answer: "address well formed but not resolved".
extern const Error ErrUnresolved;

// Name (canonical: no trailing dot, lower case) and network to an address.
using ResolveVeldDNSFunc = std::function<std::pair<Addr, bool>(const std::string& name, const std::string& network)>;
// The resolution of a user dial's host.
using UserDialResolverFunc = std::function<Result<std::vector<AddrPort>>(
    const Context& ctx, const std::string& network, const std::string& host, uint16_t port)>;
using NetstackDialFunc = std::function<Result<ConnPtr>(const Context& ctx, const AddrPort& addr)>;

class Dialer {
 public:
  explicit Dialer(logger::Logf logf = logger::Logf());
  ~Dialer();  // Close
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Set by the embedder before use.
  // Whether dials to the address go through the userspace TCP/IP stack.
  std::function<bool(const Addr&)> UseNetstackForIP;
  NetstackDialFunc NetstackDialTCP;
  NetstackDialFunc NetstackDialUDP;
  // The embedder's dial for system dials; unset: sockets bound to the
  // default-route interface (made on the first system dial).
  netx::DialFunc sysDial;

  void SetTUNName(std::string name);
  void ProbeLocks();
  // Records the base URL of the exit node's DNS-over-HTTPS service (empty:
  // none). While one is set, a user dial without a user-dial resolver
  // resolves its host through it (A and AAAA over the peer API client),
  // answers kept in a DNS message cache that a new base flushes.
  void SetExitDNSDoH(std::string base);
  std::string ExitDNSDoH() const;
  // The cache of those answers (null before the first base).
  std::shared_ptr<dnscache::MessageCache> DNSCacheForTest() const;
  // Both empty: no table. Otherwise routes go through the veldnet and
  // local routes (which win for a prefix in both) through the operating
  // system, by longest prefix.
  void SetRoutes(const std::vector<Prefix>& routes, const std::vector<Prefix>& local_routes);
  // Network changes reach the dialer from whichever of SetNetMon and SetBus
  // was set up last. A second, different bus stops the process.
  void SetNetMon(std::shared_ptr<netmon::Monitor> mon);
  std::shared_ptr<netmon::Monitor> NetMon();
  void SetBus(std::shared_ptr<eventbus::Bus> bus);
  // The socket hook of dials to peers; this program has none.
  platform::net::SocketControl PeerDialControlFunc() const;
  void SetResolveVeldDNS(ResolveVeldDNSFunc f);
  void SetUserDialResolver(UserDialResolverFunc f);

  Result<ConnPtr> SystemDial(const Context& ctx, const std::string& network, const std::string& address);
  Result<ConnPtr> UserDial(const Context& ctx, const std::string& network, const std::string& address);
  // Where UserDial would dial the first address: the address and whether it
  // goes through the veldnet.
  Result<std::pair<AddrPort, bool>> UserDialPlan(const Context& ctx, const std::string& network,
                                                 const std::string& address);
  // The peer API's HTTP client, made once.
  platform::http::Client& PeerAPIHTTPClient();

  // Closes every tracked system connection; afterwards SystemDial fails
  // with the closed-connection error, while user and peer API dials that
  // need no system dial go on. A second Close does nothing. Always succeeds.
  Error Close();

  struct State;

 private:
  Result<AddrPort> resolveAddr(const std::string& network, const std::string& address);
  Result<std::vector<AddrPort>> userDialResolveAll(const Context& ctx, const std::string& network,
                                                   const std::string& address);
  Result<ConnPtr> dialOneUser(const Context& ctx, const std::string& network, const AddrPort& addr);
  Result<ConnPtr> dialPeerAPI(const Context& ctx, const std::string& network, const std::string& address);
  const platform::net::Dialer& peerDialer();

  std::shared_ptr<State> st_;
};

// Creates the package's metrics and registers VD_DEBUG_PREFER_IPV6_USERDIAL;
// the program's start calls it.
void Register();

}  // namespace vd::vddial
