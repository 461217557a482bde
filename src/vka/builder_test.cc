// The update builder over both stores: keys added and removed (with the
// builder's own earlier changes seen), the key limit, chaining and signing,
// the checkpoint after 49 and 50 updates, store failures on the walk, and a
// head that moved before Finalize.
#include "vka/builder.h"

#include <gtest/gtest.h>

#include "vka/authority.h"
#include "vka/chain_fixture.h"

namespace vd::vka {
namespace {

using testing::Chain;
using testing::Stores;

// Runs the builder against real authorities opened on a Mem or an FS store, as the bool parameter
// selects. Most tests follow one path: Open commits a signed chain and opens an authority on it,
// NewUpdater gives a builder, key changes go in, and Finalize's list or error text is compared.
// The chain fixture supplies the trusted keys and their private halves, while NewKey supplies keys
// the authority has not seen. GappyStore stands between Finalize and the store to make one read
// fail.
class BuilderTest : public ::testing::TestWithParam<bool> {
 protected:
  BuilderTest() : store(stores.Make(GetParam())) {}

  // An authority over genesis and n no-ops after it.
  Authority Open(int noops) {
    std::vector<AUM> aums = chain.Linear(noops);
    EXPECT_FALSE(store->CommitVerifiedAUMs(aums));
    platform::Result<Authority> a = Authority::Open(*store);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    // EXPECT_TRUE does not stop the test, so a failed open hands back a default Authority instead
    // of reading a value that is not there.
    return a.ok() ? *a : Authority();
  }
  // Each call makes a fresh key, so repeated additions do not collide as duplicates. The private
  // half is dropped, so such a key cannot sign here.
  static Key NewKey() {
    Key k;
    k.Kind = KeyKind::Key25519;
    k.Votes = 1;
    const std::vector<uint8_t> id = key::NewVLPrivate().KeyID();
    k.Public = json::Bytes(id.begin(), id.end());
    return k;
  }
  static std::string Hex(const json::Bytes& b) { return platform::Sprintf("%x", b.vec()); }

