// The key authority against the test control server: the eight exchanges
// over the Noise channel (their bodies, refusals, answer limits) and the
// synchronisation pass (bootstrap, equal and lagging heads, desync, refused
// state IDs, disablement, no state directory, a profile switch while a
// request is out), with the server's side played by a recording fake that
// holds its own authority.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/vka.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vka/chain_fixture.h"
#include "platform/encoding/base64.h"
#include "vka/deeplink.h"
#include "vka/mem.h"

namespace vd::ipnlocal {
namespace {

namespace http = platform::http;
using vdtest::WaitUntil;

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }
std::span<const uint8_t> Span(const json::Bytes& b) { return {b.data(), b.size()}; }
template <class T>
platform::Error Err(const platform::Result<T>& r) {
  return r.ok() ? platform::Error() : r.error();
}

// The control plane's side of the key authority: its own authority over a
// Mem, the disablement secret, a record of every request, and answers of
// the test's own ahead of the usual ones.
class FakeVKAServer {
 public:
  struct Request {
    std::string path;
    std::string method;
    std::string body;
  };
  // Run on the server's task, with the request's body, before a request to
  // that path is answered (by the test's answer or the usual one). Set
  // before the request is made.
  std::map<std::string, std::function<void(const std::string& body)>> before_answer;

  // Lock on, from genesis (signed by key 0 of chain).
  void Enable(const vka::testing::Chain& chain, vka::AUM genesis) {
    platform::MutexLock lock(mu_);
    genesis_ = genesis;
    store_ = std::make_shared<vka::Mem>();
    auto a = vka::Authority::Bootstrap(*store_, genesis);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    auth_ = std::move(*a);
    (void)chain;
  }
  // The next update on the control plane's chain.
  void Add(const vka::AUM& a) {
    platform::MutexLock lock(mu_);
    ASSERT_FALSE(auth_->Inform(*store_, {a}));
  }
  vka::AUMHash Head() {
    platform::MutexLock lock(mu_);
    return auth_->Head();
  }
  void SetSecret(json::Bytes s) {
    platform::MutexLock lock(mu_);
    secret_ = std::move(s);
  }
  void AnswerNext(const std::string& path, int status, std::string body) {
    platform::MutexLock lock(mu_);
    answers_[path].push_back({status, std::move(body)});
  }
  // The send's answer names this head instead of ours.
  void LieAboutHead(std::string head) {
    platform::MutexLock lock(mu_);
    lie_ = std::move(head);
  }
  std::vector<Request> Requests() {
    platform::MutexLock lock(mu_);
    return requests_;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const Request& r : Requests()) out.push_back(r.path);
    return out;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto read = http::ReadAll(*r.body);
    const std::string body = read.ok() ? *read : std::string();
    {
      platform::MutexLock lock(mu_);
      requests_.push_back({r.url.path, r.method, body});
    }
    // The hook runs outside mu_: it may call into the node.
    if (auto hook = before_answer.find(r.url.path); hook != before_answer.end()) hook->second(body);
    platform::MutexLock lock(mu_);
    if (auto it = answers_.find(r.url.path); it != answers_.end() && !it->second.empty()) {
      auto [status, text] = it->second.front();
      it->second.erase(it->second.begin());
      w.WriteHeader(status);
      (void)w.Write(text);  // a cut answer is the client's to notice
      return;
    }
    (void)w.Write(AnswerLocked(r.url.path, body));
  }

 private:
  std::string AnswerLocked(const std::string& path, const std::string& body) REQUIRES(mu_) {
    if (path == "/machine/vka/bootstrap") {
      veldcfg::VKABootstrapResponse resp;
      if (genesis_) resp.GenesisAUM = Bytes(genesis_->Serialize());
      resp.DisablementSecret = secret_;
      return json::Marshal(resp);
    }
    if (!auth_) return "{}";  // lock off: only the records matter
    if (path == "/machine/vka/sync/offer") {
      veldcfg::VKASyncOfferRequest req;
      EXPECT_FALSE(json::Unmarshal(body, req));
      const std::vector<std::string> ancestors(req.Ancestors.begin(), req.Ancestors.end());
      auto node_offer = vka::ToSyncOffer(req.Head, ancestors);
      EXPECT_TRUE(node_offer.ok());
      const vka::SyncOfferText ours = vka::FromSyncOffer(*auth_->SyncOffer(*store_));
      veldcfg::VKASyncOfferResponse resp;
      resp.Head = ours.head;
      resp.Ancestors = json::List<std::string>::Empty();
      for (const std::string& a : ours.ancestors) resp.Ancestors.push_back(a);
      resp.MissingAUMs = json::List<veldcfg::VKAMarshaledAUM>::Empty();
      if (node_offer.ok()) {
        // The node may be ahead of us: then nothing is missing on its side.
        if (auto missing = auth_->MissingAUMs(*store_, *node_offer); missing.ok()) {
          for (const vka::AUM& a : *missing) resp.MissingAUMs.push_back(Bytes(a.Serialize()));
        }
      }
      return json::Marshal(resp);
    }
    if (path == "/machine/vka/sync/send") {
      veldcfg::VKASyncSendRequest req;
      EXPECT_FALSE(json::Unmarshal(body, req));
      std::vector<vka::AUM> in;
      for (const auto& b : req.MissingAUMs) {
        vka::AUM a;
        EXPECT_FALSE(a.Unserialize(Span(b)));
        in.push_back(a);
      }
      // Updates the fake's authority refuses (a recovery signed by keys it
      // does not trust yet) are recorded, not taken.
      if (!in.empty()) refused_ = auth_->Inform(*store_, in);
      veldcfg::VKASyncSendResponse resp;
      resp.Head = lie_.empty() ? auth_->Head().String() : lie_;
      return json::Marshal(resp);
    }
    return "{}";
  }

