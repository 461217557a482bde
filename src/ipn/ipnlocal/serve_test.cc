/*
 * Checks how serve configurations are classified, validated, tagged, stored and made active. The
 * first tests call free functions on parsed JSON; the fixture tests drive a whole backend over a
 * store. There SetServeConfig takes an update, Stored shows the raw bytes kept for the profile,
 * ActiveJSON shows what the backend holds active, and RunServeHook gives the ports served. Stored
 * and active values can differ, because being active also takes a self node and, for foreground
 * entries, a live watch. Tests therefore call InstallNetMap before they expect anything to be
 * served.
 */
#include "ipn/ipnlocal/serve.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "ipn/store.h"
#include "platform/crypto/sha.h"
#include "platform/json/json.h"
#include "types/netmap/netmap.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/ipnlocal/watcher.h"

namespace vd::ipnlocal {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Bad text fails the
// test, but the caller still gets a configuration and runs on.
ipn::ServeConfig parse(std::string_view text) {
  ipn::ServeConfig sc;
  EXPECT_FALSE(json::Unmarshal(text, sc)) << text;
  return sc;
}

// Writes each byte as two lowercase digits, 64 characters in total, the form in which the backend
// gives its tags.
std::string sha256Hex(std::string_view s) {
  auto d = platform::crypto::Sha256::Sum(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  std::string out;
  for (uint8_t c : d) out += platform::Sprintf("%02x", c);
  return out;
}

// Pins the order in which the fields are looked at: HTTP wins over HTTPS, and HTTPS over
// TCPForward. TerminateTLS merely tells the two kinds of TCP forward apart.
TEST(ServeTypeTest, FirstMatchingFieldWins) {
  struct Case {
    const char* handler;
    std::string want;
  } cases[] = {
      {R"({"HTTPS":true,"HTTP":true})", "http"},
      {R"({"HTTPS":true,"TCPForward":"127.0.0.1:8080"})", "https"},
      {R"({"TCPForward":"127.0.0.1:8080","TerminateTLS":"nas.example.veldnet"})", "tls-terminated-tcp"},
      {R"({"TCPForward":"unix:/run/app.sock"})", "tcp"},
      {R"({})", "unknownServeType"},
  };
  for (const Case& c : cases) {
    ipn::TCPPortHandler h;
    ASSERT_FALSE(json::Unmarshal(c.handler, h));
    EXPECT_EQ(String(serveTypeFromPortHandler(h)), c.want) << c.handler;
  }
  // A number without a name of its own has to give the fallback text too.
  EXPECT_EQ(String(static_cast<serveType>(4)), "unknownServeType");
}

// Ports are compared by serve type. With 443 serving HTTPS, adding port 80 passes, but setting
// both HTTPS and HTTP on 443 is refused: that handler counts as "http", as ServeTypeTest shows,
// and "http" is not "https". Removing the configuration is accepted. Messages about a service end
// with its name.
TEST(ServeValidationTest, Messages) {
  struct Case {
    const char* existing;  // nullptr: no configuration
    const char* incoming;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"TCP":{"443":{"HTTPS":true}}})", nullptr, ""},
      {nullptr, R"({"Services":{"svc:db":{"TCP":{"5432":{"TCPForward":"127.0.0.1:5432"}},"Tun":true}}})",
       "cannot configure TUN mode in combination with TCP or web handlers for svc:db"},
      {nullptr, R"({"TCP":{"443":{"TCPForward":"127.0.0.1:1"}}})", ""},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"Foreground":{"s1":{"TCP":{"443":{"HTTPS":true}}}}})",
       "listener already exists for port 443"},
      // A nested foreground session's port counts as the session's own.
      {R"({"TCP":{"80":{"HTTP":true}}})",
       R"({"Foreground":{"s1":{"TCP":{"81":{"HTTP":true}},"Foreground":{"s2":{"TCP":{"80":{"HTTP":true}}}}}}})",
       "listener already exists for port 80"},
      // A session that already exists keeps its ports.
      {R"({"Foreground":{"s1":{"TCP":{"443":{"HTTPS":true}}}}})",
       R"({"Foreground":{"s1":{"TCP":{"443":{"HTTPS":true}}}}})", ""},
      {R"({"Foreground":{"s1":{"TCP":{"8443":{"HTTPS":true}}}}})", R"({"TCP":{"8443":{"HTTPS":true}}})",
       "foreground listener already exists for port 8443"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"TCPForward":"127.0.0.1:8443"}}})",
       R"(want to serve "tcp", but port 443 is already serving "https")"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"HTTPS":true,"HTTP":true}}})",
       R"(want to serve "http", but port 443 is already serving "https")"},
      {R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}}})", ""},
      {R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true}}}}})",
       R"({"Services":{"svc:web":{"TCP":{"443":{"TCPForward":"127.0.0.1:1"}}}}})",
       R"(want to serve "tcp", but port 443 is already serving "https" for svc:web)"},
      {R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true}}}}})", R"({"Services":{"svc:web":{"Tun":true}}})",
       "cannot turn on TUN mode with existing TCP or web handlers for svc:web"},
      {R"({"Services":{"svc:web":{"Tun":true}}})",
       R"({"Services":{"svc:web":{"Web":{"web.example.veldnet:443":{"Handlers":null}}}}})",
       "cannot add TCP or web handlers as TUN mode is enabled for svc:web"},
      // A service the existing configuration does not have is not compared.
      {R"({"Services":{"svc:a":{"Tun":true}}})", R"({"Services":{"svc:b":{"TCP":{"22":{"TCPForward":"x:22"}}}}})",
       ""},
  };
  for (const Case& c : cases) {
    // Held here so that the pointers passed below stay valid through the call; an empty optional
    // becomes nullptr, meaning no configuration.
    std::optional<ipn::ServeConfig> existing, incoming;
    if (c.existing) existing = parse(c.existing);
    if (c.incoming) incoming = parse(c.incoming);
    platform::Error err = validateServeConfigUpdate(existing ? &*existing : nullptr, incoming ? &*incoming : nullptr);
    EXPECT_EQ(err ? err.Message() : "", c.want) << (c.incoming ? c.incoming : "null");
  }
}

