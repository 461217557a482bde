// The status snapshot the node hands to its front ends, its builder that
// merges the contributions of engine, peer transport and backend, and the
// records of ping results, the key authority's status and relay-region reports.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "veldcfg/capmap.h"
#include "veldcfg/control.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"
#include "vka/sig.h"

namespace vd::ipnstate {

namespace json = platform::json;

using PrefixListRef = std::shared_ptr<json::List<platform::net::Prefix>>;
using TextListRef = std::shared_ptr<json::List<std::string>>;

struct PeerStatus {
  veldcfg::StableNodeID ID;
  veldcfg::NodeID NodeID;
  key::NodePublic PublicKey;
  std::string HostName;
  std::string DNSName;
  std::string OS;
  veldcfg::UserID UserID;
  veldcfg::UserID AltSharerUserID;
  json::List<platform::net::Addr> VeldrosinIPs;
  PrefixListRef AllowedIPs;
  TextListRef Tags;
  PrefixListRef PrimaryRoutes;
  json::List<std::string> Addrs;
  std::string CurAddr;
  std::string Relay;
  std::string PeerRelay;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  platform::Time Created;
  platform::Time LastWrite;
  platform::Time LastSeen;
  platform::Time LastHandshake;
  bool Online = false;
  bool ExitNode = false;
  bool ExitNodeOption = false;
  std::string Protocol;
  std::string LastProtocol;
  bool Active = false;
  json::List<std::string> PeerAPIURL;
  int VelddropTarget = 0;
  std::string NoFileSharingReason;
  json::List<veldcfg::NodeCapability> Capabilities;
  veldcfg::NodeCapMap CapMap;
  json::List<std::string> SSH_HostKeys;
  bool ShareeNode = false;
  bool InNetworkMap = false;
  bool InRozivOdod = false;
  bool InEngine = false;
  bool Expired = false;
  std::optional<platform::Time> KeyExpiry;
  std::shared_ptr<veldcfg::Location> Location;

  // Tags present and not empty.
  bool IsTagged() const { return Tags && !Tags->empty(); }

  VD_JSON_RECORD(PeerStatus, (ID), (NodeID), (PublicKey), (HostName), (DNSName), (OS), (UserID),
                 (AltSharerUserID, OmitEmpty), (VeldrosinIPs), (AllowedIPs, OmitEmpty), (Tags, OmitEmpty),
                 (PrimaryRoutes, OmitEmpty), (Addrs), (CurAddr), (Relay), (PeerRelay), (RxBytes), (TxBytes),
                 (Created), (LastWrite), (LastSeen), (LastHandshake), (Online), (ExitNode), (ExitNodeOption),
                 (Protocol, OmitZero), (LastProtocol, OmitZero), (Active), (PeerAPIURL), (VelddropTarget),
                 (NoFileSharingReason), (Capabilities, OmitEmpty), (CapMap, OmitEmpty),
                 (SSH_HostKeys, "sshHostKeys", OmitEmpty), (ShareeNode, OmitEmpty), (InNetworkMap),
                 (InRozivOdod), (InEngine), (Expired, OmitEmpty), (KeyExpiry, OmitEmpty), (Location, OmitEmpty))
};

struct ExitNodeStatus {
  veldcfg::StableNodeID ID;
  bool Online = false;
  json::List<platform::net::Prefix> VeldrosinIPs;
  VD_JSON_RECORD(ExitNodeStatus, (ID), (Online), (VeldrosinIPs))
};

struct VeldnetStatus {
  std::string Name;
  veldcfg::StableVeldnetID StableID;
  std::string VeldDNSSuffix;
  bool VeldDNSEnabled = false;
  VD_JSON_RECORD(VeldnetStatus, (Name), (StableID), (VeldDNSSuffix), (VeldDNSEnabled))
};

struct Status {
  std::string Version;
  bool TUN = false;
  std::string BackendState;
  bool HaveNodeKey = false;
  std::string AuthURL;
  json::List<platform::net::Addr> VeldrosinIPs;
  std::shared_ptr<PeerStatus> Self;
  std::shared_ptr<ipnstate::ExitNodeStatus> ExitNodeStatus;
  json::List<std::string> Health;
  std::string VeldDNSSuffix;
  std::shared_ptr<VeldnetStatus> CurrentVeldnet;
  json::List<std::string> CertDomains;
  json::List<veldcfg::DNSRecord> ExtraRecords;
  json::Map<key::NodePublic, std::shared_ptr<PeerStatus>> Peer;
  json::Map<veldcfg::UserID, veldcfg::UserProfile> User;
  std::shared_ptr<veldcfg::ClientVersion> ClientVersion;

