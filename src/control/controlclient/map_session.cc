/*
 * Decodes the messages of a map stream, merges them into the session's state and reports the
 * result to the updater. A payload goes through decodeMsg; a response that is more than a
 * keep-alive then goes to HandleNonKeepAliveMapResponse, which normalises its nodes, shrinks
 * changed peers to patches and merges everything. The order is fixed: patches come from comparing
 * with the peers stored before the response, while both ways of reporting, mutations or a whole
 * map from netmap(), read the state after it. Peers are guarded by peersMu_; the other fields rely
 * on responses being handled one at a time.
 */
#include "control/controlclient/map_session.h"

#include <algorithm>

#include "control/controlclient/registration.h"
#include "control/controlknobs/controlknobs.h"
#include "hostinfo/hostinfo.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "platform/log/log.h"
#include "platform/net/dial.h"
#include "platform/strings/hex.h"
#include "util/zstdframe/zstdframe.h"
#include "vka/hash.h"
#include "wgengine/filter/match.h"

namespace vd::controlclient {

namespace json = platform::json;
using platform::Error;
using veldcfg::MapResponse;
using veldcfg::Node;
using veldcfg::NodeView;

namespace {

// The host of a legacy relay text that names a region by its port.
constexpr std::string_view kMagicDERPIP = "127.3.3.40";
constexpr platform::Duration kSummaryInterval = 5 * platform::Minute;
// The keep-alive whose compressed form is remembered.
constexpr std::string_view kPlainKeepAlive = R"({"KeepAlive":true})";

std::string HexSHA256(std::string_view s) {
  auto d = platform::crypto::Sha256::Sum(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return platform::strings::Hex(d);
}

}  // namespace

// lastDNSConfig_ starts as an empty config, not null, because netmap() clones it without a check
// and updateStateFromResponse replaces it only by a non-null one.
mapSession::mapSession(key::NodePrivate priv, NetmapUpdater* updater, controlknobs::Knobs* knobs,
                       mapSessionOptions opts)
    : opts_(std::move(opts)),
      netmapUpdater_(updater),
      controlKnobs_(knobs),
      privateNodeKey_(priv),
      publicNodeKey_(priv.Public()),
      lastDNSConfig_(std::make_shared<const veldcfg::DNSConfig>()) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  sessionAliveCtx_ = ctx;
  sessionAliveCtxClose_ = std::move(cancel);
}

mapSession::~mapSession() { Close(); }

void mapSession::Close() { sessionAliveCtxClose_(); }

platform::Time mapSession::Now() const { return opts_.altClock ? opts_.altClock->Now() : platform::Time::Now(); }

// The shortcut for a repeated keep-alive sets KeepAlive and touches no other field of resp, so the
// caller should pass a fresh one. A decompression error is returned as it is; a decoding error
// gets the prefix "response: ".
Error mapSession::decodeMsg(std::span<const uint8_t> payload, MapResponse& resp) {
  // Repeated keep-alives are recognised by their compressed bytes.
  if (!keepAliveZ.empty() && std::equal(payload.begin(), payload.end(), keepAliveZ.begin(), keepAliveZ.end())) {
    resp.KeepAlive = true;
    return {};
  }
  decoded_.clear();
  // Whatever the outcome, a large map's text goes once it has been read.
  struct releaseLarge {
    std::vector<uint8_t>& buf;
    // Swapping with an empty vector gives the memory back, which clear() does not. The destructor
    // runs on every return below, after the last use of js, which points into this buffer.
    ~releaseLarge() {
      if (buf.capacity() > kKeptMapBuffer) std::vector<uint8_t>().swap(buf);
    }
  } release{decoded_};
  if (Error err = zstdframe::AppendDecode(decoded_, payload, {zstdframe::MaxDecodedSize(opts_.maxDecodedSize)})) {
    return err;
  }
  const std::string_view js(reinterpret_cast<const char*>(decoded_.data()), decoded_.size());
  if (devKnobs().DumpNetMaps()) {
    platform::json::Value v;
    if (!platform::json::Unmarshal(js, v)) platform::log::Printf("MapResponse: %s", json::MarshalIndent(v, "", "    "));
  }
  // The needle is the six characters of the JSON escape, looked for in the undecoded text. A hit
  // is only reported; decoding goes on.
  if (js.find("\\u0000") != std::string_view::npos) {
    // The start of the message is enough to see what sent it; a whole map
    // can be a gigabyte.
    platform::log::PeerBug(platform::log::kStandardLogf, "controlclient.decodeMsg.zeroByte",
                           "zero byte in controlclient.Direct.decodeMsg into %T: %q", &resp, js.substr(0, 1024));
  }
  if (Error err = veldcfg::DecodeMapResponse(js, resp)) return platform::Errorf("response: %v", err);
  // Only the exact plain text is remembered. A keep-alive that also carried, say, a Domain would
  // lose it if its repeat took the shortcut at the top.
  if (resp.KeepAlive && js == kPlainKeepAlive) keepAliveZ.assign(payload.begin(), payload.end());
  return {};
}

// Puts a node into the form the session stores: the home region as a number, no legacy text,
// allowed prefixes filled in. Stored peers went through here too, so patchifyPeer compares like
// with like.
void mapSession::upgradeNode(Node* n) const {
  if (n == nullptr) return;
  if (!n->LegacyDERPString.empty()) {
    if (n->HomeDERP == 0) {
      auto hp = platform::net::SplitHostPort(n->LegacyDERPString);
      if (hp.ok() && hp->first == kMagicDERPIP) {
        const std::string& port = hp->second;
        int64_t region = 0;
        // Eighteen digits stay below 10^18, inside int64_t, so the loop below cannot overflow; a
        // longer port is ignored.
        bool digits = !port.empty() && port.size() <= 18 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
          for (char c : port) region = region * 10 + (c - '0');
          n->HomeDERP = region;
        }
      }
    }
    n->LegacyDERPString.clear();
  }
  if (devKnobs().StripHomeDERP()) n->HomeDERP = 0;
  // A peer's allowed prefixes are mostly its own addresses: the two lists
  // then share one copy (a map holds them for every peer).
  if (n->AllowedIPs.IsNil() || n->AllowedIPs == n->Addresses ||
      (n->UnsignedPeerAPIOnly && n->AllowedIPs.vec() != n->Addresses.vec())) {
    n->AllowedIPs.ShareFrom(n->Addresses);
  }
}

