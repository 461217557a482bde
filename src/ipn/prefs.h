// Prefs: one login profile's preferences, and MaskedPrefs, the partial edit
// that front ends send (the preferences plus one flag per edited member).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/net/prefix.h"
#include "types/opt/opt.h"
#include "types/persist/persist.h"
#include "types/key/node.h"
#include "types/preftype/preftype.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "veldcfg/ids.h"

namespace vd::ipn {

namespace json = platform::json;

// The default coordination server and the default login server.
inline constexpr std::string_view kDefaultControlURL = "https://controlplane.veldrosin.net";
inline constexpr std::string_view kDefaultLoginURL = "https://login.veldrosin.net";

// An exit-node expression such as "any" (from "auto:any"); set when not empty.
using ExitNodeExpression = std::string;

struct AutoUpdatePrefs {
  bool Check = false;
  opt::Bool Apply;  // "unset": the platform default

  // Check equal; Apply as a three-valued boolean (anything but "true" and
  // "false" is the third value).
  bool Equals(const AutoUpdatePrefs& o) const;
  // "update=on ", "update=check " or "update=off ".
  std::string Pretty() const;

  VD_JSON_RECORD(AutoUpdatePrefs, (Check), (Apply))
};

struct AppConnectorPrefs {
  bool Advertise = false;
  // "appconnector=advertise " or nothing.
  std::string Pretty() const;
  VD_JSON_RECORD(AppConnectorPrefs, (Advertise))
};

struct Prefs {
  std::string ControlURL;
  bool RouteAll = false;
  veldcfg::StableNodeID ExitNodeID;
  platform::net::Addr ExitNodeIP;
  ExitNodeExpression AutoExitNode;
  veldcfg::StableNodeID InternalExitNodePrior;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool RunWebClient = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  json::List<std::string> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;
  bool Egg = false;
  json::List<platform::net::Prefix> AdvertiseRoutes;
  json::List<std::string> AdvertiseServices;
  opt::Bool Sync;
  bool NoSNAT = false;
  opt::Bool NoStatefulFiltering;
  preftype::NetfilterMode NetfilterMode = preftype::NetfilterMode::NetfilterOff;
  std::string OperatorUser;
  std::string ProfileName;
  AutoUpdatePrefs AutoUpdate;
  AppConnectorPrefs AppConnector;
  bool PostureChecking = false;
  std::string NetfilterKind;
  std::string Veldnet;
  bool RemoteConfig = false;
  json::List<std::shared_ptr<drive::Share>> DriveShares;
  std::optional<uint16_t> RelayServerPort;
  json::List<platform::net::AddrPort> RelayServerStaticEndpoints;
  std::shared_ptr<persist::Persist> Persist;

  // Member by member (Egg not compared); lists by elements (absent equals
  // empty); Sync with "unset" taken as empty; Persist by its Equals.
  bool Equals(const Prefs& o) const;
  bool Equal(const Prefs& o) const { return Equals(o); }
  friend bool operator==(const Prefs& a, const Prefs& b) { return a.Equals(b); }

  // A deep copy; the persisted state through its own Clone.
  Prefs Clone() const;

  // The JSON, indented with a tab per level; an encoding failure stops the
  // process ("Prefs marshal: %v").
  std::string ToBytes() const;
  // "Prefs{ra=... Persist=nil}" for the platform the program runs on.
  std::string Pretty() const;

  // The coordination server to use: the "LoginURL" policy setting (default
  // ControlURL; ControlURL when the client fails), with the empty text and
  // the default login server meaning the default coordination server.
  std::string ControlURLOrDefault(const syspolicy::policyclient::Client& polc) const;
  // ControlURLOrDefault with a synonym of the default server replaced by the
  // default login server, followed by "/admin".
  std::string AdminPageURL(const syspolicy::policyclient::Client& polc) const;

  // Removes every /0 route; with true, then appends 0.0.0.0/0 and ::/0.
  void SetAdvertiseExitNode(bool advertise);
  bool AdvertisesExitNode() const;
  // RunSSH, unless VD_DISABLE_SSH_SERVER is true.
  bool ShouldSSHBeRunning() const;