  platform::Mutex mu_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers_ GUARDED_BY(mu_);
  std::optional<vka::AUM> genesis_ GUARDED_BY(mu_);
  std::shared_ptr<vka::Mem> store_ GUARDED_BY(mu_);
  std::optional<vka::Authority> auth_ GUARDED_BY(mu_);
  json::Bytes secret_ GUARDED_BY(mu_);
  std::string lie_ GUARDED_BY(mu_);
  platform::Error refused_ GUARDED_BY(mu_);
};

class VKAControlTest : public BackendTest {
 protected:
  void SetUp() override {
    control.server().NoiseMux().HandleFunc("/machine/vka/",
                                           [this](http::ResponseWriter& w, http::Request& r) { server.Serve(w, r); });
    ASSERT_FALSE(control.Start());
    control.AddAuthKey("key-1", control.AddUser("alice"));
    PrepareForControl(node);
    Make();
    b->SetControlClientGenForTest(defaultControlClientGen());
  }
  void TearDown() override {
    BackendTest::TearDown();
    control.Close();
  }
  // Logs in with the auth key and waits for the Noise channel's first use.
  void LogIn() {
    ASSERT_FALSE(StartWithAuthKey(*b, control.URL()));
    ASSERT_FALSE(b->StartLoginInteractiveAs(platform::Background(), nullptr));
    ASSERT_TRUE(WaitUntil([&] { return peer->State() == ipn::State::Starting; }));
    const auto ps = b->unsanitizedPersist();
    ASSERT_TRUE(ps);
    nk = ps->PrivateNodeKey.Public();
  }
  ipn::PrefsView CurrentPrefs() {
    return peer->WithProfiles([](profileManager& pm) { return pm.CurrentPrefs(); });
  }
  std::string CurrentID() {
    return peer->WithProfiles([](profileManager& pm) { return std::string(pm.CurrentProfile().ID()); });
  }
  // A map that reports the lock (on, at head) or no lock.
  static netmap::NetworkMap LockMap(bool enabled, const vka::AUMHash& head = {}) {
    netmap::NetworkMap nm;
    nm.VKAEnabled = enabled;
    nm.VKAHead = head.bytes();
    return nm;
  }
  platform::Error Sync(const netmap::NetworkMap& nm) { return peer->VKASync(nm, CurrentPrefs()); }

  testcontrol::Control control;
  FakeVKAServer server;
  key::NodePublic nk;
  vka::testing::Chain chain{2};
  vdtest::TempDir dir{"vkacontrol"};
};

// ---- The exchanges.