void mapSession::initDisplayNames(MapResponse& resp) const {
  if (!resp.Node && resp.Peers.empty() && resp.PeersChanged.empty()) return;
  // The response is not merged yet, so lastNode_ is still the earlier self node. One in the
  // response takes precedence, or the peers beside it would be named with an outdated suffix.
  const Node* self = resp.Node ? resp.Node.get() : lastNode_.get();
  std::string suffix = netmap::VeldDNSSuffixOfNodeName(self ? self->Name : std::string());
  if (resp.Node) resp.Node->InitDisplayNames(suffix);
  for (auto& p : resp.Peers) {
    if (p) p->InitDisplayNames(suffix);
  }
  for (auto& p : resp.PeersChanged) {
    if (p) p->InitDisplayNames(suffix);
  }
}

Error mapSession::HandleNonKeepAliveMapResponse(const platform::Context& ctx, MapResponse& resp) {
  if (resp.Debug && opts_.onDebug) {
    if (Error err = opts_.onDebug(ctx, *resp.Debug)) return err;
  }
  if (devKnobs().StripEndpoints()) {
    for (auto& p : resp.Peers) {
      if (p) p->Endpoints.SetNil();
    }
    for (auto& p : resp.PeersChanged) {
      if (p) p->Endpoints.SetNil();
    }
  }
  if (Node* self = resp.Node.get()) {
    upgradeNode(self);
    if (devKnobs().StripCaps()) {
      self->Capabilities.SetNil();
      self->CapMap.SetNil();
    }
    // Every capability is in the capability map, with no values when only
    // the list names it.
    for (const auto& cap : self->Capabilities) {
      if (!self->CapMap.contains(cap)) self->CapMap.emplace(cap, json::List<json::RawMessage>());
    }
    // Setting the knobs before tryHandleIncrementally lets a self node that disables delta updates
    // take effect on its own response.
    controlknobs::UpdateFromNodeAttributes(controlKnobs_, self->CapMap);
  }
  for (auto& p : resp.Peers) upgradeNode(p.get());
  for (auto& p : resp.PeersChanged) upgradeNode(p.get());
  initDisplayNames(resp);
  // Has to precede the merge: once stored, each changed peer would equal its own record and be
  // dropped. The patches added here are then applied by the merge like those control sent.
  patchifyPeersChanged(resp);
  updateStateFromResponse(resp);

  if (tryHandleIncrementally(resp)) {
    metrics().map_response_handled_incrementally->Add(1);
    // No map was built on this path, so the text is that of the last full map.
    occasionallyPrintSummary(lastNetmapSummary_);
    return {};
  }
  metrics().map_response_handled_full_rebuild->Add(1);
  std::shared_ptr<netmap::NetworkMap> nm = netmap();
  lastNetmapSummary_.clear();
  nm->PrintConciseHeader(lastNetmapSummary_);
  occasionallyPrintSummary(lastNetmapSummary_);
  if (resp.Node && opts_.onSelfNodeChanged) opts_.onSelfNodeChanged(*nm);
  netmapUpdater_->UpdateFullNetmap(std::move(nm));
  return {};
}

