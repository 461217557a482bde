// Requests to the control server on behalf of the local API and other
// parts: a DNS record under the node's name, an earlier key expiry, device
// attributes, and requests of the caller's own over the Noise channel. Each
// takes the attached control client under mu and calls it without, and
// fails at once when there is none: nothing here waits for a client.
#include "control/controlclient/auto.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace vd::ipnlocal {

namespace {

// The backend as an HTTP transport to the control server. It holds the
// backend weakly: a registry that outlives its backend answers "no client".
class noiseRoundTripper final : public http::RoundTripper {
 public:
  explicit noiseRoundTripper(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}

  platform::Result<platform::http::Response> RoundTrip(const platform::Context& ctx,
                                                       platform::http::Request& req) override {
    std::shared_ptr<LocalBackend> b = b_.lock();
    if (!b) return platform::NewError("no client");
    return b->DoNoiseRequest(ctx, req);
  }

 private:
  const std::weak_ptr<LocalBackend> b_;
};

}  // namespace

void LocalBackend::registerNoiseRoundTripper() {
  sys.Set(std::static_pointer_cast<http::RoundTripper>(std::make_shared<noiseRoundTripper>(weak_from_this())));
}

platform::Error LocalBackend::SetDNS(const platform::Context& ctx, const std::string& name,
                                     const std::string& value) {
  veldcfg::SetDNSRequest req;
  req.Version = 1;
  req.Type = "TXT";
  req.Name = name;
  req.Value = value;
  std::shared_ptr<controlclient::Auto> client;
  {
    backendLock lock(mu);
    client = ccAuto;
    const ipn::PrefsView prefs = pm->CurrentPrefs();
    if (prefs.valid() && prefs.get()->Persist && !prefs.get()->Persist->PrivateNodeKey.IsZero()) {
      req.NodeKey = prefs.get()->Persist->PrivateNodeKey.Public();
    }
  }
  if (!client) return platform::NewError("not connected");
  if (req.NodeKey.IsZero()) return platform::NewError("no nodekey");
  if (name.empty()) return platform::NewError("missing 'name'");
  if (value.empty()) return platform::NewError("missing 'value'");
  return client->Direct().SetDNS(ctx, req);
}

platform::Error LocalBackend::SetExpirySooner(const platform::Context& ctx, platform::Time expiry) {
  std::shared_ptr<controlclient::Auto> client;
  {
    backendLock lock(mu);
    client = ccAuto;
  }
  if (!client) return platform::NewError("not running");
  return client->Direct().SetExpirySooner(ctx, expiry);
}

platform::Error LocalBackend::SetDeviceAttrs(const platform::Context& ctx, const veldcfg::AttrUpdate& attrs) {
  std::shared_ptr<controlclient::Auto> client;
  {
    backendLock lock(mu);
    client = ccAuto;
  }
  if (!client) return platform::NewError("not running");
  return client->Direct().SetDeviceAttrs(ctx, attrs);
}

platform::Result<platform::http::Response> LocalBackend::DoNoiseRequest(const platform::Context& ctx,
                                                                        platform::http::Request& req) {
  std::shared_ptr<controlclient::Auto> client;
  {
    backendLock lock(mu);
    client = ccAuto;
  }
  if (!client) return platform::NewError("no client");
  return client->Direct().DoNoiseRequest(ctx, req);
}

}  // namespace vd::ipnlocal
