// The test control server's key authority on its own: the lock switched
// on from a signed genesis, the signatures it takes and refuses, sync in
// both directions, disablement, and the switches tests flip.
#include "vdtest/testcontrol/keyauthority.h"

#include <gtest/gtest.h>

#include "vka/chain_fixture.h"

namespace vd::testcontrol {
namespace {

namespace json = platform::json;
using veldcfg::NodeID;
using vka::testing::Chain;

// Copies any byte span into the list type the requests and members use, so hashes, key ids and
// serialized forms can be compared with EXPECT_EQ.
json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }

json::Bytes Fill(size_t n, uint8_t v) { return Bytes(std::vector<uint8_t>(n, v)); }

// Only a value derived from this secret goes into the genesis; the secret itself is first shown to
// the authority by Disable.
const json::Bytes kSecret = Fill(32, 0x5e);

// A direct signature of nk by the chain's key i.
json::Bytes DirectSig(const Chain& chain, int i, const key::NodePublic& nk) {
  // Kind, node key and key id are set before SigHash() is taken, while Signature is still empty,
  // so the signer signs the statement as it will be sent.
  vka::NodeKeySignature s;
  s.SigKind = vka::SigKind::SigDirect;
  s.Pubkey = Bytes(nk.MarshalBinary());
  s.KeyID = Bytes(chain.Priv(i).KeyID());
  s.Signature = Bytes(chain.Priv(i).SignNKS(s.SigHash()));
  return Bytes(s.Serialize());
}

class KeyAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids start at 1 and indices at 0, so members[0] is node 1. Each rotation key is filled with
    // its node's id, which lets a mixed-up answer show.
    for (int i = 1; i <= 3; ++i) {
      KeyAuthority::Member m;
      m.id = NodeID(i);
      m.key = key::NewNode().Public();
      m.rotationPubkey = Fill(32, static_cast<uint8_t>(i));
      members.push_back(m);
    }
    // Key 0 trusted with a disablement secret we know; key 2 never.
    vka::State st = chain.StateOf({0, 1});
    // The list is replaced, not added to, so kSecret's derived value is the only one the genesis
    // holds.
    st.DisablementValues = json::List<json::Bytes>::Empty();
    const auto kdf = vka::DisablementKDF(std::span(kSecret.data(), kSecret.size()));
    st.DisablementValues.push_back(Bytes(kdf));
    // The store is dropped with SetUp; only the signed genesis is kept, and ka gets it in
    // serialized form through InitBegin, as from a node.
    vka::Mem scratch;
    auto created = vka::Authority::Create(scratch, st, vka::KeySigner(chain.Priv(0)), &genesis);
    ASSERT_TRUE(created.ok()) << created.error().Message();
  }
  // Init-begin and init-finish with member 1 signed by key 0.
  void Enable() {
    // An ASSERT here leaves only this helper, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    veldcfg::VKAInitBeginRequest begin;
    begin.GenesisAUM = Bytes(genesis.Serialize());
    ASSERT_TRUE(ka.InitBegin(begin, members).ok());
    veldcfg::VKAInitFinishRequest finish;
    finish.Signatures[NodeID(1)] = DirectSig(chain, 0, members[0].key);
    auto sigs = ka.InitFinish(finish, members);
    ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
    // The authority holds no list of members, so the test stores the granted signature itself.
    // Later calls to SignaturesUsingKey read it from there.
    members[0].signature = (*sigs)[NodeID(1)];
  }
  // A send of updates as a node makes it.
  platform::Result<veldcfg::VKASyncSendResponse> Send(const std::vector<vka::AUM>& updates) {
    veldcfg::VKASyncSendRequest req;
    req.MissingAUMs = json::List<veldcfg::VKAMarshaledAUM>::Empty();
    for (const vka::AUM& a : updates) req.MissingAUMs.push_back(Bytes(a.Serialize()));
    return ka.SyncSend(req);
  }

  // Three signing keys: 0 and 1 are in the genesis state, 2 stays an outsider until a test adds
  // it.
  Chain chain{3};
  vka::AUM genesis;
  std::vector<KeyAuthority::Member> members;
  KeyAuthority ka;
};

