/*
 * Feeds JSON map responses to a session and checks both the state it keeps and what it hands its
 * updater. Small builders make the JSON, and the fixture decodes each text and passes it to
 * HandleNonKeepAliveMapResponse. The recording updater shows which path a response took: a new
 * entry in full means a rebuilt map, one in deltas, filters or profiles an incremental delivery.
 * State is read back through netmap(), which works after either path. Responses within a test
 * build on one another, so their order matters.
 */
#include "control/controlclient/map_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/controlknobs/controlknobs.h"
#include "envknob/envknob.h"
#include "platform/json/json.h"
#include "vka/hash.h"
#include "vdtest/clock/fake_clock.h"

namespace vd::controlclient {
namespace {

namespace json = platform::json;
using netmap::NetworkMap;
using platform::Second;
using veldcfg::MapResponse;

// Repeats one hex digit 64 times, the text form of a 32-byte key, so a failing comparison shows at
// a glance which key it was.
std::string Key(char digit, std::string_view prefix = "nodekey:") {
  return std::string(prefix) + std::string(64, digit);
}

// One peer's record: ID id, address 100.64.0.<id>, and extra members (which
// win over the ones of the same name before them).
std::string Peer(int id, std::string_view extra = "") {
  // The user is 100 + id, so Peer(3) belongs to user 103, which the profile tests rely on. The key
  // digit is id % 10, so peers 1 and 11 would get the same key. Addresses and AllowedIPs are equal
  // here, which makes the session share one copy unless extra changes either.
  std::string js = platform::Sprintf(
      R"({"ID":%d,"StableID":"s%d","Name":"p%d.example.net.","User":%d,"Key":"%s","Addresses":["100.64.0.%d/32"],)"
      R"("AllowedIPs":["100.64.0.%d/32"],"Endpoints":["192.0.2.%d:41641"],"HomeDERP":1)",
      id, id, id, 100 + id, Key(static_cast<char>('0' + id % 10)), id, id, id);
  // The comma is added here, so extra is a bare member list without a leading one.
  if (!extra.empty()) js += std::string(",") += extra;
  return js + "}";
}

// The self node has ID 1000, user 1 and address .254, apart from the small peer IDs and the users
// from 101 on.
constexpr std::string_view kSelf =
    R"({"ID":1000,"Name":"self.example.net.","User":1,"Key":"nodekey:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("Addresses":["100.64.0.254/32"],"MachineAuthorized":true})";

// A decoding failure marks the test as failed but still returns r, since ASSERT cannot be used in
// a function that returns a value.
MapResponse Parse(std::string_view js) {
  MapResponse r;
  platform::Error err = veldcfg::DecodeMapResponse(js, r);
  EXPECT_FALSE(err) << err.Message() << " in " << js;
  return r;
}

// An updater recording what the session hands it; each optional update is
// accepted unless told otherwise.
class Recorder final : public NetmapUpdater,
                       public NetmapDeltaUpdater,
                       public PacketFilterUpdater,
                       public UserProfileUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const NetworkMap> nm) override { full.push_back(std::move(nm)); }
  // The call is recorded before the answer is given, so a refused update shows up in the lists
  // too. The session finds this interface and the two below by dynamic_cast on the updater.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>& m) override {
    deltas.push_back(m);
    return accept_delta;
  }
  bool UpdatePacketFilter(std::shared_ptr<const json::List<veldcfg::FilterRule>> rules,
                          std::shared_ptr<const std::vector<filtertype::Match>> parsed) override {
    filters.push_back({std::move(rules), std::move(parsed)});
    return accept_filter;
  }
  bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>& p) override {
    profiles.push_back(p);
    return accept_profiles;
  }

  std::vector<std::shared_ptr<const NetworkMap>> full;
  std::vector<std::vector<netmap::NodeMutationPtr>> deltas;
  std::vector<std::pair<std::shared_ptr<const json::List<veldcfg::FilterRule>>,
                        std::shared_ptr<const std::vector<filtertype::Match>>>>
      filters;
  std::vector<std::map<veldcfg::UserID, veldcfg::UserProfileView>> profiles;
  bool accept_delta = true, accept_filter = true, accept_profiles = true;
};

// A full-map-only updater.
class FullOnly final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const NetworkMap> nm) override { full.push_back(std::move(nm)); }
  std::vector<std::shared_ptr<const NetworkMap>> full;
};

