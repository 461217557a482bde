/*
 * Turns a network map into keyed JSON records and back, and keeps track of which records the store
 * already holds. Writes pass through writeJSON, which skips a record whose digest is unchanged,
 * and reads other than that of the self record pass through readJSON, which remembers the digest
 * of what it read. Both mark the key in wantKeys_. A full Store clears that set, writes every part
 * of the map and only then removes the stored keys that were not marked. UpdatePeers relies on the
 * same set and refuses to run until the self key is in it.
 */
#include "ipn/ipnlocal/netmapcache/netmapcache.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/sha.h"
#include "platform/encoding/base32.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/strings/hex.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/dns.h"
#include "veldcfg/filter.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ssh.h"
#include "wgengine/filter/match.h"

namespace vd::netmapcache {

namespace json = platform::json;
using platform::Error;
using platform::Errorf;

// Stores return this or wrap it; it is recognised with platform::Is, so a wrapped text around it
// does no harm.
const Error ErrKeyNotFound = platform::NewError("storage key not found");

namespace {

// These names are the on-disk format. A changed name would make readJSON find nothing under it and
// leave the defaults in place without an error. The spelling "msic" is part of that format too.
constexpr std::string_view kMiscKey = "msic";
constexpr std::string_view kDNSKey = "dns";
constexpr std::string_view kDERPMapKey = "derpmap";
constexpr std::string_view kSelfKey = "self";
constexpr std::string_view kFilterKey = "filter";
constexpr std::string_view kSSHKey = "ssh";
// Load finds peers and users by listing these prefixes, so no other key may begin with one of
// them.
constexpr std::string_view kPeerPrefix = "peer-";
constexpr std::string_view kUserPrefix = "user-";

// Serves both writing and reading. The members' names are the names in the JSON, so renaming one
// changes the stored format and loses the old value on load.
struct miscRecord {
  key::MachinePublic MachineKey;
  bool CollectServices = false;
  json::Map<veldcfg::DisplayMessageID, veldcfg::DisplayMessage> DisplayMessages;  // nil when none
  bool VKAEnabled = false;
  std::string VKAHead;
  std::string Domain;
  std::string DomainAuditLogID;