  // Must stay declared before store: members are initialised in this order, and the constructor
  // makes store out of stores.
  Stores stores;
  std::unique_ptr<CompactableChonk> store;
  Chain chain{2};
};

TEST_P(BuilderTest, AddAndRemoveKeys) {
  const Authority a = Open(1);
  const KeySigner signer(chain.Priv(0));
  UpdateBuilder b = a.NewUpdater(&signer);
  const Key k = NewKey();

  // Key 1 is already trusted, because the default genesis trusts keys 0 and 1.
  platform::Error err = b.AddKey(chain.TrustedKey(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot add key vlpub:" + Hex(chain.TrustedKey(1).Public) + ": already exists");
  ASSERT_FALSE(b.AddKey(k));
  err = b.AddKey(k);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot add key vlpub:" + Hex(k.Public) + ": already exists");
  // The key added in this builder can be removed again.
  ASSERT_FALSE(b.RemoveKey(k.Public));
  err = b.RemoveKey(k.Public);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed reading key " + Hex(k.Public) + ": key not found");

  platform::Result<std::vector<AUM>> got = b.Finalize(*store);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Of the five calls above, the three refused ones left nothing behind.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].MessageKind, AUMKind::AUMAddKey);
  EXPECT_EQ((*got)[1].MessageKind, AUMKind::AUMRemoveKey);
  // Chained from the head, each signed by the signer over its own hash.
  EXPECT_EQ((*got)[0].Parent().first, a.Head());
  EXPECT_EQ((*got)[1].Parent().first, (*got)[0].Hash());
  for (const AUM& u : *got) {
    ASSERT_EQ(u.Signatures.size(), 1u);
    EXPECT_EQ(u.Signatures[0].KeyID, chain.ID(0).vec());
    // signatureVerify reports failure as an error, so false means that the signature holds.
    EXPECT_FALSE(signatureVerify(u.Signatures[0], u.SigHash(), chain.TrustedKey(0)));
  }
  // The authority takes them in.
  Authority next = a;
  // Inform is called on the copy, as a is const and serves again below as the base of the unsigned
  // builder.
  ASSERT_FALSE(next.Inform(*store, *got));
  EXPECT_EQ(next.Head(), got->back().Hash());

  // Without a signer nothing is signed.
  UpdateBuilder unsigned_builder = a.NewUpdater(nullptr);
  ASSERT_FALSE(unsigned_builder.AddKey(NewKey()));
  platform::Result<std::vector<AUM>> bare = unsigned_builder.Finalize(*store);
  ASSERT_TRUE(bare.ok());
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_TRUE((*bare)[0].Signatures.empty());
}

TEST_P(BuilderTest, TheKeyLimit) {
  // A genesis with 511 keys takes one more, and no further one.
  State s = chain.StateOf({0});
  while (s.Keys.size() < kMaxKeys - 1) s.Keys.push_back(NewKey());
  AUM genesis;
  genesis.MessageKind = AUMKind::AUMCheckpoint;
  genesis.State = s;
  // Signed only once the state is complete. Key 0 signs, being the one key in s whose private half
  // the fixture keeps.
  genesis = chain.Sign(genesis, {0});
  platform::Result<Authority> a = Authority::Bootstrap(*store, genesis);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  UpdateBuilder b = a->NewUpdater(nullptr);
  // Fills the last free place in the working state. The authority itself still has one key fewer,
  // so the refusal below shows that the limit counts the builder's own additions.
  ASSERT_FALSE(b.AddKey(NewKey()));
  const Key last = NewKey();
  const platform::Error err = b.AddKey(last);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot add key vlpub:" + Hex(last.Public) + ": maximum number of keys reached");
}

TEST_P(BuilderTest, CheckpointWhenDue) {
  struct Row {
    std::string name;
    int noops;  // after the genesis checkpoint
    int built;  // key additions
    std::vector<AUMKind> want;
  };
  // The walk reads at most 50 minus built updates. Row one: 49 reads, and the 49th is the genesis
  // checkpoint, so none is due. Row two: 49 reads, all no-ops, so one is due. Row three: 50 reads,
  // all no-ops. Row four: the fourth read meets the genesis.
  const Row rows[] = {
      {"48 after the checkpoint and one new", 48, 1, {AUMKind::AUMAddKey}},
      {"49 after the checkpoint and one new", 49, 1, {AUMKind::AUMAddKey, AUMKind::AUMCheckpoint}},
      {"50 after the checkpoint and none new", 50, 0, {AUMKind::AUMCheckpoint}},
      {"a short log and none new", 3, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs an empty store: the rows share one chain, so the 3 no-ops of the last row
    // would otherwise sit under the longer log of the row before.
    store = stores.Make(GetParam());
    const Authority a = Open(r.noops);
    const KeySigner signer(chain.Priv(0));
    UpdateBuilder b = a.NewUpdater(&signer);
    for (int i = 0; i < r.built; ++i) ASSERT_FALSE(b.AddKey(NewKey()));
    platform::Result<std::vector<AUM>> got = b.Finalize(*store);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<AUMKind> kinds;
    for (const AUM& u : *got) kinds.push_back(u.MessageKind);
    EXPECT_EQ(kinds, r.want);
    if (!r.want.empty() && r.want.back() == AUMKind::AUMCheckpoint) {
      const AUM& cp = got->back();
      // A checkpoint on its own hangs from the head, otherwise from the last key addition.
      EXPECT_EQ(cp.Parent().first, got->size() > 1 ? (*got)[got->size() - 2].Hash() : a.Head());
      ASSERT_TRUE(cp.State.has_value());
      EXPECT_FALSE(cp.State->LastAUMHash.has_value());
      // The checkpoint must include the additions made in this builder: 2 trusted keys and 1 added
      // give 3 in the second row.
      EXPECT_EQ(cp.State->Keys.size(), a.current_state().Keys.size() + static_cast<size_t>(r.built));
    }
  }
}

// A store that lacks an update on the walk, or fails to read one.
class GappyStore final : public Chonk {
 public:
  // gap is the one hash whose lookup answers err; the other calls go through to inner, which is
  // held by reference and must outlive this store.
  GappyStore(Chonk& inner, AUMHash gap, platform::Error err) : inner_(inner), gap_(gap), err_(std::move(err)) {}
  platform::Result<vka::AUM> AUM(const AUMHash& h) override {
    // Returns a copy of the error. The missing case relies on that copy still comparing equal to
    // ErrNotFound in Finalize.
    if (h == gap_) return err_;
    return inner_.AUM(h);
  }
  platform::Result<std::vector<vka::AUM>> ChildAUMs(const AUMHash& h) override { return inner_.ChildAUMs(h); }
  platform::Error CommitVerifiedAUMs(const std::vector<vka::AUM>& u) override { return inner_.CommitVerifiedAUMs(u); }
  platform::Result<std::vector<vka::AUM>> Heads() override { return inner_.Heads(); }
  platform::Result<std::optional<AUMHash>> LastActiveAncestor() override { return inner_.LastActiveAncestor(); }
  platform::Error SetLastActiveAncestor(const AUMHash& h) override { return inner_.SetLastActiveAncestor(h); }

 private:
  Chonk& inner_;
  const AUMHash gap_;
  const platform::Error err_;
};

TEST_P(BuilderTest, StoreGapsAndFailuresOnTheWalk) {
  const Authority a = Open(60);
  // Built a second time from the same keys; the test needs these hashes to equal the stored ones,
  // so that middle lies on the walk.
  const std::vector<AUM> linear = chain.Linear(60);
  // The walk would read entries 60 down to 11, all no-ops, and find a checkpoint due. Entry 30 is
  // its 31st read, so the gap is what changes the outcome.
  const AUMHash middle = linear[30].Hash();

  GappyStore missing(*store, middle, ErrNotFound);
  platform::Result<std::vector<AUM>> none = a.NewUpdater(nullptr).Finalize(missing);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty()) << "the walk ended at the gap";

  GappyStore broken(*store, middle, platform::NewError("disk on fire"));
  platform::Result<std::vector<AUM>> failed = a.NewUpdater(nullptr).Finalize(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "reading AUM (" + middle.String() + "): disk on fire");
}

TEST_P(BuilderTest, AHeadThatMovedIsRefused) {
  Authority a = Open(1);
  UpdateBuilder b = a.NewUpdater(nullptr);
  ASSERT_FALSE(b.AddKey(NewKey()));
  const AUMHash old_head = a.Head();
  const AUM next = chain.NoOp(a.head_aum(), {0}, 5);
  // The builder refers to this same authority, so Finalize sees the new head while the built
  // update still names the old one.
  ASSERT_FALSE(a.Inform(*store, {next}));
  platform::Result<std::vector<AUM>> got = b.Finalize(*store);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), platform::Sprintf("updates no longer apply to head: based on %x but head is %x",
                                                     old_head, next.Hash()));
}

// The parameter is passed to Stores::Make as on_disk: false runs each test on Mem, true on FS. The
// lambda puts the store's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, BuilderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FS" : "Mem"; });

}  // namespace
}  // namespace vd::vka