// session_ is declared last on purpose: its constructor takes rec_, knobs_ and clock_, and its log
// and hook lambdas use the other members through this. They are therefore built before it and
// destroyed after it.
class MapSessionTest : public ::testing::Test {
 protected:
  MapSessionTest()
      : session_(key::NewNode(), &rec_, &knobs_,
                 {.logf = logger::Logf::FromLines([this](std::string_view l) { lines_.emplace_back(l); }),
                  .vlogf = logger::Logf::FromLines([this](std::string_view l) { lines_.emplace_back(l); }),
                  .machinePubKey = {},
                  .altClock = clock_,
                  .maxDecodedSize = kMaxDecodedMapResponse,
                  // The session's hooks ask the test's, which a test may set.
                  .onDebug =
                      [this](const platform::Context& ctx, const veldcfg::Debug& d) {
                        // Looked up at each call, because the session's options are fixed at
                        // construction while a test sets its hook later.
                        return on_debug_ ? on_debug_(ctx, d) : platform::Error();
                      },
                  .onSelfNodeChanged =
                      [this](const NetworkMap& nm) {
                        if (on_self_node_changed_) on_self_node_changed_(nm);
                      }}) {}

  // Each call decodes a new response, as handling rewrites it in place. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void Handle(std::string_view js) {
    MapResponse r = Parse(js);
    ASSERT_FALSE(session_.HandleNonKeepAliveMapResponse(platform::Background(), r));
  }
  // The peers of the current state, as "id:endpoints" texts.
  std::vector<std::string> PeerSummary() {
    std::vector<std::string> out;
    // Builds a map from the current state instead of reading rec_.full, whose last entry is out of
    // date after an incremental update. Peers come in increasing ID order, so tests can compare
    // whole vectors.
    auto nm = session_.netmap();
    for (const auto& p : nm->Peers) {
      std::string s = std::to_string(p.get()->ID.v) + ":";
      for (const auto& e : p.get()->Endpoints) s += e.String() + ";";
      out.push_back(s);
    }
    return out;
  }
  bool Logged(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<vdtest::FakeClock> clock_ = std::make_shared<vdtest::FakeClock>();
  controlknobs::Knobs knobs_;
  Recorder rec_;
  std::vector<std::string> lines_;
  std::function<platform::Error(const platform::Context&, const veldcfg::Debug&)> on_debug_;
  std::function<void(const NetworkMap&)> on_self_node_changed_;
  mapSession session_;
};

// A response with the self node and a complete, non-empty peer list, which replaces the peers
// stored before.
std::string First(std::string_view peers) {
  return std::string(R"({"Node":)") + std::string(kSelf) + R"(,"Peers":[)" + std::string(peers) + "]}";
}

TEST_F(MapSessionTest, PeerMerges) {
  Handle(First(Peer(1) + "," + Peer(2) + "," + Peer(3)));
  ASSERT_EQ(rec_.full.size(), 1u);
  EXPECT_EQ(PeerSummary(), (std::vector<std::string>{"1:192.0.2.1:41641;", "2:192.0.2.2:41641;", "3:192.0.2.3:41641;"}));

  // A present, empty Peers is not a complete list.
  Handle(R"({"Peers":[]})");
  EXPECT_EQ(PeerSummary().size(), 3u);

  // Removals, changes and patches; entries naming unknown peers are ignored.
  Handle(std::string(R"({"PeersRemoved":[2,99],"PeersChanged":[)") + Peer(4) +
         R"(],"PeersChangedPatch":[{"NodeID":3,"Endpoints":["198.51.100.3:1"]},{"NodeID":98,"DERPRegion":4}],)"
         R"("OnlineChange":{"1":true,"97":false}})");
  EXPECT_EQ(PeerSummary(),
            (std::vector<std::string>{"1:192.0.2.1:41641;", "3:198.51.100.3:1;", "4:192.0.2.4:41641;"}));

  // A complete list replaces everything.
  Handle(First(Peer(5)));
  EXPECT_EQ(PeerSummary(), (std::vector<std::string>{"5:192.0.2.5:41641;"}));
}

