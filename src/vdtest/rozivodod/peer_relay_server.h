// PeerRelayServer: a peer-relay server for tests, with node and disco keys
// of its own. Over the test relay (a DERP client of one region) it answers
// allocation requests with one endpoint per client pair: its UDP address,
// a VNI, a LamportID and the lifetimes the test chose; a pair that asks
// again gets the endpoint it has. On its UDP socket it challenges every
// bind (Geneve control bit, sealed for the binding client's disco key),
// takes an answer carrying that challenge as the client's binding at the
// answer's source, and once both clients of an endpoint are bound forwards
// every Geneve packet without the control bit from one to the other,
// control bit clear.
//
// Made on a node's event bus instead, it is that node's own relay server:
// it answers the allocation requests the node's transport publishes
// (UDPRelayAllocReq) with UDPRelayAllocResp events, and uses no relay
// region; the UDP side is the same.
//
//   vdtest::PeerRelayServer srv(relay, 900);
//   ASSERT_FALSE(srv.Start());
//   ... srv.NodeKey(), srv.DiscoKey() go into the clients' maps ...
//   ASSERT_TRUE(vdtest::WaitUntil([&] { return srv.Forwarded(0x7A12) > 0; }));
//
// Set the options before Start; afterwards every method is safe from any
// thread. Close (and the destructor) stops both readers and waits for them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "derp/derphttp/client.h"
#include "disco/disco.h"
#include "platform/net/conn.h"
#include "platform/net/dial.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/publish.h"
#include "vdtest/testderp/server.h"
#include "wgengine/rozivodod/relay_servers.h"

namespace vd::vdtest {

struct PeerRelayServerOptions {
  // The UDP address to listen on (port 0: a free one).
  std::string listen = "127.0.0.1:0";
  // The addresses announced in allocations; empty: the socket's own.
  std::vector<platform::net::AddrPort> announce;
  // The first endpoint's VNI; each further endpoint takes the next one.
  uint32_t first_vni = 1;
  uint64_t lamport_id = 1;
  platform::Duration bind_lifetime = 30 * platform::Second;
  platform::Duration steady_state_lifetime = 5 * 60 * platform::Second;
};

class PeerRelayServer {
 public:
  PeerRelayServer(const testderp::Server& relay, int64_t region, PeerRelayServerOptions opts = {});
  explicit PeerRelayServer(std::shared_ptr<eventbus::Bus> bus, PeerRelayServerOptions opts = {});
  ~PeerRelayServer();  // Close
  PeerRelayServer(const PeerRelayServer&) = delete;
  PeerRelayServer& operator=(const PeerRelayServer&) = delete;

  // Listens on UDP and connects to the relay region (or subscribes on the
  // bus).
  platform::Error Start();
  void Close();

  key::NodePublic NodeKey() const { return node_.Public(); }
  key::DiscoPublic DiscoKey() const { return disco_.Public(); }
  platform::net::AddrPort Addr() const { return addr_; }

  // Allocation requests answered so far (each answer is counted before it
  // is sent or published).
  int Allocations() const { return allocations_.load(); }
  // Packets of Geneve protocol proto forwarded between bound clients.
  int64_t Forwarded(uint16_t proto) const;
  // Whether both clients of the endpoint with this VNI are bound.
  bool Bound(uint32_t vni) const;
  // The endpoint allocated to the pair (smaller key first), when there is one.
  std::optional<disco::UDPRelayEndpoint> EndpointFor(const std::array<key::DiscoPublic, 2>& pair) const;

 private:
  struct client {
    std::array<uint8_t, 32> challenge{};
    bool challenged = false;
    std::optional<platform::net::AddrPort> bound;
  };
  struct endpoint {
    disco::UDPRelayEndpoint ep;
    std::array<client, 2> clients;
  };

  void readDERP();
  void readUDP();
  void handleDERP(const key::NodePublic& src, std::span<const uint8_t> pkt);
  void handleBus(const rozivodod::UDPRelayAllocReq& req);
  // The answer to a request from sender, allocating the pair's endpoint
  // when it has none; none for a request the server refuses.
  std::optional<disco::AllocateUDPRelayEndpointResponse> allocate(const key::DiscoPublic& sender,
                                                                  const disco::AllocateUDPRelayEndpointRequest& req);
  void handleUDP(std::span<const uint8_t> pkt, const platform::net::AddrPort& src);
  void handleControl(uint32_t vni, std::span<const uint8_t> pkt, const platform::net::AddrPort& src);
  void sendControl(uint32_t vni, const key::DiscoPublic& to, const disco::Message& m,
                   const platform::net::AddrPort& dst);

  const testderp::Server* const relay_ = nullptr;
  const int64_t region_ = 0;
  const std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> busClient_;
  eventbus::Publisher<rozivodod::UDPRelayAllocResp> respPub_;
  const PeerRelayServerOptions opts_;
  const key::NodePrivate node_ = key::NewNode();
  const key::DiscoPrivate disco_ = key::NewDisco();
  platform::net::AddrPort addr_;

  std::unique_ptr<platform::net::PacketConn> pc_;
  std::unique_ptr<derphttp::Client> derp_;
  std::thread derpReader_, udpReader_;
  std::atomic<bool> stop_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<int> allocations_{0};

  mutable platform::Mutex mu_;
  uint32_t nextVNI_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, endpoint> byVNI_ GUARDED_BY(mu_);
  std::map<uint16_t, int64_t> forwarded_ GUARDED_BY(mu_);
};

}  // namespace vd::vdtest
