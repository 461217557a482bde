// The node wrapper's LocalClient over the local API client, for the
// embedded node server to hand out.
#pragma once

#include "client/local/local.h"
#include "sidecar/server.h"

namespace vd::sidecar {

class LocalAPIClient final : public LocalClient {
 public:
  // c must outlive this object.
  explicit LocalAPIClient(local::Client& c) : c_(c) {}

  Result<ipnstate::Status> Status(const Context& ctx) override { return c_.Status(ctx); }
  Error EditPrefs(const Context& ctx, const ipn::MaskedPrefs& edit) override { return c_.EditPrefs(ctx, edit).error(); }
  Result<ipnstate::PingResult> PingWithOpts(const Context& ctx, const Addr& ip, std::string_view type,
                                            int size) override {
    return c_.PingWithOpts(ctx, ip, type, size);
  }
  Error Send(const Context& ctx, std::string_view method, std::string_view path, int want_status) override {
    return c_.Send(ctx, method, path, want_status).error();
  }

 private:
  local::Client& c_;
};

}  // namespace vd::sidecar
