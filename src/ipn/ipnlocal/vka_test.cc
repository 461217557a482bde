// The key authority in the backend: opening a profile's store, filtering
// full maps (missing and bad signatures, rotation groups, obsolete keys,
// peer-API-only peers, the self check), filtering deltas, the knob that
// skips both, and the map intake that applies it.

#include "ipn/ipnlocal/vka.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vka/chain_fixture.h"
#include "vka/fs.h"

namespace vd::ipnlocal {
namespace {

using vka::NodeKeySignature;

// Sets a knob for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::string_view value) : name_(std::move(name)) { envknob::Setenv(name_, value); }
  ~ScopedEnv() { envknob::Setenv(name_, ""); }

 private:
  std::string name_;
};
using vka::SigKind;

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }
json::Bytes Marshal(const key::NodePublic& n) { return Bytes(n.MarshalBinary()); }

key::NodePublic NodeKey(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return key::NodePublicFromRaw32(b);
}

// Signatures over one authority that trusts key 0 of a chain: direct ones
// (optionally with a wrapping key that may sign rotations) and rotations.
class Signer {
 public:
  Signer() : chain_(2) {}

  // An authority over a fresh Mem, trusting key 0 only.
  std::shared_ptr<vkaState> State(const std::string& profile) const {
    auto storage = std::make_shared<vka::Mem>();
    vka::AUM genesis;
    auto a = vka::Authority::Create(*storage, chain_.StateOf({0}), vka::KeySigner(chain_.Priv(0)), &genesis);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return std::make_shared<vkaState>(vkaState{.profile = profile, .authority = *a, .storage = storage});
  }

  // Signed by the trusted key, or (untrusted) by key 1, which the
  // authority does not know.
  NodeKeySignature Direct(const key::NodePublic& n, const key::VLPrivate* wrap = nullptr,
                          bool untrusted = false) const {
    const key::VLPrivate& by = chain_.Priv(untrusted ? 1 : 0);
    NodeKeySignature s;
    s.SigKind = SigKind::SigDirect;
    s.Pubkey = Marshal(n);
    s.KeyID = Bytes(by.KeyID());
    if (wrap) s.WrappingPubkey = Bytes(wrap->KeyID());
    s.Signature = Bytes(by.SignNKS(s.SigHash()));
    return s;
  }
  // Rotations by wrap from the first key of keys to each next one, over a
  // direct signature of the first.
  NodeKeySignature Chain(const std::vector<key::NodePublic>& keys, const key::VLPrivate& wrap) const {
    NodeKeySignature s = Direct(keys.front(), &wrap);
    for (size_t i = 1; i < keys.size(); ++i) {
      NodeKeySignature r;
      r.SigKind = SigKind::SigRotation;
      r.Pubkey = Marshal(keys[i]);
      r.Nested = std::make_shared<NodeKeySignature>(s);
      r.Signature = Bytes(wrap.SignNKS(r.SigHash()));
      s = std::move(r);
    }
    return s;
  }

 private:
  vka::testing::Chain chain_;
};

json::Bytes Wire(const NodeKeySignature& s) { return Bytes(s.Serialize()); }

veldcfg::Node Peer(int64_t id, const key::NodePublic& k, json::Bytes sig, bool peer_api_only = false) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("nPeer%d", id));
  n.Name = platform::Sprintf("peer%d.example.veldnet.", id);
  n.Key = k;
  n.KeySignature = std::move(sig);
  n.UnsignedPeerAPIOnly = peer_api_only;
  return n;
}

class VKAFilter : public BackendTest {
 protected:
  void SetUp() override { Make(); }

  Signer signer;
  const key::VLPrivate wrap = key::NewVLPrivate();
  const key::VLPrivate wrap2 = key::NewVLPrivate();
};

std::vector<int64_t> IDs(const std::vector<veldcfg::NodeView>& peers) {
  std::vector<int64_t> out;
  for (const auto& p : peers) out.push_back(p.get()->ID.v);
  return out;
}

