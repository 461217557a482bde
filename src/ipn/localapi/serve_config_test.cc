// "serve-config" over the in-memory listener against a real backend.

#include <gtest/gtest.h>

#include "ipn/ipnlocal/serve.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store.h"
#include "platform/crypto/sha.h"
#include "platform/fmt/fmt.h"
#include "types/netmap/netmap.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

namespace json = platform::json;
using vdtest::Reply;

// Drives the route from HTTP request to stored bytes, with a logged-in profile seeded into the
// node's store. The first test walks one configuration through its life, and each step there
// depends on the state and tag left by the step before. The second sends requests that must all be
// refused and then checks that the store is untouched. Answers are compared both with the reply
// and with what lies in the store under the current profile.
constexpr std::string_view kPath = "/localapi/v0/serve-config";

// Recomputes the expected tag from the body alone: the digest as 64 lowercase hex digits. The
// width in "%02x" keeps the leading zero, so byte 0x0a gives "0a" and not "a".
std::string sha256Hex(std::string_view s) {
  auto d = platform::crypto::Sha256::Sum(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  std::string out;
  for (uint8_t c : d) out += platform::Sprintf("%02x", c);
  return out;
}

void LoggedIn(ipnlocal::FakeNode& node) { ipnlocal::SeedProfile(node.store, ipnlocal::LoggedInPrefs(true)); }

class ServeConfigRouteTest : public ::testing::Test {
 protected:
  // The serve step joins the intercepted-port computation as the backend
  // package's registration sets it up.
  static void SetUpTestSuite() { ipnlocal::registerServeHooks(); }
  // Gives the node a minimal network map whose self node has just an ID. A test that expects an
  // update to succeed must call this first, since the backend otherwise refuses with "netMap is
  // nil".
  void InstallNetMap() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    nm->SelfNode = json::NewView(std::move(self));
    n.backend->currentNode()->SetNetMap(nm);
  }
  // An empty if_match sends no header at all, which is how a test asks for an unconditional
  // update.
  Reply Post(std::string body, std::string if_match = "") {
    return n.Do("POST", std::string(kPath), std::move(body), [&](platform::http::Request& r) {
      if (!if_match.empty()) r.header.Set("If-Match", if_match);
    });
  }
  std::string Stored() {
    const std::string id =
        n.peer->WithProfiles([](ipnlocal::profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
    auto got = n.node.store->ReadState(ipn::ServeConfigKey(id));
    return got.ok() ? *got : "<none>";
  }

  vdtest::LocalAPINode n{LoggedIn};
};

TEST_F(ServeConfigRouteTest, ReadsAndReplacesUnderTheEntityTag) {
  InstallNetMap();
  Reply none = n.Do("GET", std::string(kPath));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(none.header.Get("Etag"), sha256Hex("null"));
  EXPECT_EQ(none.header.Get("Content-Type"), "application/json");

  // The stored state and the next GET are compared with this text byte for byte, so it has to be
  // spelled as the encoder spells it: no spaces, and "TCP" before "Web".
  const std::string config =
      R"({"TCP":{"443":{"HTTPS":true}},)"
      R"("Web":{"nas.example.veldnet:443":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:8080"}}}}})";
  Reply set = Post(config, none.header.Get("Etag"));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(Stored(), config);

  Reply got = n.Do("GET", std::string(kPath));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, config);
  EXPECT_EQ(got.header.Get("Etag"), sha256Hex(got.body));

  // The tag of "null" is stale now.
  Reply stale = Post(R"({"TCP":{"80":{"HTTP":true}}})", none.header.Get("Etag"));
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "etag mismatch\n");
  EXPECT_EQ(Stored(), config);

  // Without a tag the check is skipped; a refused update names its cause.
  Reply clash = Post(R"({"TCP":{"443":{"TCPForward":"127.0.0.1:22"}}})");
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(clash.body, "{\"error\":\"updating config: want to serve \\\"tcp\\\", but port 443 is already serving "
                        "\\\"https\\\"\"}\n");
  EXPECT_EQ(Stored(), config);

  // What the embedded server stores once its node runs: nothing served.
  Reply empty = Post("{}", got.header.Get("Etag"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A stored empty configuration reads as "{}", unlike the "null" of a profile that never had one.
  EXPECT_EQ(n.Do("GET", std::string(kPath)).body, "{}");
}

TEST_F(ServeConfigRouteTest, Refusals) {
  // The first two cases grant just the other permission, so reading and writing are shown not to
  // stand in for each other. No network map is installed here, which the last case relies on.
  struct Case {
    const char* method;
    bool read, write;
    std::string body;
    int status;
    std::string reply;  // a prefix of the reply
  } cases[] = {
      {"GET", false, true, "", 403, "serve config denied\n"},
      {"POST", true, false, "{}", 403, "serve config denied\n"},
      {"PUT", true, true, "{}", 405, "method not allowed\n"},
      {"POST", true, true, "{\"TCP\":", 500, "{\"error\":\"decoding config: "},
      {"POST", true, true, R"({"Web":{"a:443":{"Handlers":{"/":{"Path":"/etc"}}}}})", 401,
       "must be a Windows local admin to serve a path or Unix socket\n"},
      {"POST", true, true, R"({"TCP":{"5432":{"TCPForward":"unix:/run/db.sock"}}})", 401,
       "must be a Windows local admin to serve a path or Unix socket\n"},
      // Before the node has a network map.
      {"POST", true, true, "{}", 500, "{\"error\":\"updating config: netMap is nil\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    // The handler is shared by all cases, so both flags are set on each pass and nothing carries
    // over from the case before.
    n.handler.PermitRead = c.read;
    n.handler.PermitWrite = c.write;
    Reply r = n.Do(c.method, std::string(kPath), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
  }
  // Checked once after the loop: if one of the cases had stored anything, it would show here.
  EXPECT_EQ(Stored(), "<none>");
}

}  // namespace
}  // namespace vd::localapi
