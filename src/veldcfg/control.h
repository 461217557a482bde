// The control protocol's registration and map-poll messages and their parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/opt/opt.h"
#include "veldcfg/capmap.h"
#include "veldcfg/derpmap.h"
#include "veldcfg/dns.h"
#include "veldcfg/filter.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"
#include "veldcfg/ssh.h"

namespace vd::veldcfg {

// The kind of a registration signature, written as its name.
struct SignatureType {
  // The index of the name in the table in control.cc. A number outside that table keeps its value
  // in the text: 9 becomes "signature-unknown(9)" and reads back as 9.
  int v = 0;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  // Never fails: unknown texts give 1 ("signature-unknown").
  platform::Error UnmarshalText(std::string_view s);
  // Zero is SignatureNone, the default. RegisterRequest marks its SignatureType OmitEmpty, so this
  // value is left out of the JSON.
  bool IsEmpty() const { return v == 0; }
  friend auto operator<=>(const SignatureType&, const SignatureType&) = default;
};
// A new kind needs a constant here and its name at the same position in the table in control.cc.
inline constexpr SignatureType SignatureNone{0};
inline constexpr SignatureType SignatureUnknown{1};
inline constexpr SignatureType SignatureV1{2};
inline constexpr SignatureType SignatureV2{3};

// The JSON names are spelled out because they differ from the member names. The access token is
// written even when empty; the other members are dropped when unset.
struct Oauth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  platform::Time Expiry;

  VD_JSON_RECORD(Oauth2Token, (AccessToken, "access_token"), (TokenType, "token_type", OmitEmpty),
                 (RefreshToken, "refresh_token", OmitEmpty), (Expiry, "expiry", OmitZero))
};

// Credentials of a registration. It has no ==.
struct RegisterResponseAuth {
  // The member has the same name as its type, so the type is written with its namespace;
  // unqualified, the name would change its meaning within the class. The same pattern recurs in
  // the records below.
  std::shared_ptr<veldcfg::Oauth2Token> Oauth2Token;
  std::string AuthKey;

  // VD_JSON_RECORD supplies Clone itself, as MapResponse shows. Records on the BASE form, which
  // have no ==, declare it by hand.
  RegisterResponseAuth Clone() const { return json::DeclaredClone(*this); }
  VD_JSON_RECORD_BASE(RegisterResponseAuth, (Oauth2Token, OmitEmpty), (AuthKey, OmitEmpty))
};

// It has no ==.
struct RegisterRequest {
  CapabilityVersion Version = 0;
  // The three keys carry no omit flag, so they appear in the JSON even when they were not set.
  key::NodePublic NodeKey;
  key::NodePublic OldNodeKey;
  key::VLPublic NLKey;
  std::shared_ptr<RegisterResponseAuth> Auth;
  // A time in the past asks the server to log the node out.
  platform::Time Expiry;
  std::string Followup;
  // A null pointer is written as "Hostinfo":null, whereas a null Auth is left out altogether.
  std::shared_ptr<veldcfg::Hostinfo> Hostinfo;
  bool Ephemeral = false;
  json::Bytes NodeKeySignature;
  veldcfg::SignatureType SignatureType;
  // Being optional, an unset time leaves no member behind. Expiry is a plain time without an omit
  // flag and is written in each request.
  std::optional<platform::Time> Timestamp;
  json::Bytes DeviceCert;
  json::Bytes Signature;
  std::string Veldnet;

  // An ordinary copy would share Auth and Hostinfo through their pointers. A clone gets its own
  // credentials, so changing its AuthKey leaves the source as it was.
  RegisterRequest Clone() const { return json::DeclaredClone(*this); }
  VD_JSON_RECORD_BASE(RegisterRequest, (Version), (NodeKey), (OldNodeKey), (NLKey), (Auth, OmitEmpty), (Expiry),
                      (Followup), (Hostinfo), (Ephemeral, OmitEmpty), (NodeKeySignature),
                      (SignatureType, OmitEmpty), (Timestamp, OmitEmpty), (DeviceCert, OmitEmpty),
                      (Signature, OmitEmpty), (Veldnet, OmitEmpty))
};

