// The control client against the test control server: login, logout, the
// map stream and its changes, end to end over the Noise channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/controlclient/auto.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/registration.h"
#include "control/controlclient/ping.h"
#include "control/controlclient/sign.h"
#include "control/controlclient/testing.h"
#include "envknob/envknob.h"
#include "platform/json/json.h"
#include "util/zstdframe/zstdframe.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::controlclient {
namespace {

using platform::Error;
using platform::Second;
using testing::NodeOptions;
using vdtest::WaitUntil;

// One node: its observer, dial-plan holder and control client.
struct TestNode {
  // The client holds a raw pointer to this observer, and members are destroyed in reverse order,
  // so obs has to stay above client. A node must also stay where it was built: a copy or move
  // would leave the client reporting to the old address.
  testing::Observer obs;
  std::shared_ptr<testing::DialPlanner> plans = std::make_shared<testing::DialPlanner>();
  testing::Lines lines;
  std::unique_ptr<Auto> client;

  // Builds the node without logging it in, so a test can first set rate limits or take baselines
  // and then call Login itself.
  TestNode(testcontrol::Control& control, const std::string& name, const std::string& auth_key,
           std::shared_ptr<const vdtime::Clock> clock = nullptr, uint64_t decode_limit = 0,
           const std::function<void(Options&)>& edit = nullptr) {
    Options o = NodeOptions(control.URL(), name);
    o.AuthKey = auth_key;
    o.TestOnlyMapDecodeLimit = decode_limit;
    o.Observer = &obs;
    o.DialPlan = plans;
    o.Logf = lines.logf();
    o.Clock = std::move(clock);
    // The hook runs after all the defaults, so it can replace any of them. The death test swaps
    // Logf this way, and from then on that node's lines collects nothing from the client.
    if (edit) edit(o);
    auto c = Auto::New(o);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    client = std::move(*c);
  }
  // The client is stopped here while every member is still alive; the observer, the plan holder
  // and the log lines go only after this body returns.
  ~TestNode() { client->Shutdown(); }
  persist::PersistView Persist() { return client->Direct().GetPersist(); }
  // With no valid persisted state this gives the zero key, so callers can test IsZero() both
  // before a login and after a logout.
  key::NodePublic NodeKey() {
    auto p = Persist();
    return p.valid() ? p.get()->PublicNodeKey() : key::NodePublic();
  }
  bool LoggedInAndMapped() {
    return WaitUntil([&] {
      // Looks through all the statuses the observer returns, not just the last, so a later status
      // doesn't hide a login. LoggedIn and NetMap must be set in the same status; two separate
      // ones don't count.
      for (const Status& s : obs.Statuses()) {
        if (s.LoggedIn && s.NetMap) return true;
      }
      return false;
    });
  }
};

// The streaming map requests control has had.
size_t Polls(testcontrol::Control& control) {
  size_t n = 0;
  // Stream is a bool and adds 0 or 1, so map requests that are not streaming leave the count
  // alone. Tests compare two counts to learn whether the client has polled again.
  for (const veldcfg::MapRequest& r : control.MapRequests()) n += r.Stream;
  return n;
}

// How many back-off steps the map routine has logged, and the delay of the
// last one (as logged: whole milliseconds, truncated).
struct MapBackoffs {
  size_t count = 0;
  platform::Duration last;
};
// The delay is read from the log text: everything up to the end of the marker is skipped and atoll
// stops at the first character that is no digit, so a marker followed by "37" and more text gives
// 37 ms.
MapBackoffs MapBackoffsOf(testing::Lines& lines) {
  const std::string marker = "mapRoutine: [v1] backoff: ";
  std::vector<std::string> all = lines.With(marker);
  // Without a matching line the count is 0 and the delay stays zero; callers therefore wait on the
  // count before they use last.
  MapBackoffs b{all.size(), {}};
  if (!all.empty()) {
    const std::string& l = all.back();
    b.last = platform::Millisecond * std::atoll(l.c_str() + l.find(marker) + marker.size());
  }
  return b;
}

// Googletest makes a new fixture object for each test, so every test has its own control server
// with one user and one reusable way in, the key "key-alice".
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = control_.AddUser("alice");
    control_.AddAuthKey("key-alice", alice_);
    // An Error converts to true when something failed, hence ASSERT_FALSE for success, here and
    // throughout. A fatal failure in SetUp keeps the test body from running at all.
    ASSERT_FALSE(control_.Start());
  }
  // The nodes are locals of the test body, so their destructors have shut the clients down before
  // the server closes.
  void TearDown() override { control_.Close(); }

  testcontrol::Control control_;
  veldcfg::UserID alice_;
};

TEST_F(ControlTest, AuthKeyLoginPersistsTheNodeKey) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  const key::NodePublic k = a.NodeKey();
  ASSERT_FALSE(k.IsZero());
  auto node = control_.NodeByKey(k);
  ASSERT_TRUE(node);
  EXPECT_EQ(a.Persist().get()->UserProfile.LoginName, "alice@example.com");
  auto nm = a.obs.View();
  ASSERT_TRUE(nm->SelfNode.valid());
  EXPECT_EQ(nm->SelfNode.get()->ID, node->ID);
  EXPECT_EQ(nm->NodeKey, k);
  // The self node's stable ID reaches the persisted state.
  ASSERT_TRUE(WaitUntil([&] { return a.Persist().get()->NodeID.v == node->StableID.v; }));
  // The request carried the key and none of the signing fields.
  auto regs = control_.RegisterRequests();
  // A login by auth key takes a single register request; the interactive login below needs a
  // second one as its follow-up.
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_TRUE(regs[0].Auth);
  EXPECT_EQ(regs[0].Auth->AuthKey, "key-alice");
  EXPECT_FALSE(regs[0].Timestamp);
  EXPECT_TRUE(regs[0].Signature.empty());
  EXPECT_EQ(regs[0].Version, 152);
}

