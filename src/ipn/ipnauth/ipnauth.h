// Who calls a backend operation: the Actor interface, the opaque ClientID of
// a local-API client, and the unrestricted actor that the embedded node
// server uses for its own in-process local API and preference edits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipn/profile.h"
#include "ipn/store.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/json/json.h"

namespace vd::ipnauth {

// The kind of access asked for a profile.
using ProfileAccess = uint32_t;

// Records one audited client action: (action, description).
using AuditLogFunc = std::function<platform::Error(std::string_view action, std::string_view details)>;

// An opaque value identifying one client; the empty ClientID wraps nothing.
class ClientID {
 public:
  ClientID() = default;
  explicit ClientID(platform::json::Value v) : v_(std::move(v)) {}

  bool IsEmpty() const { return !v_.has_value(); }
  // "(none)" for the empty ClientID, else the wrapped value's text form.
  std::string String() const;
  // The wrapped value as JSON; null for the empty ClientID.
  void MarshalJSON(platform::json::Writer& w) const;
  // Any JSON value (numbers stay numbers, objects maps, arrays lists).
  platform::Error UnmarshalJSON(const platform::json::Node& n);

  friend bool operator==(const ClientID&, const ClientID&) = default;

 private:
  std::optional<platform::json::Value> v_;
};

class Actor {
 public:
  virtual ~Actor() = default;
  // Empty when access is granted.
  virtual platform::Error CheckProfileAccess(const ipn::LoginProfileView& profile, ProfileAccess requested,
                                             const AuditLogFunc& audit) const = 0;
  virtual std::pair<ClientID, bool> GetClientID() const = 0;
  virtual platform::Context Context() const = 0;
  virtual bool IsLocalAdmin(std::string_view os_uid) const = 0;
  virtual bool IsLocalSystem() const = 0;
  virtual ipn::WindowsUserID UserID() const = 0;
  virtual platform::Result<std::string> Username() const = 0;
};

// The unrestricted actor: every access to every profile is granted (the
// audit function is not called); no user, no name, no client ID; not a local
// admin; the background context; not the local system account.
const Actor& Unrestricted();

// Registers this package's client metric ("issue_869_workaround"); called
// once from the program's start.
void RegisterMetrics();

}  // namespace vd::ipnauth