TEST_F(VKAControlTest, RequestBodiesAndAnswers) {
  LogIn();
  const vka::AUM genesis = chain.Genesis({0});
  const vka::AUMHash head = genesis.Hash();
  struct Row {
    std::string name;
    std::function<platform::Error()> call;
    std::string path;
    std::vector<std::string> body_parts;  // each must appear in the JSON body
  };
  const std::string nk_json = "\"NodeKey\":\"" + nk.String() + "\"";
  const Row rows[] = {
      {"init begin", [&] { return Err(peer->VKAInitBegin(nk, genesis)); }, "/machine/vka/init/begin",
       {"\"Version\":152", nk_json, "\"GenesisAUM\":\""}},
      {"init finish",
       [&] {
         json::Map<veldcfg::NodeID, veldcfg::VKAMarshaledSignature> sigs;
         sigs[veldcfg::NodeID(7)] = json::Bytes{1, 2, 3};
         return Err(peer->VKAInitFinish(nk, sigs, {}));
       },
       "/machine/vka/init/finish", {"\"Signatures\":{\"7\":\"AQID\"}"}},
      {"bootstrap without an authority", [&] { return Err(peer->VKAFetchBootstrap(nk, vka::AUMHash())); },
       "/machine/vka/bootstrap", {"\"Head\":\"\""}},
      {"bootstrap with a head", [&] { return Err(peer->VKAFetchBootstrap(nk, head)); },
       "/machine/vka/bootstrap", {"\"Head\":\"" + head.String() + "\""}},
      {"sync send with nothing to send", [&] { return Err(peer->VKASyncSend(nk, head, {}, false)); },
       "/machine/vka/sync/send", {"\"Head\":\"" + head.String() + "\"", "\"MissingAUMs\":[]", "\"Interactive\":false"}},
      {"disable", [&] { return Err(peer->VKADisable(nk, head, json::Bytes{9})); }, "/machine/vka/disable",
       {"\"Head\":\"" + head.String() + "\"", "\"DisablementSecret\":\"CQ==\""}},
      {"sign", [&] { return Err(peer->VKASign(nk, json::Bytes{4})); }, "/machine/vka/sign",
       {"\"Signature\":\"BA==\""}},
      {"affected signatures", [&] { return Err(peer->VKAAffectedSigs(nk, json::Bytes{5})); },
       "/machine/vka/affected-sigs", {"\"KeyID\":\"BQ==\""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = server.Requests().size();
    const platform::Error err = r.call();
    EXPECT_FALSE(err) << err.Message();
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().path, r.path);
    EXPECT_EQ(got.back().method, "GET");
    EXPECT_TRUE(got.back().body.ends_with("}\n")) << got.back().body;
    for (const std::string& part : r.body_parts) EXPECT_NE(got.back().body.find(part), std::string::npos) << part;
  }
}

TEST_F(VKAControlTest, RefusalsAndAnswerLimits) {
  LogIn();
  const vka::AUMHash head = chain.Genesis({0}).Hash();
  server.AnswerNext("/machine/vka/sign", 403, "not allowed");
  auto refused = peer->VKASign(nk, json::Bytes{1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "request returned (403): not allowed");

  // 2 MiB of answer: taken for a sync offer, too much for a bootstrap.
  const std::string big = "{\"Head\":\"" + head.String() + "\"" + std::string(2 << 20, ' ') + "}";
  server.AnswerNext("/machine/vka/sync/offer", 200, big);
  auto offer = peer->VKASyncOffer(nk, vka::SyncOffer{.Head = head, .Ancestors = {head}});
  ASSERT_TRUE(offer.ok()) << offer.error().Message();
  EXPECT_EQ(offer->Head, head.String());
  server.AnswerNext("/machine/vka/bootstrap", 200, big);
  auto bootstrap = peer->VKAFetchBootstrap(nk, head);
  ASSERT_FALSE(bootstrap.ok());
  EXPECT_EQ(bootstrap.error().Message(), "decoding JSON: response body too large: limit 1048576 bytes");

  server.AnswerNext("/machine/vka/disable", 200, "not json");
  auto bad = peer->VKADisable(nk, head, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("decoding JSON: ")) << bad.error().Message();
}

TEST_F(VKAControlTest, WithoutAClientNothingIsSent) {
  auto got = peer->VKAFetchBootstrap(key::NewNode().Public(), vka::AUMHash());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "resp: no client");
  EXPECT_TRUE(server.Requests().empty());
}

// ---- The synchronisation pass.

TEST_F(VKAControlTest, BootstrapSyncAndEqualHeads) {
  b->SetVarRoot(dir.path());
  LogIn();
  const vka::AUM genesis = chain.Genesis({0, 1});
  server.Enable(chain, genesis);
  const vka::AUM n1 = chain.NoOp(genesis);
  server.Add(n1);

  // No lock, no authority: nothing is asked.
  ASSERT_FALSE(Sync(LockMap(false)));
  EXPECT_TRUE(server.Requests().empty());

  // The lock comes on: bootstrap, then a sync that brings n1.
  ASSERT_FALSE(Sync(LockMap(true, server.Head())));
  EXPECT_EQ(server.Paths(),
            (std::vector<std::string>{"/machine/vka/bootstrap", "/machine/vka/sync/offer", "/machine/vka/sync/send"}));
  EXPECT_NE(server.Requests()[0].body.find("\"Head\":\"\""), std::string::npos);
  std::shared_ptr<vkaState> st = peer->VKA();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->profile, CurrentID());
  EXPECT_EQ(st->authority.Head(), n1.Hash());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("vka-profiles/" + CurrentID())));
  EXPECT_NE(server.Requests()[2].body.find("\"MissingAUMs\":[]"), std::string::npos);

  // Equal heads: no request at all.
  ASSERT_FALSE(Sync(LockMap(true, n1.Hash())));
  EXPECT_EQ(server.Requests().size(), 3u);

  // The control plane moved on: one offer brings the new update; the send
  // carries nothing.
  const vka::AUM n2 = chain.NoOp(n1);
  server.Add(n2);
  ASSERT_FALSE(Sync(LockMap(true, n2.Hash())));
  EXPECT_EQ(server.Requests().size(), 5u);
  EXPECT_EQ(peer->VKA()->authority.Head(), n2.Hash());

  // A lagging head in the map: the control plane's offer names our head, so
  // only the offer goes.
  ASSERT_FALSE(Sync(LockMap(true, n1.Hash())));
  EXPECT_EQ(server.Paths().size(), 6u);
  EXPECT_EQ(server.Paths().back(), "/machine/vka/sync/offer");

  // Still apart after the send: logged, and the pass succeeds.
  const vka::AUM n3 = chain.NoOp(n2);
  server.Add(n3);
  server.LieAboutHead(n1.Hash().String());
  ASSERT_FALSE(Sync(LockMap(true, n3.Hash())));
  EXPECT_TRUE(log.Has("VKA desync: expected consensus after sync but our head is " + n3.Hash().String() +
                      " and the control plane's is " + n1.Hash().String()));
}