void mapSession::patchifyPeersChanged(MapResponse& resp) {
  if (resp.PeersChanged.empty()) return;
  const bool debug = devKnobs().PatchifyPeer();
  PatchMissRecorder miss;
  if (devKnobs().PatchifyPeerMiss()) miss = RecordPatchifyMiss;
  json::List<std::shared_ptr<Node>> remaining;
  for (auto& n : resp.PeersChanged) {
    if (!n) continue;
    PeerChangeDiff d = patchifyPeer(*n, miss);
    // ok says whether a patch can express the change. With ok set, a null patch means nothing
    // differs: the entry vanishes and counts in both metrics.
    if (!d.ok) {
      remaining.push_back(std::move(n));
      continue;
    }
    metrics().patchified_peer->Add(1);
    if (debug) opts_.logf("debug: patchifyPeer[ID=%v]: %s", n->ID.v, d.patch ? json::Marshal(*d.patch) : "null");
    if (d.patch) {
      resp.PeersChangedPatch.push_back(std::move(d.patch));
    } else {
      metrics().patchified_peer_equal->Add(1);
    }
  }
  resp.PeersChanged = std::move(remaining);  // absent when none remain
}

// An ID without a stored peer gives ok = false, so the full record stays in PeersChanged and the
// merge can add it.
PeerChangeDiff mapSession::patchifyPeer(const Node& n, const PatchMissRecorder& miss) {
  platform::ReaderMutexLock lock(peersMu_);
  auto it = peers_.find(n.ID);
  if (it == peers_.end() || !it->second.valid()) {
    if (miss) miss("peer_not_found");
    return {nullptr, false};
  }
  return peerChangeDiff(*it->second.get(), n, miss);
}