TEST_F(ControlTest, InteractiveLoginReportsItsURLAndCompletes) {
  // The empty auth key is what makes control answer with a URL to visit instead of registering the
  // node straight away.
  TestNode a(control_, "a", "");
  a.client->Login(LoginInteractive);
  auto waited = a.obs.WaitStatus([](const Status& s) { return !s.URL.empty(); });
  ASSERT_TRUE(waited);
  const Status url = *waited;
  EXPECT_FALSE(url.LoggedIn);
  EXPECT_TRUE(url.URL.starts_with(control_.URL() + "/a/")) << url.URL;
  ASSERT_EQ(control_.PendingLogins(), (std::vector<std::string>{url.URL}));
  // At this point the node is not logged in and its pending login waits for the user, the second
  // of the two cases in which this is true.
  EXPECT_TRUE(a.client->AuthCantContinue());
  // The follow-up waits at the server until the user completes the login.
  ASSERT_TRUE(WaitUntil([&] { return control_.RegisterRequests().size() == 2; }));
  EXPECT_EQ(control_.RegisterRequests()[1].Followup, url.URL);
  ASSERT_TRUE(control_.CompleteLogin(url.URL, alice_));
  ASSERT_TRUE(a.LoggedInAndMapped());
  EXPECT_TRUE(control_.NodeByKey(a.NodeKey()));
  // Both requests must carry one key: the first obtained the URL and the second waited on it. Had
  // the client made a new key in between, the user would have approved a key the node no longer
  // uses.
  EXPECT_EQ(control_.RegisterRequests()[1].NodeKey, control_.RegisterRequests()[0].NodeKey)
      << "the key waiting for the login is the one registered";
}

TEST_F(ControlTest, LogoutEmptiesTheState) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  // The key has to be read before the logout, which empties the persisted state; afterwards
  // NodeKey() gives only the zero key.
  const key::NodePublic k = a.NodeKey();
  ASSERT_FALSE(a.client->Logout(platform::Background()));
  EXPECT_TRUE(a.NodeKey().IsZero());
  EXPECT_FALSE(control_.NodeByKey(k)) << "control logged the node out";
  auto regs = control_.RegisterRequests();
  EXPECT_EQ(regs.back().NodeKey, k);
  // A logout travels as one more register request for the same key, with an expiry far in the
  // past: anything before 1000 seconds after the Unix epoch passes.
  EXPECT_TRUE(regs.back().Expiry.Before(platform::Time::FromUnix(1000)));
  // The logged-out status must be a clean one. Checking only LoggedIn would also accept a failed
  // login or one that still waits at a URL.
  EXPECT_TRUE(a.obs.WaitStatus([](const Status& s) { return !s.LoggedIn && !s.Err && s.URL.empty() && !s.NetMap; }));
}

TEST_F(ControlTest, PeersComeChangeAndGo) {
  TestNode a(control_, "a", "key-alice"), b(control_, "b", "key-alice");
  a.client->Login(LoginDefault);
  b.client->Login(LoginDefault);
  ASSERT_TRUE(a.obs.WaitPeers({"b"}));
  ASSERT_TRUE(b.obs.WaitPeers({"a"}));

  // A third node reaches both as a new peer.
  TestNode c(control_, "c", "key-alice");
  c.client->Login(LoginDefault);
  ASSERT_TRUE(a.obs.WaitPeers({"b", "c"}));
  ASSERT_TRUE(b.obs.WaitPeers({"a", "c"}));
  ASSERT_TRUE(c.obs.WaitPeers({"a", "b"}));

  // A peer that changes only its endpoints reaches the others as a delta.
  const int full_before = a.obs.FullMaps();
  const size_t deltas_before = a.obs.Deltas().size();
  veldcfg::Endpoint ep;
  ep.Addr = platform::net::MustParseAddrPort("198.51.100.7:41641");
  ep.Type = veldcfg::EndpointType::EndpointSTUN;
  b.client->UpdateEndpoints({ep});
  ASSERT_TRUE(WaitUntil([&] {
    auto v = a.obs.View();
    for (const auto& p : v->Peers) {
      // Requiring exactly one endpoint, equal to the new one, shows that the update replaced the
      // peer's list and did not add to it.
      if (p.get()->Hostinfo.get()->Hostname == "b" && p.get()->Endpoints.size() == 1 &&
          p.get()->Endpoints[0] == ep.Addr) {
        return true;
      }
    }
    return false;
  }));
  auto deltas = a.obs.Deltas();
  ASSERT_GT(deltas.size(), deltas_before);
  // The cast gives null for any other kind of mutation, so the first entry of the latest delta has
  // to be an endpoint change. A full map that happened to carry the endpoint would satisfy the
  // wait above but not these checks.
  EXPECT_NE(dynamic_cast<const netmap::NodeMutationEndpoints*>(deltas.back().at(0).get()), nullptr);
  EXPECT_EQ(a.obs.FullMaps(), full_before) << "no full map for an endpoint change";

  // A node that leaves is gone from the others' maps.
  ASSERT_FALSE(c.client->Logout(platform::Background()));
  ASSERT_TRUE(a.obs.WaitPeers({"b"}));
  ASSERT_TRUE(b.obs.WaitPeers({"a"}));
}

TEST_F(ControlTest, RelayMapDialPlanAndSelfNodeFromControl) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  veldcfg::DERPMap dm;
  auto region = std::make_shared<veldcfg::DERPRegion>();
  region->RegionID = 901;
  region->RegionCode = "test";
  region->Nodes = platform::json::List<std::shared_ptr<veldcfg::DERPNode>>::Empty();
  dm.Regions[901] = region;
  control_.SetDERPMap(dm);
  ASSERT_TRUE(WaitUntil([&] {
    auto v = a.obs.View();
    // The whole list of region IDs is compared, so region 901 must be the only one left: the map
    // from control takes the place of whatever the node had before.
    return v->DERPMap && v->DERPMap->RegionIDs() == std::vector<veldcfg::DERPRegionID>{901};
  }));

  // A dial plan goes to the backend's holder.
  veldcfg::MapResponse plan;
  plan.ControlDialPlan = std::make_shared<veldcfg::ControlDialPlan>();
  veldcfg::ControlIPCandidate cand;
  cand.IP = platform::net::MustParseAddr("127.0.0.1");
  cand.DialTimeoutSec = 3;
  plan.ControlDialPlan->Candidates.push_back(cand);
  control_.SendToNode(a.NodeKey(), plan);
  // a.plans is the same object that went into the options as DialPlan, so the test sees the plan
  // through the interface the client stores it in.
  ASSERT_TRUE(WaitUntil([&] { return a.plans->Load() != nullptr; }));
  EXPECT_EQ(a.plans->Load()->Candidates.at(0).IP, cand.IP);

  // Authorization is checked as true first; otherwise the wait for false below could pass without
  // control's change having reached the node.
  EXPECT_TRUE(a.obs.View()->SelfNode.get()->MachineAuthorized);
  control_.SetMachineAuthorized(a.NodeKey(), false);
  ASSERT_TRUE(WaitUntil([&] { return !a.obs.View()->SelfNode.get()->MachineAuthorized; }));
}

