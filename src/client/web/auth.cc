// Browser sessions: who the caller is, whether its session is confirmed, and
// the three "/api/auth" routes.
#include <array>

#include "client/web/internal.h"
#include "ipn/prefs.h"
#include "platform/crypto/rand.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/http/header.h"
#include "platform/strings/strings.h"
#include "vdweb/vdweb.h"
#include "veldcfg/capmap.h"

namespace vd::web {

using platform::Sprintf;

// The outcomes of getSession that callers tell apart with platform::Is. Their texts also go to the
// browser through the session routes, so changing one changes a reply.
const Error errNotUsingVeldrosin = platform::NewError("not-using-veldrosin");
const Error errTaggedLocalSource = platform::NewError("tagged-local-source");
const Error errTaggedRemoteSource = platform::NewError("tagged-remote-source");
const Error errNotOwner = platform::NewError("not-owner");
const Error errNoSession = platform::NewError("no-browser-session");

namespace {

// The peer capability under which the control plane grants a tagged node's
// web interface to other nodes.
constexpr std::string_view kPeerCapabilityWebUI = "veldrosin.net/cap/webui";
// The hosted coordination service, which confirms browser sessions.
constexpr std::string_view kHostedControlSuffix = ".veldrosin.net";
constexpr std::string_view kHostedControlHost = "controlplane.veldrosin.net";

// Spelled in lower case because capabilitiesFromRules lowers an entry before comparing it with
// these.
constexpr std::array<std::string_view, 5> kCapFeatures = {"*", "ssh", "subnets", "exitnodes", "account"};

bool nodeTagged(const veldcfg::Node& n) { return !n.Tags.empty(); }

struct viewerIdentityJSON {
  std::string loginName;
  std::string nodeName;
  std::string nodeIP;
  std::string profilePicUrl;
  peerCapabilities capabilities;
  VD_JSON_RECORD(viewerIdentityJSON, (loginName), (nodeName), (nodeIP), (profilePicUrl, OmitEmpty), (capabilities))
};

// viewerIdentity stays null when the caller could not be identified, and authorized stays false
// unless serveAPIAuth finds both an authorized session and at least one capability.
struct authResponse {
  std::string serverMode;
  bool authorized = false;
  std::shared_ptr<viewerIdentityJSON> viewerIdentity;
  bool needsSynoAuth = false;
  VD_JSON_RECORD(authResponse, (serverMode), (authorized), (viewerIdentity, OmitEmpty), (needsSynoAuth, OmitEmpty))
};

// authUrl is empty when the session needed no confirmation by the control server.
struct newSessionAuthResponse {
  std::string authUrl;
  VD_JSON_RECORD(newSessionAuthResponse, (authUrl, OmitEmpty))
};

}  // namespace

// "*" grants every feature. An entry that is absent or false grants nothing, so {"ssh": false}
// denies "ssh" unless "*" is true.
bool canEdit(const peerCapabilities& caps, std::string_view feature) {
  for (std::string_view f : {std::string_view("*"), feature}) {
    auto it = caps.find(std::string(f));
    if (it != caps.end() && it->second) return true;
  }
  return false;
}

// Looks at the values, not the size: {"ssh": false} counts as empty.
bool isEmpty(const peerCapabilities& caps) {
  for (const auto& [_, on] : caps) {
    if (on) return false;
  }
  return true;
}

const ctxkey::Key<peerCapabilities>& peerCapabilitiesKey() {
  static const auto key = ctxkey::Key<peerCapabilities>::New("peer-capabilities");
  return key;
}

// Forms the union of the rules; one cannot take away what another grants. Unknown names are
// dropped: {"SSH", "foo"} and {"subnets"} give "ssh" and "subnets".
peerCapabilities capabilitiesFromRules(const std::vector<std::vector<std::string>>& rules) {
  peerCapabilities caps;
  for (const auto& rule : rules) {
    for (const std::string& entry : rule) {
      std::string f = platform::strings::Lower(entry);
      for (std::string_view known : kCapFeatures) {
        if (f == known) caps[f] = true;
      }
    }
  }
  return caps;
}

// A tagged caller gets nothing. On an untagged node its owner gets "*" and other users nothing; on
// a tagged node, which has no owning user to compare with, the grants in the caller's capability
// map decide. Incomplete input gives an empty set, and a grant that does not parse is an error.
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* st, const apitype::WhoIsResponse* whois) {
  if (!st || !whois || !st->Self || !whois->Node) return peerCapabilities{};
  if (nodeTagged(*whois->Node)) return peerCapabilities{};
  if (!st->Self->IsTagged()) {
    if (whois->UserProfile && st->Self->UserID == whois->UserProfile->ID) return peerCapabilities{{"*", true}};
    return peerCapabilities{};
  }
  auto rules = veldcfg::UnmarshalCapJSON<veldcfg::WebClientCapRule>(whois->CapMap, std::string(kPeerCapabilityWebUI));
  if (!rules) return platform::NewError(Sprintf("failed to unmarshal capability: %v", rules.error().Message()));
  std::vector<std::vector<std::string>> edits;
  for (const auto& rule : *rules) edits.emplace_back(rule.CanEdit.begin(), rule.CanEdit.end());
  return capabilitiesFromRules(edits);
}