// A field the response leaves out keeps its stored value. Lists tell absent from empty: no Health
// keeps the old texts, [] clears them. An empty Domain counts as absent, so a stored domain can be
// replaced but not cleared here.
void mapSession::updateStateFromResponse(MapResponse& resp) {
  updatePeersStateFromResponse(resp);
  if (resp.Node) {
    lastNode_ = NodeView(std::shared_ptr<const Node>(resp.Node));
    lastCapSet_ = set::Set<veldcfg::NodeCapability>::SetOf(resp.Node->Capabilities.vec());
    for (const auto& [cap, _] : resp.Node->CapMap) lastCapSet_.Add(cap);
  }
  // Profiles accumulate over the session; netmap() picks the ones its nodes refer to.
  for (const auto& up : resp.UserProfiles) lastUserProfile_.insert_or_assign(up.ID, json::NewView(up.Clone()));
  if (resp.DERPMap) updateDERPMap(resp.DERPMap);
  updatePacketFilters(resp);
  if (resp.DNSConfig) lastDNSConfig_ = resp.DNSConfig;
  if (resp.SSHPolicy) lastSSHPolicy_ = resp.SSHPolicy;
  if (auto [v, ok] = resp.CollectServices.Get(); ok) collectServices_ = v;
  if (!resp.Domain.empty()) lastDomain_ = resp.Domain;
  if (!resp.DomainDataPlaneAuditLogID.empty()) lastDomainAuditLogID_ = resp.DomainDataPlaneAuditLogID;
  if (!resp.Health.IsNil()) lastHealth_ = resp.Health.vec();
  if (!resp.DisplayMessages.IsNil()) {
    // "*" is looked up ahead of the loop, so clearing precedes the additions whatever the
    // iteration order: {"*":null,"m2":{...}} leaves m2 alone. A null under another ID deletes that
    // message.
    auto star = resp.DisplayMessages.find("*");
    if (star != resp.DisplayMessages.end() && !star->second) lastDisplayMessages_.reset();
    for (const auto& [id, msg] : resp.DisplayMessages) {
      if (id == "*") continue;
      if (msg) {
        if (!lastDisplayMessages_) lastDisplayMessages_.emplace();
        lastDisplayMessages_->insert_or_assign(id, msg->Clone());
      } else if (lastDisplayMessages_) {
        lastDisplayMessages_->erase(id);
      }
    }
  }
  if (resp.VKAInfo) lastVKAInfo_ = resp.VKAInfo;
}

void mapSession::updatePeersStateFromResponse(MapResponse& resp) {
  platform::WriterMutexLock lock(peersMu_);
  if (!resp.Peers.empty()) {
    // A complete list replaces the stored peers (of two with one ID, the
    // later).
    std::vector<PeerMap::value_type> fresh;
    fresh.reserve(resp.Peers.size());
    for (const auto& n : resp.Peers) {
      if (n) fresh.emplace_back(n->ID, NodeView(std::shared_ptr<const Node>(n)));
    }
    peers_ = PeerMap::Build(std::move(fresh));
    return;
  }
  std::vector<PeerMap::value_type> changed;
  changed.reserve(resp.PeersChanged.size());
  for (const auto& n : resp.PeersChanged) {
    if (n) changed.emplace_back(n->ID, NodeView(std::shared_ptr<const Node>(n)));
  }
  // Goes before the edits below so that they reach a peer added by this same response.
  peers_.Merge(resp.PeersRemoved.vec(), std::move(changed));
  // Clang's thread analysis checks a lambda body on its own and cannot see that peersMu_ is held,
  // hence the opt-out. The lambda must not be called after the lock is released.
  auto replace = [this](veldcfg::NodeID id, const std::function<void(Node&)>& edit)
                     NO_THREAD_SAFETY_ANALYSIS { replacePeerLocked(id, edit); };
  if (!resp.PeerSeenChange.empty()) {
    const platform::Time now = Now();
    for (const auto& [id, seen_now] : resp.PeerSeenChange) {
      const bool seen = seen_now;  // clang 14 cannot capture a structured binding
      replace(id, [&](Node& n) {
        if (seen) {
          n.LastSeen = now;
        } else {
          n.LastSeen.reset();
        }
      });
    }
  }
  for (const auto& [id, online_now] : resp.OnlineChange) {
    const bool online = online_now;
    replace(id, [&](Node& n) { n.Online = online; });
  }
  const Metrics& m = metrics();
  // Patches come last and so override OnlineChange and PeerSeenChange for the same peer. A zero
  // DERPRegion or Cap and an absent list or pointer mean unchanged; a present, empty Endpoints
  // list empties the peer's.
  for (const auto& pc : resp.PeersChangedPatch) {
    if (!pc) continue;
    replace(pc->NodeID, [&](Node& n) {
      if (pc->DERPRegion != 0) {
        n.HomeDERP = pc->DERPRegion;
        m.patch_derp->Add(1);
      }
      if (pc->Cap != 0) {
        n.Cap = pc->Cap;
        m.patch_capver->Add(1);
      }
      if (!pc->Endpoints.IsNil()) {
        n.Endpoints = pc->Endpoints;
        m.patch_endpoints->Add(1);
      }
      if (pc->Key) {
        n.Key = *pc->Key;
        m.patch_key->Add(1);
      }
      if (pc->DiscoKey) {
        n.DiscoKey = *pc->DiscoKey;
        m.patch_discokey->Add(1);
      }
      if (pc->Online) {
        n.Online = *pc->Online;
        m.patch_online->Add(1);
      }
      if (pc->LastSeen) {
        n.LastSeen = *pc->LastSeen;
        m.patch_lastseen->Add(1);
      }
      if (pc->KeyExpiry) {
        n.KeyExpiry = *pc->KeyExpiry;
        m.patch_keyexpiry->Add(1);
      }
      if (!pc->KeySignature.IsNil()) {
        n.KeySignature = pc->KeySignature;
        m.patch_keysig->Add(1);
      }
      if (!pc->CapMap.IsNil()) {
        n.CapMap = pc->CapMap;
        m.patch_capmap->Add(1);
      }
    });
  }
}

