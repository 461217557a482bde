#include "disco/packet.h"

#include <gtest/gtest.h>

#include "platform/crypto/test_util.h"
#include "types/key/node.h"
#include "vdtest/tools/python.h"

namespace vd::disco {
namespace {

using platform::crypto::testing::Hex;
using platform::crypto::testing::ToHex;

const stun::TxID kTx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

struct Pair {
  key::DiscoPrivate a = key::NewDisco(), b = key::NewDisco();
  key::DiscoShared ab = a.Shared(b.Public()), ba = b.Shared(a.Public());
};

// The packet is the magic, the sender's key, then nonce and box; the other
// side opens it to the plaintext the codec makes.
TEST(DiscoPacket, LayoutAndOpen) {
  Pair p;
  const Message ping = Ping{kTx, key::NodePublic(), 0};
  std::vector<uint8_t> plain;
  AppendMarshal(plain, ping);

  std::vector<uint8_t> pkt = {0xaa};  // appended after what is there
  AppendPacket(pkt, p.a.Public(), p.ab, ping);
  ASSERT_EQ(pkt.size(), 1 + kPacketOverhead + plain.size());
  const std::span<const uint8_t> body(pkt.begin() + 1, pkt.end());
  EXPECT_EQ(ToHex(body.first(6)), "5644f09f92ac");
  EXPECT_TRUE(LooksLikeDiscoWrapper(body));
  EXPECT_EQ(SenderKey(body), p.a.Public());

  std::vector<uint8_t> opened;
  ASSERT_TRUE(OpenPacket(body, p.ba, opened));
  EXPECT_EQ(opened, plain);

  // A ping with a node key and no padding is exactly 124 bytes on the wire.
  std::vector<uint8_t> keyed;
  AppendPacket(keyed, p.a.Public(), p.ab, Ping{kTx, key::NewNode().Public(), 0});
  EXPECT_EQ(keyed.size(), 124u);

  // Nonces are fresh per packet.
  std::vector<uint8_t> again;
  AppendPacket(again, p.a.Public(), p.ab, ping);
  EXPECT_NE(ToHex(std::span(again).subspan(kHeaderLen, kNonceLen)), ToHex(body.subspan(kHeaderLen, kNonceLen)));
}

// What must not open: another receiver's key, any altered byte after the
// header, a header without a box, a truncated box.
TEST(DiscoPacket, RefusesWhatDoesNotOpen) {
  Pair p;
  std::vector<uint8_t> pkt;
  AppendPacket(pkt, p.a.Public(), p.ab, Pong{kTx, platform::net::MustParseAddrPort("1.2.3.4:5")});
  std::vector<uint8_t> out;

  const key::DiscoShared stranger = key::NewDisco().Shared(p.a.Public());
  EXPECT_FALSE(OpenPacket(pkt, stranger, out));
  for (size_t i = kHeaderLen; i < pkt.size(); ++i) {
    std::vector<uint8_t> bad = pkt;
    bad[i] ^= 0x01;
    EXPECT_FALSE(OpenPacket(bad, p.ba, out)) << "byte " << i;
  }
  EXPECT_FALSE(OpenPacket(std::span(pkt).first(kHeaderLen), p.ba, out));
  EXPECT_FALSE(OpenPacket(std::span(pkt).first(kPacketOverhead - 1), p.ba, out));
  EXPECT_FALSE(OpenPacket(std::span(pkt).first(pkt.size() - 1), p.ba, out));

  std::vector<uint8_t> notDisco(kHeaderLen, 0);
  EXPECT_FALSE(LooksLikeDiscoWrapper(notDisco));
  EXPECT_FALSE(LooksLikeDiscoWrapper(std::span(pkt).first(kHeaderLen - 1)));
}

// PyNaCl, an independent implementation, opens our packets with a plain box
// between the two disco keys and seals packets that we open and decode.
TEST(DiscoPacket, PyNaClInterop) {
  // Disco private keys have no text form, so the far side is a node key
  // pair whose public half serves as its disco key.
  key::DiscoPrivate ours = key::NewDisco();
  key::NodePrivate theirs = key::NewNode();
  const key::DiscoPublic theirPub = key::DiscoPublicFromRaw32(theirs.Public().Raw32());
  const key::DiscoShared shared = ours.Shared(theirPub);

  const key::NodePublic nodeKey = key::NewNode().Public();
  std::vector<uint8_t> pkt;
  AppendPacket(pkt, ours.Public(), shared, CallMeMaybe{{platform::net::MustParseAddrPort("1.2.3.4:80")}});

  std::map<std::string, std::string> in;
  in["their_priv"] = theirs.MarshalText().substr(8);
  in["their_pub"] = ToHex(theirPub.Raw32());
  in["our_pub"] = ToHex(ours.Public().Raw32());
  in["packet"] = ToHex(pkt);
  in["node_key"] = ToHex(nodeKey.Raw32());
  const std::string script = R"(
try:
    from nacl.public import PrivateKey, PublicKey, Box
except ImportError:
    print("skip python3-nacl is not installed")
    sys.exit(0)
box = Box(PrivateKey(I['their_priv']), PublicKey(I['our_pub']))
p = I['packet']
out('magic', p[:6])
out('sender', p[6:38])
out('opened', box.decrypt(p[38:]))
ping = bytes([1, 0]) + bytes(range(12)) + I['node_key'] + bytes(5)
out('sealed', b'VD\xf0\x9f\x92\xac' + I['their_pub'] + bytes(box.encrypt(ping)))
)";
  std::optional<vdtest::PythonResult> r = vdtest::RunPython(script, in);
  if (!r) GTEST_SKIP() << "python3 is not installed";
  if (!r->skip.empty()) GTEST_SKIP() << r->skip;
  ASSERT_EQ(r->status, 0) << r->raw;
  EXPECT_EQ(r->values["magic"], "5644f09f92ac");
  EXPECT_EQ(r->values["sender"], ToHex(ours.Public().Raw32()));
  EXPECT_EQ(r->values["opened"], "0300" "00000000000000000000ffff01020304" "0050");

  const std::vector<uint8_t> sealed = Hex(r->values["sealed"]);
  ASSERT_TRUE(LooksLikeDiscoWrapper(sealed));
  EXPECT_EQ(SenderKey(sealed), theirPub);
  std::vector<uint8_t> plain;
  ASSERT_TRUE(OpenPacket(sealed, shared, plain));
  platform::Result<Message> m = Parse(plain);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const Ping& ping = std::get<Ping>(*m);
  EXPECT_EQ(ping.TxID, kTx);
  EXPECT_EQ(ping.NodeKey, nodeKey);
  EXPECT_EQ(ping.Padding, 5);
}

}  // namespace
}  // namespace vd::disco
