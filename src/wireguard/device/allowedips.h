// The device-wide allowed-IPs table: longest-prefix match over two radix
// tries (IPv4 and IPv6) from an address to the peer whose prefix holds it.
// It routes outgoing packets by destination (unless the engine's by-packet
// callback chooses the peer) and answers whether a decrypted packet may
// carry its source address. Each peer also gets a source test of its own
// (mkIPInCIDRsTestFunc) so that the receive path need not take this table's
// lock; the table replaces it whenever the peer's entries change, so it
// never admits a prefix that has moved to another peer.
//
// Lookups take no lock: every change publishes the routes as they then
// stand (AllowedIPsRoutes, a persistent prefix table sharing what did not
// change) with one atomic store, and readers look up in whichever version
// they loaded, once per batch. The radix tries hold what changes need: each
// prefix's node in its peer's list.
//
// Invariants: along any path cidr strictly grows; a node without a peer
// (intermediate) always has two children; every node with a peer is in that
// peer's list and no other; the published routes hold exactly the tries'
// prefixes and peers. Changes take the write lock; the by-packet callback
// runs under no lock. Lock order: the device's peers lock and a peer's state
// mutex may be held when this table's lock is taken, never the reverse.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/prefixtable/table.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "wireguard/device/noise_types.h"

namespace vd::device {

struct trieEntry;
class AllowedIPs;

// The source-address test of one peer: immutable once built.
class SourceTest {
 public:
  virtual ~SourceTest() = default;
  // addr: 4 bytes (IPv4) or 16 (IPv6) as taken from a packet header.
  virtual bool Allowed(std::span<const uint8_t> addr) const = 0;
};
// The test for a peer's own list of prefixes: none of them (always false),
// one, two to four tried in order, or a private table for five or more.
std::shared_ptr<const SourceTest> mkIPInCIDRsTestFunc(const std::vector<platform::net::Prefix>& prefixes);

// What a peer keeps for the table: its nodes in the tries and its source
// test. The device's Peer derives from it and is owned by shared pointers.
class AllowedIPsPeer : public std::enable_shared_from_this<AllowedIPsPeer> {
 public:
  virtual ~AllowedIPsPeer() = default;

  // The peer's source test (testAllowedIP), replaced with one atomic store;
  // none until its first list is set.
  std::shared_ptr<const SourceTest> TestAllowedIP() const { return testAllowedIP_.Load(); }
  void SetTestAllowedIP(std::shared_ptr<const SourceTest> t) { testAllowedIP_.Store(std::move(t)); }

 private:
  friend class AllowedIPs;
  // trieEntries: the first of this peer's nodes (linked through the nodes),
  // guarded by the table's lock.
  trieEntry* trieEntries_ = nullptr;
  trieEntry* trieEntriesTail_ = nullptr;
  syncs::AtomicValue<std::shared_ptr<const SourceTest>> testAllowedIP_;
};
using PeerPtr = std::shared_ptr<AllowedIPsPeer>;

// Chooses the peer of an outgoing packet: (source, destination, packet) →
// the peer's key, or nothing when the packet has no peer.
using PeerByIPPacketFunc = std::function<std::optional<NoisePublicKey>(
    const platform::net::Addr& src, const platform::net::Addr& dst, std::span<const uint8_t> packet)>;

// What the table needs of the device: the peer of a key, created on demand.
class PeerLookup {
 public:
  virtual ~PeerLookup() = default;
  virtual PeerPtr LookupPeer(const NoisePublicKey& key) = 0;
};

// One published version of the routes: immutable, so any number of threads
// read it without a lock. A holder keeps the peers it names alive.
class AllowedIPsRoutes {
 public:
  // The peer of the longest prefix holding addr (4 or 16 bytes from a
  // header), or nullptr; valid while this version lives.
  const PeerPtr* Route(std::span<const uint8_t> addr) const {
    return table_.Lookup(platform::net::Addr::FromSlice(addr));
  }
  // Whether the engine's by-packet callback chooses the peers instead.
  bool ByPacket() const { return fn_ != nullptr; }
  // The peer of an outgoing packet: from the callback when one is installed
  // (its key resolved, perhaps created, through the device), else by the
  // destination's route.
  PeerPtr LookupFromPacket(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                           std::span<const uint8_t> packet) const;

