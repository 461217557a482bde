// What watchers are told of a batch of peer mutations.

#include "ipn/ipnlocal/delta.h"

#include <gtest/gtest.h>

#include "platform/log/bug.h"

namespace vd::ipnlocal {
namespace {

namespace json = platform::json;
using platform::net::AddrPortFrom;
using platform::net::MustParseAddr;

// A kind of mutation the conversion does not know.
class unknownMutation final : public netmap::NodeMutation {
 public:
  void Apply(veldcfg::Node&) const override {}
  // The fixed ID is never turned into a record, since the conversion gives up on the type.
  veldcfg::NodeID NodeIDBeingMutated() const override { return veldcfg::NodeID(2); }
};

// Interleaves patches for nodes 3 and 2, so the test fails if records are made per mutation or
// sorted by ID.
TEST(DeltaNotifyTest, PatchesFoldIntoOneRecordPerNode) {
  const platform::Time seen = platform::Time::FromUnix(1700000000);
  const json::List<platform::net::AddrPort> eps{AddrPortFrom(MustParseAddr("192.0.2.1"), 41641)};
  auto got = ipnBusPeerChangedPatchFromNodeMutations({
      std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(3), 1),
      std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(2), true),
      std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(3), 2),
      std::make_shared<netmap::NodeMutationEndpoints>(veldcfg::NodeID(3), eps),
      std::make_shared<netmap::NodeMutationLastSeen>(veldcfg::NodeID(2), seen),
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(4)),
  });
  ASSERT_TRUE(got);
  // Six mutations give two records: three patches fold into node 3, two into node 2, and the
  // removal of node 4 yields none.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0]->NodeID, veldcfg::NodeID(3));
  // Node 3 was patched to region 1 and then 2; the later value overwrites the earlier one.
  EXPECT_EQ((*got)[0]->DERPRegion, 2);
  EXPECT_EQ((*got)[0]->Endpoints, eps);
  EXPECT_EQ((*got)[1]->NodeID, veldcfg::NodeID(2));
  EXPECT_EQ((*got)[1]->Online, std::optional<bool>(true));
  EXPECT_EQ((*got)[1]->LastSeen, std::optional<platform::Time>(seen));
  EXPECT_FALSE(ipnBusPeerChangedPatchFromNodeMutations({std::make_shared<unknownMutation>()}));
}

// Goes through a quiet batch, one with only whole-node changes, one with patches, and one whose
// conversion fails.
TEST(DeltaNotifyTest, WhatEachBatchTellsWatchers) {
  veldcfg::Node added;
  added.ID = veldcfg::NodeID(8);
  added.Name = "new.";
  const auto upsert = std::make_shared<netmap::NodeMutationUpsert>(json::NewView(added));
  const auto remove = std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2));
  const auto home = std::make_shared<netmap::NodeMutationDERPHome>(veldcfg::NodeID(3), 1);
  const auto endpoints = std::make_shared<netmap::NodeMutationEndpoints>(veldcfg::NodeID(3), json::List<platform::net::AddrPort>());
  const auto online = std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(3), false);

  EXPECT_FALSE(deltaNotify({home, endpoints}, logger::DiscardLogf())) << "endpoint and relay patches stay quiet";

  auto n = deltaNotify({remove, upsert}, logger::DiscardLogf());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->PeersRemoved.vec(), std::vector<veldcfg::NodeID>{veldcfg::NodeID(2)});
  ASSERT_EQ(n->PeersChanged.size(), 1u);
  EXPECT_EQ(n->PeersChanged[0]->Name, "new.");
  // The conversion succeeds with an empty list here, because it skips removals and upserts, so the
  // field is left unset.
  EXPECT_TRUE(n->PeerChangedPatch.empty());

  n = deltaNotify({home, online}, logger::DiscardLogf());
  ASSERT_TRUE(n);
  ASSERT_EQ(n->PeerChangedPatch.size(), 1u);
  EXPECT_EQ(n->PeerChangedPatch[0]->Online, std::optional<bool>(false));
  // The relay patch that was quiet next to an endpoint patch is now delivered, because the online
  // patch makes the whole batch worthy.
  EXPECT_EQ(n->PeerChangedPatch[0]->DERPRegion, 1);

  std::vector<std::string> lines;
  // Declared before the call so that it is in force when deltaNotify reports the bug.
  platform::log::ExpectBugs expect_bugs;  // a mutation kind only the filter knows
  // The online mutation makes the batch worthy; the unknown one then fails the conversion.
  n = deltaNotify({online, std::make_shared<unknownMutation>()},
                  logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_TRUE(n);
  // The online patch converted first is lost as well, since a failed conversion returns no partial
  // list.
  EXPECT_TRUE(n->PeerChangedPatch.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[unexpected] got mutations worthy of telling IPN bus but failed to convert to peer changes"});
}

}  // namespace
}  // namespace vd::ipnlocal