// Walks one authority through the whole start: nothing before a begin, pending after it, four
// refused finishes, one accepted, then no second start.
TEST_F(KeyAuthorityTest, InitialisationNamesEveryNodeAndTakesOnlyValidSignatures) {
  EXPECT_FALSE(ka.Info());
  EXPECT_TRUE(ka.Bootstrap().GenesisAUM.empty());
  EXPECT_FALSE(ka.SyncOffer({}).ok());

  veldcfg::VKAInitBeginRequest begin;
  begin.GenesisAUM = Bytes(genesis.Serialize());
  auto need = ka.InitBegin(begin, members);
  ASSERT_TRUE(need.ok()) << need.error().Message();
  ASSERT_EQ(need->NeedSignatures.size(), 3u);
  // The answer lists nodes in the order of the members passed in, so index i is compared on both
  // sides.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(need->NeedSignatures[i].NodeID, members[i].id);
    EXPECT_EQ(need->NeedSignatures[i].NodePublic, members[i].key);
    EXPECT_EQ(need->NeedSignatures[i].RotationPubkey, members[i].rotationPubkey);
  }
  EXPECT_FALSE(ka.Enabled()) << "on before init-finish";

  struct Case {
    std::string name;
    std::map<NodeID, json::Bytes> sigs;
    std::string error;
  };
  // Each case breaks one thing. In the third, trusted key 0 signs correctly, but for node 1's key,
  // and the signature is filed under node 2.
  const std::vector<Case> refused = {
      {"a node of another network", {{NodeID(9), DirectSig(chain, 0, members[0].key)}}, "unknown node 9"},
      {"a key the genesis does not trust", {{NodeID(1), DirectSig(chain, 2, members[0].key)}}, "signature for node 1"},
      {"another node's key", {{NodeID(2), DirectSig(chain, 0, members[0].key)}}, "signature for node 2"},
      {"a tampered signature",
       {{NodeID(1), TamperedSignature(DirectSig(chain, 0, members[0].key))}},
       "signature for node 1"},
  };
  // A refused finish must leave the pending genesis in place: all four cases and the good finish
  // below rest on the single InitBegin above.
  for (const Case& c : refused) {
    veldcfg::VKAInitFinishRequest finish;
    for (const auto& [id, sig] : c.sigs) finish.Signatures[id] = sig;
    auto out = ka.InitFinish(finish, members);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_NE(out.error().Message().find(c.error), std::string::npos) << c.name << ": " << out.error().Message();
    EXPECT_FALSE(ka.Enabled()) << c.name;
  }

  veldcfg::VKAInitFinishRequest finish;
  // Key 1 signs this time, so the second trusted key is tried too. One signature for three named
  // nodes is enough to finish.
  finish.Signatures[NodeID(2)] = DirectSig(chain, 1, members[1].key);
  auto sigs = ka.InitFinish(finish, members);
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  EXPECT_EQ(sigs->size(), 1u);
  EXPECT_EQ(sigs->at(NodeID(2)), finish.Signatures[NodeID(2)]);
  ASSERT_TRUE(ka.Enabled());
  ASSERT_TRUE(ka.Info());
  EXPECT_EQ(ka.Info()->Head, genesis.Hash().String());
  EXPECT_FALSE(ka.Info()->Disabled);
  EXPECT_EQ(ka.Bootstrap().GenesisAUM, Bytes(genesis.Serialize()));
  EXPECT_TRUE(ka.Bootstrap().DisablementSecret.empty());
  EXPECT_FALSE(ka.InitFinish(finish, members).ok()) << "a second finish without a begin";
  EXPECT_FALSE(ka.InitBegin(begin, members).ok()) << "a second initialisation while on";

  veldcfg::VKAInitBeginRequest junk;
  junk.GenesisAUM = Fill(7, 0xff);
  // A new authority is needed because ka is on and refuses any begin, which would hide whether the
  // junk itself is refused.
  KeyAuthority fresh;
  EXPECT_FALSE(fresh.InitBegin(junk, members).ok());
}

