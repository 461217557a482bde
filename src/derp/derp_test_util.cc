/*
 * Plays the relay against a real client: frames are built by hand, pass through an in-memory
 * connection, and the client's replies are checked. Handshake runs both sides in turn on the
 * calling thread, so the greeting must already be waiting in the connection when the client
 * starts. Failed checks are recorded and the code carries on, so callers still get a value back.
 */
#include "derp/derp_test_util.h"

#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "platform/json/json.h"

namespace vd::derp::testing {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Frame(FrameType t, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kFrameHeaderLen + payload.size());
  // The length field counts the payload alone: 5 payload bytes give a vector of kFrameHeaderLen +
  // 5 bytes and a length of 5.
  PutFrameHeader(std::span<uint8_t, kFrameHeaderLen>(out.data(), kFrameHeaderLen), t,
                 static_cast<uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderLen);
  return out;
}

std::vector<uint8_t> Greeting(const key::NodePublic& k, size_t extra) {
  // The 0xAA fill survives only in the `extra` tail; the magic and the key overwrite everything
  // before it.
  std::vector<uint8_t> p(kMagic.size() + kKeyLen + extra, 0xAA);
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  std::copy(k.Raw32().begin(), k.Raw32().end(), p.begin() + kMagic.size());
  return p;
}

RelayEnd::RelayEnd(size_t max_buf) {
  auto [c, r] = memnet::NewConn("derp", max_buf);
  client_conn = std::move(c);
  relay_conn = std::move(r);
  relay_br = std::make_unique<platform::bufio::Reader>(relay_conn.get(), 1 << 21);
}

void RelayEnd::Write(std::span<const uint8_t> bytes) {
  Error err = relay_conn->Write(bytes).err;
  EXPECT_FALSE(err) << err.Message();
}

void RelayEnd::WriteServerInfo(const ServerInfo& info) {
  std::string json = platform::json::Marshal(info);
  WriteFrame(frameServerInfo, relay.SealTo(node.Public(), Bytes(json)));
}

std::pair<FrameType, std::vector<uint8_t>> RelayEnd::ReadFrame() {
  std::vector<uint8_t> buf(1 << 20);
  ReadFrameResult f = derp::ReadFrame(*relay_br, 1 << 20, buf);
  EXPECT_FALSE(f.err) << f.err.Message();
  buf.resize(f.len);
  return {f.type, buf};
}

std::string RelayEnd::ReadClientInfoJSON() {
  auto [t, payload] = ReadFrame();
  EXPECT_EQ(t, frameClientInfo);
  // first() and subspan() below require at least kKeyLen bytes, so a shorter payload returns early
  // with an empty string.
  if (payload.size() < kKeyLen) return "";
  EXPECT_EQ(key::NodePublicFromRaw32(std::span<const uint8_t>(payload).first(kKeyLen)), node.Public());
  auto text = relay.OpenFrom(node.Public(), std::span<const uint8_t>(payload).subspan(kKeyLen));
  EXPECT_TRUE(text.has_value()) << "ClientInfo does not open with the relay's key";
  return text ? std::string(text->begin(), text->end()) : "";
}

Result<std::unique_ptr<Client>> RelayEnd::Connect(std::vector<ClientOpt> opts) {
  return NewClient(node, client_conn, std::make_unique<platform::bufio::Reader>(client_conn.get(), 4096),
                   std::make_unique<platform::bufio::Writer>(client_conn.get(), 4096), logger::Logf(), opts);
}

std::unique_ptr<Client> RelayEnd::Handshake(std::vector<ClientOpt> opts) {
  WriteGreeting();
  Result<std::unique_ptr<Client>> c = Connect(std::move(opts));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  // Consumes the client info frame, so the test's next ReadFrame starts after the handshake.
  ReadClientInfoJSON();
  return c ? std::move(*c) : nullptr;
}

}  // namespace vd::derp::testing
