// The routes that follow the backend: its status (and the version news in
// it), the stream of its notifications (and resuming a suspended one), and
// the start of an interactive login, whose URL then comes through that
// stream.

#include "ipn/backend.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "platform/json/json.h"
#include "platform/net/errors.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;

void serveStatus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "status access denied", http::StatusForbidden);
  w.Header().Set("Content-Type", "application/json");
  // Peers unless the caller says "peers" is false.
  const std::optional<bool> peers = ParseBool(Form(r).Get("peers"));
  ipnstate::StatusBuilder sb;
  sb.WantPeers = peers.value_or(true);
  h.b->UpdateStatus(sb);
  WriteJSON(w, sb.Status(), /*indent=*/true);
}

// The control server's news about this client's version, taken from a
// status without peers. Written without a content type.
void serveUpdateCheck(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "only GET allowed", http::StatusMethodNotAllowed);
  ipnstate::StatusBuilder sb;
  sb.WantPeers = false;
  h.b->UpdateStatus(sb);
  std::shared_ptr<veldcfg::ClientVersion> cv = sb.Status().ClientVersion;
  veldcfg::ClientVersion none;
  none.RunningLatest = true;
  std::string out = json::Marshal(cv ? *cv : none);
  out += '\n';
  (void)w.Write(out);  // the caller may have left
}

// The mask bits a remote watcher may not ask for, with their answers.
std::optional<std::string> refusedMask(ipn::NotifyWatchOpt mask) {
  if (mask.Has(ipn::NotifyInProcessNoDisconnect)) {
    return "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers";
  }
  if (mask.Has(ipn::ObsoleteNotifyRateLimit)) {
    return "the NotifyRateLimit IPN bus subscription bit is no longer supported";
  }
  if (mask.Has(ipn::ObsoleteNotifyInitialNetMap)) {
    return "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
           "NotifyInitialStatus instead";
  }
  if (mask.Has(ipn::NotifySuspendWhenBehind) && !mask.Has(ipn::NotifyInitialState)) {
    return "NotifySuspendWhenBehind requires NotifyInitialState";
  }
  return std::nullopt;
}

// One compact JSON object per notification, each flushed on its own line.
void serveWatchIPNBus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "watch ipn bus access denied", http::StatusForbidden);
  // Before anything is written: a stream that never flushes would hold
  // every notification until the watch ends.
  if (!w.CanFlush()) return Error(w, "not a flusher", http::StatusInternalServerError);
  ipn::NotifyWatchOpt mask;
  if (const std::string text = Form(r).Get("mask"); !text.empty() && mask.UnmarshalText(text)) {
    return Error(w, "bad mask", http::StatusBadRequest);
  }
  if (auto refused = refusedMask(mask)) return Error(w, *refused, http::StatusBadRequest);
  w.Header().Set("Content-Type", "application/json");
  h.b->WatchNotificationsAs(
      r.ctx, h.Actor, mask,
      [&] {
        w.WriteHeader(http::StatusOK);
        (void)w.Flush();  // a failed flush shows at the first notification's write
      },
      [&](const ipn::Notify& n) {
        std::string line = json::Marshal(n);
        line += '\n';
        platform::Error err = w.Write(line).err;
        if (!err) err = w.Flush();
        if (!err) return true;
        // A caller that went away ends the watch quietly.
        if (!platform::Is(err, platform::net::ErrClosed) && !r.ctx.Err()) h.logf("json.Encode: %v", err);
        return false;
      });
}

void serveResumeIPNBus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "watch ipn bus access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  if (platform::Error err = h.b->ResumeWatchNotifications(r.ctx, Form(r).Get("session"))) {
    return Error(w, err.Message(), http::StatusNotFound);
  }
  w.WriteHeader(http::StatusNoContent);
}

// Who asked for a login, as the backend keeps it until the login URL is
// shown (possibly after the request ended): the caller's identity, without
// its access rights.
class loginCaller final : public ipnauth::Actor {
 public:
  explicit loginCaller(const ipnauth::Actor& a)
      : client_(a.GetClientID()), user_(a.UserID()), name_(a.Username()), system_(a.IsLocalSystem()) {}
  platform::Error CheckProfileAccess(const ipn::LoginProfileView&, ipnauth::ProfileAccess,
                                     const ipnauth::AuditLogFunc&) const override {
    return platform::NewError("access denied");
  }
  std::pair<ipnauth::ClientID, bool> GetClientID() const override { return client_; }
  platform::Context Context() const override { return platform::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return system_; }
  ipn::WindowsUserID UserID() const override { return user_; }
  platform::Result<std::string> Username() const override { return name_; }

 private:
  std::pair<ipnauth::ClientID, bool> client_;
  ipn::WindowsUserID user_;
  platform::Result<std::string> name_;
  bool system_;
};

void serveLoginInteractive(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "login access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  // The unrestricted actor lives as long as the process; any other caller
  // is kept as a copy of its identity.
  std::shared_ptr<const ipnauth::Actor> actor =
      h.Actor == &ipnauth::Unrestricted()
          ? std::shared_ptr<const ipnauth::Actor>(std::shared_ptr<void>(), h.Actor)
          : std::make_shared<const loginCaller>(*h.Actor);
  if (platform::Error err = h.b->StartLoginInteractiveAs(r.ctx, std::move(actor))) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusNoContent);
}

}  // namespace

void registerBusRoutes() {
  addRoute("status", serveStatus);
  addRoute("update/check", serveUpdateCheck);
  addRoute("watch-ipn-bus", serveWatchIPNBus);
  addRoute("resume-ipn-bus", serveResumeIPNBus);
  addRoute("login-interactive", serveLoginInteractive);
}

}  // namespace vd::localapi