// The view is swapped only after the copy was edited, so network maps handed out earlier keep the
// record they were built with. edit must leave the ID alone, or record and map key would disagree.
void mapSession::replacePeerLocked(veldcfg::NodeID id, const std::function<void(Node&)>& edit) {
  auto it = peers_.find(id);
  if (it == peers_.end() || !it->second.valid()) return;
  Node copy = it->second.get()->Clone();
  edit(copy);
  it->second = json::NewView(std::move(copy));
}

void mapSession::updateDERPMap(std::shared_ptr<veldcfg::DERPMap> dm) {
  opts_.vlogf("[v1] netmap: new map contains DERP map");
  // A null region or node ("null" in the JSON) is dropped here, so nothing
  // that reads the map has to expect one.
  for (auto it = dm->Regions.begin(); it != dm->Regions.end();) {
    it = it->second ? std::next(it) : dm->Regions.erase(it);
  }
  for (auto& [id, r] : dm->Regions) {
    auto& nodes = r->Nodes;
    nodes.erase(std::remove(nodes.begin(), nodes.end(), nullptr), nodes.end());
  }
  if (hostinfo::IsInVM86()) {
    // An emulated machine measures and homes on one region only.
    std::optional<veldcfg::DERPRegionID> lowest;
    size_t candidates = 0;
    for (const auto& [id, r] : dm->Regions) {
      if (r->NoMeasureNoHome) continue;
      ++candidates;
      if (!lowest || id < *lowest) lowest = id;
    }
    // With regions 3, 5 and 9 as candidates, 3 stays and the others are marked. Regions already
    // marked are not counted, and a single candidate needs no choice.
    if (candidates >= 2) {
      for (auto& [id, r] : dm->Regions) {
        if (id != *lowest) r->NoMeasureNoHome = true;
      }
    }
  }
  // Fills the gaps of a partial map from the previous one. Carried-over regions were filtered when
  // they arrived, so this can follow the filtering. OmitDefaultRegions is taken from the old map
  // only together with its regions.
  if (const veldcfg::DERPMap* old = lastDERPMap_.get()) {
    if (dm->Regions.IsNil()) {
      dm->Regions = old->Regions;
      dm->OmitDefaultRegions = old->OmitDefaultRegions;
    }
    if (!dm->HomeParams) {
      dm->HomeParams = old->HomeParams;
    } else if (dm->HomeParams->RegionScore.IsNil() && old->HomeParams) {
      dm->HomeParams->RegionScore = old->HomeParams->RegionScore;
    }
  }
  lastDERPMap_ = std::move(dm);
}

