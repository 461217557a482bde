// The network lock end to end: embedded node servers driven through their
// local API clients against the test control server's key authority, all
// in this process. Switching the lock on, signing, wrapped pre-auth keys,
// key rotation, key changes, recovery and disablement, each seen in what
// the nodes and the control plane hold afterwards.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/local/local.h"
#include "vdnet/server.h"
#include "vdtest/loglines/loglines.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/testcontrol/control.h"
#include "vdtest/testcontrol/keyauthority.h"
#include "vdtest/testderp/server.h"
#include "vdtest/vdnet/node_fixture.h"
#include "vdtest/wait/wait_until.h"
#include "vka/state.h"

namespace vd::vdnet {
namespace {

namespace json = platform::json;
using platform::Second;
using vdtest::WaitUntil;

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }

// The disablement secret of every lock these tests switch on.
const json::Bytes kSecret = Bytes(std::vector<uint8_t>(32, 0x5e));

constexpr std::string_view kLockedOut = "this node is locked out";

// A trusted key of one vote.
vka::Key Trusted(const key::VLPublic& k) {
  vka::Key out;
  out.Kind = vka::KeyKind::Key25519;
  out.Votes = 1;
  out.Public = testcontrol::LockKeyBytes(k);
  return out;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class VKATest : public NodeTest {
 protected:
  // A server in its own directory, logged in and running.
  Server& Up(const std::string& name, std::string auth_key = "key-1") {
    Server& out = NewServer(name, std::move(auth_key));
    auto st = out.Up(Deadline());
    EXPECT_TRUE(st.ok()) << name << ": " << (st.ok() ? "" : st.error().Message()) << "\n" << userLog.All();
    return out;
  }

  static ipnstate::VeldnetLockStatus Lock(Server& s) {
    auto st = s.LocalClient().VeldnetLockStatus(Deadline());
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return st.ok() ? std::move(*st) : ipnstate::VeldnetLockStatus();
  }
  static key::NodePublic NodeKey(Server& s) {
    auto st = s.LocalClient().Status(Deadline());
    return st.ok() && st->Self ? st->Self->PublicKey : key::NodePublic();
  }
  // Whether s has peer k in its status (its filtered map).
  static bool Sees(Server& s, const key::NodePublic& k) {
    auto st = s.LocalClient().Status(Deadline());
    return st.ok() && st->Peer.contains(k);
  }
  static bool Filters(Server& s, const key::NodePublic& k) {
    const ipnstate::VeldnetLockStatus st = Lock(s);
    return std::any_of(st.FilteredPeers.begin(), st.FilteredPeers.end(),
                       [&](const auto& p) { return p && p->NodeKey == k; });
  }
  static bool LockedOut(Server& s) {
    auto st = s.LocalClient().Status(Deadline());
    if (!st.ok()) return false;
    return std::any_of(st->Health.begin(), st->Health.end(),
                       [](const std::string& h) { return h.find(kLockedOut) != std::string::npos; });
  }
  // Whether the node's authority is on at the control plane's head.
  bool AtControlHead(Server& s) {
    const ipnstate::VeldnetLockStatus st = Lock(s);
    return st.Enabled && st.Head && *st.Head == control.VKAHead().bytes();
  }
  // The lock switched on from a, trusting keys, with kSecret's value.
  void Init(Server& a, const std::vector<vka::Key>& keys) {
    const auto value = vka::DisablementKDF(std::span(kSecret.data(), kSecret.size()));
    auto st = a.LocalClient().VeldnetLockInit(Deadline(), keys, {Bytes(value)}, {});
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(control.VKAEnabled());
  }
  // The profile directories of s's key-authority stores that hold files.
  static std::vector<std::string> Stores(Server& s) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(s.Dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& p = it->path();
      if (p.parent_path().filename() == "vka-profiles" && it->is_directory() &&
          !std::filesystem::is_empty(p, ec)) {
        out.push_back(p.string());
      }
    }
    return out;
  }
};

TEST_F(VKATest, InitSignsEveryNodeAndMapsBringTheLockIntoForce) {
  Server& a = Up("alpha");
  Server& b = Up("beta");
  const key::NodePublic na = NodeKey(a), nb = NodeKey(b);
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, nb) && Sees(b, na); }));
  EXPECT_FALSE(Lock(a).Enabled);

  ASSERT_NO_FATAL_FAILURE(Init(a, {Trusted(Lock(a).PublicKey)}));
  const std::vector<std::string> first = control.VKARequests();
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "/machine/vka/init/begin");
  EXPECT_EQ(first[1], "/machine/vka/init/finish");
  for (const veldcfg::Node& n : control.Nodes()) EXPECT_FALSE(n.KeySignature.empty()) << n.Name << " not signed";

  // Both nodes bootstrap from the maps and sync to the control plane's
  // head (level with it, they send nothing); A keeps its chain on disk and
  // names the head in its polls.
  // A node can reach the head by its bootstrap before its sync's offer
  // goes out, so the wait covers the offer too.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return AtControlHead(a) && AtControlHead(b) && Contains(control.VKARequests(), "/machine/vka/sync/offer");
      },
      60 * Second));
  EXPECT_TRUE(Contains(control.VKARequests(), "/machine/vka/bootstrap"));
  EXPECT_EQ(Stores(a).size(), 1u);
  const std::string head = control.VKAHead().String();
  ASSERT_TRUE(WaitUntil([&] {
    for (const veldcfg::MapRequest& r : control.MapRequests()) {
      if (r.NodeKey == na && r.VKAHead == head) return true;
    }
    return false;
  })) << "no map request of A names the head";
  EXPECT_TRUE(Lock(a).NodeKeySigned);
  EXPECT_TRUE(Sees(a, nb)) << "a signed peer stays";

  // A node that logs in unsigned vanishes from A and is locked out itself
  // until A signs it.
  Server& c = Up("gamma");
  const key::NodePublic nc = NodeKey(c);
  ASSERT_TRUE(WaitUntil([&] { return Filters(a, nc) && !Sees(a, nc); }, 60 * Second));
  ASSERT_TRUE(WaitUntil([&] { return LockedOut(c); }, 60 * Second)) << "C raised no warning";
  const key::VLPublic kc = Lock(c).PublicKey;
  ASSERT_FALSE(a.LocalClient().VeldnetLockSign(Deadline(), nc, testcontrol::LockKeyBytes(kc)));
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, nc) && !Filters(a, nc); }, 60 * Second));
  ASSERT_TRUE(WaitUntil([&] { return !LockedOut(c) && Lock(c).NodeKeySigned; }, 60 * Second));
  EXPECT_TRUE(Contains(control.VKARequests(), "/machine/vka/sign"));

  // A signature altered at the control plane is refused again.
  control.TamperKeySignature(nc);
  ASSERT_TRUE(WaitUntil([&] { return Filters(a, nc) && LockedOut(c); }, 60 * Second));

  // A key added from A reaches every node's status.
  ASSERT_FALSE(a.LocalClient().VeldnetLockModify(Deadline(), {Trusted(kc)}, {}));
  auto trusts = [&](Server& s) {
    const ipnstate::VeldnetLockStatus st = Lock(s);
    return st.TrustedKeys.size() == 2 &&
           std::any_of(st.TrustedKeys.begin(), st.TrustedKeys.end(), [&](const auto& k) { return k.Key == kc; });
  };
  EXPECT_EQ(control.VKAKeys().size(), 2u);
  EXPECT_TRUE(Contains(control.VKARequests(), "/machine/vka/sync/send"));
  ASSERT_TRUE(WaitUntil([&] { return trusts(a) && trusts(b) && trusts(c); }, 60 * Second));
  EXPECT_EQ(Lock(b).Head, Lock(a).Head);
}