// No member has an omit flag, so false flags, empty texts and a null signature are written out
// too.
struct RegisterResponse {
  veldcfg::User User;
  veldcfg::Login Login;
  bool NodeKeyExpired = false;
  bool MachineAuthorized = false;
  std::string AuthURL;
  json::Bytes NodeKeySignature;
  std::string Error;

  VD_JSON_RECORD(RegisterResponse, (User), (Login), (NodeKeyExpired), (MachineAuthorized), (AuthURL),
                 (NodeKeySignature), (Error))
};

// Version, NodeKey, DiscoKey and Hostinfo are written even when unset. The other members are left
// out at their default, so a reader takes a missing flag such as ReadOnly or OmitPeers as false.
struct MapRequest {
  CapabilityVersion Version = 0;
  std::string Compress;
  bool KeepAlive = false;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  key::HardwareAttestationPublic HardwareAttestationKey;
  json::Bytes HardwareAttestationKeySignature;
  platform::Time HardwareAttestationKeySignatureTimestamp;
  bool Stream = false;
  std::shared_ptr<veldcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;
  int64_t MapSessionSeq = 0;
  json::List<platform::net::AddrPort> Endpoints;
  // Sent apart from the addresses and as numbers: one STUN endpoint gives "EndpointTypes":[2].
  json::List<EndpointType> EndpointTypes;
  std::string VKAHead;
  bool ReadOnly = false;
  bool OmitPeers = false;
  json::List<std::string> DebugFlags;
  std::string ConnectionHandleForTest;

  VD_JSON_RECORD(MapRequest, (Version), (Compress, OmitZero), (KeepAlive, OmitZero), (NodeKey), (DiscoKey),
                 (HardwareAttestationKey, OmitZero), (HardwareAttestationKeySignature, OmitEmpty),
                 (HardwareAttestationKeySignatureTimestamp, OmitZero), (Stream, OmitZero), (Hostinfo),
                 (MapSessionHandle, OmitZero), (MapSessionSeq, OmitZero), (Endpoints, OmitEmpty),
                 (EndpointTypes, OmitEmpty), (VKAHead, OmitZero), (ReadOnly, OmitZero), (OmitPeers, OmitZero),
                 (DebugFlags, OmitEmpty), (ConnectionHandleForTest, OmitZero))
};

// A change to one existing peer; a present member replaces that field.
struct PeerChange {
  // The one member without an omit flag. A patch for node 4 with nothing else set is {"NodeID":4}.
  veldcfg::NodeID NodeID;
  // Zero doubles as "no change" here and in Cap, because a zero number is left out of the JSON.
  DERPRegionID DERPRegion = 0;
  CapabilityVersion Cap = 0;
  // An empty map is left out on writing, so the receiver sees it as no change. The same holds for
  // Endpoints and KeySignature.
  NodeCapMap CapMap;
  json::List<platform::net::AddrPort> Endpoints;
  std::optional<key::NodePublic> Key;
  json::Bytes KeySignature;
  std::optional<key::DiscoPublic> DiscoKey;
  // Three states are needed: unset for no change, and true or false for a new value. The omit flag
  // looks at whether the optional is set, so a set false is still written as "Online":false.
  std::optional<bool> Online;
  std::optional<platform::Time> LastSeen;
  std::optional<platform::Time> KeyExpiry;

  VD_JSON_RECORD(PeerChange, (NodeID), (DERPRegion, OmitZero), (Cap, OmitZero), (CapMap, OmitEmpty),
                 (Endpoints, OmitEmpty), (Key, OmitZero), (KeySignature, OmitEmpty), (DiscoKey, OmitZero),
                 (Online, OmitZero), (LastSeen, OmitZero), (KeyExpiry, OmitZero))
};

