// Test side of a DERP connection: the relay's end of an in-memory
// connection, written and read frame by frame, with the relay's key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "derp/client.h"
#include "derp/frame.h"
#include "derp/info.h"
#include "net/memnet/memnet.h"
#include "platform/bufio/bufio.h"
#include "platform/json/json.h"
#include "types/key/node.h"

namespace vd::derp::testing {

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> Frame(FrameType t, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kFrameHeaderLen);
  PutFrameHeader(std::span<uint8_t, kFrameHeaderLen>(out.data(), kFrameHeaderLen), t,
                 static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The greeting payload: magic, key, then `extra` more bytes.
inline std::vector<uint8_t> Greeting(const key::NodePublic& k, size_t extra = 0) {
  std::vector<uint8_t> p(kMagic.begin(), kMagic.end());
  k.AppendTo(p);
  p.resize(p.size() + extra, 0xAA);
  return p;
}

struct RelayEnd {
  key::NodePrivate relay = key::NewNode();
  key::NodePrivate node = key::NewNode();
  std::unique_ptr<platform::net::Conn> relay_conn;
  std::shared_ptr<platform::net::Conn> client_conn;
  std::unique_ptr<platform::bufio::Reader> relay_br;

  explicit RelayEnd(size_t max_buf = 16 << 20) {
    auto [c, r] = memnet::NewConn("derp", max_buf);
    client_conn = std::move(c);
    relay_conn = std::move(r);
    relay_br = std::make_unique<platform::bufio::Reader>(relay_conn.get(), 1 << 21);
  }

  void Write(std::span<const uint8_t> bytes) { ASSERT_FALSE(relay_conn->Write(bytes).err); }
  void WriteFrame(FrameType t, std::span<const uint8_t> payload) { Write(Frame(t, payload)); }
  void WriteGreeting() { WriteFrame(frameServerKey, Greeting(relay.Public())); }
  void WriteServerInfo(const ServerInfo& info) {
    std::string json = platform::json::Marshal(info);
    WriteFrame(frameServerInfo, relay.SealTo(node.Public(), Bytes(json)));
  }

  // The next frame the client wrote: type and payload.
  std::pair<FrameType, std::vector<uint8_t>> ReadFrame() {
    std::vector<uint8_t> buf(1 << 20);
    ReadFrameResult f = derp::ReadFrame(*relay_br, 1 << 20, buf);
    EXPECT_FALSE(f.err) << f.err.Message();
    buf.resize(f.len);
    return {f.type, buf};
  }
  // The JSON text of the client's frameClientInfo.
  std::string ReadClientInfoJSON() {
    auto [t, payload] = ReadFrame();
    EXPECT_EQ(t, frameClientInfo);
    if (payload.size() < kKeyLen) return "";
    EXPECT_EQ(key::NodePublicFromRaw32(std::span<const uint8_t>(payload).first(kKeyLen)), node.Public());
    auto text = relay.OpenFrom(node.Public(), std::span<const uint8_t>(payload).subspan(kKeyLen));
    EXPECT_TRUE(text.has_value()) << "ClientInfo does not open with the relay's key";
    return text ? std::string(text->begin(), text->end()) : "";
  }

  Result<std::unique_ptr<Client>> Connect(std::vector<ClientOpt> opts = {}) {
    return NewClient(node, client_conn, std::make_unique<platform::bufio::Reader>(client_conn.get(), 4096),
                     std::make_unique<platform::bufio::Writer>(client_conn.get(), 4096), logger::Logf(), opts);
  }
  // A client past the handshake, with the relay's ServerInfo queued.
  std::unique_ptr<Client> Handshake(std::vector<ClientOpt> opts = {}) {
    WriteGreeting();
    Result<std::unique_ptr<Client>> c = Connect(std::move(opts));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    ReadClientInfoJSON();
    return c ? std::move(*c) : nullptr;
  }
};

}  // namespace vd::derp::testing