TEST(ServeETagTest, IsTheDigestOfTheEncoding) {
  // An invalid view encodes as "null", so even the absence of a configuration has a tag that an
  // update can be checked against.
  EXPECT_EQ(*generateServeConfigETag(ipn::ServeConfigView()), sha256Hex("null"));
  ipn::ServeConfig sc = parse(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"a:443":{"Handlers":null}}})");
  // The tag field stays out of the encoding. If it were included, storing a tag in a configuration
  // would change the tag computed from it.
  sc.ETag = "not encoded";
  EXPECT_EQ(*generateServeConfigETag(ipn::ServeConfigView(&sc)),
            sha256Hex(R"({"TCP":{"443":{"HTTPS":true}},"Web":{"a:443":{"Handlers":null}}})"));
}

// Starts a backend with a seeded profile but no net map, so each test decides when serving becomes
// possible.
class ServeBackendTest : public BackendTest {
 protected:
  void SetUp() override { SetUpWith(LoggedInPrefs(true)); }
  // Split from SetUp so that a derived fixture can seed other preferences, which must be in the
  // store before Make.
  void SetUpWith(const ipn::Prefs& p) {
    registerServeHooks();
    SeedProfile(node.store, p);
    Make();
    // The ID is part of the store key, so tests can read and write the stored value behind the
    // backend's back.
    profileID = peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
    ASSERT_FALSE(profileID.empty());
  }
  // A self node with nothing but an ID is enough here. Without it SetServeConfig fails with
  // "netMap is nil" and no stored configuration becomes active.
  void InstallNetMap() {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self;
    self.ID = veldcfg::NodeID(1);
    nm->SelfNode = json::NewView(std::move(self));
    b->currentNode()->SetNetMap(nm);
  }
  platform::Result<std::string> Stored() { return node.store->ReadState(ipn::ServeConfigKey(profileID)); }
  // Gives "null" when no configuration is active and "{}" when an empty one is; the tests rely on
  // that difference.
  std::string ActiveJSON() {
    auto got = b->ServeConfigETag();
    EXPECT_TRUE(got.ok());
    return got->first.valid() ? json::Marshal(*got->first.get()) : "null";
  }

  std::string profileID;
};