TEST_F(VKAControlTest, RefusedStateIDsAndNoNodeKey) {
  LogIn();
  vka::AUM genesis;
  genesis.MessageKind = vka::AUMKind::AUMCheckpoint;
  genesis.State = chain.StateOf({0});
  genesis.State->StateID1 = 12;
  genesis.State->StateID2 = 34;
  genesis = chain.Sign(genesis, {0});
  server.Enable(chain, genesis);

  ipn::Prefs p = CurrentPrefs().get()->Clone();
  p.Persist->DisallowedVKAStateIDs.push_back("1:2");
  p.Persist->DisallowedVKAStateIDs.push_back("12:34");
  for (int round = 1; round <= 2; ++round) {
    const platform::Error err = peer->VKASync(LockMap(true, server.Head()), json::NewView(p.Clone()));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "bootstrap: VKA with stateID of \"12:34\" is disallowed on this node");
    EXPECT_EQ(peer->VKA(), nullptr);
    EXPECT_EQ(server.Requests().size(), static_cast<size_t>(round)) << "each map asks again";
  }

  ipn::Prefs keyless = ipn::NewPrefs();
  const platform::Error err = peer->VKASync(LockMap(false), json::NewView(std::move(keyless)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "vkaSyncIfNeeded: no node key in prefs");
}

TEST_F(VKAControlTest, DisablementAndMemoryStore) {
  LogIn();  // no state directory: the authority lives in memory
  const json::Bytes secret(32, 0xd5);
  vka::AUM genesis;
  genesis.MessageKind = vka::AUMKind::AUMCheckpoint;
  genesis.State = chain.StateOf({0});
  const std::array<uint8_t, 32> value = vka::DisablementKDF(Span(secret));
  genesis.State->DisablementValues = json::List<json::Bytes>::Empty();
  genesis.State->DisablementValues.push_back(Bytes(value));
  genesis = chain.Sign(genesis, {0});
  server.Enable(chain, genesis);
  ASSERT_FALSE(Sync(LockMap(true, server.Head())));
  ASSERT_NE(peer->VKA(), nullptr);
  EXPECT_TRUE(log.Has("veldnet-lock using in-memory storage; no state directory"));
  EXPECT_TRUE(peer->Health().IsUnhealthy(noVeldnetLockStateDirWarnable()));

  server.SetSecret(json::Bytes(32, 0x11));
  ASSERT_FALSE(Sync(LockMap(false)));
  EXPECT_TRUE(log.Has("Disablement failed, leaving VKA enabled. Error: incorrect disablement secret"));
  ASSERT_NE(peer->VKA(), nullptr);

  server.SetSecret(secret);
  std::shared_ptr<vkaState> st = peer->VKA();
  ASSERT_FALSE(Sync(LockMap(false)));
  EXPECT_EQ(peer->VKA(), nullptr);
  EXPECT_TRUE(st->storage->AllAUMs()->empty()) << "the store is deleted";
}

// A profile switch while the bootstrap fetch is out: the pass stops, and
// the new profile gets no authority and no store.
TEST_F(VKAControlTest, AProfileSwitchDuringABootstrapFetchStopsThePass) {
  b->SetVarRoot(dir.path());
  LogIn();
  server.Enable(chain, chain.Genesis({0}));
  const std::string first = CurrentID();
  server.before_answer["/machine/vka/bootstrap"] = [&](const std::string&) { EXPECT_FALSE(b->NewProfile()); };
  const platform::Error err = Sync(LockMap(true, server.Head()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the login profile changed during a key authority request; sync stopped");
  EXPECT_NE(CurrentID(), first);
  EXPECT_EQ(peer->VKA(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("vka-profiles/" + first)));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("vka-profiles/" + CurrentID())));
}

// ---- The operations that talk to the control plane.

// The node's own network-lock key (made at login) and an authority that
// trusts it, shared by the node and the fake server.
class VKAOpsTest : public VKAControlTest {
 protected:
  void LogInTrusted(bool trust_node = true) {
    LogIn();
    const auto ps = b->unsanitizedPersist();
    ASSERT_TRUE(ps);
    lock_key = ps->NetworkLockKey;
    vka::State st = chain.StateOf({0});
    st.DisablementValues.push_back(Bytes(vka::DisablementKDF(Span(secret))));
    if (trust_node) {
      vka::Key k;
      k.Kind = vka::KeyKind::Key25519;
      k.Votes = 1;
      k.Public = Bytes(lock_key.KeyID());
      st.Keys.push_back(k);
    }
    vka::AUM g;
    g.MessageKind = vka::AUMKind::AUMCheckpoint;
    g.State = st;
    genesis = chain.Sign(g, {0});
    server.Enable(chain, genesis);
    auto storage = std::make_shared<vka::Mem>();
    auto a = vka::Authority::Bootstrap(*storage, genesis);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    peer->SetVKA(std::make_shared<vkaState>(vkaState{.profile = CurrentID(), .authority = *a, .storage = storage}));
  }
  static vka::Key NewKey() {
    vka::Key k;
    k.Kind = vka::KeyKind::Key25519;
    k.Votes = 1;
    k.Public = Bytes(key::NewVLPrivate().KeyID());
    return k;
  }
  template <class T>
  T LastBody(const std::string& path) {
    std::string last;
    for (const auto& r : server.Requests()) {
      if (r.path == path) last = r.body;
    }
    T out;
    EXPECT_FALSE(json::Unmarshal(last, out)) << path;
    return out;
  }

