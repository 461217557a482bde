// The authority over both stores, with chains built by the fixture: fork
// choice and the 1,999/2,000 limits, Bootstrap and Create; informing,
// node-key checks and revocation fork points; compaction of chains and
// forks, a second compaction purging nothing, and a store bootstrapped from
// a checkpoint whose parent it never held.
#include "vka/authority.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vka/chain_fixture.h"
#include "vka/compact.h"

namespace vd::vka {
namespace {

using testing::Chain;
using testing::Stores;

constexpr platform::Duration kDay = 24 * platform::Hour;

std::vector<AUMHash> Sorted(std::vector<AUMHash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class AuthorityTest : public ::testing::TestWithParam<bool> {
 protected:
  AuthorityTest() : store(stores.Make(GetParam())) {}

  void Commit(const std::vector<AUM>& aums) { ASSERT_FALSE(store->CommitVerifiedAUMs(aums)); }
  Authority MustOpen() {
    platform::Result<Authority> a = Authority::Open(*store);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : Authority();
  }
  std::vector<AUMHash> All() { return Sorted(*store->AllAUMs()); }

  Stores stores;
  std::unique_ptr<CompactableChonk> store;
  Chain chain{3};
};

// ---- chain selection ----

TEST_P(AuthorityTest, OpenAGenesisAndAnEmptyStore) {
  EXPECT_EQ(Authority::Open(*store).error().Message(), "active chain: no chain candidates in AUM storage");
  const AUM g = chain.Genesis();
  Commit({g});
  const Authority a = MustOpen();
  EXPECT_EQ(a.head_aum(), g);
  EXPECT_EQ(a.oldest_ancestor(), g);
  vka::State want = *g.State;
  want.LastAUMHash = g.Hash();
  EXPECT_EQ(a.current_state(), want);
  EXPECT_EQ(a.Head(), g.Hash());
}

TEST_P(AuthorityTest, ForkChoice) {
  Chain weighted(3, {1, 5, 1});
  const AUM g = weighted.Genesis({0, 1, 2});
  // Equal weight, one remove-key: the remove-key child, whatever the hashes.
  const AUM remove = weighted.RemoveKey(g, 2, {0});
  const AUM noop = weighted.NoOp(g, {0}, 1);
  // Equal weight and kind: the smaller hash.
  const AUM n1 = weighted.NoOp(remove, {0}, 2), n2 = weighted.NoOp(remove, {0}, 3);
  const AUM& smaller = n1.Hash() < n2.Hash() ? n1 : n2;
  // Heavier wins over a lighter child with a smaller hash.
  const AUM heavy = weighted.NoOp(smaller, {1}, 4);
  AUM light = weighted.NoOp(smaller, {0}, 5);
  for (uint64_t salt = 6; !(light.Hash() < heavy.Hash()); salt++) light = weighted.NoOp(smaller, {0}, salt);

  // Two stores listing the children in opposite orders choose alike.
  Commit({g, noop, remove, n2, n1, light, heavy});
  std::unique_ptr<CompactableChonk> other = stores.Make(GetParam());
  ASSERT_FALSE(other->CommitVerifiedAUMs({g, remove, noop, n1, n2, heavy, light}));
  for (Chonk* s : {static_cast<Chonk*>(store.get()), static_cast<Chonk*>(other.get())}) {
    platform::Result<Authority> a = Authority::Open(*s);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    EXPECT_EQ(a->Head(), heavy.Hash());
    EXPECT_EQ(a->oldest_ancestor(), g);
    EXPECT_FALSE(a->KeyTrusted(weighted.ID(2)));
  }
  // pickNextAUM itself.
  std::vector<AUM> kids{noop, remove};
  EXPECT_EQ(pickNextAUM(*g.State, kids), remove);
  std::vector<AUM> weights{light, heavy};
  vka::State s = *g.State;
  EXPECT_EQ(pickNextAUM(s, weights), heavy);
}

TEST_P(AuthorityTest, DistinctChainsNeedTheLastActiveAncestor) {
  Chain other(2);
  const AUM g1 = chain.Genesis(), g2 = other.Genesis();
  const AUM n1 = chain.NoOp(g1), n2 = other.NoOp(g2);
  Commit({g1, n1, g2, n2});
  EXPECT_EQ(Authority::Open(*store).error().Message(),
            "active chain: computing ancestor: multiple distinct chains");
  ASSERT_FALSE(store->SetLastActiveAncestor(g2.Hash()));
  const Authority a = MustOpen();
  EXPECT_EQ(a.Head(), n2.Hash());
  EXPECT_EQ(a.oldest_ancestor(), g2);
}

TEST_P(AuthorityTest, IterationLimits) {
  const std::vector<AUM> line = chain.Linear(2000);
  Commit(std::vector<AUM>(line.begin(), line.end() - 1));  // head 1999 links above the genesis
  EXPECT_EQ(MustOpen().Head(), line[1999].Hash());
  EXPECT_TRUE(computeStateAt(*store, kMaxIter, line[1999].Hash()).ok());
  Commit({line[2000]});
  EXPECT_EQ(Authority::Open(*store).error().Message(),
            "active chain: computing candidates: iteration limit exceeded (2000)");
  EXPECT_EQ(computeStateAt(*store, kMaxIter, line[2000].Hash()).error().Message(), "iteration limit exceeded (2000)");
}

TEST_P(AuthorityTest, StateAtAnyUpdate) {
  const AUM g = chain.Genesis({0, 1});
  const AUM remove = chain.RemoveKey(g, 1);  // wins
  const AUM add = chain.AddKey(g, 2);        // loses
  Commit({g, remove, add});
  EXPECT_EQ(MustOpen().Head(), remove.Hash());
  platform::Result<vka::State> s = computeStateAt(*store, kMaxIter, add.Hash());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(s->GetKey(chain.ID(2)).ok());
  EXPECT_TRUE(s->GetKey(chain.ID(1)).ok());
  EXPECT_EQ(*s->LastAUMHash, add.Hash());
  EXPECT_TRUE(computeStateAt(*store, kMaxIter, chain.NoOp(add).Hash()).error() == ErrNotFound);

  // A genesis of a kind that cannot start a chain.
  AUM bad;
  bad.MessageKind = AUMKind::AUMRemoveKey;
  bad.KeyID = chain.ID(0);
  Commit({bad});
  EXPECT_TRUE(computeStateAt(*store, kMaxIter, bad.Hash()).error().Message().starts_with(
      "invalid genesis update: {MessageKind:remove-key"));
}

TEST_P(AuthorityTest, BootstrapAndCreate) {
  const AUM g = chain.Genesis();
  AUM add = chain.AddKey(g, 2);
  add.PrevAUMHash.SetNil();
  EXPECT_EQ(Authority::Bootstrap(*store, add).error().Message(),
            "bootstrap AUMs must be checkpoint messages, got add-key");
  AUM no_state = g;
  no_state.State.reset();
  EXPECT_EQ(Authority::Bootstrap(*store, no_state).error().Message(), "bootstrap AUM is missing state");
  // Signed by a key that its own state lacks.
  AUM foreign = chain.Sign([&] {
    AUM a = g;
    a.Signatures.clear();
    return a;
  }(), {2});
  EXPECT_EQ(Authority::Bootstrap(*store, foreign).error().Message(),
            "invalid bootstrap: bad keyID on signature 0: key not found");
  EXPECT_TRUE(store->AllAUMs()->empty());

  platform::Result<Authority> a = Authority::Bootstrap(*store, g);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->Head(), g.Hash());
  EXPECT_EQ(**store->LastActiveAncestor(), g.Hash());
  EXPECT_EQ(Authority::Bootstrap(*store, g).error().Message(), "veldchonk is not empty");
  EXPECT_EQ(All(), std::vector<AUMHash>{g.Hash()});

  // Create returns the signed genesis even when Bootstrap fails.
  const KeySigner signer(chain.Priv(0));
  AUM genesis;
  platform::Result<Authority> failed = Authority::Create(*store, chain.StateOf({0}), signer, &genesis);
  EXPECT_EQ(failed.error().Message(), "veldchonk is not empty");
  EXPECT_EQ(genesis.MessageKind, AUMKind::AUMCheckpoint);
  ASSERT_EQ(genesis.Signatures.size(), 1u);
  EXPECT_FALSE(aumVerify(genesis, *genesis.State, true));
  std::unique_ptr<CompactableChonk> fresh = stores.Make(GetParam());
  platform::Result<Authority> created = Authority::Create(*fresh, chain.StateOf({0}), signer, &genesis);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->Head(), genesis.Hash());
  // An invalid state fails before signing and leaves the genesis empty.
  EXPECT_EQ(Authority::Create(*fresh, vka::State(), signer, &genesis).error().Message(),
            "invalid state: checkpoint state: at least one disablement secret required");
  EXPECT_EQ(genesis, AUM());
}

TEST_P(AuthorityTest, Verification) {
  const AUM g = chain.Genesis({0});
  vka::State s = *g.State;
  s.LastAUMHash = g.Hash();
  AUM unsigned_noop = chain.NoOp(g, {});
  EXPECT_EQ(aumVerify(unsigned_noop, s, false).Message(), "unsigned AUM");
  EXPECT_EQ(aumVerify(chain.RemoveKey(g, 0), s, false).Message(), "cannot remove the last key in the state");
  EXPECT_EQ(aumVerify(chain.NoOp(g, {1}), s, false).Message(), "bad keyID on signature 0: key not found");
  AUM forged = chain.NoOp(g, {0});
  forged.Signatures[0].Signature[3] ^= 1;
  EXPECT_EQ(aumVerify(forged, s, false).Message(), "signature 0: invalid signature");
  AUM invalid = chain.NoOp(g);
  invalid.PrevAUMHash = json::Bytes::Empty();
  EXPECT_EQ(aumVerify(invalid, s, false).Message(), "invalid: absent parent must be represented by a nil slice");
  const AUM grandchild = chain.NoOp(chain.NoOp(g));
  EXPECT_EQ(aumVerify(grandchild, s, false).Message(),
            platform::Sprintf("aum with parent %x cannot be applied to a state with parent %x",
                              grandchild.Parent().first, g.Hash()));
  AUM genesis_like = chain.NoOp(g);
  genesis_like.PrevAUMHash.SetNil();
  EXPECT_EQ(checkParent(genesis_like, s).Message(), "aum has no parent");
  EXPECT_EQ(checkParent(grandchild, vka::State()).Message(),
            "cannot check update parent hash against a state with no previous AUM");
}

// ---- informing ----

TEST_P(AuthorityTest, Informing) {
  const AUM g = chain.Genesis();
  Authority a = *Authority::Bootstrap(*store, g);
  EXPECT_EQ(a.Inform(*store, {}).Message(), "inform called with empty slice");

  // Extending the head: no replay, the oldest ancestor stays.
  const AUM n1 = chain.NoOp(g), n2 = chain.NoOp(n1), n3 = chain.NoOp(n2);
  ASSERT_FALSE(a.Inform(*store, {n1}));
  EXPECT_EQ(a.head_aum(), n1);
  EXPECT_EQ(a.oldest_ancestor(), g);
  EXPECT_EQ(*a.current_state().LastAUMHash, n1.Hash());
  ASSERT_FALSE(a.Inform(*store, {n2, n3}));
  EXPECT_EQ(a.Head(), n3.Hash());

  // The same list twice: the same authority.
  platform::Result<Authority> again = a.InformIdempotent(*store, {n2, n3});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->head_aum(), a.head_aum());
  EXPECT_EQ(again->oldest_ancestor(), a.oldest_ancestor());
  EXPECT_EQ(again->current_state(), a.current_state());

