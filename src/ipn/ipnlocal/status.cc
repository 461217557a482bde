// The node's status as front ends see it: the engine adds what it knows,
// then the backend adds what the map, the preferences and its own state say.

#include <algorithm>

#include "hostinfo/hostinfo.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "version/version.h"

namespace vd::ipnlocal {

namespace {

// Heads the self node's capability names: readers should use CapMap.
constexpr char kCapabilitiesDeprecated[] = "DEPRECATED-use-CapMap";

// Rounds half up by measuring the distance from the whole second. For 1800000000.7 s the rest is
// 700 ms, at least 500, so the result is 1800000001; a rest of 499 ms would keep 1800000000.
platform::Time roundToSecond(platform::Time t) {
  const platform::Time whole = platform::Time::FromUnix(t.Unix());
  return platform::Time::FromUnix(t.Unix() + (t.Sub(whole) >= 500 * platform::Millisecond ? 1 : 0));
}

// Turns an empty list into null, so a status can leave the field out; otherwise the result is a
// copy independent of the node.
template <class T>
std::shared_ptr<json::List<T>> listRefOrNull(const json::List<T>& l) {
  return l.empty() ? nullptr : std::make_shared<json::List<T>>(l);
}

// What self and peers share.
void peerStatusFromNode(ipnstate::PeerStatus& ps, const veldcfg::Node& n) {
  ps.PublicKey = n.Key;
  ps.ID = n.StableID;
  ps.NodeID = n.ID;
  ps.Created = n.Created;
  // Derived from the allowed routes, not from a flag on the node: a peer allowed only its own
  // addresses is no exit node option.
  ps.ExitNodeOption = vdaddr::ContainsExitRoutes(std::span(n.AllowedIPs.begin(), n.AllowedIPs.end()));
  ps.Tags = listRefOrNull(n.Tags);
  ps.PrimaryRoutes = listRefOrNull(n.PrimaryRoutes);
  ps.AllowedIPs = listRefOrNull(n.AllowedIPs);
  // Only ever raised here, never cleared, so a true already present in ps survives.
  if (n.Expired) ps.Expired = true;
  // A zero time means no expiry is known; the field then stays as it was instead of showing a
  // bogus date.
  if (!n.KeyExpiry.IsZero()) ps.KeyExpiry = roundToSecond(n.KeyExpiry);
}

// "http://<addr>:<port>" of the peer's peer API on its first single IPv4
// and IPv6 address, IPv4 first; only where it advertises a port.
void appendPeerAPIURLs(ipnstate::PeerStatus& ps, const veldcfg::Node& n, const veldcfg::Hostinfo& hi) {
  // Port 0 stands for "not advertised". If a protocol is listed more than once, the last entry
  // wins.
  uint16_t port4 = 0, port6 = 0;
  for (const veldcfg::Service& svc : hi.Services) {
    if (svc.Proto == "peerapi4") port4 = svc.Port;
    if (svc.Proto == "peerapi6") port6 = svc.Port;
  }
  platform::net::Addr ip4, ip6;
  for (const platform::net::Prefix& p : n.Addresses) {
    if (!p.IsSingleIP()) continue;
    if (p.Address().Is4() && !ip4.IsValid()) ip4 = p.Address();
    if (p.Address().Is6() && !ip6.IsValid()) ip6 = p.Address();
  }
  for (auto [ip, port] : {std::pair{ip4, port4}, std::pair{ip6, port6}}) {
    if (port != 0 && ip.IsValid()) {
      ps.PeerAPIURL.push_back(platform::Sprintf("http://%v", platform::net::AddrPort(ip, port)));
    }
  }
}

}  // namespace

// The engine fills the builder first and without mu held by this method. The backend's part comes
// second so that its values win where both set a field.
void LocalBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  e->UpdateStatus(sb);
  backendLock lock(mu);
  updateStatusLocked(sb);
}

ipnstate::Status LocalBackend::Status() {
  ipnstate::StatusBuilder sb;
  sb.WantPeers = true;
  UpdateStatus(sb);
  return sb.Status();
}

// WantPeers keeps its default here, so the peer list and the users of other nodes are not added by
// the backend.
ipnstate::Status LocalBackend::StatusWithoutPeers() {
  ipnstate::StatusBuilder sb;
  UpdateStatus(sb);
  return sb.Status();
}

ipn::ServeConfigView LocalBackend::ServeConfig() {
  backendLock lock(mu);
  return serveConfig;
}

