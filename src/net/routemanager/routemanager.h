// Which peer carries the traffic for each IP prefix.
//
// The manager records the prefixes every peer contributes (its own
// addresses, the routes it advertises, and extra prefixes extensions attach
// to it), applies the route preferences, chooses one peer per prefix (the
// lowest NodeID among those whose contribution counts), and publishes two
// immutable snapshots: the outbound table (prefix to the chosen peer's
// PeerRoute) and the OS route set (the prefixes the node captures into the
// tunnel). Each commit reports the peers whose WireGuard allowed-IP lists
// changed.
//
// Threads: one writer at a time (Begin, staged changes, Commit; the caller
// serialises transactions, and an overlap stops the process). Outbound,
// OSRoutes and HasDataPlaneAttrs are lock-free and may be called from any
// task, the packet path included; a snapshot never changes once published,
// so a reader may keep one while newer ones appear. PeerAllowedIPs takes the
// manager's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "net/prefixtable/table.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "util/flatindex/flat_index.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"

namespace vd::routemanager {

using platform::net::Addr;
using platform::net::Prefix;
using veldcfg::NodeID;

// What the data path reads for a chosen peer. One record per peer, replaced
// only when one of its fields changes, so its identity stands for its
// contents.
// The data-plane attributes (the jailed mark and the masquerade addresses),
// which few peers have, are kept apart and allocated only when one is set: a
// large veldnet's records are then the key and one null pointer (a 64-byte
// block with the shared count, not 80).
struct PeerRoute {
  PeerRoute() = default;
  PeerRoute(const key::NodePublic& key, bool jailed, const Addr& masq4, const Addr& masq6);
  PeerRoute(const PeerRoute& o) : Key(o.Key), attrs_(o.attrs_ ? new attrs(*o.attrs_) : nullptr) {}
  PeerRoute& operator=(const PeerRoute& o) {
    if (this != &o) *this = PeerRoute(o);
    return *this;
  }
  PeerRoute(PeerRoute&&) noexcept = default;
  PeerRoute& operator=(PeerRoute&&) noexcept = default;

  key::NodePublic Key;
  bool Jailed() const { return attrs_ && attrs_->jailed; }
  // The masquerade addresses; invalid when none.
  const Addr& MasqAddr4() const { return attrs_ ? attrs_->v4 : NoAddr(); }
  const Addr& MasqAddr6() const { return attrs_ ? attrs_->v6 : NoAddr(); }
  // Jailed, or with a masquerade address of either family.
  bool HasDataPlaneAttrs() const { return attrs_ != nullptr; }
  friend bool operator==(const PeerRoute& a, const PeerRoute& b) {
    return a.Key == b.Key && a.Jailed() == b.Jailed() && a.MasqAddr4() == b.MasqAddr4() &&
           a.MasqAddr6() == b.MasqAddr6();
  }

 private:
  struct attrs {
    Addr v4, v6;
    bool jailed = false;
  };
  static const Addr& NoAddr();
  std::unique_ptr<const attrs> attrs_;  // null when not jailed and neither address is valid
};
using PeerRoutePtr = std::shared_ptr<const PeerRoute>;

using OutboundTable = prefixtable::Table<PeerRoutePtr>;
using OSRouteSet = prefixtable::PrefixSet;

struct Prefs {
  NodeID ExitNodeID;              // 0: no exit node known by ID
  bool ExitNodeSelected = false;  // the user chose an exit node, by ID or address
  bool RouteAll = false;          // use the routes peers advertise
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct VeldnetConfig {
  bool DisableIPv4 = false;  // peers' own IPv4 addresses stop counting
  bool OneCGNAT = false;     // one 100.64.0.0/10 route from two CGNAT hosts on
  friend bool operator==(const VeldnetConfig&, const VeldnetConfig&) = default;
};

// A commit's result: each peer (by key) whose allowed prefixes changed, with
// its new list (empty for a peer that lost them all or left).
using PeersWithRouteChanges = std::map<key::NodePublic, std::vector<Prefix>>;

class RouteManager;

// Whether Mutation::UpsertPeer stages the same view for two records of one
// peer: a caller whose manager holds a may then skip b's upsert.
bool SameRouteInputs(const veldcfg::Node& a, const veldcfg::Node& b);

// One transaction. Staged changes apply, in order, at Commit. Using a
// committed mutation stops the process.
class Mutation {
 public:
  void UpsertPeer(const veldcfg::Node& n);
  void RemovePeer(NodeID id);
  void SetPrefs(const Prefs& p);
  void SetVeldnetConfig(const VeldnetConfig& c);
  // Replaces every peer's extra prefixes.
  void SetExtraAllowedIPs(std::map<NodeID, std::vector<Prefix>> extras);
  // Room for n staged changes: a caller that stages a whole map's peers
  // says so once, and the staged list does not grow copy after copy.
  void Reserve(size_t n) { ops_.reserve(n); }
  PeersWithRouteChanges Commit();