// The result is dropped so that a failed counter does not fail the request.
void Server::Impl::count(const Context& ctx, std::string_view name) { (void)lc->IncrementCounter(ctx, name, 1); }

// Fills in the result step by step, so status and whois may be set even when err is. serveAPIAuth
// relies on this to describe a viewer who has no session. When err is empty or errNoSession, whois
// holds both a node and a user profile.
sessionLookup Server::Impl::getSession(http::Request& r) {
  sessionLookup out;
  auto who = lc->WhoIs(r.ctx, r.remote_addr);
  auto st = lc->Status(r.ctx, "?peers=false");
  if (st) out.status = std::make_shared<ipnstate::Status>(std::move(*st));
  if (!who || !who->Node || !who->UserProfile) {
    out.err = errNotUsingVeldrosin;
    return out;
  }
  out.whois = std::make_shared<apitype::WhoIsResponse>(std::move(*who));
  if (!st) {
    out.err = st.error();
    return out;
  }
  const veldcfg::Node& caller = *out.whois->Node;
  const veldcfg::UserProfile& user = *out.whois->UserProfile;
  if (!out.status->Self) {
    out.err = platform::NewError("missing self node in veldrosin status");
    return out;
  }
  const ipnstate::PeerStatus& self = *out.status->Self;
  // Tagged callers are turned away before ownership is compared, since a tagged node does not act
  // for a user.
  if (nodeTagged(caller)) {
    out.err = caller.StableID == self.ID ? errTaggedLocalSource : errTaggedRemoteSource;
    return out;
  }
  // Applies to untagged nodes; on a tagged one other users get past here, and toPeerCapabilities
  // works out what they may edit.
  if (!self.IsTagged() && self.UserID != user.ID) {
    out.err = errNotOwner;
    return out;
  }
  auto [cookie, ok] = requestCookie(r, kSessionCookieName);
  std::shared_ptr<const browserSession> s = ok ? browserSessions.Load(cookie) : nullptr;
  // A session is bound to the node and user it was made for. The same cookie arriving from another
  // node gives errNoSession, just as if there were no cookie.
  if (!s || s->SrcNode != caller.ID || s->SrcUser != user.ID) {
    out.err = errNoSession;
    return out;
  }
  if (s->isExpired(timeNow())) {
    browserSessions.Delete(s->ID);
    out.err = errNoSession;
    return out;
  }
  out.session = std::move(s);
  return out;
}

// Sixteen random bytes become 22 characters of unpadded URL-safe base64, which fit a cookie value
// without quoting. randRead, when set, replaces the random source; if it yields taken IDs five
// times in a row, the result is an error instead of an endless loop.
Result<std::string> Server::Impl::newSessionID() {
  for (int i = 0; i < 5; i++) {
    std::array<uint8_t, 16> b{};
    if (randRead) {
      randRead(b);
    } else {
      platform::crypto::RandomBytes(b);
    }
    std::string id = "vd-web-" + platform::encoding::Base64Encode(platform::encoding::kRawURLEncoding, b);
    if (!browserSessions.Contains(id)) return id;
  }
  return platform::NewError("too many collisions generating new session; please refresh page");
}

