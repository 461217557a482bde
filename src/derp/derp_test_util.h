// Test side of a DERP connection for this package's tests: the relay's end
// of an in-memory connection, written and read frame by frame, with the
// relay's key. Failures are reported to the running test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "derp/client.h"
#include "derp/frame.h"
#include "derp/info.h"
#include "platform/net/conn.h"
#include "platform/bufio/bufio.h"
#include "types/key/node.h"

namespace vd::derp::testing {

std::vector<uint8_t> Bytes(std::string_view s);
std::vector<uint8_t> Frame(FrameType t, std::span<const uint8_t> payload);
// The greeting payload: magic, key, then `extra` more bytes.
std::vector<uint8_t> Greeting(const key::NodePublic& k, size_t extra = 0);

struct RelayEnd {
  key::NodePrivate relay = key::NewNode();
  key::NodePrivate node = key::NewNode();
  std::unique_ptr<platform::net::Conn> relay_conn;
  std::shared_ptr<platform::net::Conn> client_conn;
  std::unique_ptr<platform::bufio::Reader> relay_br;

  explicit RelayEnd(size_t max_buf = 16 << 20);

  void Write(std::span<const uint8_t> bytes);
  void WriteFrame(FrameType t, std::span<const uint8_t> payload) { Write(Frame(t, payload)); }
  void WriteGreeting() { WriteFrame(frameServerKey, Greeting(relay.Public())); }
  void WriteServerInfo(const ServerInfo& info);

  // The next frame the client wrote: type and payload.
  std::pair<FrameType, std::vector<uint8_t>> ReadFrame();
  // The JSON text of the client's frameClientInfo.
  std::string ReadClientInfoJSON();

  Result<std::unique_ptr<Client>> Connect(std::vector<ClientOpt> opts = {});
  // A client past the handshake, with nothing else read yet.
  std::unique_ptr<Client> Handshake(std::vector<ClientOpt> opts = {});
};

}  // namespace vd::derp::testing
