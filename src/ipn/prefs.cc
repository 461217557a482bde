/*
 * Compares, copies, encodes, decodes, prints and edits a record of preferences. Bytes are decoded
 * over a record that the caller supplies, which lets NewPrefs provide the values for members the
 * bytes leave out. A partial edit is a full record plus flags: ApplyEdits copies the flagged
 * members and MaskedPrefs::Pretty lists them, both driven by the same two member-list macros, so
 * they cover the same members in the same order. Server URLs are worked out on request from a
 * policy client and the stored ControlURL, and the result is not written back. No lock is taken
 * here, so callers that share a record must order their access themselves.
 */
#include "ipn/prefs.h"

#include <algorithm>

#include "envknob/envknob.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "version/version.h"

namespace vd::ipn {

namespace {

bool SameStrings(const json::List<std::string>& a, const json::List<std::string>& b) {
  return a.vec() == b.vec();
}

// The three-valued reading of an optional boolean: 1 true, 0 false, -1 else.
int Tri(const opt::Bool& b) {
  if (b.str() == "true") return 1;
  if (b.str() == "false") return 0;
  return -1;
}

// Order matters, since shares are compared index by index. The size check comes first so that b[i]
// stays in range, and the raw pointers are passed on so that content decides, not pointer
// identity; a null element reaches drive::SharesEqual as a null pointer.
bool SharesEqual(const json::List<std::shared_ptr<drive::Share>>& a,
                 const json::List<std::shared_ptr<drive::Share>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!drive::SharesEqual(a[i].get(), b[i].get())) return false;
  }
  return true;
}

std::string Join(const json::List<std::string>& l, std::string_view sep) {
  std::string out;
  for (const auto& s : l) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

template <class L>
std::string ListText(const L& l) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : l) {
    if (!first) out += ' ';
    first = false;
    out += e.String();
  }
  return out + "]";
}

}  // namespace

// Going through Tri makes an empty Apply equal to "unset", as both read as -1, while "false" reads
// as 0 and differs from either.
bool AutoUpdatePrefs::Equals(const AutoUpdatePrefs& o) const { return Check == o.Check && Tri(Apply) == Tri(o.Apply); }

std::string AutoUpdatePrefs::Pretty() const {
  // Apply is tested first, so a true Apply prints "update=on" even when Check is false; an Apply
  // of "false" or "unset" leaves the answer to Check.
  if (Apply.EqualBool(true)) return "update=on ";
  if (Check) return "update=check ";
  return "update=off ";
}

std::string AppConnectorPrefs::Pretty() const { return Advertise ? "appconnector=advertise " : ""; }

bool Prefs::Equals(const Prefs& o) const {
  if (this == &o) return true;
  // The comparison is written out by hand, so a new member of Prefs has no effect on equality
  // until it is named here. Lists are order-sensitive, and RelayServerPort compares as an
  // optional: an absent port differs from port 0.
  return ControlURL == o.ControlURL && RouteAll == o.RouteAll && ExitNodeID == o.ExitNodeID &&
         ExitNodeIP == o.ExitNodeIP && AutoExitNode == o.AutoExitNode &&
         InternalExitNodePrior == o.InternalExitNodePrior && ExitNodeAllowLANAccess == o.ExitNodeAllowLANAccess &&
         CorpDNS == o.CorpDNS && RunSSH == o.RunSSH && Sync.Normalized() == o.Sync.Normalized() &&
         RunWebClient == o.RunWebClient && WantRunning == o.WantRunning && LoggedOut == o.LoggedOut &&
         NotepadURLs == o.NotepadURLs && ShieldsUp == o.ShieldsUp && NoSNAT == o.NoSNAT &&
         NoStatefulFiltering == o.NoStatefulFiltering && NetfilterMode == o.NetfilterMode &&
         OperatorUser == o.OperatorUser && Hostname == o.Hostname && ForceDaemon == o.ForceDaemon &&
         AdvertiseRoutes.vec() == o.AdvertiseRoutes.vec() && SameStrings(AdvertiseTags, o.AdvertiseTags) &&
         SameStrings(AdvertiseServices, o.AdvertiseServices) && persist::PersistEquals(Persist.get(), o.Persist.get()) &&
         ProfileName == o.ProfileName && AutoUpdate.Equals(o.AutoUpdate) && AppConnector == o.AppConnector &&
         PostureChecking == o.PostureChecking && SharesEqual(DriveShares, o.DriveShares) &&
         NetfilterKind == o.NetfilterKind && Veldnet == o.Veldnet && RemoteConfig == o.RemoteConfig &&
         RelayServerPort == o.RelayServerPort && RelayServerStaticEndpoints.vec() == o.RelayServerStaticEndpoints.vec();
}