// Returns a copy made under the lock, private node key included, so the result must not reach a
// front end or a log. Null when there are no valid preferences or no login state.
std::shared_ptr<const persist::Persist> LocalBackend::unsanitizedPersist() {
  backendLock lock(mu);
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  if (!prefs.valid() || !prefs.get()->Persist) return nullptr;
  return std::make_shared<const persist::Persist>(*prefs.get()->Persist);
}

// Reads the guarded state into locals, fills the general part, then self, then self's user, and
// last the peers if wanted.
void LocalBackend::updateStatusLocked(ipnstate::StatusBuilder& sb) {
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const ipn::Prefs* p = prefs.valid() ? prefs.get() : nullptr;

  // The builder's callbacks cannot show the analysis that mu is held, so
  // what they need of the guarded state is read here.
  const std::string backend_state = ipn::String(state);
  const std::string auth_url = authURL;
  // Null unless the preferences ask for update checks, so a version learned earlier is not shown
  // once checking is off.
  const std::shared_ptr<const veldcfg::ClientVersion> client_version =
      p && p->AutoUpdate.Check ? lastClientVersion : nullptr;
  const bool have_node_key = hasNodeKeyLocked();
  std::vector<std::string> peer_api_urls;
  for (const auto& ln : peerAPIListeners) {
    peer_api_urls.push_back(platform::Sprintf("http://%v", platform::net::AddrPort(ln->ip, ln->port)));
  }

  sb.MutateStatus([&](ipnstate::Status& s) {
    s.Version = version::Long();
    s.TUN = !sys.IsNetstack();
    s.BackendState = backend_state;
    s.AuthURL = auth_url;
    if (client_version) s.ClientVersion = std::make_shared<veldcfg::ClientVersion>(*client_version);
    // Replaces the whole list, so the route warning below has to be appended after it.
    s.Health = json::List<std::string>(health.Strings());
    s.HaveNodeKey = have_node_key;
    // Leaves only this callback. The self part further down still runs without a map and falls
    // back to what the machine itself knows.
    if (!nm) return;
    s.CertDomains = nm->DNS.CertDomains;
    s.ExtraRecords = nm->DNS.ExtraRecords;
    s.VeldDNSSuffix = nm->VeldDNSSuffix();
    if (!s.CurrentVeldnet) s.CurrentVeldnet = std::make_shared<ipnstate::VeldnetStatus>();
    s.CurrentVeldnet->VeldDNSSuffix = s.VeldDNSSuffix;
    s.CurrentVeldnet->VeldDNSEnabled = nm->DNS.Proxied;
    s.CurrentVeldnet->Name = nm->Domain;
    s.CurrentVeldnet->StableID =
        nm->SelfNode.valid() ? nm->SelfNode.get()->rare->StableVeldnetID : veldcfg::StableVeldnetID();
    if (!p) return;
    if (!p->RouteAll && nm->AnyPeersAdvertiseRoutes()) {
      s.Health.push_back("Some peers are advertising routes but --accept-routes is false");
    }
    // With no exit node chosen there is nothing to look up. A chosen ID that matches no peer in
    // the map leaves ExitNodeStatus untouched.
    if (p->ExitNodeID.IsEmpty()) return;
    for (const veldcfg::NodeView& peer : nm->Peers) {
      if (!peer.valid() || peer.get()->StableID != p->ExitNodeID) continue;
      auto ens = std::make_shared<ipnstate::ExitNodeStatus>();
      ens->ID = p->ExitNodeID;
      ens->Online = peer.get()->Online.value_or(false);
      ens->VeldrosinIPs = peer.get()->Addresses;
      s.ExitNodeStatus = std::move(ens);
      break;
    }
  });

  // Points into the map, which nm keeps alive to the end of the method.
  const veldcfg::Node* self = nm && nm->SelfNode.valid() ? nm->SelfNode.get() : nullptr;
  std::vector<platform::net::Addr> single_ips;
  if (self) {
    for (const platform::net::Prefix& pfx : self->Addresses) {
      if (!pfx.IsSingleIP()) continue;
      sb.AddVeldrosinIP(pfx.Address());
      single_ips.push_back(pfx.Address());
    }
  }

  sb.MutateStatus([&](ipnstate::Status& s) {
    if (!s.Self) s.Self = std::make_shared<ipnstate::PeerStatus>();
    ipnstate::PeerStatus& ss = *s.Self;
    ss.OS = "windows";
    // Self counts as online by the state of the map poll, not by the Online field that peers are
    // judged by.
    ss.Online = health.GetInPollNetMap();
    if (self) {
      ss.InNetworkMap = true;
      if (self->Hostinfo.valid()) ss.HostName = self->Hostinfo.get()->Hostname;
      ss.DNSName = self->Name;
      ss.UserID = self->User;
      peerStatusFromNode(ss, *self);
      if (!self->CapMap.empty()) {
        ss.Capabilities = json::List<veldcfg::NodeCapability>();
        ss.Capabilities.push_back(veldcfg::NodeCapability(kCapabilitiesDeprecated));
        for (const auto& [cap, _] : self->CapMap) ss.Capabilities.push_back(cap);
        // Starts at the second element so the deprecation notice stays in front. Capabilities "b"
        // and "a" give the notice, "a", "b".
        std::sort(ss.Capabilities.begin() + 1, ss.Capabilities.end());
        ss.CapMap = self->CapMap;
      }
      for (const platform::net::Addr& ip : single_ips) ss.VeldrosinIPs.push_back(ip);
    } else {
      ss.HostName = hostinfo::Hostname();
    }
    for (const std::string& url : peer_api_urls) ss.PeerAPIURL.push_back(url);
  });

  if (self) {
    // Adds self's user even when peers are not wanted; a missing profile is skipped.
    if (auto it = nm->UserProfiles.find(self->User); it != nm->UserProfiles.end() && it->second.valid()) {
      sb.AddUser(self->User, *it->second.get());
    }
  }
  if (sb.WantPeers) populatePeerStatusLocked(sb);
}

