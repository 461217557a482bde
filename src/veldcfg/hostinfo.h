// What a node reports about its host and network, and the user records of
// the control protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "platform/time/time.h"
#include "types/opt/opt.h"
#include "veldcfg/ids.h"

namespace vd::veldcfg {

namespace json = platform::json;

// The node's network conditions as the peer transport and the probe see them.
struct NetInfo {
  opt::Bool MappingVariesByDestIP;
  opt::Bool WorkingIPv6;
  opt::Bool OSHasIPv6;
  opt::Bool WorkingUDP;
  opt::Bool WorkingICMPv4;
  bool HavePortMap = false;
  opt::Bool UPnP;
  opt::Bool PMP;
  opt::Bool PCP;
  DERPRegionID PreferredDERP = 0;
  std::string LinkType;
  // Seconds per "<region>-v4" / "<region>-v6".
  json::Map<std::string, double> DERPLatency;
  std::string FirewallMode;

  // Equality that ignores DERPLatency.
  bool BasicallyEqual(const NetInfo& o) const;
  // "NetInfo{varies=... portmap=... link=\"...\" firewallmode=\"...\"}".
  std::string String() const;
  // "?", or "active-" (when mapped) and one mark each for UPnP, PMP, PCP.
  std::string PortMapSummary() const;

  VD_JSON_RECORD(NetInfo, (MappingVariesByDestIP, OmitZero), (WorkingIPv6, OmitZero), (OSHasIPv6, OmitZero),
                 (WorkingUDP, OmitZero), (WorkingICMPv4, OmitZero), (HavePortMap, OmitZero), (UPnP, OmitZero),
                 (PMP, OmitZero), (PCP, OmitZero), (PreferredDERP, OmitZero), (LinkType, OmitZero),
                 (DERPLatency, OmitEmpty), (FirewallMode, OmitZero))
};
// Both absent, or both present and basically equal.
bool BasicallyEqual(const NetInfo* a, const NetInfo* b);
std::string NetInfoString(const NetInfo* ni);

struct Location {
  std::string Country;
  std::string CountryCode;
  std::string City;
  std::string CityCode;
  double Latitude = 0;
  double Longitude = 0;
  int Priority = 0;

  VD_JSON_RECORD(Location, (Country, OmitEmpty), (CountryCode, OmitEmpty), (City, OmitEmpty),
                 (CityCode, OmitEmpty), (Latitude, OmitEmpty), (Longitude, OmitEmpty), (Priority, OmitEmpty))
};
using LocationView = Location::View;

struct TPMInfo {
  std::string Manufacturer;
  std::string Vendor;
  int Model = 0;
  uint64_t FirmwareVersion = 0;
  int SpecRevision = 0;
  std::string FamilyIndicator;

  VD_JSON_RECORD(TPMInfo, (Manufacturer, OmitZero), (Vendor, OmitZero), (Model, OmitZero),
                 (FirmwareVersion, OmitZero), (SpecRevision, OmitZero), (FamilyIndicator, OmitZero))
};

// One service a node offers ("peerapi4", "peerapi6", "peerapi-dns-proxy").
struct Service {
  std::string Proto;
  uint16_t Port = 0;
  std::string Description;

  VD_JSON_RECORD(Service, (Proto), (Port), (Description, OmitEmpty))
};

// What only subnet routers, tagged nodes and wake-on-LAN hosts report,
// kept apart (Hostinfo::rare).
struct HostinfoRareFields {
  json::List<platform::net::Prefix> RoutableIPs;
  json::List<std::string> RequestTags;
  json::List<std::string> WoLMACs;

  VD_JSON_RECORD(HostinfoRareFields, (RoutableIPs, OmitEmpty), (RequestTags, OmitEmpty), (WoLMACs, OmitEmpty))
};

// What only exit nodes in use, hosts with a location and hosts that report
// their TPM carry, kept apart (Hostinfo::late); their JSON members stay in
// place, after PeerRelay.
struct HostinfoLateFields {
  StableNodeID ExitNodeID;
  std::shared_ptr<veldcfg::Location> Location;
  std::shared_ptr<TPMInfo> TPM;