  // A known update and its new child.
  const AUM n4 = chain.NoOp(n3);
  ASSERT_FALSE(a.Inform(*store, {n3, n4}));
  EXPECT_EQ(a.Head(), n4.Hash());

  // A child before its parent fails at index 0 with the not-found error.
  const AUM n5 = chain.NoOp(n4), n6 = chain.NoOp(n5);
  const std::vector<AUMHash> before = All();
  EXPECT_EQ(a.Inform(*store, {n6, n5}).Message(), "update 0 computing state: " + ErrNotFound.Message());
  EXPECT_EQ(All(), before);

  // A bad third update commits nothing.
  AUM bad = chain.NoOp(n6);
  bad.Signatures[0].Signature[0] ^= 1;
  EXPECT_EQ(a.Inform(*store, {n5, n6, bad}).Message(), "update 2 invalid: signature 0: invalid signature");
  EXPECT_EQ(All(), before);
  EXPECT_EQ(a.Head(), n4.Hash());
  EXPECT_EQ(a.Inform(*store, {g}).Message(), "<nil>");  // known: skipped, chain recomputed

  // A fork from an older update: committed; the head only if it wins.
  // Of equal weight to n2, with the larger hash.
  AUM fork_loses = chain.NoOp(n1, {0}, 9);
  for (uint64_t salt = 11; fork_loses.Hash() < n2.Hash(); salt++) fork_loses = chain.NoOp(n1, {0}, salt);
  ASSERT_FALSE(a.Inform(*store, {fork_loses}));
  EXPECT_EQ(a.Head(), n4.Hash());
  EXPECT_TRUE(store->AUM(fork_loses.Hash()).ok());
  const AUM fork_wins = chain.NoOp(n3, {0, 1}, 10);  // two votes against one
  ASSERT_FALSE(a.Inform(*store, {fork_wins}));
  EXPECT_EQ(a.Head(), fork_wins.Hash());
  // An update without parent.
  AUM orphan = chain.NoOp(g);
  orphan.PrevAUMHash.SetNil();
  EXPECT_EQ(a.Inform(*store, {orphan}).Message(), "update 0: missing parent");

