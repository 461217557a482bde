// The certificate endpoints with the feature switched off
// (VD_DISABLE_FEATURE=acme, set before anything reads it): the
// routes exist and say that certificate support is absent; the control
// plane's status question still gets a well-formed report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "feature/acme/acme.h"
#include "feature/feature.h"
#include "ipn/ipnlocal/c2n.h"
#include "platform/http/message.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::feature::acme {
namespace {

namespace http = platform::http;

// The feature list is read once, at the first registration.
[[maybe_unused]] const int kDisabled = setenv("VD_DISABLE_FEATURE", "acme", 1);

TEST(EndpointsDisabled, SayCertSupportIsAbsent) {
  ipnlocal::registerBuiltinC2NRoutes();
  static std::once_flag once;  // the program's start registers once
  std::call_once(once, [] { Register(); });
  ASSERT_FALSE(feature::IsRegistered("acme"));
  vdtest::LocalAPINode n;
  for (const std::string path : {"/localapi/v0/cert/node.example.veldnet", "/localapi/v0/cert-status/node.example.veldnet"}) {
    vdtest::Reply r = n.Do("GET", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "cert support not compiled in this build\n") << path;
  }
  http::ResponseRecorder rec;
  platform::Result<http::Request> req = http::NewRequest("GET", "http://node/tls-cert-status?domain=x.example");
  ASSERT_TRUE(req.ok());
  req->request_uri = "/tls-cert-status?domain=x.example";
  n.backend->handleC2N(rec, *req);
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.Headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.Body(), R"({"Missing":true})");
}

}  // namespace
}  // namespace vd::feature::acme