  VD_JSON_RECORD_BASE(Prefs, (ControlURL), (RouteAll), (ExitNodeID), (ExitNodeIP), (AutoExitNode, OmitEmpty),
                      (InternalExitNodePrior), (ExitNodeAllowLANAccess), (CorpDNS), (RunSSH), (RunWebClient),
                      (WantRunning), (LoggedOut), (ShieldsUp), (AdvertiseTags), (Hostname), (NotepadURLs),
                      (ForceDaemon, OmitEmpty), (Egg, OmitEmpty), (AdvertiseRoutes), (AdvertiseServices), (Sync),
                      (NoSNAT), (NoStatefulFiltering, OmitZero), (NetfilterMode), (OperatorUser, OmitEmpty),
                      (ProfileName, OmitEmpty), (AutoUpdate), (AppConnector), (PostureChecking), (NetfilterKind),
                      (Veldnet, OmitEmpty), (RemoteConfig), (DriveShares), (RelayServerPort, OmitEmpty),
                      (RelayServerStaticEndpoints, OmitEmpty), (Persist, "Config"))
};
using PrefsView = Prefs::View;

// Both absent, or both present and Equals.
bool PrefsEquals(const Prefs* a, const Prefs* b);

// A new record with the defaults: RouteAll, CorpDNS, NetfilterMode on,
// NoStatefulFiltering "true", AutoUpdate.Check true, AutoUpdate.Apply "unset".
Prefs NewPrefs();

// Decodes data over p (members missing from the JSON keep p's values); empty
// input changes nothing.
platform::Error PrefsFromBytes(std::string_view data, Prefs& p);

// The node key that stored preferences (a profile's state entry) carry in
// their persisted state; the zero key when they carry none, the decoding
// error when data are not preferences.
platform::Result<key::NodePrivate> StoredNodeKey(std::string_view data);

// "auto:<expr>" gives (expr, true); anything else ("", false).
std::pair<ExitNodeExpression, bool> ParseAutoExitNodeString(std::string_view s);

// Whether s is the default coordination or login server's URL.
bool IsLoginServerSynonym(std::string_view s);

struct AutoUpdatePrefsMask {
  bool CheckSet = false;
  bool ApplySet = false;
  // "Check=... Apply=..." for the set flags.
  std::string Pretty(const AutoUpdatePrefs& au) const;
  VD_JSON_RECORD(AutoUpdatePrefsMask, (CheckSet, OmitEmpty), (ApplySet, OmitEmpty))
};

// An edit of the preferences: the members whose flag is set are copied.
struct MaskedPrefs {
  ipn::Prefs Prefs;
  bool ControlURLSet = false;
  bool RouteAllSet = false;
  bool ExitNodeIDSet = false;
  bool ExitNodeIPSet = false;
  bool AutoExitNodeSet = false;
  bool InternalExitNodePriorSet = false;
  bool ExitNodeAllowLANAccessSet = false;
  bool CorpDNSSet = false;
  bool RunSSHSet = false;
  bool RunWebClientSet = false;
  bool WantRunningSet = false;
  bool LoggedOutSet = false;
  bool ShieldsUpSet = false;
  bool AdvertiseTagsSet = false;
  bool HostnameSet = false;
  bool NotepadURLsSet = false;
  bool ForceDaemonSet = false;
  bool EggSet = false;
  bool AdvertiseRoutesSet = false;
  bool AdvertiseServicesSet = false;
  bool SyncSet = false;
  bool NoSNATSet = false;
  bool NoStatefulFilteringSet = false;
  bool NetfilterModeSet = false;
  bool OperatorUserSet = false;
  bool ProfileNameSet = false;
  AutoUpdatePrefsMask AutoUpdateSet;
  bool AppConnectorSet = false;
  bool PostureCheckingSet = false;
  bool NetfilterKindSet = false;
  bool VeldnetSet = false;
  bool RemoteConfigSet = false;
  bool DriveSharesSet = false;
  bool RelayServerPortSet = false;
  bool RelayServerStaticEndpointsSet = false;

  bool SetsInternal() const { return InternalExitNodePriorSet; }
  // "MaskedPrefs{ExitNodeID=\"exit1\" WantRunning=true}".
  std::string Pretty() const;

  friend bool operator==(const MaskedPrefs& a, const MaskedPrefs& b) { return json::DeclaredEqual(a, b); }

  VD_JSON_RECORD_BASE(MaskedPrefs, (Prefs, Embed), (ControlURLSet, OmitEmpty), (RouteAllSet, OmitEmpty),
                 (ExitNodeIDSet, OmitEmpty), (ExitNodeIPSet, OmitEmpty), (AutoExitNodeSet, OmitEmpty),
                 (InternalExitNodePriorSet, OmitEmpty), (ExitNodeAllowLANAccessSet, OmitEmpty),
                 (CorpDNSSet, OmitEmpty), (RunSSHSet, OmitEmpty), (RunWebClientSet, OmitEmpty),
                 (WantRunningSet, OmitEmpty), (LoggedOutSet, OmitEmpty), (ShieldsUpSet, OmitEmpty),
                 (AdvertiseTagsSet, OmitEmpty), (HostnameSet, OmitEmpty), (NotepadURLsSet, OmitEmpty),
                 (ForceDaemonSet, OmitEmpty), (EggSet, OmitEmpty), (AdvertiseRoutesSet, OmitEmpty),
                 (AdvertiseServicesSet, OmitEmpty), (SyncSet, OmitEmpty), (NoSNATSet, OmitEmpty),
                 (NoStatefulFilteringSet, OmitEmpty), (NetfilterModeSet, OmitEmpty), (OperatorUserSet, OmitEmpty),
                 (ProfileNameSet, OmitEmpty), (AutoUpdateSet, OmitZero), (AppConnectorSet, OmitEmpty),
                 (PostureCheckingSet, OmitEmpty), (NetfilterKindSet, OmitEmpty), (VeldnetSet, OmitEmpty),
                 (RemoteConfigSet, OmitEmpty), (DriveSharesSet, OmitEmpty), (RelayServerPortSet, OmitEmpty),
                 (RelayServerStaticEndpointsSet, OmitEmpty))
};

// Copies into p every member whose flag is set in mp (lists and pointers are
// shared, not copied). A null p is a programming error.
void ApplyEdits(Prefs* p, const MaskedPrefs& mp);

std::string MaskedPrefsPretty(const MaskedPrefs* mp);

}  // namespace vd::ipn
