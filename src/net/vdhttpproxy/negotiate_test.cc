// The Negotiate header over a strict fake of the security package: the
// target name, the flags, the token's encoding and what is released when.
#include "net/vdhttpproxy/negotiate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd::vdhttpproxy {
namespace {

class FakeSSPI final : public SSPI {
 public:
  platform::Error credErr, contextErr;
  std::vector<std::string> calls;

  platform::Result<uintptr_t> AcquireCredentials(std::u16string_view package) override {
    calls.push_back("acquire " + Narrow(package));
    if (credErr) return credErr;
    return uintptr_t{7};
  }
  platform::Result<std::vector<uint8_t>> InitializeContext(uintptr_t credentials, std::u16string_view target,
                                                           uint32_t flags, uintptr_t* context) override {
    calls.push_back("init " + std::to_string(credentials) + " " + Narrow(target) + " " + std::to_string(flags));
    if (contextErr) return contextErr;
    *context = 9;
    return std::vector<uint8_t>{'t', 'o', 'k', 'e', 'n'};
  }
  void DeleteContext(uintptr_t context) override { calls.push_back("delete " + std::to_string(context)); }
  void FreeCredentials(uintptr_t credentials) override { calls.push_back("free " + std::to_string(credentials)); }

 private:
  static std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }
};

TEST(Negotiate, Table) {
  struct Case {
    std::string name;
    platform::Error credErr, contextErr;
    std::string want;  // "error: ..." for an error
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a token", {}, {}, "Negotiate dG9rZW4=",
       {"acquire Negotiate", "init 7 HTTP/proxy.corp 2048", "delete 9", "free 7"}},
      {"no credentials", platform::NewError("no logon session"), {},
       "error: negotiate: acquiring credentials: no logon session", {"acquire Negotiate"}},
      {"no context", {}, platform::NewError("target unknown"),
       "error: negotiate: creating the security context: target unknown",
       {"acquire Negotiate", "init 7 HTTP/proxy.corp 2048", "free 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSSPI sspi;
    sspi.credErr = c.credErr;
    sspi.contextErr = c.contextErr;
    auto got = NegotiateAuthHeader(sspi, *platform::http::ParseURL("http://proxy.corp:3128"));
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(sspi.calls, c.calls);
  }
}

}  // namespace
}  // namespace vd::vdhttpproxy
