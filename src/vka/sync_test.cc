// Sync offers over both stores: the offer an authority builds, the text form
// both ways, and the updates returned as missing for heads that agree, lag
// on our chain, sit on a losing branch, or share nothing with ours.
#include "vka/sync.h"

#include <gtest/gtest.h>

#include "vka/authority.h"
#include "vka/chain_fixture.h"

namespace vd::vka {
namespace {

using testing::Chain;
using testing::Stores;

// Reduces a list to hashes in the same order, so two lists compare equal when they hold the same
// AUMs at the same positions.
std::vector<AUMHash> HashesOf(const std::vector<AUM>& aums) {
  std::vector<AUMHash> out;
  for (const AUM& a : aums) out.push_back(a.Hash());
  return out;
}

// The bool parameter goes to stores.Make and picks the store kind; false runs under the suffix Mem
// and true under FS.
class SyncTest : public ::testing::TestWithParam<bool> {
 protected:
  SyncTest() : store(stores.Make(GetParam())) {}

  // Commits the AUMs to the current store and opens an authority over it. It returns a value, so
  // it can't use ASSERT macros, which need a void function; on failure it records the error and
  // hands back a default Authority.
  Authority Open(const std::vector<AUM>& aums) {
    EXPECT_FALSE(store->CommitVerifiedAUMs(aums));
    platform::Result<Authority> a = Authority::Open(*store);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : Authority();
  }

