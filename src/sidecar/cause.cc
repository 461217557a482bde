#include "sidecar/cause.h"

#include "ipn/backend.h"

namespace vd::sidecar {

namespace {

const health::UnhealthyState* Raised(const BackendHealth& h, std::string_view code) {
  auto it = h.Raised.Warnings.find(health::WarnableCode(code));
  return it == h.Raised.Warnings.end() ? nullptr : &it->second;
}

}  // namespace

std::string ControlCause(const BackendHealth& h) {
  if (const auto* w = Raised(h, "network-status")) return w->Text;
  if (const auto* w = Raised(h, "login-state")) return w->Text;
  if (h.BackendState == ipn::String(ipn::State::Starting) && h.NoRelayRegions) {
    return std::string(kNoRelayNoDirectPeer);
  }
  if (h.BackendState == ipn::String(ipn::State::Running)) {
    if (const auto* w = Raised(h, "not-in-map-poll")) return w->Text;
  }
  return {};
}

}  // namespace vd::sidecar