  key::VLPrivate lock_key;
  vka::AUM genesis;
  const json::Bytes secret = json::Bytes(32, 0x42);
};

TEST_F(VKAOpsTest, InitSendsAGenesisAndSignsTheNodesTheControlPlaneNames) {
  LogIn();
  const key::NodePublic other = key::NewNode().Public();
  veldcfg::VKAInitBeginResponse need;
  veldcfg::VKASignInfo info;
  info.NodeID = veldcfg::NodeID(9);
  info.NodePublic = other;
  need.NeedSignatures.push_back(info);
  server.AnswerNext("/machine/vka/init/begin", 200, json::Marshal(need));
  // The genesis is signed by the node's own key, which the keys must hold.
  vka::Key own;
  own.Kind = vka::KeyKind::Key25519;
  own.Votes = 1;
  own.Public = Bytes(b->unsanitizedPersist()->NetworkLockKey.KeyID());
  const std::vector<vka::Key> keys = {own, NewKey()};
  const platform::Error init_err = b->VeldnetLockInit(keys, {json::Bytes(32, 1)}, json::Bytes{7});
  ASSERT_FALSE(init_err) << init_err.Message();
  EXPECT_TRUE(log.Has("Generated genesis AUM to initialize veldnet lock, trusting the following keys:"));
  EXPECT_TRUE(log.Has(" - key[1] = vlpub:" + platform::Sprintf("%x", keys[1].Public.vec()) + " with 1 votes"));

  const auto begin = LastBody<veldcfg::VKAInitBeginRequest>("/machine/vka/init/begin");
  vka::AUM g;
  ASSERT_FALSE(g.Unserialize(Span(begin.GenesisAUM)));
  ASSERT_TRUE(g.State.has_value());
  ASSERT_EQ(g.State->Keys.size(), 2u);
  EXPECT_EQ(g.State->Keys[0], keys[0]);
  const auto finish = LastBody<veldcfg::VKAInitFinishRequest>("/machine/vka/init/finish");
  EXPECT_EQ(finish.SupportDisablement, json::Bytes{7});
  ASSERT_EQ(finish.Signatures.size(), 1u);
  vka::NodeKeySignature sig;
  auto signed_9 = finish.Signatures.find(veldcfg::NodeID(9));
  ASSERT_NE(signed_9, finish.Signatures.end());
  ASSERT_FALSE(sig.Unserialize(Span(signed_9->second)));
  EXPECT_EQ(sig.SigKind, vka::SigKind::SigDirect);
  EXPECT_EQ(sig.KeyID, Bytes(b->unsanitizedPersist()->NetworkLockKey.KeyID()));

  // A second init draws new state IDs; an empty list of nodes to sign sends
  // an empty map.
  ASSERT_FALSE(b->VeldnetLockInit(keys, {json::Bytes(32, 2)}, {}));
  vka::AUM g2;
  ASSERT_FALSE(g2.Unserialize(Span(LastBody<veldcfg::VKAInitBeginRequest>("/machine/vka/init/begin").GenesisAUM)));
  EXPECT_NE(std::pair(g.State->StateID1, g.State->StateID2), std::pair(g2.State->StateID1, g2.State->StateID2));
  EXPECT_TRUE(LastBody<veldcfg::VKAInitFinishRequest>("/machine/vka/init/finish").Signatures.empty());
  const std::string raw_finish = server.Requests().back().body;
  EXPECT_NE(raw_finish.find("\"Signatures\":{}"), std::string::npos) << raw_finish;
}

TEST_F(VKAOpsTest, SignSubmitsASignatureByTheNodesLockKey) {
  LogInTrusted();
  const key::NodePublic other = key::NewNode().Public();
  ASSERT_FALSE(b->VeldnetLockSign(other, json::Bytes{}));
  const auto req = LastBody<veldcfg::VKASubmitSignatureRequest>("/machine/vka/sign");
  EXPECT_EQ(req.NodeKey, nk);
  vka::NodeKeySignature sig;
  ASSERT_FALSE(sig.Unserialize(Span(req.Signature)));
  EXPECT_EQ(sig.Pubkey, Bytes(other.MarshalBinary()));
  EXPECT_TRUE(log.Has("Generated veldnet-lock signature for " + other.String() + ", submitting to control plane"));
}