  VD_JSON_RECORD(HostinfoLateFields, (ExitNodeID, OmitZero), (Location, OmitZero), (TPM, OmitZero))
};

// Its texts are shared: most are empty or repeat across a network's peers
// (versions, OS, distribution, architecture), so each costs a pointer.
struct Hostinfo {
  json::SharedString IPNVersion;
  json::SharedString FrontendLogID;
  json::SharedString BackendLogID;
  json::SharedString OS;
  json::SharedString OSVersion;
  opt::Bool Container;
  json::SharedString Env;
  json::SharedString Distro;
  json::SharedString DistroVersion;
  json::SharedString DistroCodeName;
  json::SharedString App;
  opt::Bool Desktop;
  json::SharedString Package;
  json::SharedString DeviceModel;
  json::SharedString PushDeviceToken;
  json::SharedString Hostname;
  bool ShieldsUp = false;
  bool ShareeNode = false;
  bool NoLogsNoSupport = false;
  bool RemoteConfig = false;
  bool WireIngress = false;
  bool IngressEnabled = false;
  bool AllowsUpdate = false;
  bool PeerRelay = false;  // beside the other flags: one word for the eight
  json::SharedString Machine;
  json::SharedString BuildArch;
  json::SharedString BuildArchVariant;
  json::SharedString BuildToolchainVersion;
  // RoutableIPs, RequestTags and WoLMACs: read through rare->, set through
  // rare.mut(); their JSON members stay in place, before Services.
  json::SideRecord<HostinfoRareFields> rare;
  json::List<Service> Services;
  std::shared_ptr<veldcfg::NetInfo> NetInfo;
  json::List<std::string> SSH_HostKeys;
  json::SharedString Cloud;
  opt::Bool Userspace;
  opt::Bool UserspaceRouter;
  opt::Bool AppConnector;
  json::SharedString ServicesHash;
  // ExitNodeID, Location and TPM: read through late->, set through
  // late.mut().
  json::SideRecord<HostinfoLateFields> late;
  opt::Bool StateEncrypted;

  // Deep equality (absent and empty lists differ).
  bool Equal(const Hostinfo& o) const { return *this == o; }

  VD_JSON_RECORD(Hostinfo, (IPNVersion, OmitZero), (FrontendLogID, OmitZero), (BackendLogID, OmitZero),
                 (OS, OmitZero), (OSVersion, OmitZero), (Container, OmitZero), (Env, OmitZero),
                 (Distro, OmitZero), (DistroVersion, OmitZero), (DistroCodeName, OmitZero), (App, OmitZero),
                 (Desktop, OmitZero), (Package, OmitZero), (DeviceModel, OmitZero), (PushDeviceToken, OmitZero),
                 (Hostname, OmitZero), (ShieldsUp, OmitZero), (ShareeNode, OmitZero), (NoLogsNoSupport, OmitZero),
                 (RemoteConfig, OmitZero), (WireIngress, OmitZero), (IngressEnabled, OmitZero),
                 (AllowsUpdate, OmitZero), (Machine, OmitZero), (BuildArch, OmitZero), (BuildArchVariant, OmitZero),
                 (BuildToolchainVersion, OmitZero), (rare, Embed), (Services, OmitEmpty), (NetInfo, OmitZero),
                 (SSH_HostKeys, "sshHostKeys", OmitEmpty), (Cloud, OmitZero), (Userspace, OmitZero),
                 (UserspaceRouter, OmitZero), (AppConnector, OmitZero), (ServicesHash, OmitZero),
                 (PeerRelay, OmitZero), (late, Embed),
                 (StateEncrypted, OmitZero))
};
using HostinfoView = Hostinfo::View;

// Display data of a user.
struct UserProfile {
  UserID ID;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;
  json::List<std::string> Groups;

  // Groups compare by elements (absent equals empty).
  bool Equal(const UserProfile& o) const;

  VD_JSON_RECORD(UserProfile, (ID), (LoginName), (DisplayName), (ProfilePicURL, OmitZero), (Groups, OmitEmpty))
};
using UserProfileView = UserProfile::View;

struct User {
  UserID ID;
  std::string DisplayName;
  std::string ProfilePicURL;
  platform::Time Created;

  VD_JSON_RECORD(User, (ID), (DisplayName), (ProfilePicURL, OmitZero), (Created, OmitZero))
};

struct Login {
  LoginID ID;
  std::string Provider;
  std::string LoginName;
  std::string DisplayName;
  std::string ProfilePicURL;

  VD_JSON_RECORD(Login, (ID), (Provider), (LoginName), (DisplayName), (ProfilePicURL, OmitZero))
};

// A machine's authorisation state, written as its name.
struct MachineStatus {
  int v = 0;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const { out += String(); }
  // Never fails: unknown texts give 0.
  platform::Error UnmarshalText(std::string_view s);
  friend auto operator<=>(const MachineStatus&, const MachineStatus&) = default;
};
inline constexpr MachineStatus MachineUnknown{0};
inline constexpr MachineStatus MachineUnauthorized{1};
inline constexpr MachineStatus MachineAuthorized{2};
inline constexpr MachineStatus MachineInvalid{3};

// How an endpoint was found; a number in JSON.
enum class EndpointType : int {
  EndpointUnknownType = 0,
  EndpointLocal = 1,
  EndpointSTUN = 2,
  EndpointPortmapped = 3,
  EndpointSTUN4LocalPort = 4,
  EndpointExplicitConf = 5,
};
std::string String(EndpointType t);

struct Endpoint {
  platform::net::AddrPort Addr;
  EndpointType Type = EndpointType::EndpointUnknownType;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// 127.3.3.40: the address of relay paths (the port is the region number).
const platform::net::Addr& DERPMagicIPAddr();
inline constexpr std::string_view kDERPMagicIP = "127.3.3.40";

}  // namespace vd::veldcfg