// Walks one profile through a series of updates, each resting on the state the last one left.
// After every refusal the stored bytes are read again to show that they did not change.
TEST_F(ServeBackendTest, UpdatesAreStoredTaggedAndChecked) {
  const ipn::ServeConfig first = parse(R"({"TCP":{"443":{"HTTPS":true}}})");
  platform::Error err = b->SetServeConfig(&first, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "netMap is nil");
  EXPECT_FALSE(Stored().ok());

  InstallNetMap();
  auto none = b->ServeConfigETag();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->first.valid());
  // The tag from the last read goes along with the update, which is accepted because nothing was
  // stored in between.
  ASSERT_FALSE(b->SetServeConfig(&first, none->second));
  EXPECT_EQ(*Stored(), R"({"TCP":{"443":{"HTTPS":true}}})");
  EXPECT_EQ(ActiveJSON(), *Stored());
  // The stored bytes are the same encoding that the tag is computed from, so hashing them gives
  // the tag.
  EXPECT_EQ(b->ServeConfigETag()->second, sha256Hex(*Stored()));

  // The tag of "no configuration" is stale now: nothing changes.
  const ipn::ServeConfig second = parse(R"({"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}}})");
  err = b->SetServeConfig(&second, none->second);
  // Callers recognise a lost race by this error value; the text is checked separately.
  EXPECT_TRUE(platform::Is(err, ErrETagMismatch));
  EXPECT_EQ(err.Message(), "etag mismatch");
  EXPECT_EQ(*Stored(), R"({"TCP":{"443":{"HTTPS":true}}})");

  // A refused validation stores nothing either.
  const ipn::ServeConfig clash = parse(R"({"TCP":{"443":{"TCPForward":"127.0.0.1:1"}}})");
  // Port 443 serves HTTPS, so turning it into a TCP forward is refused as a change of type.
  EXPECT_TRUE(b->SetServeConfig(&clash, ""));
  EXPECT_EQ(*Stored(), R"({"TCP":{"443":{"HTTPS":true}}})");

  ASSERT_FALSE(b->SetServeConfig(&second, b->ServeConfigETag()->second));
  // Map members are written in the order of their key text.
  EXPECT_EQ(ActiveJSON(), R"({"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}}})");
  // The ports come back in numeric order, 80 before 443, whereas the JSON above has "443" first,
  // since its keys compare as text.
  EXPECT_EQ(peer->RunServeHook(), (std::vector<uint16_t>{80, 443}));

  // Storing no configuration reads back as an empty one, serving nothing.
  ASSERT_FALSE(b->SetServeConfig(nullptr, ""));
  EXPECT_EQ(*Stored(), "null");
  EXPECT_EQ(ActiveJSON(), "{}");
  EXPECT_TRUE(peer->RunServeHook().empty());
}

TEST_F(ServeBackendTest, ACorruptStoredValueIsLoggedOnceAndStaysInactive) {
  InstallNetMap();
  // Written straight to the store, since SetServeConfig takes a parsed configuration and could not
  // produce this cut-off JSON.
  ASSERT_FALSE(node.store->WriteState(ipn::ServeConfigKey(profileID), "{\"TCP\":"));
  EXPECT_TRUE(peer->RunServeHook().empty());
  // The second run meets the same bytes, so the single log line expected next shows that a bad
  // value is not reported on every run.
  EXPECT_TRUE(peer->RunServeHook().empty());
  EXPECT_EQ(log.Count("invalid ServeConfig \"_serve/" + profileID + "\" in StateStore: "), 1);
  EXPECT_EQ(ActiveJSON(), "null");

  // New bytes are read again: a stored foreground session without a live
  // watch stays stored but is not active.
  ASSERT_FALSE(node.store->WriteState(ipn::ServeConfigKey(profileID),
                                      R"({"TCP":{"22":{"TCPForward":"127.0.0.1:22"}},)"
                                      R"("Foreground":{"gone":{"TCP":{"8080":{"HTTP":true}}}}})"));
  // Port 8080 belongs to the session "gone", which no watch in this test holds, so the background
  // port alone is served.
  EXPECT_EQ(peer->RunServeHook(), (std::vector<uint16_t>{22}));
  EXPECT_EQ(ActiveJSON(), R"({"TCP":{"22":{"TCPForward":"127.0.0.1:22"}}})");
  EXPECT_TRUE(Stored()->find("gone") != std::string::npos);
  // The log still has the one line from the corrupt value: the new bytes were read without
  // complaint.
  EXPECT_EQ(log.Count("invalid ServeConfig"), 1);
}