TEST_F(MapSessionTest, LastSeenIsTheTimeOfProcessing) {
  Handle(First(Peer(1, R"("LastSeen":"2020-01-01T00:00:00Z")") + "," + Peer(2, R"("LastSeen":"2020-01-01T00:00:00Z")")));
  // Moves the clock away from its start, so the expected LastSeen can be neither the 2020 time of
  // the record nor the time of the first response.
  clock_->Advance(90 * Second);
  Handle(R"({"PeerSeenChange":{"1":true,"2":false}})");
  auto nm = session_.netmap();
  ASSERT_EQ(nm->Peers.size(), 2u);
  ASSERT_TRUE(nm->Peers[0].get()->LastSeen);
  EXPECT_TRUE(nm->Peers[0].get()->LastSeen->Equal(clock_->Now()));
  EXPECT_FALSE(nm->Peers[1].get()->LastSeen);
  // The records handed out earlier are not changed in place.
  ASSERT_TRUE(rec_.full[0]->Peers[1].get()->LastSeen);
}

TEST_F(MapSessionTest, NodeUpgrades) {
  // The first four rows are about the home region: 7 comes from the port, a different host or a
  // port that is no number gives 0, and a HomeDERP already set beats the text. The rest are about
  // AllowedIPs: an empty list stays empty, a wider one is kept unless UnsignedPeerAPIOnly narrows
  // it. Two empty lists are equal and share, whereas null and empty are not equal.
  struct Case {
    const char* peer;
    int64_t home;
    const char* allowed;  // the AllowedIPs, as JSON
    bool shared;          // AllowedIPs and Addresses share one copy
  } cases[] = {
      {R"("DERP":"127.3.3.40:7","HomeDERP":0,"AllowedIPs":null)", 7, R"(["100.64.0.1/32"])", true},
      {R"("DERP":"127.3.3.41:7","HomeDERP":0)", 0, R"(["100.64.0.1/32"])", true},
      {R"("DERP":"127.3.3.40:x","HomeDERP":0)", 0, R"(["100.64.0.1/32"])", true},
      {R"("DERP":"127.3.3.40:7","HomeDERP":3)", 3, R"(["100.64.0.1/32"])", true},
      {R"("AllowedIPs":[],"HomeDERP":2)", 2, "[]", false},
      {R"("AllowedIPs":["100.64.0.1/32","10.0.0.0/8"])", 1, R"(["100.64.0.1/32","10.0.0.0/8"])", false},
      {R"("UnsignedPeerAPIOnly":true,"AllowedIPs":["100.64.0.1/32","10.0.0.0/8"])", 1, R"(["100.64.0.1/32"])", true},
      {R"("Addresses":[],"AllowedIPs":[])", 1, "[]", true},
      {R"("Addresses":null,"AllowedIPs":[])", 1, "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // The complete list replaces the peer of the row before, so the rows do not affect each other
    // although they use one session.
    Handle(First(Peer(1, c.peer)));
    const veldcfg::Node& p = *rec_.full.back()->Peers.at(0).get();
    EXPECT_EQ(p.HomeDERP, c.home);
    EXPECT_TRUE(p.LegacyDERPString.empty());
    EXPECT_EQ(json::Marshal(p.AllowedIPs), c.allowed);
    EXPECT_EQ(p.AllowedIPs.SharesStorage(), c.shared);
    // Sharing shows on both lists or on neither, hence the one expected value.
    EXPECT_EQ(p.Addresses.SharesStorage(), c.shared);
  }
}

TEST_F(MapSessionTest, SelfCapabilitiesAndDisplayNames) {
  // The first capability is named only by the list, the third also only by the list but known to
  // the knobs, and cap-y only by the map. All three must end up in AllCaps.
  Handle(std::string(R"({"Node":{"ID":1000,"Name":"self.example.net.","User":1,"Key":")") + Key('a') +
         R"(","Capabilities":["cap-x","disable-delta-updates"],"CapMap":{"cap-y":["1"]}},"Peers":[)" +
         Peer(1, R"("Hostinfo":{"Hostname":"Laptop"})") + "]}");
  auto nm = rec_.full.back();
  ASSERT_TRUE(nm->SelfNode.valid());
  const auto& caps = nm->SelfNode.get()->CapMap;
  ASSERT_TRUE(caps.contains("cap-x"));
  // A capability taken over from the list has an entry without values.
  EXPECT_TRUE(caps.at("cap-x").empty());
  EXPECT_TRUE(caps.contains("cap-y"));
  for (const char* c : {"cap-x", "cap-y", "disable-delta-updates"}) EXPECT_TRUE(nm->AllCaps.Contains(c)) << c;
  EXPECT_TRUE(knobs_.DisableDeltaUpdates.load()) << "the self node's capabilities set the knobs";
  // The peer's name without the network's suffix, with its host name.
  EXPECT_EQ(nm->Peers[0].get()->ComputedName, "p1");
  EXPECT_EQ(nm->Peers[0].get()->ComputedNameWithHost, "p1 (laptop)");
}

