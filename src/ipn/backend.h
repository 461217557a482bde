// The vocabulary between the node backend and its front ends: backend
// states, watch options, notifications, per-peer tunnel state, engine totals
// and the file-transfer records that notifications report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive.h"
#include "health/health.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/key/node.h"
#include "util/syspolicy/setting/snapshot.h"
#include "veldcfg/control.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/ids.h"
#include "veldcfg/node.h"

namespace vd::ipn {

// The backend's state; a number in JSON.
enum class State : int {
  NoState = 0,
  InUseOtherUser = 1,
  NeedsLogin = 2,
  NeedsMachineAuth = 3,
  Stopped = 4,
  Starting = 5,
  Running = 6,
};
std::string String(State s);

// The system policy settings a notification carries: an immutable snapshot,
// shared rather than copied, written in the snapshot's own JSON form.
struct PolicySnapshot {
  std::shared_ptr<const syspolicy::setting::Snapshot> snapshot;

  void MarshalJSON(json::Writer& w) const { syspolicy::setting::EncodeSnapshot(w, snapshot.get()); }
  platform::Error UnmarshalJSON(const json::Node& n);
  bool operator==(const PolicySnapshot& o) const {
    return syspolicy::setting::Equal(snapshot.get(), o.snapshot.get());
  }
};

// The options a watcher subscribes with: a bit set, written as a decimal
// number in watch requests.
struct NotifyWatchOpt {
  uint64_t v = 0;

  // "ipn.NotifyInitialState", "(ipn.A | ipn.B)", "ipn.NotifyWatchOpt(0x0)".
  std::string String() const;
  std::string MarshalText() const { return std::to_string(v); }
  void AppendText(std::string& out) const { out += std::to_string(v); }
  // An unsigned decimal number of at most 64 bits; unchanged on error.
  platform::Error UnmarshalText(std::string_view s);

  constexpr bool Has(NotifyWatchOpt o) const { return (v & o.v) == o.v; }
  constexpr NotifyWatchOpt operator|(NotifyWatchOpt o) const { return {v | o.v}; }
  friend constexpr bool operator==(NotifyWatchOpt, NotifyWatchOpt) = default;
};

inline constexpr NotifyWatchOpt NotifyWatchEngineUpdates{0x1};
inline constexpr NotifyWatchOpt NotifyInitialState{0x2};
inline constexpr NotifyWatchOpt NotifyInitialPrefs{0x4};
inline constexpr NotifyWatchOpt ObsoleteNotifyInitialNetMap{0x8};
inline constexpr NotifyWatchOpt NotifyNoPrivateKeys{0x10};
inline constexpr NotifyWatchOpt NotifyInitialDriveShares{0x20};
inline constexpr NotifyWatchOpt NotifyInitialOutgoingFiles{0x40};
inline constexpr NotifyWatchOpt NotifyInitialHealthState{0x80};
inline constexpr NotifyWatchOpt ObsoleteNotifyRateLimit{0x100};
inline constexpr NotifyWatchOpt NotifyHealthActions{0x200};
inline constexpr NotifyWatchOpt NotifyInitialSuggestedExitNode{0x400};
inline constexpr NotifyWatchOpt NotifyInitialClientVersion{0x800};
inline constexpr NotifyWatchOpt NotifyPeerChanges{0x1000};
inline constexpr NotifyWatchOpt NotifyNoNetMap{0x2000};
inline constexpr NotifyWatchOpt NotifyInitialStatus{0x4000};
inline constexpr NotifyWatchOpt NotifyPeerPatches{0x8000};
inline constexpr NotifyWatchOpt NotifyInProcessNoDisconnect{0x10000};
inline constexpr NotifyWatchOpt NotifySysPolicyChanges{0x20000};
inline constexpr NotifyWatchOpt NotifyPeerWireGuardState{0x40000};
inline constexpr NotifyWatchOpt NotifySuspendWhenBehind{0x80000};

// Refuses the obsolete bits and the inconsistent suspension combinations.
platform::Error ValidateNotifyWatchOpt(NotifyWatchOpt mask);

// A peer's tunnel state, written as its name.
struct PeerWireGuardState {
  uint8_t v = 0;

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "none", "handshake", "established" or "expired".
  platform::Error UnmarshalText(std::string_view s);
  friend constexpr bool operator==(PeerWireGuardState, PeerWireGuardState) = default;
};
inline constexpr PeerWireGuardState PeerWireGuardStateNone{0};
inline constexpr PeerWireGuardState PeerWireGuardStateHandshake{1};
inline constexpr PeerWireGuardState PeerWireGuardStateEstablished{2};
inline constexpr PeerWireGuardState PeerWireGuardStateExpired{3};

struct PeerState {
  ipn::PeerWireGuardState PeerWireGuardState;
  platform::Time PeerWireGuardStateAt;
  std::string Protocol;
  VD_JSON_RECORD(PeerState, (PeerWireGuardState), (PeerWireGuardStateAt), (Protocol, OmitEmpty))
};

struct EngineStatus {
  int64_t RBytes = 0;
  int64_t WBytes = 0;
  int NumLive = 0;
  int LiveDERPs = 0;
  json::Map<key::NodePublic, ipnstate::PeerStatusLite> LivePeers;

