// Client: the control client as the node backend drives it, with the small
// interfaces it passes through to the server requests (Pinger,
// ControlDialPlanner).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipn/ipnstate/ipnstate.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/addr.h"
#include "types/key/disco.h"
#include "veldcfg/control.h"
#include "veldcfg/hostinfo.h"

namespace vd::controlclient {

// The bits of a login request: 0 is a default login.
using LoginFlags = int;
inline constexpr LoginFlags LoginDefault = 0;
inline constexpr LoginFlags LoginInteractive = 2;  // the user is at hand to visit a URL
inline constexpr LoginFlags LoginEphemeral = 4;    // the node goes away when it logs out

class Client {
 public:
  virtual ~Client() = default;
  // True when the client is not logged in and either no login is pending or
  // the pending one waits for the user to visit a URL.
  virtual bool AuthCantContinue() = 0;
  // The client's number within the process.
  virtual int64_t ClientID() = 0;
  // Sets a new login goal and restarts the login and map routines.
  virtual void Login(LoginFlags flags) = 0;
  // Logs the node out at the server and clears the login state; the node
  // stays logged in when the server request fails. "client closed" after
  // Shutdown.
  virtual platform::Error Logout(const platform::Context& ctx) = 0;
  // Setters of the node's own facts; a change leads to a light map update.
  virtual void SetDiscoPublicKey(key::DiscoPublic k) = 0;
  virtual void SetHostinfo(const veldcfg::Hostinfo* hi) = 0;  // must not be null
  virtual void SetIPForwardingBroken(bool broken) = 0;
  virtual void SetNetInfo(const veldcfg::NetInfo* ni) = 0;  // must not be null
  virtual void UpdateEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) = 0;
  virtual void SetVKAHead(const std::string& head) = 0;
  // Pauses or resumes all three routines.
  virtual void SetPaused(bool paused) = 0;
  // Stops everything; a second call does nothing.
  virtual void Shutdown() = 0;
};

// Runs the pings that the server asks for.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // typ is "ICMP", "VDMP", "peerapi" or "disco".
  virtual platform::Result<ipnstate::PingResult> Ping(const platform::Context& ctx, platform::net::Addr ip,
                                                     const std::string& typ, int size) = 0;
};

// Where the server's latest dial plan is kept (the backend's holder, which
// it empties when the profile changes). Thread-safe.
class ControlDialPlanner {
 public:
  virtual ~ControlDialPlanner() = default;
  // The stored plan, or null.
  virtual std::shared_ptr<const veldcfg::ControlDialPlan> Load() = 0;
  virtual void Store(std::shared_ptr<const veldcfg::ControlDialPlan> plan) = 0;
};

}  // namespace vd::controlclient