// Keeps named lists, with the unnamed PacketFilter under "base", and rebuilds the joined rules and
// their parsed form from all of them. A null "*" wipes "base" too, even one set by the same
// response, before the other names are added.
void mapSession::updatePacketFilters(MapResponse& resp) {
  if (resp.PacketFilter.IsNil() && resp.PacketFilters.IsNil()) return;
  if (!resp.PacketFilter.IsNil()) {
    if (!namedPacketFilters_) namedPacketFilters_.emplace();
    (*namedPacketFilters_)["base"] = std::make_shared<const json::List<veldcfg::FilterRule>>(resp.PacketFilter);
  }
  if (!resp.PacketFilters.IsNil()) {
    auto star = resp.PacketFilters.find("*");
    if (star != resp.PacketFilters.end() && star->second.IsNil()) namedPacketFilters_.reset();
    for (const auto& [name, rules] : resp.PacketFilters) {
      if (name == "*") continue;
      if (!rules.IsNil()) {
        if (!namedPacketFilters_) namedPacketFilters_.emplace();
        (*namedPacketFilters_)[name] = std::make_shared<const json::List<veldcfg::FilterRule>>(rules);
      } else if (namedPacketFilters_) {
        namedPacketFilters_->erase(name);
      }
    }
  }
  // std::map orders the names bytewise, which is the concatenation order.
  auto all = std::make_shared<json::List<veldcfg::FilterRule>>();
  if (namedPacketFilters_) {
    for (const auto& [name, rules] : *namedPacketFilters_) {
      for (const auto& r : *rules) all->push_back(r);
    }
  }
  // An error does not stop the update: the matches that did come back are used, and with none an
  // empty vector is stored instead of a null pointer.
  filter::CompiledRules compiled = filter::MatchesFromFilterRules(all->vec());
  if (compiled.err) opts_.logf("parsePacketFilter: %v", compiled.err);
  lastParsedPacketFilter_ = std::make_shared<const std::vector<filtertype::Match>>(
      compiled.matches ? std::move(*compiled.matches) : std::vector<filtertype::Match>());
  lastPacketFilterRules_ = std::move(all);
}

// Delivers filter, profiles and peer mutations in turn; false tells the caller to build a full
// map. Pieces delivered before a refusal are not taken back, as the full map comes from the same
// stored state.
bool mapSession::tryHandleIncrementally(const MapResponse& resp) {
  if (controlKnobs_ && controlKnobs_->DisableDeltaUpdates.load()) return false;
  auto* delta = dynamic_cast<NetmapDeltaUpdater*>(netmapUpdater_);
  if (delta == nullptr) return false;
  if (!resp.PacketFilter.IsNil() || !resp.PacketFilters.IsNil()) {
    auto* pf = dynamic_cast<PacketFilterUpdater*>(netmapUpdater_);
    if (pf == nullptr || !pf->UpdatePacketFilter(lastPacketFilterRules_, lastParsedPacketFilter_)) return false;
  }
  // Without a value, something in the response has no mutation, such as a key patch. That is acted
  // on only further down, after the profiles went out.
  std::optional<std::vector<netmap::NodeMutationPtr>> muts = netmap::MutationsFromMapResponse(resp, Now());

  std::map<veldcfg::UserID, veldcfg::UserProfileView> profiles;
  auto collect = [&](veldcfg::UserID id) {
    if (id.IsZero()) return;
    auto it = lastUserProfile_.find(id);
    if (it != lastUserProfile_.end()) profiles.insert_or_assign(id, it->second);
  };
  // The stored profiles already include this response's. An upserted peer may name a user whose
  // profile came much earlier, so those are collected too and go out before the delta that refers
  // to them.
  for (const auto& up : resp.UserProfiles) collect(up.ID);
  if (muts) {
    for (const auto& m : *muts) {
      if (auto* up = dynamic_cast<const netmap::NodeMutationUpsert*>(m.get()); up && up->Node.valid()) {
        collect(up->Node.get()->User);
        collect(up->Node.get()->Sharer);
      }
    }
  }
  if (!profiles.empty()) {
    auto* pu = dynamic_cast<UserProfileUpdater*>(netmapUpdater_);
    if (pu == nullptr || !pu->UpdateUserProfiles(profiles)) return false;
  }
  if (!muts) return false;
  if (muts->empty()) return true;
  return delta->UpdateNetmapDelta(*muts);
}

