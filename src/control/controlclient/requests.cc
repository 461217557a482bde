// The backend's smaller requests over the Noise channel: a DNS record for a
// certificate challenge, device attributes, and requests of its own.
#include "control/controlclient/direct.h"
#include "control/controlclient/registration.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;
using platform::Result;

namespace {

constexpr platform::Duration kSetDeviceAttrsTimeout = 30 * platform::Second;

// Closes a response body when the request is over, whatever was read of it.
struct CloseBody {
  // Not owned: the response must outlive this guard, so callers declare the guard after it.
  platform::http::Body* b;
  ~CloseBody() { (void)b->Close(); }  // nothing more is wanted of it
};

}  // namespace

// Counts the attempt before its outcome is known, and a failure in addition: three calls of which
// one fails add 3 to setdns and 1 to setdns_error.
Error Direct::SetDNS(const platform::Context& ctx, const veldcfg::SetDNSRequest& req) {
  const Metrics& m = metrics();
  m.setdns->Add(1);
  Error err = setDNS(ctx, req);
  if (err) m.setdns_error->Add(1);
  return err;
}

Error Direct::setDNS(const platform::Context& ctx, const veldcfg::SetDNSRequest& req) {
  // The request is const, and its Version is replaced by this client's whatever the caller put
  // there. NodeKey is taken from the caller as it is.
  veldcfg::SetDNSRequest copy = req;
  copy.Version = veldcfg::kCurrentCapabilityVersion;
  auto nc = getNoiseClient();
  if (!nc.ok()) return nc.error();
  auto resp = (*nc)->DoWithBody(ctx, "POST", "/machine/set-dns", copy, copy.NodeKey);
  if (!resp.ok()) return resp.error();
  CloseBody closeBody{resp->body.get()};
  // Read before the status is checked, because the error for a status other than 200 quotes the
  // body. If the read failed, that error still carries the status, with no text.
  auto body = platform::http::ReadAll(*resp->body);
  if (resp->status_code != 200) {
    const std::string text = body.ok() ? *body : std::string();
    return platform::Errorf("set-dns response: %v, %.200s", resp->status, platform::strings::TrimSpace(text));
  }
  veldcfg::SetDNSResponse answer;
  // The answer is decoded only to prove that it is well formed; its contents are dropped. A 200
  // whose body could not be read fails the same way as one that does not parse.
  Error decodeErr = body.ok() ? platform::json::Unmarshal(*body, answer) : body.error();
  if (decodeErr) {
    logf_("error decoding SetDNSResponse: %v", decodeErr);
    return platform::Errorf("set-dns-response: %w", decodeErr);
  }
  return {};
}

Error Direct::SetDeviceAttrs(const platform::Context& ctx, const veldcfg::AttrUpdate& attrs) {
  auto nc = getNoiseClient();
  // Both errors are wrapped, so a caller can match errNoNoiseClient or the cause beneath it.
  if (!nc.ok()) return platform::Errorf("%w: %w", errNoNoiseClient, nc.error());
  key::NodePublic nodeKey;
  {
    // The lock covers only the copying of the key and is released before the request goes out, so
    // a slow server does not hold up other users of mu_.
    MutexLock lock(mu_);
    if (persist_.valid()) nodeKey = persist_.get()->PublicNodeKey();
  }
  if (nodeKey.IsZero()) return errNoNodeKey;
  if (panicOnUse_) platform::Fatal("tainted client");

  veldcfg::SetDeviceAttributesRequest req;
  req.Version = veldcfg::kCurrentCapabilityVersion;
  req.NodeKey = nodeKey;
  req.Update = attrs;
  auto [tctx, cancel] = platform::WithTimeout(ctx, kSetDeviceAttrsTimeout);
  // Declared before closeBody and so destroyed after it: the body is closed first, then the
  // context is cancelled. It runs on every return, including the failed request.
  struct CancelOnExit {
    platform::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  auto resp = (*nc)->DoWithBody(tctx, "PATCH", "/machine/set-device-attr", req, nodeKey);
  if (!resp.ok()) return resp.error();
  CloseBody closeBody{resp->body.get()};
  auto body = platform::http::ReadAll(*resp->body);
  // For a 200 the status alone decides, and the body's content or a failure to read it does not
  // matter.
  if (resp->status_code == 200) return {};
  return platform::Errorf("HTTP error from control plane: %v: %s", resp->status, body.ok() ? *body : std::string());
}

// The response is handed over with its body still open, so there is no CloseBody here and closing
// it falls to the caller. The status is not looked at either.
Result<platform::http::Response> Direct::DoNoiseRequest(const platform::Context& ctx, platform::http::Request& req) {
  if (panicOnUse_) platform::Fatal("tainted client");
  auto nc = getNoiseClient();
  if (!nc.ok()) return nc.error();
  return (*nc)->Do(ctx, req);
}

}  // namespace vd::controlclient