  // A second store value on the same directory opens the same head.
  if (GetParam()) {
    platform::Result<std::unique_ptr<FS>> second = FS::ChonkDir(stores.dir.Path("store0"));
    ASSERT_TRUE(second.ok());
    platform::Result<Authority> b = Authority::Open(**second);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_EQ(b->Head(), a.Head());
  }
}

TEST_P(AuthorityTest, NodeKeyChecks) {
  const AUM g = chain.Genesis({0});
  const Authority a = *Authority::Bootstrap(*store, g);
  EXPECT_TRUE(a.KeyTrusted(chain.ID(0)));
  EXPECT_FALSE(a.KeyTrusted(chain.ID(1)));
  EXPECT_EQ(a.Keys(), std::vector<vka::Key>{chain.TrustedKey(0)});
  EXPECT_EQ(a.StateIDs(), (std::pair<uint64_t, uint64_t>{0, 0}));

  auto node = [](uint8_t b) {
    std::array<uint8_t, 32> raw;
    raw.fill(b);
    return key::NodePublicFromRaw32(raw);
  };
  auto marshal = [](const key::NodePublic& n) {
    const std::vector<uint8_t> b = n.MarshalBinary();
    return json::Bytes(b.begin(), b.end());
  };
  auto direct_by = [&](int k, const key::NodePublic& n) {
    NodeKeySignature s;
    s.SigKind = SigKind::SigDirect;
    s.Pubkey = marshal(n);
    s.KeyID = chain.ID(k);
    s.WrappingPubkey = chain.ID(k);
    const auto sig = chain.Priv(k).SignNKS(s.SigHash());
    s.Signature = json::Bytes(sig.begin(), sig.end());
    return s;
  };
  auto rotate = [&](const NodeKeySignature& nested, const key::NodePublic& n) {
    NodeKeySignature s;
    s.SigKind = SigKind::SigRotation;
    s.Pubkey = marshal(n);
    s.Nested = std::make_shared<NodeKeySignature>(nested);
    const auto sig = chain.Priv(0).SignNKS(s.SigHash());
    s.Signature = json::Bytes(sig.begin(), sig.end());
    return s;
  };
  EXPECT_FALSE(a.NodeKeyAuthorized(node(1), direct_by(0, node(1)).Serialize()));
  EXPECT_EQ(a.NodeKeyAuthorized(node(1), direct_by(1, node(1)).Serialize()).Message(), "key: key not found");
  EXPECT_EQ(a.NodeKeyAuthorized(node(2), direct_by(0, node(1)).Serialize()).Message(),
            "signature does not authorize nodeKey");
  EXPECT_EQ(a.NodeKeyAuthorized(node(1), std::vector<uint8_t>{0xa1}).Message(), "unserialize: unexpected EOF");
  NodeKeySignature cred = direct_by(0, node(1));
  cred.SigKind = SigKind::SigCredential;
  cred.Pubkey.clear();
  EXPECT_EQ(a.NodeKeyAuthorized(node(1), cred.Serialize()).Message(),
            "credential signatures cannot authorize nodes on their own");

  const NodeKeySignature chain2 = rotate(rotate(direct_by(0, node(1)), node(2)), node(3));
  platform::Result<std::optional<RotationDetails>> d = a.NodeKeyAuthorizedWithDetails(node(3), chain2.Serialize());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->PrevNodeKeys, (std::vector<key::NodePublic>{node(2), node(1)}));
  EXPECT_EQ(*(*d)->InitialSig, direct_by(0, node(1)));
  EXPECT_FALSE(a.NodeKeyAuthorizedWithDetails(node(1), direct_by(0, node(1)).Serialize())->has_value());
}

