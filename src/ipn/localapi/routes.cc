// The core routes: backend state, login and preferences, the exit-node
// toggle and suggestion, and the network-map queries. Each tests its
// permission and method in the order the clients rely on, then calls one
// backend operation.

#include "ipn/localapi/routes.h"

#include <algorithm>

#include "ipn/apitype/apitype.h"
#include "ipn/backend.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/notify.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "types/appctype/appctype.h"
#include "types/netmap/netmap.h"
#include "util/eventbus/publish.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vdd/vdd.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;

// The result record with an optional error.
struct errorResult {
  std::string Error;
  VD_JSON_RECORD(errorResult, (Error, OmitEmpty))
};

// The reply of the forwarding checks: the failure's text, "" for none.
struct warningResult {
  std::string Warning;
  VD_JSON_RECORD(warningResult, (Warning))
};

// The reply of "check-so-mark-in-use".
struct soMark {
  bool UseSOMark = false;
  VD_JSON_RECORD(soMark, (UseSOMark))
};

// The options of "start" as the client sends them.
struct startOptions {
  std::string FrontendLogID;
  std::shared_ptr<ipn::Prefs> UpdatePrefs;
  std::string AuthKey;
  VD_JSON_RECORD(startOptions, (FrontendLogID), (UpdatePrefs), (AuthKey))
};

// The preferences a caller may see: the keys of the current login stay in
// the backend.
void writePrefs(ResponseWriter& w, const ipn::PrefsView& prefs) {
  ipn::PrefsView shown = ipnlocal::stripKeysFromPrefs(prefs);
  if (shown.valid()) {
    WriteJSON(w, *shown.get(), true);
  } else {
    WriteJSON(w, std::shared_ptr<const ipn::Prefs>(), true);
  }
}

void serveStart(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  startOptions o;
  if (platform::Error err = json::Unmarshal(readBody(r), o)) {
    return Error(w, err.Message(), http::StatusBadRequest);
  }
  vdd::System& sys = h.b->Sys();
  if (sys.HealthTracker.IsSet() && sys.HealthTracker.Get() &&
      sys.HealthTracker.Get()->IsUnhealthy(ipn::StateStoreHealth())) {
    return Error(w, "cannot start backend when state store is unhealthy", http::StatusInternalServerError);
  }
  ipn::Options opts{std::move(o.FrontendLogID), std::move(o.UpdatePrefs), std::move(o.AuthKey)};
  if (platform::Error err = h.b->Start(opts)) return Error(w, err.Message(), http::StatusInternalServerError);
  w.WriteHeader(http::StatusNoContent);
}

void serveLogout(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "logout access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  if (platform::Error err = h.b->Logout(r.ctx, *h.Actor)) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusNoContent);
}

// A failure is only reported in the answer's Err; the status stays 200.
void serveReloadConfig(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  auto [reloaded, err] = h.b->ReloadConfig();
  WriteJSON(w, apitype::ReloadConfigResponse{reloaded, err ? err.Message() : std::string()});
}

void serveShutdown(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Error(w, "only POST allowed", http::StatusMethodNotAllowed);
  if (!h.PermitWrite) return Error(w, "shutdown access denied", http::StatusForbidden);
  const auto& polc = h.b->Sys().PolicyClientOrDefault();
  auto allowed = polc.GetBoolean(syspolicy::policyclient::Key("AllowVeldrosindRestart"), false);
  if (!allowed.first) return Error(w, "shutdown access denied by policy", http::StatusForbidden);
  w.WriteHeader(http::StatusOK);
  (void)w.Flush();  // the caller sees the answer before the process acts on it
  if (h.eventBus) {
    auto cli = h.eventBus->Client("localapi.Handler");
    eventbus::Publish<Shutdown>(*cli).Publish(Shutdown{});
    cli->Close();
  }
}

void servePrefs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "prefs access denied", http::StatusForbidden);
  ipn::PrefsView prefs;
  if (r.method == "GET" || r.method == "HEAD") {
    prefs = h.b->Prefs();
  } else if (r.method == "PATCH") {
    if (!h.PermitWrite) return Error(w, "prefs write access denied", http::StatusForbidden);
    ipn::MaskedPrefs mp;
    if (platform::Error err = json::Unmarshal(readBody(r), mp)) {
      return Error(w, err.Message(), http::StatusBadRequest);
    }
    if (platform::Error err = h.b->MaybeClearAppConnector(mp, *h.Actor)) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(http::StatusInternalServerError);
      WriteJSON(w, errorResult{err.Message()});
      return;
    }
    auto edited = h.b->EditPrefsAs(mp, *h.Actor);
    if (!edited.ok()) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(http::StatusBadRequest);
      WriteJSON(w, errorResult{edited.error().Message()});
      return;
    }
    prefs = *edited;
  } else {
    return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  }
  writePrefs(w, prefs);
}

void serveCheckPrefs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "checkprefs access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  ipn::Prefs p;
  if (json::Unmarshal(readBody(r), p)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  platform::Error err = h.b->CheckPrefs(p);
  WriteJSON(w, errorResult{err ? err.Message() : std::string()});
}