  VD_JSON_RECORD(miscRecord, (MachineKey), (CollectServices), (DisplayMessages), (VKAEnabled), (VKAHead), (Domain),
                 (DomainAuditLogID))
};

struct dnsRecord {
  veldcfg::DNSConfig::View DNS;
  VD_JSON_RECORD(dnsRecord, (DNS))
};

struct derpMapRecord {
  veldcfg::DERPMapView DERPMap;
  VD_JSON_RECORD(derpMapRecord, (DERPMap))
};

struct nodeRecord {
  // Used for the self record and for each peer; only the key tells them apart.
  veldcfg::NodeView Node;
  VD_JSON_RECORD(nodeRecord, (Node))
};

struct filterRecord {
  json::List<veldcfg::FilterRule> Rules;  // nil when the map has none
  VD_JSON_RECORD(filterRecord, (Rules))
};

struct sshRecord {
  veldcfg::SSHPolicyView SSHPolicy;
  VD_JSON_RECORD(sshRecord, (SSHPolicy))
};

struct userRecord {
  veldcfg::UserProfileView UserProfile;
  VD_JSON_RECORD(userRecord, (UserProfile))
};

// What a load reads: null members stay absent (a view would show an empty
// record for them).
struct derpMapIn {
  std::shared_ptr<veldcfg::DERPMap> DERPMap;
  VD_JSON_RECORD(derpMapIn, (DERPMap))
};

struct nodeIn {
  // A record without a node leaves this null, which Load tests before it uses the node.
  std::shared_ptr<veldcfg::Node> Node;
  VD_JSON_RECORD(nodeIn, (Node))
};

struct sshIn {
  std::shared_ptr<veldcfg::SSHPolicy> SSHPolicy;
  VD_JSON_RECORD(sshIn, (SSHPolicy))
};

struct userIn {
  std::shared_ptr<veldcfg::UserProfile> UserProfile;
  VD_JSON_RECORD(userIn, (UserProfile))
};

// The key authority's head in its text form: unpadded base32 (RFC 4648). An
// empty text is the zero head.
Error readHead(std::string_view s, std::array<uint8_t, 32>& out) {
  // Decoding goes to a local array, so out keeps its value when the text is refused.
  std::array<uint8_t, 32> b{};
  if (!s.empty()) {
    // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters (260 bits). The
    // length is checked before decoding, so a text of 51 is refused without being decoded.
    if (s.size() != 52 || platform::encoding::Base32DecodeTo(s, b)) {
      return Errorf("invalid key-authority head %q", s);
    }
  }
  out = b;
  return {};
}

std::string peerKey(const veldcfg::StableNodeID& id) { return std::string(kPeerPrefix) + id.v; }

// User 7 gives "user-7".
std::string userKey(veldcfg::UserID id) { return platform::Sprintf("%s%d", kUserPrefix, id.v); }

}  // namespace

// "self" gives "73656c66", two digits per byte.
std::string EncodeKey(std::string_view key) { return platform::strings::Hex(key); }

// Reverses EncodeKey and also takes uppercase digits. key is assigned only on success, so a
// refused name leaves it as it was.
bool DecodeKey(std::string_view name, std::string& key) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte takes two digits; this check also keeps name[i + 1] below within bounds.
  if (name.size() % 2 != 0) return false;
  std::string out;
  out.reserve(name.size() / 2);
  for (size_t i = 0; i < name.size(); i += 2) {
    int hi = nibble(name[i]), lo = nibble(name[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "73" gives 7 << 4 | 3 = 0x73, the letter 's'.
    out += static_cast<char>(hi << 4 | lo);
  }
  key = std::move(out);
  return true;
}

Cache::Cache(std::unique_ptr<RecordStore> store, const vdtime::Clock* clock)
    : store_(std::move(store)), clock_(clock) {}

// Without a clock the system time is used.
platform::Time Cache::now() const { return clock_ ? clock_->Now() : platform::Time::Now(); }

template <class R>
Error Cache::writeJSON(const platform::Context& ctx, const std::string& key, const R& record) {
  std::string data;
  if (Error err = json::MarshalTo(data, record)) return Errorf("JSON marshalling %q: %w", key, err);
  // The digest covers the marshalled bytes, so a record counts as unchanged only if it would be
  // stored byte for byte the same.
  const Digest digest = platform::crypto::Sha256::Sum(
      platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  auto it = lastWrote_.find(key);
  if (it != lastWrote_.end() && it->second.digest == digest) {
    // A skipped record must still be marked as wanted, or removeUnwanted would delete it at the
    // end of a full write.
    wantKeys_.insert(key);
    return {};
  }
  if (Error err = store_->Store(ctx, key, data)) return err;
  wantKeys_.insert(key);
  lastWrote_[key] = written{digest, now()};
  return {};
}

template <class R>
Error Cache::readJSON(const platform::Context& ctx, const std::string& key, R& record) {
  platform::Result<std::string> data = store_->Load(ctx, key);
  if (!data) {
    // A missing record is normal, "ssh" without a policy for example, so the caller keeps the
    // defaults it passed in.
    if (platform::Is(data.error(), ErrKeyNotFound)) return {};
    return data.error();
  }
  if (Error err = json::Unmarshal(*data, record)) return Errorf("decoding %q: %w", key, err);
  wantKeys_.insert(key);
  // The digest is taken from the stored bytes, not from the decoded record. If the same data would
  // now marshal differently, the next write therefore replaces the record.
  lastWrote_[key] = written{
      platform::crypto::Sha256::Sum(
          platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(data->data()), data->size())),
      now()};
  return {};
}

// Writes the fixed records one by one and stops at the first error; those already written stay.
// The caller must have passed the map through unwritable first.
Error Cache::updateSelfOnly(const platform::Context& ctx, const netmap::NetworkMap& nm) {
  miscRecord misc;
  misc.MachineKey = nm.MachineKey;
  misc.CollectServices = nm.CollectServices;
  // An empty map is left nil, which is stored as null.
  if (!nm.DisplayMessages.empty()) misc.DisplayMessages = json::Map(nm.DisplayMessages);
  misc.VKAEnabled = nm.VKAEnabled;
  misc.VKAHead = platform::encoding::Base32Encode(nm.VKAHead);
  misc.Domain = nm.Domain;
  misc.DomainAuditLogID = nm.DomainAuditLogID;
  if (Error err = writeJSON(ctx, std::string(kMiscKey), misc)) return err;
  if (Error err = writeJSON(ctx, std::string(kDNSKey), dnsRecord{veldcfg::DNSConfig::View(&nm.DNS)})) return err;
  derpMapRecord derp;
  if (nm.DERPMap) derp.DERPMap = veldcfg::DERPMapView(nm.DERPMap);
  if (Error err = writeJSON(ctx, std::string(kDERPMapKey), derp)) return err;
  if (Error err = writeJSON(ctx, std::string(kSelfKey), nodeRecord{nm.SelfNode})) return err;
  filterRecord filter;
  // A nil list stays nil in the record instead of being assigned.
  if (!nm.PacketFilterRules.IsNil()) filter.Rules = nm.PacketFilterRules;
  if (Error err = writeJSON(ctx, std::string(kFilterKey), filter)) return err;
  // Without a policy the key is not marked, so a full Store then removes an "ssh" record left from
  // an earlier map.
  if (nm.SSHPolicy) {
    if (Error err = writeJSON(ctx, std::string(kSSHKey), sshRecord{veldcfg::SSHPolicyView(nm.SSHPolicy)})) return err;
  }
  return {};
}

namespace {

// Why a map cannot be written; nothing for a map that needs no writing.
std::optional<Error> unwritable(const netmap::NetworkMap* nm) {
  // The caller returns as soon as the optional holds a value, even an empty Error: an absent or
  // cached map thus ends the write with success. Only nullopt lets the write go on.
  if (!nm || nm->Cached) return Error();
  // valid() must come first, since User() reads the node behind the view.
  if (!nm->SelfNode.valid() || nm->SelfNode.User().IsZero()) return platform::NewError("no user in netmap");
  return std::nullopt;
}

}  // namespace

Error Cache::Store(const platform::Context& ctx, const netmap::NetworkMap* nm) {
  if (auto stop = unwritable(nm)) return *stop;
  // The marks start afresh here, so that at the end they name exactly the records of this map.
  wantKeys_.clear();
  if (Error err = updateSelfOnly(ctx, *nm)) return err;
  for (const veldcfg::NodeView& p : nm->Peers) {
    if (Error err = writeJSON(ctx, peerKey(p.StableID()), nodeRecord{p})) return err;
  }
  for (const auto& [id, up] : nm->UserProfiles) {
    if (Error err = writeJSON(ctx, userKey(id), userRecord{up})) return err;
  }
  // Reached only when every write succeeded; after a failed write, the records of the previous map
  // are not removed.
  return removeUnwanted(ctx);
}

Error Cache::removeUnwanted(const platform::Context& ctx) {
  std::vector<Error> errs;
  // Keys are collected first and removed after the listing, so the store does not change while it
  // lists.
  std::vector<std::string> unwanted;
  store_->List(ctx, "", [&](const std::string& key, const Error& err) {
    if (err) {
      errs.push_back(err);
      return false;
    }
    if (!wantKeys_.contains(key)) unwanted.push_back(key);
    return true;
  });
  for (const std::string& key : unwanted) {
    if (Error err = store_->Remove(ctx, key)) errs.push_back(Errorf("remove key %q: %w", key, err));
    // With the digest forgotten, a peer that comes back with the same data is written again
    // instead of being skipped.
    lastWrote_.erase(key);
  }
  return platform::Join(std::move(errs));
}

Error Cache::UpdateSelfOnly(const platform::Context& ctx, const netmap::NetworkMap* nm) {
  if (auto stop = unwritable(nm)) return *stop;
  return updateSelfOnly(ctx, *nm);
}

Error Cache::UpdatePeers(const platform::Context& ctx, const std::vector<veldcfg::NodeView>& changed,
                         const std::vector<veldcfg::StableNodeID>& removed) {
  // The self key stands for a whole map: it is marked by updateSelfOnly and by Load. The check
  // comes before the loops, so even an empty update is refused.
  if (!wantKeys_.contains(std::string(kSelfKey))) return platform::NewError("no netmap is cached to apply an update");
  std::vector<Error> errs;
  // Unlike a full write, an error here is collected and the remaining peers are still handled.
  for (const veldcfg::NodeView& p : changed) {
    if (Error err = writeJSON(ctx, peerKey(p.StableID()), nodeRecord{p})) errs.push_back(err);
  }
  // Removals run after the writes, so a peer named in both lists ends up removed.
  for (const veldcfg::StableNodeID& id : removed) {
    const std::string key = peerKey(id);
    if (Error err = store_->Remove(ctx, key)) errs.push_back(err);
    wantKeys_.erase(key);
    lastWrote_.erase(key);
  }
  return platform::Join(std::move(errs));
}

platform::Result<std::shared_ptr<netmap::NetworkMap>> Cache::Load(const platform::Context& ctx) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->Cached = true;

  // The self record is read without remembering its digest, so that the
  // next full write rewrites it.
  platform::Result<std::string> self_data = store_->Load(ctx, kSelfKey);
  if (!self_data) {
    // The self record decides whether there is a cache at all; other missing records only leave
    // their part of the map at its defaults.
    if (platform::Is(self_data.error(), ErrKeyNotFound)) return platform::NewError("netmap cache is not available");
    return self_data.error();
  }
  nodeIn self;
  if (Error err = json::Unmarshal(*self_data, self)) return Errorf("decoding %q: %w", kSelfKey, err);
  // Marking the key is what allows UpdatePeers after a load.
  wantKeys_.insert(std::string(kSelfKey));
  if (self.Node) {
    nm->NodeKey = self.Node->Key;
    // Capabilities come from both the list and the keys of CapMap. They are gathered before the
    // node is moved into its view below.
    for (const veldcfg::NodeCapability& c : self.Node->Capabilities) nm->AllCaps.Add(c);
    for (const auto& [c, _] : self.Node->CapMap) nm->AllCaps.Add(c);
    nm->SelfNode = veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(std::move(self.Node)));
  }

