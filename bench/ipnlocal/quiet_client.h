// A control client for the backend benchmarks: it takes every call and
// keeps nothing.
#pragma once

#include <string>
#include <vector>

#include "control/controlclient/client.h"

namespace vd::benchipnlocal {

// Answers each call at once with a fixed value or an empty body, so a backend holding one gets no
// network traffic or callbacks from it. Logout returns an empty error, which reads as success.
// ClientID is 1 for each instance, so it can't tell two apart.
class QuietClient final : public controlclient::Client {
 public:
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 1; }
  void Login(controlclient::LoginFlags) override {}
  platform::Error Logout(const platform::Context&) override { return {}; }
  void SetDiscoPublicKey(key::DiscoPublic) override {}
  void SetHostinfo(const veldcfg::Hostinfo*) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const veldcfg::NetInfo*) override {}
  void UpdateEndpoints(const std::vector<veldcfg::Endpoint>&) override {}
  void SetVKAHead(const std::string&) override {}
  void SetPaused(bool) override {}
  void Shutdown() override {}
};

}  // namespace vd::benchipnlocal
