// Cross-checks against independent implementations: python3's PyNaCl for the
// box, the secretbox, shared keys and Ed25519, and `wg pubkey` for public-key
// derivation. Each skips with a message when its tool is missing.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/test_util.h"
#include "types/key/disco.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "vdtest/tools/python.h"
#include "vdtest/tools/tools.h"

namespace vd::key {
namespace {

using platform::crypto::testing::Hex;
using vdtest::PythonResult;
using vdtest::RunPython;
using platform::crypto::testing::ToHex;

// The raw bytes of a private key, from its text form.
template <class K>
std::string PrivateHex(const K& k, size_t prefix_len) {
  return k.MarshalText().substr(prefix_len);
}

TEST(KeyInterop, PyNaCl) {
  NodePrivate a = NewNode(), b = NewNode();
  VLPrivate vl = NewVLPrivate();
  const std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o', ' ', 'n', 'a', 'c', 'l'};
  AUMSigHash h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0xa0 + i);

  std::map<std::string, std::string> in;
  in["a_priv"] = PrivateHex(a, 8);
  in["a_pub"] = a.Public().UntypedHexString();
  in["b_priv"] = PrivateHex(b, 8);
  in["b_pub"] = b.Public().UntypedHexString();
  in["msg"] = ToHex(msg);
  in["sealed_ab"] = ToHex(a.SealTo(b.Public(), msg));
  in["vl_priv"] = PrivateHex(vl, 7);
  in["vl_pub"] = vl.Public().MarshalText().substr(6);
  in["aum_hash"] = ToHex(h);
  in["aum_sig"] = ToHex(vl.SignAUM(h)[0].Signature);
  in["nks_sig"] = ToHex(vl.SignNKS(h));

  const std::string script = R"(
try:
    from nacl.public import PrivateKey, PublicKey, Box
    from nacl.secret import SecretBox
    from nacl.signing import SigningKey, VerifyKey
except ImportError:
    print("skip python3-nacl is not installed")
    sys.exit(0)
a = PrivateKey(I['a_priv']); b = PrivateKey(I['b_priv'])
out('a_pub_ok', b'\x01' if bytes(a.public_key) == I['a_pub'] else b'\x00')
out('b_pub_ok', b'\x01' if bytes(b.public_key) == I['b_pub'] else b'\x00')
out('opened_ab', Box(b, PublicKey(I['a_pub'])).decrypt(I['sealed_ab']))
out('sealed_ba', bytes(Box(b, PublicKey(I['a_pub'])).encrypt(I['msg'])))
sk = SigningKey(I['vl_priv'][:32])
out('vl_pub_ok', b'\x01' if bytes(sk.verify_key) == I['vl_pub'] else b'\x00')
VerifyKey(I['vl_pub']).verify(I['aum_hash'], I['aum_sig'])
VerifyKey(I['vl_pub']).verify(I['aum_hash'], I['nks_sig'])
out('py_sig', sk.sign(I['aum_hash']).signature)
)";
  std::optional<PythonResult> r = RunPython(script, in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  EXPECT_EQ(r->values["a_pub_ok"], "01");
  EXPECT_EQ(r->values["b_pub_ok"], "01");
  EXPECT_EQ(r->values["vl_pub_ok"], "01");
  EXPECT_EQ(r->values["opened_ab"], ToHex(msg));
  std::optional<std::vector<uint8_t>> opened = a.OpenFrom(b.Public(), Hex(r->values["sealed_ba"]));
  ASSERT_TRUE(opened) << r->raw;
  EXPECT_EQ(*opened, msg);
  // Ed25519 signatures are deterministic: python's equals ours.
  EXPECT_EQ(r->values["py_sig"], ToHex(vl.SignNKS(h)));
}

// The disco shared key is the box precomputation: a message sealed by PyNaCl's
// SecretBox under Box(...).shared_key() opens with ours and the other way.
TEST(KeyInterop, PyNaClDiscoShared) {
  // Disco private keys have no text form, so the peer's side is a node key
  // pair whose public half serves as the peer's disco key.
  DiscoPrivate ours = NewDisco();
  NodePrivate theirs = NewNode();
  const DiscoPublic their_pub = DiscoPublicFromRaw32(theirs.Public().Raw32());
  DiscoShared shared = ours.Shared(their_pub);
  const std::vector<uint8_t> msg = {'d', 'i', 's', 'c', 'o'};

  std::map<std::string, std::string> in;
  in["their_priv"] = PrivateHex(theirs, 8);
  in["our_pub"] = ToHex(ours.Public().Raw32());
  in["sealed"] = ToHex(shared.Seal(msg));
  in["msg"] = ToHex(msg);
  const std::string script = R"(
try:
    from nacl.public import PrivateKey, PublicKey, Box
    from nacl.secret import SecretBox
except ImportError:
    print("skip python3-nacl is not installed")
    sys.exit(0)
k = Box(PrivateKey(I['their_priv']), PublicKey(I['our_pub'])).shared_key()
out('opened', SecretBox(k).decrypt(I['sealed']))
out('sealed', bytes(SecretBox(k).encrypt(I['msg'])))
)";
  std::optional<PythonResult> r = RunPython(script, in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  EXPECT_EQ(r->values["opened"], ToHex(msg));
  std::optional<std::vector<uint8_t>> opened = shared.Open(Hex(r->values["sealed"]));
  ASSERT_TRUE(opened) << r->raw;
  EXPECT_EQ(*opened, msg);
}

std::string Base64(const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  if (b.size() - i == 2) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

TEST(KeyInterop, WireGuardPubkey) {
  if (vdtest::FindTool("wg").empty()) GTEST_SKIP() << "wg (wireguard-tools) is not installed";
  for (int i = 0; i < 3; ++i) {
    NodePrivate k = NewNode();
    const std::string priv_b64 = Base64(Hex(PrivateHex(k, 8)));
    const vdtest::ToolResult r = vdtest::RunTool({"wg", "pubkey"}, priv_b64 + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string got = r.out;
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    const NodePublic pub = k.Public();
    EXPECT_EQ(got, Base64(std::vector<uint8_t>(pub.Raw32().begin(), pub.Raw32().end())));
    // The short form is the start of the same base64.
    EXPECT_EQ(pub.ShortString(), "[" + got.substr(0, 5) + "]");
  }
}

}  // namespace
}  // namespace vd::key
