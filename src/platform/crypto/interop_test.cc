// Cross-checks against independent implementations through python3: the
// values we compute are verified in python, and python's are verified here.
// Skips with a message when python3 or a module is missing.
#include <gtest/gtest.h>

#include "platform/crypto/aead.h"
#include "platform/crypto/blake2s.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/nacl.h"
#include "platform/crypto/p256.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/sha.h"
#include "platform/crypto/signing.h"
#include "platform/crypto/test_util.h"
#include "platform/crypto/x25519.h"
#include "vdtest/tools/python.h"

namespace vd::platform::crypto {
namespace {

using testing::Hex;
using testing::HexArray;
using vdtest::PythonResult;
using testing::ToHex;

// Inputs are drawn anew on each run; no expected values are stored, since each side checks the
// other's answers.
std::vector<uint8_t> RandomVec(size_t n) {
  std::vector<uint8_t> v(n);
  RandomBytes(v);
  return v;
}

// Runs the script; on a missing interpreter or module, *skip is set.
PythonResult RunScript(const std::string& script, const std::map<std::string, std::string>& in, std::string* skip) {
  // The scripts use I, out and sys without defining them, so RunPython has to supply those names
  // along with the inputs.
  std::optional<PythonResult> r = vdtest::RunPython(script, in);
  if (!r) {
    *skip = "python3 is not installed";
    return {};
  }
  if (!r->skip.empty()) *skip = r->skip;
  return *r;
}

// Declares var in the calling test and returns from that test on a skip or a non-zero status, so
// it must stand directly in a test body. The skip check comes first because a script that lacks a
// module exits with 0. A script reports a failed comparison by printing bad and the check's name;
// that arrives as the key bad, and the failure shows the name.
#define RUN_OR_SKIP(var, script, in)                            \
  std::string var##_skip;                                        \
  PythonResult var = RunScript(script, in, &var##_skip);               \
  if (!var##_skip.empty()) GTEST_SKIP() << var##_skip;           \
  ASSERT_EQ(var.status, 0) << var.raw;                           \
  for (const auto& [k, v] : var.values) EXPECT_NE(k, "bad") << v

// Python checks our keys, signatures and ciphertexts, then returns its own for this side to open
// and verify.
TEST(Interop, PyNaCl) {
  std::map<std::string, std::string> in;
  Key32 priv = NewX25519Private(), peer = NewX25519Private();
  in["x_priv"] = ToHex(priv);
  in["x_pub"] = ToHex(X25519Public(priv));
  // The peer's private key is sent so that Python can derive its public key and take the peer's
  // side of the exchange.
  in["x_peer"] = ToHex(peer);

  Ed25519Private ed = NewEd25519Private();
  std::vector<uint8_t> msg = RandomVec(300);
  // PyNaCl builds a signing key from the 32-byte seed, not from the 64-byte private key.
  in["ed_seed"] = ToHex(Ed25519SeedOf(ed));
  in["ed_pub"] = ToHex(Ed25519PublicOf(ed));
  in["msg"] = ToHex(msg);
  in["ed_sig"] = ToHex(Ed25519Sign(ed, msg));

  Key32 key = RandomArray<32>();
  Nonce12 n12 = RandomArray<12>();
  Nonce24 n24 = RandomArray<24>();
  std::vector<uint8_t> ad = RandomVec(13);
  in["key"] = ToHex(key);
  in["n12"] = ToHex(n12);
  in["n24"] = ToHex(n24);
  in["ad"] = ToHex(ad);
  {
    // Seal encrypts in place, so d is a copy and is reset from msg before the second cipher. The
    // tag follows the ciphertext, the joined layout that the Python decrypt calls take.
    std::vector<uint8_t> d = msg;
    Tag16 tag;
    ChaCha20Poly1305(key).Seal(n12, d, tag, ad);
    in["chacha"] = ToHex(d) + ToHex(tag);
    d = msg;
    XChaCha20Poly1305(key).Seal(n24, d, tag, ad);
    in["xchacha"] = ToHex(d) + ToHex(tag);
    // Secretbox and box output have the same length, so one buffer serves both; it is turned to
    // hex before BoxSeal overwrites it.
    std::vector<uint8_t> box(msg.size() + kBoxOverhead);
    SecretboxSeal(box, msg, n24, key);
    in["secretbox"] = ToHex(box);
    ASSERT_FALSE(BoxSeal(box, msg, n24, X25519Public(peer), priv));
    in["box"] = ToHex(box);
    in["box_shared"] = ToHex(*BoxBeforeNM(X25519Public(peer), priv));
  }

  // A failed check prints bad and lets the script go on, while a failed signature or decryption
  // raises and ends it with a non-zero status. Python encrypts the message reversed, so its
  // ciphertexts cannot be ours handed back.
  const std::string script = R"(
try:
    import nacl.bindings as b, nacl.signing, nacl.public, nacl.secret
except ImportError:
    print('skip python3-nacl is not installed'); sys.exit(0)
def check(name, ok):
    if not ok: print('bad', name)
check('x25519 public', b.crypto_scalarmult_base(I['x_priv']) == I['x_pub'])
peer_pub = b.crypto_scalarmult_base(I['x_peer'])
out('x_peer_pub', peer_pub)
out('x_shared', b.crypto_scalarmult(I['x_peer'], I['x_pub']))
sk = nacl.signing.SigningKey(I['ed_seed'])
check('ed25519 public', bytes(sk.verify_key) == I['ed_pub'])
nacl.signing.VerifyKey(I['ed_pub']).verify(I['msg'], I['ed_sig'])
mine = nacl.signing.SigningKey.generate()
out('py_ed_pub', bytes(mine.verify_key))
out('py_ed_sig', mine.sign(I['msg']).signature)
m = I['msg']
check('chacha open', b.crypto_aead_chacha20poly1305_ietf_decrypt(I['chacha'], I['ad'], I['n12'], I['key']) == m)
check('xchacha open', b.crypto_aead_xchacha20poly1305_ietf_decrypt(I['xchacha'], I['ad'], I['n24'], I['key']) == m)
out('py_chacha', b.crypto_aead_chacha20poly1305_ietf_encrypt(m[::-1], I['ad'], I['n12'], I['key']))
out('py_xchacha', b.crypto_aead_xchacha20poly1305_ietf_encrypt(m[::-1], I['ad'], I['n24'], I['key']))
sb = nacl.secret.SecretBox(I['key'])
check('secretbox open', sb.decrypt(I['secretbox'], I['n24']) == m)
out('py_secretbox', sb.encrypt(m[::-1], I['n24']).ciphertext)
bx = nacl.public.Box(nacl.public.PrivateKey(I['x_peer']), nacl.public.PublicKey(I['x_pub']))
check('box shared', bx.shared_key() == I['box_shared'])
check('box open', bx.decrypt(I['box'], I['n24']) == m)
out('py_box', bx.encrypt(m[::-1], I['n24']).ciphertext)
print('done 01')
)";
  RUN_OR_SKIP(py, script, in);
  // The script prints this on its last line, so it proves that no check was skipped by an early
  // end.
  ASSERT_EQ(py.values["done"], "01") << py.raw;

  Key32 peer_pub = HexArray<32>(py.values["x_peer_pub"]);
  EXPECT_EQ(peer_pub, X25519Public(peer));
  EXPECT_EQ(ToHex(*X25519(priv, peer_pub)), py.values["x_shared"]);
  EXPECT_TRUE(Ed25519Verify(HexArray<32>(py.values["py_ed_pub"]), msg, HexArray<64>(py.values["py_ed_sig"])));

  std::vector<uint8_t> rev(msg.rbegin(), msg.rend());
  // Works for 12-byte and 24-byte nonces alike. The input is ciphertext then tag: for the 300-byte
  // message, 316 bytes split into 300 and 16.
  auto open_aead = [&](const auto& aead, const auto& nonce, const std::string& hex) {
    std::vector<uint8_t> d = Hex(hex);
    // A shorter input has no room for a tag, and the end - 16 below would point before the buffer.
    if (d.size() < 16) return false;
    Tag16 tag;
    std::copy(d.end() - 16, d.end(), tag.begin());
    d.resize(d.size() - 16);
    // Open decrypts d in place, so d is compared with rev only after it has succeeded.
    return aead.Open(nonce, d, tag, ad) && d == rev;
  };
  EXPECT_TRUE(open_aead(ChaCha20Poly1305(key), n12, py.values["py_chacha"]));
  EXPECT_TRUE(open_aead(XChaCha20Poly1305(key), n24, py.values["py_xchacha"]));
  std::vector<uint8_t> out(msg.size());
  std::vector<uint8_t> sbox = Hex(py.values["py_secretbox"]);
  ASSERT_EQ(sbox.size(), out.size() + kBoxOverhead);
  EXPECT_TRUE(SecretboxOpen(out, sbox, n24, key) && out == rev);
  std::vector<uint8_t> pbox = Hex(py.values["py_box"]);
  ASSERT_EQ(pbox.size(), out.size() + kBoxOverhead);
  // Python sealed with the peer's private key and our public key; the opposite halves give the
  // same shared key here.
  EXPECT_TRUE(BoxOpen(out, pbox, n24, peer_pub, priv) && out == rev);
}

TEST(Interop, Hashlib) {
  std::map<std::string, std::string> in;
  // The 100-byte key is longer than the 64-byte block of SHA-256 and BLAKE2s, so HMAC hashes it
  // first, but shorter than the 128-byte block of SHA-512, where it is padded with zeros.
  std::vector<uint8_t> msg = RandomVec(1000), k16 = RandomVec(16), k32 = RandomVec(32), k100 = RandomVec(100);
  in["msg"] = ToHex(msg);
  in["k16"] = ToHex(k16);
  in["k32"] = ToHex(k32);
  in["k100"] = ToHex(k100);
  const std::string script = R"(
import hashlib, hmac
m = I['msg']
out('blake2s', hashlib.blake2s(m).digest())
out('blake2s_k16_o16', hashlib.blake2s(m, key=I['k16'], digest_size=16).digest())
out('blake2s_k32_o16', hashlib.blake2s(m, key=I['k32'], digest_size=16).digest())
out('blake2s_k32_o32', hashlib.blake2s(m, key=I['k32']).digest())
out('hmac_blake2s', hmac.new(I['k32'], m, hashlib.blake2s).digest())
out('hmac_blake2s_long', hmac.new(I['k100'], m, hashlib.blake2s).digest())
out('sha256', hashlib.sha256(m).digest())
out('sha384', hashlib.sha384(m).digest())
out('sha512', hashlib.sha512(m).digest())
out('hmac_sha256', hmac.new(I['k100'], m, hashlib.sha256).digest())
out('hmac_sha512', hmac.new(I['k100'], m, hashlib.sha512).digest())
)";
  RUN_OR_SKIP(py, script, in);
  auto keyed = [&](const std::vector<uint8_t>& key, size_t n) {
    std::vector<uint8_t> o(n);
    Blake2sKeyed::Sum(o, key, msg);
    return ToHex(o);
  };
  EXPECT_EQ(ToHex(Blake2s::Sum(msg)), py.values["blake2s"]);
  EXPECT_EQ(keyed(k16, 16), py.values["blake2s_k16_o16"]);
  EXPECT_EQ(keyed(k32, 16), py.values["blake2s_k32_o16"]);
  EXPECT_EQ(keyed(k32, 32), py.values["blake2s_k32_o32"]);
  EXPECT_EQ(ToHex(HmacBlake2s::Sum(k32, msg)), py.values["hmac_blake2s"]);
  EXPECT_EQ(ToHex(HmacBlake2s::Sum(k100, msg)), py.values["hmac_blake2s_long"]);
  EXPECT_EQ(ToHex(Sha256::Sum(msg)), py.values["sha256"]);
  EXPECT_EQ(ToHex(Sha384::Sum(msg)), py.values["sha384"]);
  EXPECT_EQ(ToHex(Sha512::Sum(msg)), py.values["sha512"]);
  EXPECT_EQ(ToHex(HmacSha256::Sum(k100, msg)), py.values["hmac_sha256"]);
  EXPECT_EQ(ToHex(HmacSha512::Sum(k100, msg)), py.values["hmac_sha512"]);
}

// Goes in front of both scripts below. A missing module ends the script with status 0 and a skip
// line, so it counts as a skip and not a failure.
const char kCryptographyPrelude[] = R"(
try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa, padding, utils
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    from cryptography.exceptions import InvalidSignature
except ImportError:
    print('skip python3-cryptography is not installed'); sys.exit(0)
)";

// Runs Python twice: the first script checks our values and makes new keys, the second verifies
// signatures made here with those keys.
TEST(Interop, PyCryptography) {
  std::map<std::string, std::string> in;
  Result<SigningKey> key = SigningKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  std::vector<uint8_t> msg = RandomVec(200), salt = RandomVec(20), info = RandomVec(10);
  Sha256::Digest digest = Sha256::Sum(msg);
  in["msg"] = ToHex(msg);
  in["ec_sec1"] = ToHex(*key->MarshalECPrivateKey());
  in["ec_point"] = ToHex(*key->P256PublicPoint());
  // SignES256 returns r and s as 32 bytes each; the script splits them at byte 32 and encodes them
  // in DER, the form its verify call takes.
  in["es256"] = ToHex(*key->SignES256(digest));
  in["salt"] = ToHex(salt);
  in["info"] = ToHex(info);
  // 100 bytes need four blocks, 32 + 32 + 32 + 4, so chaining and truncation are both compared.
  std::vector<uint8_t> okm(100);
  HkdfSha256(okm, msg, salt, info);
  in["hkdf"] = ToHex(okm);

  // The bad point is a good one with the lowest bit of its last byte flipped: index 64 of 65
  // bytes, the end of Y, after the 04 prefix and the 32 bytes of X.
  const std::string gen = std::string(kCryptographyPrelude) + R"(
def check(name, ok):
    if not ok: print('bad', name)
k = serialization.load_der_private_key(I['ec_sec1'], None)
pt = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
check('ec point', pt == I['ec_point'])
sig = utils.encode_dss_signature(int.from_bytes(I['es256'][:32], 'big'), int.from_bytes(I['es256'][32:], 'big'))
k.public_key().verify(sig, I['msg'], ec.ECDSA(hashes.SHA256()))
h = HKDF(algorithm=hashes.SHA256(), length=100, salt=I['salt'], info=I['info']).derive(I['msg'])
check('hkdf', h == I['hkdf'])
mine = ec.generate_private_key(ec.SECP256R1())
out('py_ec_pkcs8', mine.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
pp = mine.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
out('py_ec_point', pp)
out('py_bad_point', pp[:64] + bytes([pp[64] ^ 1]))
r = rsa.generate_private_key(public_exponent=65537, key_size=2048)
out('py_rsa_pkcs1', r.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
out('py_rsa_pkcs8', r.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
)";
  RUN_OR_SKIP(py, gen, in);

  // Python's keys, loaded and used here, then verified by python.
  EXPECT_TRUE(P256IsOnCurve(Hex(py.values["py_ec_point"])));
  EXPECT_FALSE(P256IsOnCurve(Hex(py.values["py_bad_point"])));
  Result<SigningKey> pec = ParsePKCS8PrivateKey(Hex(py.values["py_ec_pkcs8"]));
  ASSERT_TRUE(pec.ok()) << pec.error().Message();
  EXPECT_EQ(ToHex(*pec->P256PublicPoint()), py.values["py_ec_point"]);
  Result<SigningKey> rsa1 = ParsePKCS1PrivateKey(Hex(py.values["py_rsa_pkcs1"]));
  Result<SigningKey> rsa8 = ParsePKCS8PrivateKey(Hex(py.values["py_rsa_pkcs8"]));
  ASSERT_TRUE(rsa1.ok() && rsa8.ok());
  // Both encodings hold the same RSA key, so the two parsers must arrive at the same public key.
  EXPECT_EQ(rsa1->PublicKeyDER(), rsa8->PublicKeyDER());

  std::map<std::string, std::string> in2;
  // Only the digest is sent this time, so the script marks it as Prehashed to keep it from being
  // hashed again.
  in2["digest"] = ToHex(digest);
  in2["ec_pub"] = ToHex(pec->PublicKeyDER());
  in2["es256"] = ToHex(*pec->SignES256(digest));
  in2["rsa_pub"] = ToHex(rsa1->PublicKeyDER());
  // The script demands a 32-byte salt and MGF1 with SHA-256, so SignPSS must use just those.
  in2["pss"] = ToHex(*rsa1->SignPSS(digest));
  // Both verify calls raise on a bad signature, so the last line prints only if both pass.
  const std::string verify = std::string(kCryptographyPrelude) + R"(
e = serialization.load_der_public_key(I['ec_pub'])
sig = utils.encode_dss_signature(int.from_bytes(I['es256'][:32], 'big'), int.from_bytes(I['es256'][32:], 'big'))
e.verify(sig, I['digest'], ec.ECDSA(utils.Prehashed(hashes.SHA256())))
r = serialization.load_der_public_key(I['rsa_pub'])
r.verify(I['pss'], I['digest'], padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), utils.Prehashed(hashes.SHA256()))
print('verified 01')
)";
  RUN_OR_SKIP(py2, verify, in2);
  EXPECT_EQ(py2.values["verified"], "01") << py2.raw;
}

}  // namespace
}  // namespace vd::platform::crypto
