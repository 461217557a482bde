/*
 * Checks how decoded map responses become mutations and what these do to a node record. Mutations
 * runs JSON text through the decoder and MutationsFromMapResponse, then joins the Describe text of
 * the results, so a table case can compare kinds, IDs and order in one string. Times are left out
 * of that text and have their own test, as does Apply.
 */
#include "types/netmap/nodemut.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"

namespace vd::netmap {
namespace {

using veldcfg::MapResponse;

// A short text per mutation for comparing lists.
std::string Describe(const NodeMutation& m) {
  // The kind is found by dynamic_cast, so a new mutation class needs its own branch here or it
  // shows as "?".
  int64_t id = m.NodeIDBeingMutated().v;
  if (dynamic_cast<const NodeMutationRemove*>(&m)) return platform::Sprintf("Remove(%d)", id);
  if (dynamic_cast<const NodeMutationUpsert*>(&m)) return platform::Sprintf("Upsert(%d)", id);
  if (auto* o = dynamic_cast<const NodeMutationOnline*>(&m)) return platform::Sprintf("Online(%d,%t)", id, o->Online);
  if (dynamic_cast<const NodeMutationLastSeen*>(&m)) return platform::Sprintf("LastSeen(%d)", id);
  if (auto* d = dynamic_cast<const NodeMutationDERPHome*>(&m)) {
    return platform::Sprintf("DERPHome(%d,%d)", id, d->DERPRegion);
  }
  if (auto* e = dynamic_cast<const NodeMutationEndpoints*>(&m)) {
    // Tells an absent list from an empty one, as the two have different effects on a node.
    return platform::Sprintf("Endpoints(%d,%s)", id, e->Endpoints.IsNil() ? "nil" : std::to_string(e->Endpoints.size()));
  }
  return "?";
}

// Returns "false" for a refused response and an empty string for an accepted one without
// mutations. The default time is not zero, so the clock is not consulted.
std::string Mutations(const std::string& js, platform::Time now = platform::Time::FromUnix(1000)) {
  MapResponse r;
  platform::Error err = veldcfg::DecodeMapResponse(js, r);
  EXPECT_FALSE(err) << err.Message();
  auto muts = MutationsFromMapResponse(r, now);
  if (!muts) return "false";
  std::string out;
  for (const auto& m : *muts) out += (out.empty() ? "" : " ") + Describe(*m);
  return out;
}

// The cases pin three outcomes: refusal, acceptance with nothing to do, and an ordered list. A
// single bad patch refuses its valid neighbour too, as in the disco key case, and a packet filter
// neither blocks the conversion nor adds a mutation. In the last case the input order 9, 2, 5, 1
// comes out as 1, 2, 5, 9.
TEST(NodeMutation, FromMapResponse) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"remove and online", R"({"PeersRemoved":[5],"OnlineChange":{"3":true}})", "Online(3,true) Remove(5)"},
      {"empty peers", R"({"Peers":[]})", "false"},
      {"filter is not a delta", R"({"PacketFilter":[],"OnlineChange":{"3":false}})", "Online(3,false)"},
      {"empty health", R"({"Health":[]})", "false"},
      {"self node", R"({"Node":{"ID":1}})", "false"},
      {"domain", R"({"Domain":"x"})", "false"},
      {"collect services", R"({"CollectServices":false})", "false"},
      {"disco key patch", R"({"PeersChangedPatch":[{"NodeID":1,"Online":true},{"NodeID":2,"DiscoKey":"discokey:)" +
                              std::string(64, '1') + R"("}]})",
       "false"},
      {"cap patch", R"({"PeersChangedPatch":[{"NodeID":1,"Cap":150}]})", "false"},
      {"node id 0", R"({"PeersChangedPatch":[{"NodeID":0,"Online":true}]})", "false"},
      {"null patch", R"({"PeersChangedPatch":[null]})", "false"},
      {"patch order", R"({"PeersChangedPatch":[{"NodeID":2,"DERPRegion":7,"Online":false,"Endpoints":[]}]})",
       "DERPHome(2,7) Endpoints(2,0) Online(2,false)"},
      {"only id", R"({"PeersChangedPatch":[{"NodeID":2}]})", ""},
      {"seen false", R"({"PeerSeenChange":{"4":false}})", ""},
      {"seen true", R"({"PeerSeenChange":{"4":true}})", "LastSeen(4)"},
      {"remove then upsert", R"({"PeersChanged":[{"ID":6}],"PeersRemoved":[6],"OnlineChange":{"6":true}})",
       "Remove(6) Upsert(6) Online(6,true)"},
      {"sorted by id", R"({"PeersRemoved":[9,2],"PeersChanged":[{"ID":5}],"PeerSeenChange":{"1":true}})",
       "LastSeen(1) Remove(2) Upsert(5) Remove(9)"},
  };
  // The case name is printed on failure, since the line number is the same for the whole table.
  for (const Case& c : cases) EXPECT_EQ(Mutations(c.in), c.want) << c.name;
}

TEST(NodeMutation, LastSeenTimes) {
  MapResponse r;
  ASSERT_FALSE(veldcfg::DecodeMapResponse(R"({"PeerSeenChange":{"4":true}})", r));
  auto at = MutationsFromMapResponse(r, platform::Time::FromUnix(1000));
  // The size is checked before element 0 is used below.
  ASSERT_TRUE(at && at->size() == 1);
  veldcfg::Node n;
  (*at)[0]->Apply(n);
  ASSERT_TRUE(n.LastSeen);
  EXPECT_TRUE(n.LastSeen->Equal(platform::Time::FromUnix(1000)));

  // Taken before the call, so that a time stamped during it cannot be earlier. The node still
  // holds 1000 from the first half, which would fail the last check if Apply did not overwrite it.
  platform::Time before = platform::Time::Now();
  auto now = MutationsFromMapResponse(r, platform::Time());
  ASSERT_TRUE(now && now->size() == 1);
  (*now)[0]->Apply(n);
  EXPECT_FALSE(n.LastSeen->Before(before)) << "a zero receipt time means now";
}

TEST(NodeMutation, Apply) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(3);
  n.Endpoints = {platform::net::MustParseAddrPort("192.0.2.1:1")};
  n.HomeDERP = 1;
  // An independent copy to compare with after the two mutations that must leave the record alone.
  veldcfg::Node before = n.Clone();
  NodeMutationRemove(n.ID).Apply(n);
  // The upsert carries a blank node: if it were applied, the ID, endpoints and relay set above
  // would be lost.
  NodeMutationUpsert(json::NewView(veldcfg::Node{})).Apply(n);
  EXPECT_TRUE(n.Equal(before));

  // A default list is absent, and applying it removes the endpoint set above.
  NodeMutationEndpoints(n.ID, {}).Apply(n);
  EXPECT_TRUE(n.Endpoints.IsNil());
  // The empty list must arrive as present, not collapse into the absent state the previous step
  // left.
  NodeMutationEndpoints(n.ID, json::List<platform::net::AddrPort>::Empty()).Apply(n);
  EXPECT_FALSE(n.Endpoints.IsNil());
  NodeMutationDERPHome(n.ID, 9).Apply(n);
  EXPECT_EQ(n.HomeDERP, 9);
  NodeMutationOnline(n.ID, false).Apply(n);
  // Offline is a set value holding false, so presence is checked before the value is read.
  ASSERT_TRUE(n.Online);
  EXPECT_FALSE(*n.Online);
}

}  // namespace
}  // namespace vd::netmap
