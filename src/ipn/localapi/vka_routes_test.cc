// The key authority's routes over the in-memory listener: permission,
// method, body limits and the answers of a node without an authority as one
// table; then answers with an authority (the log, a deep link).

#include <gtest/gtest.h>

#include "ipn/ipnlocal/vka.h"
#include "platform/json/json.h"
#include "vdtest/localapi/localapi_node.h"
#include "types/netmap/netmap.h"
#include "vka/chain_fixture.h"
#include "vka/mem.h"

namespace vd::localapi {
namespace {

using vdtest::Reply;

// Checks the routes in two states of the node: a table of requests against a node without an
// authority, then single requests after a test has placed one in the backend with SetVKA. The
// permission levels build on each other: kWrite also grants reading, and kRead does not grant
// writing. The last test follows the lock's state into the bug report, comparing the log before
// and after the lock is enabled. Chain supplies the keys and the genesis update throughout.
enum Perm { kNone, kRead, kWrite };

// Gives the bytes of a well-formed genesis update, so a request carrying it gets past decoding and
// its answer comes from the backend. The string is binary and may hold zero bytes, hence the
// iterator pair.
std::string SerializedAUM() {
  vka::testing::Chain chain(1);
  const vkatype::MarshaledAUM b = chain.Genesis({0}).Serialize();
  return std::string(b.begin(), b.end());
}

TEST(VKARoutesTest, PermissionMethodBodyAndAnswersWithoutAnAuthority) {
  vdtest::LocalAPINode n;
  const std::string not_active = "veldnet-lock is not active\n";
  const std::string aum = SerializedAUM();
  // Holds a freshly made, well-formed node key, so the request decodes and the failure expected in
  // the table is that of the signing itself.
  const std::string sign_body = R"({"NodeKey":")" + key::NewNode().Public().String() + R"("})";
  // Also the base of the oversized case. JSON allows trailing spaces, so adding 12288 of them
  // leaves the text valid and the size limit is the sole cause of the 400.
  const std::string wrap_body = R"({"VDKey":"k","VKAKey":")" + key::NewVLPrivate().MarshalText() + R"("})";
  struct Case {
    std::string method;
    std::string path;
    Perm perm;
    std::string body;
    int status;
    std::string want;  // the whole body, or its start when it ends in '*'
  };
  // A 500 or 400 ending in not_active shows that a request passed permission, method and body and
  // reached the backend. The log limits use "%2B" because a bare plus sign in a query stands for a
  // space. Key IDs of 2048 and 2049 bytes sit on both sides of their limit.
  const Case cases[] = {
      // Read routes; the log and the signatures of a key need read too.
      {"GET", "vka/status", kNone, "", 403, "lock status access denied\n"},
      {"POST", "vka/status", kRead, "", 405, "use GET\n"},
      {"GET", "vka/status", kRead, "", 200, "{\n\t\"Enabled\": false,*"},
      {"POST", "vka/verify-deeplink", kNone, "{}", 403, "signing deeplink verification access denied\n"},
      {"GET", "vka/verify-deeplink", kRead, "", 405, "use POST\n"},
      {"POST", "vka/verify-deeplink", kRead, "x", 400, "invalid JSON for verifyRequest body\n"},
      {"POST", "vka/verify-deeplink", kRead, R"({"URL":"x"})", 200,
       "{\n\t\"IsValid\": false,\n\t\"Error\": \"veldnet-lock is not active\",*"},
      {"GET", "vka/log", kNone, "", 403, "veldnet-lock log access denied\n"},
      {"POST", "vka/log", kRead, "", 405, "use GET\n"},
      {"GET", "vka/log?limit=abc", kRead, "", 400, "parsing 'limit' parameter: *"},
      {"GET", "vka/log?limit=%2B5", kRead, "", 500, "reading log failed: " + not_active},
      {"GET", "vka/log?limit=%2B-5", kRead, "", 400, "parsing 'limit' parameter: *"},
      {"GET", "vka/log?limit=%2B", kRead, "", 400, "parsing 'limit' parameter: *"},
      {"GET", "vka/log", kRead, "", 500, "reading log failed: " + not_active},
      {"POST", "vka/affected-sigs", kNone, "", 403, "veldnet-lock affected signatures access denied\n"},
      {"GET", "vka/affected-sigs", kRead, "", 405, "use POST\n"},
      {"POST", "vka/affected-sigs", kRead, std::string(2049, 'k'), 400, "reading body\n"},
      {"POST", "vka/affected-sigs", kRead, std::string(2048, 'k'), 500, not_active},
      // Write routes: the permission comes before the method.
      {"GET", "vka/sign", kRead, "", 403, "lock sign access denied\n"},
      {"GET", "vka/sign", kWrite, "", 405, "use POST\n"},
      {"POST", "vka/sign", kWrite, "x", 400, "invalid JSON body\n"},
      {"POST", "vka/sign", kWrite, sign_body, 500, "signing failed: *"},
      {"POST", "vka/init", kRead, "{}", 403, "lock init access denied\n"},
      {"POST", "vka/init", kWrite, "[", 400, "invalid JSON body\n"},
      {"POST", "vka/init", kWrite, "{}", 500, "initialization failed: *"},
      {"POST", "vka/modify", kRead, "{}", 403, "veldnet-lock modify access denied\n"},
      {"POST", "vka/modify", kWrite, "{}", 500, "veldnet-lock modify failed: modify veldnet-lock keys: *"},
      {"POST", "vka/wrap-preauth-key", kRead, wrap_body, 403, "veldnet-lock modify access denied\n"},
      {"POST", "vka/wrap-preauth-key", kWrite, R"({"VDKey":"k","VKAKey":"00"})", 400, "invalid JSON body\n"},
      {"POST", "vka/wrap-preauth-key", kWrite, wrap_body + std::string(12288, ' '), 400, "invalid JSON body\n"},
      {"POST", "vka/wrap-preauth-key", kWrite, wrap_body, 500, not_active},
      {"POST", "vka/disable", kRead, "s", 403, "veldnet-lock modify access denied\n"},
      {"GET", "vka/disable", kWrite, "", 405, "use POST\n"},
      {"POST", "vka/disable", kWrite, "secret", 400, "veldnet-lock disable failed: " + not_active},
      {"POST", "vka/force-local-disable", kRead, "{}", 403, "veldnet-lock modify access denied\n"},
      {"POST", "vka/force-local-disable", kWrite, "", 400, "invalid JSON body\n"},
      {"POST", "vka/force-local-disable", kWrite, "{}", 400, "veldnet-lock local disable failed: " + not_active},
      {"POST", "vka/generate-recovery-aum", kRead, "{}", 403, "access denied\n"},
      {"POST", "vka/generate-recovery-aum", kWrite, "x", 400, "invalid JSON for verifyRequest body\n"},
      {"POST", "vka/generate-recovery-aum", kWrite, R"({"ForkFrom":"nope"})", 400, "decoding fork-from: *"},
      {"POST", "vka/generate-recovery-aum", kWrite, "{}", 500, not_active},
      {"POST", "vka/cosign-recovery-aum", kRead, aum, 403, "access denied\n"},
      {"GET", "vka/cosign-recovery-aum", kWrite, "", 405, "use POST\n"},
      {"POST", "vka/cosign-recovery-aum", kWrite, "\xff", 400, "decoding AUM\n"},
      {"POST", "vka/cosign-recovery-aum", kWrite, aum, 500, not_active},
      {"POST", "vka/submit-recovery-aum", kRead, aum, 403, "access denied\n"},
      {"POST", "vka/submit-recovery-aum", kWrite, "", 400, "decoding AUM\n"},
      {"POST", "vka/submit-recovery-aum", kWrite, aum, 500, not_active},
  };
  // The cases share one node. That works because none of the write requests succeeds, so no case
  // changes the state that the next one meets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Both flags are derived from perm on each pass: kNone gives false and false, kRead true and
    // false, kWrite true and true.
    n.handler.PermitRead = c.perm != kNone;
    n.handler.PermitWrite = c.perm == kWrite;
    const Reply r = n.Do(c.method, "/localapi/v0/" + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The star is cut off before the comparison. Without it the whole body must match, including
    // the newline at the end of an error text.
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
}

TEST(VKARoutesTest, AnswersWithAnAuthority) {
  vdtest::LocalAPINode n;
  vka::testing::Chain chain(1);
  auto storage = std::make_shared<vka::Mem>();
  vka::AUM genesis;
  // Create fills genesis with the update it made, whose hash is compared with the log entry below.
  // The signer holds key 0, the same key that the initial state lists.
  auto a = vka::Authority::Create(*storage, chain.StateOf({0}), vka::KeySigner(chain.Priv(0)), &genesis);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // Places the authority in the backend directly, without going through vka/init. The storage is
  // shared with the state because the log is read from it later.
  n.peer->SetVKA(std::make_shared<ipnlocal::vkaState>(
      ipnlocal::vkaState{.profile = "p", .authority = *a, .storage = storage}));

  Reply log = n.Do("GET", "/localapi/v0/vka/log");
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.header.Get("Content-Type"), "application/json");
  platform::json::List<ipnstate::VeldnetLockUpdate> entries;
  ASSERT_FALSE(platform::json::Unmarshal(log.body, entries));
  // A new authority has one update, its genesis, which the log reports as a "checkpoint".
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Change, "checkpoint");
  EXPECT_EQ(entries[0].Hash, genesis.Hash().bytes());
  // The entries are decoded above, which ignores white space, so the layout is checked on the raw
  // text.
  EXPECT_NE(log.body.find("\n\t{\n\t\t\"Hash\": ["), std::string::npos) << "tab-indented";