TEST_F(VKATest, AWrappedPreauthKeyLogsANewNodeInSigned) {
  Server& a = Up("alpha");
  const key::VLPrivate signer = key::NewVLPrivate();
  ASSERT_NO_FATAL_FAILURE(Init(a, {Trusted(Lock(a).PublicKey), Trusted(signer.Public())}));
  ASSERT_TRUE(WaitUntil([&] { return AtControlHead(a); }, 60 * Second));
  auto wrapped = a.LocalClient().VeldnetLockWrapPreauthKey(Deadline(), "key-1", signer);
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().Message();
  ASSERT_TRUE(wrapped->starts_with("key-1--VL")) << *wrapped;

  Server& d = Up("delta", *wrapped);
  const key::NodePublic nd = NodeKey(d);
  auto rec = control.NodeByKey(nd);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->KeySignature.empty()) << "the wrapped key's credential signed nothing";
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, nd) && AtControlHead(d); }, 60 * Second));
  EXPECT_FALSE(Filters(a, nd));
  EXPECT_TRUE(Lock(d).NodeKeySigned);
  EXPECT_FALSE(LockedOut(d));
}

TEST_F(VKATest, ANodeKeyRotationKeepsTheNodeSigned) {
  Server& a = Up("alpha");
  Server& b = Up("beta");
  ASSERT_NO_FATAL_FAILURE(Init(a, {Trusted(Lock(a).PublicKey)}));
  const key::NodePublic old = NodeKey(b);
  ASSERT_TRUE(WaitUntil([&] { return AtControlHead(a) && AtControlHead(b) && Sees(a, old); }, 60 * Second));
  const veldcfg::NodeID id = control.NodeByKey(old)->ID;

  // The control plane refuses the key; the node makes a new one and
  // re-signs its signature for it.
  control.MarkKeyExpired(old);
  ASSERT_FALSE(b.LocalClient().Send(Deadline(), "POST", "/localapi/v0/login-interactive", 204).error());
  key::NodePublic fresh;
  ASSERT_TRUE(WaitUntil([&] {
    fresh = NodeKey(b);
    return !fresh.IsZero() && fresh != old;
  }, 60 * Second));
  auto rec = control.NodeByKey(fresh);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ID, id) << "the same node with a new key";
  ASSERT_FALSE(rec->KeySignature.empty());
  vka::NodeKeySignature sig;
  ASSERT_FALSE(sig.Unserialize(std::span(rec->KeySignature.data(), rec->KeySignature.size())));
  EXPECT_EQ(sig.SigKind, vka::SigKind::SigRotation);
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, fresh) && !Sees(a, old) && !Filters(a, fresh); }, 60 * Second));
  EXPECT_FALSE(LockedOut(b));
}

