// nodeBackend: the current login profile's view of its network, one per
// profile. The backend keeps exactly one current view in an atomic pointer
// and replaces it with a fresh one when the profile changes.
//
// Lifetime: a new view is not ready; ready() makes it so, and Wait returns
// once it is (or once its own context or the caller's ends). shutdown()
// cancels the view's context with a cause, closes its bus client and makes
// later ready() calls do nothing; a view shut down before it became ready
// never becomes ready, and its waiters get the shutdown cause.
//
// SetNetMap installs a full network map and updates the indexes derived
// from it (peers by ID; nodes by address, key, WireGuard name, stable ID and
// DNS name; extra DNS records; user profiles) and the route manager's
// peers: only the entries of nodes that changed move, unless two nodes
// claim one entry (then the indexes are rebuilt, the later node winning).
// Without a network map the view answers as a view without one: no self
// node, no peers, every lookup not found, the capability test answers its
// default.
//
// Lock order: the backend's mutex first, then mu_. Every operation takes mu_
// for its own duration; the filter and the home relay region are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ipn/ipnext/host.h"
#include "ipn/ipnlocal/node_index.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "net/dns/config.h"
#include "net/routemanager/routemanager.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"
#include "types/netmap/nodemut.h"
#include "util/dnsname/dnsname.h"
#include "util/eventbus/bus.h"
#include "util/flatmap/flat_map.h"
#include "wgengine/engine.h"
#include "wgengine/filter/filter.h"
#include "wgengine/wgcfg/config.h"

namespace vd::ipnlocal {

namespace json = platform::json;

// The peers by ID, in one sorted vector (the same alias as exitdns.h's).
using peerMap = flatmap::flatMap<veldcfg::NodeID, veldcfg::NodeView>;

class nodeBackend final : public ipnext::NodeBackend {
 public:
  static std::shared_ptr<nodeBackend> newNodeBackend(const platform::Context& parent, logger::Logf logf,
                                                     const std::shared_ptr<eventbus::Bus>& bus);
  ~nodeBackend() override;

  const platform::Context& Context() const { return ctx_; }
  void ready() EXCLUDES(mu_);
  // Blocks until the view is ready (no error), ctx ends (its error) or the
  // view is shut down (the shutdown cause).
  platform::Error Wait(const platform::Context& ctx) EXCLUDES(mu_);
  // Once: cancels the view's context with cause and closes its bus client.
  void shutdown(const platform::Error& cause) EXCLUDES(mu_);

  // The installed packet filter; read and written without mu_.
  std::shared_ptr<const filter::Filter> filter() const { return filterAtomic_.Load(); }
  void setFilter(std::shared_ptr<const filter::Filter> f) { filterAtomic_.Store(std::move(f)); }
  // The home relay region the peer transport last announced.
  std::atomic<int64_t>& homeDERP() { return homeDERP_; }

  // What installing a map changed for the engine: the peers whose allowed
  // prefixes changed (a peer that lost them all has an empty list, one whose
  // key changed is listed under its old key), and the peers, by key, whose
  // disco key or whose hybrid handshake permission changed.
  struct NetMapChanges {
    routemanager::PeersWithRouteChanges routes;
    std::set<key::NodePublic> disco;
    std::set<key::NodePublic> hybrid;
  };
  // Installs a full network map (null: none) and brings every index up to
  // date.
  NetMapChanges SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm) EXCLUDES(mu_);
  // The network map as installed; null before the first.
  std::shared_ptr<const netmap::NetworkMap> NetMap() EXCLUDES(mu_);
  // A copy of the map whose peers, user profiles and filter are the view's
  // current ones (peers sorted by ID); null without a map.
  std::shared_ptr<const netmap::NetworkMap> netMapWithPeers() EXCLUDES(mu_);

  std::pair<veldcfg::NodeID, bool> NodeByKey(const key::NodePublic& k) EXCLUDES(mu_);
  std::pair<veldcfg::NodeID, bool> NodeByWireGuardString(const std::string& s) EXCLUDES(mu_);
  std::pair<veldcfg::NodeView, bool> PeerByID(veldcfg::NodeID id) EXCLUDES(mu_);
  std::pair<veldcfg::UserProfileView, bool> UserByID(veldcfg::UserID id) EXCLUDES(mu_);
  // The name is looked up as given (lower case, no trailing dot).
  std::pair<veldcfg::NodeID, bool> NodeByName(const std::string& name) EXCLUDES(mu_);
  std::pair<platform::net::Addr, bool> ExtraDNSByName(const std::string& name) EXCLUDES(mu_);
  // Every indexed node key, the self node's included, in no set order.
  std::vector<key::NodePublic> peerNodeKeys() EXCLUDES(mu_);
  // The protocol of each peer's last established session, by node key;
  // kept across maps while the key is indexed.
  void SetPeerLastProtocol(const key::NodePublic& k, const std::string& protocol) EXCLUDES(mu_);
  std::string PeerLastProtocol(const key::NodePublic& k) EXCLUDES(mu_);