  // A negative limit is accepted by the route and yields no entries, written as "null" rather than
  // "[]".
  Reply none = n.Do("GET", "/localapi/v0/vka/log?limit=-1");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");

  // The link carries v2 where v1 is expected. The request itself is sound, so the answer is 200
  // and the refusal stands in the decoded result.
  Reply link = n.Do("POST", "/localapi/v0/vka/verify-deeplink", R"({"URL":"veldrosin://sign-device/v2/"})");
  EXPECT_EQ(link.status, 200);
  vka::DeeplinkValidationResult got;
  ASSERT_FALSE(platform::json::Unmarshal(link.body, got));
  EXPECT_FALSE(got.IsValid);
  EXPECT_EQ(got.Error, "expected v1 deeplink version, found something else: v2");

  // Co-signing hands back the update serialised, with one more signature.
  Reply cosigned = n.Do("POST", "/localapi/v0/vka/cosign-recovery-aum", SerializedAUM());
  // This node holds no network-lock key.
  EXPECT_EQ(cosigned.status, 500);
  // With an authority in place the answer is no longer "veldnet-lock is not active": the request
  // gets further and stops at the network map, which this test does not install.
  EXPECT_EQ(cosigned.body, "missing netmap: verify that you are logged in\n");
}

// The bug report carries the lock's status (and the self node's signature)
// once the lock is enabled for this node.
TEST(VKARoutesTest, TheBugReportCarriesTheLockStatus) {
  // Made outside the set-up function because three places need the same key: the seeded profile,
  // the signature and the self node of the network map.
  const key::NodePrivate node_key = key::NewNode();
  vdtest::LocalAPINode n([&](ipnlocal::FakeNode& node) {
    ipn::Prefs p = ipnlocal::LoggedInPrefs(false);
    p.Persist->PrivateNodeKey = node_key;
    p.Persist->NetworkLockKey = key::NewVLPrivate();
    ipnlocal::SeedProfile(node.store, p);
  });
  // Sent before the authority is set. The log keeps its lines for the whole test, so the absence
  // of the record can be checked only at this point.
  Reply before = n.Do("POST", "/localapi/v0/bugreport");
  ASSERT_EQ(before.status, 200);
  EXPECT_FALSE(n.log.Has("UserBugReportVeldnetLockStatus")) << "no lock, no record";

  vka::testing::Chain chain(1);
  auto storage = std::make_shared<vka::Mem>();
  vka::AUM genesis;
  // The state lists key 0, and the node's key is signed with that same key below, so the signature
  // comes from a key the authority lists.
  auto a = vka::Authority::Create(*storage, chain.StateOf({0}), vka::KeySigner(chain.Priv(0)), &genesis);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  n.peer->SetVKA(std::make_shared<ipnlocal::vkaState>(
      ipnlocal::vkaState{.profile = "p", .authority = *a, .storage = storage}));
  veldcfg::VKASignInfo info;
  info.NodePublic = node_key.Public();
  const vka::NodeKeySignature sig = ipnlocal::signNodeKey(info, chain.Priv(0));
  const auto wire = sig.Serialize();
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = node_key.Public();
  // The network map carries the signature in serialised form, while sig is kept for the comparison
  // with the log at the end.
  self.KeySignature = platform::json::Bytes(wire.begin(), wire.end());
  nm->SelfNode = platform::json::NewView(std::move(self));
  (void)n.backend->currentNode()->SetNetMap(nm);  // the change sets are not looked at here

  Reply after = n.Do("POST", "/localapi/v0/bugreport");
  ASSERT_EQ(after.status, 200);
  // Matches only the start of the JSON record, up to "Enabled", so the remaining status fields can
  // vary.
  EXPECT_TRUE(n.log.Has("{\"UserBugReportVeldnetLockStatus\":{\"Enabled\":true,"));
  const std::string text = sig.String();
  // Compares up to the first newline of the printed signature. If there is none, find returns npos
  // and substr yields the whole text.
  EXPECT_TRUE(n.log.Has("user bugreport veldnet lock signature: " + text.substr(0, text.find('\n'))));
}

}  // namespace
}  // namespace vd::localapi