TEST_F(ControlTest, RemovedNodeGetsTheNodeRemovedError) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  control_.RemoveNode(a.NodeKey());
  // Is() looks through the wrapped errors for ErrNodeRemoved, while the text below pins the whole
  // chain: the poll's prefix, the fixed error and control's 404 answer.
  auto s = a.obs.WaitStatus([](const Status& s) { return platform::Is(s.Err, ErrNodeRemoved); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Err.Message(), "PollNetMap: node removed from veldnet: initial fetch failed 404: node not found");
}

TEST_F(ControlTest, ExpiredKeyIsRotated) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  const key::NodePublic old = a.NodeKey();
  // The ID is looked up under the old key now, because it is the yardstick for the rest of the
  // test: however often the key changes, control must keep the same node ID.
  const veldcfg::NodeID id = control_.NodeByKey(old)->ID;
  control_.MarkKeyExpired(old);
  a.client->Login(LoginDefault);
  // The key must be both non-zero and different. Testing only for a difference would also accept a
  // moment with no persisted key, as the zero key differs from the old one too.
  ASSERT_TRUE(WaitUntil([&] { return !a.NodeKey().IsZero() && !(a.NodeKey() == old); }));
  auto node = control_.NodeByKey(a.NodeKey());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->ID, id) << "the same node with a new key";
  auto regs = control_.RegisterRequests();
  // At least three requests are expected: the first login, the second login still under the old
  // key, and the retry that brings a new key and names the old one in OldNodeKey. Reading from the
  // end makes extra earlier requests harmless.
  ASSERT_GE(regs.size(), 3u);
  EXPECT_EQ(regs[regs.size() - 2].NodeKey, old);
  EXPECT_EQ(regs.back().OldNodeKey, old);
  EXPECT_EQ(a.Persist().get()->OldPrivateNodeKey.Public(), old);

  // A key expiry that control sets and that has passed makes the next login
  // ask for a new key itself.
  const key::NodePublic second = a.NodeKey();
  control_.SetKeyExpiry(second, platform::Time::Now().Add(-platform::Minute));
  // The node must have heard of the expiry through its map before it logs in again, since this
  // half of the test is about the client deciding by itself that the key is too old.
  ASSERT_TRUE(WaitUntil([&] { return !a.obs.View()->SelfNode.get()->KeyExpiry.IsZero(); }));
  a.client->Login(LoginDefault);
  ASSERT_TRUE(WaitUntil([&] { return !(a.NodeKey() == second); }));
  // The count spans the whole test with its two rotations, and only one of them may log this line:
  // the first was set off by control's answer to the old key, not by an expiry the client knew.
  EXPECT_EQ(a.lines.Count("Old key expired -> regen=true"), 1u);
  EXPECT_EQ(control_.NodeByKey(a.NodeKey())->ID, id);
}

TEST_F(ControlTest, KeepAlivesKeepThePollAndAreNotMaps) {
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  const Metrics& m = metrics();
  // metrics() takes no node, so its counters are not this client's alone. Tests read the value
  // first and check only the difference.
  const int64_t before = m.map_response_keepalive->Value();
  const int maps = a.obs.FullMaps();
  control_.SendKeepAlive();
  control_.SendKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return m.map_response_keepalive->Value() == before + 2; }));
  // By now both keep-alives have been counted, so an unchanged number of full maps means they were
  // handled and not that they are still on their way.
  EXPECT_EQ(a.obs.FullMaps(), maps);
  EXPECT_TRUE(WaitUntil([&] { return control_.OpenPolls(a.NodeKey()) == 1; })) << "one poll, open";
}

TEST_F(ControlTest, RateLimitedLoginWaitsRetryAfter) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  TestNode a(control_, "a", "key-alice", clock);
  // The limit is set before Login so that the very first register request runs into it. The
  // refused request is recorded as well, which is why the test ends with two.
  control_.RateLimit("/machine/register", 1, "20");
  a.client->Login(LoginDefault);
  auto s = a.obs.WaitStatus([](const Status& s) { return bool(s.Err); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Err.Message(), "node registration rate limited; will retry after 20s");
  ASSERT_TRUE(WaitUntil([&] { return a.lines.Count("authRoutine: rate limited: slow down (retry after 20s)") == 1; }));
  // The timer has to exist before the clock moves. Advancing too early would leave a timer armed
  // afterwards to count its 20 seconds from the new time, and with nobody moving the fake clock
  // again the login would never come.
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > 0; }));
  clock->Advance(20 * Second);
  ASSERT_TRUE(a.LoggedInAndMapped());
  EXPECT_EQ(control_.RegisterRequests().size(), 2u);
}

