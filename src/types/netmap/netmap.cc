/*
 * Answers questions about a network map from the self node's capabilities and the peers' routes,
 * prints the map and its changes as short text, and copies it deeply. Capability lookups decode
 * JSON values on each call and turn a missing self node or unusable value into an empty answer
 * rather than an error. The full text and the diff share AppendHeader and AppendPeer, while
 * EqualHeader and PeerConciseEqual decide what the diff prints. The diff walks both peer lists in
 * step and therefore needs them sorted by ascending ID.
 */
#include "types/netmap/netmap.h"

#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"

namespace vd::netmap {

using veldcfg::Node;

// An answer needs exactly one decoded value: none, several or a decoding failure all give nullopt.
std::optional<veldcfg::ServiceIPMappings> NetworkMap::GetVIPServiceIPMap() const {
  if (!SelfNode.valid()) return std::nullopt;
  auto r = veldcfg::UnmarshalNodeCapViewJSON<veldcfg::ServiceIPMappings>(
      SelfNode.CapMap(), std::string(veldcfg::kNodeAttrServiceHost));
  if (!r.ok() || r->size() != 1) return std::nullopt;
  return std::move((*r)[0]);
}

std::optional<IPServiceMappings> NetworkMap::GetIPVIPServiceMap() const {
  auto m = GetVIPServiceIPMap();
  if (!m) return std::nullopt;
  IPServiceMappings out;
  for (const auto& [svc, addrs] : *m) {
    // An address listed under several services ends up with the one visited last.
    for (const auto& a : addrs) out[a] = svc;
  }
  return out;
}

// nullopt means there is no self node; a self node without service capabilities gives an empty
// map.
std::optional<std::map<veldcfg::ServiceName, veldcfg::ServiceDetails>> NetworkMap::Services() const {
  if (!SelfNode.valid()) return std::nullopt;
  std::map<veldcfg::ServiceName, veldcfg::ServiceDetails> out;
  for (const auto& [cap, values] : SelfNode.CapMap()) {
    if (!cap.starts_with(veldcfg::kNodeAttrServicesPrefix)) continue;
    auto r = veldcfg::UnmarshalNodeCapViewJSON<veldcfg::ServiceDetails>(SelfNode.CapMap(), cap);
    // A value that can't be decoded drops only its own service; the others are still returned.
    if (!r.ok() || r->empty()) continue;
    veldcfg::ServiceDetails d = std::move((*r)[0]);
    // The name is copied out first because d itself is moved into the map by the next call. If two
    // capabilities carry the same name, the later one visited wins.
    veldcfg::ServiceName name = d.Name;
    out.insert_or_assign(std::move(name), std::move(d));
  }
  return out;
}

// Stops at the first primary route that is anything but a single address accepted by
// IsVeldrosinIP; a whole subnet counts, and so does an invalid prefix.
bool NetworkMap::AnyPeersAdvertiseRoutes() const {
  for (const auto& p : Peers) {
    for (const auto& r : p.PrimaryRoutes()) {
      if (!r.IsValid() || !r.IsSingleIP() || !vdaddr::IsVeldrosinIP(r.Address())) return true;
    }
  }
  return false;
}

// Trims dots at both ends, then drops the first label: ".a.b.c." becomes "a.b.c" and then "b.c". A
// name with no inner dot comes back whole, and an empty one stays empty.
std::string VeldDNSSuffixOfNodeName(std::string_view name) {
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(dot + 1));
}

std::string NetworkMap::VeldDNSSuffix() const {
  // Without a self node the empty name passes through and gives an empty suffix.
  return VeldDNSSuffixOfNodeName(SelfNode.valid() ? SelfNode.get()->Name : std::string());
}

std::string NetworkMap::VeldnetDisplayName() const {
  if (!SelfNode.valid()) return "";
  auto r = veldcfg::UnmarshalNodeCapViewJSON<std::string>(SelfNode.CapMap(),
                                                           std::string(veldcfg::kNodeAttrVeldnetDisplayName));
  // A failed decode and an absent value look the same to the caller; with several values the first
  // is used.
  if (!r.ok() || r->empty()) return "";
  return (*r)[0];
}