TEST_P(AuthorityTest, RetroactiveRevocation) {
  // Keys 0 and 1 since the genesis; key 2 added after them.
  const AUM g = chain.Genesis({0, 1});
  const AUM n1 = chain.NoOp(g);
  const AUM add = chain.AddKey(n1, 2);
  const AUM n2 = chain.NoOp(add);
  Authority a = *Authority::Bootstrap(*store, g);
  ASSERT_FALSE(a.Inform(*store, {n1, add, n2}));

  // A key added after ours: the fork point is the update before the add.
  EXPECT_EQ(*a.findParentForRewrite(*store, {chain.ID(2)}, chain.ID(0)), n1.Hash());
  platform::Result<std::pair<AUM, platform::Error>> r =
      a.MakeRetroactiveRevocation(*store, {chain.ID(2)}, chain.ID(0), AUMHash());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->second);
  EXPECT_EQ(r->first.MessageKind, AUMKind::AUMCheckpoint);
  EXPECT_EQ(r->first.Parent().first, n1.Hash());
  EXPECT_TRUE(r->first.Signatures.empty());
  EXPECT_FALSE(r->first.State->LastAUMHash);
  EXPECT_EQ(r->first.State->Keys.size(), 2u);

  // Signed and informed, it wins the fork at n1 (two votes against one).
  const AUM revocation = chain.Sign(r->first, {0, 1});
  ASSERT_FALSE(a.Inform(*store, {revocation}));
  EXPECT_EQ(a.Head(), revocation.Hash());
  EXPECT_FALSE(a.KeyTrusted(chain.ID(2)));

  // A key trusted since the genesis: the walk reaches the oldest ancestor.
  EXPECT_EQ(*a.findParentForRewrite(*store, {chain.ID(1)}, chain.ID(0)), g.Hash());
  EXPECT_EQ(a.MakeRetroactiveRevocation(*store, {chain.ID(0), chain.ID(1)}, chain.ID(0), AUMHash()).error().Message(),
            "cannot revoke all trusted keys");
  EXPECT_EQ(a.MakeRetroactiveRevocation(*store, {chain.ID(2)}, chain.ID(0), AUMHash()).error().Message(),
            "no provided key is currently trusted");
  // A given fork point is used as it is.
  EXPECT_EQ(a.MakeRetroactiveRevocation(*store, {chain.ID(2)}, chain.ID(0), n2.Hash())->first.Parent().first,
            n2.Hash());
}

