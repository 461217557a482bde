// The byte tunnel into the network ("dial"), the requests relayed to the
// control server over the node's Noise channel ("id-token",
// "query-feature", "alpha-set-device-attrs", "set-expiry-sooner"), and the
// small front-end reports (dropping the control connection, push tokens
// and messages, window visibility).

#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "net/vddial/vddial.h"
#include "platform/chan/chan.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/json/value.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"
#include "types/netmap/netmap.h"
#include "vdd/vdd.h"
#include "veldcfg/aux.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;
using platform::net::Conn;

// ---- "dial"

// Copies src to dst until either fails or src ends; the error, or none at
// the end of src.
platform::Error copyConn(Conn& dst, Conn& src) {
  uint8_t buf[32 << 10];
  for (;;) {
    platform::io::IoResult r = src.Read(buf);
    if (r.n > 0) {
      if (platform::io::IoResult wr = dst.Write(std::span<const uint8_t>(buf, r.n)); wr.err) return wr.err;
    }
    if (r.err) return r.err == platform::io::ErrEOF ? platform::Error() : r.err;
  }
}

// Relays bytes both ways until one direction ends, then closes both
// connections, which ends the other direction; its result is not awaited.
// buffered (what the HTTP server had read past the request) reaches the
// dialled connection before anything read from the client.
void runTunnel(std::shared_ptr<Conn> client, std::string buffered, std::shared_ptr<Conn> dialled) {
  // Room for both results, so the later copy never blocks after this task
  // has gone.
  platform::Chan<platform::Error> done(2);
  platform::Go([client, dialled, buffered = std::move(buffered), done] {
    platform::Error err;
    if (!buffered.empty()) {
      err = dialled->Write(std::span(reinterpret_cast<const uint8_t*>(buffered.data()), buffered.size())).err;
    }
    if (!err) err = copyConn(*dialled, *client);
    (void)done.TrySend(err);
  });
  platform::Go([client, dialled, done] { (void)done.TrySend(copyConn(*client, *dialled)); });
  (void)done.Recv();
  (void)client->Close();  // both ends go; their close errors tell nothing new
  (void)dialled->Close();
}

void serveDial(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  // Both tests are exact: "Upgrade" in Connection does not count.
  if (r.header.Get("Connection").find("upgrade") == std::string::npos ||
      r.header.Get("Upgrade") != "vd-dial") {
    return Error(w, "bad vd-dial upgrade", http::StatusBadRequest);
  }
  std::string host = r.header.Get("Dial-Host");
  const std::string port = r.header.Get("Dial-Port");
  if (host.empty() || port.empty()) return Error(w, "missing Dial-Host or Dial-Port header", http::StatusBadRequest);
  std::string network = r.header.Get("Dial-Network");
  if (network.empty()) network = "tcp";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string addr = host + ":" + port;

  std::shared_ptr<vddial::Dialer> dialer = h.b->Sys().Dialer.Get();
  if (!dialer) return Error(w, "resolve failure: no dialer", http::StatusBadGateway);
  auto plan = dialer->UserDialPlan(r.ctx, network, addr);
  if (!plan.ok()) return Error(w, "resolve failure: " + plan.error().Message(), http::StatusBadGateway);
  const auto& [resolved, through_net] = *plan;
  if (!through_net) {
    w.Header().Set("Dial-Self", "true");
    w.Header().Set("Dial-Addr", resolved.String());
    w.WriteHeader(http::StatusOK);
    return;
  }
  // Only an HTTP/1 connection can be taken over.
  if (r.proto_major != 1) return Error(w, "make request over HTTP/1", http::StatusBadRequest);
  auto dialled = dialer->UserDial(r.ctx, network, addr);
  if (!dialled.ok()) return Error(w, "dial failure: " + dialled.error().Message(), http::StatusBadGateway);
  std::shared_ptr<Conn> out(std::move(*dialled));

  w.Header().Set("Upgrade", "vd-dial");
  w.Header().Set("Connection", "upgrade");
  w.WriteHeader(http::StatusSwitchingProtocols);
  auto hijacked = w.Hijack();
  if (!hijacked.ok()) {
    if (h.logf) h.logf("localapi dial Hijack error: %v", hijacked.error());
    (void)out->Close();  // nothing was relayed
    return;
  }
  std::shared_ptr<Conn> in(std::move(hijacked->conn));
  runTunnel(std::move(in), std::move(hijacked->buffered), std::move(out));
}

// ---- Requests relayed to control