TEST_F(VKAFilter, FullMaps) {
  const Signer& s = signer;
  const key::NodePublic k1 = NodeKey(1), k2 = NodeKey(2), k3 = NodeKey(3), k4 = NodeKey(4), k5 = NodeKey(5),
                        k6 = NodeKey(6);
  struct Row {
    std::string name;
    std::vector<veldcfg::Node> peers;
    std::vector<int64_t> kept;
    std::vector<int64_t> filtered;  // empty: vka->filtered stays absent
    std::vector<std::pair<std::string, int>> lines;
  };
  const Row rows[] = {
      {"all signed, no rotation",
       {Peer(2, k1, Wire(s.Direct(k1))), Peer(3, k2, Wire(s.Direct(k2, &wrap)))},
       {2, 3},
       {},
       {{"Veldnet lock is dropping", 0}}},
      {"missing and bad signatures",
       {Peer(2, k1, {}), Peer(3, k2, Wire(s.Direct(k2, nullptr, true))), Peer(4, k3, Wire(s.Direct(k3))),
        Peer(5, k4, json::Bytes{1, 2, 3})},
       {4},
       {2, 3, 5},
       {{"dropping peer nodeid:2(nPeer2) due to missing signature", 1},
        {"dropping peer nodeid:3(nPeer3) due to failed signature check: ", 1},
        {"dropping peer nodeid:5(nPeer5) due to failed signature check: ", 1}}},
      {"a signature for another node key",
       {Peer(2, k1, Wire(s.Direct(k2)))},
       {},
       {2},
       {{"dropping peer nodeid:2(nPeer2) due to failed signature check", 1}}},
      {"rotation groups of 2 and 1 previous keys keep the longer",
       {Peer(2, k3, Wire(s.Chain({k1, k2, k3}, wrap))), Peer(3, k5, Wire(s.Chain({k4, k5}, wrap)))},
       {2},
       {3},
       {{"dropping peer nodeid:3(nPeer3) due to key rotation", 1}, {"equally valid", 0}}},
      {"rotation groups of 2 and 2 previous keys drop both",
       {Peer(2, k3, Wire(s.Chain({k1, k2, k3}, wrap))), Peer(3, k6, Wire(s.Chain({k4, k5, k6}, wrap))),
        Peer(4, NodeKey(9), Wire(s.Direct(NodeKey(9))))},
       {4},
       {2, 3},
       {{"have equally valid rotation signatures with the same wrapping pubkey, rejecting", 1},
        {"due to key rotation", 2}}},
      {"a key that a verified peer names as previous is obsolete",
       {Peer(2, k1, Wire(s.Direct(k1, &wrap))), Peer(3, k2, Wire(s.Chain({k1, k2}, wrap)))},
       {3},
       {2},
       {{"dropping peer nodeid:2(nPeer2) due to key rotation", 1}}},
      {"a peer dropped for its signature and for rotation logs twice",
       {Peer(2, k1, Wire(s.Direct(k1, nullptr, true))), Peer(3, k2, Wire(s.Chain({k1, k2}, wrap)))},
       {3},
       {2},
       {{"dropping peer nodeid:2(nPeer2) due to failed signature check", 1}, {"dropping peer nodeid:2(nPeer2) due to key rotation", 1}}},
      {"a peer-API-only peer without a signature stays",
       {Peer(2, k1, {}, true), Peer(3, k2, Wire(s.Direct(k2)))},
       {2, 3},
       {},
       {{"Veldnet lock is dropping", 0}}},
      {"a peer-API-only peer whose key is obsolete goes",
       {Peer(2, k1, {}, true), Peer(3, k2, Wire(s.Chain({k1, k2}, wrap)))},
       {3},
       {2},
       {{"dropping peer nodeid:2(nPeer2) due to key rotation", 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    log.Clear();
    std::shared_ptr<vkaState> st = signer.State("p1");
    peer->SetVKA(st);
    netmap::NetworkMap nm;
    for (const veldcfg::Node& n : r.peers) nm.Peers.push_back(json::NewView(n.Clone()));
    const std::vector<veldcfg::NodeView> before = nm.Peers;
    peer->FilterNetmap(nm);
    EXPECT_EQ(IDs(nm.Peers), r.kept);
    if (r.filtered.empty()) {
      EXPECT_FALSE(st->filtered.has_value());
      // Untouched: the very same views.
      ASSERT_EQ(nm.Peers.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(nm.Peers[i].get(), before[i].get());
    } else {
      ASSERT_TRUE(st->filtered.has_value());
      std::vector<int64_t> got;
      for (const auto& [id, _] : *st->filtered) got.push_back(id.v);
      EXPECT_EQ(got, r.filtered);
    }
    for (const auto& [part, n] : r.lines) EXPECT_EQ(log.Count(part), n) << part;
  }
}

TEST_F(VKAFilter, ChainsUnderDifferentWrappingKeysAreSeparateGroups) {
  std::shared_ptr<vkaState> st = signer.State("p1");
  peer->SetVKA(st);
  netmap::NetworkMap nm;
  nm.Peers.push_back(json::NewView(Peer(2, NodeKey(3), Wire(signer.Chain({NodeKey(1), NodeKey(2), NodeKey(3)}, wrap)))));
  nm.Peers.push_back(json::NewView(Peer(3, NodeKey(5), Wire(signer.Chain({NodeKey(4), NodeKey(5)}, wrap2)))));
  peer->FilterNetmap(nm);
  EXPECT_EQ(IDs(nm.Peers), (std::vector<int64_t>{2, 3}));
  // The previous keys are obsolete though no peer holds them: the filtered
  // set is made anew, and stays empty.
  ASSERT_TRUE(st->filtered.has_value());
  EXPECT_TRUE(st->filtered->empty());
  EXPECT_EQ(log.Count("Veldnet lock is dropping"), 0);
}

TEST_F(VKAFilter, FilteredPeerRecordsItsStanding) {
  std::shared_ptr<vkaState> st = signer.State("p1");
  peer->SetVKA(st);
  veldcfg::Node n = Peer(2, NodeKey(1), Wire(signer.Direct(NodeKey(1), nullptr, true)));
  n.Addresses = {platform::net::MustParsePrefix("100.64.0.2/32"), platform::net::MustParsePrefix("10.0.0.0/24"),
                 platform::net::MustParsePrefix("100.64.0.3/31"), platform::net::MustParsePrefix("192.168.1.1/32"),
                 platform::net::MustParsePrefix("fd7a:115c:a1e0::2/128")};
  netmap::NetworkMap nm;
  nm.Peers.push_back(json::NewView(n.Clone()));
  peer->FilterNetmap(nm);
  ASSERT_TRUE(st->filtered.has_value());
  const ipnstate::VKAPeer& got = st->filtered->at(veldcfg::NodeID(2));
  EXPECT_EQ(got.Name, n.Name);
  EXPECT_EQ(got.StableID, n.StableID);
  EXPECT_EQ(got.NodeKey, n.Key);
  ASSERT_EQ(got.VeldrosinIPs.size(), 2u);
  EXPECT_EQ(got.VeldrosinIPs[0].String(), "100.64.0.2");
  EXPECT_EQ(got.VeldrosinIPs[1].String(), "fd7a:115c:a1e0::2");
  EXPECT_EQ(got.NodeKeySignature.SigKind, SigKind::SigDirect);
  EXPECT_EQ(got.NodeKeySignature.Pubkey, Marshal(NodeKey(1)));

  // Bytes that do not decode leave the zero record.
  const ipnstate::VKAPeer junk = vkaStateFromPeer(Peer(3, NodeKey(3), json::Bytes{0xff}));
  EXPECT_EQ(junk.NodeKeySignature.SigKind, SigKind::SigInvalid);
  EXPECT_TRUE(junk.NodeKeySignature.Pubkey.empty());
}

// The self check's outcome is what the backend hands to the "veldnet-lock"
// health channel (nil clears it).
TEST_F(VKAFilter, SelfCheckGivesTheLockedOutError) {
  std::shared_ptr<vkaState> st = signer.State("p1");
  const key::NodePublic self_key = NodeKey(7);
  const std::string locked_out =
      "this node is locked out; it will not have connectivity until it is signed. For more info, see "
      "https://veldrosin.net/s/locked-out";
  struct Row {
    std::string name;
    bool has_self;
    json::Bytes sig;
    std::string err;
  };
  const Row rows[] = {
      {"unsigned self", true, {}, locked_out},
      {"signed self", true, Wire(signer.Direct(self_key)), ""},
      {"self signed by an unknown key", true, Wire(signer.Direct(self_key, nullptr, true)), locked_out},
      {"self signed for another key", true, Wire(signer.Direct(NodeKey(8))), locked_out},
      {"no self node", false, {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    netmap::NetworkMap nm;
    if (r.has_self) nm.SelfNode = json::NewView(Peer(1, self_key, r.sig));
    // The self node is checked whatever happens to the peers.
    nm.Peers.push_back(json::NewView(Peer(2, NodeKey(2), {})));
    const platform::Error err = vkaFilterNetmap(*st, nm, logger::DiscardLogf());
    EXPECT_EQ(err ? err.Message() : std::string(), r.err);
    EXPECT_TRUE(nm.Peers.empty());
  }

  // Without an authority the backend leaves the map as it is.
  peer->SetVKA(nullptr);
  netmap::NetworkMap nm;
  nm.SelfNode = json::NewView(Peer(1, self_key, {}));
  nm.Peers.push_back(json::NewView(Peer(2, NodeKey(2), {})));
  peer->FilterNetmap(nm);
  EXPECT_EQ(IDs(nm.Peers), std::vector<int64_t>{2});
}

TEST_F(VKAFilter, Deltas) {
  std::shared_ptr<vkaState> st = signer.State("p1");
  peer->SetVKA(st);
  const auto upsert = [](veldcfg::Node n) {
    return std::make_shared<netmap::NodeMutationUpsert>(json::NewView(std::move(n)));
  };
  // An older entry for node 4 stays when an accepted upsert of it comes.
  st->filtered.emplace();
  (*st->filtered)[veldcfg::NodeID(4)].Name = "old4";
  (*st->filtered)[veldcfg::NodeID(6)].Name = "old6";
  std::vector<netmap::NodeMutationPtr> muts = {
      upsert(Peer(2, NodeKey(2), {})),
      upsert(Peer(3, NodeKey(3), Wire(signer.Direct(NodeKey(3), nullptr, true)))),
      upsert(Peer(4, NodeKey(4), Wire(signer.Direct(NodeKey(4))))),
      upsert(Peer(5, NodeKey(5), {}, true)),
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(6)),
      std::make_shared<netmap::NodeMutationOnline>(veldcfg::NodeID(7), true),
      std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(8)),
  };
  const std::vector<netmap::NodeMutationPtr> given = muts;
  const std::vector<netmap::NodeMutationPtr> got = peer->FilterDeltas(muts);
  ASSERT_EQ(got.size(), given.size());
  for (size_t i : {0, 1}) {
    const auto* rm = dynamic_cast<const netmap::NodeMutationRemove*>(got[i].get());
    ASSERT_NE(rm, nullptr) << i;
    EXPECT_EQ(rm->NodeIDBeingMutated(), given[i]->NodeIDBeingMutated());
  }
  for (size_t i : {2, 3, 4, 5, 6}) EXPECT_EQ(got[i], given[i]) << i;
  EXPECT_EQ(log.Count("Veldnet lock is dropping delta-upserted peer nodeid:2(nPeer2) due to missing signature"), 1);
  EXPECT_EQ(log.Count("Veldnet lock is dropping delta-upserted peer nodeid:3(nPeer3) due to failed signature check: "), 1);
  ASSERT_TRUE(st->filtered.has_value());
  std::vector<int64_t> ids;
  for (const auto& [id, _] : *st->filtered) ids.push_back(id.v);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(st->filtered->at(veldcfg::NodeID(4)).Name, "old4");
  EXPECT_EQ(st->filtered->at(veldcfg::NodeID(2)).NodeKey, NodeKey(2));

  // A removal of a filtered peer deletes its entry.
  peer->FilterDeltas({std::make_shared<netmap::NodeMutationRemove>(veldcfg::NodeID(2))});
  EXPECT_FALSE(st->filtered->contains(veldcfg::NodeID(2)));

  // Without an authority nothing changes.
  peer->SetVKA(nullptr);
  const std::vector<netmap::NodeMutationPtr> none = peer->FilterDeltas(given);
  for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(none[i], given[i]) << i;
}

TEST_F(VKAFilter, SkipKnobLeavesDeltasAndHealthAlone) {
  std::shared_ptr<vkaState> st = signer.State("p1");
  peer->SetVKA(st);
  ScopedEnv knob(std::string(kSkipNKSVerificationKnob), "true");
  const std::vector<netmap::NodeMutationPtr> given = {
      std::make_shared<netmap::NodeMutationUpsert>(json::NewView(Peer(2, NodeKey(2), {})))};
  const std::vector<netmap::NodeMutationPtr> got = peer->FilterDeltas(given);
  EXPECT_EQ(got[0], given[0]);
  EXPECT_FALSE(st->filtered.has_value());
  EXPECT_TRUE(skipNKSVerification());
}

// Opening stores per profile.
class VKAProfiles : public BackendTest {
 protected:
  // A store with one genesis in dir.
  static vka::AUMHash Seed(const std::string& dir) {
    auto fs = vka::FS::ChonkDir(dir);
    EXPECT_TRUE(fs.ok());
    vka::testing::Chain chain(1);
    vka::AUM genesis;
    auto a = vka::Authority::Create(**fs, chain.StateOf({0}), vka::KeySigner(chain.Priv(0)), &genesis);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a->Head();
  }
  std::string CurrentID() {
    return peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  }
  vdtest::TempDir dir{"vkaprofiles"};
};

TEST_F(VKAProfiles, OpensEachProfilesStore) {
  SeedProfile(node.store, LoggedInPrefs(false));
  Make();
  // A profile change resets the engine's self node and the transport's map.
  for (const char* call : {"SetSelfNode", "SyncDevicePeer"}) node.engine->Log().Allow(call);
  node.conn->Log().Allow("setNetworkMapInternal");
  b->SetVarRoot(dir.path());
  const std::string id = CurrentID();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(peer->ChonkPath(), dir.Path("vka-profiles/" + id));

  // No store directory yet: no authority, no error.
  EXPECT_FALSE(peer->InitVKA());
  EXPECT_EQ(peer->VKA(), nullptr);

  const vka::AUMHash head = Seed(peer->ChonkPath());
  ASSERT_FALSE(peer->InitVKA());
  std::shared_ptr<vkaState> st = peer->VKA();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->profile, id);
  EXPECT_EQ(st->authority.Head(), head);
  EXPECT_TRUE(log.Has("vka initialized at head " + head.String()));
  // The same profile keeps the open authority.
  ASSERT_FALSE(peer->InitVKA());
  EXPECT_EQ(peer->VKA(), st);

  // A new profile has no store: the authority goes; switching back reopens
  // the first one from disk.
  ASSERT_FALSE(b->NewProfile());
  EXPECT_EQ(peer->VKA(), nullptr);
  ASSERT_FALSE(b->SwitchProfile(id));
  ASSERT_NE(peer->VKA(), nullptr);
  EXPECT_NE(peer->VKA(), st);
  EXPECT_EQ(peer->VKA()->authority.Head(), head);
}

TEST_F(VKAProfiles, FailuresAndNoStateDirectory) {
  SeedProfile(node.store, LoggedInPrefs(false));
  Make();
  // Without a state directory: no authority and one line.
  EXPECT_FALSE(peer->InitVKA());
  EXPECT_EQ(peer->VKA(), nullptr);
  EXPECT_TRUE(log.Has("cannot fetch existing VKA state; no state directory for veldnet-lock"));

  b->SetVarRoot(dir.path());
  // A file where the store's directory should be cannot be opened.
  std::filesystem::create_directories(dir.Path("vka-profiles"));
  { std::ofstream(peer->ChonkPath()) << "x"; }
  platform::Error err = peer->InitVKA();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("opening veldchonk: ")) << err.Message();
  EXPECT_EQ(peer->VKA(), nullptr);

  // An empty store directory has no authority to open.
  std::filesystem::remove(peer->ChonkPath());
  std::filesystem::create_directories(peer->ChonkPath());
  err = peer->InitVKA();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("initializing vka: ")) << err.Message();
  EXPECT_EQ(peer->VKA(), nullptr);
}

// The map intake: the authority of the current profile filters each map
// before the backend installs it, unless the knob says otherwise.
class VKAIntake : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(true));
    Make();
    for (const char* call : {"SetSelfNode", "SyncDevicePeer", "MarkDevicePeerForHandshake"}) {
      node.engine->Log().Allow(call);
    }
    for (const char* call : {"setNetworkMapInternal", "SetOnlyTCP443", "UpsertPeer", "RemovePeer",
                             "UpdateNetmapDelta"}) {
      node.conn->Log().Allow(call);
    }
    ASSERT_FALSE(b->Start({}));
    cc = clients->Last();
  }
  void DeliverMap(std::vector<veldcfg::Node> peers) {
    auto nm = std::make_shared<netmap::NetworkMap>();
    veldcfg::Node self = Peer(1, NodeKey(1), Wire(signer.Direct(NodeKey(1))));
    self.MachineAuthorized = true;
    self.User = veldcfg::UserID(7);
    nm->SelfNode = json::NewView(std::move(self));
    for (veldcfg::Node& n : peers) nm->Peers.push_back(json::NewView(std::move(n)));
    nm->DERPMap = std::make_shared<veldcfg::DERPMap>();
    controlclient::Status st;
    st.NetMap = std::move(nm);
    st.LoggedIn = true;
    st.InMapPoll = true;
    b->SetControlClientStatus(cc.get(), st);
  }
  std::vector<int64_t> Installed() { return IDs(b->currentNode()->Peers()); }
  std::string CurrentID() {
    return peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  }

  Signer signer;
  std::shared_ptr<vdtest::FakeClient> cc;
};

