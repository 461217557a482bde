// The login-mode API: node data, a click counter, and bringing the node up,
// which answers with the URL at which the user logs in when one is needed.
#include "client/web/internal.h"
#include "ipn/backend.h"
#include "ipn/prefs.h"
#include "platform/http/body.h"
#include "platform/task/task.h"

namespace vd::web {

namespace json = platform::json;

struct Server::Impl::upOptions {
  bool Reauthenticate = false;
  std::string ControlURL;
  std::string AuthKey;
  VD_JSON_RECORD(upOptions, (Reauthenticate), (ControlURL), (AuthKey))
};

namespace {

struct upError {
  std::string error;
  VD_JSON_RECORD(upError, (error))
};

struct upURL {
  std::string url;
  VD_JSON_RECORD(upURL, (url))
};

template <class T>
void writeJSONStatus(http::ResponseWriter& w, int code, const T& v) {
  std::string out = json::Marshal(v);
  out.push_back('\n');
  w.WriteHeader(code);
  (void)w.Write(out);
}

}  // namespace

void Server::Impl::serveLoginAPI(http::ResponseWriter& w, http::Request& r) {
  // A read-only view changes nothing.
  if (mode == kReadOnlyServerMode && r.method != "GET" && r.method != "HEAD") {
    return httpError(w, "method not allowed", 405);
  }
  if (r.method == "GET" && r.url.path == "/api/data") return serveGetNodeData(w, r);
  if (r.method == "POST" && r.url.path == "/api/up") return serveVeldrosinUp(w, r);
  if (r.method == "POST" && r.url.path == "/api/device-details-click") return serveDeviceDetailsClick(w, r);
  httpError(w, "invalid endpoint or method", 404);
}

void Server::Impl::serveVeldrosinUp(http::ResponseWriter& w, http::Request& r) {
  auto st = lc->Status(r.ctx);
  if (!st) {
    (void)r.body->Close();
    return httpError(w, st.error().Message(), 500);
  }
  auto text = http::ReadAll(*r.body);
  (void)r.body->Close();
  upOptions opts;
  Error err = text ? json::Unmarshal(*text, opts) : text.error();
  w.Header().Set("Content-Type", "application/json");
  if (err) return writeJSONStatus(w, 400, upError{.error = err.Message()});
  Logf("veldrosinUp(reauth=%v) ...", opts.Reauthenticate);
  auto url = veldrosinUp(r.ctx, *st, opts);
  Logf("veldrosinUp = (URL %v, %v)", url && !url->empty(), url ? Error() : url.error());
  if (!url) return writeJSONStatus(w, 500, upError{.error = url.error().Message()});
  if (!url->empty()) return writeJSONStatus(w, 200, upURL{.url = *url});
  w.WriteHeader(200);
  (void)w.Write("{}");
}

Result<std::string> Server::Impl::veldrosinUp(const Context& ctx, const ipnstate::Status& st, const upOptions& opts) {
  const bool running = st.BackendState == "Running";
  if (!opts.Reauthenticate) {
    if (!st.AuthURL.empty()) return st.AuthURL;
    if (running) return std::string();
    if (st.BackendState == "Stopped") {
      ipn::MaskedPrefs edit;
      edit.WantRunningSet = true;
      edit.Prefs.WantRunning = true;
      if (auto res = lc->EditPrefs(ctx, edit); !res) return res.error();
      return std::string();
    }
  }
  auto [watch_ctx, cancel] = platform::WithCancel(ctx);
  struct cancelOnExit {
    platform::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } on_exit{cancel};
  auto watcher = lc->WatchIPNBus(watch_ctx, 0);
  if (!watcher) return watcher.error();
  struct closeOnExit {
    local::IPNBusWatcher& w;
    ~closeOnExit() { (void)w.Close(); }
  } close_watch{**watcher};

  // The watch is open before anything is started, so no notification the
  // start causes is missed. The task's calls carry the request's context and
  // end with it at the latest. A node that needs a login is also asked for
  // one after its start: the start alone logs in only a node that holds a
  // node key, so a first login (on the auth key, or for a URL) would never
  // begin and the request would wait to its end.
  const bool login = opts.Reauthenticate || st.BackendState == "NeedsLogin";
  platform::Go([lc = lc, logf = logf, ctx, opts, running, login] {
    if (!running) {
      if (!opts.ControlURL.empty()) {
        ipn::MaskedPrefs edit;
        edit.ControlURLSet = true;
        edit.Prefs.ControlURL = opts.ControlURL;
        if (auto res = lc->EditPrefs(ctx, edit); !res) logf("edit prefs: " + res.error().Message());
      }
      ipn::Options start;
      start.AuthKey = opts.AuthKey;
      if (Error err = lc->Start(ctx, start)) logf("start: " + err.Message());
    }
    if (login) {
      if (auto res = lc->Send(ctx, "POST", "/localapi/v0/login-interactive", 204); !res) {
        logf("startLogin: " + res.error().Message());
      }
    }
  });

  for (;;) {
    auto n = (*watcher)->Next();
    if (!n) return n.error();
    if (n->State && *n->State == ipn::State::Running) return std::string();
    if (n->ErrMessage) return platform::NewError("backend error: " + *n->ErrMessage);
    if (n->BrowseToURL && *n->BrowseToURL != st.AuthURL) return *n->BrowseToURL;
  }
}

}  // namespace vd::web