  // "{RBytes WBytes NumLive LiveDERPs map[...]}".
  std::string String() const;

  VD_JSON_RECORD(EngineStatus, (RBytes), (WBytes), (NumLive), (LiveDERPs), (LivePeers))
};

struct NodeGUIVisibility {
  bool HideInGUI = false;
  VD_JSON_RECORD(NodeGUIVisibility, (HideInGUI))
};

struct PartialFile {
  std::string Name;
  platform::Time Started;
  int64_t DeclaredSize = 0;
  int64_t Received = 0;
  std::string PartialPath;
  std::string FinalPath;
  bool Done = false;
  VD_JSON_RECORD(PartialFile, (Name), (Started), (DeclaredSize), (Received), (PartialPath, OmitEmpty),
                 (FinalPath, OmitEmpty), (Done, OmitEmpty))
};

struct OutgoingFile {
  std::string ID;
  veldcfg::StableNodeID PeerID;
  std::string Name;
  platform::Time Started;
  int64_t DeclaredSize = 0;
  int64_t Sent = 0;
  bool Finished = false;
  bool Succeeded = false;
  VD_JSON_RECORD(OutgoingFile, (ID, OmitEmpty), (PeerID, OmitEmpty), (Name, OmitEmpty), (Started), (DeclaredSize),
                 (Sent), (Finished), (Succeeded))
};

// A member that carries no data, written as {}.
struct Empty {
  VD_JSON_RECORD(Empty)
};

// One notification of the backend. An absent member means nothing to report.
struct Notify {
  std::string Version;
  std::string SessionID;
  std::optional<std::string> ErrMessage;
  bool Suspended = false;
  std::optional<Empty> LoginFinished;
  std::optional<ipn::State> State;
  std::optional<PrefsView> Prefs;
  std::shared_ptr<veldcfg::Node> SelfChange;
  std::shared_ptr<ipnstate::Status> InitialStatus;
  json::Map<veldcfg::StableNodeID, ipn::NodeGUIVisibility> NodeGUIVisibility;
  json::List<std::shared_ptr<veldcfg::PeerChange>> PeerChangedPatch;
  json::List<std::shared_ptr<veldcfg::Node>> PeersChanged;
  json::List<veldcfg::NodeID> PeersRemoved;
  json::Map<veldcfg::UserID, veldcfg::UserProfileView> UserProfiles;
  json::Map<veldcfg::StableNodeID, ipn::PeerState> PeerState;
  std::shared_ptr<EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;
  std::optional<Empty> FilesWaiting;
  json::List<PartialFile> IncomingFiles;
  json::List<std::shared_ptr<OutgoingFile>> OutgoingFiles;
  std::optional<uint16_t> LocalTCPPort;
  std::shared_ptr<veldcfg::ClientVersion> ClientVersion;
  // Read-only: the shares are shared with the backend's preferences.
  json::List<std::shared_ptr<drive::Share>> DriveShares;
  std::shared_ptr<health::State> Health;
  std::optional<veldcfg::StableNodeID> SuggestedExitNode;
  std::shared_ptr<PolicySnapshot> Policy;

  // "Notify{state=Running wg={...}}" for logs.
  std::string String() const;
  // A copy owning new copies of every record it refers to (views are shared).
  Notify Clone() const { return json::DeclaredClone(*this); }

  VD_JSON_RECORD_BASE(Notify, (Version), (SessionID, OmitZero), (ErrMessage), (Suspended, OmitZero),
                      (LoginFinished), (State), (Prefs), (SelfChange, OmitZero), (InitialStatus, OmitZero),
                      (NodeGUIVisibility, OmitZero), (PeerChangedPatch, OmitZero), (PeersChanged, OmitZero),
                      (PeersRemoved, OmitZero), (UserProfiles, OmitZero), (PeerState, OmitZero), (Engine),
                      (BrowseToURL), (FilesWaiting, OmitZero), (IncomingFiles, OmitZero),
                      (OutgoingFiles, OmitZero), (LocalTCPPort, OmitZero), (ClientVersion, OmitZero),
                      (DriveShares), (Health, OmitZero), (SuggestedExitNode, OmitZero),
                      (Policy, OmitZero))
};

// The options of a backend start.
struct Options {
  std::string FrontendLogID;
  std::shared_ptr<ipn::Prefs> UpdatePrefs;
  std::string AuthKey;
};

}  // namespace vd::ipn