// ---- compaction ----

class CompactionTest : public AuthorityTest {
 protected:
  // A chain of n updates, index 0 the genesis; positions counted from the
  // head (head = 0) listed in checkpoints are checkpoints.
  std::vector<AUM> Build(int n, const std::vector<int>& checkpoints) {
    std::vector<AUM> out{chain.Genesis()};
    for (int i = 1; i < n; i++) {
      const int pos = n - 1 - i;
      const bool cp = std::find(checkpoints.begin(), checkpoints.end(), pos) != checkpoints.end();
      out.push_back(cp ? chain.Checkpoint(out.back(), {0, 1}) : chain.NoOp(out.back()));
    }
    return out;
  }
  static std::vector<AUMHash> HashesOf(const std::vector<AUM>& v, size_t from, size_t to) {
    std::vector<AUMHash> out;
    for (size_t i = from; i < to; i++) out.push_back(v[i].Hash());
    return out;
  }
  std::pair<AUMHash, platform::Error> Run(const AUM& head) {
    return Compact(*store, head.Hash(), CompactionOptions{24, 14 * kDay});
  }
};

TEST_P(CompactionTest, Options) {
  EXPECT_EQ(Compact(*store, AUMHash(), {0, platform::Duration(0)}).second.Message(), "opts.MinChain must be set");
  EXPECT_EQ(Compact(*store, AUMHash(), {24, platform::Duration(0)}).second.Message(), "opts.MinAge must be set");
}