TEST_F(MapSessionTest, PacketFilterLists) {
  // A rule for port 22 with one source address; the source serves as the rule's label in the
  // checks below.
  const std::string kRule = R"([{"SrcIPs":["%s"],"DstPorts":[{"IP":"*","Ports":{"First":22,"Last":22}}]}])";
  auto rule = [&](const char* src) { return platform::Sprintf(kRule, src); };
  auto sources = [&] {
    std::vector<std::string> out;
    auto nm = session_.netmap();
    for (const auto& r : nm->PacketFilterRules) out.push_back(r.SrcIPs.at(0));
    return out;
  };
  Handle(First(Peer(1)));
  // zeta is sent ahead of alpha, so the expected order cannot come from the order of arrival.
  Handle(R"({"PacketFilter":)" + rule("100.64.0.1") + R"(,"PacketFilters":{"zeta":)" + rule("100.64.0.26") +
         R"(,"alpha":)" + rule("100.64.0.2") + "}}");
  // Named lists concatenated in byte order of their names: alpha, base, zeta.
  EXPECT_EQ(sources(), (std::vector<std::string>{"100.64.0.2", "100.64.0.1", "100.64.0.26"}));
  EXPECT_EQ(session_.netmap()->PacketFilter->size(), 3u);

  // An absent list deletes its name.
  Handle(R"({"PacketFilters":{"alpha":null}})");
  EXPECT_EQ(sources(), (std::vector<std::string>{"100.64.0.1", "100.64.0.26"}));

  // "*" with an absent list drops every list, "base" of the same response too.
  Handle(R"({"PacketFilter":)" + rule("100.64.0.9") + R"(,"PacketFilters":{"*":null,"mid":)" + rule("100.64.0.13") +
         "}}");
  EXPECT_EQ(sources(), (std::vector<std::string>{"100.64.0.13"}));

  // A rule that does not parse is logged; the rest is kept.
  Handle(R"({"PacketFilter":[{"SrcIPs":["not-an-ip"],"DstPorts":[{"IP":"*","Ports":{"First":1,"Last":1}}]}]})");
  EXPECT_TRUE(Logged("parsePacketFilter: ")) << "no parse error logged";
}

TEST_F(MapSessionTest, DisplayMessagesAndHealth) {
  auto messages = [&] {
    std::vector<std::string> out;
    auto nm = session_.netmap();
    for (const auto& [id, m] : nm->DisplayMessages) out.push_back(id + "=" + m.Text);
    return out;
  };
  Handle(std::string(R"({"Node":)") + std::string(kSelf) + R"(,"Health":["disk full"]})");
  // The ID is "health-" and the SHA-256 of the text in hex.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "health-8c96d76f620269be0f4cbc27e6cb594426729e32474260ef82eb6fc24b2cba2f=The coordination server is reporting a health issue: disk full"}));
  // Held in a variable because m refers into the map.
  auto nm = session_.netmap();
  const auto& m = nm->DisplayMessages.begin()->second;
  EXPECT_EQ(m.Title, "Coordination server reports an issue");
  EXPECT_EQ(m.Severity, "medium");

  // A stored message suppresses the health messages entirely.
  Handle(R"({"DisplayMessages":{"m1":{"Title":"T","Text":"one","Severity":"high"}}})");
  EXPECT_EQ(messages(), (std::vector<std::string>{"m1=one"}));
  // "*" with an absent message clears them; the health messages return.
  Handle(R"({"DisplayMessages":{"*":null}})");
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].starts_with("health-"));
  // An empty, present health list replaces the old one.
  Handle(R"({"Health":[]})");
  EXPECT_TRUE(messages().empty());
}