 private:
  friend class RouteManager;
  struct PeerView {
    NodeID ID;
    key::NodePublic Key;
    bool Jailed = false;
    Addr MasqAddr4, MasqAddr6;
    std::vector<Prefix> SelfAddrs;
    std::vector<Prefix> Routes;
  };
  using Op = std::variant<PeerView, NodeID, Prefs, VeldnetConfig, std::map<NodeID, std::vector<Prefix>>>;
  Mutation(RouteManager* m, uint64_t gen) : m_(m), gen_(gen) {}
  void CheckOpen() const;

  RouteManager* m_;
  uint64_t gen_;
  bool finished_ = false;
  std::vector<Op> ops_;
};

class RouteManager {
 public:
  explicit RouteManager(logger::Logf logf = logger::Logf());
  RouteManager(const RouteManager&) = delete;
  RouteManager& operator=(const RouteManager&) = delete;

  Mutation Begin() { return Mutation(this, tx_gen_.load(std::memory_order_acquire)); }

  std::shared_ptr<const OutboundTable> Outbound() const { return outbound_.Load(); }
  std::shared_ptr<const OSRouteSet> OSRoutes() const { return os_routes_.Load(); }
  bool HasDataPlaneAttrs() const { return attr_peers_.load(std::memory_order_acquire) > 0; }

  // The peer's allowed prefixes (every eligible contribution, chosen or
  // not), sorted; found is false for an unknown peer or one with none.
  std::pair<std::vector<Prefix>, bool> PeerAllowedIPs(NodeID id) EXCLUDES(mu_);

 private:
  friend class Mutation;
  using PeerView = Mutation::PeerView;
  // How a peer contributes a prefix (bits).
  enum : uint8_t { kSelf = 1, kRoute = 2, kExtra = 4 };
  // A peer's prefixes with their kind bits, sorted by prefix, each once.
  using Contribs = std::vector<std::pair<Prefix, uint8_t>>;
  static const uint8_t* KindIn(const Contribs& c, const Prefix& p);
  struct Contributor {
    int64_t id;
    uint8_t kind;  // never 0
  };
  // A contributed prefix with its contributors, a slot of by_prefix_ in 32
  // bytes: the prefix as its address words, family and length (a prefix
  // has no zone), and nearly always a single contributor held in place;
  // where peers share a prefix (an advertised route) the same word points
  // at a vector of them all instead. A slot without contributors is the
  // empty slot, so a prefix leaves the table with its last contributor.
  // Contributors are in no particular order.
  class PrefixSlot {
   public:
    PrefixSlot() = default;
    explicit PrefixSlot(const Prefix& p);
    PrefixSlot(const PrefixSlot& o) : PrefixSlot() { *this = o; }
    PrefixSlot& operator=(const PrefixSlot& o);
    PrefixSlot(PrefixSlot&& o) noexcept : PrefixSlot() { *this = std::move(o); }
    PrefixSlot& operator=(PrefixSlot&& o) noexcept;
    ~PrefixSlot() { dropMany(); }

    bool empty() const { return kind_ == 0; }
    bool Is(const Prefix& p) const;
    Prefix prefix() const;
    // PrefixHash of its prefix, from the words in place.
    uint64_t hash() const;
    void Add(Contributor c);
    void Remove(int64_t id);
    size_t size() const { return kind_ == kMany ? one_.many->size() : kind_ == 0 ? 0 : 1; }
    Contributor operator[](size_t i) const { return kind_ == kMany ? (*one_.many)[i] : Contributor{one_.id, kind_}; }