TEST_F(VKAOpsTest, AnUntrustedNodeSignsNothing) {
  LogInTrusted(false);
  EXPECT_EQ(b->VeldnetLockSign(key::NewNode().Public(), {}).Message(), "this node is not trusted by Veldnet Lock");
  EXPECT_EQ(b->VeldnetLockModify({NewKey()}, {}).Message(),
            "modify veldnet-lock keys: this node does not have a trusted veldnet lock key");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(VKAOpsTest, ModifySendsSignedUpdatesAndChecksTheControlPlanesHead) {
  LogInTrusted();
  // Nothing to change: nothing is sent.
  ASSERT_FALSE(b->VeldnetLockModify({}, {}));
  EXPECT_TRUE(server.Requests().empty());

  const vka::Key added = NewKey();
  ASSERT_FALSE(b->VeldnetLockModify({added}, {}));
  const auto req = LastBody<veldcfg::VKASyncSendRequest>("/machine/vka/sync/send");
  EXPECT_TRUE(req.Interactive);
  EXPECT_EQ(req.Head, genesis.Hash().String());
  ASSERT_EQ(req.MissingAUMs.size(), 1u);
  EXPECT_NE(server.Head(), genesis.Hash()) << "the control plane took the update";

  // The node has not synced yet; the control plane reports another head.
  server.LieAboutHead(genesis.Hash().String());
  EXPECT_EQ(b->VeldnetLockModify({NewKey()}, {}).Message(),
            "modify veldnet-lock keys: central vka head differs from submitted AUM, try again");
}

// The control plane takes a key change or a recovery and pushes the new
// head, which a sync pass informs the node of while the request is still
// out: the head moved, the profile and the authority did not, and the
// operation stands. Affected signatures are checked against the authority
// of the moment the answer is in.
TEST_F(VKAOpsTest, AHeadThatMovesWhileTheRequestIsOutDoesNotFailTheOperation) {
  LogInTrusted();
  const std::shared_ptr<vkaState> st = peer->VKA();
  // Informs the node's authority under the backend's lock, as a pass does.
  auto inform = [&](const std::vector<vka::AUM>& updates) {
    peer->WithLock([&] { ASSERT_FALSE(st->authority.Inform(*st->storage, updates)); });
  };
  auto head = [&] {
    vka::AUMHash h;
    peer->WithLock([&] { h = st->authority.Head(); });
    return h;
  };
  auto node_head_aum = [&] {
    vka::AUM a;
    peer->WithLock([&] { a = *st->storage->AUM(st->authority.Head()); });
    return a;
  };

  // The sent updates reach the node before the send's answer.
  server.before_answer["/machine/vka/sync/send"] = [&](const std::string& body) {
    veldcfg::VKASyncSendRequest req;
    ASSERT_FALSE(json::Unmarshal(body, req));
    std::vector<vka::AUM> sent;
    for (const auto& raw : req.MissingAUMs) {
      ASSERT_FALSE(sent.emplace_back().Unserialize(Span(raw)));
    }
    inform(sent);
  };
  const platform::Error modified = b->VeldnetLockModify({NewKey()}, {});
  EXPECT_FALSE(modified) << modified.Message();
  EXPECT_EQ(head(), server.Head());

  // Another update reaches the node while its recovery is submitted.
  const vka::AUM recovery = chain.NoOp(node_head_aum(), {0}, 1);
  server.before_answer["/machine/vka/sync/send"] = [&](const std::string&) {
    inform({chain.NoOp(node_head_aum(), {0}, 2)});
  };
  const vka::AUMHash before_submit = head();
  const platform::Error submitted = b->VeldnetLockSubmitRecoveryAUM(recovery);
  EXPECT_FALSE(submitted) << submitted.Message();
  EXPECT_NE(head(), before_submit);

  veldcfg::VKASignInfo info;
  info.NodePublic = key::NewNode().Public();
  veldcfg::VKASignaturesUsingKeyResponse resp;
  resp.Signatures.push_back(Bytes(signNodeKey(info, lock_key).Serialize()));
  server.AnswerNext("/machine/vka/affected-sigs", 200, json::Marshal(resp));
  server.before_answer["/machine/vka/affected-sigs"] = [&](const std::string&) {
    inform({chain.NoOp(node_head_aum(), {0}, 3)});
  };
  const vka::AUMHash before_sigs = head();
  auto sigs = b->VeldnetLockAffectedSigs(Bytes(lock_key.KeyID()));
  ASSERT_TRUE(sigs.ok()) << sigs.error().Message();
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0], resp.Signatures[0]);
  EXPECT_NE(head(), before_sigs);

  // A sync pass (the node's head is not the map's) still stops when the
  // head moves under it.
  ASSERT_NE(head(), server.Head());
  server.before_answer["/machine/vka/sync/offer"] = [&](const std::string&) {
    inform({chain.NoOp(node_head_aum(), {0}, 4)});
  };
  EXPECT_EQ(Sync(LockMap(true, server.Head())).Message(),
            "vka sync: the key authority changed during a request to the control plane; sync stopped");
}

