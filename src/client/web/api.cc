// The management API of mode "manage": node data, exit nodes, route and SSH
// edits as partial preference edits, and a few routes passed to the local
// API unchanged.
#include <string>
#include <vector>

#include "client/web/internal.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/featureknob/featureknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/prefs.h"
#include "net/netutil/netutil.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/net/prefix.h"
#include "vdweb/vdweb.h"
#include "version/version.h"

namespace vd::web {

namespace json = platform::json;
using platform::net::Prefix;

namespace {

constexpr std::string_view kLicensesURL = "https://veldrosin.net/licenses/veldrosind";

// One exit node as the browser sees it, used for the entries of /exit-nodes and for UsingExitNode.
// A null Location is written as null.
struct exitNode {
  veldcfg::StableNodeID ID;
  std::string Name;
  std::shared_ptr<veldcfg::Location> Location;
  bool Online = false;
  VD_JSON_RECORD(exitNode, (ID), (Name), (Location), (Online))
};

// An advertised route other than a default route. Approved means that the same prefix is among the
// node's AllowedIPs; a wider prefix that covers it does not count.
struct subnetRoute {
  std::string Route;
  bool Approved = false;
  VD_JSON_RECORD(subnetRoute, (Route), (Approved))
};

// The two advertise flags keep their default of true; featuresHere works out the other three.
struct availableFeatures {
  bool advertiseExitNode = true;
  bool advertiseRoutes = true;
  bool useExitNode = false;
  bool ssh = false;
  bool autoUpdate = false;
  VD_JSON_RECORD(availableFeatures, (advertiseExitNode, "advertise-exit-node"), (advertiseRoutes, "advertise-routes"),
                 (useExitNode, "use-exit-node"), (ssh), (autoUpdate, "auto-update"))
};

struct nodeData {
  veldcfg::StableNodeID ID;
  std::string Status;
  std::string DeviceName;
  std::string VeldnetName;
  std::string DomainName;
  std::string IPv4;
  std::string IPv6;
  std::string OS;
  std::string IPNVersion;
  veldcfg::UserProfile Profile;
  bool IsTagged = false;
  json::List<std::string> Tags;
  std::string KeyExpiry;
  bool KeyExpired = false;
  bool TUNMode = false;
  bool IsSynology = false;
  int DSMVersion = 0;
  bool IsUnraid = false;
  std::string UnraidToken;
  std::string URLPrefix;
  // Null when the status names no exit node in use.
  std::shared_ptr<exitNode> UsingExitNode;
  // What the preferences ask for; the next field tells whether AllowedIPs holds a default route,
  // so the two can differ while approval is pending.
  bool AdvertisingExitNode = false;
  bool AdvertisingExitNodeApproved = false;
  json::List<subnetRoute> AdvertisedRoutes;
  bool RunningSSHServer = false;
  std::shared_ptr<veldcfg::ClientVersion> ClientVersion;
  bool ACLAllowsAnyIncomingTraffic = false;
  std::string ControlAdminURL;
  std::string LicensesURL;
  availableFeatures Features;
  VD_JSON_RECORD(nodeData, (ID), (Status), (DeviceName), (VeldnetName), (DomainName), (IPv4), (IPv6), (OS),
                 (IPNVersion), (Profile), (IsTagged), (Tags), (KeyExpiry), (KeyExpired), (TUNMode), (IsSynology),
                 (DSMVersion), (IsUnraid), (UnraidToken), (URLPrefix), (UsingExitNode), (AdvertisingExitNode),
                 (AdvertisingExitNodeApproved), (AdvertisedRoutes), (RunningSSHServer), (ClientVersion),
                 (ACLAllowsAnyIncomingTraffic), (ControlAdminURL), (LicensesURL), (Features))
};

// The part of a preference edit that the browser may send. The prefs route decodes into this type,
// so just these two values go on to the local API.
struct maskedPrefsBody {
  bool RunSSHSet = false;
  bool RunSSH = false;
  VD_JSON_RECORD(maskedPrefsBody, (RunSSHSet), (RunSSH))
};

bool isExitRoute(const Prefix& p) { return p.Bits() == 0; }

bool holdsExitRoute(const json::List<Prefix>& l) {
  for (const Prefix& p : l) {
    if (isExitRoute(p)) return true;
  }
  return false;
}

// Looks at port ranges alone, with both ends included: 1-65535 and a range of exactly kListenPort
// match, 22-22 does not. Sources and destination addresses play no part.
bool aclsAllowAccess(const std::vector<veldcfg::FilterRule>& rules) {
  for (const auto& rule : rules) {
    for (const auto& dst : rule.DstPorts) {
      if (dst.Ports.First <= kListenPort && dst.Ports.Last >= kListenPort) return true;
    }
  }
  return false;
}

availableFeatures featuresHere() {
  availableFeatures f;
  f.useExitNode = !featureknob::CanUseExitNode();
  f.ssh = !featureknob::CanRunVeldrosinSSH();
  // Both must hold, so a stable build reports false even where updating is possible.
  f.autoUpdate = version::IsUnstableBuild() && feature::CanAutoUpdate();
  return f;
}

// Decodes the body as T and answers by what h returns.
template <class T, class F>
void handleJSON(http::ResponseWriter& w, http::Request& r, F&& h) {
  auto text = http::ReadAll(*r.body);
  (void)r.body->Close();
  T body;
  // Failing to read and failing to decode are answered alike: a body of "{" gives 500, not 400.
  Error err = text ? json::Unmarshal(*text, body) : text.error();
  if (err) return httpError(w, err.Message(), 500);
  // The context is the one serveAPI has already extended with the caller's capabilities.
  err = h(r.ctx, body);
  if (!err) {
    w.WriteHeader(200);
    return;
  }
  // An error made with vdweb::Error keeps its own status, such as 401 for a missing grant; any
  // other error becomes a 500 with its message.
  if (auto he = vdweb::AsHTTPError(err)) return vdweb::WriteHTTPError(w, r, *he);
  httpError(w, err.Message(), 500);
}

}  // namespace

// Two independent edits in one body. SetExitNode covers UseExitNode and AdvertiseExitNode,
// SetRoutes covers AdvertiseRoutes; values whose flag is false are ignored and the current
// preferences stand in for them.
struct Server::Impl::postRoutesRequest {
  bool SetExitNode = false;
  bool SetRoutes = false;
  veldcfg::StableNodeID UseExitNode;
  bool AdvertiseExitNode = false;
  json::List<std::string> AdvertiseRoutes;
  VD_JSON_RECORD(postRoutesRequest, (SetExitNode), (SetRoutes), (UseExitNode), (AdvertiseExitNode), (AdvertiseRoutes))
};

void Server::Impl::serveAPI(http::ResponseWriter& w, http::Request& r) {
  // The comparison is exact, so "application/json; charset=utf-8" is refused too.
  if (r.method == "PATCH" && r.header.Get("Content-Type") != "application/json") {
    return httpError(w, "invalid request", 400);
  }
  // setPeer: the caller's capabilities travel in the request's context.
  auto st = lc->Status(r.ctx, "?peers=false");
  if (!st) return httpError(w, st.error().Message(), 401);
  auto who = lc->WhoIs(r.ctx, r.remote_addr);
  if (!who) return httpError(w, who.error().Message(), 401);
  auto caps = toPeerCapabilities(&*st, &*who);
  if (!caps) return httpError(w, caps.error().Message(), 401);
  // This must come before the dispatch: proxyRequestToLocalAPI reads the capabilities back from
  // the context for its account check.
  r.ctx = peerCapabilitiesKey().WithValue(r.ctx, *caps);

  // The path must be at least as long as "/api", or substr throws. "/api" itself gives an empty
  // path, which matches no route and ends in the 404.
  std::string_view path = std::string_view(r.url.path).substr(std::string_view("/api").size());
  const std::string& m = r.method;
  if (m == "GET" && path == "/data") return serveGetNodeData(w, r);
  if (m == "GET" && path == "/exit-nodes") return serveGetExitNodes(w, r);
  if (m == "POST" && path == "/routes") {
    // The lambda holds caps by reference; that works because handleJSON calls it before returning.
    return handleJSON<postRoutesRequest>(
        w, r, [&](const Context& ctx, const postRoutesRequest& body) { return servePostRoutes(ctx, *caps, body); });
  }
  if (m == "POST" && path == "/device-details-click") return serveDeviceDetailsClick(w, r);
  // Handled here and not forwarded, although the path looks like the local API's: the body is
  // narrowed to the SSH preference and checked against the "ssh" grant.
  if (m == "PATCH" && path == "/local/v0/prefs") {
    return handleJSON<maskedPrefsBody>(w, r, [&](const Context& ctx, const maskedPrefsBody& body) {
      return serveUpdatePrefs(ctx, *caps, body.RunSSHSet, body.RunSSH);
    });
  }
  if ((m == "POST" && path == "/local/v0/logout") || (m == "GET" && path == "/local/v0/update/check") ||
      (m == "POST" && path == "/local/v0/update/check") || (m == "POST" && path == "/local/v0/update/progress") ||
      (m == "POST" && path == "/local/v0/upload-client-metrics")) {
    return proxyRequestToLocalAPI(w, r);
  }
  httpError(w, "invalid endpoint", 404);
}

Error Server::Impl::serveUpdatePrefs(const Context& ctx, const peerCapabilities& caps, bool run_ssh_set, bool run_ssh) {
  // The grant is needed only when the flag is set. A body of just RunSSH passes without it, and
  // the edit then carries no set flag.
  if (run_ssh_set && !canEdit(caps, "ssh")) return vdweb::Error(401, "RunSSHSet not allowed", {}).AsError();
  ipn::MaskedPrefs edit;
  edit.RunSSHSet = run_ssh_set;
  edit.Prefs.RunSSH = run_ssh;
  return lc->EditPrefs(ctx, edit).error();
}

Error Server::Impl::servePostRoutes(const Context& ctx, const peerCapabilities& caps, const postRoutesRequest& req) {
  // The body's shape is tested first, then the grants, then the current preferences are fetched,
  // so a refused request costs no local API call here. With both flags set and neither grant held,
  // the exit node message is the one returned.
  if (!req.SetExitNode && !req.SetRoutes) {
    return vdweb::Error(400, "must specify SetExitNode or SetRoutes", {}).AsError();
  }
  if (req.SetExitNode && !canEdit(caps, "exitnodes")) {
    return vdweb::Error(401, "SetExitNode not allowed", {}).AsError();
  }
  if (req.SetRoutes && !canEdit(caps, "subnets")) return vdweb::Error(401, "SetRoutes not allowed", {}).AsError();
  auto prefs = lc->GetPrefs(ctx);
  if (!prefs) return prefs.error();
  // The stored list mixes default routes with subnet routes. They are split here so that either
  // half can be kept while the other is replaced.
  bool cur_exit = false;
  std::vector<std::string> cur_routes;
  for (const Prefix& p : prefs->AdvertiseRoutes) {
    if (isExitRoute(p)) {
      cur_exit = true;
    } else {
      cur_routes.push_back(p.String());
    }
  }
  veldcfg::StableNodeID exit_id = req.SetExitNode ? req.UseExitNode : prefs->ExitNodeID;
  bool advertise_exit = req.SetExitNode ? req.AdvertiseExitNode : cur_exit;
  std::vector<std::string> routes =
      req.SetRoutes ? std::vector<std::string>(req.AdvertiseRoutes.begin(), req.AdvertiseRoutes.end()) : cur_routes;
  // CalcAdvertiseRoutes takes a comma-separated list and does the parsing, so a route such as
  // "nope" fails there.
  std::string joined;
  for (const std::string& r : routes) {
    if (!joined.empty()) joined += ",";
    joined += r;
  }
  auto final_routes = netutil::CalcAdvertiseRoutes(joined, advertise_exit);
  if (!final_routes) return final_routes.error();
  // Tested on the merged result, since the conflict can arise between a requested value and a kept
  // one. It is a plain error, so the browser gets a 500.
  if (!exit_id.IsEmpty() && vdaddr::ContainsExitRoutes(*final_routes)) {
    return platform::NewError("cannot use and advertise exit node at same time");
  }
  // Both fields are written even when one was requested, the other with its current value. A
  // change made elsewhere between GetPrefs and this edit is overwritten.
  ipn::MaskedPrefs edit;
  edit.ExitNodeIDSet = true;
  edit.Prefs.ExitNodeID = exit_id;
  edit.AdvertiseRoutesSet = true;
  edit.Prefs.AdvertiseRoutes = json::List<Prefix>(std::move(*final_routes));
  return lc->EditPrefs(ctx, edit).error();
}

// Status and preferences are required and fail the request with 500. The filter rules, the update
// check and the profile are optional: without them the page data is still sent, with less in it.
void Server::Impl::serveGetNodeData(http::ResponseWriter& w, http::Request& r) {
  auto st = lc->Status(r.ctx);
  if (!st) return httpError(w, st.error().Message(), 500);
  auto prefs = lc->GetPrefs(r.ctx);
  if (!prefs) return httpError(w, prefs.error().Message(), 500);
  auto rules = lc->DebugPacketFilterRules(r.ctx);
  auto [v4, v6] = selfNodeAddresses(r, *st);

  nodeData d;
  d.Status = st->BackendState;
  if (const auto& self = st->Self) {
    d.ID = self->ID;
    // The first label of the DNS name, "box" for "box.example."; a name without a dot is taken
    // whole, since find then returns npos.
    d.DeviceName = self->DNSName.substr(0, self->DNSName.find('.'));
    d.OS = self->OS;
    if (auto it = st->User.find(self->UserID); it != st->User.end()) d.Profile = it->second;
    d.IsTagged = self->IsTagged();
    if (self->Tags) d.Tags = *self->Tags;
    if (self->KeyExpiry) d.KeyExpiry = platform::FormatRFC3339(*self->KeyExpiry);
    d.KeyExpired = self->Expired;
    if (self->AllowedIPs) {
      d.AdvertisingExitNodeApproved = holdsExitRoute(*self->AllowedIPs);
    }
  }
  d.IPv4 = v4.IsValid() ? v4.String() : "";
  d.IPv6 = v6.IsValid() ? v6.String() : "";
  // Cut at the first "-": "1.2.3-abc" is shown as "1.2.3".
  d.IPNVersion = st->Version.substr(0, st->Version.find('-'));
  d.TUNMode = st->TUN;
  d.IsSynology = distro == "synology" || envknob::Bool("VD_FAKE_SYNOLOGY");
  d.IsUnraid = distro == "unraid";
  // The token of a NAS's own login form is never handed to browsers.
  d.UnraidToken = "";
  d.URLPrefix = pathPrefix;
  // One trailing slash goes, so "/" becomes empty and the header below can still supply the
  // prefix.
  if (d.URLPrefix.ends_with('/')) d.URLPrefix.pop_back();
  if (d.URLPrefix.empty() && hostinfo::GetEnvType() == "haao") d.URLPrefix = r.header.Get("X-Ingress-Path");
  d.AdvertisingExitNode = holdsExitRoute(prefs->AdvertiseRoutes);
  for (const Prefix& p : prefs->AdvertiseRoutes) {
    if (isExitRoute(p)) continue;
    subnetRoute sr{.Route = p.String()};
    if (st->Self && st->Self->AllowedIPs) {
      for (const Prefix& a : *st->Self->AllowedIPs) {
        if (a == p) sr.Approved = true;
      }
    }
    d.AdvertisedRoutes.push_back(std::move(sr));
  }
  d.RunningSSHServer = prefs->RunSSH;
  // Rules that could not be read count as not allowing access.
  d.ACLAllowsAnyIncomingTraffic = rules && aclsAllowAccess(*rules);
  d.ControlAdminURL = prefs->AdminPageURL(*polc);
  d.LicensesURL = std::string(kLicensesURL);
  d.Features = featuresHere();

  // A failed check, as when offline, is logged and leaves ClientVersion null.
  if (auto cv = lc->CheckUpdate(r.ctx)) {
    d.ClientVersion = std::make_shared<veldcfg::ClientVersion>(std::move(*cv));
  } else {
    Logf("could not check for updates: %v", cv.error());
  }
  // The current profile is preferred for the names, its display name before its domain name. If it
  // cannot be read, the status supplies both, provided it has a current network.
  if (auto prof = lc->ProfileStatus(r.ctx)) {
    const ipn::NetworkProfile& np = prof->first.NetworkProfile;
    d.VeldnetName = np.VeldDNSName;
    d.DomainName = np.DisplayName.empty() ? np.DomainName : np.DisplayName;
  } else {
    Logf("error fetching profiles: %v", prof.error());
    if (st->CurrentVeldnet) {
      d.VeldnetName = st->CurrentVeldnet->VeldDNSSuffix;
      d.DomainName = st->CurrentVeldnet->Name;
    }
  }
  if (const auto& en = st->ExitNodeStatus) {
    auto e = std::make_shared<exitNode>();
    e->ID = en->ID;
    e->Online = en->Online;
    // The exit node's status has no name or location, so its peer entry is searched for by ID; the
    // map has a different key.
    for (const auto& [_, peer] : st->Peer) {
      if (peer && peer->ID == en->ID) {
        e->Name = peer->DNSName;
        e->Location = peer->Location;
        break;
      }
    }
    // Reached when no peer matched or its name is blank. The first address stands in, and the ID
    // if there is none.
    if (e->Name.empty()) {
      e->Name = en->VeldrosinIPs.empty() ? en->ID.String() : en->VeldrosinIPs.front().Address().String();
    }
    d.UsingExitNode = std::move(e);
  }
  writeJSON(w, d);
}

void Server::Impl::serveGetExitNodes(http::ResponseWriter& w, http::Request& r) {
  auto st = lc->Status(r.ctx);
  if (!st) return httpError(w, st.error().Message(), 500);
  json::List<exitNode> out;
  for (const auto& [_, peer] : st->Peer) {
    // Null entries are skipped as well as peers that do not offer themselves. If nothing is left,
    // the answer is null and not an empty array.
    if (!peer || !peer->ExitNodeOption) continue;
    out.push_back(exitNode{.ID = peer->ID, .Name = peer->DNSName, .Location = peer->Location, .Online = peer->Online});
  }
  writeJSON(w, out);
}

void Server::Impl::serveDeviceDetailsClick(http::ResponseWriter& w, http::Request& r) {
  count(r.ctx, "web_client_device_details_click");
  w.WriteHeader(200);
  (void)w.Write("{}");
}

// Runs after serveAPI's own route table and relies on the capabilities serveAPI put into the
// context. The new URL is built from the path alone, so a query string is not passed on.
void Server::Impl::proxyRequestToLocalAPI(http::ResponseWriter& w, http::Request& r) {
  constexpr std::string_view kPrefix = "/api/local";
  if (!r.url.path.starts_with(kPrefix)) return httpError(w, "invalid request", 400);
  std::string path = r.url.path.substr(kPrefix.size());
  // Only these reach the local API; its other routes (certificates, the
  // state store, ...) are not the browser's to call.
  static constexpr std::string_view kForwarded[] = {
      "/v0/logout", "/v0/update/check", "/v0/update/progress", "/v0/upload-client-metrics", "/v0/usermetrics",
  };
  bool known = false;
  // The whole remaining path must match, so "/v0/logout/x" is not let through by its start.
  for (std::string_view p : kForwarded) known = known || path == p;
  if (!known) return httpError(w, "invalid endpoint", 404);
  // Logging out and the POST form of the update check need the "account" grant; a GET of the same
  // update path does not.
  if (path == "/v0/logout" || (path == "/v0/update/check" && r.method == "POST")) {
    if (!canEdit(peerCapabilitiesKey().Value(r.ctx), "account")) return httpError(w, "not allowed", 401);
  }
  // The body is moved, not copied: r.body must not be read after this.
  auto req = http::NewRequest(r.method, "http://local-veldrosind.sock/localapi" + path, std::move(r.body));
  if (!req) return httpError(w, "failed to construct request", 500);
  req->content_length = r.content_length;
  req->ctx = r.ctx;
  auto res = lc->DoLocalRequest(r.ctx, *req);
  if (!res) return httpError(w, res.error().Message(), 500);
  if (std::string ct = res->header.Get("Content-Type"); !ct.empty()) w.Header().Set("Content-Type", ct);
  w.WriteHeader(res->status_code);
  std::array<uint8_t, 32 << 10> buf;
  for (;;) {
    auto got = res->body->Read(buf);
    // A read may return its last bytes together with the end of the stream, so the data is written
    // before the error is looked at.
    if (got.n > 0) (void)w.Write(std::span<const uint8_t>(buf.data(), got.n));
    if (got.err) {
      if (got.err != platform::io::ErrEOF) httpError(w, got.err.Message(), 500);
      break;
    }
  }
  (void)res->body->Close();
}

}  // namespace vd::web