   private:
    static constexpr uint8_t kMany = 0x80;  // above every kind bit
    static uint8_t FamilyOf(const Addr& a) { return a.Is4() ? 4 : a.Is6() ? 6 : 0; }
    void dropMany() {
      if (kind_ == kMany) delete one_.many;
      kind_ = 0;
    }

    uint64_t hi_ = 0, lo_ = 0;
    union {
      int64_t id;                       // the only contributor's
      std::vector<Contributor>* many;  // owned, two or more, when kind_ is kMany
    } one_{0};
    int16_t bits_ = 0;
    uint8_t family_ = 0;  // the address's kind: 4, 6 (0 invalid)
    uint8_t kind_ = 0;    // 0: no contributor; kMany; else the only contributor's kind
  };
  static_assert(sizeof(PrefixSlot) == 32);
  static uint64_t PrefixHash(const Prefix& p) { return std::hash<Prefix>{}(p); }
  static uint64_t SlotHash(const PrefixSlot& s) { return s.hash(); }
  // Host prefixes of one family (IPv4 /32 or IPv6 /128) in one
  // open-addressing array, each kept as its address bytes alone (4 or 16
  // bytes a slot, not a 40-byte prefix): a large veldnet has a CGNAT host
  // route per peer. The all-zero address, in neither the CGNAT nor the ULA
  // range, is the empty slot.
  struct V4Host {
    uint32_t a = 0;
    static constexpr int kBits = 32;
    static bool Fits(const Addr& ip) { return ip.Is4(); }
    static V4Host Of(const Addr& ip);
    Addr addr() const;
    bool empty() const { return a == 0; }
    uint64_t hash() const { return a; }
    friend bool operator==(const V4Host&, const V4Host&) = default;
  };
  struct V6Host {
    uint64_t hi = 0, lo = 0;
    static constexpr int kBits = 128;
    static bool Fits(const Addr& ip) { return ip.Is6() && !ip.Is4In6(); }
    static V6Host Of(const Addr& ip);
    Addr addr() const;
    bool empty() const { return hi == 0 && lo == 0; }
    uint64_t hash() const { return hi ^ (lo * 0x9E3779B97F4A7C15ull); }
    friend bool operator==(const V6Host&, const V6Host&) = default;
  };
  template <class Slot>
  class HostSet {
    static uint64_t HashOf(const Slot& s) { return s.hash(); }
    // The slot of p; the empty slot for a prefix the set cannot hold.
    static Slot Of(const Prefix& p) {
      return p.IsValid() && p.Bits() == Slot::kBits && Slot::Fits(p.Address()) ? Slot::Of(p.Address()) : Slot{};
    }
    flatindex::flatIndex<Slot> t_;

   public:
    size_t size() const { return t_.size(); }
    bool empty() const { return t_.size() == 0; }
    bool contains(const Prefix& p) const {
      const Slot k = Of(p);
      return !k.empty() && t_.find(k.hash(), [&](const Slot& s) { return s == k; }) != nullptr;
    }
    // A prefix of another length or family is not taken.
    void insert(const Prefix& p) {
      const Slot k = Of(p);
      if (!k.empty() && !contains(p)) t_.insert(k.hash(), k, HashOf);
    }
    void erase(const Prefix& p) {
      const Slot k = Of(p);
      if (!k.empty()) t_.erase(k.hash(), [&](const Slot& s) { return s == k; }, HashOf);
    }
    void clear() { t_.clear(); }
    void reserve(size_t n) { t_.reserve(n, HashOf); }
    template <class F>
    void forEach(F&& f) const {
      t_.forEach([&](const Slot& s) { f(platform::net::PrefixFrom(s.addr(), Slot::kBits)); });
    }
  };
  struct Before {
    key::NodePublic key;
    std::vector<Prefix> pfxs;
    bool existed = false;
  };
  // The peers a commit touches, each with what it had before its first
  // change: a whole map's peers are one vector and an open-addressing index
  // into it, not a node each.
  struct Befores {
    struct slot {
      uint32_t pos = 0;  // 1 + the peer's place in list
      bool empty() const { return pos == 0; }
    };
    std::vector<std::pair<int64_t, Before>> list;
    flatindex::flatIndex<slot> by_id;
    uint64_t HashOf(const slot& s) const { return static_cast<uint64_t>(list[s.pos - 1].first); }
  };
  struct Choice {
    PeerRoutePtr route;
    bool want_os = false;
  };
  enum class Class { kNeither, kCGNATHost, kULAHost };

