// The server's parts, shared by its files: routing and checks (server.cc),
// browser sessions (session.cc, auth.cc), the management API (api.cc), the
// login-mode API (login.cc) and the NAS login checks (nas.cc).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/local/local.h"
#include "client/web/web.h"
#include "ipn/apitype/apitype.h"
#include "ipn/ipnstate/ipnstate.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/sync/mutex.h"
#include "util/ctxkey/ctxkey.h"

namespace vd::web {

using platform::net::Addr;

// The service address, in both forms a Host header carries it.
inline constexpr std::string_view kServiceIPv4 = "100.100.100.100";
inline constexpr std::string_view kServiceIPv6Host = "[fd7a:115c:a1e0::53]";

// A plain-text error answer: the text and a newline, "nosniff", no length
// taken over from earlier headers.
void httpError(http::ResponseWriter& w, std::string_view msg, int code);
// The value as one JSON text and a newline, "application/json"; a failed
// encoding answers 500 with the encoder's text instead.
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v);
void writeJSONText(http::ResponseWriter& w, Result<std::string> text);
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  std::string out;
  if (Error err = platform::json::MarshalTo(out, v)) return writeJSONText(w, err);
  writeJSONText(w, std::move(out));
}

// Browser sessions.
struct browserSession {
  std::string ID;
  veldcfg::NodeID SrcNode;
  veldcfg::UserID SrcUser;
  std::string AuthID;
  std::string AuthURL;
  Time Created;
  bool Authenticated = false;
  bool PendingAuth = false;

  Time expires() const;
  bool isExpired(Time now) const;
};
bool isAuthorized(const std::shared_ptr<const browserSession>& s, Time now);

// The session table. Records are immutable once stored: a change stores a
// changed copy under the same ID, so readers never see a half-changed one.
// Bounded: adding sweeps expired records first, a caller (node and user)
// holds at most kMaxSessionsPerCaller (a new one drops that caller's
// oldest: the earliest Created, and of those made at one clock reading the
// first added), and the whole table at most kMaxSessions.
class sessionTable {
 public:
  static constexpr size_t kMaxSessionsPerCaller = 8;
  static constexpr size_t kMaxSessions = 1024;

  std::shared_ptr<const browserSession> Load(const std::string& id) const EXCLUDES(mu_);
  bool Contains(const std::string& id) const EXCLUDES(mu_);
  // Stores a new session; false when the table is full.
  bool Add(std::shared_ptr<const browserSession> s, Time now) EXCLUDES(mu_);
  // Replaces a stored session; nothing when it has gone meanwhile.
  void Replace(std::shared_ptr<const browserSession> s) EXCLUDES(mu_);
  void Delete(const std::string& id) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  // A stored record with its place in the order of addition, which a
  // replacement keeps.
  struct entry {
    std::shared_ptr<const browserSession> s;
    uint64_t added = 0;
  };

  mutable platform::Mutex mu_;
  std::map<std::string, entry> m_ GUARDED_BY(mu_);
  uint64_t next_added_ GUARDED_BY(mu_) = 0;
};

// The features a caller may change.
using peerCapabilities = std::map<std::string, bool>;
bool canEdit(const peerCapabilities& caps, std::string_view feature);
bool isEmpty(const peerCapabilities& caps);
const ctxkey::Key<peerCapabilities>& peerCapabilitiesKey();

// The session errors, compared by identity.
extern const Error errNotUsingVeldrosin;
extern const Error errTaggedLocalSource;
extern const Error errTaggedRemoteSource;
extern const Error errNotOwner;
extern const Error errNoSession;

struct sessionLookup {
  std::shared_ptr<const browserSession> session;
  std::shared_ptr<apitype::WhoIsResponse> whois;
  std::shared_ptr<ipnstate::Status> status;
  Error err;
};

// The cookie that carries a session ID.
inline constexpr std::string_view kSessionCookieName = "VD-Web-Session";
// The first cookie of that name in the request, and whether there is one.
std::pair<std::string, bool> requestCookie(const http::Request& r, std::string_view name);