TEST_F(VKAOpsTest, WithoutAnAuthorityEachOperationSaysSo) {
  LogIn();
  const std::string want = "veldnet-lock is not active";
  EXPECT_EQ(b->VeldnetLockDisable({}).Message(), want);
  EXPECT_EQ(b->VeldnetLockLog(5).error().Message(), want);
  EXPECT_EQ(b->VeldnetLockAffectedSigs({}).error().Message(), want);
  EXPECT_EQ(b->VeldnetLockGenerateRecoveryAUM({}, vka::AUMHash()).error().Message(), want);
  EXPECT_EQ(b->VeldnetLockCosignRecoveryAUM(vka::AUM()).error().Message(), want);
  EXPECT_EQ(b->VeldnetLockSubmitRecoveryAUM(vka::AUM()).Message(), want);
  EXPECT_EQ(b->VeldnetLockWrapPreauthKey("K", key::NewVLPrivate()).error().Message(), want);
  EXPECT_EQ(b->VeldnetLockForceLocalDisable().Message(), want);
  const vka::DeeplinkValidationResult link = b->VeldnetLockVerifySigningDeeplink("veldrosin://sign-device/v1/");
  EXPECT_FALSE(link.IsValid);
  EXPECT_EQ(link.Error, want);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(VKAOpsTest, DisableChecksTheSecretFirst) {
  LogInTrusted();
  EXPECT_EQ(b->VeldnetLockDisable(json::Bytes(32, 0x43)).Message(), "incorrect disablement secret");
  EXPECT_TRUE(server.Requests().empty()) << "a wrong secret never leaves the node";
  ASSERT_FALSE(b->VeldnetLockDisable(secret));
  const auto req = LastBody<veldcfg::VKADisableRequest>("/machine/vka/disable");
  EXPECT_EQ(req.Head, genesis.Hash().String());
  EXPECT_EQ(req.DisablementSecret, secret);
  EXPECT_NE(peer->VKA(), nullptr) << "nothing changes locally";
}

TEST_F(VKAOpsTest, LogWalksBackFromTheHead) {
  LogInTrusted();
  std::shared_ptr<vkaState> st = peer->VKA();
  const vka::AUM n1 = chain.NoOp(genesis), n2 = chain.NoOp(n1);
  ASSERT_FALSE(st->authority.Inform(*st->storage, {n1, n2}));

  auto none = b->VeldnetLockLog(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->IsNil());
  auto one = b->VeldnetLockLog(1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Hash, n2.Hash().bytes());
  auto all = b->VeldnetLockLog(50);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Change, "no-op");
  EXPECT_EQ((*all)[2].Change, "checkpoint");
  EXPECT_EQ((*all)[2].Hash, genesis.Hash().bytes());
  vka::AUM raw;
  ASSERT_FALSE(raw.Unserialize(Span((*all)[1].Raw)));
  EXPECT_EQ(raw.Hash(), n1.Hash());

  // An update missing from the store ends the walk without an error.
  ASSERT_FALSE(st->storage->PurgeAUMs({n1.Hash()}));
  auto cut = b->VeldnetLockLog(50);
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->size(), 1u);
}

TEST_F(VKAOpsTest, AffectedSignaturesAreCheckedAgainstTheAuthority) {
  LogInTrusted();
  const json::Bytes lock_id = Bytes(lock_key.KeyID());
  veldcfg::VKASignInfo info;
  info.NodePublic = key::NewNode().Public();
  veldcfg::VKASignaturesUsingKeyResponse resp;
  resp.Signatures.push_back(Bytes(signNodeKey(info, lock_key).Serialize()));
  server.AnswerNext("/machine/vka/affected-sigs", 200, json::Marshal(resp));
  auto got = b->VeldnetLockAffectedSigs(lock_id);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], resp.Signatures[0]);
  EXPECT_EQ(LastBody<veldcfg::VKASignaturesUsingKeyRequest>("/machine/vka/affected-sigs").KeyID, lock_id);

  // A signature by another key.
  const key::VLPrivate other = key::NewVLPrivate();
  veldcfg::VKASignaturesUsingKeyResponse wrong;
  wrong.Signatures.push_back(Bytes(signNodeKey(info, other).Serialize()));
  server.AnswerNext("/machine/vka/affected-sigs", 200, json::Marshal(wrong));
  auto refused = b->VeldnetLockAffectedSigs(lock_id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), platform::Sprintf("got signature with keyID %X from request for %X",
                                                         other.KeyID(), lock_key.KeyID()));
}