// whois must hold a node and a user profile, which getSession ensures for its callers. The session
// starts out pending when the control server can confirm it and authenticated when it cannot. It
// is stored last, so a failure to get a login URL leaves nothing behind.
Result<std::shared_ptr<const browserSession>> Server::Impl::newSession(const Context& ctx,
                                                                       const apitype::WhoIsResponse& whois) {
  auto id = newSessionID();
  if (!id) return id.error();
  auto s = std::make_shared<browserSession>();
  s->ID = std::move(*id);
  s->SrcNode = whois.Node->ID;
  s->SrcUser = whois.UserProfile->ID;
  s->Created = timeNow();
  if (controlSupportsCheckMode(ctx)) {
    auto a = newAuthURL(ctx, s->SrcNode);
    if (!a) return a.error();
    s->AuthID = a->ID;
    s->AuthURL = a->URL;
    s->PendingAuth = true;
  } else {
    s->Authenticated = true;
  }
  if (!browserSessions.Add(s, timeNow())) return vdweb::Error(503, "too many browser logins", {}).AsError();
  return std::shared_ptr<const browserSession>(std::move(s));
}

// When the preferences or the URL cannot be read the answer is true, so a session then has to be
// confirmed instead of being authenticated at once.
bool Server::Impl::controlSupportsCheckMode(const Context& ctx) {
  auto prefs = lc->GetPrefs(ctx);
  if (!prefs) return true;
  auto u = http::ParseURL(prefs->ControlURLOrDefault(*polc));
  if (!u) return true;
  return u->host.ends_with(kHostedControlSuffix) || u->host == kHostedControlHost;
}

// Waits for the login belonging to the session's AuthID. Stored sessions are shared as const, so
// success puts a changed copy in the store and the caller's pointer keeps showing the old state;
// load the session again to see the result.
Error Server::Impl::awaitUserAuth(const Context& ctx, std::shared_ptr<const browserSession> s) {
  if (isAuthorized(s, timeNow())) return {};
  auto a = waitAuthURL(ctx, s->AuthID, s->SrcNode);
  if (!a) {
    // A cancelled wait, as when the browser goes away, keeps the session so that a later request
    // can resume it. Other failures remove it, and the user has to start anew.
    if (!platform::Is(a.error(), platform::ErrCanceled)) browserSessions.Delete(s->ID);
    return a.error();
  }
  if (a->Complete) {
    auto done = std::make_shared<browserSession>(*s);
    done->Authenticated = true;
    done->PendingAuth = false;
    browserSessions.Replace(std::move(done));
  }
  return {};
}

// Returns whether the request may go on. In manage mode a refusal has already been answered with a
// 401 here, so the caller must not write a second reply.
bool Server::Impl::authorizeRequest(http::ResponseWriter& w, http::Request& r) {
  if (mode == kManageServerMode) {
    sessionLookup got = getSession(r);
    if (platform::Is(got.err, errNotUsingVeldrosin)) {
      httpError(w, "must access over veldrosin", 401);
      return false;
    }
    // These two calls need no session, so a viewer who has not logged in can still see the node's
    // details.
    if ((r.method == "GET" && r.url.path == "/api/data") ||
        (r.method == "POST" && r.url.path == "/api/device-details-click")) {
      return true;
    }
    // The page and its scripts have to load before a user can log in.
    if (!r.url.path.starts_with("/api/")) return true;
    if (!got.err && isAuthorized(got.session, timeNow())) return true;
    httpError(w, "no valid session", 401);
    return false;
  }
  if (distro == "qnap") return authorizeQNAP(r).first;
  if (distro == "synology") return authorizeSynology(r).first;
  return true;
}