// A server that answers the first map and then sends a frame the node
// cannot read ends the poll as a failed poll: the next poll waits out the
// whole back-off, which grows from one such poll to the next.
TEST_F(ControlTest, BadFrameAfterTheFirstMapWaitsOutTheBackoff) {
  using platform::Millisecond;
  auto clock = std::make_shared<vdtest::FakeClock>();
  TestNode a(control_, "a", "key-alice", clock);
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'z', 's', 't', 'd'};
  // The message framing is valid and only its content is not, so the stream reader gets as far as
  // decompression and the poll fails there, as the "zstd: " text checked at the end shows.
  const std::string bad = testcontrol::MapStreamMessage(garbage);
  // The steps are 10 ms times the square of the failure's number: 10, 40, 90 and 160. Each new
  // poll delivers a good first map before it fails, so the growth also shows that such a map does
  // not reset the back-off.
  const platform::Duration bases[] = {10 * Millisecond, 40 * Millisecond, 90 * Millisecond, 160 * Millisecond};
  for (size_t k = 0; k < std::size(bases); ++k) {
    SCOPED_TRACE(k + 1);
    const size_t polls = Polls(control_);
    const int maps = a.obs.FullMaps();
    control_.SendRawToNode(a.NodeKey(), bad);
    MapBackoffs b;
    // The assignment inside the predicate leaves the last snapshot in b, so the delay used below
    // belongs to the line that was waited for.
    ASSERT_TRUE(WaitUntil([&] { return (b = MapBackoffsOf(a.lines)).count == k + 1; }));
    // The delay is spread from half to one and a half times its step. For the 40 ms step a logged
    // 19 to 59 passes; the extra millisecond at the low end allows for the truncation in the log.
    EXPECT_GE(b.last + Millisecond, bases[k] / 2);
    EXPECT_LT(b.last, bases[k] * 3 / 2);
    // The fake clock stands still until the test moves it, so a second poll seen here could not
    // have waited for its timer.
    EXPECT_EQ(Polls(control_), polls) << "polled again before the back-off";
    // The step is logged just before its timer is armed.
    ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > 0; }));
    // One millisecond is added because the log truncates: a delay of 37.6 ms is logged as 37, and
    // advancing by 37 would stop just short of the timer.
    clock->Advance(b.last + Millisecond);
    // The next poll comes, with its first map.
    ASSERT_TRUE(WaitUntil([&] { return Polls(control_) == polls + 1 && a.obs.FullMaps() > maps; }));
  }
  auto failed = a.obs.WaitStatus([](const Status& s) { return s.Err.Message().starts_with("PollNetMap: zstd: "); });
  EXPECT_TRUE(failed) << "the failed polls are reported";
}

// A decompression bomb (a frame of unknown size that decodes to twice the
// limit) costs the node no more memory than the limit: the output is set
// aside once, not grown by copies. The limit's error fails the poll, and
// the next poll waits out the back-off.
TEST_F(ControlTest, DecompressionBombCostsNoMoreThanTheLimit) {
  using platform::Millisecond;
  // 64 MiB, handed to the client as its decode limit. It is far below the 128 MiB the bomb decodes
  // to, yet large enough to stand out from the ordinary memory use of the process.
  constexpr uint64_t kLimit = 64 << 20;
  auto clock = std::make_shared<vdtest::FakeClock>();
  TestNode a(control_, "a", "key-alice", clock, kLimit);
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  std::vector<uint8_t> bomb;
  {
    auto [enc, put_back] = zstdframe::GetStreamingEncoder();
    const std::vector<uint8_t> zeros(1 << 20, 0);
    // The zeros are 1 MiB a time, so the loop runs 2 * 64 = 128 times and 128 MiB go in. Writing
    // them as a stream is what leaves the frame without a stated size, so the decoder can't refuse
    // it from its header.
    for (uint64_t i = 0; i < 2 * kLimit / zeros.size(); ++i) enc->Write(zeros, bomb);
    enc->Close(bomb);
    put_back();
  }
  // The compressed bomb must stay under 64 KiB; then carrying it through control and the channel
  // adds next to nothing to the growth measured below.
  ASSERT_LT(bomb.size(), 64u << 10);
  const std::string message = testcontrol::MapStreamMessage(bomb);
  const size_t polls = Polls(control_);

  const pid_t self = getpid();
  // Control and node share this process, so the peak is reset only once the bomb and its message
  // are built. Resetting earlier would charge the test's own buffers to the node.
  ASSERT_TRUE(vdtest::ResetPeakResident(self));
  const long before = vdtest::PeakResidentKiB(self);
  control_.SendRawToNode(a.NodeKey(), message);
  MapBackoffs b;
  ASSERT_TRUE(WaitUntil([&] { return (b = MapBackoffsOf(a.lines)).count == 1; }));
  const double grew = static_cast<double>(vdtest::PeakResidentKiB(self) - before) * 1024;
  // Sanitizers keep shadow memory beside what the heap writes.
  const double bound = 1.2 * static_cast<double>(kLimit) * vdtest::kMemoryPerWrittenByte;
  EXPECT_LT(grew, bound) << "the peak grew by " << grew / (1 << 20) << " MiB";
  EXPECT_EQ(Polls(control_), polls) << "polled again before the back-off";

  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > 0; }));
  clock->Advance(b.last + Millisecond);
  auto failed = a.obs.WaitStatus([](const Status& s) { return platform::Is(s.Err, zstdframe::ErrSizeLimit); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Err.Message(), "PollNetMap: decompressed size exceeds configured limit");
  ASSERT_TRUE(WaitUntil([&] { return Polls(control_) == polls + 1; }));
}