void LocalBackend::populatePeerStatusLocked(ipnstate::StatusBuilder& sb) {
  const std::shared_ptr<nodeBackend> nb = currentNode();
  const std::shared_ptr<const netmap::NetworkMap> nm = nb->NetMap();
  if (!nm) return;
  // Takes in the map's valid profiles, whether or not a listed peer belongs to them.
  for (const auto& [id, up] : nm->UserProfiles) {
    if (up.valid()) sb.AddUser(id, *up.get());
  }
  const ipn::PrefsView prefs = pm->CurrentPrefs();
  const veldcfg::StableNodeID exit_node_id = prefs.valid() ? prefs.get()->ExitNodeID : veldcfg::StableNodeID();
  // Static, so the reference taken in the loop stays valid, and a peer without host information
  // simply shows empty fields.
  static const veldcfg::Hostinfo kNoHostinfo;
  const auto& set_peer_status = extHost->Hooks().SetPeerStatus;

  for (const veldcfg::NodeView& view : nb->Peers()) {
    if (!view.valid()) continue;
    const veldcfg::Node& peer = *view.get();
    const veldcfg::Hostinfo& hi = peer.Hostinfo.valid() ? *peer.Hostinfo.get() : kNoHostinfo;
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->InNetworkMap = true;
    ps->UserID = peer.User;
    ps->AltSharerUserID = peer.Sharer;
    for (const platform::net::Prefix& pfx : peer.Addresses) {
      // Leaves out ranges as well as single addresses outside the Veldrosin space.
      if (pfx.IsSingleIP() && vdaddr::IsVeldrosinIP(pfx.Address())) ps->VeldrosinIPs.push_back(pfx.Address());
    }
    ps->HostName = hi.Hostname;
    ps->OS = hi.OS;
    ps->ShareeNode = hi.ShareeNode;
    ps->SSH_HostKeys = hi.SSH_HostKeys;
    if (hi.late->Location) ps->Location = std::make_shared<veldcfg::Location>(*hi.late->Location);
    ps->DNSName = peer.Name;
    ps->LastSeen = peer.LastSeen.value_or(platform::Time());
    ps->Online = peer.Online.value_or(false);
    // The empty check is needed because exit_node_id is empty when none is chosen; a peer without
    // a stable ID would otherwise compare equal to it.
    ps->ExitNode = !peer.StableID.IsEmpty() && peer.StableID == exit_node_id;
    ps->Capabilities = peer.Capabilities;
    if (auto st = peerWGState.find(peer.StableID); st != peerWGState.end()) ps->Protocol = st->second.Protocol;
    // Prefers the protocol in use now and asks the node backend for the remembered one only when
    // there is none.
    ps->LastProtocol = !ps->Protocol.empty() ? ps->Protocol : nb->PeerLastProtocol(peer.Key);
    // Hooks see a partly filled status. What the lines below assign, such as Tags, AllowedIPs and
    // ExitNodeOption, overrides a hook's value.
    for (const auto& hook : set_peer_status) hook(*ps, view, *nb);
    if (!peer.CapMap.empty()) ps->CapMap = peer.CapMap;
    peerStatusFromNode(*ps, peer);
    appendPeerAPIURLs(*ps, peer, hi);
    // The builder merges this into an entry the engine may have added under the same key, so
    // traffic counters from there remain.
    sb.AddPeer(peer.Key, std::move(ps));
  }
}

}  // namespace vd::ipnlocal