namespace {

// Keeps a missing self node distinct from one that is present but not authorized.
veldcfg::MachineStatus MachineStatusOf(const NetworkMap& nm) {
  if (!nm.SelfNode.valid()) return veldcfg::MachineUnknown;
  return nm.SelfNode.MachineAuthorized() ? veldcfg::MachineAuthorized : veldcfg::MachineUnauthorized;
}

// A null list prints as "[]", just like an empty one.
std::string PrefixList(const json::List<platform::net::Prefix>* l) {
  std::string out = "[";
  if (l) {
    bool first = true;
    for (const auto& p : *l) {
      if (!first) out += ' ';
      first = false;
      out += p.String();
    }
  }
  return out + "]";
}

void AppendHeader(std::string& out, const NetworkMap& nm) {
  out += platform::Sprintf("netmap: self: %v auth=%v", nm.NodeKey.ShortString(), MachineStatusOf(nm).String());
  // The user is shown by login name if a valid profile has one, else by a nonzero user ID, else as
  // "?".
  std::string user = "?";
  if (nm.SelfNode.valid()) {
    const Node& self = *nm.SelfNode.get();
    auto it = nm.UserProfiles.find(self.User);
    if (it != nm.UserProfiles.end() && it->second.valid() && !it->second.get()->LoginName.empty()) {
      user = it->second.get()->LoginName;
    } else if (!self.User.IsZero()) {
      user = self.User.String();
    }
  }
  out += platform::Sprintf(" u=%s", user);
  out += " " + PrefixList(nm.SelfNode.valid() ? &nm.SelfNode.get()->Addresses : nullptr) + "\n";
}

// Compares the data behind the header instead of building two strings; users are compared by ID,
// not by login name.
bool EqualHeader(const NetworkMap& a, const NetworkMap& b) {
  if (!(a.NodeKey == b.NodeKey) || MachineStatusOf(a) != MachineStatusOf(b)) return false;
  const Node* sa = a.SelfNode.get();
  const Node* sb = b.SelfNode.get();
  veldcfg::UserID ua = sa ? sa->User : veldcfg::UserID();
  veldcfg::UserID ub = sb ? sb->User : veldcfg::UserID();
  if (ua != ub) return false;
  // Having a lasting empty list lets both branches below bind a reference without copying, and
  // makes a missing self node equal to one with no addresses.
  static const json::List<platform::net::Prefix> kNone;
  const auto& aa = sa ? sa->Addresses : kNone;
  const auto& ab = sb ? sb->Addresses : kNone;
  return aa.vec() == ab.vec();
}

// Appends one line for a peer. PeerConciseEqual must cover whatever this prints, or a change in it
// would be missing from the diff.
void AppendPeer(std::string& out, const Node& p) {
  std::string aip;
  for (const auto& pr : p.AllowedIPs) {
    if (!aip.empty()) aip += ' ';
    std::string s = pr.String();
    // Cuts the three characters of "/32"; other prefix lengths, "/128" included, stay visible.
    if (s.ends_with("/32")) s.resize(s.size() - 3);
    aip += s;
  }
  std::string eps;
  for (const auto& ep : p.Endpoints) {
    std::string e = ep.String();
    // Pad so that the ports line up: short ports get trailing spaces.
    size_t c = e.find(':');
    // Signed, so that a text without a colon becomes -1 and skips the padding loop.
    long ci = c == std::string::npos ? -1 : static_cast<long>(c);
    long s = 0;
    while (ci > 0 && static_cast<long>(e.size()) + s - ci < 6) {
      ++s;
      --ci;
    }
    if (!eps.empty()) eps += ' ';
    eps += platform::Sprintf("%21v", e + std::string(static_cast<size_t>(s), ' '));
  }
  std::string derp = platform::Sprintf("D%d", p.HomeDERP);
  // The separating space belongs to the key, so a peer without one leaves no gap in its line.
  std::string disco = p.DiscoKey.IsZero() ? "" : p.DiscoKey.ShortString() + " ";
  out += platform::Sprintf(" %v %s%-2v %-15v : %v\n", p.Key.ShortString(), disco, derp, aip, eps);
}

// Covers the five fields that AppendPeer prints. Changes elsewhere in a node are deliberately
// invisible to the diff, since both of its lines would read the same.
bool PeerConciseEqual(const Node& a, const Node& b) {
  return a.Key == b.Key && a.HomeDERP == b.HomeDERP && a.DiscoKey == b.DiscoKey &&
         a.AllowedIPs.vec() == b.AllowedIPs.vec() && a.Endpoints.vec() == b.Endpoints.vec();
}

}  // namespace

void NetworkMap::PrintConciseHeader(std::string& out) const { AppendHeader(out, *this); }