TEST_F(VKAOpsTest, RecoveryIsGeneratedCosignedAndSubmitted) {
  LogInTrusted();
  // Key 1 came after the genesis: the recovery forks from the genesis.
  std::shared_ptr<vkaState> st = peer->VKA();
  const vka::AUM added = chain.AddKey(genesis, 1);
  ASSERT_FALSE(st->authority.Inform(*st->storage, {added}));

  auto made = b->VeldnetLockGenerateRecoveryAUM({chain.ID(1)}, vka::AUMHash());
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_EQ(made->MessageKind, vka::AUMKind::AUMCheckpoint);
  EXPECT_EQ(made->Parent().first, genesis.Hash());
  ASSERT_EQ(made->Signatures.size(), 1u);
  EXPECT_EQ(made->Signatures[0].KeyID, lock_key.KeyID());
  ASSERT_TRUE(made->State.has_value());
  for (const vka::Key& k : made->State->Keys) EXPECT_NE(k.Public, chain.ID(1));

  EXPECT_EQ(b->VeldnetLockCosignRecoveryAUM(*made).error().Message(), "this node has already signed this recovery AUM");
  vka::AUM by_others = *made;
  by_others.Signatures.clear();
  by_others = chain.Sign(by_others, {0, 1});
  auto cosigned = b->VeldnetLockCosignRecoveryAUM(by_others);
  ASSERT_TRUE(cosigned.ok()) << cosigned.error().Message();
  ASSERT_EQ(cosigned->Signatures.size(), 3u);
  EXPECT_EQ(cosigned->Signatures[0], by_others.Signatures[0]);
  EXPECT_EQ(cosigned->Signatures[2].KeyID, lock_key.KeyID());

  ASSERT_FALSE(b->VeldnetLockSubmitRecoveryAUM(*cosigned));
  const auto req = LastBody<veldcfg::VKASyncSendRequest>("/machine/vka/sync/send");
  EXPECT_FALSE(req.Interactive);
  EXPECT_EQ(req.Head, cosigned->Hash().String());
  ASSERT_EQ(req.MissingAUMs.size(), 1u);
  vka::AUM sent;
  ASSERT_FALSE(sent.Unserialize(Span(req.MissingAUMs[0])));
  EXPECT_EQ(sent.Signatures.size(), 3u);
}

TEST_F(VKAOpsTest, AWrappedPreauthKeyCarriesACredentialForAFreshKey) {
  LogInTrusted();
  auto wrapped = b->VeldnetLockWrapPreauthKey("K", lock_key);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Message();
  ASSERT_TRUE(wrapped->starts_with("K--VL")) << *wrapped;
  const std::string rest = wrapped->substr(5);
  const size_t dash = rest.find('-');
  ASSERT_NE(dash, std::string::npos);
  using platform::encoding::Base64Decode;
  using platform::encoding::kRawStdEncoding;
  auto priv = Base64Decode(kRawStdEncoding, rest.substr(dash + 1));
  ASSERT_TRUE(priv.ok());
  ASSERT_EQ(priv->size(), 64u);
  auto sig_bytes = Base64Decode(kRawStdEncoding, rest.substr(0, dash));
  ASSERT_TRUE(sig_bytes.ok());
  vka::NodeKeySignature cred;
  ASSERT_FALSE(cred.Unserialize(*sig_bytes));
  EXPECT_EQ(cred.SigKind, vka::SigKind::SigCredential);
  EXPECT_EQ(cred.KeyID, Bytes(lock_key.KeyID()));
  EXPECT_EQ(cred.WrappingPubkey, json::Bytes(priv->begin() + 32, priv->end()));
  // The login side takes it apart again, and the private key is never logged.
  const vka::WrappedAuthkey back = vka::DecodeWrappedAuthkey(*wrapped, logger::DiscardLogf());
  EXPECT_TRUE(back.wrapped);
  EXPECT_EQ(back.authkey, "K");
  EXPECT_FALSE(log.Has(rest.substr(dash + 1)));
  EXPECT_TRUE(log.Has("Generated veldnet-lock credential signature using vlpub:"));

  // Deep links go to the authority's check.
  const vka::DeeplinkValidationResult link = b->VeldnetLockVerifySigningDeeplink("veldrosin://sign-device/v1");
  EXPECT_EQ(link.Error, "invalid path components number found");
}

// Maps arrive (each with its synchronisation pass and filtering) while the
// lock operations run on another task: every operation either succeeds or
// reports a change of the authority, and the node ends in agreement with the
// control plane. Run under ThreadSanitizer too.
TEST_F(VKAOpsTest, MapsArriveWhileLockOperationsRun) {
  LogInTrusted();
  vka::AUM last = genesis;
  for (int i = 0; i < 3; ++i) {
    last = chain.NoOp(last);
    server.Add(last);
  }
  std::thread maps([&] {
    for (int i = 0; i < 10; ++i) {
      netmap::NetworkMap nm = LockMap(true, server.Head());
      const platform::Error err = peer->VKASync(nm, CurrentPrefs());
      EXPECT_FALSE(err) << err.Message();
      peer->FilterNetmap(nm);
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(b->VeldnetLockStatus().Enabled);
    EXPECT_TRUE(b->VeldnetLockLog(5).ok());
    EXPECT_FALSE(b->VeldnetLockSign(key::NewNode().Public(), {}));
    const platform::Error err = b->VeldnetLockModify({NewKey()}, {});
    if (err) {
      // Only a head that moved under the change may refuse it.
      EXPECT_TRUE(err.Message().find("changed") != std::string::npos ||
                  err.Message().find("no longer apply") != std::string::npos ||
                  err.Message().find("differs") != std::string::npos)
          << err.Message();
    }
  }
  maps.join();
  ASSERT_FALSE(peer->VKASync(LockMap(true, server.Head()), CurrentPrefs()));
  EXPECT_EQ(peer->VKA()->authority.Head(), server.Head());
}

}  // namespace
}  // namespace vd::ipnlocal