TEST_F(VKAIntake, MapsAreFilteredBeforeTheyAreInstalled) {
  std::shared_ptr<vkaState> st = signer.State(CurrentID());
  peer->SetVKA(st);
  DeliverMap({Peer(2, NodeKey(2), Wire(signer.Direct(NodeKey(2)))), Peer(3, NodeKey(3), {})});
  EXPECT_EQ(Installed(), std::vector<int64_t>{2});
  ASSERT_EQ(peer->VKA(), st);  // the intake kept the current profile's authority
  ASSERT_TRUE(st->filtered.has_value());
  EXPECT_TRUE(st->filtered->contains(veldcfg::NodeID(3)));

  // A delta that upserts an unsigned peer removes it instead.
  ASSERT_TRUE(b->UpdateNetmapDelta({std::make_shared<netmap::NodeMutationUpsert>(
      json::NewView(Peer(2, NodeKey(2), {})))}));
  EXPECT_TRUE(Installed().empty());
  EXPECT_TRUE(st->filtered->contains(veldcfg::NodeID(2)));

  {
    ScopedEnv knob(std::string(kSkipNKSVerificationKnob), "true");
    DeliverMap({Peer(2, NodeKey(2), {}), Peer(3, NodeKey(3), {})});
    EXPECT_EQ(Installed(), (std::vector<int64_t>{2, 3}));
  }

  // An authority of another profile goes at the next status; without one
  // nothing is filtered.
  peer->SetVKA(signer.State("another"));
  DeliverMap({Peer(3, NodeKey(3), {})});
  EXPECT_EQ(peer->VKA(), nullptr);
  EXPECT_EQ(Installed(), std::vector<int64_t>{3});
}

