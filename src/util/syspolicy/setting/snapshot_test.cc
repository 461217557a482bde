/*
 * Tests snapshots from making to merging and JSON. Each test builds snapshots with Snapshot::New
 * from a few items and an optional scope or origin, then checks what the free functions make of
 * them. Bool and Str make items without error or origin, so a difference in digest or text comes
 * from what the test sets on purpose. No state is shared between the tests.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <gtest/gtest.h>

namespace vd::syspolicy::setting {
namespace {

// The second and third arguments are the error text and the origin; with neither set, the JSON of
// the item holds just its Value.
RawItem Bool(bool v) { return RawItemWith(v, std::nullopt, std::nullopt); }
RawItem Str(std::string v) { return RawItemWith(std::move(v), std::nullopt, std::nullopt); }

TEST(SnapshotTest, ItemsSummaryAndLookups) {
  ItemMap items{{"B", Bool(true)}, {"A", Str("x")}};
  auto s = Snapshot::New(items, PolicyScope::Device());
  items["C"] = Bool(false);  // the snapshot keeps its own copy
  EXPECT_EQ(s->Len(), 2u);
  auto [v, err] = s->GetErr("A");
  EXPECT_FALSE(err);
  EXPECT_EQ(std::get<std::string>(*v), "x");
  // C went into the caller's map after New had copied it, so the lookup meets an absent key.
  auto [none, not_configured] = s->GetErr("C");
  EXPECT_FALSE(none);
  EXPECT_EQ(not_configured, ErrNotConfigured);
  // An item can be present without a value: GetErr then passes on its own error, not
  // ErrNotConfigured.
  auto failing = Snapshot::New({{"E", RawItem(RawValue(), ErrorText{"denied"}, std::nullopt)}});
  EXPECT_EQ(failing->GetErr("E").second.Message(), "denied");
  // The items were given as B, A; the text sorts the keys, since the map has no order of its own.
  EXPECT_EQ(SnapshotString(s.get()), "{Device}\nA = x\nB = true");
}

TEST(SnapshotTest, Texts) {
  EXPECT_EQ(SnapshotString(nullptr), "{Empty}");
  EXPECT_EQ(SnapshotString(Snapshot::New({}).get()), "{Empty}");
  // Without items the summary goes inside the braces after "Empty"; with items but no summary, as
  // below, the brace line is left out altogether.
  EXPECT_EQ(SnapshotString(Snapshot::New({}, PolicyScope::User("u")).get()), "{Empty, User(u)}");
  EXPECT_EQ(SnapshotString(Snapshot::New({{"K", Bool(false)}}).get()), "K = false");
}

TEST(SnapshotTest, Equality) {
  auto a = Snapshot::New({{"K", Bool(true)}, {"L", Str("s")}}, PolicyScope::Device());
  // The same items as a in the other order and under another scope: neither may change the digest.
  auto b = Snapshot::New({{"L", Str("s")}, {"K", Bool(true)}}, PolicyScope::User("u"));
  auto c = Snapshot::New({{"K", Bool(false)}, {"L", Str("s")}});
  auto d = Snapshot::New({{"K", RawItemWith(true, std::nullopt, Origin(PolicyScope::Device()))}, {"L", Str("s")}});
  EXPECT_TRUE(EqualItems(a.get(), b.get()));
  EXPECT_FALSE(Equal(a.get(), b.get()));  // summaries differ
  EXPECT_TRUE(Equal(a.get(), a.get()));
  EXPECT_FALSE(EqualItems(a.get(), c.get()));
  EXPECT_FALSE(EqualItems(a.get(), d.get()));  // an origin is part of the item
  // Null counts as zero items, and two empty sides are equal without comparing digests. Equal on
  // the next line still sees the Device summary, which null lacks.
  EXPECT_TRUE(EqualItems(nullptr, Snapshot::New({}, PolicyScope::Device()).get()));
  EXPECT_FALSE(Equal(nullptr, Snapshot::New({}, PolicyScope::Device()).get()));
  EXPECT_TRUE(Equal(nullptr, Snapshot::New({}).get()));
  EXPECT_FALSE(EqualItems(nullptr, a.get()));
}

TEST(SnapshotTest, Merge) {
  const Origin user_origin(PolicyScope::User("u"), "UserStore");
  auto device = Snapshot::New({{"K", Str("device")}, {"D", Bool(true)}}, PolicyScope::Device());
  auto user = Snapshot::New({{"K", Str("user")}, {"U", Bool(true)}}, user_origin);

  // The broader scope wins: the two are swapped.
  auto m = MergeSnapshots(device, user);
  // K is in both and the device value wins. The three items are K, D and U.
  EXPECT_EQ(std::get<std::string>(*m->GetErr("K").first), "device");
  EXPECT_EQ(m->Len(), 3u);
  // After the swap user is first and gives the scope. The origin comes from the second, device,
  // which was made with a scope alone, so UserStore is not carried over.
  EXPECT_EQ(m->Summary().Scope(), PolicyScope::User("u"));
  EXPECT_FALSE(m->Summary().Origin());
  // Here user is already first and no swap happens, so the order of the arguments does not change
  // the winner.
  EXPECT_EQ(MergeSnapshots(user, device)->GetErr("K").first, m->GetErr("K").first);

  // An empty second gives the first itself.
  EXPECT_EQ(MergeSnapshots(user, nullptr), user);
  // Compares pointers: no new snapshot is made.
  EXPECT_EQ(MergeSnapshots(device, Snapshot::New({})), device);
  // An empty first: the second's items and digest, the first's scope, the
  // second's origin.
  auto empty_user = Snapshot::New({}, PolicyScope::User("u"));
  auto from_device = Snapshot::New({{"X", Bool(true)}}, Origin(PolicyScope::Device(), "P"));
  auto e = MergeSnapshots(empty_user, from_device);
  EXPECT_EQ(e->Sig(), from_device->Sig());
  EXPECT_EQ(e->Summary().Scope(), PolicyScope::User("u"));
  EXPECT_EQ(e->Summary().Origin()->Name(), "P");
  // The other way round the broader device snapshot is swapped to second
  // place, which gives the same result.
  EXPECT_TRUE(Equal(MergeSnapshots(from_device, empty_user).get(), e.get()));
  // Equal scopes: the second's items win.
  auto d2 = Snapshot::New({{"K", Str("later")}}, PolicyScope::Device());
  // A scope does not strictly contain its equal, so there is no swap and the plain rule decides.
  EXPECT_EQ(std::get<std::string>(*MergeSnapshots(device, d2)->GetErr("K").first), "later");
}

TEST(SnapshotTest, JSON) {
  EXPECT_EQ(SnapshotJSON(nullptr), "{}");
  EXPECT_EQ(SnapshotJSON(Snapshot::New({}).get()), "{}");
  auto s = Snapshot::New({{"B", Bool(true)}, {"A", Str("x")}}, Origin(PolicyScope::User("u"), "S"));
  const std::string text = SnapshotJSON(s.get());
  // The whole text is compared, so key order and the leaving out of absent fields are part of what
  // is checked.
  EXPECT_EQ(text,
            R"j({"Summary":{"Scope":"User(u)","Origin":{"Name":"S","Scope":"User(u)"}},"Settings":{"A":{"Value":"x"},"B":{"Value":true}}})j");
  auto back = DecodeSnapshot(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Decoding hashes the items again, so this also shows that the digest survives the round trip.
  EXPECT_TRUE(Equal(back->get(), s.get()));
  EXPECT_EQ(SnapshotJSON(back->get()), text);
  EXPECT_FALSE(DecodeSnapshot("[").ok());
  // Well-formed JSON, but an object is not accepted as a setting's value.
  EXPECT_FALSE(DecodeSnapshot(R"j({"Settings":{"A":{"Value":{}}}})j").ok());
}

}  // namespace
}  // namespace vd::syspolicy::setting