bool PrefsEquals(const Prefs* a, const Prefs* b) {
  // Once either pointer is null, the result is true only if both are, so the dereference below is
  // reached with two valid pointers.
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

Prefs Prefs::Clone() const {
  Prefs out = json::DeclaredClone(*this);
  // The persisted state sits behind a shared pointer, so it gets a new object of its own;
  // otherwise a write through the copy's Persist would also change this record.
  if (Persist) out.Persist = std::make_shared<persist::Persist>(Persist->Clone());
  return out;
}

std::string Prefs::ToBytes() const {
  std::string out;
  if (platform::Error err = json::MarshalTo(out, *this, json::WriteOptions{"", "\t"})) {
    platform::Fatal(platform::Sprintf("Prefs marshal: %v", err));
  }
  return out;
}

std::string Prefs::Pretty() const {
  // The platform decides whether the routes part appears for an empty list and whether the nf part
  // appears at all, so the same record prints differently on Linux.
  const bool linux = version::OS() == "linux";
  std::string s = "Prefs{";
  s += platform::Sprintf("ra=%v ", RouteAll);
  s += platform::Sprintf("dns=%v want=%v ", CorpDNS, WantRunning);
  if (RunSSH) s += "ssh=true ";
  if (RunWebClient) s += "webclient=true ";
  if (LoggedOut) s += "loggedout=true ";
  if (Sync.EqualBool(false)) s += "sync=false ";
  if (ForceDaemon) s += "server=true ";
  if (NotepadURLs) s += "notepad=true ";
  if (ShieldsUp) s += "shields=true ";
  if (RemoteConfig) s += "remoteconfig=true ";
  // The IP wins when both an exit node IP and an ID are set; the LAN flag is printed only together
  // with one of them.
  if (ExitNodeIP.IsValid()) {
    s += platform::Sprintf("exit=%v lan=%t ", ExitNodeIP.String(), ExitNodeAllowLANAccess);
  } else if (!ExitNodeID.IsZero()) {
    s += platform::Sprintf("exit=%v lan=%t ", ExitNodeID.v, ExitNodeAllowLANAccess);
  }
  if (!AutoExitNode.empty()) s += platform::Sprintf("auto=%v ", AutoExitNode);
  if (!AdvertiseRoutes.empty() || linux) s += "routes=" + ListText(AdvertiseRoutes) + " ";
  // The stored member is negative and the printed one positive: NoSNAT true prints "snat=false".
  // With no routes, the part appears only when SNAT is turned off.
  if (!AdvertiseRoutes.empty() || NoSNAT) s += platform::Sprintf("snat=%v ", !NoSNAT);
  if (!AdvertiseRoutes.empty() || NoStatefulFiltering.EqualBool(true)) {
    // Only "true" counts as switching the filter off, so both "false" and "unset" print
    // "statefulFiltering=true" when routes are advertised.
    s += platform::Sprintf("statefulFiltering=%v ", !NoStatefulFiltering.EqualBool(true));
  }
  if (!AdvertiseTags.empty()) s += "tags=" + Join(AdvertiseTags, ",") + " ";
  if (!AdvertiseServices.empty()) s += "services=" + Join(AdvertiseServices, ",") + " ";
  if (linux) s += "nf=" + preftype::String(NetfilterMode) + " ";
  // Only the default coordination URL is hidden; a ControlURL equal to the default login URL is
  // still printed.
  if (!ControlURL.empty() && ControlURL != kDefaultControlURL) s += platform::Sprintf("url=%q ", ControlURL);
  if (!Hostname.empty()) s += platform::Sprintf("host=%q ", Hostname);
  if (!OperatorUser.empty()) s += platform::Sprintf("op=%q ", OperatorUser);
  if (!NetfilterKind.empty()) s += platform::Sprintf("netfilterKind=%s ", NetfilterKind);
  if (!Veldnet.empty()) s += platform::Sprintf("veldnet=%q ", Veldnet);
  s += AutoUpdate.Pretty();
  s += AppConnector.Pretty();
  if (PostureChecking) s += platform::Sprintf("posture=%t ", PostureChecking);
  // This tests presence, not value, so a port of 0 prints "relayServerPort=0".
  if (RelayServerPort) s += platform::Sprintf("relayServerPort=%d ", *RelayServerPort);
  if (!RelayServerStaticEndpoints.empty()) {
    s += "relayServerStaticEndpoints=" + ListText(RelayServerStaticEndpoints) + " ";
  }
  // The parts before this one each end in a space; this last one does not, so the closing brace
  // follows it directly.
  s += Persist ? Persist->Pretty() : "Persist=nil";
  return s + "}";
}

std::string Prefs::ControlURLOrDefault(const syspolicy::policyclient::Client& polc) const {
  auto [url, err] = polc.GetString("LoginURL", ControlURL);
  // On failure whatever text came with the error is dropped. Without this, an empty answer beside
  // an error would select the default server and ignore a custom ControlURL.
  if (err) url = ControlURL;
  if (url.empty() || url == kDefaultLoginURL) return std::string(kDefaultControlURL);
  return url;
}

std::string Prefs::AdminPageURL(const syspolicy::policyclient::Client& polc) const {
  std::string url = ControlURLOrDefault(polc);
  if (IsLoginServerSynonym(url)) url = std::string(kDefaultLoginURL);
  return url + "/admin";
}

void Prefs::SetAdvertiseExitNode(bool advertise) {
  // Read before mutable_vec is called, so that a list that was absent can be made absent again
  // below.
  const bool was_nil = AdvertiseRoutes.IsNil();
  auto& routes = AdvertiseRoutes.mutable_vec();
  routes.erase(std::remove_if(routes.begin(), routes.end(), [](const auto& p) { return p.Bits() == 0; }),
               routes.end());
  if (advertise) {
    routes.push_back(vdaddr::AllIPv4());
    routes.push_back(vdaddr::AllIPv6());
  } else if (was_nil && routes.empty()) {
    // An absent list and an empty one encode differently in JSON (null and []), so turning off
    // something that was never on must not change the stored form.
    AdvertiseRoutes.SetNil();
  }
}

bool Prefs::AdvertisesExitNode() const { return vdaddr::ContainsExitRoutes(AdvertiseRoutes.vec()); }

bool Prefs::ShouldSSHBeRunning() const { return RunSSH && !envknob::Bool("VD_DISABLE_SSH_SERVER"); }

Prefs NewPrefs() {
  Prefs p;
  p.RouteAll = true;
  p.CorpDNS = true;
  p.WantRunning = false;
  p.NetfilterMode = preftype::NetfilterMode::NetfilterOn;
  // The member is a negative, so "true" means that stateful filtering is off by default.
  p.NoStatefulFiltering = opt::Bool("true");
  p.AutoUpdate.Check = true;
  p.AutoUpdate.Apply = opt::Bool("unset");
  return p;
}

platform::Error PrefsFromBytes(std::string_view data, Prefs& p) {
  if (data.empty()) return platform::Error();
  return json::Unmarshal(data, p);
}

platform::Result<key::NodePrivate> StoredNodeKey(std::string_view data) {
  Prefs p;
  if (platform::Error err = PrefsFromBytes(data, p)) return err;
  // Empty data also ends here: it decodes without error into a blank record with no Persist,
  // giving the zero key.
  return p.Persist ? p.Persist->PrivateNodeKey : key::NodePrivate();
}

std::pair<ExitNodeExpression, bool> ParseAutoExitNodeString(std::string_view s) {
  constexpr std::string_view kPrefix = "auto:";
  // The strict size comparison rejects a bare "auto:", so a true result comes with a non-empty
  // expression; "auto:any" is 8 characters against 5 and gives "any".
  if (s.size() > kPrefix.size() && s.starts_with(kPrefix)) return {std::string(s.substr(kPrefix.size())), true};
  return {"", false};
}

bool IsLoginServerSynonym(std::string_view s) { return s == kDefaultControlURL || s == kDefaultLoginURL; }

std::string AutoUpdatePrefsMask::Pretty(const AutoUpdatePrefs& au) const {
  std::string s;
  // With neither flag set the text is empty, so MaskedPrefs::Pretty checks the flags before it
  // adds the AutoUpdate entry.
  if (CheckSet) s += platform::Sprintf("Check=%v", au.Check);
  if (ApplySet) {
    if (!s.empty()) s += ' ';
    s += platform::Sprintf("Apply=%v", au.Apply.str());
  }
  return s;
}

// ---- editing and the edit summary, member by member in declaration order

namespace {

// The Show overloads give the edit summary one form per member type, chosen by overload resolution
// inside the VD_SHOW macro. A listed member of a new type needs its own overload here. Text is
// quoted, so an empty string shows as "".
std::string Show(const std::string& s) { return platform::Sprintf("%q", s); }
std::string Show(const veldcfg::StableNodeID& s) { return platform::Sprintf("%q", s.v); }
std::string Show(const opt::Bool& b) { return platform::Sprintf("%q", b.str()); }
std::string Show(bool b) { return b ? "true" : "false"; }
std::string Show(const platform::net::Addr& a) { return a.String(); }
std::string Show(preftype::NetfilterMode m) { return preftype::String(m); }
std::string Show(const AppConnectorPrefs& a) { return platform::Sprintf("{Advertise:%t}", a.Advertise); }
std::string Show(const std::optional<uint16_t>& p) { return p ? std::to_string(*p) : "<nil>"; }
std::string Show(const json::List<std::string>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + Show(l[i]);
  return out + "]";
}
std::string Show(const json::List<platform::net::Prefix>& l) { return ListText(l); }
std::string Show(const json::List<platform::net::AddrPort>& l) { return ListText(l); }
std::string Show(const json::List<std::shared_ptr<drive::Share>>& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ' ';
    const drive::Share* sh = l[i].get();
    out += sh ? platform::Sprintf("{Name:%s Path:%s As:%s BookmarkData:%v}", sh->Name, sh->Path, sh->As,
                                  sh->BookmarkData.vec())
              : "<nil>";
  }
  return out + "]";
}

// Every editable member with a boolean flag, in the order of the flags; the
// automatic-update record sits between ProfileName and AppConnector.
#define VD_IPN_EDITABLE_BEFORE_AUTOUPDATE(X)                                                                   \
  X(ControlURL) X(RouteAll) X(ExitNodeID) X(ExitNodeIP) X(AutoExitNode) X(InternalExitNodePrior)              \
  X(ExitNodeAllowLANAccess) X(CorpDNS) X(RunSSH) X(RunWebClient) X(WantRunning) X(LoggedOut) X(ShieldsUp)     \
  X(AdvertiseTags) X(Hostname) X(NotepadURLs) X(ForceDaemon) X(Egg) X(AdvertiseRoutes) X(AdvertiseServices)   \
  X(Sync) X(NoSNAT) X(NoStatefulFiltering) X(NetfilterMode) X(OperatorUser) X(ProfileName)
// Each name needs a member in Prefs and a matching flag with the suffix Set in MaskedPrefs.
// Persist is in neither list, so an edit cannot replace the persisted state.
#define VD_IPN_EDITABLE_AFTER_AUTOUPDATE(X)                                                                    \
  X(AppConnector) X(PostureChecking) X(NetfilterKind) X(Veldnet) X(RemoteConfig) X(DriveShares)               \
  X(RelayServerPort) X(RelayServerStaticEndpoints)

}  // namespace