// The test control server grants the routes a node advertises, at login
// and when a light update changes them; peers see them in the node's
// allowed IPs and primary routes.
TEST_F(ControlTest, AdvertisedRoutesAreGranted) {
  auto router = [](const std::vector<std::string>& routes) {
    auto hi = std::make_shared<veldcfg::Hostinfo>();
    hi->Hostname = "router";
    hi->BackendLogID = "log-router";
    for (const auto& r : routes) hi->rare.mut().RoutableIPs.push_back(platform::net::MustParsePrefix(r));
    return hi;
  };
  // The hook replaces the node's whole Hostinfo, so the route is already in the register request
  // and needs no later update. The lambda is used only inside the constructor, so capturing by
  // reference is enough.
  TestNode r(control_, "router", "key-alice", nullptr, 0, [&](Options& o) { o.Hostinfo = router({"10.1.0.0/24"}); });
  TestNode b(control_, "b", "key-alice");
  r.client->Login(LoginDefault);
  ASSERT_TRUE(r.LoggedInAndMapped());
  b.client->Login(LoginDefault);
  ASSERT_TRUE(b.LoggedInAndMapped());
  // Flattens what the viewer knows of the router into one string: allowed IPs, each followed by a
  // space, a bar, then the primary routes, each preceded by one. A viewer without a map, or
  // without this peer, gives an empty string, so the waits simply go on.
  auto routesOf = [&](TestNode& viewer) {
    std::string out;
    auto nm = viewer.obs.View();
    if (!nm) return out;
    for (const auto& p : nm->Peers) {
      if (p.get()->Hostinfo.get() && p.get()->Hostinfo.get()->Hostname == "router") {
        for (const auto& a : p.get()->AllowedIPs) out += a.String() + " ";
        out += "|";
        for (const auto& a : p.get()->PrimaryRoutes) out += " " + a.String();
      }
    }
    return out;
  };
  // The node's own address leads its allowed IPs, but control picks it, so the expected text is
  // put together from control's record.
  const std::string addr = control_.NodeByKey(r.NodeKey())->Addresses[0].String();
  ASSERT_TRUE(WaitUntil([&] { return routesOf(b) == addr + " 10.1.0.0/24 | 10.1.0.0/24"; })) << routesOf(b);
  // A light update with other routes.
  const auto next = router({"10.1.0.0/24", "192.168.7.0/24"});
  // SetHostinfo takes a plain pointer that must not be null; next is a named variable so that the
  // object behind it lives until the end of the test.
  r.client->SetHostinfo(next.get());
  EXPECT_TRUE(WaitUntil([&] {
    return routesOf(b) == addr + " 10.1.0.0/24 192.168.7.0/24 | 10.1.0.0/24 192.168.7.0/24";
  })) << routesOf(b);
}

// ---- Register requests signed with a device certificate

TEST_F(ControlTest, ADeviceCertificateSignsTheRegisterRequest) {
  const std::string openssl = vdtest::FindTool("openssl");
  vdtest::TestCA ca("Managed Devices CA");
  const vdtest::Issued leaf = ca.Issue({}, {.common_name = "device-1", .key = vdtest::TestCA::KeyKind::kRSA2048});
  vdtest::TempDir dir("signed");
  std::filesystem::create_directory(dir.Path("MY"));
  // Certificate and key go into one PEM file in a directory named MY. The CertStore hook below
  // turns the store name the client asks for into a directory of that name under dir.
  dir.WriteFile("MY/device-1.pem", leaf.cert_pem + leaf.key_pem);
  struct Case {
    std::string subject;
    bool signs;
  };
  for (const Case& c : {Case{"CN=device-1", true}, Case{"CN=device-2", false}}) {
    SCOPED_TRACE(c.subject);
    key::MachinePublic machine;
    TestNode a(control_, "a", "key-alice", nullptr, 0, [&](Options& o) {
      // The machine key is generated by the options, so its public half is picked up here; the
      // digest that is recomputed further down depends on it.
      machine = o.GetMachinePrivateKey()->Public();
      o.PolicyClient =
          std::make_shared<testing::StringPolicy>(std::map<std::string, std::string>{{"MachineCertificateSubject", c.subject}});
      o.CertStore = [&](std::string_view name) { return certstore::OpenPEMDirStore(dir.Path(std::string(name))); };
    });
    // Both cases use the same control server, so this count is the index of the first register
    // request that belongs to the current case.
    const size_t before = control_.RegisterRequests().size();
    a.client->Login(LoginDefault);
    ASSERT_TRUE(a.LoggedInAndMapped()) << "signed or not, the node logs in";
    const veldcfg::RegisterRequest req = control_.RegisterRequests().at(before);
    if (!c.signs) {
      EXPECT_EQ(req.SignatureType, veldcfg::SignatureNone);
      EXPECT_FALSE(req.Timestamp);
      EXPECT_TRUE(req.DeviceCert.empty());
      EXPECT_TRUE(req.Signature.empty());
      // A subject that matches no certificate costs only the signature: the reason is logged once
      // and the request goes out with all its signing fields empty.
      EXPECT_EQ(a.lines.Count("RegisterReq sign error: signRegisterRequest: find identity: no matching certificate"), 1u);
      continue;
    }
    ASSERT_EQ(req.SignatureType, veldcfg::SignatureV2);
    ASSERT_TRUE(req.Timestamp);
    EXPECT_EQ(req.Timestamp->UnixNano() % 1'000'000'000, 0) << "whole seconds";
    const std::string cert(req.DeviceCert.begin(), req.DeviceCert.end());
    auto chain = platform::tls::Certificate::FromPEM(leaf.cert_pem, leaf.key_pem);
    ASSERT_TRUE(chain.ok());
    // The field holds the two certificates of the chain, index 0 first, joined with nothing
    // between them. The digest below takes this same string, so order and content both matter.
    EXPECT_EQ(cert, chain->Chain()[0] + chain->Chain()[1]);
    EXPECT_EQ(a.lines.Count("RegisterReq sign error"), 0u);
    // Without an openssl tool on the machine the fields above are still checked, and only the
    // verification by an independent program is left out.
    if (openssl.empty()) continue;
    // The digest is rebuilt from the timestamp and certificate that control received, together
    // with the server URL, control's legacy key and the machine key. If the client signed over any
    // other value, the signature doesn't verify.
    auto digest = HashRegisterRequest(veldcfg::SignatureV2, *req.Timestamp, control_.URL(), cert,
                                      control_.server().LegacyKey(), machine);
    ASSERT_TRUE(digest.ok());
    dir.WriteFile("digest.bin", std::string(digest->begin(), digest->end()));
    dir.WriteFile("sig.bin", std::string(req.Signature.begin(), req.Signature.end()));
    dir.WriteFile("leaf.pem", leaf.cert_pem);
    // pkeyutl takes the digest as it is and does not hash the input again. The options have to
    // match the signature exactly: RSA-PSS over SHA-256 with a 32-byte salt.
    const vdtest::ToolResult v = vdtest::RunTool(
        {openssl, "pkeyutl", "-verify", "-certin", "-inkey", dir.Path("leaf.pem"), "-in", dir.Path("digest.bin"),
         "-sigfile", dir.Path("sig.bin"), "-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
         "rsa_pss_saltlen:32"});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  }
}

// ---- The backend's other requests over the Noise channel

// A Direct client at control; logged in with auth_key when one is given.
std::unique_ptr<Direct> NewDirectAt(testcontrol::Control& control, const std::string& auth_key, testing::Lines& lines,
                                    Error* login_err = nullptr) {
  Options o = NodeOptions(control.URL(), "direct");
  o.AuthKey = auth_key;
  o.Logf = lines.logf();
  auto d = Direct::NewDirect(o);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  if (!d.ok()) return nullptr;
  // An empty key means no login attempt at all, which gives a client that has never talked to
  // control. A failed login still returns the client and is reported only through login_err.
  if (!auth_key.empty()) {
    auto url = (*d)->TryLogin(platform::Background(), LoginDefault);
    if (login_err) *login_err = url.ok() ? Error() : url.error();
  }
  return std::move(*d);
}

TEST_F(ControlTest, SetDNSPublishesTheRecordAndCountsItsFailures) {
  // Two spaces, 150 times a, 150 times b and a newline. The expected error has 150 a and 50 b, so
  // the body is trimmed before it is cut to 200 characters; cutting first would leave only 48 b.
  const std::string longBody = "  " + std::string(150, 'a') + std::string(150, 'b') + "\n";
  struct Case {
    std::string name;
    int status;  // 0: control's own answer
    std::string body;
    std::string error;      // the whole text, or its start when decodes is set
    bool decodes = false;   // the error is the answer's decoding failure
  };
  const std::vector<Case> cases = {
      {"recorded and answered", 0, "", ""},
      {"a refusal quotes at most 200 characters of its body", 500, longBody,
       "set-dns response: 500 Internal Server Error, " + std::string(150, 'a') + std::string(50, 'b')},
      {"an answer that is not JSON", 200, "not json", "set-dns-response: ", true},
  };
  testing::Lines lines;
  auto d = NewDirectAt(control_, "key-alice", lines);
  ASSERT_TRUE(d);
  const key::NodePublic k = d->GetPersist().get()->PublicNodeKey();
  const Metrics& m = metrics();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned answer replaces control's own for the next request to this path. Control still
    // records the request, as the count checked at the end of the loop shows.
    if (c.status) control_.AnswerNext("/machine/set-dns", c.status, c.body);
    const int64_t calls = m.setdns->Value(), errors = m.setdns_error->Value();
    const size_t got = control_.SetDNSRequests().size();
    veldcfg::SetDNSRequest req;
    req.NodeKey = k;
    req.Name = "_acme-challenge.direct.test.veldnet";
    req.Type = "TXT";
    req.Value = "token-" + c.name;
    Error err = d->SetDNS(platform::Background(), req);
    if (c.decodes) {
      ASSERT_TRUE(err);
      ASSERT_TRUE(err.Message().starts_with(c.error)) << err.Message();
      // The decoder's own wording is not pinned here. Whatever follows the prefix must be
      // non-empty and must turn up again, word for word, in exactly one log line.
      const std::string why = err.Message().substr(c.error.size());
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(lines.Count("error decoding SetDNSResponse: " + why), 1u);
    } else {
      EXPECT_EQ(err ? err.Message() : "", c.error);
    }
    EXPECT_EQ(m.setdns->Value(), calls + 1);
    // Each call counts once in setdns, and a failure counts in setdns_error as well, whether
    // control refused or its answer could not be decoded.
    EXPECT_EQ(m.setdns_error->Value(), errors + (c.error.empty() ? 0 : 1));
    const auto reqs = control_.SetDNSRequests();
    ASSERT_EQ(reqs.size(), got + 1);
    EXPECT_EQ(reqs.back().Version, 152) << "set by the client, not the caller";
    EXPECT_EQ(reqs.back().NodeKey, k);
    EXPECT_EQ(reqs.back().Name, req.Name);
    EXPECT_EQ(reqs.back().Type, "TXT");
    EXPECT_EQ(reqs.back().Value, req.Value);
  }
}