// The status and the forced local disablement, without a control plane.
class VKAStatus : public BackendTest {
 protected:
  void SetUp() override {
    SeedProfile(node.store, LoggedInPrefs(false));
    Make();
  }
  // The current profile's preferences, edited.
  void EditPrefs(const std::function<void(ipn::Prefs&)>& f) {
    ipn::Prefs p = peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs().get()->Clone(); });
    if (p.Persist) p.Persist = std::make_shared<persist::Persist>(p.Persist->Clone());
    f(p);
    ASSERT_FALSE(peer->WithProfiles(
        [&](profileManager& pm) { return pm.SetPrefs(json::NewView(p.Clone()), ipn::NetworkProfile{}); }));
  }
  std::string CurrentID() {
    return peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  }

  Signer signer;
};

TEST_F(VKAStatus, Shapes) {
  const key::VLPrivate lock_key = key::NewVLPrivate();
  // Logged out: nothing but Enabled false.
  EditPrefs([](ipn::Prefs& p) { p.Persist.reset(); });
  ipnstate::VeldnetLockStatus st = b->VeldnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_FALSE(st.NodeKey.has_value());

  // A node key without a lock key: only the node key.
  EditPrefs([](ipn::Prefs& p) {
    p.Persist = std::make_shared<persist::Persist>();
    p.Persist->PrivateNodeKey = key::NewNode();
  });
  st = b->VeldnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  ASSERT_TRUE(st.NodeKey.has_value());
  EXPECT_TRUE(st.PublicKey.IsZero());

  // Both keys, no authority: the lock key's public half too.
  EditPrefs([&](ipn::Prefs& p) { p.Persist->NetworkLockKey = lock_key; });
  st = b->VeldnetLockStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.PublicKey, lock_key.Public());
  EXPECT_FALSE(st.Head.has_value());

  // An authority without a map: no peers, an empty signature record.
  std::shared_ptr<vkaState> vs = signer.State(CurrentID());
  peer->SetVKA(vs);
  st = b->VeldnetLockStatus();
  EXPECT_TRUE(st.Enabled);
  ASSERT_TRUE(st.Head.has_value());
  EXPECT_EQ(*st.Head, vs->authority.Head().bytes());
  EXPECT_FALSE(st.NodeKeySigned);
  ASSERT_NE(st.NodeKeySignature, nullptr);
  EXPECT_EQ(st.NodeKeySignature->SigKind, SigKind::SigInvalid);
  EXPECT_TRUE(st.VisiblePeers.IsNil());
  EXPECT_TRUE(st.FilteredPeers.IsNil());
  ASSERT_EQ(st.TrustedKeys.size(), 1u);
  EXPECT_EQ(st.TrustedKeys[0].Kind, "25519");
  EXPECT_EQ(st.TrustedKeys[0].Votes, 1u);
  EXPECT_EQ(st.StateID, vs->authority.StateIDs().first);

  // A map of no peers whose self node carries no signature: an empty peer
  // list, and the decode failure is only logged.
  auto nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = json::NewView(Peer(1, NodeKey(1), {}));
  (void)b->currentNode()->SetNetMap(nm);  // the change sets are not looked at here
  st = b->VeldnetLockStatus();
  EXPECT_TRUE(st.Enabled);
  EXPECT_FALSE(st.NodeKeySigned);
  EXPECT_FALSE(st.VisiblePeers.IsNil());
  EXPECT_TRUE(st.VisiblePeers.empty());
  EXPECT_TRUE(log.Has("failed to decode self node key signature: "));

  // A signed self node, a visible peer and a filtered one.
  nm = std::make_shared<netmap::NetworkMap>();
  nm->SelfNode = json::NewView(Peer(1, NodeKey(1), Wire(signer.Direct(NodeKey(1)))));
  nm->Peers.push_back(json::NewView(Peer(2, NodeKey(2), Wire(signer.Direct(NodeKey(2))))));
  (void)b->currentNode()->SetNetMap(nm);  // as above
  vs->filtered.emplace();
  (*vs->filtered)[veldcfg::NodeID(3)].Name = "gone";
  st = b->VeldnetLockStatus();
  EXPECT_TRUE(st.NodeKeySigned);
  EXPECT_EQ(st.NodeKeySignature->SigKind, SigKind::SigDirect);
  ASSERT_EQ(st.VisiblePeers.size(), 1u);
  EXPECT_EQ(st.VisiblePeers[0]->ID, veldcfg::NodeID(2));
  ASSERT_EQ(st.FilteredPeers.size(), 1u);
  EXPECT_EQ(st.FilteredPeers[0]->Name, "gone");
}

