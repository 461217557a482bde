/*
 * Runs an in-process control server for tests: HTTP handlers register nodes, stream network maps
 * and serve key-authority requests, while the Control methods let a test change the same network
 * and read back what clients sent. Both sides meet in State, whose lock guards nearly all of it. A
 * change goes into the state first, then is encoded as a map message and queued on the open polls,
 * whose handlers wake through the shared condition variable and write it out. Callbacks belong
 * before Start, and Close wakes the waiting handlers before it shuts the server.
 */
#include "vdtest/testcontrol/control.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "platform/strings/strings.h"
#include "types/dnstype/dnstype.h"
#include "types/key/disco.h"
#include "util/zstdframe/zstdframe.h"
#include "vdtest/testcontrol/keyauthority.h"

namespace vd::testcontrol {

namespace http = platform::http;
using platform::MutexLock;
using veldcfg::MapResponse;
using veldcfg::Node;
using veldcfg::NodeID;
using veldcfg::UserID;

// Puts the payload's length before it as four bytes, lowest first, so a reader can split the
// stream into messages: 300 bytes (0x12c) start with 2c 01 00 00.
std::string MapStreamMessage(std::span<const uint8_t> payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(n >> shift & 0xff));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

namespace {

constexpr std::string_view kDomain = "test.veldnet";
// How long a follow-up register request waits for its login to complete
// before it is answered with the same URL again.
constexpr auto kLoginWait = std::chrono::seconds(30);

// One open map poll: the messages to be sent to it, framed, and whether it
// must end.
struct Poll {
  NodeID node;
  // Filled under State::mu by SendBytesLocked and emptied by the map handler that made the poll,
  // oldest first.
  std::deque<std::string> out;
  // Set when the node is removed; messages still queued then are dropped.
  bool stop = false;
};

// A login waiting for the test: CompleteLogin sets done and user, and the follow-up register
// request that then sees it takes the entry out. The user means nothing until done is true.
struct PendingLogin {
  std::string url;
  bool done = false;
  UserID user;
};

// Encodes, compresses and frames in that order, so the length counts the compressed bytes and not
// the JSON.
std::string Framed(const MapResponse& r) {
  const std::string js = veldcfg::EncodeMapResponse(r);
  std::vector<uint8_t> z;
  zstdframe::AppendEncode(z, std::span(reinterpret_cast<const uint8_t*>(js.data()), js.size()));
  return MapStreamMessage(z);
}

// What SaveState keeps of a network.
struct Saved {
  // Both counters are kept so that IDs given out after a LoadState do not repeat those of saved
  // nodes and users.
  int64_t NextNode = 1;
  int64_t NextUser = 1;
  platform::json::List<veldcfg::UserProfile> Users;
  platform::json::Map<std::string, UserID> AuthKeys;
  platform::json::List<Node> Nodes;
  VD_JSON_RECORD(Saved, (NextNode), (NextUser), (Users), (AuthKeys), (Nodes))
};

template <class T>
void Reply(http::ResponseWriter& w, const T& v) {
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(platform::json::Marshal(v));  // a cut answer is the client's to notice
}

}  // namespace

// Everything the handlers and the Control methods share. Handlers hold it by shared pointer, so it
// lasts as long as a handler can still run. Methods ending in Locked expect mu to be held, and
// node pointers they return stay good until that node is erased, because map entries do not move.
struct Control::State {
  platform::Mutex mu;
  // Shared by map polls, follow-up logins and web client waits, so wakers use SignalAll: waking a
  // single waiter could pick one with nothing to do.
  platform::CondVar cv;
  bool closed GUARDED_BY(mu) = false;
  int64_t nextNode GUARDED_BY(mu) = 1;
  int64_t nextUser GUARDED_BY(mu) = 1;
  std::map<UserID, veldcfg::UserProfile> users GUARDED_BY(mu);
  std::map<std::string, UserID> authKeys GUARDED_BY(mu);
  std::map<NodeID, Node> nodes GUARDED_BY(mu);
  // Held by key and not by node, so a mark can be set for a key no node has.
  std::set<key::NodePublic> expiredKeys GUARDED_BY(mu);
  std::vector<PendingLogin> logins GUARDED_BY(mu);
  // A node may have several polls at once; each handler inserts its own and erases it when its
  // stream ends.
  std::set<std::shared_ptr<Poll>> polls GUARDED_BY(mu);
  std::shared_ptr<veldcfg::DERPMap> derpMap GUARDED_BY(mu);
  // By path: how many more requests to refuse, and the Retry-After text to send with each refusal.
  std::map<std::string, std::pair<int, std::string>> limits GUARDED_BY(mu);
  std::vector<veldcfg::RegisterRequest> registers GUARDED_BY(mu);
  std::vector<veldcfg::MapRequest> maps GUARDED_BY(mu);
  std::string base GUARDED_BY(mu);
  bool authorizeNew GUARDED_BY(mu) = true;
  bool giveIPv6 GUARDED_BY(mu) = false;
  bool grantPeerAPICaps GUARDED_BY(mu) = false;
  // The nodes whose addresses every map grants ingress towards all.
  std::set<NodeID> ingressFrom GUARDED_BY(mu);
  std::map<std::string, std::vector<PingAnswer>> pingAnswers GUARDED_BY(mu);
  std::vector<veldcfg::SetDNSRequest> setDNS GUARDED_BY(mu);
  std::map<NodeID, std::vector<std::string>> certDomains GUARDED_BY(mu);
  std::vector<std::string> resolvers GUARDED_BY(mu);
  std::vector<std::string> exitNodeFiltered GUARDED_BY(mu);
  std::map<std::string, std::vector<std::string>> dnsRoutes GUARDED_BY(mu);
  std::vector<veldcfg::SetDeviceAttributesRequest> deviceAttrs GUARDED_BY(mu);
  std::vector<veldcfg::TokenRequest> idTokens GUARDED_BY(mu);
  std::vector<veldcfg::QueryFeatureRequest> featureQueries GUARDED_BY(mu);
  // By path, one status and body waiting to be used once.
  std::map<std::string, std::pair<int, std::string>> nextAnswers GUARDED_BY(mu);
  KeyAuthority vka GUARDED_BY(mu);
  // Each node's lock key as its register request named it, raw.
  std::map<NodeID, platform::json::Bytes> lockKeys GUARDED_BY(mu);
  std::vector<std::string> vkaRequests GUARDED_BY(mu);
  std::vector<std::string> webClientRequests GUARDED_BY(mu);
  std::set<std::string> webClientCompleted GUARDED_BY(mu);
  int nextWebClientAuth GUARDED_BY(mu) = 1;
  // Set before Start, read without the lock after.
  std::function<void(const veldcfg::RegisterRequest&)> onRegister;
  std::function<void(const veldcfg::SetDNSRequest&)> onSetDNS;
  // The key authority's exchanges by path; made in the constructor.
  std::map<std::string, http::Handler> vkaRoutes;