// A default record is written as {}, since each member is dropped when false or empty; a missing
// flag reads back as false.
struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;
  std::string NotifyURL;
  std::string NotifyText;

  VD_JSON_RECORD(ClientVersion, (RunningLatest, OmitEmpty), (LatestVersion, OmitEmpty),
                 (UrgentSecurityUpdate, OmitEmpty), (Notify, OmitEmpty), (NotifyURL, OmitEmpty),
                 (NotifyText, OmitEmpty))
};

struct PingRequest {
  std::string URL;
  bool URLIsNoise = false;
  bool Log = false;
  std::string Types;  // comma-separated: "disco", "VDMP", "ICMP", "peerapi", "c2n"
  platform::net::Addr IP;
  // Bytes travel as base64 text: the two bytes 1 and 2 are written as "AQI=".
  json::Bytes Payload;

  VD_JSON_RECORD(PingRequest, (URL), (URLIsNoise, OmitZero), (Log, OmitZero), (Types, OmitZero), (IP, OmitZero),
                 (Payload, OmitEmpty))
};

using PingType = std::string;

struct PingResponse {
  PingType Type;
  // Plain text, unlike the Addr in PingRequest, so decoding does not check that it is an address.
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  // Zero is left out of the JSON, so a latency of exactly 0 and one that was not filled in look
  // the same to the reader.
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  veldcfg::DERPRegionID DERPRegionID = 0;
  std::string DERPRegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;

  VD_JSON_RECORD(PingResponse, (Type), (IP, OmitEmpty), (NodeIP, OmitEmpty), (NodeName, OmitEmpty),
                 (Err, OmitEmpty), (LatencySeconds, OmitEmpty), (Endpoint, OmitEmpty), (PeerRelay, OmitEmpty),
                 (DERPRegionID, OmitEmpty), (DERPRegionCode, OmitEmpty), (PeerAPIPort, OmitEmpty),
                 (IsLocalIP, OmitEmpty))
};

struct Debug {
  double SleepSeconds = 0;
  bool DisableLogZoda = false;
  // An optional can tell a value of 0 from no value, which a plain int could not.
  std::optional<int> Exit;

  VD_JSON_RECORD(Debug, (SleepSeconds, OmitEmpty), (DisableLogZoda, OmitEmpty), (Exit, OmitEmpty))
};

struct ControlIPCandidate {
  platform::net::Addr IP;
  std::string ACEHost;
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int Priority = 0;

  VD_JSON_RECORD(ControlIPCandidate, (IP, OmitZero), (ACEHost, OmitEmpty), (DialStartDelaySec, OmitEmpty),
                 (DialTimeoutSec, OmitEmpty), (Priority, OmitEmpty))
};

struct ControlDialPlan {
  // Without an omit flag, a list that was never set is written as "Candidates":null.
  json::List<ControlIPCandidate> Candidates;

  VD_JSON_RECORD(ControlDialPlan, (Candidates))
};

using DisplayMessageID = std::string;
using DisplayMessageSeverity = std::string;  // "high", "medium", "low"

struct DisplayMessageAction {
  std::string URL;
  std::string Label;

  VD_JSON_RECORD(DisplayMessageAction, (URL), (Label))
};

struct DisplayMessage {
  std::string Title;
  std::string Text;
  DisplayMessageSeverity Severity;
  bool ImpactsConnectivity = false;
  std::shared_ptr<DisplayMessageAction> PrimaryAction;

  // Compares the action by its URL and Label. Comparing the pointers instead would make two
  // separately decoded copies of the same message differ.
  bool Equal(const DisplayMessage& o) const;

  VD_JSON_RECORD(DisplayMessage, (Title), (Text), (Severity), (ImpactsConnectivity, OmitEmpty),
                 (PrimaryAction, OmitEmpty))
};

struct VKAInfo {
  std::string Head;
  bool Disabled = false;

  VD_JSON_RECORD(VKAInfo, (Head, OmitEmpty), (Disabled, OmitEmpty))
};