  // What the manager keeps of a peer: its route record (its key and
  // data-plane attributes, the one the outbound table points at) and the
  // prefixes it contributes, its own addresses first, then its routes.
  // A peer's prefixes packed as bytes, each a header byte (an IPv4
  // prefix's length, 33 plus an IPv6 prefix's length, or kInvalid) and its
  // address's 4 or 16 bytes (a contributed prefix has no zone), in 24 bytes
  // all told. Up to 22 bytes of prefixes, an IPv4 and an IPv6 host address,
  // are held in place with their counts in the last two bytes; more are
  // one allocation of their exact size, its pointer and the counts in
  // place. A peer that only has its own addresses then allocates nothing
  // for them.
  class PrefixList {
   public:
    PrefixList() = default;
    PrefixList(std::span<const Prefix> self_addrs, std::span<const Prefix> routes);
    PrefixList(const PrefixList&) = delete;
    PrefixList& operator=(const PrefixList&) = delete;
    PrefixList(PrefixList&& o) noexcept { *this = std::move(o); }
    PrefixList& operator=(PrefixList&& o) noexcept;
    ~PrefixList() { drop(); }

    uint32_t size() const { return onHeap() ? field(kHeapCount) : b_[kTag]; }
    bool HasRoutes() const { return size() > selfCount(); }
    // Calls f(prefix, is_own_address) for each prefix, own addresses first.
    template <class F>
    void forEach(F&& f) const {
      const uint8_t* b = data();
      const uint32_t n = size(), nself = selfCount();
      for (uint32_t i = 0; i < n; ++i) f(decode(b), i < nself);
    }
    std::vector<Prefix> Routes() const;

   private:
    // In place: bytes 0-21 the prefixes, kSelf the own addresses' count,
    // kTag the prefixes' count (below kOnHeap). On the heap: kTag holds
    // kOnHeap, bytes 0-7 the owned pointer, then the two counts as 32-bit
    // words.
    static constexpr size_t kInPlace = 22, kSelf = 22, kTag = 23;
    static constexpr size_t kHeapSelf = 8, kHeapCount = 12;
    static constexpr uint8_t kOnHeap = 0xff;
    static constexpr uint8_t kInvalid = 0xff;
    static size_t encodedSize(const Prefix& p) { return 1 + (p.Address().Is4() ? 4 : p.Address().Is6() ? 16 : 0); }
    static uint8_t* encode(uint8_t* b, const Prefix& p);
    // The prefix at b, which moves past it.
    static Prefix decode(const uint8_t*& b);
    bool onHeap() const { return b_[kTag] == kOnHeap; }
    uint32_t field(size_t at) const {
      uint32_t v;
      std::memcpy(&v, b_ + at, sizeof v);
      return v;
    }
    uint8_t* heap() const {
      uint8_t* p;
      std::memcpy(&p, b_, sizeof p);
      return p;
    }
    uint32_t selfCount() const { return onHeap() ? field(kHeapSelf) : b_[kSelf]; }
    const uint8_t* data() const { return onHeap() ? heap() : b_; }
    void drop() {
      if (onHeap()) delete[] heap();
      std::memset(b_, 0, sizeof b_);
    }

    alignas(8) uint8_t b_[24] = {};
  };
  struct Peer {
    PeerRoutePtr route;
    PrefixList pfxs;
  };
  // The peers in one vector with an open-addressing index by ID: a whole
  // map's peers go in without a hashed node each. A removal moves the last
  // peer into the hole, so pointers last only until the next insert or
  // erase.
  class PeerStore {
   public:
    struct Entry {
      int64_t id;
      Peer peer;
    };
    static_assert(sizeof(Entry) == 48);
    Peer* find(int64_t id);
    const Peer* find(int64_t id) const { return const_cast<PeerStore*>(this)->find(id); }
    void insert(int64_t id, Peer p);  // id is not in the store
    void erase(int64_t id);
    void reserve(size_t n);
    const std::vector<Entry>& entries() const { return list_; }