  // Whether the view allows the hybrid post-quantum handshake with a peer.
  static bool hybridCapable(const veldcfg::Node& peer);
  bool SelfHasCapOr(const veldcfg::NodeCapability& cap, bool def) EXCLUDES(mu_);
  bool SelfHasCap(const veldcfg::NodeCapability& cap) { return SelfHasCapOr(cap, false); }
  // VeldDNS suffix, domain and display name of the network; empty without a
  // network map.
  ipn::NetworkProfile NetworkProfile() EXCLUDES(mu_);

  // ---- node_dataplane.cc: what the data plane and the access checks read.
  // The control plane's rules: those of the map, or the last ones sent
  // without a new map.
  void setPacketFilter(json::List<veldcfg::FilterRule> rules,
                       std::shared_ptr<const std::vector<filtertype::Match>> matches) EXCLUDES(mu_);
  std::shared_ptr<const std::vector<filtertype::Match>> PacketFilter() EXCLUDES(mu_);
  // Whether matches let a peer marked UnsignedPeerAPIOnly reach this node.
  bool unlockedNodesPermitted(const std::vector<filtertype::Match>& matches) EXCLUDES(mu_);
  // What src may do towards dst, towards this node's first address of its
  // family, or towards a service this node hosts; none without a map.
  std::optional<veldcfg::PeerCapMap> PeerCapsForIP(const platform::net::Addr& src, const platform::net::Addr& dst)
      EXCLUDES(mu_);
  std::optional<veldcfg::PeerCapMap> PeerCapsForService(const platform::net::Addr& src,
                                                        const veldcfg::ServiceName& service) EXCLUDES(mu_);
  // Whether the node owning src holds cap (never for an unsigned node).
  bool srcHasCap(const platform::net::Addr& src, std::string_view cap) EXCLUDES(mu_);
  // The node owning ip and its user's profile, under one lock: the flow
  // logger asks for every flow it records.
  wgengine::NetLogSource::NodeInfo netLogNodeByAddr(const platform::net::Addr& ip) EXCLUDES(mu_);

  // The route manager's preferences and extras; the peers whose allowed
  // prefixes changed come back.
  routemanager::PeersWithRouteChanges updateRouteManagerPrefs(const veldcfg::StableNodeID& exit_node,
                                                              bool exit_node_selected, bool route_all,
                                                              bool one_cgnat) EXCLUDES(mu_);
  using extraAllowedIPsFunc =
      std::function<std::map<veldcfg::NodeID, std::vector<platform::net::Prefix>>(const std::vector<veldcfg::NodeID>&)>;
  routemanager::PeersWithRouteChanges updateRouteManagerExtras(const extraAllowedIPsFunc& hook) EXCLUDES(mu_);
  // The operating-system routes, sorted; lock-free.
  std::vector<platform::net::Prefix> osRoutes() const;
  const routemanager::RouteManager& routeManager() const { return routeMgr_; }
  // A peer's WireGuard configuration; not found for the self node, an
  // unknown key or a peer without allowed prefixes.
  std::pair<wgcfg::PeerConfig, bool> PeerWGConfig(const key::NodePublic& k) EXCLUDES(mu_);

  // The DNS configuration for the installed map; none without one.
  std::shared_ptr<dns::Config> dnsConfigForNetmap(const ipn::Prefs& prefs, bool key_expired, std::string_view goos,
                                                  const json::Map<std::string, veldcfg::ResolverList>* extra_routes)
      EXCLUDES(mu_);
  // The exit node's DNS-over-HTTPS URL.
  std::pair<std::string, bool> exitNodeCanProxyDNS(const veldcfg::StableNodeID& exit_node) EXCLUDES(mu_);
  // The in-node resolver's host answers.
  std::pair<std::vector<platform::net::Addr>, bool> veldDNSHostAddrs(const dnsname::FQDN& name) EXCLUDES(mu_);
  std::pair<dnsname::FQDN, bool> veldDNSPTR(const platform::net::Addr& ip) EXCLUDES(mu_);
  bool veldDNSSubdomainHost(const dnsname::FQDN& name) EXCLUDES(mu_);

  // The engine's and the dialer's lookups (one lock each).
  std::pair<key::NodePublic, bool> lookupPeerByIP(const platform::net::Addr& ip) EXCLUDES(mu_);
  std::pair<wgengine::PeerForIP, bool> PeerForIP(const platform::net::Addr& ip) EXCLUDES(mu_);
  std::pair<std::string, bool> lookupPeerWireGuardString(const std::string& s) EXCLUDES(mu_);
  std::pair<platform::net::Addr, bool> resolveVeldDNS(const std::string& name, std::string_view network)
      EXCLUDES(mu_);