TEST_F(MapSessionTest, RelayMapCarryOver) {
  // Region 2 is null, and region 1 has one real node between two null ones. The nulls on both
  // sides check that the removal does not stop at the first.
  Handle(std::string(R"({"Node":)") + std::string(kSelf) +
         R"(,"DERPMap":{"HomeParams":{"RegionScore":{"1":2.5}},"Regions":{"1":{"RegionID":1,"Nodes":[null,{"Name":"1a"},null]},"2":null}}})");
  auto dm = session_.netmap()->DERPMap;
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->RegionIDs(), (std::vector<veldcfg::DERPRegionID>{1})) << "absent region definitions are removed";
  // A hostile map's null nodes are dropped, so the relay client never meets one.
  ASSERT_EQ(dm->Regions.at(1)->Nodes.size(), 1u);
  EXPECT_EQ(dm->Regions.at(1)->Nodes[0]->Name, "1a");

  // No Regions: the previous ones; HomeParams without RegionScore: the
  // previous scores.
  Handle(R"({"DERPMap":{"HomeParams":{}}})");
  dm = session_.netmap()->DERPMap;
  EXPECT_EQ(dm->RegionIDs(), (std::vector<veldcfg::DERPRegionID>{1}));
  ASSERT_TRUE(dm->HomeParams);
  EXPECT_EQ(dm->HomeParams->RegionScore.at(1), 2.5);
  // New regions replace the old ones.
  Handle(R"({"DERPMap":{"Regions":{"7":{"RegionID":7,"Nodes":[]}}}})");
  EXPECT_EQ(session_.netmap()->DERPMap->RegionIDs(), (std::vector<veldcfg::DERPRegionID>{7}));
}

TEST_F(MapSessionTest, IncrementalOrFull) {
  Handle(First(Peer(1) + "," + Peer(2)));
  ASSERT_EQ(rec_.full.size(), 1u);

  // A peer changed only in its endpoints travels as a patch and a delta.
  Handle(std::string(R"({"PeersChanged":[)") + Peer(2, R"("Endpoints":["203.0.113.2:9"])") + "]}");
  EXPECT_EQ(rec_.full.size(), 1u);
  ASSERT_EQ(rec_.deltas.size(), 1u);
  ASSERT_EQ(rec_.deltas[0].size(), 1u);
  auto* eps = dynamic_cast<const netmap::NodeMutationEndpoints*>(rec_.deltas[0][0].get());
  ASSERT_NE(eps, nullptr);
  EXPECT_EQ(eps->NodeIDBeingMutated().v, 2);
  EXPECT_EQ(PeerSummary()[1], "2:203.0.113.2:9;");

  // A key patch is applied but has no mutation: a full map.
  Handle(R"({"PeersChangedPatch":[{"NodeID":1,"Key":")" + Key('7') + R"("}]})");
  ASSERT_EQ(rec_.full.size(), 2u);
  EXPECT_EQ(rec_.full.back()->Peers[0].get()->Key.String(), Key('7'));

  // A refused delta falls back to a full map.
  rec_.accept_delta = false;
  Handle(R"({"OnlineChange":{"1":true}})");
  EXPECT_EQ(rec_.full.size(), 3u);
  rec_.accept_delta = true;

  // A packet filter goes to its updater; a refusal means a full map that
  // carries the filter again.
  Handle(R"({"PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]})");
  EXPECT_EQ(rec_.full.size(), 3u);
  ASSERT_EQ(rec_.filters.size(), 1u);
  EXPECT_EQ(rec_.filters[0].first->size(), 1u);
  rec_.accept_filter = false;
  // An empty list is still a filter, so it is offered to the updater; being refused, it leads to
  // the fourth full map.
  Handle(R"({"PacketFilter":[]})");
  EXPECT_EQ(rec_.full.size(), 4u);
  rec_.accept_filter = true;

  // A new peer with a known user sends that profile first.
  Handle(R"({"UserProfiles":[{"ID":103,"LoginName":"carol@example.com","DisplayName":"Carol"}]})");
  // Counted after the profile's own response, which already delivered it once. The new peer 3
  // belongs to user 103, so the stored profile must go out a second time.
  size_t before = rec_.profiles.size();
  Handle(std::string(R"({"PeersChanged":[)") + Peer(3) + "]}");
  ASSERT_EQ(rec_.profiles.size(), before + 1);
  EXPECT_TRUE(rec_.profiles.back().contains(veldcfg::UserID(103)));
  EXPECT_EQ(PeerSummary().size(), 3u);
  // The last full map is older than the profile, so an empty list shows that no map was built
  // since.
  EXPECT_EQ(rec_.full.back()->UserProfiles.size(), 0u) << "no full map for the new peer";

  // With delta updates switched off every response is a full map.
  knobs_.DisableDeltaUpdates = true;
  size_t fulls = rec_.full.size();
  Handle(R"({"OnlineChange":{"2":false}})");
  EXPECT_EQ(rec_.full.size(), fulls + 1);
}