// Tells the page who is looking and what they may do. Having no session is a normal answer here,
// not an error: the reply then carries authorized as false. A pending session holds the request
// until its login is settled.
void Server::Impl::serveAPIAuth(http::ResponseWriter& w, http::Request& r) {
  authResponse resp;
  resp.serverMode = mode;
  sessionLookup got = getSession(r);
  peerCapabilities caps;
  if (got.whois) {
    auto c = toPeerCapabilities(got.status.get(), got.whois.get());
    if (!c) return httpError(w, c.error().Message(), 500);
    caps = std::move(*c);
    auto id = std::make_shared<viewerIdentityJSON>();
    if (got.whois->UserProfile) {
      id->loginName = got.whois->UserProfile->LoginName;
      id->profilePicUrl = got.whois->UserProfile->ProfilePicURL;
    }
    if (got.whois->Node) {
      id->nodeName = got.whois->Node->Name;
      if (!got.whois->Node->Addresses.empty()) id->nodeIP = got.whois->Node->Addresses.front().Address().String();
    }
    id->capabilities = caps;
    resp.viewerIdentity = std::move(id);
  }
  if (mode == kLoginServerMode || mode == kReadOnlyServerMode) {
    if (distro == "qnap") {
      if (auto [ok, err] = authorizeQNAP(r); err) return httpError(w, err.Message(), 401);
    } else if (distro == "synology") {
      auto [ok, err] = authorizeSynology(r);
      if (err) return httpError(w, err.Message(), 401);
      // The browser has to sign in to the NAS first, so the reply ends here, before sessions are
      // considered or a view is counted.
      if (!ok) {
        resp.needsSynoAuth = true;
        return writeJSON(w, resp);
      }
    }
  }
  Error err = got.err;
  std::shared_ptr<const browserSession> s = got.session;
  if (!err && s && s->PendingAuth) {
    err = awaitUserAuth(r.ctx, s);
    // awaitUserAuth replaces the stored session, so s would still look pending without this
    // reload.
    s = browserSessions.Load(s->ID);
  }
  bool self_caller = got.whois && got.whois->Node && got.status && got.status->Self &&
                     got.whois->Node->StableID == got.status->Self->ID;
  if (platform::Is(err, errNotUsingVeldrosin)) {
    count(r.ctx, "web_client_viewing_local");
  } else if (platform::Is(err, errNotOwner)) {
    count(r.ctx, "web_client_viewing_not_owner");
  } else if (platform::Is(err, errTaggedLocalSource)) {
    count(r.ctx, "web_client_viewing_local_tag");
  } else if (platform::Is(err, errTaggedRemoteSource)) {
    // errNoSession is let through to the last branch, which counts a view; errors not named in
    // this chain become a 500.
    count(r.ctx, "web_client_viewing_remote_tag");
  } else if (err && !platform::Is(err, errNoSession)) {
    return httpError(w, err.Message(), 500);
  } else if (!err && isAuthorized(s, timeNow())) {
    count(r.ctx, self_caller ? "web_client_managing_local" : "web_client_managing_remote");
    // An authorized session is not enough: on a tagged node a user without grants gets here with
    // empty capabilities and stays unauthorized.
    resp.authorized = !isEmpty(caps);
  } else {
    count(r.ctx, !got.whois || self_caller ? "web_client_viewing_local" : "web_client_viewing_remote");
  }
  writeJSON(w, resp);
}

void Server::Impl::serveAPIAuthSessionNew(http::ResponseWriter& w, http::Request& r) {
  sessionLookup got = getSession(r);
  // Letting just errNoSession pass also guarantees that got.whois is set for newSession below.
  if (got.err && !platform::Is(got.err, errNoSession)) return httpError(w, got.err.Message(), 401);
  std::shared_ptr<const browserSession> s = got.session;
  // An existing session is reused and its login URL sent again, so reloading the page does not
  // start a second login.
  if (!s) {
    auto made = newSession(r.ctx, *got.whois);
    if (!made) {
      // Keeps the status of an HTTP error, such as the 503 for a full session store, instead of
      // flattening it to 500.
      if (auto he = vdweb::AsHTTPError(made.error())) return httpError(w, he->Msg, he->Code);
      return httpError(w, made.error().Message(), 500);
    }
    s = std::move(*made);
    // The cookie expires together with the session. HttpOnly hides it from page scripts, and
    // SameSite=Strict keeps it off requests that come from other sites.
    w.Header().Add("Set-Cookie", std::string(kSessionCookieName) + "=" + s->ID + "; Path=/; Expires=" +
                                     http::FormatHTTPDate(s->expires()) + "; HttpOnly; SameSite=Strict");
  }
  writeJSON(w, newSessionAuthResponse{.authUrl = s->AuthURL});
}

// Unlike serveAPIAuthSessionNew, this needs an existing session, so errNoSession is refused as
// well.
void Server::Impl::serveAPIAuthSessionWait(http::ResponseWriter& w, http::Request& r) {
  sessionLookup got = getSession(r);
  if (got.err) return httpError(w, got.err.Message(), 401);
  if (isAuthorized(got.session, timeNow())) {
    w.WriteHeader(200);
    return;
  }
  if (Error err = awaitUserAuth(r.ctx, got.session)) return httpError(w, err.Message(), 401);
  w.WriteHeader(200);
}

}  // namespace vd::web