  // ---- node_delta.cc: applies a batch of peer mutations, in order, to the
  // peers, the indexes and the route manager under one hold of mu_; the
  // installed map stays as it was. handled is false without a map.
  struct DeltaResult {
    routemanager::PeersWithRouteChanges routes;
    std::set<key::NodePublic> disco;
    std::vector<veldcfg::StableNodeID> removed;
    std::set<key::NodePublic> hybrid;
    bool handled = false;
  };
  DeltaResult UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& muts) EXCLUDES(mu_);
  // Adds or replaces user profiles; false without a map.
  bool mergeUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& profiles) EXCLUDES(mu_);
  // ---- end of node_dataplane.cc and node_delta.cc

  // ipnext::NodeBackend
  std::vector<veldcfg::NodeView> AppendMatchingPeers(
      std::vector<veldcfg::NodeView> base, const std::function<bool(const veldcfg::NodeView&)>& pred) override;
  bool CollectServices() override EXCLUDES(mu_);
  std::shared_ptr<const veldcfg::DERPMap> DERPMap() override EXCLUDES(mu_);
  std::pair<veldcfg::NodeID, bool> NodeByAddr(const platform::net::Addr& ip) override EXCLUDES(mu_);
  std::pair<veldcfg::NodeView, bool> NodeByID(veldcfg::NodeID id) override EXCLUDES(mu_);
  std::string PeerAPIBase(const veldcfg::NodeView& peer) override;
  std::pair<veldcfg::NodeView, bool> PeerByStableID(const veldcfg::StableNodeID& id) override EXCLUDES(mu_);
  veldcfg::PeerCapMap PeerCaps(const platform::net::Addr& src) override;
  bool PeerHasCap(const veldcfg::NodeView& peer, const veldcfg::PeerCapability& cap) override;
  bool PeerHasPeerAPI(const veldcfg::NodeView& peer) override;
  std::vector<veldcfg::NodeView> Peers() override EXCLUDES(mu_);
  veldcfg::NodeView Self() override EXCLUDES(mu_);

 private:
  struct PassKey {};

 public:
  nodeBackend(PassKey, const platform::Context& parent, logger::Logf logf, const std::shared_ptr<eventbus::Bus>& bus);

 private:
  const logger::Logf logf_;
  platform::Context ctx_;
  platform::CancelCauseFunc ctxCancel_;
  syncs::AtomicValue<std::shared_ptr<const filter::Filter>> filterAtomic_;
  std::shared_ptr<eventbus::Client> eventClient_;
  std::atomic<int64_t> homeDERP_{0};

  platform::Mutex mu_;
  bool shutdown_ GUARDED_BY(mu_) = false;
  // Raised by ready(); absent once the view is shut down.
  std::shared_ptr<platform::Event> readyCh_ GUARDED_BY(mu_);
  std::shared_ptr<const netmap::NetworkMap> netMap_ GUARDED_BY(mu_);
  peerMap peers_ GUARDED_BY(mu_);
  // By address, node key, stable ID and DNS name (lower case, no trailing
  // dot). An entry is 8 bytes: a 32-bit tag of the key (the top half of its
  // 64-bit hash) and the node's place (below), not a copy of the key: the
  // key is read from the node's record, so two keys of one tag each find
  // their own node (but for two addresses of one node that share a tag,
  // which share its entry). A name comes from the host name a peer
  // picks, and node keys are the peers' own choice, so those tags are
  // hashed under the process's secret key (no peer can aim its keys at
  // another's chain); the control server assigns addresses. The engine asks
  // the address index for every packet to a new destination.
  //
  // A node key's tag is that of its WireGuard short text "peer(ABCD…WXYZ)"
  // (its eight varying characters packed into a number, wgTextKey): one
  // index finds a node by its key and by that text, each matched against
  // the record's key. Keys that share a text (48 bits of them) share a
  // tag, and the text then finds one of their nodes.
  static uint32_t addrTag(const platform::net::Addr& ip);
  static uint32_t textTag(std::string_view s);
  static uint32_t nodeKeyTag(const key::NodePublic& k);
  static uint64_t wgTextKey(const key::NodePublic& k);
  static std::optional<uint64_t> wgTextKey(std::string_view text);
  static uint32_t wgTag(uint64_t text_key);
  // A node's place: 1 + its offset in peers_, or the self node. An entry
  // whose node left peers_ while the indexes were inexact (so that its
  // entries could not all be found) points nowhere until the next map
  // rebuilds them.
  static constexpr uint32_t kSelfPos = 0xffffffff, kNowherePos = 0xfffffffe;
  struct tagHash {
    uint64_t operator()(uint32_t tag) const { return tag; }
  };
  using posIndex = nodeIndex<uint32_t, tagHash, uint32_t>;
  posIndex nodeByAddr_ GUARDED_BY(mu_);
  posIndex nodeByKey_ GUARDED_BY(mu_);
  posIndex nodeByStableID_ GUARDED_BY(mu_);
  posIndex nodeByName_ GUARDED_BY(mu_);
  // The records at the places of one map: the peers of peers, self at
  // kSelfPos (null: none); null for no record. It reads no guarded member,
  // so an index's callback may use it.
  struct places {
    const peerMap& peers;
    const veldcfg::Node* self;
    const veldcfg::Node* operator()(uint32_t pos) const {
      return pos == kSelfPos ? self : pos - 1 < peers.size() ? peers.begin()[pos - 1].second.get() : nullptr;
    }
  };
  places placesLocked() const REQUIRES(mu_);
  // The place of a peer in peers_; 0 if it is not there.
  uint32_t peerPosLocked(veldcfg::NodeID id) const REQUIRES(mu_);
  // The indexed node (the peer's view) whose record has the key; null if
  // none.
  const veldcfg::Node* nodeByAddrLocked(const platform::net::Addr& ip) const REQUIRES(mu_);
  const veldcfg::Node* nodeByKeyLocked(const key::NodePublic& k) const REQUIRES(mu_);
  const veldcfg::Node* nodeByWGStringLocked(std::string_view text) const REQUIRES(mu_);
  const veldcfg::Node* nodeByNameLocked(std::string_view name) const REQUIRES(mu_);
  const veldcfg::Node* nodeByFullNameLocked(std::string_view full) const REQUIRES(mu_);
  const veldcfg::NodeView* peerByStableIDLocked(const veldcfg::StableNodeID& id) const REQUIRES(mu_);
  std::map<std::string, platform::net::Addr> extraDNS_ GUARDED_BY(mu_);
  std::map<veldcfg::UserID, veldcfg::UserProfileView> userProfiles_ GUARDED_BY(mu_);
  std::map<key::NodePublic, std::string> lastProtocols_ GUARDED_BY(mu_);
  // The indexes are exactly what a fresh build from the self node and
  // peers_ gives, and no entry has two claimants: a new map then changes
  // only the entries of the nodes that changed.
  bool indexesExact_ GUARDED_BY(mu_) = true;
  // Its mutations are serialised by mu_. It holds the route inputs of each
  // peer in peers_ but those patched since (by ID).
  routemanager::RouteManager routeMgr_;
  std::unordered_set<int64_t> routesStale_ GUARDED_BY(mu_);
  // The control plane's rules in force (node_dataplane.cc).
  json::List<veldcfg::FilterRule> packetFilterRules_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<filtertype::Match>> packetFilter_ GUARDED_BY(mu_);
  const veldcfg::Node* nodeByFQDNLocked(const dnsname::FQDN& name) const REQUIRES(mu_);
  // A node's entries in the indexes, the node at pos (0 for a node that is
  // not in peers_: adding then drops the entries it would claim); the self
  // node has none by stable ID. Adding reads the other claimants' records
  // through peers_ and is false when another node held one of the entries
  // (the last writer has it); removing reads no record.
  void removeNodeIndexesLocked(const veldcfg::Node& p, uint32_t pos) REQUIRES(mu_);
  bool addNodeIndexesLocked(const veldcfg::Node& n, uint32_t pos) REQUIRES(mu_);
  // Every entry pointed at place p points at to[p - 1] (the self node's
  // stay); false if one now points nowhere.
  bool renumberIndexesLocked(const std::vector<uint32_t>& to) REQUIRES(mu_);
  std::optional<veldcfg::PeerCapMap> capsLocked(const platform::net::Addr& src, const platform::net::Addr& dst)
      REQUIRES(mu_);

  // A new map: peers_ and netMap_ hold it, the indexes and the route
  // manager still the old one. Updating needs exact indexes and a
  // well-formed map; rebuilding works from any state.
  NetMapChanges updateForMapLocked(const netmap::NetworkMap& old, const peerMap& old_peers) REQUIRES(mu_);
  NetMapChanges rebuildForMapLocked(const peerMap& old_peers) REQUIRES(mu_);
  // The engine's changes from one node key's old record to its new one.
  void noteKeyChangesLocked(const veldcfg::Node& was, const veldcfg::Node& n, NetMapChanges& changes) REQUIRES(mu_);
  void rebuildIndexesLocked() REQUIRES(mu_);
  void rebuildExtraDNSLocked() REQUIRES(mu_);
  // Every node has an ID of its own, none is 0 and the self node is no peer.
  bool wellFormedLocked() const REQUIRES(mu_);
  bool discoChanged(const key::NodePublic& k, const key::DiscoPublic& old_key, const key::DiscoPublic& new_key);
};

}  // namespace vd::ipnlocal