  miscRecord misc;
  if (Error err = readJSON(ctx, std::string(kMiscKey), misc)) return err;
  // With no "msic" record the text is empty and the head becomes zero.
  if (Error err = readHead(misc.VKAHead, nm->VKAHead)) return err;
  nm->MachineKey = misc.MachineKey;
  nm->CollectServices = misc.CollectServices;
  for (const auto& [id, m] : misc.DisplayMessages) nm->DisplayMessages.emplace(id, m);
  nm->VKAEnabled = misc.VKAEnabled;
  nm->Domain = std::move(misc.Domain);
  nm->DomainAuditLogID = std::move(misc.DomainAuditLogID);

  dnsRecord dns;
  if (Error err = readJSON(ctx, std::string(kDNSKey), dns)) return err;
  if (dns.DNS.valid()) nm->DNS = dns.DNS.AsStruct();
  derpMapIn derp;
  if (Error err = readJSON(ctx, std::string(kDERPMapKey), derp)) return err;
  nm->DERPMap = std::move(derp.DERPMap);

  // Keys first, records after: the store is not changed while it lists.
  auto list = [&](std::string_view prefix, std::vector<std::string>& keys) -> Error {
    Error failed;
    store_->List(ctx, prefix, [&](const std::string& key, const Error& err) {
      if (err) {
        failed = err;
        return false;
      }
      keys.push_back(key);
      return true;
    });
    return failed;
  };
  std::vector<std::string> keys;
  if (Error err = list(kPeerPrefix, keys)) return err;
  for (const std::string& key : keys) {
    nodeIn peer;
    if (Error err = readJSON(ctx, key, peer)) return err;
    if (peer.Node) nm->Peers.push_back(veldcfg::NodeView(std::shared_ptr<const veldcfg::Node>(std::move(peer.Node))));
  }
  // Listing follows the text of the stable IDs, where "n200" comes before "n30" and "n4"; sorting
  // by numeric ID gives 4, 30, 200. Peers with equal IDs keep their listing order.
  std::stable_sort(nm->Peers.begin(), nm->Peers.end(),
                   [](const veldcfg::NodeView& a, const veldcfg::NodeView& b) { return a.ID() < b.ID(); });