std::string NetworkMap::Concise() const {
  std::string out;
  AppendHeader(out, *this);
  for (const auto& p : Peers) {
    // Invalid views are skipped, so there may be fewer lines than peers.
    if (p.valid()) AppendPeer(out, *p.get());
  }
  return out;
}

// Returns an empty string when neither the header nor a peer differs in the compared fields.
// Otherwise "-" marks lines from old and "+" lines from this map, with a changed peer appearing as
// a pair.
std::string NetworkMap::ConciseDiffFrom(const NetworkMap& old) const {
  std::string out;
  if (!EqualHeader(old, *this)) {
    out += "-";
    AppendHeader(out, old);
    out += "+";
    AppendHeader(out, *this);
  }
  auto line = [&](char sign, const veldcfg::NodeView& v) {
    if (!v.valid()) return;
    out += sign;
    AppendPeer(out, *v.get());
  };
  // Merges the two lists by ID. Old IDs 1, 3 against new IDs 1, 2, 3: the 1s match, 2 < 3 prints
  // "+" for 2 and advances only j, then the 3s match. Unsorted input would show unchanged peers as
  // removed and added.
  size_t i = 0, j = 0;
  const auto& a = old.Peers;
  const auto& b = Peers;
  while (i < a.size() && j < b.size()) {
    // An invalid view takes the default ID, which lets the walk step over it; line prints nothing
    // for it.
    veldcfg::NodeID ia = a[i].valid() ? a[i].get()->ID : veldcfg::NodeID();
    veldcfg::NodeID ib = b[j].valid() ? b[j].get()->ID : veldcfg::NodeID();
    if (ia == ib) {
      if (!(a[i].valid() && b[j].valid() && PeerConciseEqual(*a[i].get(), *b[j].get()))) {
        line('-', a[i]);
        line('+', b[j]);
      }
      ++i, ++j;
    } else if (ib < ia) {
      line('+', b[j++]);
    } else {
      line('-', a[i++]);
    }
  }
  // At most one of these loops has work left, since the walk above ends when either list runs out.
  for (; i < a.size(); ++i) line('-', a[i]);
  for (; j < b.size(); ++j) line('+', b[j]);
  return out;
}

// Copies member by member, so a field added to NetworkMap must be added here too or the clone
// silently holds its default. Nodes and other data held by pointer are cloned into new objects, so
// the clone doesn't share them with the source.
NetworkMap NetworkMap::DeepClone() const {
  NetworkMap out;
  out.Cached = Cached;
  if (SelfNode.valid()) out.SelfNode = json::NewView(SelfNode.get()->Clone());
  out.AllCaps = AllCaps.Clone();
  out.NodeKey = NodeKey;
  out.MachineKey = MachineKey;
  out.Peers.reserve(Peers.size());
  for (const auto& p : Peers) {
    // Invalid peers are kept as empty views, so the clone has the same length and positions.
    out.Peers.push_back(p.valid() ? json::NewView(p.get()->Clone()) : veldcfg::NodeView());
  }
  out.DNS = DNS.Clone();
  // A null filter stays null, distinct from a filter that is present but has no matches.
  if (PacketFilter) {
    auto matches = std::make_shared<std::vector<filtertype::Match>>();
    matches->reserve(PacketFilter->size());
    for (const auto& m : *PacketFilter) matches->push_back(m.Clone());
    out.PacketFilter = std::move(matches);
  }
  out.PacketFilterRules = json::DeepCopy(PacketFilterRules);
  if (SSHPolicy) out.SSHPolicy = std::make_shared<const veldcfg::SSHPolicy>(SSHPolicy->Clone());
  out.CollectServices = CollectServices;
  if (DERPMap) out.DERPMap = std::make_shared<const veldcfg::DERPMap>(DERPMap->Clone());
  for (const auto& [id, m] : DisplayMessages) out.DisplayMessages.emplace(id, m.Clone());
  out.VKAEnabled = VKAEnabled;
  out.VKAHead = VKAHead;
  out.Domain = Domain;
  out.DomainAuditLogID = DomainAuditLogID;
  for (const auto& [id, v] : UserProfiles) {
    // Profiles follow the same rule as peers: the ID stays in the map even when its view is
    // invalid.
    out.UserProfiles.emplace(id, v.valid() ? json::NewView(v.get()->Clone()) : veldcfg::UserProfileView());
  }
  return out;
}

}  // namespace vd::netmap