struct Server::Impl {
  Server* self = nullptr;  // the server that owns this
  ServerMode mode;
  std::function<void(const std::string&)> logf;
  const syspolicy::policyclient::Client* polc = nullptr;
  std::shared_ptr<local::Client> lc;
  std::function<Time()> timeNow;
  bool devMode = false;
  bool cgiMode = false;
  std::string pathPrefix;
  std::string originOverride;
  http::Handler apiHandler;
  http::Handler assetsHandler;
  std::function<void()> assetsCleanup;
  sessionTable browserSessions;
  NewAuthURLFunc newAuthURL;
  WaitAuthURLFunc waitAuthURL;

  std::string distro;
  std::string synologyAuthProgram;
  std::function<Result<http::Response>(const Context&, http::Request&)> qnapRoundTrip;
  std::function<void(std::span<uint8_t>)> randRead;
  std::function<Result<bool>(std::string_view group, std::string_view user)> isMemberOfGroup;

  template <class... A>
  void Logf(std::string_view fmt, const A&... args) const {
    logf(platform::Sprintf(fmt, args...));
  }

  // Routing and checks.
  void serve(http::ResponseWriter& w, http::Request& r);
  bool requireVeldrosinIP(http::ResponseWriter& w, http::Request& r);
  std::pair<Addr, Addr> selfNodeAddresses(const http::Request& r, const ipnstate::Status& st);
  http::Handler csrfProtect(http::Handler h) const;

  // Sessions and authorization.
  sessionLookup getSession(http::Request& r);
  Result<std::shared_ptr<const browserSession>> newSession(const Context& ctx, const apitype::WhoIsResponse& whois);
  Result<std::string> newSessionID();
  bool controlSupportsCheckMode(const Context& ctx);
  Error awaitUserAuth(const Context& ctx, std::shared_ptr<const browserSession> s);
  bool authorizeRequest(http::ResponseWriter& w, http::Request& r);
  void serveAPIAuth(http::ResponseWriter& w, http::Request& r);
  void serveAPIAuthSessionNew(http::ResponseWriter& w, http::Request& r);
  void serveAPIAuthSessionWait(http::ResponseWriter& w, http::Request& r);
  void count(const Context& ctx, std::string_view name);

  // The management API.
  void serveAPI(http::ResponseWriter& w, http::Request& r);
  void serveGetNodeData(http::ResponseWriter& w, http::Request& r);
  void serveGetExitNodes(http::ResponseWriter& w, http::Request& r);
  void serveDeviceDetailsClick(http::ResponseWriter& w, http::Request& r);
  void proxyRequestToLocalAPI(http::ResponseWriter& w, http::Request& r);
  Error serveUpdatePrefs(const Context& ctx, const peerCapabilities& caps, bool run_ssh_set, bool run_ssh);
  struct postRoutesRequest;
  Error servePostRoutes(const Context& ctx, const peerCapabilities& caps, const postRoutesRequest& req);

  // The login-mode API.
  void serveLoginAPI(http::ResponseWriter& w, http::Request& r);
  void serveVeldrosinUp(http::ResponseWriter& w, http::Request& r);
  struct upOptions;
  Result<std::string> veldrosinUp(const Context& ctx, const ipnstate::Status& st, const upOptions& opts);

  // NAS login checks: (authorized, error).
  std::pair<bool, Error> authorizeQNAP(http::Request& r);
  std::pair<bool, Error> authorizeSynology(http::Request& r);
};

// Capability names of a tagged node's web-UI grant.
peerCapabilities capabilitiesFromRules(const std::vector<std::vector<std::string>>& rules);
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* st, const apitype::WhoIsResponse* whois);

// The QNAP login check's URL: the request's scheme (http when it has none)
// at localhost with the request's port, and the query values in key order.
std::string qnapAuthnURL(std::string_view request_url, const std::vector<std::pair<std::string, std::string>>& q,
                         const std::function<void(const std::string&)>& logf);
// Whether the request carries a Synology token.
bool hasSynoToken(http::Request& r);

}  // namespace vd::web