TEST_F(VKAStatus, ForceLocalDisable) {
  EXPECT_EQ(b->VeldnetLockForceLocalDisable().Message(), "veldnet-lock is not active");

  // An authority with state IDs 5 and 7 on disk.
  vdtest::TempDir dir("vkadisable");
  auto fs = vka::FS::ChonkDir(dir.Path("store"));
  ASSERT_TRUE(fs.ok());
  std::shared_ptr<vka::CompactableChonk> storage = std::move(*fs);
  vka::testing::Chain chain(1);
  vka::State state = chain.StateOf({0});
  state.StateID1 = 5;
  state.StateID2 = 7;
  vka::AUM genesis;
  auto a = vka::Authority::Create(*storage, state, vka::KeySigner(chain.Priv(0)), &genesis);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  peer->SetVKA(std::make_shared<vkaState>(vkaState{.profile = CurrentID(), .authority = *a, .storage = storage}));
  EditPrefs([](ipn::Prefs& p) { p.Persist->DisallowedVKAStateIDs.push_back("1:2"); });

  ASSERT_FALSE(b->VeldnetLockForceLocalDisable());
  EXPECT_EQ(peer->VKA(), nullptr);
  const std::string store_dir = dir.Path("store");
  EXPECT_TRUE(!std::filesystem::exists(store_dir) || std::filesystem::is_empty(store_dir)) << "the store is deleted";
  const ipn::PrefsView prefs = peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs(); });
  const auto& refused = prefs.get()->Persist->DisallowedVKAStateIDs;
  EXPECT_EQ(std::vector<std::string>(refused.begin(), refused.end()), (std::vector<std::string>{"1:2", "5:7"}));
  EXPECT_FALSE(b->VeldnetLockStatus().Enabled);
}

}  // namespace
}  // namespace vd::ipnlocal
