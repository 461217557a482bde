// What a read of the DERP client returns: one typed message per frame that
// the client hands to its owner.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "derp/frame.h"
#include "derp/info.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"
#include "types/key/node.h"

namespace vd::derp {

// The relay's parameters, from a frameServerInfo (the first frame a client
// normally reads).
struct ServerInfoMessage {
  int64_t TokenBucketBytesPerSecond = 0;
  int64_t TokenBucketBytesBurst = 0;
};

// A packet that a peer sent through the relay. Data views the client's read
// buffer, valid until its next read, unless the frame was larger than that
// buffer: then `storage` holds the bytes and Data stays valid for as long as
// the message (or a copy) lives.
struct ReceivedPacket {
  key::NodePublic Source;
  std::span<const uint8_t> Data;
  std::shared_ptr<const std::vector<uint8_t>> storage;
};

struct KeepAliveMessage {};

struct PeerGoneMessage {
  key::NodePublic Peer;
  PeerGoneReasonType Reason = PeerGoneReasonDisconnected;
};

struct PeerPresentMessage {
  key::NodePublic Key;
  platform::net::AddrPort IPPort;  // invalid when the frame carries none
  PeerPresentFlags Flags = 0;
  std::string AppName;
};

struct PingMessage {
  std::array<uint8_t, 8> Data{};
};

struct PongMessage {
  std::array<uint8_t, 8> Data{};
};

// A problem the relay reports; an empty Problem means there is none.
struct HealthMessage {
  std::string Problem;
};

// The relay is restarting: reconnect after ReconnectIn, keep trying for TryFor.
struct ServerRestartingMessage {
  platform::Duration ReconnectIn;
  platform::Duration TryFor;
};

using ReceivedMessage = std::variant<ServerInfoMessage, ReceivedPacket, KeepAliveMessage, PeerGoneMessage,
                                     PeerPresentMessage, PingMessage, PongMessage, HealthMessage,
                                     ServerRestartingMessage>;

// The meaning of one received frame to the client.
struct ParsedFrame {
  // The message to return; none for a frame that is skipped.
  std::optional<ReceivedMessage> msg;
  // A line to log about the frame, or null; every note marks a frame the
  // protocol forbids (a peer's bug, counted where it is logged).
  const char* note = nullptr;
};

// Interprets one frame's payload; no I/O. A frameServerInfo is opened with
// priv and the relay's key. An error is fatal for the connection (only a
// bad frameServerInfo gives one: "invalid server info frame: %v"). Types the
// client does not read, and payloads too short for their type, are skipped.
// A ReceivedPacket's Data views payload.
Result<ParsedFrame> ParseFrame(FrameType type, std::span<const uint8_t> payload, const key::NodePrivate& priv,
                               const key::NodePublic& server);

// The fields of a framePeerPresent payload (at least 32 bytes).
PeerPresentMessage ParsePeerPresent(std::span<const uint8_t> payload, const char** note);

}  // namespace vd::derp