TEST_F(ControlTest, SetDeviceAttrsTable) {
  veldcfg::AttrUpdate update;
  update["color"] = platform::json::Value("blue");
  testing::Lines lines;
  // Never logged in: control's Noise key is not known yet.
  auto fresh = NewDirectAt(control_, "", lines);
  // Logged in with a key control refuses: control's keys are known, no
  // node key is.
  Error refused;
  // The login is expected to fail, but it gets far enough to learn control's keys. That separates
  // this client from fresh: it passes the Noise check and stops at the missing node key.
  auto unregistered = NewDirectAt(control_, "bogus", lines, &refused);
  ASSERT_EQ(refused.Message(), "invalid auth key");
  auto registered = NewDirectAt(control_, "key-alice", lines);
  ASSERT_TRUE(fresh && unregistered && registered);

  struct Case {
    std::string name;
    Direct* d;
    int status;  // 0: control's own answer
    std::string body;
    std::string error;
    const Error* is = nullptr;  // the fixed error it is
    bool sent = true;           // control heard the request
  };
  const std::vector<Case> cases = {
      {"no noise client", fresh.get(), 0, "", "no noise client: zero serverNoiseKey", &errNoNoiseClient, false},
      {"no node key", unregistered.get(), 0, "", "no node key", &errNoNodeKey, false},
      {"a refusal carries its whole body", registered.get(), 403, "not yours to change\n",
       "HTTP error from control plane: 403 Forbidden: not yours to change\n"},
      {"recorded and answered", registered.get(), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) control_.AnswerNext("/machine/set-device-attr", c.status, c.body);
    const size_t got = control_.DeviceAttrRequests().size();
    Error err = c.d->SetDeviceAttrs(platform::Background(), update);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    if (c.is) {
      EXPECT_TRUE(platform::Is(err, *c.is));
      // The two local failures must also be found as a retryable apiResponseError, so a caller can
      // tell that trying again after a login may work.
      const auto* api = platform::As<apiResponseError>(err);
      ASSERT_NE(api, nullptr);
      EXPECT_TRUE(api->retryable());
    }
    const auto reqs = control_.DeviceAttrRequests();
    // The failures for want of a key happen before anything is sent, so control's list must not
    // grow; a refusal by control does count as a request it heard.
    ASSERT_EQ(reqs.size(), got + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(reqs.back().Version, 152);
      EXPECT_EQ(reqs.back().NodeKey, c.d->GetPersist().get()->PublicNodeKey());
      EXPECT_EQ(platform::json::Marshal(reqs.back().Update), R"({"color":"blue"})");
    }
  }
}

