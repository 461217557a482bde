/*
 * Checks secretbox and box by round trips, by altering one input at a time and expecting refusal,
 * and by comparing the one-shot box functions with the precomputed-key ones. Keys and nonces are
 * mostly random, so the tests assert relations between results rather than fixed ciphertexts. A
 * last test covers a peer key that key agreement refuses.
 */
#include "platform/crypto/nacl.h"

#include <gtest/gtest.h>

#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"
#include "platform/crypto/x25519.h"

namespace vd::platform::crypto {
namespace {

using testing::Bytes;

TEST(Secretbox, RoundTripTamperAndInPlace) {
  Key32 key = RandomArray<32>();
  Nonce24 nonce = RandomArray<24>();
  // Size 0 gives a box that is only the tag, and an empty vector whose data pointer may be null.
  for (size_t size : {0, 1, 100, 5000}) {
    std::vector<uint8_t> msg(size, 0x5a);
    std::vector<uint8_t> box(size + kBoxOverhead);
    SecretboxSeal(box, msg, nonce, key);
    std::vector<uint8_t> out(size);
    ASSERT_TRUE(SecretboxOpen(out, box, nonce, key));
    EXPECT_EQ(out, msg);

    std::vector<uint8_t> bad = box;
    // Flips the last ciphertext byte, or at size 0 the tag's last byte.
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(SecretboxOpen(out, bad, nonce, key));
    bad = box;
    bad[0] ^= 1;  // the tag
    EXPECT_FALSE(SecretboxOpen(out, bad, nonce, key));
    Nonce24 other = nonce;
    other[23] ^= 1;
    EXPECT_FALSE(SecretboxOpen(out, box, other, key));
  }
  // Sealing and opening within one buffer.
  std::vector<uint8_t> buf(kBoxOverhead + 10, 0);
  std::copy_n(Bytes("0123456789").begin(), 10, buf.begin());
  // The message fills bytes 0 to 9 of a 26-byte buffer, where the output's tag goes, so sealing
  // has to move the text before overwriting it.
  SecretboxSeal(buf, std::span(buf).first(10), nonce, key);
  ASSERT_TRUE(SecretboxOpen(std::span(buf).first(10), buf, nonce, key));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), Bytes("0123456789"));
  // Shorter than the tag.
  std::vector<uint8_t> none;
  // The empty output is accepted here because a short box is refused before output lengths are
  // compared.
  EXPECT_FALSE(SecretboxOpen(none, std::vector<uint8_t>(kBoxOverhead - 1), nonce, key));
}

TEST(Box, PrecomputedKeysAgreeAndInteroperate) {
  Key32 a = NewX25519Private(), b = NewX25519Private();
  Key32 a_pub = X25519Public(a), b_pub = X25519Public(b);
  Result<Key32> ab = BoxBeforeNM(b_pub, a), ba = BoxBeforeNM(a_pub, b);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
  // The precomputed key is not the raw X25519 output (HSalsa20 is applied).
  EXPECT_NE(*ab, *X25519(a, b_pub));

  Nonce24 nonce = RandomArray<24>();
  std::vector<uint8_t> msg = Bytes("hello over the box");
  std::vector<uint8_t> box(msg.size() + kBoxOverhead), box2(box.size());
  // A false Error means success, so this asserts that sealing worked.
  ASSERT_FALSE(BoxSeal(box, msg, nonce, b_pub, a));
  BoxSealAfterNM(box2, msg, nonce, *ab);
  EXPECT_EQ(box, box2);
  std::vector<uint8_t> out(msg.size());
  ASSERT_TRUE(BoxOpen(out, box, nonce, a_pub, b));
  EXPECT_EQ(out, msg);
  ASSERT_TRUE(BoxOpenAfterNM(out, box, nonce, *ba));
  EXPECT_EQ(out, msg);
  // A third party's key does not open it; nor does a flipped byte.
  EXPECT_FALSE(BoxOpen(out, box, nonce, a_pub, NewX25519Private()));
  // The message has 18 bytes, so index 18 lies past the 16-byte tag, in the ciphertext's third
  // byte.
  box[msg.size()] ^= 1;
  EXPECT_FALSE(BoxOpenAfterNM(out, box, nonce, *ba));
}

TEST(Box, LowOrderPeerRefused) {
  Key32 zero{};
  Key32 priv = NewX25519Private();
  Result<Key32> shared = BoxBeforeNM(zero, priv);
  ASSERT_FALSE(shared.ok());
  EXPECT_TRUE(Is(shared.error(), ErrLowOrderPoint));
  // Lengths of 4 and 20 satisfy the size checks, which run first and would otherwise stop the
  // process, so the calls get as far as the key.
  std::vector<uint8_t> msg(4), box(4 + kBoxOverhead);
  EXPECT_TRUE(Is(BoxSeal(box, msg, Nonce24{}, zero, priv), ErrLowOrderPoint));
  EXPECT_FALSE(BoxOpen(msg, box, Nonce24{}, zero, priv));
}

}  // namespace
}  // namespace vd::platform::crypto