 private:
  friend class AllowedIPs;
  prefixtable::Table<PeerPtr> table_;
  std::shared_ptr<const PeerByIPPacketFunc> fn_;
  PeerLookup* device_ = nullptr;
};

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Routes prefix (masked: 10.1.2.3/8 is 10.0.0.0/8) to peer; an existing
  // equal prefix moves to peer, and the peer it leaves gets a source test of
  // what it keeps (when it had one). The peer must outlive its entries.
  void Insert(const platform::net::Prefix& prefix, AllowedIPsPeer* peer);
  // Replaces all of the peer's prefixes by the list and sets its source test
  // for the list; peers that lose prefixes to it are treated as in Insert.
  void setPeerPrefixes(AllowedIPsPeer* peer, const std::vector<platform::net::Prefix>& prefixes);
  // Removes all of the peer's prefixes.
  void RemoveByPeer(AllowedIPsPeer* peer);

  // The routes as they stand, for the lookups of a batch.
  std::shared_ptr<const AllowedIPsRoutes> Routes() const { return routes_.Load(); }
  // The peer of one outgoing packet (Routes()->LookupFromPacket). src and
  // dst: 4 or 16 address bytes from the packet's header (other lengths are
  // a programming error).
  PeerPtr LookupFromPacket(std::span<const uint8_t> src, std::span<const uint8_t> dst,
                           std::span<const uint8_t> packet) const;
  // Whether src (4 or 16 bytes) may be the source of packets from peer.
  bool AllowedPeerSourceIP(const AllowedIPsPeer& peer, std::span<const uint8_t> src) const;

  // With fn installed, LookupFromPacket asks it (and resolves the key through
  // device) instead of the tries. An empty fn removes it.
  void SetPeerByIPPacketFunc(PeerByIPPacketFunc fn, PeerLookup* device);

  // The prefixes routed to peer, masked, in the order of its list.
  std::vector<platform::net::Prefix> EntriesForPeer(const AllowedIPsPeer* peer) const;
  // A description of the first broken invariant, or "" (for tests).
  std::string CheckInvariants() const;

 private:
  // losers: where the peers that an exact match takes a prefix from are
  // added.
  void insertLocked(const platform::net::Prefix& prefix, AllowedIPsPeer* peer, std::vector<AllowedIPsPeer*>* losers)
      REQUIRES(mu);
  // Gives each peer that lost prefixes (and has a source test) a test of the
  // prefixes it still holds.
  void rebuildSourceTestsLocked(std::vector<AllowedIPsPeer*>& losers) REQUIRES(mu);
  void removeByPeerLocked(AllowedIPsPeer* peer) REQUIRES(mu);
  // Stores the routes as they now stand for the readers.
  void publishLocked() REQUIRES(mu);
  static void AddToPeer(AllowedIPsPeer* peer, trieEntry* n);
  static std::string CheckNode(const trieEntry* n, trieEntry* const* slot, uint8_t type, int parent_cidr);
  static void RemoveFromPeer(AllowedIPsPeer* peer, trieEntry* n);

  mutable platform::SharedMutex mu;
  trieEntry* ipv4 GUARDED_BY(mu) = nullptr;
  trieEntry* ipv6 GUARDED_BY(mu) = nullptr;
  std::shared_ptr<const PeerByIPPacketFunc> peerByIPPacketFunc GUARDED_BY(mu);
  PeerLookup* device GUARDED_BY(mu) = nullptr;
  // The tries' prefixes and peers, changed with them and published whole.
  prefixtable::Table<PeerPtr>::Builder routesBuilder_ GUARDED_BY(mu);
  syncs::AtomicValue<std::shared_ptr<const AllowedIPsRoutes>> routes_;
};

// The number of leading bits in which a and b (both 4 or both 16 bytes)
// agree. Other lengths are a programming error ("Wrong size bit string").
int commonBits(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vd::device