TEST_F(ControlTest, DoNoiseRequestSendsTheCallersOwnRequest) {
  testing::Lines lines;
  auto fresh = NewDirectAt(control_, "", lines);
  auto req = platform::http::NewRequest("GET", control_.PingURL("own", true));
  ASSERT_TRUE(req.ok());
  // This call fails before anything is sent, so the same request can be used again below, and
  // control ends up with exactly one answer for "own".
  auto early = fresh->DoNoiseRequest(platform::Background(), *req);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "zero serverNoiseKey");

  auto d = NewDirectAt(control_, "key-alice", lines);
  ASSERT_TRUE(d);
  auto resp = d->DoNoiseRequest(platform::Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  (void)resp->body->Close();
  const auto got = control_.PingAnswers("own");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_TRUE(got[0].noise);
}

// ---- Control's pings and debug directives

// Answers every ping with a latency of 1 ms, reporting the type it was
// asked for as the node's name.
class EchoPinger final : public Pinger {
 public:
  // Returning typ as the node name lets a test tie each result to the ping that made it; mixed-up
  // results would show a name that differs from their type.
  platform::Result<ipnstate::PingResult> Ping(const platform::Context&, platform::net::Addr ip, const std::string& typ,
                                             int) override {
    ipnstate::PingResult r;
    r.IP = ip.String();
    r.NodeName = typ;
    r.LatencySeconds = 0.001;
    return r;
  }
};

// With types left empty the node answers with a plain HEAD request to the URL and runs no ping at
// all, as the repeated-URL test checks.
std::shared_ptr<veldcfg::PingRequest> PingTo(std::string url, std::string types = "") {
  auto pr = std::make_shared<veldcfg::PingRequest>();
  pr->URL = std::move(url);
  pr->Types = std::move(types);
  pr->IP = platform::net::MustParseAddr("100.64.0.77");
  return pr;
}

// A ping whose URL control repeats (in a keep-alive, and again in the next
// poll) is answered once; a new URL is answered again.
TEST_F(ControlTest, APingURLRepeatedAcrossPollsIsAnsweredOnce) {
  using platform::Millisecond;
  auto clock = std::make_shared<vdtest::FakeClock>();
  TestNode a(control_, "a", "key-alice", clock);
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  const key::NodePublic k = a.NodeKey();
  const Metrics& m = metrics();
  const int64_t started = m.map_response_ping->Value();

  veldcfg::MapResponse ping;
  ping.PingRequest = PingTo(control_.PingURL("once", false));
  control_.SendToNode(k, ping);
  ASSERT_TRUE(WaitUntil([&] { return control_.PingAnswers("once").size() == 1; }));
  EXPECT_EQ(control_.PingAnswers("once")[0].method, "HEAD");
  EXPECT_FALSE(control_.PingAnswers("once")[0].noise);
  veldcfg::MapResponse keepAlive;
  keepAlive.KeepAlive = true;
  keepAlive.PingRequest = ping.PingRequest;
  control_.SendToNode(k, keepAlive);

  // The poll fails; after the back-off the next one hears the same ping.
  const size_t polls = Polls(control_);
  const int maps = a.obs.FullMaps();
  const std::vector<uint8_t> garbage = {'n', 'o', 'p', 'e'};
  control_.SendRawToNode(k, testcontrol::MapStreamMessage(garbage));
  MapBackoffs b;
  ASSERT_TRUE(WaitUntil([&] { return (b = MapBackoffsOf(a.lines)).count == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() > 0; }));
  clock->Advance(b.last + Millisecond);
  // Its first map says control has it among the node's polls (the failed
  // one lingers there until control next writes to it).
  ASSERT_TRUE(WaitUntil([&] { return Polls(control_) == polls + 1 && a.obs.FullMaps() > maps; }));
  // The same URL now goes out for the third time, on a new poll. The list of answered URLs
  // therefore has to outlive the poll that first carried it.
  control_.SendToNode(k, ping);
  veldcfg::MapResponse later;
  later.PingRequest = PingTo(control_.PingURL("later", false));
  control_.SendToNode(k, later);
  ASSERT_TRUE(WaitUntil([&] { return control_.PingAnswers("later").size() == 1; }));
  // The stream is read in order: the repeats were judged before "later".
  EXPECT_EQ(m.map_response_ping->Value(), started + 2);
  EXPECT_EQ(control_.PingAnswers("once").size(), 1u);
}

TEST_F(ControlTest, ICMPAndDiscoPostTwoResults) {
  TestNode a(control_, "a", "key-alice", nullptr, 0,
             [](Options& o) { o.Pinger = std::make_shared<EchoPinger>(); });
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  veldcfg::MapResponse r;
  r.PingRequest = PingTo(control_.PingURL("pair", true), "ICMP,disco");
  r.PingRequest->URLIsNoise = true;
  control_.SendToNode(a.NodeKey(), r);
  // The one request with two types leads to two separate posts. Their order is not relied on,
  // which is why the types are gathered in a set.
  ASSERT_TRUE(WaitUntil([&] { return control_.PingAnswers("pair").size() == 2; }));
  std::set<std::string> types;
  for (const auto& ans : control_.PingAnswers("pair")) {
    EXPECT_EQ(ans.method, "POST");
    EXPECT_TRUE(ans.noise) << "URLIsNoise: over the Noise channel";
    veldcfg::PingResponse res;
    ASSERT_FALSE(platform::json::Unmarshal(ans.body, res)) << ans.body;
    EXPECT_EQ(res.NodeName, res.Type) << "each result is its own ping's";
    EXPECT_EQ(res.IP, "100.64.0.77");
    EXPECT_EQ(res.LatencySeconds, 0.001);
    types.insert(res.Type);
  }
  EXPECT_EQ(types, (std::set<std::string>{"ICMP", "disco"}));
}

