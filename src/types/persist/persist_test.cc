/*
 * Tests the equality, cloning, text and JSON of Persist, with a stub in place of a hardware
 * attestation key. The stub reports itself zero, so it must compare equal to no key and stay out
 * of the JSON, yet its presence is enough for the attestation member to be read. Node keys are
 * freshly generated, so expected texts are built from the key at hand.
 */
#include "types/persist/persist.h"

#include <gtest/gtest.h>

namespace vd::persist {
namespace {

// An attestation key that reports itself zero and accepts any JSON, like the
// backend's no-op key.
class NoopKey : public key::HardwareAttestationKey {
 public:
  // A new object each time lets the clone test below tell the copy's key from the original's by
  // address.
  std::shared_ptr<key::HardwareAttestationKey> Clone() const override { return std::make_shared<NoopKey>(); }
  platform::Error Close() override { return {}; }
  // Because of this, AttestationKeyRef::Public returns the zero public half without calling Public
  // here.
  bool IsZero() const override { return true; }
  void MarshalJSON(json::Writer& w) const override { w.Null(); }
  key::PlatformPublicKey Public() const override { return {}; }
  platform::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>) override {
    return key::ErrUnsupportedAttestationKeyType;
  }
  platform::Error UnmarshalJSON(const json::Node&) override { return {}; }
};

TEST(Persist, PublicNodeKey) {
  Persist p;
  auto [zero, ok] = p.PublicNodeKeyOK();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(zero.IsZero());
  p.PrivateNodeKey = key::NewNode();
  auto [pub, ok2] = p.PublicNodeKeyOK();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(pub, p.PrivateNodeKey.Public());
  EXPECT_EQ(p.PublicNodeKey(), pub);
}

TEST(Persist, Equals) {
  Persist base;
  base.PrivateNodeKey = key::NewNode();
  base.UserProfile.LoginName = "u@example";
  // Two groups, so that one case can swap them: the same members in another order are not equal.
  base.UserProfile.Groups = {"a", "b"};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything and work only on the
    // Persist they are given.
    void (*edit)(Persist&);
    bool equal;
  } cases[] = {
      {"clone", [](Persist&) {}, true},
      {"disallowed empty vs absent", [](Persist& p) { p.DisallowedVKAStateIDs = json::List<std::string>::Empty(); }, true},
      {"disallowed content", [](Persist& p) { p.DisallowedVKAStateIDs = {"x"}; }, false},
      {"group order", [](Persist& p) { p.UserProfile.Groups = {"b", "a"}; }, false},
      {"no-op attestation key", [](Persist& p) { p.AttestationKey = AttestationKeyRef(std::make_shared<NoopKey>()); }, true},
      {"node key", [](Persist& p) { p.PrivateNodeKey = key::NewNode(); }, false},
      {"old node key", [](Persist& p) { p.OldPrivateNodeKey = key::NewNode(); }, false},
      {"node id", [](Persist& p) { p.NodeID = veldcfg::StableNodeID("n"); }, false},
  };
  for (const Case& c : cases) {
    // Each case edits its own clone and leaves base alone, so cases cannot affect each other. The
    // first case edits nothing and so shows that a clone equals its source.
    Persist p = base.Clone();
    c.edit(p);
    EXPECT_EQ(p.Equals(base), c.equal) << c.name;
    // The view must give the same answer as the record.
    EXPECT_EQ(PersistView(&p).Equal(PersistView(&base)), c.equal) << c.name;
  }
  EXPECT_TRUE(PersistEquals(nullptr, nullptr));
  EXPECT_FALSE(PersistEquals(&base, nullptr));
}

TEST(Persist, PrettyAndJSON) {
  Persist p;
  EXPECT_EQ(p.Pretty(), "Persist{o=, n= u=\"\" ak=-}");
  // Zero keys are still written out, as 64 zeros for a node key and 128 for the network-lock key,
  // while the zero attestation key and the empty list are omitted.
  const std::string zeros = std::string(64, '0');
  const std::string fresh = R"({"PrivateNodeKey":"privkey:)" + zeros + R"(","OldPrivateNodeKey":"privkey:)" + zeros +
                            R"(","UserProfile":{"ID":0,"LoginName":"","DisplayName":""},"NetworkLockKey":"nlpriv:)" +
                            std::string(128, '0') + R"(","NodeID":""})";
  EXPECT_EQ(json::Marshal(p), fresh);
  p.AttestationKey = AttestationKeyRef(std::make_shared<NoopKey>());
  EXPECT_EQ(json::Marshal(p), fresh) << "a zero attestation key is left out";

  p.PrivateNodeKey = key::NewNode();
  // The quote inside the name checks that Pretty escapes it.
  p.UserProfile.LoginName = "a\"b";
  EXPECT_EQ(p.Pretty(), "Persist{o=, n=" + p.PrivateNodeKey.Public().ShortString() + " u=\"a\\\"b\" ak=-}");

  std::string js = json::Marshal(p);
  Persist back;
  ASSERT_FALSE(json::Unmarshal(js, back));
  // The round trip must restore both an equal record and the very same text.
  EXPECT_TRUE(back.Equals(p));
  EXPECT_EQ(json::Marshal(back), js);

  // The attestation member needs a key in place to be read.
  Persist without;
  // An Error tests true on failure: with no key object in place the member is refused, while the
  // same input is accepted below once the stub is there.
  EXPECT_TRUE(json::Unmarshal(R"({"AttestationKey":{"x":1}})", without));
  Persist with;
  with.AttestationKey = AttestationKeyRef(std::make_shared<NoopKey>());
  EXPECT_FALSE(json::Unmarshal(R"({"AttestationKey":{"x":1}})", with));
  // The key text is far shorter than 64 digits, so reading fails for a reason unrelated to the
  // attestation key.
  EXPECT_TRUE(json::Unmarshal(R"({"PrivateNodeKey":"privkey:12"})", with));

  Persist c = with.Clone();
  EXPECT_NE(c.AttestationKey.get(), with.AttestationKey.get());
  // Growing the clone's list must leave the original's absent, so the two share no storage.
  c.DisallowedVKAStateIDs.push_back("s");
  EXPECT_TRUE(with.DisallowedVKAStateIDs.IsNil());
}

}  // namespace
}  // namespace vd::persist