TEST_F(MapSessionTest, IdenticalChangedPeerIsDropped) {
  Handle(First(Peer(1)));
  // Called without a merge, so all three entries are compared with the same stored peer 1 or with
  // nothing. The first differs only in ComputedName, which does not count as a change. The last
  // changes Name, which no patch carries, so it stays whole although its endpoints alone could be
  // patched.
  MapResponse r = Parse(std::string(R"({"PeersChanged":[)") + Peer(1, R"("ComputedName":"other")") + "," +
                        Peer(2) + "," + Peer(1, R"("Name":"renamed.example.net.","Endpoints":[])") + "]}");
  session_.patchifyPeersChanged(r);
  // The equal one is gone; the unknown peer and the rename stay full records.
  ASSERT_EQ(r.PeersChanged.size(), 2u);
  EXPECT_EQ(r.PeersChanged[0]->ID.v, 2);
  EXPECT_EQ(r.PeersChanged[1]->Name, "renamed.example.net.");
  EXPECT_TRUE(r.PeersChangedPatch.IsNil());

  MapResponse only_equal = Parse(std::string(R"({"PeersChanged":[)") + Peer(1) + "]}");
  session_.patchifyPeersChanged(only_equal);
  EXPECT_TRUE(only_equal.PeersChanged.IsNil()) << "nothing left: absent";
}

TEST_F(MapSessionTest, UserProfilesOfTheMap) {
  // Sharer 7 is on peer 1 only. Profile 555 belongs to nobody in the map and user 102 of peer 2
  // has no profile, so neither may appear in the result.
  Handle(std::string(R"({"Node":)") + std::string(kSelf) + R"(,"Peers":[)" + Peer(1, R"("Sharer":7)") + "," +
         Peer(2) + R"(],"UserProfiles":[{"ID":1,"LoginName":"me@example.com","DisplayName":"Me"},)"
         R"({"ID":7,"LoginName":"sharer@example.com","DisplayName":"S"},{"ID":101,"LoginName":"a","DisplayName":"A"},)"
         R"({"ID":555,"LoginName":"unused","DisplayName":"U"}]})");
  auto nm = rec_.full.back();
  std::vector<int64_t> ids;
  for (const auto& [id, p] : nm->UserProfiles) ids.push_back(id.v);
  // The self user's, the sharer's and the users' of peers; 102 has none.
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 7, 101}));
  std::string header;
  nm->PrintConciseHeader(header);
  EXPECT_EQ(header.find("netmap: self: "), 0u);
  EXPECT_NE(header.find("auth=machine-authorized u=me@example.com [100.64.0.254/32]"), std::string::npos) << header;
}

TEST_F(MapSessionTest, KeyAuthorityHeadIsParsed) {
  Handle(std::string(R"({"Node":)") + std::string(kSelf) + R"(,"VKAInfo":{"Disabled":false}})");
  EXPECT_TRUE(session_.netmap()->VKAEnabled);
  // The new VKAInfo replaces the old one whole. Its head does not parse, and that alone turns
  // VKAEnabled off.
  Handle(R"({"VKAInfo":{"Head":"ABCD"}})");
  EXPECT_FALSE(session_.netmap()->VKAEnabled);
  EXPECT_TRUE(Logged("error unmarshalling VKAHead: "));

  // A head in the hash's text form is taken.
  std::array<uint8_t, 32> raw;
  raw.fill(7);
  const vka::AUMHash head(raw);
  // The text from String() has to come back from the session's parsing as the same 32 bytes.
  Handle(R"({"VKAInfo":{"Head":")" + head.String() + R"("}})");
  EXPECT_TRUE(session_.netmap()->VKAEnabled);
  EXPECT_EQ(session_.netmap()->VKAHead, raw);
}