// No control-to-node feature fills the hook in this program: such a ping is
// logged and dropped, and later pings are still answered.
TEST_F(ControlTest, ControlToNodePingIsDroppedWithoutTheFeature) {
  // A precondition of the test: with the hook filled, the ping would be answered instead of
  // dropped.
  ASSERT_FALSE(HookAnswerC2NPing().IsSet());
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  veldcfg::MapResponse c2n;
  c2n.PingRequest = PingTo(control_.PingURL("c2n", false), "c2n");
  control_.SendToNode(a.NodeKey(), c2n);
  veldcfg::MapResponse head;
  head.PingRequest = PingTo(control_.PingURL("after", false));
  control_.SendToNode(a.NodeKey(), head);
  ASSERT_TRUE(WaitUntil([&] { return control_.PingAnswers("after").size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return a.lines.Count("answerPing: c2n ping to " + control_.PingURL("c2n", false) +
                         " dropped: no control-to-node support") == 1;
  }));
  EXPECT_TRUE(control_.PingAnswers("c2n").empty());
}

// A debug sleep holds up the response that carries it (and the stream) for
// as long as asked, at most five minutes; without a positive sleep the
// response applies at once.
TEST_F(ControlTest, DebugSleepHoldsItsResponse) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  TestNode a(control_, "a", "key-alice", clock);
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  struct Case {
    double seconds;
    platform::Duration sleeps;
    std::string line;
  };
  // The cap starts above five minutes: 600 s is cut to 300 s and logged as capped, 300 s passes
  // unchanged, and 0 and -1 log nothing and arm no sleep.
  const std::vector<Case> cases = {
      {600, 5 * platform::Minute, "sleeping for 5m0s, capped from server-requested 10m0s ..."},
      {300, 300 * Second, "sleeping for server-requested 5m0s ..."},
      {0, {}, ""},
      {-1, {}, ""},
  };
  veldcfg::DERPRegionID region = 900;
  auto hasRegion = [&](veldcfg::DERPRegionID id) {
    auto nm = a.obs.View();
    return nm && nm->DERPMap && nm->DERPMap->Regions.contains(id);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Every case brings a region of its own, 901 to 904, so finding it in the map can only mean
    // that this very response was applied.
    ++region;
    veldcfg::MapResponse r;
    r.Debug = std::make_shared<veldcfg::Debug>();
    r.Debug->SleepSeconds = c.seconds;
    r.DERPMap = std::make_shared<veldcfg::DERPMap>();
    auto reg = std::make_shared<veldcfg::DERPRegion>();
    reg->RegionID = region;
    reg->RegionCode = "r" + std::to_string(region);
    r.DERPMap->Regions[region] = reg;
    const size_t capLines = a.lines.Count("capped from server-requested");
    control_.SendToNode(a.NodeKey(), r);
    if (c.sleeps > platform::Duration()) {
      ASSERT_TRUE(WaitUntil([&] { return a.lines.Count(c.line) == 1; }));
      // The line comes just before the sleep's timer is armed (other timers
      // of the client may be pending too).
      ASSERT_TRUE(WaitUntil([&] { return clock->HasTimerIn(c.sleeps); }));
      // The clock stops one millisecond short, at 299.999 s in both sleeping cases, so that the
      // region can be seen to be held back; the last millisecond then releases it.
      clock->Advance(c.sleeps - platform::Millisecond);
      EXPECT_FALSE(hasRegion(region)) << "applied before the sleep ended";
      clock->Advance(platform::Millisecond);
    }
    ASSERT_TRUE(WaitUntil([&] { return hasRegion(region); }));
    EXPECT_EQ(a.lines.Count("capped from server-requested"), capLines + (c.seconds > 300 ? 1 : 0));
  }
  EXPECT_EQ(a.lines.Count("sleeping for"), 2u);
  EXPECT_TRUE(WaitUntil([&] { return control_.OpenPolls(a.NodeKey()) == 1; })) << "the poll lives on";
}

TEST_F(ControlTest, DisableLogZodaTurnsTheLogKnobOn) {
  // The knob belongs to the whole process, so it is emptied first, lest a value from the
  // environment satisfy the wait, and again at the end for the tests that follow.
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
  TestNode a(control_, "a", "key-alice");
  a.client->Login(LoginDefault);
  ASSERT_TRUE(a.LoggedInAndMapped());
  veldcfg::MapResponse r;
  r.Debug = std::make_shared<veldcfg::Debug>();
  r.Debug->DisableLogZoda = true;
  control_.SendToNode(a.NodeKey(), r);
  EXPECT_TRUE(WaitUntil([] { return envknob::String("VD_NO_LOGS_NO_SUPPORT") == "true"; }));
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
}

// The node's process ends with control's status, at once. The child of the
// death test runs control, the node and the poll by itself.
TEST(ControlDeathTest, ExitEndsTheProcessWithControlsStatus) {
  // In this style the child runs the test binary anew and does not go on from a fork, which
  // matters in a process where clients and servers have had threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    testcontrol::Control control;
    const veldcfg::UserID alice = control.AddUser("alice");
    control.AddAuthKey("key-alice", alice);
    // Returning early is how the child reports trouble: EXPECT_EXIT fails when its statement
    // returns instead of ending the process.
    if (control.Start()) return;
    TestNode a(control, "a", "key-alice", nullptr, 0, [](Options& o) {
      // The death test matches its text against the child's standard error, so the client's log is
      // sent there instead of to the node's lines.
      o.Logf = logger::Logf::FromLines([](std::string_view l) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
      });
    });
    a.client->Login(LoginDefault);
    // The directive travels on the map stream, so a poll must be open before it is sent.
    if (!WaitUntil([&] { return control.OpenPolls(a.NodeKey()) == 1; })) return;
    veldcfg::MapResponse r;
    r.Debug = std::make_shared<veldcfg::Debug>();
    r.Debug->Exit = 7;
    control.SendToNode(a.NodeKey(), r);
    (void)WaitUntil([] { return false; });  // the exit comes first
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(7), "exiting process with status 7 per controlplane");
}

}  // namespace
}  // namespace vd::controlclient
