/*
 * Turns a ClientID into text and JSON and back, and supplies the one actor that is granted
 * everything. A ClientID holds an optional JSON value, and both output forms test for its absence
 * before they touch it. The actor has no state, so all callers share a single instance.
 */
#include "ipn/ipnauth/ipnauth.h"

#include "util/clientmetric/clientmetric.h"

namespace vd::ipnauth {

namespace json = platform::json;

std::string ClientID::String() const {
  if (!v_) return "(none)";
  // Strings come out without quotes, so the string "42" and the number 42 read the same here;
  // MarshalJSON keeps them apart.
  switch (v_->kind()) {
    case json::Kind::kString:
      return v_->AsString();
    case json::Kind::kNumber:
      return v_->NumberLiteral();
    case json::Kind::kBool:
      return v_->AsBool() ? "true" : "false";
    default:
      return json::Marshal(*v_);
  }
}

void ClientID::MarshalJSON(json::Writer& w) const {
  if (!v_) return w.Null();
  v_->MarshalJSON(w);
}

// Decodes into a local first, so a failure leaves the previous ID in place.
platform::Error ClientID::UnmarshalJSON(const json::Node& n) {
  json::Value v;
  if (platform::Error err = v.UnmarshalJSON(n)) return err;
  v_ = std::move(v);
  return {};
}

namespace {

class UnrestrictedActor final : public Actor {
 public:
  platform::Error CheckProfileAccess(const ipn::LoginProfileView&, ProfileAccess, const AuditLogFunc&) const override {
    return {};
  }
  std::pair<ClientID, bool> GetClientID() const override { return {ClientID(), false}; }
  platform::Context Context() const override { return platform::Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return {}; }
  platform::Result<std::string> Username() const override { return std::string(); }
};

}  // namespace

const Actor& Unrestricted() {
  static const UnrestrictedActor actor;
  return actor;
}

void RegisterMetrics() { clientmetric::NewCounter("issue_869_workaround"); }

}  // namespace vd::ipnauth
