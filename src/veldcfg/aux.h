// The smaller control requests and answers: the early message of a control
// connection, server keys, DNS and device-attribute requests, token and
// feature queries, web-client authorisation, control-to-node answers, and the
// requests of the network key authority.
#pragma once

#include <memory>
#include <string>

#include "platform/json/json.h"
#include "types/key/chal.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "veldcfg/control.h"
#include "veldcfg/ids.h"

namespace vd::veldcfg {

// The quoted name is what appears in the JSON, so the member can be renamed without changing the
// message.
struct EarlyNoise {
  key::ChallengePublic NodeKeyChallenge;
  VD_JSON_RECORD(EarlyNoise, (NodeKeyChallenge, "nodeKeyChallenge"))
};

// Both keys have the same C++ type, so the compiler cannot catch a swap; only the names tell them
// apart.
struct OverTLSPublicKeyResponse {
  key::MachinePublic LegacyPublicKey;
  key::MachinePublic PublicKey;
  VD_JSON_RECORD(OverTLSPublicKeyResponse, (LegacyPublicKey, "legacyPublicKey"), (PublicKey, "publicKey"))
};

struct SetDNSRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Name;
  std::string Type;
  std::string Value;
  VD_JSON_RECORD(SetDNSRequest, (Version), (NodeKey), (Name), (Type), (Value))
};

// Has no fields, but is still a record, so it can be read and written like the other answers.
struct SetDNSResponse {
  VD_JSON_RECORD(SetDNSResponse)
};

// Device attributes to change: each name's new JSON value.
using AttrUpdate = json::Map<std::string, json::Value>;

// Values are free-form JSON, so one request can set attributes of different types, say a string
// and a number.
struct SetDeviceAttributesRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  AttrUpdate Update;
  VD_JSON_RECORD(SetDeviceAttributesRequest, (Version), (NodeKey), (Update))
};

// The version is called CapVersion here and Version in the requests around it. The name is part of
// the message, so it must not be changed for the sake of uniformity.
struct TokenRequest {
  CapabilityVersion CapVersion = 0;
  key::NodePublic NodeKey;
  std::string Audience;
  VD_JSON_RECORD(TokenRequest, (CapVersion), (NodeKey), (Audience))
};

struct QueryFeatureRequest {
  std::string Feature;
  key::NodePublic NodeKey;
  VD_JSON_RECORD(QueryFeatureRequest, (Feature, OmitZero), (NodeKey, OmitZero))
};

// Complete is left out while false, so a reader must take its absence as "not complete", which the
// default here does.
struct WebClientAuthResponse {
  std::string ID;
  std::string URL;
  bool Complete = false;
  VD_JSON_RECORD(WebClientAuthResponse, (ID, OmitZero), (URL, OmitZero), (Complete, OmitZero))
};

struct C2NDebugNetmapRequest {
  // A null pointer means that no candidate was given and leaves the field out. Copies of the
  // request share one MapResponse, so a change through one copy shows in the others.
  std::shared_ptr<MapResponse> Candidate;
  json::List<std::string> OmitFields;
  VD_JSON_RECORD(C2NDebugNetmapRequest, (Candidate, "candidate", OmitZero), (OmitFields, "omitFields", OmitZero))
};

// Both maps stay raw JSON and need not be decoded into a MapResponse to be passed on. Current is
// written even when empty, Candidate only when set.
struct C2NDebugNetmapResponse {
  json::RawMessage Current;
  json::RawMessage Candidate;
  VD_JSON_RECORD(C2NDebugNetmapResponse, (Current, "current"), (Candidate, "candidate", OmitZero))
};

// False and empty fields are left out, so a missing certificate may be reported by Missing alone,
// and Valid then reads as false by default.
struct C2NTLSCertInfo {
  bool Valid = false;
  std::string Error;
  bool Missing = false;
  bool Expired = false;
  std::string NotBefore;
  std::string NotAfter;
  VD_JSON_RECORD(C2NTLSCertInfo, (Valid, OmitEmpty), (Error, OmitEmpty), (Missing, OmitEmpty),
                 (Expired, OmitEmpty), (NotBefore, OmitEmpty), (NotAfter, OmitEmpty))
};

// Requests of the network key authority: signatures, AUMs and key IDs are
// byte strings (base64 in JSON).
using VKAMarshaledSignature = json::Bytes;
using VKAMarshaledAUM = json::Bytes;

