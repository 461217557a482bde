// The node's handshake against the test responder over an in-memory
// connection: success in both directions, and each way the reply can fail.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "control/controlbase/client.h"
#include "net/memnet/memnet.h"
#include "platform/context/context.h"
#include "platform/crypto/x25519.h"
#include "vdtest/testcontrol/responder.h"

namespace vd::controlbase {
namespace {

using platform::Background;
using platform::Context;

// The result borrows s, so a temporary string serves only until the end of the full expression
// that creates it.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failed ASSERT leaves only this helper, so the calling test goes on after a failed write.
void WriteAll(net::Conn& c, std::span<const uint8_t> b) { ASSERT_FALSE(c.Write(b).err); }

struct Fixture {
  key::MachinePrivate machine = key::NewMachine();
  key::MachinePrivate control = key::NewMachine();
  std::unique_ptr<net::Conn> client_end, server_end;
  // The pipe must buffer: several tests write the whole reply before the client reads, all on one
  // thread.
  Fixture() { std::tie(client_end, server_end) = memnet::NewConn("noise", 1 << 20); }
};

TEST(Handshake, CompletesAndCarriesDataBothWays) {
  Fixture f;
  Result<Deferred> d = ClientDeferred(f.machine, f.control.Public(), 152);
  ASSERT_TRUE(d.ok());
  // 152 is 0x0098, so the big-endian version is a 0 byte followed by 152.
  EXPECT_EQ(d->initiation[0], 0);
  EXPECT_EQ(d->initiation[1], 152);
  EXPECT_EQ(d->initiation[2], kMsgTypeInitiation);

  Result<testcontrol::Accepted> a = testcontrol::Respond(f.control, d->initiation);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->peer, f.machine.Public());
  EXPECT_EQ(a->version, 152);
  // The reply goes out raw, before the server end is wrapped, since a Conn would frame it as a
  // record.
  WriteAll(*f.server_end, a->response);
  auto server = testcontrol::NewServerConn(std::move(f.server_end), *a);

  Result<std::unique_ptr<Conn>> c = std::move(d->cont)(Background(), std::move(f.client_end));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Conn& client = **c;
  EXPECT_EQ(client.HandshakeHash(), server->HandshakeHash());
  EXPECT_EQ(client.Peer(), f.control.Public());
  EXPECT_EQ(client.ProtocolVersion(), 152);