   private:
    struct slot {
      uint32_t pos = 0;  // 1 + the peer's place in list_
      bool empty() const { return pos == 0; }
    };
    uint64_t HashOf(const slot& s) const { return static_cast<uint64_t>(list_[s.pos - 1].id); }
    slot* SlotOf(int64_t id);
    std::vector<Entry> list_;
    flatindex::flatIndex<slot> by_id_;
  };

  PeersWithRouteChanges CommitLocked(std::vector<Mutation::Op>& ops) REQUIRES(mu_);
  Contribs ContribsOf(int64_t id, std::span<const Prefix> self_addrs, std::span<const Prefix> routes) const
      REQUIRES(mu_);
  Contribs ContribsOf(const PeerView& v) const REQUIRES(mu_) { return ContribsOf(v.ID.v, v.SelfAddrs, v.Routes); }
  Contribs ContribsOf(int64_t id, const Peer& peer) const REQUIRES(mu_);
  // c with id's extra prefixes (when c has any prefix), sorted, one entry
  // per prefix with its kinds OR-ed together.
  Contribs Merged(int64_t id, Contribs c) const REQUIRES(mu_);
  // A contributed prefix as the manager keeps it: IPv4-mapped addresses as
  // IPv4; a prefix with host bits set is logged and dropped.
  std::optional<Prefix> Normalize(const Prefix& p, const key::NodePublic& from) const;
  std::vector<Prefix> NormalizeAll(const std::vector<Prefix>& in, const key::NodePublic& from) const;
  // 0: not eligible; 1: eligible and wants an OS route; 2: eligible only.
  int Eligibility(uint8_t kind, int64_t id, const Prefix& p) const REQUIRES(mu_);
  Choice DesiredFor(const Prefix& p) const REQUIRES(mu_);
  const PrefixSlot* ContributorsOf(const Prefix& p) const REQUIRES(mu_);
  void AddContributor(const Prefix& p, Contributor c) REQUIRES(mu_);
  void RemoveContributor(const Prefix& p, int64_t id) REQUIRES(mu_);
  std::pair<std::vector<Prefix>, bool> PeerAllowedIPsLocked(int64_t id) const REQUIRES(mu_);
  void Snapshot(int64_t id, Befores& snaps) const REQUIRES(mu_);
  void ApplyUpsert(PeerView v) REQUIRES(mu_);
  void ApplyRemove(int64_t id) REQUIRES(mu_);
  void ApplyExtras(const std::map<NodeID, std::vector<Prefix>>& extras) REQUIRES(mu_);
  void SetExtras(int64_t id, const std::vector<Prefix>& list) REQUIRES(mu_);
  void MoveContribs(int64_t id, const Contribs& before, const Contribs& after, bool route_changed) REQUIRES(mu_);
  void ApplyDirty() REQUIRES(mu_);
  void RebuildAll() REQUIRES(mu_);
  size_t CGNATThreshold() const REQUIRES(mu_) { return cfg_.OneCGNAT ? 1 : 10000; }

  logger::Logf logf_;
  std::atomic<uint64_t> tx_gen_{0};
  syncs::AtomicValue<std::shared_ptr<const OutboundTable>> outbound_;
  syncs::AtomicValue<std::shared_ptr<const OSRouteSet>> os_routes_;
  std::atomic<int64_t> attr_peers_{0};

  platform::Mutex mu_;
  PeerStore peers_ GUARDED_BY(mu_);
  // One slot per contributed prefix, in one array: a whole map's prefixes
  // go in without an allocation each.
  flatindex::flatIndex<PrefixSlot> by_prefix_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, std::vector<Prefix>> extras_ GUARDED_BY(mu_);
  Prefs prefs_ GUARDED_BY(mu_);
  VeldnetConfig cfg_ GUARDED_BY(mu_);
  HostSet<V4Host> cgnat_pfxs_ GUARDED_BY(mu_);
  HostSet<V6Host> ula_pfxs_ GUARDED_BY(mu_);
  bool coarse_cgnat_ GUARDED_BY(mu_) = false;
  // The prefixes the running commit touched, with repeats until ApplyDirty
  // sorts them: a whole map's worth is one vector, not a node per prefix,
  // and the outbound table is then filled in prefix order.
  std::vector<Prefix> dirty_ GUARDED_BY(mu_);
};

}  // namespace vd::routemanager