TEST_F(ServeBackendTest, NothingIsActiveWithoutASelfNode) {
  ASSERT_FALSE(node.store->WriteState(ipn::ServeConfigKey(profileID), R"({"TCP":{"443":{"HTTPS":true}}})"));
  EXPECT_TRUE(peer->RunServeHook().empty());
  EXPECT_EQ(ActiveJSON(), "null");
  // The stored bytes stay the same from here on. The configuration must become active because the
  // self node arrived, so the backend may not wait for new bytes before it looks again.
  InstallNetMap();
  EXPECT_EQ(peer->RunServeHook(), (std::vector<uint16_t>{443}));
}

// A foreground configuration lives as long as its watch: active while the
// watch runs, its watch ended when an update drops it, and removed from the
// stored value when its watch ends.
TEST_F(ServeBackendTest, AForegroundConfigLivesAsLongAsItsWatch) {
  InstallNetMap();
  Watcher dropped(*b, ipn::NotifyInitialState);
  Watcher ending(*b, ipn::NotifyInitialState);
  // The first notification carries the session ID, which the test needs as a key under Foreground.
  ASSERT_TRUE(dropped.WaitCount(1));
  ASSERT_TRUE(ending.WaitCount(1));
  const std::string a = dropped.Got()[0].SessionID, c = ending.Got()[0].SessionID;
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(c.empty());

  const std::string both = R"({"Foreground":{")" + a + R"(":{"TCP":{"8080":{"HTTP":true}}},")" + c +
                           R"(":{"TCP":{"9090":{"HTTP":true}}}}})";
  const ipn::ServeConfig sc = parse(both);
  ASSERT_FALSE(b->SetServeConfig(&sc, ""));
  std::vector<uint16_t> ports = peer->RunServeHook();
  // Sorted so that the check does not depend on which session's ports are listed first.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint16_t>{8080, 9090}));
  EXPECT_FALSE(dropped.Ended());

  // An update without a's entry ends a's watch; its end finds nothing more
  // to remove.
  const ipn::ServeConfig only_c = parse(R"({"Foreground":{")" + c + R"(":{"TCP":{"9090":{"HTTP":true}}}}})");
  ASSERT_FALSE(b->SetServeConfig(&only_c, ""));
  ASSERT_TRUE(dropped.WaitEnded());
  // Dropping one session must leave the watch of the other running, along with its port 9090.
  EXPECT_FALSE(ending.Ended());
  EXPECT_EQ(peer->RunServeHook(), (std::vector<uint16_t>{9090}));

  // c's watch ends by its caller: its entry leaves the stored value too.
  ending.Cancel();
  ASSERT_TRUE(ending.WaitEnded());
  // Polled, because the entry may leave the store a little after the watch is seen to end. The ok
  // check comes first, as a failed read has no value to compare.
  EXPECT_TRUE(vdtest::WaitUntil([&] { return Stored().ok() && *Stored() == R"({})"; })) << *Stored();
  EXPECT_EQ(ActiveJSON(), "{}");
  EXPECT_TRUE(peer->RunServeHook().empty());
}

// Seeds the profile with shields up before the backend is made, so that the setting holds from the
// start.
class ServeShieldsUpTest : public ServeBackendTest {
 protected:
  void SetUp() override {
    ipn::Prefs p = LoggedInPrefs(true);
    p.ShieldsUp = true;
    SetUpWith(p);
  }
};

TEST_F(ServeShieldsUpTest, PublicIngressIsRefused) {
  // Installed so that the refusal comes from shields-up; without a net map the update would fail
  // earlier with another message.
  InstallNetMap();
  // The public ingress entry sits inside a foreground session, which shows that the check looks
  // there as well as at the top level.
  const ipn::ServeConfig sc = parse(R"({"Foreground":{"s":{"AllowDevivi":{"a:443":true}}}})");
  platform::Error err = b->SetServeConfig(&sc, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Unable to turn on Devivi while shields-up is enabled");
  EXPECT_FALSE(Stored().ok());
}

}  // namespace
}  // namespace vd::ipnlocal