  VD_JSON_RECORD(Status, (Version), (TUN), (BackendState), (HaveNodeKey, OmitEmpty), (AuthURL), (VeldrosinIPs),
                 (Self), (ExitNodeStatus, OmitEmpty), (Health), (VeldDNSSuffix), (CurrentVeldnet), (CertDomains),
                 (ExtraRecords), (Peer), (User), (ClientVersion))
};

// The engine's counters for one peer.
struct PeerStatusLite {
  key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  platform::Time LastHandshake;
  VD_JSON_RECORD(PeerStatusLite, (NodeKey), (TxBytes), (RxBytes), (LastHandshake))
};

struct PingResult {
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  veldcfg::DERPRegionID DERPRegionID = 0;
  std::string DERPRegionCode;
  uint16_t PeerAPIPort = 0;
  std::string PeerAPIURL;
  bool IsLocalIP = false;

  // The control protocol's answer: every field but PeerAPIURL.
  veldcfg::PingResponse ToPingResponse(veldcfg::PingType type) const;

  VD_JSON_RECORD(PingResult, (IP), (NodeIP), (NodeName), (Err), (LatencySeconds), (Endpoint), (PeerRelay),
                 (DERPRegionID), (DERPRegionCode), (PeerAPIPort, OmitEmpty), (PeerAPIURL, OmitEmpty),
                 (IsLocalIP, OmitEmpty))
};

// A key the network key authority trusts.
struct VKAKey {
  std::string Kind;
  key::VLPublic Key;
  json::Map<std::string, std::string> Metadata;
  uint64_t Votes = 0;
  VD_JSON_RECORD(VKAKey, (Kind), (Key), (Metadata), (Votes))
};

// One peer's standing with the key authority.
struct VKAPeer {
  std::string Name;
  veldcfg::NodeID ID;
  veldcfg::StableNodeID StableID;
  json::List<platform::net::Addr> VeldrosinIPs;
  key::NodePublic NodeKey;
  vka::NodeKeySignature NodeKeySignature;
  // Clone copies the address list and the signature chain.
  VD_JSON_RECORD(VKAPeer, (Name), (ID), (StableID), (VeldrosinIPs), (NodeKey), (NodeKeySignature))
};

// The key authority's status as this node sees it.
struct VeldnetLockStatus {
  bool Enabled = false;
  // Hash of the authority's head update; absent without one.
  std::optional<std::array<uint8_t, 32>> Head;
  // This node's network-lock key.
  key::VLPublic PublicKey;
  std::optional<key::NodePublic> NodeKey;
  bool NodeKeySigned = false;
  std::shared_ptr<vka::NodeKeySignature> NodeKeySignature;
  json::List<VKAKey> TrustedKeys;
  // Peers whose keys the authority accepts, and those it filters out.
  json::List<std::shared_ptr<VKAPeer>> VisiblePeers;
  json::List<std::shared_ptr<VKAPeer>> FilteredPeers;
  uint64_t StateID = 0;
  VD_JSON_RECORD(VeldnetLockStatus, (Enabled), (Head), (PublicKey), (NodeKey), (NodeKeySigned), (NodeKeySignature),
                 (TrustedKeys), (VisiblePeers), (FilteredPeers), (StateID))
};

// One update of the key authority's log.
struct VeldnetLockUpdate {
  std::array<uint8_t, 32> Hash{};
  std::string Change;
  json::Bytes Raw;
  VD_JSON_RECORD(VeldnetLockUpdate, (Hash), (Change), (Raw))
};

struct DebugDERPRegionReport {
  json::List<std::string> Info;
  json::List<std::string> Warnings;
  json::List<std::string> Errors;
  VD_JSON_RECORD(DebugDERPRegionReport, (Info), (Warnings), (Errors))
};

// Assembles one Status from several contributors, then hands it out once.
// Serves one request; not safe for concurrent use.
class StatusBuilder {
 public:
  bool WantPeers = false;

  void AddVeldrosinIP(const platform::net::Addr& ip);
  // Stores a copy of the profile under id (replacing an earlier one).
  void AddUser(veldcfg::UserID id, const veldcfg::UserProfile& up);
  // Adds the record under k, or merges it into the one there (set values
  // only; booleans only from false to true). A null record stops the process.
  void AddPeer(const key::NodePublic& k, std::shared_ptr<PeerStatus> st);
  void MutateStatus(const std::function<void(ipnstate::Status&)>& fn) { fn(st_); }
  void MutateSelfStatus(const std::function<void(PeerStatus&)>& fn);
  // Locks the builder and gives the status (later additions are dropped).
  ipnstate::Status Status();

 private:
  bool locked_ = false;
  ipnstate::Status st_;
};

}  // namespace vd::ipnstate