  // The vector is reused; without clearing it the peer records would be read again as user
  // profiles.
  keys.clear();
  if (Error err = list(kUserPrefix, keys)) return err;
  for (const std::string& key : keys) {
    userIn user;
    if (Error err = readJSON(ctx, key, user)) return err;
    if (!user.UserProfile) continue;
    // The ID is copied out before the profile is moved. It comes from the record, not from the
    // key, so of two records with one ID the later listed wins.
    const veldcfg::UserID id = user.UserProfile->ID;
    nm->UserProfiles.insert_or_assign(id, veldcfg::UserProfileView(std::shared_ptr<const veldcfg::UserProfile>(std::move(user.UserProfile))));
  }

  sshIn ssh;
  if (Error err = readJSON(ctx, std::string(kSSHKey), ssh)) return err;
  nm->SSHPolicy = std::move(ssh.SSHPolicy);
  filterRecord filter;
  if (Error err = readJSON(ctx, std::string(kFilterKey), filter)) return err;
  nm->PacketFilterRules = std::move(filter.Rules);
  // PacketFilter stays null when there are no rules. Otherwise it is compiled from them here, and
  // rules that do not compile fail the whole load.
  if (!nm->PacketFilterRules.empty()) {
    std::vector<veldcfg::FilterRule> rules(nm->PacketFilterRules.begin(), nm->PacketFilterRules.end());
    filter::CompiledRules compiled = filter::MatchesFromFilterRules(rules);
    if (!compiled.matches || compiled.err) return Errorf("compiling cached packet filter: %w", compiled.err);
    nm->PacketFilter = std::make_shared<const std::vector<filtertype::Match>>(std::move(*compiled.matches));
  }
  return nm;
}

}  // namespace vd::netmapcache