// Sends body as a POST to path on the control server over the Noise channel
// and copies the answer's status and body into w. A failure to copy the
// body after it began is appended to it; the status stays control's.
void relayToControl(Handler& h, ResponseWriter& w, const platform::Context& ctx, std::string_view path,
                    std::string body, bool json_reply) {
  // The host is a placeholder: the channel reaches the one control server.
  auto req = http::NewRequest("POST", "https://unused" + std::string(path), http::StringBody(std::move(body)));
  if (!req.ok()) return Error(w, req.error().Message(), http::StatusInternalServerError);
  req->ctx = ctx;
  auto res = h.b->DoNoiseRequest(ctx, *req);
  if (!res.ok()) return Error(w, res.error().Message(), http::StatusInternalServerError);
  if (json_reply) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(res->status_code);
  uint8_t buf[16 << 10];
  for (;;) {
    platform::io::IoResult rd = res->body->Read(buf);
    if (rd.n > 0 && w.Write(std::span<const uint8_t>(buf, rd.n)).err) break;  // the caller left
    if (rd.err) {
      if (rd.err != platform::io::ErrEOF) (void)w.Write(rd.err.Message() + "\n");
      break;
    }
  }
  (void)res->body->Close();  // the answer was read as far as it goes
}

void serveIDToken(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "id-token access denied", http::StatusForbidden);
  auto nm = h.b->currentNode()->NetMap();
  if (!nm) return Error(w, "no netmap", http::StatusServiceUnavailable);
  const std::string aud(platform::strings::TrimSpace(Form(r).Get("aud")));
  if (aud.empty()) return Error(w, "no audience requested", http::StatusBadRequest);
  veldcfg::TokenRequest treq;
  treq.CapVersion = veldcfg::kCurrentCapabilityVersion;
  treq.NodeKey = nm->NodeKey;
  treq.Audience = aud;
  // The token is worth having even when the caller gives up waiting.
  relayToControl(h, w, platform::WithoutCancel(r.ctx), "/machine/id-token", json::Marshal(treq), false);
}

void serveQueryFeature(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  const std::string feature = Form(r).Get("feature");
  if (feature.empty()) return Error(w, "missing feature", http::StatusInternalServerError);
  auto nm = h.b->currentNode()->NetMap();
  if (!nm) return Error(w, "no netmap", http::StatusServiceUnavailable);
  veldcfg::QueryFeatureRequest qreq;
  qreq.Feature = feature;
  qreq.NodeKey = nm->NodeKey;
  relayToControl(h, w, r.ctx, "/machine/feature/query", json::Marshal(qreq), true);
}

void serveSetDeviceAttrs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "set-device-attrs access denied", http::StatusForbidden);
  if (r.method != "PATCH") return Error(w, "only PATCH allowed", http::StatusMethodNotAllowed);
  veldcfg::AttrUpdate attrs;
  if (platform::Error err = json::Unmarshal(readBody(r), attrs)) {
    return Error(w, err.Message(), http::StatusBadRequest);
  }
  if (platform::Error err = h.b->SetDeviceAttrs(r.ctx, attrs)) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write("{}\n");  // the caller may have left
}

void serveSetExpirySooner(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  const std::string text = Form(r).Get("expiry");
  if (text.empty()) return Error(w, "missing 'expiry' parameter, a unix timestamp", http::StatusBadRequest);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error(w, "can't parse expiry time, expects a unix timestamp", http::StatusBadRequest);
  }
  if (platform::Error err = h.b->SetExpirySooner(r.ctx, platform::Time::FromUnix(secs))) {
    return Error(w, err.Message(), http::StatusBadRequest);
  }
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write("done\n");  // the caller may have left
}

// ---- Front-end reports

void serveDisconnectControl(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  h.b->DisconnectControl();
  w.WriteHeader(http::StatusOK);
}

struct setPushDeviceTokenRequest {
  std::string PushDeviceToken;
  VD_JSON_RECORD(setPushDeviceTokenRequest, (PushDeviceToken))
};

void serveSetPushDeviceToken(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "set push device token access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  setPushDeviceTokenRequest req;
  if (json::Unmarshal(readBody(r), req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  h.b->SetPushDeviceToken(std::move(req.PushDeviceToken));
  w.WriteHeader(http::StatusOK);
}

void serveHandlePushMessage(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "handle push message not allowed", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  json::Map<std::string, json::Value> msg;
  if (platform::Error err = json::Unmarshal(readBody(r), msg)) {
    return Error(w, "failed to decode JSON body: " + err.Message(), http::StatusBadRequest);
  }
  if (h.logf) h.logf("localapi: got push message: %v", json::Marshal(msg));
  w.WriteHeader(http::StatusNoContent);
}

struct guiVisibility {
  bool IsVisible = false;
  std::string SessionID;
  VD_JSON_RECORD(guiVisibility, (IsVisible), (SessionID))
};

void serveSetGUIVisible(Handler&, ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  guiVisibility report;
  if (json::Unmarshal(readBody(r), report)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  w.WriteHeader(http::StatusOK);
}

}  // namespace

void registerControlRoutes() {
  addRoute("dial", serveDial);
  addRoute("id-token", serveIDToken);
  addRoute("query-feature", serveQueryFeature);
  addRoute("alpha-set-device-attrs", serveSetDeviceAttrs);
  addRoute("set-expiry-sooner", serveSetExpirySooner);
  addRoute("disconnect-control", serveDisconnectControl);
  addRoute("set-push-device-token", serveSetPushDeviceToken);
  addRoute("handle-push-message", serveHandlePushMessage);
  addRoute("set-gui-visible", serveSetGUIVisible);
}

}  // namespace vd::localapi
