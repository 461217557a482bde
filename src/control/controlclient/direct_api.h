// What the control client's routines ask of the layer that performs the
// single requests to the server (the Direct client). Auto calls these only
// outside its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/controlclient/client.h"
#include "control/controlclient/status.h"
#include "health/health.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/time/time.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "veldcfg/aux.h"
#include "veldcfg/hostinfo.h"

namespace vd::controlknobs {
struct Knobs;
}

namespace vd::controlclient {

class DirectAPI {
 public:
  virtual ~DirectAPI() = default;

  // One login step: the login URL the user has to visit, or "" when the
  // login is complete.
  virtual platform::Result<std::string> TryLogin(const platform::Context& ctx, LoginFlags flags) = 0;
  // One step of a login at url that the user is to complete.
  virtual platform::Result<std::string> WaitLoginURL(const platform::Context& ctx, const std::string& url) = 0;
  virtual platform::Error TryLogout(const platform::Context& ctx) = 0;
  // Registers again, asking control to expire the node key at expiry.
  virtual platform::Error SetExpirySooner(const platform::Context& ctx, platform::Time expiry) = 0;
  // The streaming map poll; returns only when it ends. cb gets the maps.
  virtual platform::Error PollNetMap(const platform::Context& ctx, NetmapUpdater& cb) = 0;
  // A light, non-streaming map request; returns after its answer.
  virtual platform::Error SendUpdate(const platform::Context& ctx) = 0;
  virtual persist::PersistView GetPersist() = 0;

  // The backend's other requests over the Noise channel. Nothing is retried
  // here; errors go back to the caller.
  // POST /machine/set-dns: publishes a DNS record under the node's name.
  virtual platform::Error SetDNS(const platform::Context& ctx, const veldcfg::SetDNSRequest& req) = 0;
  // PATCH /machine/set-device-attr, within 30 s.
  virtual platform::Error SetDeviceAttrs(const platform::Context& ctx, const veldcfg::AttrUpdate& attrs) = 0;
  // Sends a request of the caller's own; the caller reads and closes the
  // answer's body (limited as the request's context says).
  virtual platform::Result<platform::http::Response> DoNoiseRequest(const platform::Context& ctx,
                                                                    platform::http::Request& req) = 0;

  // Setters: each returns whether the stored value changed.
  virtual bool SetHostinfo(const veldcfg::Hostinfo& hi) = 0;
  virtual bool SetNetInfo(const veldcfg::NetInfo& ni) = 0;
  virtual bool SetVKAHead(const std::string& head) = 0;
  virtual bool SetEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) = 0;
  virtual bool SetIPForwardingBroken(bool broken) = 0;
  virtual void SetDiscoPublicKey(key::DiscoPublic k) = 0;

  // The client must not be used (it points at a server it must never
  // reach).
  virtual bool Tainted() = 0;
  virtual int64_t ClientID() = 0;
  // The switches control sets for this node; never null.
  virtual controlknobs::Knobs* ControlKnobs() = 0;
  virtual logger::Logf Logf() = 0;
  // The health tracker shared with the backend (absent when none is).
  virtual health::Tracker HealthTracker() = 0;
  virtual platform::Error Close() = 0;
};

}  // namespace vd::controlclient
