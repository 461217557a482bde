/*
 * Pins the text, JSON, binary and short forms of the key types to exact strings, and checks
 * generation, hashing, ordering and the conditions that stop the process. Cases that need
 * predictable output use the fixed bytes of Counting() with their hex in kCountingHex, while round
 * trips and distinctness checks use freshly generated keys. An error tests true when set, so
 * ASSERT_FALSE around a parse means that the parse must succeed. The tests share no mutable state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"
#include "types/key/chal.h"
#include "types/key/derp.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"

namespace vd::key {
namespace {

namespace json = platform::json;
using platform::Sprintf;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 32 bytes 00 01 .. 1f.
std::array<uint8_t, 32> Counting() {
  std::array<uint8_t, 32> b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}
// Must stay in step with Counting(): the same 32 bytes as 64 lower-case digits. Expected strings
// below join it to a prefix, so a change to either one breaks them.
constexpr std::string_view kCountingHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Writes a key's text form and parses it back into a fresh key of its type.
template <class K>
void ExpectTextRoundTrip(const K& k, std::string_view prefix) {
  const std::string text = k.MarshalText();
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  // The leading "x" proves that AppendText adds to the string it is given instead of replacing it.
  std::string appended = "x";
  k.AppendText(appended);
  EXPECT_EQ(appended, "x" + text);
  K back;
  // A failed ASSERT here leaves just this helper, and the calling test goes on with its next key.
  // The message prints the text form, private keys included, which is acceptable because the keys
  // are made up for the test.
  ASSERT_FALSE(back.UnmarshalText(text)) << text;
  EXPECT_TRUE(back.Equal(k)) << text;
}

TEST(KeyText, EveryTypeRoundTripsWithItsPrefix) {
  NodePrivate np = NewNode();
  MachinePrivate mp = NewMachine();
  VLPrivate vp = NewVLPrivate();
  ExpectTextRoundTrip(np, "privkey:");
  ExpectTextRoundTrip(np.Public(), "nodekey:");
  ExpectTextRoundTrip(mp, "privkey:");
  ExpectTextRoundTrip(mp.Public(), "mkey:");
  ExpectTextRoundTrip(NewDisco().Public(), "discokey:");
  ExpectTextRoundTrip(vp, "nlpriv:");
  ExpectTextRoundTrip(vp.Public(), "nlpub:");
  ChallengePublic c;
  ASSERT_FALSE(c.UnmarshalText("chalpub:" + std::string(kCountingHex)));
  ExpectTextRoundTrip(c, "chalpub:");

  // Eight characters of "privkey:" and 64 digits for 32 bytes. The "nlpriv:" form has 128 digits
  // because an Ed25519 private key is stored as 64 bytes, the seed followed by the public key.
  EXPECT_EQ(np.MarshalText().size(), 8u + 64);
  EXPECT_EQ(vp.MarshalText().size(), 7u + 128);
  EXPECT_EQ(np.Public().String(), np.Public().MarshalText());
  EXPECT_EQ(NodePublicFromRaw32(Counting()).String(), "nodekey:" + std::string(kCountingHex));
  EXPECT_EQ(MachinePublicFromRaw32(Counting()).String(), "mkey:" + std::string(kCountingHex));
  EXPECT_EQ(DiscoPublicFromRaw32(Counting()).String(), "discokey:" + std::string(kCountingHex));
  EXPECT_EQ(VLPublicFromEd25519Unsafe(Counting()).String(), "nlpub:" + std::string(kCountingHex));
  // The same key has two spellings: String() writes "nlpub:" and CLIString() writes "vlpub:".
  // UpperCaseDigitsAndSharedPrefixes checks that both parse to equal keys.
  EXPECT_EQ(VLPublicFromEd25519Unsafe(Counting()).CLIString(), "vlpub:" + std::string(kCountingHex));
}

TEST(KeyText, ParseErrors) {
  const std::string hex64 = std::string(kCountingHex);
  // Each text is parsed as a NodePublic and must fail with exactly this message. The "g0" and " 0"
  // cases keep the digit count at 62 + 2 = 64, so they pass the size check and reach the digit
  // check. The prefix is case-sensitive even though the digits are not, and empty text is an error
  // here, unlike for HardwareAttestationPublic.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"nodekey:" + hex64.substr(0, 63), "key hex has the wrong size, got 63 want 64"},
      {"nodekey:" + hex64 + "0", "key hex has the wrong size, got 65 want 64"},
      {"NODEKEY:" + hex64, "key hex string doesn't have expected type prefix nodekey:"},
      {"mkey:" + hex64, "key hex string doesn't have expected type prefix nodekey:"},
      {"", "key hex string doesn't have expected type prefix nodekey:"},
      {"nodekey:" + hex64.substr(0, 62) + "g0", "invalid hex character in key"},
      {"nodekey:" + hex64.substr(0, 62) + " 0", "invalid hex character in key"},
  };
  for (const Case& c : cases) {
    NodePublic k;
    platform::Error err = k.UnmarshalText(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want) << c.text;
  }
  VLPrivate vp;
  EXPECT_EQ(vp.UnmarshalText("nlpriv:" + hex64).Message(), "key hex has the wrong size, got 64 want 128");
  VLPublic vl;
  // VLPublic accepts two prefixes, but its error names "vlpub:" alone.
  EXPECT_EQ(vl.UnmarshalText("nodekey:" + hex64).Message(),
            "key hex string doesn't have expected type prefix vlpub:");
  // The untyped parser expects bare digits and strips no prefix, so "nodekey:" counts towards the
  // size: 8 + 64 = 72.
  EXPECT_EQ(ParseNodePublicUntyped("nodekey:" + hex64).error().Message(),
            "key hex has the wrong size, got 72 want 64");
}

TEST(KeyText, UpperCaseDigitsAndSharedPrefixes) {
  NodePublic lower, upper;
  std::string up(kCountingHex);
  // The cast to unsigned char is the usual guard for std::toupper, whose behaviour is undefined
  // for negative values other than EOF.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_FALSE(lower.UnmarshalText("nodekey:" + std::string(kCountingHex)));
  ASSERT_FALSE(upper.UnmarshalText("nodekey:" + up));
  EXPECT_EQ(lower, upper);
  // Upper-case input is accepted, but output is in lower case, so equal keys have one text form.
  EXPECT_EQ(upper.String(), "nodekey:" + std::string(kCountingHex));

  // A node private key parses as a machine private key and the other way.
  NodePrivate np = NewNode();
  MachinePrivate mp;
  // Node and machine private keys share the "privkey:" prefix, so the text alone can't tell which
  // kind it holds; the caller has to know.
  ASSERT_FALSE(mp.UnmarshalText(np.MarshalText()));
  EXPECT_EQ(mp.MarshalText(), np.MarshalText());
  NodePrivate np2;
  ASSERT_FALSE(np2.UnmarshalText(mp.MarshalText()));
  EXPECT_TRUE(np2.Equal(np));

  // Both network-lock public prefixes.
  VLPublic a, b;
  ASSERT_FALSE(a.UnmarshalText("nlpub:" + std::string(kCountingHex)));
  ASSERT_FALSE(b.UnmarshalText("vlpub:" + up));
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.String(), "nlpub:" + std::string(kCountingHex));

  // Untyped forms.
  EXPECT_EQ(ParseNodePublicUntyped(up).value(), lower);
  EXPECT_EQ(lower.UntypedHexString(), kCountingHex);
  EXPECT_EQ(ParseMachinePublicUntyped(kCountingHex).value(), MachinePublicFromRaw32(Counting()));
}

TEST(KeyText, ShortForms) {
  EXPECT_EQ(NodePublic().ShortString(), "");
  EXPECT_EQ(MachinePublic().ShortString(), "");
  EXPECT_EQ(DiscoPublic().ShortString(), "");

  // base64 of 00 01 02 03 04 ... is "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=".
  const NodePublic n = NodePublicFromRaw32(Counting());
  EXPECT_EQ(n.ShortString(), "[AAECA]");
  EXPECT_EQ(MachinePublicFromRaw32(Counting()).ShortString(), "[AAECA]");
  // The first four base64 characters, an ellipsis, then the last four before the "=" padding. The
  // size is counted in bytes: 5 for "peer(", 4, 3 for the UTF-8 ellipsis, 4, and 1 for ")", which
  // makes 17.
  EXPECT_EQ(n.WireGuardPeerString(), "peer(AAEC\u2026dHh8)");
  EXPECT_EQ(n.WireGuardPeerString().size(), 17u);
  // Disco keys are shortened in hex instead of base64: "d:" and the first 8 bytes as 16 digits.
  EXPECT_EQ(DiscoPublicFromRaw32(Counting()).ShortString(), "d:0001020304050607");

  // %v is the short form, %s and %q the text form.
  const DiscoPublic d = DiscoPublicFromRaw32(Counting());
  EXPECT_EQ(Sprintf("%v %v %v", n, MachinePublicFromRaw32(Counting()), d), "[AAECA] [AAECA] d:0001020304050607");
  EXPECT_EQ(Sprintf("%s", n), n.String());
  EXPECT_EQ(Sprintf("%q", d), "\"" + d.String() + "\"");
  // Width applies to the finished short form: "[AAECA]" has 7 characters, so 3 spaces pad it to
  // 10.
  EXPECT_EQ(Sprintf("%10v|", n), "   [AAECA]|");
  EXPECT_EQ(Sprintf("%v", NodePublic()), "");
  EXPECT_EQ(Sprintf("%v", std::vector<NodePublic>{n, n}), "[[AAECA] [AAECA]]");
}

TEST(KeyText, SecretsNeverPrint) {
  NodePrivate np = NewNode();
  MachinePrivate mp = NewMachine();
  DiscoPrivate dp = NewDisco();
  VLPrivate vp = NewVLPrivate();
  DiscoShared ds = dp.Shared(NewDisco().Public());
  DERPMesh mesh;
  // The mesh key is loaded through JSON so that it holds a real value; a zero key could hide a
  // leak.
  ASSERT_FALSE(json::Unmarshal("\"" + std::string(kCountingHex) + "\"", mesh));
  // The verbs include ones that don't suit a key, such as %d, because a formatter's fallback path
  // could also print the bytes. The six outputs are joined, so a single type that prints anything
  // else breaks the comparison.
  for (const char* verb : {"%v", "%s", "%q", "%x", "%+v", "%d"}) {
    const std::string out = Sprintf(verb, np) + Sprintf(verb, mp) + Sprintf(verb, dp) + Sprintf(verb, vp) +
                            Sprintf(verb, ds) + Sprintf(verb, mesh);
    EXPECT_EQ(out, Repeat("[redacted]", 6)) << verb;
  }
  // Redaction covers formatting only. An explicit String() call still returns the mesh key's
  // digits, so its result must be kept out of logs.
  EXPECT_EQ(mesh.String(), kCountingHex);
}

TEST(KeyText, WrappedTypeExtras) {
  // "np" + 32 bytes.
  const NodePublic n = NodePublicFromRaw32(Counting());
  std::vector<uint8_t> bin = n.MarshalBinary();
  ASSERT_EQ(bin.size(), 34u);
  EXPECT_EQ(bin[0], 'n');
  EXPECT_EQ(bin[1], 'p');
  NodePublic back;
  ASSERT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, n);
  // The 33 bytes still start with "np", so the length is what fails. Further down, the single byte
  // 'x' is wrong in both prefix and length and gets the prefix error, which shows that the prefix
  // is checked first.
  EXPECT_EQ(back.UnmarshalBinary(std::span(bin).first(33)).Message(), "incorrect len for NodePublic (33 != 34)");
  bin[0] = 'x';
  EXPECT_EQ(back.UnmarshalBinary(bin).Message(), "missing/incorrect type prefix np");
  EXPECT_EQ(back.UnmarshalBinary(std::span(bin).first(1)).Message(), "missing/incorrect type prefix np");

  // The expired-key stand-in begins "bad01dd0" in base64.
  const NodePublic bad = NodePublicWithBadOldPrefix(NewNode().Public());
  std::vector<uint8_t> raw;
  bad.AppendTo(raw);
  // Six bytes are 48 bits, exactly eight base64 characters, so the prefix reads "bad01dd0"
  // whatever key bytes follow. For example, 'b' is 27 and 'a' is 26, and their bits 011011 011010
  // begin with 01101101, or 0x6d.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 6),
            (std::vector<uint8_t>{0x6d, 0xa7, 0x74, 0xd5, 0xd7, 0x74}));
  // A byte vector marshals as a base64 string; the 9 characters are the opening quote and the
  // eight of the prefix.
  EXPECT_EQ(json::Marshal(raw).substr(0, 9), "\"bad01dd0");

  EXPECT_EQ(NodePublic().Compare(n), -1);
  EXPECT_EQ(n.Compare(n), 0);
  EXPECT_TRUE(NodePublic().Less(n));
  EXPECT_EQ(DiscoPublicFromRaw32(Counting()).Compare(DiscoPublic()), 1);
}

TEST(KeyText, DERPMeshJSON) {
  // The sizes in the messages are decoded bytes: 62 digits give 31. An odd count, 65 digits, can't
  // be decoded at all and gets the general message, and 63 digits plus "z" reach the bad-character
  // error. The number 42 is not a JSON string and is reported as length 0.
  struct Case {
    std::string json;
    std::string want_err;  // empty: success
  } cases[] = {
      {"\"" + std::string(kCountingHex) + "\"", ""},
      {"\"" + Repeat("AB", 32) + "\"", ""},
      {"\"" + std::string(kCountingHex).substr(0, 62) + "\"",
       "types/key/derp: cannot unmarshal, incorrect size mesh key len: 31, must be 32, invalid mesh key"},
      {"\"" + std::string(kCountingHex) + "0\"", "types/key/derp: cannot unmarshal, invalid mesh key: "},
      {"\"" + std::string(kCountingHex).substr(0, 63) + "z\"",
       "types/key/derp: cannot unmarshal, invalid mesh key: invalid hex character in key"},
      {"42", "types/key/derp: cannot unmarshal, incorrect size mesh key len: 0, must be 32, invalid mesh key"},
  };
  for (const Case& c : cases) {
    DERPMesh m;
    platform::Error err = json::Unmarshal(c.json, m);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << c.json << ": " << err.Message();
      // Marshalling writes lower-case digits, so the "AB" case comes back as "ab"; the counting
      // key is unchanged.
      EXPECT_EQ(json::Marshal(m), platform::strings::Lower(c.json));
      continue;
    }
    ASSERT_TRUE(err) << c.json;
    // Comparing just the start leaves room for detail after the expected text, as in the 65-digit
    // case, whose expectation ends at the colon.
    EXPECT_TRUE(err.Message().starts_with(c.want_err)) << err.Message();
  }
  DERPMesh m;
  platform::Error err = json::Unmarshal("\"ab\"", m);
  // Callers can test for ErrInvalidMeshKey without comparing message text, and the failed decode
  // leaves the key zero.
  EXPECT_TRUE(platform::Is(err, ErrInvalidMeshKey));
  EXPECT_TRUE(m.IsZero());
}

TEST(KeyText, HardwareAttestationPublic) {
  HardwareAttestationPublic k;
  EXPECT_EQ(k.String(), "");
  EXPECT_EQ(k.MarshalText(), "");
  std::string appended;
  k.AppendText(appended);
  // The two writers differ for the zero key: MarshalText returns nothing, while AppendText writes
  // the prefix and 65 zero bytes as 130 digits.
  EXPECT_EQ(appended, "hwattestpub:" + Repeat("00", 65));
  ASSERT_FALSE(k.UnmarshalText(""));
  EXPECT_TRUE(k.IsZero());

  // The P-256 generator point.
  const std::string g =
      "04"
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  ASSERT_FALSE(k.UnmarshalText("hwattestpub:" + g));
  EXPECT_EQ(k.String(), "hwattestpub:" + g);
  HardwareAttestationPublic copy = k;
  EXPECT_TRUE(copy.Equal(k));

  // 130 digits that are not on the curve leave the key unchanged.
  std::string off = g;
  // The last digit goes from 5 to 6, which raises Y by one. For a given X only Y and its negative
  // lie on the curve, so the size and digits remain valid and the curve check is what rejects it.
  off.back() = '6';
  EXPECT_TRUE(k.UnmarshalText("hwattestpub:" + off));
  EXPECT_EQ(k.String(), "hwattestpub:" + g);
  // Dropping the leading "04" leaves 128 digits, so this fails on size before the curve check is
  // reached.
  EXPECT_TRUE(k.UnmarshalText("hwattestpub:" + g.substr(2)));
  EXPECT_EQ(k.String(), "hwattestpub:" + g);

  EXPECT_TRUE(HardwareAttestationPublicFromPlatformKey(nullptr).IsZero());
  EXPECT_TRUE(platform::Is(NewHardwareAttestationKey().error(), ErrUnsupportedAttestationKeyType));
  EXPECT_EQ(NewEmptyHardwareAttestationKey().error().Message(), "key type not supported on this platform");
}

// Hands a chosen public half to HardwareAttestationPublicFromPlatformKey, which calls nothing but
// Public(). The remaining overrides are inert and exist because the base class declares them pure
// virtual.
class FakeAttestationKey : public HardwareAttestationKey {
 public:
  explicit FakeAttestationKey(PlatformPublicKey pub) : pub_(std::move(pub)) {}
  std::shared_ptr<HardwareAttestationKey> Clone() const override { return std::make_shared<FakeAttestationKey>(pub_); }
  platform::Error Close() override { return {}; }
  bool IsZero() const override { return false; }
  void MarshalJSON(json::Writer& w) const override { w.Null(); }
  PlatformPublicKey Public() const override { return pub_; }
  platform::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t>) override { return std::vector<uint8_t>{}; }
  platform::Error UnmarshalJSON(const json::Node&) override { return {}; }

 private:
  PlatformPublicKey pub_;
};

TEST(KeyTextDeathTest, AttestationKeyMustBeUncompressedP256) {
  // Any 65 bytes will do, since the conversion looks at the ECDSA flag and the length and then
  // copies. Reading index 64 confirms that the last byte was copied too.
  std::vector<uint8_t> point(65, 4);
  FakeAttestationKey good({true, point});
  EXPECT_EQ(HardwareAttestationPublicFromPlatformKey(&good).Bytes()[64], 4);
  // Both the flag and the size are wrong here, so the expected message also shows that the kind is
  // tested before the size.
  FakeAttestationKey rsa({false, {}});
  EXPECT_DEATH(HardwareAttestationPublicFromPlatformKey(&rsa), "hardware attestation key is not ECDSA");
  // A compressed P-256 point is 33 bytes, one prefix byte and X, so it passes the ECDSA test and
  // stops at the length.
  FakeAttestationKey compressed({true, std::vector<uint8_t>(33, 2)});
  EXPECT_DEATH(HardwareAttestationPublicFromPlatformKey(&compressed),
               "hardware attestation key is not uncompressed ECDSA P-256");
}

TEST(KeyTextDeathTest, ZeroAndMisSizedKeysStop) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
  // itself survives and continues with the next line.
  EXPECT_DEATH(NodePrivate().Public(), "can't take the public key of a zero NodePrivate");
  EXPECT_DEATH(MachinePrivate().Public(), "can't take the public key of a zero MachinePrivate");
  EXPECT_DEATH(DiscoPrivate().Public(), "can't take the public key of a zero DiscoPrivate");
  std::vector<uint8_t> short31(31);
  EXPECT_DEATH(NodePublicFromRaw32(short31), "input has wrong size");
  EXPECT_DEATH(DiscoPublicFromRaw32(short31), "input has wrong size");
  EXPECT_DEATH(MachinePublicFromRaw32(short31), "input has wrong size");
}

// X25519 clamping clears the low three bits of byte 0, making it a multiple of 8. In byte 31 it
// clears the top bit and sets the next one, giving 64 to 127. An unclamped random key would pass
// all of this by chance about once in 32 tries, hence the 50 rounds for each type.
TEST(KeyGen, ClampedAndDistinct) {
  for (int i = 0; i < 50; ++i) {
    for (const std::string& text : {NewNode().MarshalText(), NewMachine().MarshalText()}) {
      NodePrivate k;
      // The machine key's text parses as a NodePrivate too, because the two types share a prefix.
      ASSERT_FALSE(k.UnmarshalText(text));
      std::vector<uint8_t> raw;
      // privkey:XX..: byte 0 is digits 8-9, byte 31 the last two.
      const int b0 = std::stoi(text.substr(8, 2), nullptr, 16);
      const int b31 = std::stoi(text.substr(text.size() - 2), nullptr, 16);
      EXPECT_EQ(b0 % 8, 0) << text;
      EXPECT_GE(b31, 64) << text;
      EXPECT_LE(b31, 127) << text;
    }
  }
  NodePrivate a = NewNode(), b = NewNode();
  EXPECT_FALSE(a.Equal(b));
  NodePrivate a2 = a;
  EXPECT_TRUE(a2.Equal(a));
  EXPECT_TRUE(NodePrivate().IsZero());
  EXPECT_FALSE(a.IsZero());
  EXPECT_NE(a.Public(), b.Public());

  VLPrivate v = NewVLPrivate();
  std::vector<uint8_t> id = v.KeyID();
  VLPublic pub = v.Public();
  EXPECT_EQ(pub, VLPublicFromEd25519Unsafe(id));
  // Skipping "nlpriv:" (7) and the 64 seed digits leaves the public half, which must match the
  // digits after "nlpub:" (6).
  EXPECT_EQ(v.MarshalText().substr(7 + 64), pub.MarshalText().substr(6));
}

// A record as the control protocol's records hold keys: members and map keys
// in their text forms.
struct KeyHolder {
  NodePublic Node;
  NodePrivate Private;
  DiscoPublic Disco;
  MachinePublic Machine;
  VLPublic Lock;
  DERPMesh Mesh;
  HardwareAttestationPublic Attest;
  json::Map<NodePublic, int> Peers;
  std::map<DiscoPublic, std::string> Discos;
  // Members are written in the order listed. OmitZero drops Machine and Attest from the output
  // when they are zero, which is why the JSON expected in the next test has neither.
  VD_JSON_RECORD(KeyHolder, (Node), (Private), (Disco), (Machine, OmitZero), (Lock), (Mesh), (Attest, OmitZero),
                 (Peers), (Discos))
};

TEST(KeyJSON, MembersAndMapKeysUseTextForms) {
  KeyHolder h;
  h.Node = NodePublicFromRaw32(Counting());
  h.Private = NewNode();
  h.Disco = DiscoPublicFromRaw32(Counting());
  h.Lock = VLPublicFromEd25519Unsafe(Counting());
  ASSERT_FALSE(json::Unmarshal("\"" + Repeat("11", 32) + "\"", h.Mesh));
  std::array<uint8_t, 32> high = Counting();
  // Starting with ff makes this key sort after h.Node. It is inserted first but expected second,
  // so the test shows that map output follows key order and not insertion order.
  high[0] = 0xff;
  h.Peers[NodePublicFromRaw32(high)] = 2;
  h.Peers[h.Node] = 1;
  h.Discos[h.Disco] = "d";

  const std::string hex(kCountingHex);
  const std::string want = "{\"Node\":\"nodekey:" + hex + "\",\"Private\":\"" + h.Private.MarshalText() +
                           "\",\"Disco\":\"discokey:" + hex + "\",\"Lock\":\"nlpub:" + hex + "\",\"Mesh\":\"" +
                           Repeat("11", 32) + "\",\"Peers\":{\"nodekey:" + hex + "\":1,\"nodekey:ff" +
                           hex.substr(2) + "\":2},\"Discos\":{\"discokey:" + hex + "\":\"d\"}}";
  EXPECT_EQ(json::Marshal(h), want);

  KeyHolder back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_TRUE(back == h);
  EXPECT_TRUE(back.Private.Equal(h.Private));
  EXPECT_EQ(back.Peers.at(h.Node), 1);

  KeyHolder clone = h.Clone();
  EXPECT_TRUE(clone == h);
  // Replacing the clone's private key must break equality, which shows that the record's
  // comparison covers Private.
  clone.Private = NewNode();
  EXPECT_FALSE(clone == h);

  // A bad key inside a record fails the decode with the key's error.
  platform::Error err = json::Unmarshal(R"({"Node":"nodekey:00"})", back);
  ASSERT_TRUE(err);
  // The key's message is searched for inside the error, as the decoder may add context around it.
  // "nodekey:00" has 2 digits, hence "got 2".
  EXPECT_NE(err.Message().find("key hex has the wrong size, got 2 want 64"), std::string::npos) << err.Message();
  // Map keys go through the same text parser as members, so a wrong prefix in a key fails the
  // whole decode.
  err = json::Unmarshal(R"({"Peers":{"mkey:00":1}})", back);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("expected type prefix nodekey:"), std::string::npos) << err.Message();
}

TEST(KeyJSON, HashingAndOrdering) {
  std::unordered_set<NodePublic> nodes;
  std::unordered_set<DiscoPublic> discos;
  std::unordered_set<MachinePublic> machines;
  for (int i = 0; i < 20; ++i) {
    nodes.insert(NewNode().Public());
    discos.insert(NewDisco().Public());
    machines.insert(NewMachine().Public());
  }
  // Inserting a key that is already present must leave the size at 20, which needs hashing and
  // equality to agree. The three counts also rely on random keys not colliding, which is
  // practically certain with 32-byte keys.
  nodes.insert(*nodes.begin());
  EXPECT_EQ(nodes.size(), 20u);
  EXPECT_EQ(discos.size(), 20u);
  EXPECT_EQ(machines.size(), 20u);
}

}  // namespace
}  // namespace vd::key
