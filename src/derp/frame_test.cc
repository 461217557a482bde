/*
 * Tests the frame routines, the sealed handshake records, the parser for relay frames and the
 * application name rule. Frame writes go to a counting sink, and frame reads come from a relay end
 * that queues frames for the client connection. The parser test is a table: small builders
 * assemble payloads around one peer key, and each row carries a check that inspects the parsed
 * result.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "derp/derp_test_util.h"
#include "derp/messages.h"
#include "platform/fmt/fmt.h"

namespace vd::derp {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::Greeting;
using testing::RelayEnd;

// Accepts whatever it is given and only counts, which is enough to tell bytes still held by the
// buffered writer from bytes that were flushed.
class CountingWriter final : public platform::io::Writer {
 public:
  platform::io::IoResult Write(std::span<const uint8_t> p) override {
    bytes += p.size();
    ++writes;
    return {p.size(), Error()};
  }
  size_t bytes = 0;
  int writes = 0;
};

TEST(FrameTest, WriteFrameLimitAndFlush) {
  struct Case {
    size_t len;
    // The limit itself is allowed and one byte more is not. The empty payload still puts 5 header
    // bytes on the wire.
    bool ok;
  } cases[] = {{0, true}, {kMaxFrameWrite, true}, {kMaxFrameWrite + 1, false}};
  for (const Case& c : cases) {
    CountingWriter w;
    platform::bufio::Writer bw(&w, 4096);
    std::vector<uint8_t> payload(c.len, 7);
    Error err = WriteFrame(bw, frameSendPacket, payload);
    if (c.ok) {
      EXPECT_FALSE(err) << c.len;
      EXPECT_EQ(w.bytes, c.len + kFrameHeaderLen) << "flushed whole";
    } else {
      EXPECT_EQ(err.Message(), "unreasonably large frame write");
      EXPECT_EQ(w.bytes, 0u) << "nothing written";
    }
  }
}

TEST(FrameTest, WriteFrameHeaderStaysBuffered) {
  CountingWriter w;
  platform::bufio::Writer bw(&w, 4096);
  ASSERT_FALSE(WriteFrameHeader(bw, framePing, 8));
  // Zero writes with 5 bytes buffered shows that the header waits for an explicit flush, so a
  // payload can follow it in the same write.
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(bw.Buffered(), kFrameHeaderLen);
  ASSERT_FALSE(bw.Flush());
  EXPECT_EQ(w.bytes, kFrameHeaderLen);
}

TEST(FrameTest, ReadFrameKeepsPrefixOfLongFrameAndRefusesOverLimit) {
  RelayEnd e;
  std::vector<uint8_t> long_payload(100);
  // Each byte equals its index, so buf[9] == 9 below proves that the first 10 bytes were kept, not
  // some later part.
  for (size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<uint8_t>(i);
  e.WriteFrame(frameHealth, long_payload);
  e.WriteFrame(frameKeepAlive, {});
  e.WriteFrame(frameHealth, std::vector<uint8_t>(51));
  platform::bufio::Reader br(e.client_conn.get(), 4096);
  uint8_t buf[10];
  ReadFrameResult f = ReadFrame(br, 1000, buf);
  EXPECT_EQ(f.err, ErrShortBuffer);
  EXPECT_EQ(f.type, frameHealth);
  EXPECT_EQ(f.len, 100u);
  EXPECT_EQ(buf[9], 9);
  // Had the other 90 bytes stayed in the stream, payload bytes 10 to 14 would be taken for a
  // header and the type would read as 0x0A.
  f = ReadFrame(br, 1000, buf);  // the rest of the long frame was consumed
  EXPECT_FALSE(f.err);
  EXPECT_EQ(f.type, frameKeepAlive);
  // The limit is compared with the length in the header, before the buffer size matters: 51 is
  // over 50, so the result is the limit error and not ErrShortBuffer.
  f = ReadFrame(br, 50, buf);
  EXPECT_EQ(f.err.Message(), "frame header size 51 exceeds reader limit of 50");
}

TEST(ClientInfoTest, JSONForm) {
  ClientInfo info;
  info.Version = ProtocolVersion;
  info.CanAckPings = true;
  // The unset mesh key, the false IsProber and the empty AppName are left out of the text.
  EXPECT_EQ(platform::json::Marshal(info), R"({"version":2,"CanAckPings":true})");

  key::DERPMesh mesh;
  ASSERT_FALSE(platform::json::Unmarshal("\"" + std::string(64, 'a') + "\"", mesh));
  info.MeshKey = mesh;
  info.IsProber = true;
  info.AppName = "probe";
  // The order follows the field list of the record, not the order of assignment: meshKey comes
  // first although it was set after version.
  EXPECT_EQ(platform::json::Marshal(info),
            R"({"meshKey":")" + std::string(64, 'a') + R"(","version":2,"CanAckPings":true,"IsProber":true,"AppName":"probe"})");

  ClientInfo other = info;
  EXPECT_TRUE(Equal(&info, &other));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&info, nullptr));
  // Only the mesh key differs now, so this fails if Equal leaves that field out.
  other.MeshKey = key::DERPMesh();
  EXPECT_FALSE(Equal(&info, &other));
}

TEST(ServerInfoTest, OpenErrors) {
  key::NodePrivate relay = key::NewNode(), node = key::NewNode();
  // The test holds both private keys, so it can play the relay and seal a record that the node
  // then opens.
  std::vector<uint8_t> good = relay.SealTo(node.Public(), Bytes(R"({"TokenBucketBytesPerSecond":5})"));
  Result<ServerInfo> info = OpenServerInfo(node, relay.Public(), good);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->TokenBucketBytesPerSecond, 5);

  // One byte less than the 24-byte nonce, so the length check answers before any decryption is
  // tried.
  EXPECT_EQ(OpenServerInfo(node, relay.Public(), std::vector<uint8_t>(23)).error().Message(),
            "short serverInfo frame");
  key::NodePublic stranger = key::NewNode().Public();
  // The payload is intact, but it was not sealed by this key, so opening fails and the message
  // names the key that was expected.
  EXPECT_EQ(OpenServerInfo(node, stranger, good).error().Message(),
            "failed to open naclbox from server key " + stranger.String());
  // This box opens properly and only its text is broken, which is what reaches the JSON error
  // instead of the naclbox one.
  std::vector<uint8_t> not_json = relay.SealTo(node.Public(), Bytes("{"));
  EXPECT_TRUE(OpenServerInfo(node, relay.Public(), not_json).error().Message().starts_with("invalid JSON: "));
}

// The frames of the relay as the client reads them.
TEST(ParseFrameTest, Table) {
  key::NodePrivate node = key::NewNode();
  key::NodePublic relay = key::NewNode().Public();
  key::NodePublic peer = key::NewNode().Public();
  // Puts the 32 bytes of the peer key in front of rest, the start shared by packet, peer gone and
  // peer present payloads.
  auto keyed = [&](std::vector<uint8_t> rest) {
    std::vector<uint8_t> p;
    peer.AppendTo(p);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
  };
  // ::ffff:192.0.2.1 port 0x1234, flags 5.
  std::vector<uint8_t> v4mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0x12, 0x34};
  auto present = [&](size_t total) {
    std::vector<uint8_t> rest = v4mapped;
    rest.push_back(5);   // flags
    rest.push_back(0);   // empty name
    // The whole payload is 32 key, 16 address, 2 port, 1 flags and 1 name length bytes, 52 in all,
    // and a smaller total cuts it from the end. At 49 the port loses a byte and no address is
    // expected; at 50 the address is there without flags; at 51 the flags are too.
    rest.resize(total - kKeyLen);
    return keyed(rest);
  };
  std::vector<uint8_t> named = v4mapped;
  // After the address come flags 0, a length of 3 and that many name bytes.
  named.insert(named.end(), {0, 3, 'a', 'p', 'p'});
  std::vector<uint8_t> cut_name = v4mapped;
  // The length says 4 but 2 bytes follow; the row expects the address to survive, the name to be
  // empty and a note to be given.
  cut_name.insert(cut_name.end(), {0, 4, 'a', 'p'});
  std::vector<uint8_t> bad_name = v4mapped;
  // The length is right but 0x7f is not printable, so the name is dropped, this time without a
  // note.
  bad_name.insert(bad_name.end(), {0, 1, 0x7f});

  using Check = std::function<void(const ParsedFrame&)>;
  // For frames that yield no message. A null note means that the frame must be passed over
  // silently, as with types the client does not know.
  auto skipped = [](const char* note) {
    return Check([note](const ParsedFrame& f) {
      EXPECT_FALSE(f.msg.has_value());
      if (note) {
        ASSERT_NE(f.note, nullptr);
        EXPECT_STREQ(f.note, note);
      } else {
        EXPECT_EQ(f.note, nullptr);
      }
    });
  };
  auto gone = [&](PeerGoneReasonType reason) {
    // reason is copied because the check runs after this call has returned; peer can be a
    // reference since it lives until the test ends.
    return Check([&, reason](const ParsedFrame& f) {
      const auto& m = std::get<PeerGoneMessage>(*f.msg);
      EXPECT_EQ(m.Peer, peer);
      EXPECT_EQ(m.Reason, reason);
    });
  };
  auto present_check = [&](bool addr, uint8_t flags, std::string name, const char* note) {
    return Check([&, addr, flags, name, note](const ParsedFrame& f) {
      const auto& m = std::get<PeerPresentMessage>(*f.msg);
      EXPECT_EQ(m.Key, peer);
      EXPECT_EQ(m.IPPort.IsValid(), addr);
      if (addr) {
        // The port bytes 0x12 0x34 are big-endian, 0x1234 = 4660, and the IPv4-mapped address is
        // expected in its plain IPv4 form.
        EXPECT_EQ(m.IPPort.String(), "192.0.2.1:4660");
      }
      EXPECT_EQ(m.Flags, flags);
      EXPECT_EQ(m.AppName, name);
      if (note) {
        EXPECT_STREQ(f.note, note);
      } else {
        EXPECT_EQ(f.note, nullptr);
      }
    });
  };

  struct Case {
    const char* name;
    FrameType type;
    std::vector<uint8_t> payload;
    Check check;
  } cases[] = {
      {"packet", frameRecvPacket, keyed({1, 2, 3}),
       [&](const ParsedFrame& f) {
         const auto& p = std::get<ReceivedPacket>(*f.msg);
         EXPECT_EQ(p.Source, peer);
         EXPECT_EQ(std::vector<uint8_t>(p.Data.begin(), p.Data.end()), (std::vector<uint8_t>{1, 2, 3}));
       }},
      {"short packet", frameRecvPacket, std::vector<uint8_t>(31),
       skipped("[unexpected] dropping short packet from DERP server")},
      {"keep-alive with payload", frameKeepAlive, {9, 9},
       [](const ParsedFrame& f) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*f.msg)); }},
      {"peer gone, 32 bytes", framePeerGone, keyed({}), gone(PeerGoneReasonDisconnected)},
      {"peer gone with reason", framePeerGone, keyed({PeerGoneReasonNotHere, 7, 7}), gone(PeerGoneReasonNotHere)},
      {"peer gone, unknown reason", framePeerGone, keyed({200}), gone(200)},
      {"short peer gone", framePeerGone, std::vector<uint8_t>(31),
       skipped("[unexpected] dropping short peerGone frame from DERP server")},
      {"peer present, 49 bytes", framePeerPresent, present(49), present_check(false, 0, "", nullptr)},
      {"peer present, 50 bytes", framePeerPresent, present(50), present_check(true, 0, "", nullptr)},
      {"peer present, 51 bytes", framePeerPresent, present(51), present_check(true, 5, "", nullptr)},
      {"peer present, 52 bytes", framePeerPresent, present(52), present_check(true, 5, "", nullptr)},
      {"peer present with name", framePeerPresent, keyed(named), present_check(true, 0, "app", nullptr)},
      {"peer present, name cut", framePeerPresent, keyed(cut_name),
       present_check(true, 0, "", "[unexpected] short peerPresent app name from DERP server")},
      {"peer present, bad name", framePeerPresent, keyed(bad_name), present_check(true, 0, "", nullptr)},
      {"short peer present", framePeerPresent, std::vector<uint8_t>(31),
       skipped("[unexpected] dropping short peerPresent frame from DERP server")},
      {"ping of 9 bytes", framePing, {1, 2, 3, 4, 5, 6, 7, 8, 9},
       [](const ParsedFrame& f) {
         // The payload had a ninth byte, which is ignored; a ping needs at least 8 bytes, not
         // exactly 8.
         EXPECT_EQ(std::get<PingMessage>(*f.msg).Data, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
       }},
      {"ping of 7 bytes", framePing, std::vector<uint8_t>(7), skipped("[unexpected] dropping short ping frame")},
      {"pong of 7 bytes", framePong, std::vector<uint8_t>(7), skipped("[unexpected] dropping short ping frame")},
      {"pong", framePong, {8, 7, 6, 5, 4, 3, 2, 1},
       [](const ParsedFrame& f) {
         EXPECT_EQ(std::get<PongMessage>(*f.msg).Data, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
       }},
      {"health", frameHealth, Bytes("disk full"),
       [](const ParsedFrame& f) { EXPECT_EQ(std::get<HealthMessage>(*f.msg).Problem, "disk full"); }},
      {"health cleared", frameHealth, {},
       [](const ParsedFrame& f) { EXPECT_EQ(std::get<HealthMessage>(*f.msg).Problem, ""); }},
      {"restarting", frameServerRestarting, {0, 0, 0x03, 0xE8, 0, 0, 0x75, 0x30, 0xFF},
       [](const ParsedFrame& f) {
         // Two big-endian millisecond counts: 0x03E8 is 1000 and 0x7530 is 30000. The trailing
         // 0xFF is ignored.
         const auto& m = std::get<ServerRestartingMessage>(*f.msg);
         EXPECT_EQ(m.ReconnectIn, platform::Second);
         EXPECT_EQ(m.TryFor, 30 * platform::Second);
       }},
      {"short restarting", frameServerRestarting, std::vector<uint8_t>(7),
       skipped("[unexpected] dropping short server restarting frame")},
      {"greeting after the handshake", frameServerKey, Greeting(relay), skipped(nullptr)},
      {"a client's own type", frameNotePreferred, {1}, skipped(nullptr)},
      {"unknown type", 0xEE, {1, 2}, skipped(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedFrame> f = ParseFrame(c.type, c.payload, node, relay);
    // Even the short and unknown frames in the table must parse without an error; they are
    // reported through an absent message and, for some, a note.
    ASSERT_TRUE(f.ok()) << f.error().Message();
    c.check(*f);
  }

  // A bad server info frame, unlike the short frames above, is an error of the parse itself, with
  // the cause kept after the prefix.
  Result<ParsedFrame> bad = ParseFrame(frameServerInfo, std::vector<uint8_t>(10), node, relay);
  EXPECT_EQ(bad.error().Message(), "invalid server info frame: short serverInfo frame");
}

TEST(AppNameTest, Validity) {
  EXPECT_TRUE(ValidAppName(""));
  // Both edges at once: 32 is the greatest length and '~' (0x7E) the last printable character.
  // Below, 33 bytes, 0x7F and a tab (0x09) each fall just outside or under the range.
  EXPECT_TRUE(ValidAppName(std::string(32, '~')));
  EXPECT_TRUE(ValidAppName(" a b "));
  EXPECT_FALSE(ValidAppName(std::string(33, 'a')));
  EXPECT_FALSE(ValidAppName("\x7f"));
  EXPECT_FALSE(ValidAppName("tab\t"));
}

}  // namespace
}  // namespace vd::derp