// One message of the map stream. An absent member means no change.
struct MapResponse {
  std::string MapSessionHandle;
  // Must be a whole number that fits 64 bits: 1.5 or a value of twenty nines makes the decoding of
  // the message fail.
  int64_t Seq = 0;
  bool KeepAlive = false;
  std::shared_ptr<veldcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  std::shared_ptr<veldcfg::Node> Node;
  std::shared_ptr<veldcfg::DERPMap> DERPMap;
  // After decoding, IsNil() separates an absent list, which means no change, from [], which means
  // that there are no peers. Testing for emptiness alone would mix up the two. On writing, both
  // are left out.
  json::List<std::shared_ptr<veldcfg::Node>> Peers;
  json::List<std::shared_ptr<veldcfg::Node>> PeersChanged;
  json::List<NodeID> PeersRemoved;
  // An entry may be null in the JSON and then decodes to a null pointer, so check each one before
  // using it.
  json::List<std::shared_ptr<PeerChange>> PeersChangedPatch;
  json::Map<NodeID, bool> PeerSeenChange;
  json::Map<NodeID, bool> OnlineChange;
  std::shared_ptr<veldcfg::DNSConfig> DNSConfig;
  std::string Domain;
  // Has an unset state beside true and false. OmitZero drops just the unset one, so an explicit
  // false is still written.
  opt::Bool CollectServices;
  json::List<FilterRule> PacketFilter;
  // A name can map to a null list, which stays distinct from an empty one through decoding and
  // writing.
  json::Map<std::string, json::List<FilterRule>> PacketFilters;
  json::List<UserProfile> UserProfiles;
  json::List<std::string> Health;
  // A null value is kept as a null pointer under its ID, so a key being present does not mean that
  // there is a message to read.
  json::Map<DisplayMessageID, std::shared_ptr<DisplayMessage>> DisplayMessages;
  std::shared_ptr<veldcfg::SSHPolicy> SSHPolicy;
  std::optional<platform::Time> ControlTime;
  std::shared_ptr<veldcfg::VKAInfo> VKAInfo;
  std::string DomainDataPlaneAuditLogID;
  std::shared_ptr<veldcfg::Debug> Debug;
  std::shared_ptr<veldcfg::ControlDialPlan> ControlDialPlan;
  std::shared_ptr<veldcfg::ClientVersion> ClientVersion;
  // The JSON name is given explicitly as "DefaultAutoUpdate" and does not follow the name of the
  // member.
  opt::Bool DeprecatedDefaultAutoUpdate;

  // Members are written in the order of this list, not in the order of assignment. Moving an entry
  // changes the encoded bytes.
  VD_JSON_RECORD(MapResponse, (MapSessionHandle, OmitEmpty), (Seq, OmitEmpty), (KeepAlive, OmitEmpty),
                 (PingRequest, OmitEmpty), (PopBrowserURL, OmitEmpty), (Node, OmitEmpty), (DERPMap, OmitEmpty),
                 (Peers, OmitEmpty), (PeersChanged, OmitEmpty), (PeersRemoved, OmitEmpty),
                 (PeersChangedPatch, OmitEmpty), (PeerSeenChange, OmitEmpty), (OnlineChange, OmitEmpty),
                 (DNSConfig, OmitEmpty), (Domain, OmitEmpty), (CollectServices, OmitZero),
                 (PacketFilter, OmitEmpty), (PacketFilters, OmitEmpty), (UserProfiles, OmitEmpty),
                 (Health, OmitEmpty), (DisplayMessages, OmitEmpty), (SSHPolicy, OmitEmpty),
                 (ControlTime, OmitEmpty), (VKAInfo, OmitEmpty), (DomainDataPlaneAuditLogID, OmitEmpty),
                 (Debug, OmitEmpty), (ControlDialPlan, OmitEmpty), (ClientVersion, OmitEmpty),
                 (DeprecatedDefaultAutoUpdate, "DefaultAutoUpdate", OmitZero))
};

// Decodes one map response (the control client's and fuzzers' entry; the
// decoding code is compiled once, here).
platform::Error DecodeMapResponse(std::string_view data, MapResponse& out);
std::string EncodeMapResponse(const MapResponse& r);

}  // namespace vd::veldcfg