  // Must stay declared before store: members are built in declaration order, and the constructor
  // calls stores.Make to fill store.
  Stores stores;
  std::unique_ptr<CompactableChonk> store;
  Chain chain{2};
};

// Ancestors are expected newest first: the checkpoints from the head back, then the genesis. For
// g, n1, cp, n2 that is cp, g, with the plain n1 and n2 left out; a head that is itself a
// checkpoint comes first.
TEST_P(SyncTest, OwnOffer) {
  const AUM g = chain.Genesis();
  const AUM n1 = chain.NoOp(g);
  const AUM cp = chain.Checkpoint(n1, {0, 1});
  const AUM n2 = chain.NoOp(cp);
  const AUM cp2 = chain.Checkpoint(n2, {0, 1});
  struct Row {
    std::string name;
    std::vector<AUM> aums;
    AUMHash head;
    std::vector<AUMHash> ancestors;
  };
  const Row rows[] = {
      {"only a genesis", {g}, g.Hash(), {g.Hash()}},
      {"a checkpoint on the way", {g, n1, cp, n2}, n2.Hash(), {cp.Hash(), g.Hash()}},
      {"a checkpoint as head", {g, n1, cp, n2, cp2}, cp2.Hash(), {cp2.Hash(), cp.Hash(), g.Hash()}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Replaces the fixture's store for each row, so that a row doesn't build on AUMs committed for
    // the one before.
    store = stores.Make(GetParam());
    const Authority a = Open(r.aums);
    platform::Result<SyncOffer> offer = a.SyncOffer(*store);
    ASSERT_TRUE(offer.ok()) << offer.error().Message();
    EXPECT_EQ(offer->Head, r.head);
    EXPECT_EQ(offer->Ancestors, r.ancestors);

    // Text form both ways.
    const SyncOfferText text = FromSyncOffer(*offer);
    EXPECT_EQ(text.head, r.head.String());
    platform::Result<SyncOffer> back = ToSyncOffer(text.head, text.ancestors);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, *offer);
  }
}

TEST(SyncOfferText, MalformedTexts) {
  const std::string good = AUMHash().String();
  platform::Result<SyncOffer> head = ToSyncOffer("nope", {good});
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(head.error().Message().starts_with("head.UnmarshalText: ")) << head.error().Message();
  // Entries 1 and 2 are both malformed. The error must name index 1, the first bad entry counting
  // from zero.
  platform::Result<SyncOffer> second = ToSyncOffer(good, {good, "AAAA", "also bad"});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Message().starts_with("ancestor[1].UnmarshalText: ")) << second.error().Message();
}

TEST_P(SyncTest, MissingAUMs) {
  // g - n1 - n2 - cp - n3 - n4 - n5 - n6 is our chain; lost hangs off cp
  // with less weight than n3 (signed by both keys).
  const AUM g = chain.Genesis();
  const AUM n1 = chain.NoOp(g);
  const AUM n2 = chain.NoOp(n1);
  const AUM cp = chain.Checkpoint(n2, {0, 1});
  const AUM n3 = chain.NoOp(cp, {0, 1});
  const AUM n4 = chain.NoOp(n3);
  const AUM n5 = chain.NoOp(n4);
  const AUM n6 = chain.NoOp(n5);
  const AUM lost = chain.NoOp(cp, {0}, 7);
  const Authority a = Open({g, n1, n2, cp, n3, n4, n5, n6, lost});
  // The rows depend on n3 having won the fork at cp; with lost as head, the expected lists would
  // not hold.
  ASSERT_EQ(a.Head(), n6.Hash());
  // Neither this AUM nor its genesis is committed, so our store can't resolve the hash.
  const AUMHash stranger = chain.NoOp(chain.Genesis({1})).Hash();

  struct Row {
    std::string name;
    SyncOffer theirs;
    std::vector<AUM> want;
    std::string err;
  };
  // Each successful row wants what follows the meeting point on our chain, oldest first and
  // without the meeting point itself. An offer with head n2 thus gets cp, n3, n4, n5, n6.
  const Row rows[] = {
      {"equal heads", {n6.Hash(), {cp.Hash(), g.Hash()}}, {}, ""},
      {"their head is our head's parent", {n5.Hash(), {g.Hash()}}, {n6}, ""},
      {"five behind on our chain", {n1.Hash(), {g.Hash()}}, {n2, cp, n3, n4, n5, n6}, ""},
      {"four behind, past a checkpoint", {n2.Hash(), {g.Hash()}}, {cp, n3, n4, n5, n6}, ""},
      {"an unknown head over our genesis", {stranger, {stranger, g.Hash()}}, {n1, n2, cp, n3, n4, n5, n6}, ""},
      {"a head on the losing branch meets at the shared checkpoint",
       {lost.Hash(), {cp.Hash(), g.Hash()}},
       {n3, n4, n5, n6},
       ""},
      {"nothing in common", {stranger, {stranger}}, {}, "intersection: no intersection"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    platform::Result<std::vector<AUM>> got = a.MissingAUMs(*store, r.theirs);
    // A non-empty err marks a row that must fail; its want list is not looked at.
    if (!r.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), r.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(HashesOf(*got), HashesOf(r.want));
  }
}

// Calls computeSyncIntersection directly, because the list from MissingAUMs doesn't show which
// kind of intersection was found.
TEST_P(SyncTest, IntersectionKinds) {
  const AUM g = chain.Genesis();
  const AUM n1 = chain.NoOp(g);
  const AUM n2 = chain.NoOp(n1);
  const Authority a = Open({g, n1, n2});
  const SyncOffer ours = *a.SyncOffer(*store);

  platform::Result<intersection> same = computeSyncIntersection(*store, ours, ours);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->upToDate);
  EXPECT_EQ(same->headIntersection, n2.Hash());

  // Our offer lists g but not n1, so their head has to be recognised as part of our stored chain.
  platform::Result<intersection> behind = computeSyncIntersection(*store, ours, {n1.Hash(), {g.Hash()}});
  ASSERT_TRUE(behind.ok());
  EXPECT_FALSE(behind->upToDate);
  EXPECT_EQ(behind->headIntersection, n1.Hash());
  EXPECT_FALSE(behind->zodaIntersection.has_value());

  const AUMHash unknown = chain.NoOp(n2, {0}, 9).Hash();  // never stored
  // The head can't be resolved here, so the match has to come from the ancestors and is reported
  // in zodaIntersection instead of headIntersection.
  platform::Result<intersection> ahead = computeSyncIntersection(*store, ours, {unknown, {g.Hash()}});
  ASSERT_TRUE(ahead.ok());
  EXPECT_FALSE(ahead->headIntersection.has_value());
  EXPECT_EQ(ahead->zodaIntersection, g.Hash());

  // Here the bare ErrNoIntersection is expected, while MissingAUMs returns it with the prefix
  // "intersection: ".
  platform::Result<intersection> none = computeSyncIntersection(*store, ours, {unknown, {unknown}});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error() == ErrNoIntersection);
}

INSTANTIATE_TEST_SUITE_P(Stores, SyncTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FS" : "Mem"; });

}  // namespace
}  // namespace vd::vka
