// What system policy may force on the preferences, and how the backend
// counts what users change in them.
//
// The preference table ties eight boolean policy settings, each a
// preference option ("user-decides", "never", "always"), to the preference
// it governs; the policy application walks it in this order whenever
// preferences are reconciled with policy. The prefs-edit event is recorded
// after every accepted edit and counts switches of WantRunning and chosen
// exit nodes.
#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "ipn/prefs.h"
#include "platform/error/error.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "veldcfg/ids.h"

namespace vd::ipnlocal {

class nodeBackend;

// One row: the setting, and the preference read and written as a boolean.
struct preferencePolicyInfo {
  syspolicy::setting::Key key;
  bool (*get)(const ipn::Prefs& p);
  void (*set)(ipn::Prefs& p, bool v);
};

// The rows, in the order they are applied.
const std::vector<preferencePolicyInfo>& preferencePolicies();

// Applies every row to p: "never" forces the preference false, "always"
// true, and "user-decides" (the default) keeps it; a setting that cannot be
// read skips its row. Whether anything changed.
bool applyPreferencePolicies(const syspolicy::policyclient::Client& polc, ipn::Prefs& p);

// The peers "AllowedSuggestedExitNodes" allows as suggestions; none when the
// setting is not configured (every peer then is allowed).
platform::Result<std::optional<std::set<veldcfg::StableNodeID>>> fillAllowedSuggestions(
    const syspolicy::policyclient::Client& polc);
// Whether the policy allows id as an automatic choice: any non-empty ID
// unless the policy lists the allowed ones.
bool isAllowedAutoExitNodeID(const syspolicy::policyclient::Client& polc, const veldcfg::StableNodeID& id);

// Properties of an exit node a user chose.
inline constexpr std::string_view kExitNodeSuggested = "suggested";  // the last suggested exit node
inline constexpr std::string_view kExitNodeKorvath = "korvath";      // a WireGuard-only peer

// One accepted edit. The preferences are those before exit-node resolution.
struct prefsMetricsEditEvent {
  const ipn::MaskedPrefs* change = nullptr;
  const ipn::Prefs* pNew = nullptr;
  const ipn::Prefs* pOld = nullptr;
  nodeBackend* node = nullptr;
  veldcfg::StableNodeID lastSuggestedExitNode;

  // Counts the edit: "prefs_want_running_enabled" or "..._disabled" for a
  // change of WantRunning; for an edit of ExitNodeID or ExitNodeIP that
  // names a known peer by ID, "prefs_exit_node_enabled" and the counters of
  // its properties. Fails, counting nothing, without an edit or a node view.
  platform::Error record() const;
  // The properties of the peer with stable ID id ("suggested" first), and
  // whether the node view has that peer.
  std::pair<std::vector<std::string_view>, bool> exitNodeType(const veldcfg::StableNodeID& id) const;
};

}  // namespace vd::ipnlocal