TEST_F(VKATest, ARecoveryGeneratedCosignedAndSubmittedCarriesTwoSignatures) {
  Server& a = Up("alpha");
  Server& b = Up("beta");
  const key::VLPublic ka = Lock(a).PublicKey, kb = Lock(b).PublicKey;
  ASSERT_NO_FATAL_FAILURE(Init(a, {Trusted(ka), Trusted(kb)}));
  ASSERT_TRUE(WaitUntil([&] { return AtControlHead(a) && AtControlHead(b); }, 60 * Second));
  // A key trusted later, to be removed as though it leaked.
  const key::VLPrivate leaked = key::NewVLPrivate();
  ASSERT_FALSE(a.LocalClient().VeldnetLockModify(Deadline(), {Trusted(leaked.Public())}, {}));
  ASSERT_TRUE(WaitUntil([&] { return AtControlHead(a) && AtControlHead(b); }, 60 * Second));

  auto made = a.LocalClient().VeldnetLockGenerateRecoveryAUM(Deadline(), {Bytes(leaked.KeyID())}, vka::AUMHash());
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_EQ(made->Signatures.size(), 1u);
  auto cosigned = b.LocalClient().VeldnetLockCosignRecoveryAUM(Deadline(), *made);
  ASSERT_TRUE(cosigned.ok()) << cosigned.error().Message();
  auto again = b.LocalClient().VeldnetLockCosignRecoveryAUM(Deadline(), *cosigned);
  ASSERT_FALSE(again.ok()) << "B signed twice";
  ASSERT_FALSE(a.LocalClient().VeldnetLockSubmitRecoveryAUM(Deadline(), *cosigned));

  const std::vector<vka::AUM> received = control.VKAUpdatesReceived();
  ASSERT_FALSE(received.empty());
  const vka::AUM& last = received.back();
  EXPECT_EQ(last.Hash(), cosigned->Hash());
  ASSERT_EQ(last.Signatures.size(), 2u);
  std::vector<std::vector<uint8_t>> signers;
  for (const auto& s : last.Signatures) signers.push_back(std::vector<uint8_t>(s.KeyID.begin(), s.KeyID.end()));
  std::vector<std::vector<uint8_t>> want;
  for (const auto& k : {ka, kb}) {
    const json::Bytes raw = testcontrol::LockKeyBytes(k);
    want.push_back(std::vector<uint8_t>(raw.begin(), raw.end()));
  }
  std::sort(signers.begin(), signers.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(signers, want);
  // The control plane's chain no longer trusts the leaked key.
  const std::vector<vka::Key> keys = control.VKAKeys();
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_FALSE(std::any_of(keys.begin(), keys.end(),
                           [&](const vka::Key& k) { return k.Public == testcontrol::LockKeyBytes(leaked.Public()); }));
}

TEST_F(VKATest, OnlyTheRightSecretDisablesTheLock) {
  Server& a = Up("alpha");
  ASSERT_NO_FATAL_FAILURE(Init(a, {Trusted(Lock(a).PublicKey)}));
  ASSERT_TRUE(WaitUntil([&] { return AtControlHead(a); }, 60 * Second));
  ASSERT_EQ(Stores(a).size(), 1u);
  // A node after the lock came on is unsigned and locked out.
  Server& b = Up("beta");
  const key::NodePublic nb = NodeKey(b);
  ASSERT_TRUE(WaitUntil([&] { return LockedOut(b) && Filters(a, nb); }, 60 * Second));

  // A wrong secret is refused on the node; nothing reaches the server.
  platform::Error err = a.LocalClient().VeldnetLockDisable(Deadline(), Bytes(std::vector<uint8_t>(32, 0x11)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("incorrect disablement secret"), std::string::npos) << err.Message();
  EXPECT_FALSE(Contains(control.VKARequests(), "/machine/vka/disable"));
  EXPECT_TRUE(control.VKAEnabled());

  ASSERT_FALSE(a.LocalClient().VeldnetLockDisable(Deadline(), kSecret));
  EXPECT_FALSE(control.VKAEnabled());
  // Every node takes the secret from its next bootstrap: A's store goes,
  // B's warning clears and the nodes see each other again.
  ASSERT_TRUE(WaitUntil([&] { return !Lock(a).Enabled && Stores(a).empty(); }, 60 * Second));
  ASSERT_TRUE(WaitUntil([&] { return !Lock(b).Enabled && !LockedOut(b); }, 60 * Second));
  ASSERT_TRUE(WaitUntil([&] { return Sees(a, nb) && Sees(b, NodeKey(a)); }, 60 * Second));
}

}  // namespace
}  // namespace vd::vdnet