TEST_F(MapSessionTest, HooksAndSummary) {
  int self_changed = 0;
  on_self_node_changed_ = [&](const NetworkMap&) { ++self_changed; };
  Handle(First(Peer(1)));
  EXPECT_EQ(self_changed, 1);
  EXPECT_TRUE(Logged("[v1] new network map (periodic):\nnetmap: self: "));
  // Drops the first summary from the log, so a later "periodic" must come from a new print.
  // Refusing deltas then makes the next response a full map, which shows that the interval limits
  // that path as well.
  lines_.clear();
  rec_.accept_delta = false;
  Handle(R"({"OnlineChange":{"1":false}})");
  EXPECT_EQ(self_changed, 1) << "no self node in the response";
  EXPECT_FALSE(Logged("periodic")) << "at most one summary every 5 minutes";
  // Exactly the interval: the session skips a summary only while less than 5 minutes have passed,
  // so this one is due.
  clock_->Advance(5 * platform::Minute);
  Handle(R"({"OnlineChange":{"1":true}})");
  EXPECT_TRUE(Logged("periodic"));

  // A failing debug hook ends the handling before anything is applied.
  on_debug_ = [](const platform::Context&, const veldcfg::Debug&) { return platform::NewError("stop"); };
  // The removal of peer 1 travels with the failing debug instruction; the peer still being there
  // shows that the merge was not reached.
  MapResponse r = Parse(std::string(R"({"Debug":{"SleepSeconds":1},"PeersRemoved":[1]})"));
  EXPECT_EQ(session_.HandleNonKeepAliveMapResponse(platform::Background(), r).Message(), "stop");
  EXPECT_EQ(PeerSummary().size(), 1u);
}

TEST(MapSession, UpdaterWithoutDeltasGetsFullMaps) {
  // Implements none of the optional interfaces, so the session's dynamic_cast gives null and even
  // a plain online change needs a whole map. The null knobs check that the session also works
  // without them.
  FullOnly up;
  mapSession s(key::NewNode(), &up, nullptr);
  for (std::string js : {First(Peer(1)), std::string(R"({"OnlineChange":{"1":true}})"),
                         std::string(R"({"PeersRemoved":[1]})")}) {
    MapResponse r = Parse(js);
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(platform::Background(), r));
  }
  ASSERT_EQ(up.full.size(), 3u);
  EXPECT_TRUE(up.full.back()->Peers.empty());
}

TEST(MapSession, DebugKnobs) {
  struct Knob {
    const char* name;
    std::function<void(const NetworkMap&)> check;
  } knobs[] = {
      {"VD_DEBUG_STRIP_ENDPOINTS", [](const NetworkMap& nm) { EXPECT_TRUE(nm.Peers[0].get()->Endpoints.IsNil()); }},
      {"VD_DEBUG_STRIP_HOME_DERP", [](const NetworkMap& nm) { EXPECT_EQ(nm.Peers[0].get()->HomeDERP, 0); }},
      {"VD_DEBUG_STRIP_CAPS", [](const NetworkMap& nm) { EXPECT_TRUE(nm.SelfNode.get()->CapMap.empty()); }},
      {"VD_DEBUG_PROXY_DNS", [](const NetworkMap& nm) { EXPECT_TRUE(nm.DNS.Proxied); }},
  };
  for (const Knob& k : knobs) {
    SCOPED_TRACE(k.name);
    envknob::Setenv(k.name, "true");
    FullOnly up;
    mapSession s(key::NewNode(), &up, nullptr);
    // The self node names its capability only in the list. The session normally copies it into
    // CapMap, so an empty CapMap shows that the stripping ran before the copying.
    MapResponse r = Parse(std::string(R"({"Node":{"ID":1000,"Name":"self.example.net.","Key":")") + Key('a') +
                          R"(","Capabilities":["c"]},"Peers":[)" + Peer(1) + "]}");
    ASSERT_FALSE(s.HandleNonKeepAliveMapResponse(platform::Background(), r));
    envknob::Setenv(k.name, "");
    // Looks at the map built while the knob was on, so changing the variable before this does not
    // affect the result.
    k.check(*up.full.at(0));
  }
}

}  // namespace
}  // namespace vd::controlclient