  // The DNS settings of a node's maps: the global resolvers, the
  // network's domain and the node's certificate domains.
  std::shared_ptr<veldcfg::DNSConfig> DNSConfigLocked(NodeID self) REQUIRES(mu) {
    auto c = std::make_shared<veldcfg::DNSConfig>();
    for (const std::string& addr : resolvers) {
      auto r = std::make_shared<dnstype::Resolver>();
      r->Addr = addr;
      c->Resolvers.push_back(std::move(r));
    }
    for (const std::string& n : exitNodeFiltered) c->ExitNodeFilteredSet.push_back(n);
    for (const auto& [suffix, addrs] : dnsRoutes) {
      veldcfg::ResolverList list;
      for (const std::string& addr : addrs) {
        auto r = std::make_shared<dnstype::Resolver>();
        r->Addr = addr;
        list.push_back(std::move(r));
      }
      c->Routes[suffix] = std::move(list);
    }
    c->Domains.push_back(std::string(kDomain));
    if (auto it = certDomains.find(self); it != certDomains.end()) {
      for (const std::string& d : it->second) c->CertDomains.push_back(d);
    }
    return c;
  }

  // The DNS settings again to every open poll.
  void SendDNSConfigLocked() REQUIRES(mu) {
    // One message per node, since certificate domains differ between nodes; nodes without an open
    // poll simply get nothing.
    for (const auto& [id, n] : nodes) {
      MapResponse r;
      r.DNSConfig = DNSConfigLocked(id);
      SendLocked(r, id, std::nullopt);
    }
  }