  const std::string up = "to control", down = std::string(10000, 'd');
  // The server writes on its own thread while the main thread reads from it, so both of its
  // directions can run at once.
  std::thread t([&] { WriteAll(*server, AsBytes(down)); });
  WriteAll(client, AsBytes(up));
  std::string got(up.size(), '\0');
  ASSERT_FALSE(platform::io::ReadFull(*server, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(got, up);
  got.assign(down.size(), '\0');
  // The 10000 bytes travel as records of 4077, 4077 and 1846, and one Read returns bytes of one
  // record at most, so ReadFull is needed to collect them.
  ASSERT_FALSE(platform::io::ReadFull(client, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(got, down);
  t.join();
}

// Noise hashes the prologue on both ends, so the text must match to the byte; a difference makes
// the handshake's decryption fail.
TEST(Handshake, PrologueNamesTheVersion) {
  EXPECT_EQ(ProtocolVersionPrologue(152), "Veldrosin Control Protocol v152");
  EXPECT_EQ(ProtocolVersionPrologue(0), "Veldrosin Control Protocol v0");
}

TEST(Handshake, InitiationForAnotherKeyIsRefused) {
  Fixture f;
  const key::MachinePrivate other = key::NewMachine();
  Result<Deferred> d = ClientDeferred(f.machine, other.Public(), 152);
  ASSERT_TRUE(d.ok());
  // The initiation is sealed toward other, so control derives a different secret and fails at the
  // first encrypted field, the machine key.
  Result<testcontrol::Accepted> a = testcontrol::Respond(f.control, d->initiation);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().Message(), "decrypting machine key: chacha20poly1305: message authentication failed");
}

TEST(Handshake, LowOrderControlKeyFailsAtOnce) {
  Fixture f;
  // Fails before any connection is involved; the Is check below shows that the cause stays
  // reachable through both message prefixes.
  Result<Deferred> d = ClientDeferred(f.machine, key::MachinePublic(), 152);  // the zero point
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "computing es: computing X25519: x25519: low-order point");
  EXPECT_TRUE(platform::Is(d.error(), platform::crypto::ErrLowOrderPoint));
}

// Each malformed reply, with the error it gives.
TEST(Handshake, BadRepliesFail) {
  struct Case {
    std::string name;
    std::function<std::string(const testcontrol::Accepted&)> reply;
    std::string want;
  };
  auto with = [](const testcontrol::Accepted& a, size_t i, uint8_t v) {
    std::string r(a.response.begin(), a.response.end());
    r[i] = static_cast<char>(v);
    return r;
  };
  // A genuine response is a 3-byte header, type and big-endian length, then 48 bytes: a 32-byte
  // key and a 16-byte tag. Index 2 is thus the low length byte and index 50 the last byte of the
  // tag. The short header passes its size explicitly, as the zero byte would otherwise end the
  // string.
  const std::vector<Case> cases = {
      {"error message", [](auto&) { return testcontrol::ErrorMessage("go away"); }, "server error: \"go away\""},
      {"unknown type", [&](auto& a) { return with(a, 0, 7); }, "unexpected response message type 7"},
      {"long response", [&](auto& a) { return with(a, 2, 49); }, "wrong length 49 received for handshake response"},
      {"tampered tag", [&](auto& a) { return with(a, 50, a.response[50] ^ 1); },
       "decrypting payload: chacha20poly1305: message authentication failed"},
      {"short header", [](auto&) { return std::string("\x02\x00", 2); }, "reading response header: unexpected EOF"},
      {"short body", [](auto& a) { return std::string(a.response.begin(), a.response.begin() + 20); },
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Result<Deferred> d = ClientDeferred(f.machine, f.control.Public(), 152);
    ASSERT_TRUE(d.ok());
    Result<testcontrol::Accepted> a = testcontrol::Respond(f.control, d->initiation);
    ASSERT_TRUE(a.ok());
    WriteAll(*f.server_end, AsBytes(c.reply(*a)));
    // Ends the stream so that the two short cases see its end; the context has no deadline, so the
    // client would otherwise keep waiting.
    ASSERT_FALSE(f.server_end->CloseWrite());
    Result<std::unique_ptr<Conn>> conn = std::move(d->cont)(Background(), std::move(f.client_end));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.want);
  }
}

TEST(Handshake, DeadlineWhileWaitingForTheReply) {
  Fixture f;
  Result<Deferred> d = ClientDeferred(f.machine, f.control.Public(), 152);
  ASSERT_TRUE(d.ok());
  auto [ctx, cancel] = platform::WithTimeout(Background(), 50 * platform::Millisecond);
  // Nothing is sent and the server end stays open, so it is the 50 ms deadline that ends the read.
  Result<std::unique_ptr<Conn>> c = std::move(d->cont)(ctx, std::move(f.client_end));
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "reading response header: i/o timeout");
  EXPECT_TRUE(c.error().Timeout());
}

// Passes everything through and remembers the deadlines set.
class DeadlineRecorder final : public net::Conn {
 public:
  explicit DeadlineRecorder(std::unique_ptr<net::Conn> c, std::vector<platform::Time>* log)
      : c_(std::move(c)), log_(log) {}
  IoResult Read(std::span<uint8_t> b) override { return c_->Read(b); }
  IoResult Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Error Close() override { return c_->Close(); }
  // Only this call is logged; the separate read and write setters pass through unrecorded.
  Error SetDeadline(platform::Time t) override {
    log_->push_back(t);
    return c_->SetDeadline(t);
  }
  Error SetReadDeadline(platform::Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(platform::Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  // Borrowed, because the recorder is moved into the handshake, out of the test's reach; the
  // vector must outlive the connection.
  std::vector<platform::Time>* log_;
};

TEST(Handshake, DeadlineAppliesToTheReplyAndIsClearedAfterwards) {
  Fixture f;
  Result<Deferred> d = ClientDeferred(f.machine, f.control.Public(), 152);
  ASSERT_TRUE(d.ok());
  Result<testcontrol::Accepted> a = testcontrol::Respond(f.control, d->initiation);
  ASSERT_TRUE(a.ok());
  WriteAll(*f.server_end, a->response);
  std::vector<platform::Time> deadlines;
  auto [ctx, cancel] = platform::WithTimeout(Background(), 30 * platform::Second);
  Result<std::unique_ptr<Conn>> c =
      std::move(d->cont)(ctx, std::make_unique<DeadlineRecorder>(std::move(f.client_end), &deadlines));
  cancel();
  ASSERT_TRUE(c.ok());
  // One deadline for the handshake, then a zero time to clear it; left set, it would make the
  // finished transport time out 30 seconds after ctx was made.
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[0], *ctx.Deadline());
  EXPECT_TRUE(deadlines[1].IsZero());
}

TEST(Handshake, CancelCutsTheWaitShort) {
  Fixture f;
  Result<Deferred> d = ClientDeferred(f.machine, f.control.Public(), 152);
  ASSERT_TRUE(d.ok());
  auto [ctx, cancel] = platform::WithCancel(Background());
  // The cancel may land before or during the read, so the test pins only the prefix of the
  // message.
  std::thread t([cancel = cancel] { cancel(); });
  Result<std::unique_ptr<Conn>> c = std::move(d->cont)(ctx, std::move(f.client_end));
  t.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("reading response header: ")) << c.error().Message();
}

}  // namespace
}  // namespace vd::controlbase