void ApplyEdits(Prefs* p, const MaskedPrefs& mp) {
  if (p == nullptr) platform::Fatal("can't edit nil Prefs");
#define VD_APPLY(Name) \
  if (mp.Name##Set) p->Name = mp.Prefs.Name;
  // Each listed name expands to one test and one assignment, so a set flag with a default value
  // clears the member, and an unflagged value is ignored.
  VD_IPN_EDITABLE_BEFORE_AUTOUPDATE(VD_APPLY)
  if (mp.AutoUpdateSet.CheckSet) p->AutoUpdate.Check = mp.Prefs.AutoUpdate.Check;
  // Check and Apply have separate flags, so an edit of one keeps the other; this is why AutoUpdate
  // stands outside the macro lists.
  if (mp.AutoUpdateSet.ApplySet) p->AutoUpdate.Apply = mp.Prefs.AutoUpdate.Apply;
  VD_IPN_EDITABLE_AFTER_AUTOUPDATE(VD_APPLY)
#undef VD_APPLY
}

std::string MaskedPrefs::Pretty() const {
  std::string s = "MaskedPrefs{";
  bool first = true;
  auto add = [&](std::string entry) {
    if (!first) s += ' ';
    first = false;
    s += entry;
  };
#define VD_SHOW(Name) \
  if (Name##Set) add(std::string(#Name) + "=" + Show(Prefs.Name));
  // The printed label is the member's name turned into text by the macro, so renaming a member
  // also changes this output.
  VD_IPN_EDITABLE_BEFORE_AUTOUPDATE(VD_SHOW)
  if (AutoUpdateSet.CheckSet || AutoUpdateSet.ApplySet) add("AutoUpdate={" + AutoUpdateSet.Pretty(Prefs.AutoUpdate) + "}");
  VD_IPN_EDITABLE_AFTER_AUTOUPDATE(VD_SHOW)
#undef VD_SHOW
  return s + "}";
}

std::string MaskedPrefsPretty(const MaskedPrefs* mp) { return mp ? mp->Pretty() : "MaskedPrefs{<nil>}"; }

}  // namespace vd::ipn