  // Finds a node by its current key with a linear search, null when none has it. An old key stops
  // matching once LoginLocked has moved its node to a new one.
  Node* ByKeyLocked(const key::NodePublic& k) REQUIRES(mu) {
    for (auto& [id, n] : nodes) {
      if (n.Key == k) return &n;
    }
    return nullptr;
  }
  // Queues r for every open poll (of node only, when set; of every other
  // node, when skip is set).
  void SendLocked(const MapResponse& r, std::optional<NodeID> only, std::optional<NodeID> skip) REQUIRES(mu) {
    // Encoded once here; each matching poll then gets a copy of the same bytes.
    SendBytesLocked(Framed(r), only, skip);
  }
  // Takes bytes that are ready to write. With neither only nor skip set, every open poll gets
  // them; nothing is kept for a poll opened later, which starts from a full map instead.
  void SendBytesLocked(const std::string& bytes, std::optional<NodeID> only, std::optional<NodeID> skip) REQUIRES(mu) {
    for (const auto& p : polls) {
      if ((only && p->node != *only) || (skip && p->node == *skip)) continue;
      p->out.push_back(bytes);
    }
    cv.SignalAll();
  }
  // Tells a changed node to the network in two forms: the other nodes get it in PeersChanged, and
  // its own polls get it as Node. Call it after the change is stored, since it sends clones of the
  // record as it stands.
  void PeerChangedLocked(const Node& n) REQUIRES(mu) {
    MapResponse r;
    r.PeersChanged.push_back(std::make_shared<Node>(n.Clone()));
    SendLocked(r, std::nullopt, n.ID);
    MapResponse self;
    self.Node = std::make_shared<Node>(n.Clone());
    SendLocked(self, n.ID, std::nullopt);
  }
  // Takes the node out, ends its polls and tells the others. The stop flags must be set before
  // SendLocked, whose SignalAll is also what wakes the stopped polls. The ID comes by value,
  // because callers pass it from the record erased here.
  void RemoveLocked(NodeID id) REQUIRES(mu) {
    nodes.erase(id);
    for (const auto& p : polls) {
      if (p->node == id) p->stop = true;
    }
    MapResponse r;
    r.PeersRemoved.push_back(id);
    SendLocked(r, std::nullopt, id);
  }
  // Whether a request of path is to be refused now, and with what wait.
  std::optional<std::string> LimitedLocked(const std::string& path) REQUIRES(mu) {
    auto it = limits.find(path);
    // A count used up stays in the map at zero and refuses nothing. With a count of 2, two
    // requests are refused and the third goes through.
    if (it == limits.end() || it->second.first <= 0) return std::nullopt;
    --it->second.first;
    return it->second.second;
  }
  // The answer a test asked for the next request of path, taken.
  std::optional<std::pair<int, std::string>> NextAnswerLocked(const std::string& path) REQUIRES(mu) {
    auto it = nextAnswers.find(path);
    if (it == nextAnswers.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    auto out = std::move(it->second);
    nextAnswers.erase(it);
    return out;
  }
  // Builds the first message of a poll: the node itself, its peers and the settings now in force.
  // The node must exist, as at() throws otherwise.
  MapResponse FullMapLocked(NodeID self) REQUIRES(mu) {
    MapResponse r;
    const Node& me = nodes.at(self);
    r.Node = std::make_shared<Node>(me.Clone());
    r.Peers = platform::json::List<std::shared_ptr<Node>>::Empty();
    for (const auto& [id, n] : nodes) {
      // Records are cloned, so the answer can be encoded after the lock is let go.
      if (id != self) r.Peers.push_back(std::make_shared<Node>(n.Clone()));
    }
    // Left out until SetDERPMap has been called.
    if (derpMap) r.DERPMap = std::make_shared<veldcfg::DERPMap>(derpMap->Clone());
    r.DNSConfig = DNSConfigLocked(self);
    r.Domain = std::string(kDomain);
    r.PacketFilter = PacketFilterLocked();
    for (const auto& [id, u] : users) r.UserProfiles.push_back(u);
    r.VKAInfo = vka.Info();
    return r;
  }
  // Everything to everyone, and the peer capabilities the test grants.
  platform::json::List<veldcfg::FilterRule> PacketFilterLocked() REQUIRES(mu) {
    platform::json::List<veldcfg::FilterRule> rules;
    veldcfg::FilterRule all;
    all.SrcIPs.push_back("*");
    veldcfg::NetPortRange dst;
    dst.IP = "*";
    dst.Ports = veldcfg::kPortRangeAny;
    all.DstPorts.push_back(dst);
    rules.push_back(all);
    const platform::json::List<platform::net::Prefix> anywhere = {platform::net::MustParsePrefix("0.0.0.0/0"),
                                                         platform::net::MustParsePrefix("::/0")};
    if (grantPeerAPICaps) {
      veldcfg::FilterRule caps;
      caps.SrcIPs.push_back("*");
      veldcfg::CapGrant g;
      g.Dsts = anywhere;
      g.Caps = {std::string(veldcfg::kPeerCapabilityDebugPeer), std::string(veldcfg::kPeerCapabilityIngress)};
      caps.CapGrant.push_back(std::move(g));
      rules.push_back(std::move(caps));
    }
    veldcfg::FilterRule ingress;
    for (NodeID id : ingressFrom) {
      auto n = nodes.find(id);
      // An ID whose node has been removed stays in ingressFrom and is passed over here.
      if (n == nodes.end()) continue;
      for (const platform::net::Prefix& a : n->second.Addresses) ingress.SrcIPs.push_back(a.Address().String());
    }
    // With no source address left, the rule is dropped rather than sent without sources.
    if (!ingress.SrcIPs.empty()) {
      veldcfg::CapGrant g;
      g.Dsts = anywhere;
      g.Caps = {std::string(veldcfg::kPeerCapabilityIngress)};
      ingress.CapGrant.push_back(std::move(g));
      rules.push_back(std::move(ingress));
    }
    return rules;
  }
  // The network as the key authority sees it.
  std::vector<KeyAuthority::Member> MembersLocked() REQUIRES(mu) {
    std::vector<KeyAuthority::Member> out;
    for (const auto& [id, n] : nodes) {
      KeyAuthority::Member m;
      m.id = id;
      m.key = n.Key;
      // Left empty for a node that never named a lock key, such as one made by AddPeer.
      if (auto k = lockKeys.find(id); k != lockKeys.end()) m.rotationPubkey = k->second;
      m.signature = n.KeySignature;
      out.push_back(std::move(m));
    }
    return out;
  }
  // The key authority's info to every open poll.
  void SendVKAInfoLocked() REQUIRES(mu) {
    MapResponse r;
    r.VKAInfo = vka.Info();
    // Without info there is nothing to tell, so no message goes out.
    if (r.VKAInfo) SendLocked(r, std::nullopt, std::nullopt);
  }
  // The node carries sig from now on; its peers and itself are told.
  void SetKeySignatureLocked(NodeID id, const platform::json::Bytes& sig) REQUIRES(mu) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // Stored without a check, so callers decide what a node carries; TamperKeySignature relies on
    // this.
    it->second.KeySignature = sig;
    PeerChangedLocked(it->second);
  }
  // A node record with the next ID, its stable ID and address.
  Node NewNodeLocked() REQUIRES(mu) {
    // IDs count up and are not taken back when a node is removed. The stable ID and addresses
    // follow from the ID: 300 gives n300 and, being 1 * 256 + 44, 100.64.1.44.
    const int64_t id = nextNode++;
    Node fresh;
    fresh.ID = NodeID(id);
    fresh.StableID = veldcfg::StableNodeID("n" + std::to_string(id));
    // 100.64.0.1 on, counting on through the next octets for large maps.
    fresh.Addresses.push_back(
        platform::net::MustParsePrefix(platform::Sprintf("100.64.%d.%d/32", id / 256 % 256, id % 256)));
    // The ID goes in as hexadecimal: 300 gives fd7a:115c:a1e0::12c.
    if (giveIPv6) fresh.Addresses.push_back(platform::net::MustParsePrefix(platform::Sprintf("fd7a:115c:a1e0::%x/128", id)));
    // A new node may use just its own addresses; GrantRoutes and AddPeer add routes to this list.
    fresh.AllowedIPs = fresh.Addresses;
    // Read once at creation: SetGrantPeerAPICapabilities does not change this entry on nodes
    // already made.
    if (grantPeerAPICaps) fresh.CapMap[std::string(veldcfg::kCapabilityDebug)] = {};
    fresh.Created = platform::Time::Now().UTC();
    fresh.MachineAuthorized = authorizeNew;
    fresh.Online = true;
    // Not in the network yet: the caller still has to set the key and user and put it in nodes.
    return fresh;
  }
  // Grants every route the node's host advertises: its allowed IPs are its
  // addresses and those routes, and it is the primary router of each. True
  // when that changed the node.
  static bool GrantRoutes(Node& n, const veldcfg::Hostinfo& hi) {
    // Rebuilt from the addresses each time, so a route the host stops advertising is taken away
    // again.
    platform::json::List<platform::net::Prefix> allowed = n.Addresses;
    for (const auto& p : hi.rare->RoutableIPs) allowed.push_back(p);
    // Both lists are compared, in order, so repeating the same routes reports no change and spares
    // peers a message.
    if (allowed.vec() == n.AllowedIPs.vec() && hi.rare->RoutableIPs.vec() == n.PrimaryRoutes.vec()) return false;
    n.AllowedIPs = std::move(allowed);
    n.PrimaryRoutes = hi.rare->RoutableIPs;
    return true;
  }
  // Logs the node with this request's key in as user: a new node, or the
  // node of the request's old key moved to the new one.
  Node& LoginLocked(const veldcfg::RegisterRequest& req, UserID user) REQUIRES(mu) {
    // The new key goes first: a retried request whose node has already moved finds it, although
    // the old key no longer matches anything.
    Node* n = ByKeyLocked(req.NodeKey);
    if (!n && !req.OldNodeKey.IsZero()) n = ByKeyLocked(req.OldNodeKey);
    if (!n) {
      Node fresh = NewNodeLocked();
      // Points at the stored record from here on, so the steps below work alike for new and found
      // nodes.
      n = &nodes.emplace(fresh.ID, std::move(fresh)).first->second;
    }
    n->User = user;
    // A signature the chain accepts is carried; a new key without one
    // leaves the node unsigned.
    if (!req.NodeKeySignature.empty() && vka.Enabled() &&
        !vka.CheckNodeSignature(req.NodeKey, req.NodeKeySignature)) {
      // CheckNodeSignature gives an error on refusal, so a false result means accepted. A refused
      // signature under an unchanged key leaves the one already stored.
      n->KeySignature = req.NodeKeySignature;
    } else if (n->Key != req.NodeKey) {
      // The stored signature belongs to the old key. The test above needs n->Key as it was, so it
      // must come before the assignment below.
      n->KeySignature.clear();
    }
    n->Key = req.NodeKey;
    // A request without a lock key keeps the one named earlier.
    if (!req.NLKey.IsZero()) lockKeys[n->ID] = LockKeyBytes(req.NLKey);
    n->Cap = req.Version;
    expiredKeys.erase(req.NodeKey);
    if (req.Hostinfo) {
      n->Hostinfo = platform::json::NewView(req.Hostinfo->Clone());
      const std::string& host = req.Hostinfo->Hostname;
      // Host "Alpha" becomes "alpha.test.veldnet." and node 3 without a hostname becomes
      // "node3.test.veldnet.", closing dot included.
      n->Name = platform::strings::Lower(host.empty() ? "node" + std::to_string(n->ID.v) : host) + "." +
                std::string(kDomain) + ".";
      // The result is not needed, as the node is announced below either way.
      GrantRoutes(*n, *req.Hostinfo);
    }
    PeerChangedLocked(*n);
    return *n;
  }
  // Builds the answer for a finished login from the node's user. A user ID without a profile still
  // goes out as User.ID, with the login names left unset.
  veldcfg::RegisterResponse LoggedInLocked(const Node& n) REQUIRES(mu) {
    veldcfg::RegisterResponse out;
    out.User.ID = n.User;
    auto u = users.find(n.User);
    if (u != users.end()) {
      out.Login.LoginName = u->second.LoginName;
      out.Login.DisplayName = u->second.DisplayName;
    }
    out.MachineAuthorized = n.MachineAuthorized;
    return out;
  }
};

// Installs the handlers. Each keeps its own shared pointer to the state, apart from the
// key-authority routes stored in the state itself. Requests on the Noise side and on the plain
// side are routed by separate muxes.
Control::Control(Options opts) : server_(std::move(opts)), st_(std::make_shared<State>()) {
  auto st = st_;
  server_.NoiseMux().HandleFunc("/machine/register", [st](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    veldcfg::RegisterRequest req;
    if (!body.ok() || platform::json::Unmarshal(*body, req)) return http::ErrorReply(w, "bad register request", 400);
    // Called before the lock is taken, so the callback may use Control's own methods without
    // blocking on itself.
    if (st->onRegister) st->onRegister(req);
    MutexLock lock(st->mu);
    // Recorded before the limit is applied, so RegisterRequests also shows the requests that are
    // refused below.
    st->registers.push_back(req.Clone());
    if (auto wait = st->LimitedLocked("/machine/register")) {
      w.Header().Set("Retry-After", *wait);
      return http::ErrorReply(w, "slow down", 429);
    }
    // A logout: an expiry in the past.
    if (!req.Expiry.IsZero() && req.Expiry.Before(platform::Time::Now())) {
      // A key no node has gets the same empty answer, so logging out twice succeeds.
      if (Node* n = st->ByKeyLocked(req.NodeKey)) st->RemoveLocked(n->ID);
      return Reply(w, veldcfg::RegisterResponse());
    }
    // A key control marked expired is refused whatever else the request says.
    if (st->expiredKeys.contains(req.NodeKey)) {
      veldcfg::RegisterResponse out;
      out.NodeKeyExpired = true;
      // Under the lock the node gets its signature back, to re-sign it
      // for the new key it makes.
      if (Node* n = st->ByKeyLocked(req.NodeKey); n && st->vka.Enabled()) out.NodeKeySignature = n->KeySignature;
      return Reply(w, out);
    }
    // Under the lock a new key for a signed node without a signature of its
    // own gets the old one back, to re-sign for the new key.
    if (st->vka.Enabled() && req.NodeKeySignature.empty() && !req.OldNodeKey.IsZero()) {
      // Only a node found under another key and carrying a signature gets this answer; otherwise
      // the login goes on below.
      if (Node* old = st->ByKeyLocked(req.OldNodeKey); old && old->Key != req.NodeKey && !old->KeySignature.empty()) {
        veldcfg::RegisterResponse out;
        out.NodeKeySignature = old->KeySignature;
        return Reply(w, out);
      }
    }
    if (!req.Followup.empty()) {
      // Looks the login up afresh each time, since waiting lets go of the lock and the vector may
      // grow and move its entries meanwhile.
      auto find = [&]() REQUIRES(st->mu) -> PendingLogin* {
        for (auto& l : st->logins) {
          if (l.url == req.Followup) return &l;
        }
        return nullptr;
      };
      if (!find()) {
        veldcfg::RegisterResponse out;
        out.Error = "unknown login URL";
        return Reply(w, out);
      }
      const auto deadline = std::chrono::steady_clock::now() + kLoginWait;
      // Lets go of the lock while it waits, so CompleteLogin can run; Close also ends the wait.
      st->cv.WaitUntil(st->mu, deadline, [&]() REQUIRES(st->mu) { return st->closed || find()->done; });
      PendingLogin* l = find();
      // Timed out or closed: the client gets its URL again and can ask once more.
      if (!l->done) {
        veldcfg::RegisterResponse again;
        again.AuthURL = l->url;
        return Reply(w, again);
      }
      // Copied first, since l points into the vector and the erase below takes its entry away.
      const UserID user = l->user;
      st->logins.erase(st->logins.begin() + (l - st->logins.data()));
      return Reply(w, st->LoggedInLocked(st->LoginLocked(req, user)));
    }
    if (req.Auth && !req.Auth->AuthKey.empty()) {
      // The key stays in the map, so one auth key can log in many nodes. Since this comes before
      // the known-key check, a known node that sends one is logged in as the key's user.
      auto k = st->authKeys.find(req.Auth->AuthKey);
      if (k == st->authKeys.end()) {
        veldcfg::RegisterResponse out;
        out.Error = "invalid auth key";
        return Reply(w, out);
      }
      return Reply(w, st->LoggedInLocked(st->LoginLocked(req, k->second)));
    }
    // A known key asking again is already logged in: it gets its answer from the stored record,
    // which is not updated from this request.
    if (Node* n = st->ByKeyLocked(req.NodeKey)) return Reply(w, st->LoggedInLocked(*n));
    if (!req.OldNodeKey.IsZero()) {
      // A new key for a known node keeps that node's user, so no fresh login is needed.
      if (Node* old = st->ByKeyLocked(req.OldNodeKey)) {
        return Reply(w, st->LoggedInLocked(st->LoginLocked(req, old->User)));
      }
    }
    // Nothing else fits, so a login is opened. The client sends its URL back as Followup, and that
    // request waits for CompleteLogin.
    PendingLogin l;
    l.url = st->base + "/a/" + std::to_string(st->logins.size() + 1) + "-" + req.NodeKey.ShortString().substr(1, 5);
    st->logins.push_back(l);
    veldcfg::RegisterResponse out;
    out.AuthURL = l.url;
    return Reply(w, out);
  });

  // Ping answers, over either channel.
  auto ping = [st](bool noise) {
    // One body serves both channels; noise is fixed at registration, so each answer records the
    // way it came.
    return [st, noise](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadAll(*r.body);
      MutexLock lock(st->mu);
      // Drops the six characters of /ping/, so /ping/a/b is filed under a/b.
      const std::string name = r.url.path.substr(std::string_view("/ping/").size());
      // An unreadable body is recorded as empty, so the test still sees that the ping came.
      st->pingAnswers[name].push_back(PingAnswer{r.method, body.ok() ? *body : std::string(), noise});
      w.WriteHeader(200);
    };
  };
  server_.PlainMux().HandleFunc("/ping/", ping(false));
  server_.NoiseMux().HandleFunc("/ping/", ping(true));

  // The smaller requests: recorded, then answered.
  auto answer = [st](const std::string& path, http::ResponseWriter& w) REQUIRES(st->mu) {
    // An answer set with AnswerNext is used once; without one the reply is an empty JSON object.
    if (auto next = st->NextAnswerLocked(path)) {
      w.WriteHeader(next->first);
      (void)w.Write(next->second);  // a cut answer is the client's to notice
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{}");
  };
  server_.NoiseMux().HandleFunc("/machine/set-dns", [st, answer](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    veldcfg::SetDNSRequest req;
    if (r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
    if (!body.ok() || platform::json::Unmarshal(*body, req)) return http::ErrorReply(w, "bad set-dns request", 400);
    // Runs before the request is recorded and answered, and without the lock, so the callback may
    // call Control.
    if (st->onSetDNS) st->onSetDNS(req);
    MutexLock lock(st->mu);
    st->setDNS.push_back(req);
    answer("/machine/set-dns", w);
  });
  server_.NoiseMux().HandleFunc("/machine/set-device-attr", [st, answer](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    veldcfg::SetDeviceAttributesRequest req;
    // This one is a PATCH; as with its neighbours, a request with the wrong method or a bad body
    // is turned away before it is recorded.
    if (r.method != "PATCH") return http::ErrorReply(w, "method not allowed", 405);
    if (!body.ok() || platform::json::Unmarshal(*body, req)) {
      return http::ErrorReply(w, "bad set-device-attr request", 400);
    }
    MutexLock lock(st->mu);
    st->deviceAttrs.push_back(std::move(req));
    answer("/machine/set-device-attr", w);
  });

  server_.NoiseMux().HandleFunc("/machine/id-token", [st, answer](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    veldcfg::TokenRequest req;
    if (r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
    if (!body.ok() || platform::json::Unmarshal(*body, req)) return http::ErrorReply(w, "bad id-token request", 400);
    MutexLock lock(st->mu);
    st->idTokens.push_back(req);
    answer("/machine/id-token", w);
  });
  server_.NoiseMux().HandleFunc("/machine/feature/query", [st, answer](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    veldcfg::QueryFeatureRequest req;
    if (r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
    if (!body.ok() || platform::json::Unmarshal(*body, req)) {
      return http::ErrorReply(w, "bad feature query", 400);
    }
    MutexLock lock(st->mu);
    st->featureQueries.push_back(req);
    answer("/machine/feature/query", w);
  });

  // The key authority's exchanges: a GET with a JSON body from a node of
  // the network, answered with a JSON record or 400 and the reason. The
  // routes live in the state they serve, so they hold it by plain pointer:
  // a shared one would keep the state alive for ever.
  State* const sp = st.get();
  // Adds one route. decoded is an empty request that names the type to parse, and fn does the
  // work, called with the lock held and returning the JSON to send.
  auto vkaRoute = [sp](const std::string& path, auto decoded, auto fn) {
    sp->vkaRoutes[path] = [sp, path, decoded, fn](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadAll(*r.body);
      // A fresh copy for each request, so no fields linger from an earlier one.
      auto req = decoded;
      if (r.method != "GET") return http::ErrorReply(w, "method not allowed", 405);
      if (!body.ok() || platform::json::Unmarshal(*body, req)) return http::ErrorReply(w, "bad request body", 400);
      MutexLock lock(sp->mu);
      // Recorded before the node check, so VKARequests also lists paths answered with 404 or with
      // fn's error.
      sp->vkaRequests.push_back(path);
      if (!sp->ByKeyLocked(req.NodeKey)) return http::ErrorReply(w, "node not found", 404);
      platform::Result<std::string> out = fn(req);
      if (!out.ok()) return http::ErrorReply(w, out.error().Message(), 400);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(*out);  // a cut answer is the client's to notice
    };
  };
  using platform::Result;
  vkaRoute("/machine/vka/init/begin", veldcfg::VKAInitBeginRequest(),
           [sp](const veldcfg::VKAInitBeginRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             // The key authority works from a member list taken under this same lock, so it
             // matches the nodes at this moment.
             auto out = sp->vka.InitBegin(req, sp->MembersLocked());
             if (!out.ok()) return out.error();
             return platform::json::Marshal(*out);
           });
  vkaRoute("/machine/vka/init/finish", veldcfg::VKAInitFinishRequest(),
           [sp](const veldcfg::VKAInitFinishRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             auto sigs = sp->vka.InitFinish(req, sp->MembersLocked());
             if (!sigs.ok()) return sigs.error();
             // Signatures first: a node switching its lock on sees its
             // peers signed.
             for (const auto& [id, sig] : *sigs) sp->SetKeySignatureLocked(id, sig);
             sp->SendVKAInfoLocked();
             return platform::json::Marshal(veldcfg::VKAInitFinishResponse());
           });
  vkaRoute("/machine/vka/bootstrap", veldcfg::VKABootstrapRequest(),
           [sp](const veldcfg::VKABootstrapRequest&) REQUIRES(sp->mu) -> Result<std::string> {
             // Takes nothing from the request; the node check in vkaRoute has already been made.
             return platform::json::Marshal(sp->vka.Bootstrap());
           });
  vkaRoute("/machine/vka/sync/offer", veldcfg::VKASyncOfferRequest(),
           [sp](const veldcfg::VKASyncOfferRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             auto out = sp->vka.SyncOffer(req);
             if (!out.ok()) return out.error();
             return platform::json::Marshal(*out);
           });
  vkaRoute("/machine/vka/sync/send", veldcfg::VKASyncSendRequest(),
           [sp](const veldcfg::VKASyncSendRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             // The head is noted first, because only a send that moved it is worth telling the
             // polls about.
             const vka::AUMHash before = sp->vka.Head();
             auto out = sp->vka.SyncSend(req);
             if (!out.ok()) return out.error();
             if (sp->vka.Head() != before) sp->SendVKAInfoLocked();
             return platform::json::Marshal(*out);
           });
  vkaRoute("/machine/vka/disable", veldcfg::VKADisableRequest(),
           [sp](const veldcfg::VKADisableRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             if (platform::Error err = sp->vka.Disable(req)) return err;
             // Sent just after success; a refused request returns above and tells nobody.
             sp->SendVKAInfoLocked();
             return platform::json::Marshal(veldcfg::VKADisableResponse());
           });
  vkaRoute("/machine/vka/sign", veldcfg::VKASubmitSignatureRequest(),
           [sp](const veldcfg::VKASubmitSignatureRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             auto id = sp->vka.Sign(req, sp->MembersLocked());
             if (!id.ok()) return id.error();
             // Sign names the node the signature is for, which then carries it and is announced to
             // its peers.
             sp->SetKeySignatureLocked(*id, req.Signature);
             return platform::json::Marshal(veldcfg::VKASubmitSignatureResponse());
           });
  vkaRoute("/machine/vka/affected-sigs", veldcfg::VKASignaturesUsingKeyRequest(),
           [sp](const veldcfg::VKASignaturesUsingKeyRequest& req) REQUIRES(sp->mu) -> Result<std::string> {
             return platform::json::Marshal(sp->vka.SignaturesUsingKey(req, sp->MembersLocked()));
           });
  server_.NoiseMux().HandleFunc("/machine/webclient/", [st, answer](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") return http::ErrorReply(w, "method not allowed", 405);
    const std::string path = r.url.path;
    MutexLock lock(st->mu);
    st->webClientRequests.push_back(path);
    // Here AnswerNext is looked up by the common prefix and not the full path, so one entry serves
    // init and wait alike.
    if (st->nextAnswers.contains("/machine/webclient/")) return answer("/machine/webclient/", w);
    veldcfg::WebClientAuthResponse resp;
    if (path.starts_with("/machine/webclient/init/")) {
      // Numbered from webauth-1 up; the ID is what CompleteWebClientAuth later takes.
      resp.ID = "webauth-" + std::to_string(st->nextWebClientAuth++);
      resp.URL = "https://login.example/webclient/" + resp.ID;
    } else if (path.starts_with("/machine/webclient/wait/")) {
      // The ID is the last path segment: a path ending in /webauth-1 waits for webauth-1.
      resp.ID = path.substr(path.rfind('/') + 1);
      // A long poll: until the test completes it, the caller gives up or the
      // server closes.
      while (!st->closed && !st->webClientCompleted.contains(resp.ID) && !r.ctx.Err()) {
        // Nothing signals cv when the caller gives up, so the wait is cut into 50 ms pieces to
        // look at r.ctx again.
        st->cv.WaitUntil(st->mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      }
      // Completed IDs are kept, so one completed before the wait started answers at once. After a
      // close or a cancelled call this is false unless the ID was completed.
      resp.Complete = st->webClientCompleted.contains(resp.ID);
    } else {
      return http::ErrorReply(w, "unknown webclient request", 404);
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(platform::json::Marshal(resp));  // a cut answer is the client's to notice
  });

  server_.NoiseMux().HandleFunc("/machine/map", [st](http::ResponseWriter& w, http::Request& r) {
    // The body is read before the lock is taken, so a slow client does not hold up the others.
    auto body = http::ReadAll(*r.body);
    veldcfg::MapRequest req;
    if (!body.ok() || platform::json::Unmarshal(*body, req)) return http::ErrorReply(w, "bad map request", 400);
    std::shared_ptr<Poll> poll;
    MapResponse first;
    {
      // One hold of the lock covers the update, the new poll and its first map. A change made
      // later is therefore queued behind that map, and one made earlier is already in it.
      MutexLock lock(st->mu);
      st->maps.push_back(req);
      if (auto wait = st->LimitedLocked("/machine/map")) {
        w.Header().Set("Retry-After", *wait);
        return http::ErrorReply(w, "slow down", 429);
      }
      Node* n = st->ByKeyLocked(req.NodeKey);
      // This is also what a removed node gets when it polls again.
      if (!n) return http::ErrorReply(w, "node not found", 404);
      {  // the node's facts as the request tells them
        bool changed = false;
        if (!(n->DiscoKey == req.DiscoKey)) n->DiscoKey = req.DiscoKey, changed = true;
        if (!(n->Endpoints == req.Endpoints)) n->Endpoints = req.Endpoints, changed = true;
        if (req.Hostinfo) {
          // A host without NetInfo counts as having home region 0.
          veldcfg::DERPRegionID home = req.Hostinfo->NetInfo ? req.Hostinfo->NetInfo->PreferredDERP : 0;
          if (home != n->HomeDERP) n->HomeDERP = home, changed = true;
          if (State::GrantRoutes(*n, *req.Hostinfo)) changed = true;
          // Peers learn the services a node advertises (its peer API ports).
          if (!n->Hostinfo.valid() || !(n->Hostinfo.get()->Services == req.Hostinfo->Services)) changed = true;
          // Replaced even when nothing that peers are told about has changed. The comparison above
          // needs the old value, so this comes after it.
          n->Hostinfo = platform::json::NewView(req.Hostinfo->Clone());
        }
        // Done before the new poll is added, so it goes only to polls already open; the new one
        // finds the change in its full map.
        if (changed) st->PeerChangedLocked(*n);
      }
      // Without Stream the request only reports facts; no poll is opened.
      if (!req.Stream) return;  // an empty answer
      poll = std::make_shared<Poll>();
      poll->node = n->ID;
      st->polls.insert(poll);
      first = st->FullMapLocked(n->ID);
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    // What has been written is let go before the wait: a poll that idles
    // holds no copy of the network.
    std::deque<std::string> out;
    // The exchange empties first, so the map itself is freed once it has been framed.
    out.push_back(Framed(std::exchange(first, {})));
    for (;;) {
      bool failed = false;
      for (const std::string& m : out) {
        // Written without the lock, so a slow reader delays its own poll and nobody else's. Each
        // message is flushed, or it could sit in a buffer while the poll idles.
        if (w.Write(m).err || w.Flush()) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      out.clear();
      // Held to the end of this round and released before the next writes.
      MutexLock lock(st->mu);
      st->cv.Wait(st->mu, [&]() REQUIRES(st->mu) { return st->closed || poll->stop || !poll->out.empty(); });
      // Checked before the queue is taken, so messages still waiting are dropped when the node is
      // removed or the server closes.
      if (st->closed || poll->stop) break;
      out = std::move(poll->out);
      // A moved-from deque has no promised contents, so it is emptied explicitly.
      poll->out.clear();
    }
    // The loop's own lock is gone by now, whichever break was taken, so locking again does not
    // block on itself.
    MutexLock lock(st->mu);
    st->polls.erase(poll);
  });
}

Control::~Control() { Close(); }

void Control::OnRegister(std::function<void(const veldcfg::RegisterRequest&)> fn) { st_->onRegister = std::move(fn); }

Error Control::Start() {
  // A test that brought its own key-authority side before Start keeps it.
  http::Request probe;
  // A lookup with an example path shows whether a handler is already registered for it; pattern
  // stays empty when none is.
  probe.method = "GET";
  probe.url.path = "/machine/vka/init/begin";
  std::string pattern;
  (void)server_.NoiseMux().Lookup(probe, &pattern);
  if (pattern.empty()) {
    // This handler holds the shared pointer, which keeps the state alive for the routes' plain
    // ones.
    auto st = st_;
    server_.NoiseMux().HandleFunc("/machine/vka/", [st](http::ResponseWriter& w, http::Request& r) {
      // Matched by exact path. vkaRoutes is not changed after the constructor, so it is read
      // without the lock, and the route takes the lock itself.
      auto it = st->vkaRoutes.find(r.url.path);
      if (it == st->vkaRoutes.end()) return http::ErrorReply(w, "no such key-authority request", 404);
      it->second(w, r);
    });
  }
  if (Error err = server_.Start()) return err;
  MutexLock lock(st_->mu);
  // Taken once the server has started; login URLs are built from it.
  st_->base = server_.URL();
  return {};
}

void Control::Close() {
  {
    // The lock is let go before the server is closed, because woken handlers need it to finish.
    // closed is never reset, so waits begun later also end at once.
    MutexLock lock(st_->mu);
    st_->closed = true;
    st_->cv.SignalAll();
  }
  server_.Close();
}

UserID Control::AddUser(const std::string& name) {
  MutexLock lock(st_->mu);
  veldcfg::UserProfile p;
  p.ID = UserID(st_->nextUser++);
  p.LoginName = name + "@example.com";
  p.DisplayName = name;
  st_->users.emplace(p.ID, p);
  return p.ID;
}

void Control::AddAuthKey(const std::string& key, UserID user) {
  MutexLock lock(st_->mu);
  // Adding a key again moves it to the new user; nodes already logged in with it stay as they are.
  st_->authKeys[key] = user;
}

// URLs of logins not yet completed, oldest first. A completed one is left out even while its entry
// waits for the follow-up request.
std::vector<std::string> Control::PendingLogins() {
  MutexLock lock(st_->mu);
  std::vector<std::string> out;
  for (const auto& l : st_->logins) {
    if (!l.done) out.push_back(l.url);
  }
  return out;
}

// Only marks the login; the node is created or moved by the follow-up request, whether it is
// waiting now or comes later. False for a URL that is unknown or already completed.
bool Control::CompleteLogin(const std::string& url, UserID user) {
  MutexLock lock(st_->mu);
  for (auto& l : st_->logins) {
    if (l.url == url && !l.done) {
      l.done = true;
      l.user = user;
      st_->cv.SignalAll();
      return true;
    }
  }
  return false;
}

std::vector<Node> Control::Nodes() {
  MutexLock lock(st_->mu);
  std::vector<Node> out;
  // In ID order, as clones that outlive the lock.
  for (const auto& [id, n] : st_->nodes) out.push_back(n.Clone());
  return out;
}

std::optional<Node> Control::NodeByKey(const key::NodePublic& k) {
  MutexLock lock(st_->mu);
  Node* n = st_->ByKeyLocked(k);
  return n ? std::optional<Node>(n->Clone()) : std::nullopt;
}

void Control::MarkKeyExpired(const key::NodePublic& k) {
  MutexLock lock(st_->mu);
  // No poll is told: the mark shows when the node next registers with this key and gets
  // NodeKeyExpired.
  st_->expiredKeys.insert(k);
}

void Control::SetKeyExpiry(const key::NodePublic& k, platform::Time t) {
  MutexLock lock(st_->mu);
  if (Node* n = st_->ByKeyLocked(k)) {
    // Only the date in the map changes here; registration goes by the set MarkKeyExpired fills and
    // not by KeyExpiry.
    n->KeyExpiry = t;
    st_->PeerChangedLocked(*n);
  }
}

void Control::SetMachineAuthorized(const key::NodePublic& k, bool authorized) {
  MutexLock lock(st_->mu);
  if (Node* n = st_->ByKeyLocked(k)) {
    n->MachineAuthorized = authorized;
    st_->PeerChangedLocked(*n);
  }
}

void Control::SetAuthorizeNewNodes(bool authorized) {
  MutexLock lock(st_->mu);
  // Applies to nodes made from now on; SetMachineAuthorized changes an existing one.
  st_->authorizeNew = authorized;
}

void Control::SetGiveIPv6(bool on) {
  MutexLock lock(st_->mu);
  // Read when a node is made, so existing nodes keep the addresses they have.
  st_->giveIPv6 = on;
}

void Control::SetGrantPeerAPICapabilities(bool on) {
  MutexLock lock(st_->mu);
  // No message is sent. The packet filter picks this up the next time it is built, and the debug
  // capability goes to nodes made from now on.
  st_->grantPeerAPICaps = on;
}

void Control::SetGrantIngressFrom(const key::NodePublic& k, bool on) {
  MutexLock lock(st_->mu);
  Node* n = st_->ByKeyLocked(k);
  if (n == nullptr) return;
  if (on) {
    // Kept by node ID, so the grant survives a change of key.
    st_->ingressFrom.insert(n->ID);
  } else {
    st_->ingressFrom.erase(n->ID);
  }
  MapResponse r;
  // The filter is sent whole, since the grant is one rule in a list built anew each time.
  r.PacketFilter = st_->PacketFilterLocked();
  st_->SendLocked(r, std::nullopt, std::nullopt);
}

void Control::SetNodeServices(const key::NodePublic& k, const veldcfg::ServiceIPMappings& services) {
  MutexLock lock(st_->mu);
  Node* n = st_->ByKeyLocked(k);
  if (n == nullptr) return;
  const std::string cap(veldcfg::kNodeAttrServiceHost);
  // No services means the capability is taken away, not sent with an empty value.
  if (services.empty()) {
    n->CapMap.erase(cap);
  } else {
    n->CapMap[cap] = {veldcfg::RawMessage(platform::json::Marshal(services))};
  }
  st_->PeerChangedLocked(*n);
}

void Control::SetNodeCapMap(const key::NodePublic& k, const veldcfg::NodeCapMap& caps) {
  MutexLock lock(st_->mu);
  if (Node* n = st_->ByKeyLocked(k)) {
    // Replaces the whole map, including what SetNodeServices or the debug grant put there.
    n->CapMap = caps;
    st_->PeerChangedLocked(*n);
  }
}

void Control::SetNodeCertDomains(const key::NodePublic& k, const std::vector<std::string>& domains) {
  MutexLock lock(st_->mu);
  Node* n = st_->ByKeyLocked(k);
  if (n == nullptr) return;
  st_->certDomains[n->ID] = domains;
  MapResponse r;
  r.DNSConfig = st_->DNSConfigLocked(n->ID);
  // Goes to this node's polls alone, because the domains are its own.
  st_->SendLocked(r, n->ID, std::nullopt);
}

void Control::SetResolvers(const std::vector<std::string>& addrs) {
  MutexLock lock(st_->mu);
  // Stored before sending, as each node's message is built from the state.
  st_->resolvers = addrs;
  st_->SendDNSConfigLocked();
}

void Control::SetDNSRoutes(const std::map<std::string, std::vector<std::string>>& routes) {
  MutexLock lock(st_->mu);
  st_->dnsRoutes = routes;
  st_->SendDNSConfigLocked();
}

void Control::SetExitNodeFilteredSet(const std::vector<std::string>& names) {
  MutexLock lock(st_->mu);
  st_->exitNodeFiltered = names;
  st_->SendDNSConfigLocked();
}

void Control::OnSetDNS(std::function<void(const veldcfg::SetDNSRequest&)> f) { st_->onSetDNS = std::move(f); }

// Adds a node that has no client behind it: its keys are made here, the private halves are
// dropped, and it has no poll. The extra prefixes go into AllowedIPs alone, so it is not listed as
// their primary router.
Node Control::AddPeer(const std::string& hostname, UserID user, const std::vector<platform::net::Prefix>& extra) {
  MutexLock lock(st_->mu);
  Node n = st_->NewNodeLocked();
  n.User = user;
  n.Key = key::NewNode().Public();
  n.DiscoKey = key::NewDisco().Public();
  for (const auto& p : extra) n.AllowedIPs.push_back(p);
  veldcfg::Hostinfo hi;
  hi.Hostname = hostname;
  n.Hostinfo = platform::json::NewView(std::move(hi));
  n.Name = platform::strings::Lower(hostname) + "." + std::string(kDomain) + ".";
  Node& stored = st_->nodes.emplace(n.ID, std::move(n)).first->second;
  MapResponse r;
  r.PeersChanged.push_back(std::make_shared<Node>(stored.Clone()));
  st_->SendLocked(r, std::nullopt, std::nullopt);
  return stored.Clone();
}

// Keeps the ID counters, users, auth keys and nodes as JSON. Pending logins, expired marks, the
// key authority and the test's settings are left out.
std::string Control::SaveState() {
  MutexLock lock(st_->mu);
  Saved s;
  s.NextNode = st_->nextNode;
  s.NextUser = st_->nextUser;
  for (const auto& [id, u] : st_->users) s.Users.push_back(u);
  for (const auto& [k, u] : st_->authKeys) s.AuthKeys[k] = u;
  for (const auto& [id, n] : st_->nodes) s.Nodes.push_back(n.Clone());
  return platform::json::Marshal(s);
}

Error Control::LoadState(std::string_view saved) {
  Saved s;
  // Parsed before anything is touched, so bad input leaves the network as it was.
  if (Error err = platform::json::Unmarshal(saved, s)) return err;
  MutexLock lock(st_->mu);
  st_->nextNode = s.NextNode;
  st_->nextUser = s.NextUser;
  // Saved entries replace those with the same ID or key, and the others stay. Open polls are told
  // nothing; a poll opened later has the loaded nodes in its full map.
  for (const auto& u : s.Users) st_->users[u.ID] = u;
  for (const auto& [k, u] : s.AuthKeys) st_->authKeys[k] = u;
  for (const auto& n : s.Nodes) st_->nodes.insert_or_assign(n.ID, n.Clone());
  return {};
}

void Control::RemoveNode(const key::NodePublic& k) {
  MutexLock lock(st_->mu);
  if (Node* n = st_->ByKeyLocked(k)) st_->RemoveLocked(n->ID);
}

void Control::SetDERPMap(const veldcfg::DERPMap& dm) {
  MutexLock lock(st_->mu);
  st_->derpMap = std::make_shared<veldcfg::DERPMap>(dm.Clone());
  MapResponse r;
  r.DERPMap = std::make_shared<veldcfg::DERPMap>(dm.Clone());
  st_->SendLocked(r, std::nullopt, std::nullopt);
}

void Control::SendKeepAlive() {
  MutexLock lock(st_->mu);
  MapResponse r;
  r.KeepAlive = true;
  st_->SendLocked(r, std::nullopt, std::nullopt);
}

void Control::SendToNode(const key::NodePublic& k, const MapResponse& resp) {
  MutexLock lock(st_->mu);
  // Reaches only polls that are open now; without one, or with an unknown key, the message is
  // lost.
  if (Node* n = st_->ByKeyLocked(k)) st_->SendLocked(resp, n->ID, std::nullopt);
}

void Control::SendRawToNode(const key::NodePublic& k, const std::string& bytes) {
  MutexLock lock(st_->mu);
  // The bytes go out as they are, neither compressed nor given a length; a test that wants a
  // well-formed message frames them with MapStreamMessage first.
  if (Node* n = st_->ByKeyLocked(k)) st_->SendBytesLocked(bytes, n->ID, std::nullopt);
}

int Control::OpenPolls(const key::NodePublic& k) {
  MutexLock lock(st_->mu);
  Node* n = st_->ByKeyLocked(k);
  // A removed node reads as 0 at once, even while its polls are still ending.
  if (!n) return 0;
  return static_cast<int>(std::count_if(st_->polls.begin(), st_->polls.end(),
                                        [&](const std::shared_ptr<Poll>& p) { return p->node == n->ID; }));
}

void Control::RateLimit(const std::string& path, int n, const std::string& retry_after) {
  MutexLock lock(st_->mu);
  // Replaces any earlier limit for the path, and 0 lifts it. Only the register and map handlers
  // consult limits.
  st_->limits[path] = {n, retry_after};
}

std::vector<veldcfg::RegisterRequest> Control::RegisterRequests() {
  MutexLock lock(st_->mu);
  std::vector<veldcfg::RegisterRequest> out;
  for (const auto& r : st_->registers) out.push_back(r.Clone());
  return out;
}

std::vector<veldcfg::MapRequest> Control::MapRequests() {
  MutexLock lock(st_->mu);
  // Includes requests that were refused by a limit or for an unknown key.
  return st_->maps;
}

std::string Control::PingURL(const std::string& name, bool noise) const {
  // Over the Noise channel the host only names the server; the request
  // travels on the node's connection to it.
  return (noise ? "https://" + server_.Host() : server_.URL()) + "/ping/" + name;
}

std::vector<Control::PingAnswer> Control::PingAnswers(const std::string& name) {
  MutexLock lock(st_->mu);
  auto it = st_->pingAnswers.find(name);
  // A name nobody has pinged gives an empty list and leaves no entry behind.
  return it == st_->pingAnswers.end() ? std::vector<PingAnswer>() : it->second;
}

std::vector<veldcfg::SetDNSRequest> Control::SetDNSRequests() {
  MutexLock lock(st_->mu);
  return st_->setDNS;
}

std::vector<veldcfg::TokenRequest> Control::IDTokenRequests() {
  MutexLock lock(st_->mu);
  return st_->idTokens;
}

std::vector<veldcfg::QueryFeatureRequest> Control::FeatureQueries() {
  MutexLock lock(st_->mu);
  return st_->featureQueries;
}

std::vector<veldcfg::SetDeviceAttributesRequest> Control::DeviceAttrRequests() {
  MutexLock lock(st_->mu);
  std::vector<veldcfg::SetDeviceAttributesRequest> out;
  for (const auto& r : st_->deviceAttrs) out.push_back(r.Clone());
  return out;
}

std::vector<std::string> Control::WebClientRequests() {
  MutexLock lock(st_->mu);
  // Full paths, recorded for unknown requests as well.
  return st_->webClientRequests;
}

void Control::CompleteWebClientAuth(const std::string& id) {
  MutexLock lock(st_->mu);
  // The ID is not checked against those handed out.
  st_->webClientCompleted.insert(id);
  st_->cv.SignalAll();
}

void Control::AnswerNext(const std::string& path, int status, std::string body) {
  MutexLock lock(st_->mu);
  // One answer is held per path, so a second call before the first is used replaces it.
  st_->nextAnswers[path] = {status, std::move(body)};
}

bool Control::VKAEnabled() {
  MutexLock lock(st_->mu);
  return st_->vka.Enabled();
}

vka::AUMHash Control::VKAHead() {
  MutexLock lock(st_->mu);
  return st_->vka.Head();
}

std::vector<vka::Key> Control::VKAKeys() {
  MutexLock lock(st_->mu);
  return st_->vka.Keys();
}

std::vector<vka::AUM> Control::VKAUpdatesReceived() {
  MutexLock lock(st_->mu);
  return st_->vka.Received();
}

std::vector<std::string> Control::VKARequests() {
  MutexLock lock(st_->mu);
  return st_->vkaRequests;
}

void Control::TamperKeySignature(const key::NodePublic& k) {
  MutexLock lock(st_->mu);
  // The altered signature is stored and sent to the polls, past the check LoginLocked makes.
  if (Node* n = st_->ByKeyLocked(k)) st_->SetKeySignatureLocked(n->ID, TamperedSignature(n->KeySignature));
}

void Control::ForceVKADisable(platform::json::Bytes secret) {
  MutexLock lock(st_->mu);
  // Disables from the control side, without a node's request, and then tells the polls.
  st_->vka.ForceDisable(std::move(secret));
  st_->SendVKAInfoLocked();
}

void Control::SetVKALaggingHead(bool on) {
  MutexLock lock(st_->mu);
  // The info is sent again at once, so open polls see the head as it is now reported.
  st_->vka.SetLaggingHead(on);
  st_->SendVKAInfoLocked();
}

}  // namespace vd::testcontrol