// Unlike most routes, this one tests the method before the permission.
void serveSetUseExitNodeEnabled(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  auto query = http::ParseQuery(r.url.raw_query);
  std::optional<bool> enabled = query.ok() ? ParseBool(query->Get("enabled")) : std::nullopt;
  if (!enabled) return Error(w, "invalid 'enabled' parameter", http::StatusBadRequest);
  auto prefs = h.b->SetUseExitNodeEnabled(*h.Actor, *enabled);
  if (!prefs.ok()) return Error(w, prefs.error().Message(), http::StatusInternalServerError);
  writePrefs(w, *prefs);
}

void serveSuggestExitNode(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET" && r.method != "POST") return Error(w, "want POST", http::StatusMethodNotAllowed);
  auto res = h.b->SuggestExitNode();
  if (!res.ok()) return WriteErrorJSON(w, res.error());
  WriteJSON(w, *res);
}

void serveDERPMap(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "want GET", http::StatusBadRequest);
  WriteJSON(w, h.b->currentNode()->DERPMap(), true);
}

void serveDNSConfig(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitRead) return Error(w, "dns-config access denied", http::StatusForbidden);
  auto nm = h.b->currentNode()->NetMap();
  if (!nm) return Error(w, "no netmap", http::StatusServiceUnavailable);
  WriteJSON(w, nm->DNS, true);
}

void serveCertDomains(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitRead) return Error(w, "cert-domains access denied", http::StatusForbidden);
  auto nm = h.b->currentNode()->NetMap();
  json::List<std::string> domains;
  if (nm && !nm->DNS.CertDomains.IsNil()) {
    domains = nm->DNS.CertDomains;
    std::sort(domains.begin(), domains.end());
  }
  WriteJSON(w, domains);
}

void serveServices(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "only GET allowed", http::StatusMethodNotAllowed);
  auto nm = h.b->currentNode()->NetMap();
  if (!nm) return Error(w, "no netmap", http::StatusServiceUnavailable);
  WriteJSON(w, nm->Services());
}

// What the app connector learned; a node that never stored any answers an
// empty record.
void serveAppcRouteInfo(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "only GET allowed", http::StatusMethodNotAllowed);
  auto info = h.b->ReadRouteInfo();
  if (!info.ok()) {
    if (!platform::Is(info.error(), ipn::ErrNoSuchState)) return WriteErrorJSON(w, info.error());
    info = appctype::RouteInfo{};
  }
  WriteJSON(w, *info);
}

// A failure of the forwarding checks is a warning in a 200 answer.
void writeWarning(ResponseWriter& w, const platform::Error& err) {
  WriteJSON(w, warningResult{err ? err.Message() : std::string()});
}

void serveCheckIPForwarding(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitRead) return Error(w, "IP forwarding check access denied", http::StatusForbidden);
  writeWarning(w, h.b->CheckIPForwarding());
}

void serveCheckUDPGROForwarding(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitRead) return Error(w, "UDP GRO forwarding check access denied", http::StatusForbidden);
  writeWarning(w, h.b->CheckUDPGROForwarding());
}

void serveSetUDPGROForwarding(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitWrite) return Error(w, "UDP GRO forwarding set access denied", http::StatusForbidden);
  writeWarning(w, h.b->SetUDPGROForwarding());
}

void serveCheckSOMarkInUse(Handler& h, ResponseWriter& w, Request&) {
  if (!h.PermitRead) return Error(w, "SO_MARK check access denied", http::StatusForbidden);
  // Sockets are never marked here; only the userspace stack decides.
  WriteJSON(w, soMark{h.b->Sys().IsNetstack()});
}

}  // namespace

void registerCoreRoutes() {
  addRoute("start", serveStart);
  addRoute("logout", serveLogout);
  addRoute("reload-config", serveReloadConfig);
  addRoute("shutdown", serveShutdown);
  addRoute("prefs", servePrefs);
  addRoute("check-prefs", serveCheckPrefs);
  addRoute("serve-config", serveServeConfig);
  addRoute("derpmap", serveDERPMap);
  addRoute("dns-config", serveDNSConfig);
  addRoute("cert-domains", serveCertDomains);
  addRoute("services", serveServices);
  addRoute("check-so-mark-in-use", serveCheckSOMarkInUse);
  addRoute("check-ip-forwarding", serveCheckIPForwarding);
  addRoute("check-udp-gro-forwarding", serveCheckUDPGROForwarding);
  addRoute("set-udp-gro-forwarding", serveSetUDPGROForwarding);
  addRoute("appc-route-info", serveAppcRouteInfo);
  registerBusRoutes();
  registerDNSRoutes();
  addRoute("set-use-exit-node-enabled", serveSetUseExitNodeEnabled);
  addRoute("suggest-exit-node", serveSuggestExitNode);
  registerProfileRoutes();
  registerQueryRoutes();
  registerDERPRegionRoute();
  registerControlRoutes();
  registerDiagRoutes();
  registerDebugRoutes();
  registerVKARoutes();
  registerDriveRoutes();
}

std::string readBody(http::Request& r) {
  constexpr size_t kMaxBody = 10 << 20;
  auto text = http::ReadAll(*r.body, kMaxBody);
  return text.ok() ? std::move(*text) : std::string();
}

}  // namespace vd::localapi
