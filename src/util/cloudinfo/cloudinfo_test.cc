// The cloud public addresses against the metadata fixture.
#include "util/cloudinfo/cloudinfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/metadata/metadata.h"

namespace vd::cloudinfo {
namespace {

const std::string kMACs = "/latest/meta-data/network/interfaces/macs/";

// Each case scripts a fresh metadata server, runs GetPublicIPs once and compares the result and
// the exact sequence of requests, so a request too many or in another order fails too. Scripts
// that leave the token alone rely on the fixture's own answer, which has to name the EC2ws server
// and give tok-1 for the checks below to hold.
TEST(CloudInfo, Cases) {
  struct Case {
    const char* name;
    std::string cloud;
    std::function<void(vdtest::MetadataServer&)> script;
    std::vector<std::string> want;  // the addresses, in order
    std::string err;                // the error's text; empty: none
    std::vector<std::string> asked;  // the paths requested, in order
  } cases[] = {
      {"no cloud: nothing asked", "", [](vdtest::MetadataServer&) {}, {}, "", {}},
      {"another cloud: nothing asked", "gcp", [](vdtest::MetadataServer&) {}, {}, "", {}},
      {"addresses sorted, IPv4 first",
       "aws",
       [](vdtest::MetadataServer& md) {
         // m2's IPv4 address sorts before m1's, so the wanted order shows sorting across
         // interfaces, not the order of asking. The final newline must not produce a third
         // interface.
         md.Set(kMACs, 200, "m1\nm2\n");
         md.Set(kMACs + "m1/public-ipv4s", 200, "203.0.113.9");
         md.Set(kMACs + "m1/ipv6s", 200, "2001:db8::1");
         md.Set(kMACs + "m2/public-ipv4s", 200, "198.51.100.4\n");
       },
       {"198.51.100.4", "203.0.113.9", "2001:db8::1"},
       "",
       {"/latest/api/token", kMACs, kMACs + "m1/public-ipv4s", kMACs + "m1/ipv6s", kMACs + "m2/public-ipv4s",
        kMACs + "m2/ipv6s"}},
      {"a token answer from another server, even with 200",
       "aws",
       [](vdtest::MetadataServer& md) {
         // The status is 200 and a token is given, so only the Server header can cause the
         // refusal, and the interface list is never asked for.
         md.SetToken("nginx", 200, "tok-1");
         md.Set(kMACs, 200, "m1");
       },
       {},
       "unexpected server header: \"nginx\"",
       {"/latest/api/token"}},
      {"no Server header at all",
       "aws",
       [](vdtest::MetadataServer& md) { md.SetToken("", 200, "tok-1"); },
       {},
       "unexpected server header: \"\"",
       {"/latest/api/token"}},
      {"404 for IPv4: none, no error, IPv6 still fetched",
       "aws",
       [](vdtest::MetadataServer& md) {
         md.Set(kMACs, 200, "m1");
         md.Set(kMACs + "m1/public-ipv4s", 404, "");
         md.Set(kMACs + "m1/ipv6s", 200, "2001:db8::5");
       },
       {"2001:db8::5"},
       "",
       {"/latest/api/token", kMACs, kMACs + "m1/public-ipv4s", kMACs + "m1/ipv6s"}},
      {"a failed IPv4 fetch skips the interface; another one's address wins",
       "aws",
       [](vdtest::MetadataServer& md) {
         md.Set(kMACs, 200, "m1\nm2");
         md.Set(kMACs + "m1/public-ipv4s", 500, "");
         // Scripted but not to be requested: the failed IPv4 request before it skips the rest of
         // m1, as the list of paths shows.
         md.Set(kMACs + "m1/ipv6s", 200, "2001:db8::9");
         md.Set(kMACs + "m2/public-ipv4s", 200, "203.0.113.2");
       },
       {"203.0.113.2"},
       "",
       {"/latest/api/token", kMACs, kMACs + "m1/public-ipv4s", kMACs + "m2/public-ipv4s", kMACs + "m2/ipv6s"}},
      {"a failed IPv4 fetch surfaces when nothing else is found",
       "aws",
       [](vdtest::MetadataServer& md) {
         md.Set(kMACs, 200, "m1");
         md.Set(kMACs + "m1/public-ipv4s", 500, "");
       },
       {},
       "getting IP addresses: getting IPv4 addresses for \"m1\": unexpected status code: 500",
       {"/latest/api/token", kMACs, kMACs + "m1/public-ipv4s"}},
      {"an empty 200 answer is one empty line that does not parse",
       "aws",
       [](vdtest::MetadataServer& md) {
         md.Set(kMACs, 200, "m1");
         // The empty body becomes one empty line, whose parse error is kept while the IPv6 request
         // still goes out; only a failed request skips that.
         md.Set(kMACs + "m1/public-ipv4s", 200, "");
       },
       {},
       "getting IP addresses: parsing IP address \"\": ",
       {"/latest/api/token", kMACs, kMACs + "m1/public-ipv4s", kMACs + "m1/ipv6s"}},
      {"no interfaces: nothing, no error",
       "aws", [](vdtest::MetadataServer& md) { md.Set(kMACs, 404, ""); }, {}, "", {"/latest/api/token", kMACs}},
      {"the interface list fails",
       "aws",
       [](vdtest::MetadataServer& md) { md.Set(kMACs, 403, ""); },
       {},
       "getting interface MAC addresses: unexpected status code: 403",
       {"/latest/api/token", kMACs}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    vdtest::MetadataServer md;
    tc.script(md);
    md.Start();
    vdtest::LogLines log;
    CloudInfo ci(log.Logf(), tc.cloud, md.Endpoint());
    auto r = ci.GetPublicIPs(platform::Background());
    if (tc.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      std::vector<std::string> got;
      for (const Addr& a : *r) got.push_back(a.String());
      EXPECT_EQ(got, tc.want);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, since the wording that follows a parse error belongs to the
      // address parser.
      EXPECT_EQ(r.error().Message().substr(0, tc.err.size()), tc.err) << r.error().Message();
    }
    std::vector<std::string> asked;
    for (const auto& req : md.Requests()) {
      asked.push_back(req.path);
      // The token request is a PUT with the lifetime; all later ones are GETs that carry the token
      // it returned.
      if (req.path == "/latest/api/token") {
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.ttl, "10");
      } else {
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.token, "tok-1");
      }
    }
    EXPECT_EQ(asked, tc.asked);
    // The line is logged for "aws" on success and failure alike, and not at all when nothing is
    // asked.
    EXPECT_EQ(log.Has("cloudinfo.GetPublicIPs: AWS:"), tc.cloud == "aws") << log.All();
  }
}

TEST(CloudInfo, ThisPlatformFindsNoCloud) {
  EXPECT_EQ(DetectCloud(), "");
  auto ci = New(logger::DiscardLogf());
  // The real endpoint is never contacted here: the empty cloud kind ends GetPublicIPs before any
  // request, so the test needs no network.
  auto r = ci->GetPublicIPs(platform::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace vd::cloudinfo