TEST_F(KeyAuthorityTest, SyncTakesValidUpdatesAndHandsOutWhatANodeLacks) {
  ASSERT_NO_FATAL_FAILURE(Enable());
  // The update makes key 2 trusted on top of the genesis, so two keys become three below.
  const vka::AUM add = chain.AddKey(genesis, 2, {0});
  auto sent = Send({add});
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  EXPECT_EQ(sent->Head, add.Hash().String());
  EXPECT_EQ(ka.Head(), add.Hash());
  EXPECT_EQ(ka.Keys().size(), 3u);

  // A node still at the genesis is handed the update.
  veldcfg::VKASyncOfferRequest offer;
  // The offer names the genesis as head while the chain is one update further, so exactly that one
  // update must come back.
  offer.Head = genesis.Hash().String();
  offer.Ancestors = json::List<std::string>::Empty();
  auto answer = ka.SyncOffer(offer);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->Head, add.Hash().String());
  ASSERT_EQ(answer->MissingAUMs.size(), 1u);
  EXPECT_EQ(answer->MissingAUMs[0], Bytes(add.Serialize()));
  // A node level with us lacks nothing.
  offer.Head = add.Hash().String();
  answer = ka.SyncOffer(offer);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->MissingAUMs.empty());

  // An update signed by nobody trusted is refused whole, yet recorded.
  Chain stranger{1};
  // The forged update has the current head as its parent, so it fits the chain and only its signer
  // is wrong.
  const vka::AUM forged = stranger.NoOp(add, {0});
  sent = Send({forged});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().Message().find("updates refused"), std::string::npos) << sent.error().Message();
  EXPECT_EQ(ka.Head(), add.Hash());
  // One accepted and one refused update make two records, with the forged one second.
  ASSERT_EQ(ka.Received().size(), 2u);
  EXPECT_EQ(ka.Received()[1].Hash(), forged.Hash());

  // An empty send answers the head.
  sent = Send({});
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Head, add.Hash().String());
}

TEST_F(KeyAuthorityTest, SignaturesAreCheckedAgainstTheChain) {
  ASSERT_NO_FATAL_FAILURE(Enable());
  veldcfg::VKASubmitSignatureRequest req;
  // Node 3 had no signature so far. The request names no node, so Sign has to find the member by
  // the key inside the signature.
  req.Signature = DirectSig(chain, 1, members[2].key);
  auto id = ka.Sign(req, members);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, NodeID(3));
  members[2].signature = req.Signature;

  struct Case {
    std::string name;
    json::Bytes sig;
  };
  // The third signature is valid and made by a trusted key, but for a node key that no member has;
  // the last one does not even decode.
  const std::vector<Case> refused = {
      {"untrusted key", DirectSig(chain, 2, members[1].key)},
      {"tampered", TamperedSignature(DirectSig(chain, 0, members[1].key))},
      {"no node's key", DirectSig(chain, 0, key::NewNode().Public())},
      {"not a signature", Fill(5, 0x01)},
  };
  for (const Case& c : refused) {
    req.Signature = c.sig;
    EXPECT_FALSE(ka.Sign(req, members).ok()) << c.name;
  }
  // An Error is true when it holds a failure, so EXPECT_TRUE expects a refusal here and
  // EXPECT_FALSE an acceptance.
  EXPECT_TRUE(ka.CheckNodeSignature(members[0].key, TamperedSignature(members[0].signature)));
  EXPECT_FALSE(ka.CheckNodeSignature(members[0].key, members[0].signature));

  // Affected signatures: those resting on the key asked for.
  veldcfg::VKASignaturesUsingKeyRequest affected;
  // Node 1's signature rests on key 0, node 3's on key 1, and node 2 has none. Key 1 therefore
  // gives one signature and key 2 gives none.
  affected.KeyID = Bytes(chain.Priv(1).KeyID());
  auto out = ka.SignaturesUsingKey(affected, members);
  ASSERT_EQ(out.Signatures.size(), 1u);
  EXPECT_EQ(out.Signatures[0], members[2].signature);
  affected.KeyID = Bytes(chain.Priv(2).KeyID());
  EXPECT_TRUE(ka.SignaturesUsingKey(affected, members).Signatures.empty());
}

