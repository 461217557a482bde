/*
 * Turns the backend's states, watch options and notifications into text, and parses or checks what
 * watchers send. Name tables drive the conversions: a value's number, or its bit position, is the
 * index of its name. Notify::String builds on the State and EngineStatus texts to make one log
 * line. UnmarshalText and UnmarshalJSON change their object only once the whole input has been
 * accepted.
 */
#include "ipn/backend.h"

#include <charconv>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/strings/enum_text.h"

namespace vd::ipn {

namespace {

// Indexed by the numeric value of State, so the order must follow the enum: Running is 6 and
// stands seventh.
constexpr std::string_view kStateNames[] = {"NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth",
                                            "Stopped", "Starting",       "Running"};
constexpr platform::strings::EnumText kStateText(kStateNames, "State(");

// Entry i names bit i, so a new option goes at the end in step with its constant.
// NotifySuspendWhenBehind is entry 19, and 1 << 19 is 0x80000.
constexpr std::string_view kWatchOptNames[] = {
    "NotifyWatchEngineUpdates",       "NotifyInitialState",          "NotifyInitialPrefs",
    "ObsoleteNotifyInitialNetMap",    "NotifyNoPrivateKeys",         "NotifyInitialDriveShares",
    "NotifyInitialOutgoingFiles",     "NotifyInitialHealthState",    "ObsoleteNotifyRateLimit",
    "NotifyHealthActions",            "NotifyInitialSuggestedExitNode", "NotifyInitialClientVersion",
    "NotifyPeerChanges",              "NotifyNoNetMap",              "NotifyInitialStatus",
    "NotifyPeerPatches",              "NotifyInProcessNoDisconnect", "NotifySysPolicyChanges",
    "NotifyPeerWireGuardState",       "NotifySuspendWhenBehind",
};
constexpr int kNamedWatchOpts = sizeof kWatchOptNames / sizeof kWatchOptNames[0];

}  // namespace

std::string String(State s) { return kStateText.Format(static_cast<int>(s)); }

// Named bits come first, from the lowest up, then one hexadecimal part for the rest. 0x100002
// gives "(ipn.NotifyInitialState | ipn.NotifyWatchOpt(0x100000))".
std::string NotifyWatchOpt::String() const {
  if (v == 0) return "ipn.NotifyWatchOpt(0x0)";
  std::vector<std::string> parts;
  for (int i = 0; i < kNamedWatchOpts; ++i) {
    if (v & (uint64_t{1} << i)) parts.push_back("ipn." + std::string(kWatchOptNames[i]));
  }
  // With 20 names the mask is 0xfffff, and the bits above it remain. The shift is defined only
  // while the table has fewer than 64 names.
  uint64_t rest = v & ~((uint64_t{1} << kNamedWatchOpts) - 1);
  if (rest) parts.push_back(platform::Sprintf("ipn.NotifyWatchOpt(0x%x)", rest));
  // A single part goes without parentheses. The list cannot be empty here, since zero returned
  // early and every set bit lands in some part.
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
  return out + ")";
}

platform::Error NotifyWatchOpt::UnmarshalText(std::string_view s) {
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end pointer check refuses trailing text such as "12x", which from_chars alone would accept
  // as 12. Signs and leading spaces fail too.
  if (s.empty() || r.ptr != s.data() + s.size() || r.ec != std::errc()) {
    const char* why = r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return platform::Errorf("strconv.ParseUint: parsing %q: %s", s, why);
  }
  v = n;
  return platform::Error();
}

// The first broken rule decides the message. 0x80002 passes, 0x80000 lacks the initial state, and
// 0x90002 adds the bit that suspension excludes. Bits without a name are not refused.
platform::Error ValidateNotifyWatchOpt(NotifyWatchOpt mask) {
  if (mask.Has(ObsoleteNotifyRateLimit)) {
    return platform::NewError("the NotifyRateLimit IPN bus subscription bit is no longer supported");
  }
  if (mask.Has(ObsoleteNotifyInitialNetMap)) {
    return platform::NewError(
        "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
        "instead");
  }
  if (mask.Has(NotifySuspendWhenBehind)) {
    if (!mask.Has(NotifyInitialState)) return platform::NewError("NotifySuspendWhenBehind requires NotifyInitialState");
    if (mask.Has(NotifyInProcessNoDisconnect)) {
      return platform::NewError("NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect");
    }
  }
  return platform::Error();
}

namespace {
// Used for both writing and parsing, so changing a name changes the text exchanged with clients.
// The order follows the PeerWireGuardState constants.
constexpr std::string_view kWGStateNames[] = {"none", "handshake", "established", "expired"};
constexpr platform::strings::EnumText kWGStateText(kWGStateNames, "PeerWireGuardState(");
}  // namespace

std::string PeerWireGuardState::String() const { return kWGStateText.Format(v); }

platform::Error PeerWireGuardState::UnmarshalText(std::string_view s) {
  std::optional<int> n = kWGStateText.ParseName(s);
  if (!n) return platform::Errorf("unknown PeerWireGuardState %q", s);
  v = static_cast<uint8_t>(*n);
  return platform::Error();
}

// Peers appear in the map's iteration order, separated by spaces. With no peers, the text looks
// like "{10 20 1 0 map[]}".
std::string EngineStatus::String() const {
  std::string peers;
  for (const auto& [k, p] : LivePeers) {
    if (!peers.empty()) peers += ' ';
    peers += platform::Sprintf("%v:{%v %d %d %v}", k, p.NodeKey, p.TxBytes, p.RxBytes, p.LastHandshake);
  }
  return platform::Sprintf("{%d %d %d %d map[%s]}", RBytes, WBytes, NumLive, LiveDERPs, peers);
}

// A summary, not a full dump: members such as InitialStatus and PeersChanged do not appear. Each
// piece ends with a space so that pieces can be joined without knowing what follows.
std::string Notify::String() const {
  std::string s = "Notify{";
  if (ErrMessage) s += platform::Sprintf("err=%q ", *ErrMessage);
  if (Suspended) s += "Suspended ";
  if (LoginFinished) s += "LoginFinished ";
  // The qualified name is needed because the member function String hides the free one.
  if (State) s += "state=" + ipn::String(*State) + " ";
  // Prefs may be absent or may hold a view that is not valid; both must be ruled out before get()
  // is used.
  if (Prefs && Prefs->valid()) s += Prefs->get()->Pretty() + " ";
  if (SelfChange) s += platform::Sprintf("SelfChange(%v) ", SelfChange->StableID.v);
  // Tests for nil rather than empty, so a list that is present but has no entries still prints a
  // count of 0. PeerState below is left out when empty.
  if (!PeerChangedPatch.IsNil()) s += platform::Sprintf("PeerChangedPatch(%d) ", PeerChangedPatch.size());
  if (!PeerState.empty()) s += platform::Sprintf("PeerState(%d) ", PeerState.size());
  if (Engine) s += "wg=" + Engine->String() + " ";
  // Only the presence of the URL is shown; its text stays out of the log.
  if (BrowseToURL) s += "URL=<...> ";
  if (FilesWaiting) s += "FilesWaiting ";
  if (!IncomingFiles.empty()) s += "IncomingFiles ";
  if (LocalTCPPort) s += platform::Sprintf("tcpport=%v ", *LocalTCPPort);
  if (Health) s += "Health{...} ";
  if (SuggestedExitNode) s += platform::Sprintf("SuggestedExitNode=%v ", SuggestedExitNode->v);
  // Drops the last separator. With nothing to report, the text ends in "{", so the result is
  // "Notify{}".
  if (s.back() == ' ') s.pop_back();
  return s + "}";
}

}  // namespace vd::ipn

namespace vd::ipn {

platform::Error PolicySnapshot::UnmarshalJSON(const json::Node& n) {
  auto decoded = syspolicy::setting::DecodeSnapshot(n.Raw());
  if (!decoded.ok()) return decoded.error();
  // Replaces this object's pointer only; others that share the previous snapshot keep it
  // unchanged.
  snapshot = std::move(*decoded);
  return {};
}

}  // namespace vd::ipn