std::vector<NodeView> mapSession::sortedPeers() {
  platform::ReaderMutexLock lock(peersMu_);
  std::vector<NodeView> out;
  out.reserve(peers_.size());
  for (const auto& [id, v] : peers_) out.push_back(v);  // the map keeps IDs in increasing order
  return out;
}

std::shared_ptr<netmap::NetworkMap> mapSession::netmap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Peers = sortedPeers();
  // Stored messages replace the health texts altogether. Without them each text gets an ID from
  // its hash, so a repeated text collapses into one entry.
  if (lastDisplayMessages_ && !lastDisplayMessages_->empty()) {
    nm->DisplayMessages = *lastDisplayMessages_;
  } else {
    for (const std::string& h : lastHealth_) {
      veldcfg::DisplayMessage m;
      m.Title = "Coordination server reports an issue";
      m.Severity = "medium";
      m.Text = "The coordination server is reporting a health issue: " + h;
      nm->DisplayMessages.insert_or_assign("health-" + HexSHA256(h), std::move(m));
    }
  }
  nm->NodeKey = publicNodeKey_;
  nm->MachineKey = opts_.machinePubKey;
  nm->Domain = lastDomain_;
  nm->DomainAuditLogID = lastDomainAuditLogID_;
  // A copy, because ForceProxyDNS below sets Proxied on it and the stored config must stay
  // unchanged.
  nm->DNS = lastDNSConfig_->Clone();
  nm->PacketFilter = lastParsedPacketFilter_;
  if (lastPacketFilterRules_) nm->PacketFilterRules = *lastPacketFilterRules_;
  nm->SSHPolicy = lastSSHPolicy_;
  nm->CollectServices = collectServices_;
  nm->DERPMap = lastDERPMap_;
  nm->VKAEnabled = lastVKAInfo_ && !lastVKAInfo_->Disabled;
  // A head that does not parse makes VKAEnabled false for this map, even when Disabled is false.
  if (lastVKAInfo_ && !lastVKAInfo_->Head.empty()) {
    vka::AUMHash head;
    if (Error err = head.UnmarshalText(lastVKAInfo_->Head)) {
      opts_.logf("error unmarshalling VKAHead: %v", err);
      nm->VKAEnabled = false;
    } else {
      nm->VKAHead = head.bytes();
    }
  }
  if (lastNode_.valid()) {
    nm->SelfNode = lastNode_;
    nm->AllCaps = lastCapSet_;
  }
  auto add_profile = [&](veldcfg::UserID id) {
    // Several peers may have one user, so a profile is added once; a zero or unknown ID adds
    // nothing.
    if (id.IsZero() || nm->UserProfiles.contains(id)) return;
    auto it = lastUserProfile_.find(id);
    if (it != lastUserProfile_.end()) nm->UserProfiles.emplace(id, it->second);
  };
  if (lastNode_.valid()) add_profile(lastNode_.get()->User);
  for (const auto& p : nm->Peers) {
    if (!p.valid()) continue;
    add_profile(p.get()->Sharer);
    add_profile(p.get()->User);
  }
  if (devKnobs().ForceProxyDNS()) nm->DNS.Proxied = true;
  return nm;
}

void mapSession::occasionallyPrintSummary(const std::string& summary) {
  platform::Time now = Now();
  // The zero time lets the first summary through. After a print at 12:00:00, a call at 12:04:59
  // prints nothing and one at 12:05:00 does.
  if (!lastPrintMap_.IsZero() && now.Sub(lastPrintMap_) < kSummaryInterval) return;
  lastPrintMap_ = now;
  opts_.logf("[v1] new network map (periodic):\n%s", summary);
}

}  // namespace vd::controlclient