TEST_F(KeyAuthorityTest, DisablementNeedsTheSecret) {
  ASSERT_NO_FATAL_FAILURE(Enable());
  veldcfg::VKADisableRequest req;
  req.Head = ka.Head().String();
  // The wrong secret is as long as the right one, so it is refused for its value and not its
  // length.
  req.DisablementSecret = Fill(32, 0x11);
  platform::Error err = ka.Disable(req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid disablement secret");
  EXPECT_TRUE(ka.Enabled());

  req.DisablementSecret = kSecret;
  ASSERT_FALSE(ka.Disable(req));
  EXPECT_FALSE(ka.Enabled());
  ASSERT_TRUE(ka.Info());
  EXPECT_TRUE(ka.Info()->Disabled);
  EXPECT_TRUE(ka.Info()->Head.empty());
  // Bootstrap swaps its content on disablement: the genesis goes and the secret appears, which
  // lets nodes check the disablement themselves.
  EXPECT_TRUE(ka.Bootstrap().GenesisAUM.empty());
  EXPECT_EQ(ka.Bootstrap().DisablementSecret, kSecret);
  EXPECT_FALSE(ka.SyncOffer({}).ok());
  // Even an empty send, which answers the head while the lock is on, fails once it is off.
  EXPECT_FALSE(Send({}).ok());
  EXPECT_TRUE(ka.Disable(req)) << "disabled twice";
}

TEST_F(KeyAuthorityTest, Switches) {
  KeyAuthority never;
  never.ForceDisable(kSecret);
  EXPECT_FALSE(never.Info()) << "a lock never on cannot be switched off";

  ASSERT_NO_FATAL_FAILURE(Enable());
  // Set before the update is sent, because the switch freezes the head named at that moment, here
  // the genesis.
  ka.SetLaggingHead(true);
  const vka::AUM noop = chain.NoOp(genesis, {0});
  ASSERT_TRUE(Send({noop}).ok());
  // Only Info lags; Head() follows the chain at once.
  EXPECT_EQ(ka.Head(), noop.Hash());
  EXPECT_EQ(ka.Info()->Head, genesis.Hash().String()) << "the maps lag";
  ka.SetLaggingHead(false);
  EXPECT_EQ(ka.Info()->Head, noop.Hash().String());

  // This secret does not match the genesis. Disable would refuse it, but ForceDisable takes it
  // unchecked and Bootstrap hands it out.
  const json::Bytes wrong = Fill(32, 0x22);
  ka.ForceDisable(wrong);
  EXPECT_TRUE(ka.Info()->Disabled);
  EXPECT_EQ(ka.Bootstrap().DisablementSecret, wrong);

  const key::VLPrivate lock = key::NewVLPrivate();
  EXPECT_EQ(LockKeyBytes(lock.Public()), Bytes(lock.KeyID()));

  // A tampered signature still decodes and differs only in its signature.
  const json::Bytes sig = DirectSig(chain, 0, members[1].key);
  vka::NodeKeySignature a, b;
  // No error means the bytes decoded, so the comparison below looks at two complete signatures.
  ASSERT_FALSE(a.Unserialize(std::span(sig.data(), sig.size())));
  const json::Bytes t = TamperedSignature(sig);
  ASSERT_FALSE(b.Unserialize(std::span(t.data(), t.size())));
  EXPECT_EQ(a.Pubkey, b.Pubkey);
  EXPECT_NE(a.Signature, b.Signature);
}

}  // namespace
}  // namespace vd::testcontrol