// Opens a two-step exchange: the answer lists the nodes that need signatures, and
// VKAInitFinishRequest brings those signatures.
struct VKAInitBeginRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  VKAMarshaledAUM GenesisAUM;
  VD_JSON_RECORD(VKAInitBeginRequest, (Version), (NodeKey), (GenesisAUM))
};

struct VKASignInfo {
  // The type needs its namespace because the member has the same name and would otherwise change
  // what NodeID means inside the struct.
  veldcfg::NodeID NodeID;
  key::NodePublic NodePublic;
  json::Bytes RotationPubkey;
  VD_JSON_RECORD(VKASignInfo, (NodeID), (NodePublic), (RotationPubkey))
};

struct VKAInitBeginResponse {
  json::List<VKASignInfo> NeedSignatures;
  VD_JSON_RECORD(VKAInitBeginResponse, (NeedSignatures))
};

struct VKAInitFinishRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  // Keyed by the NodeID from VKASignInfo, so there is one signature for each node.
  json::Map<veldcfg::NodeID, VKAMarshaledSignature> Signatures;
  json::Bytes SupportDisablement;
  VD_JSON_RECORD(VKAInitFinishRequest, (Version), (NodeKey), (Signatures), (SupportDisablement, OmitEmpty))
};

struct VKAInitFinishResponse {
  VD_JSON_RECORD(VKAInitFinishResponse)
};

struct VKABootstrapRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  VD_JSON_RECORD(VKABootstrapRequest, (Version), (NodeKey), (Head))
};

// Either field may be left out, so a reader must check for empty before using it.
struct VKABootstrapResponse {
  VKAMarshaledAUM GenesisAUM;
  json::Bytes DisablementSecret;
  VD_JSON_RECORD(VKABootstrapResponse, (GenesisAUM, OmitEmpty), (DisablementSecret, OmitEmpty))
};

// Names only Head and Ancestors, as text; the AUMs themselves travel in the answer's MissingAUMs
// and in VKASyncSendRequest.
struct VKASyncOfferRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  json::List<std::string> Ancestors;
  VD_JSON_RECORD(VKASyncOfferRequest, (Version), (NodeKey), (Head), (Ancestors))
};

struct VKASyncOfferResponse {
  std::string Head;
  json::List<std::string> Ancestors;
  json::List<VKAMarshaledAUM> MissingAUMs;
  VD_JSON_RECORD(VKASyncOfferResponse, (Head), (Ancestors), (MissingAUMs))
};

struct VKASyncSendRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  json::List<VKAMarshaledAUM> MissingAUMs;
  // Written even when false, as it has no omit option.
  bool Interactive = false;
  VD_JSON_RECORD(VKASyncSendRequest, (Version), (NodeKey), (Head), (MissingAUMs), (Interactive))
};

struct VKASyncSendResponse {
  std::string Head;
  VD_JSON_RECORD(VKASyncSendResponse, (Head))
};

struct VKADisableRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  std::string Head;
  // Unlike in VKABootstrapResponse, an empty secret is still written here.
  json::Bytes DisablementSecret;
  VD_JSON_RECORD(VKADisableRequest, (Version), (NodeKey), (Head), (DisablementSecret))
};

struct VKADisableResponse {
  VD_JSON_RECORD(VKADisableResponse)
};

struct VKASubmitSignatureRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  VKAMarshaledSignature Signature;
  VD_JSON_RECORD(VKASubmitSignatureRequest, (Version), (NodeKey), (Signature))
};

struct VKASubmitSignatureResponse {
  VD_JSON_RECORD(VKASubmitSignatureResponse)
};

struct VKASignaturesUsingKeyRequest {
  CapabilityVersion Version = 0;
  key::NodePublic NodeKey;
  json::Bytes KeyID;
  VD_JSON_RECORD(VKASignaturesUsingKeyRequest, (Version), (NodeKey), (KeyID))
};

struct VKASignaturesUsingKeyResponse {
  // Bare signatures without node IDs, unlike the map in VKAInitFinishRequest.
  json::List<VKAMarshaledSignature> Signatures;
  VD_JSON_RECORD(VKASignaturesUsingKeyResponse, (Signatures))
};

}  // namespace vd::veldcfg