TEST_P(CompactionTest, Chains) {
  struct Row {
    std::string name;
    int n;
    std::vector<int> checkpoints;
    int young = -1;  // a position committed now
    int target;      // the position that becomes the last active ancestor
  };
  const Row rows[] = {
      {"30 updates, only the genesis a checkpoint", 30, {}, -1, 29},
      {"checkpoints at 20 and 30", 50, {20, 30}, -1, 30},
      {"the checkpoint at 30 is young", 50, {20, 30}, 30, 49},
      {"10 updates", 10, {}, -1, 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(store->RemoveAll());
    const std::vector<AUM> c = Build(r.n, r.checkpoints);
    for (int i = 0; i < r.n; i++) {
      if (r.n - 1 - i == r.young) stores.clock->Advance(30 * kDay);
      Commit({c[static_cast<size_t>(i)]});
    }
    auto [ancestor, err] = Run(c.back());
    ASSERT_FALSE(err) << err.Message();
    const size_t target_index = static_cast<size_t>(r.n - 1 - r.target);
    EXPECT_EQ(ancestor, c[target_index].Hash());
    EXPECT_EQ(**store->LastActiveAncestor(), ancestor);
    EXPECT_EQ(All(), Sorted(HashesOf(c, target_index, c.size())));
    // Compacting again purges nothing new.
    auto [again, err2] = Run(c.back());
    ASSERT_FALSE(err2) << err2.Message();
    EXPECT_EQ(again, ancestor);
    EXPECT_EQ(All(), Sorted(HashesOf(c, target_index, c.size())));
    // The authority over what is left opens at the same head.
    EXPECT_EQ(MustOpen().Head(), c.back().Hash());
  }
}

TEST_P(CompactionTest, Forks) {
  // 50 updates, checkpoints at positions 40 and 30 (the target).
  const std::vector<AUM> c = Build(50, {40, 30});
  Commit(c);
  auto at = [&](int pos) { return c[static_cast<size_t>(49 - pos)]; };
  // An old fork off position 45: purged whole.
  const AUM old1 = chain.NoOp(at(45), {0}, 1), old2 = chain.NoOp(old1);
  // A fork off position 25, after the target: kept whole.
  const AUM late1 = chain.NoOp(at(25), {0}, 2), late2 = chain.NoOp(late1);
  Commit({old1, old2, late1, late2});
  // A young fork off position 35, older than the target.
  stores.clock->Advance(30 * kDay);
  const AUM young = chain.NoOp(at(35), {0}, 3);
  Commit({young});

  auto [ancestor, err] = Run(at(0));
  ASSERT_FALSE(err) << err.Message();
  // The last active ancestor moves back to the checkpoint at 40, above the
  // young fork's root; everything older than it goes.
  EXPECT_EQ(ancestor, at(40).Hash());
  std::vector<AUMHash> want = HashesOf(c, 49 - 40, 50);
  for (const AUM& a : {late1, late2, young}) want.push_back(a.Hash());
  EXPECT_EQ(All(), Sorted(want));
  auto [again, err2] = Run(at(0));
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(All(), Sorted(want));

  // The authority follows its compaction.
  Authority a = MustOpen();
  ASSERT_FALSE(a.Compact(*store, {24, 14 * kDay}));
  EXPECT_EQ(a.oldest_ancestor(), at(40));
  EXPECT_EQ(a.Compact(*store, {0, kDay}).Message(), "opts.MinChain must be set");
  EXPECT_EQ(a.oldest_ancestor(), at(40));
}

// Bootstrapped from a checkpoint whose parent the store never held, the
// store compacts: only what it listed is purged.
TEST_P(CompactionTest, ABootstrapCheckpointWhoseParentWasNeverHeld) {
  const std::vector<AUM> before = chain.Linear(3);
  const AUM cp = chain.Checkpoint(before.back(), {0, 1});
  Authority a = *Authority::Bootstrap(*store, cp);
  std::vector<AUM> rest{cp};
  for (int i = 0; i < 30; i++) rest.push_back(chain.NoOp(rest.back()));
  ASSERT_FALSE(a.Inform(*store, std::vector<AUM>(rest.begin() + 1, rest.end())));
  for (int round = 0; round < 2; round++) {
    ASSERT_FALSE(a.Compact(*store, {24, 14 * kDay})) << round;
    EXPECT_EQ(a.oldest_ancestor(), cp);
    EXPECT_EQ(All(), Sorted(HashesOf(rest, 0, rest.size())));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, AuthorityTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FS" : "Mem"; });
INSTANTIATE_TEST_SUITE_P(Stores, CompactionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FS" : "Mem"; });

}  // namespace
}  // namespace vd::vka
