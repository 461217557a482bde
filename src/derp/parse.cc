/*
 * Decodes one relay frame at a time, choosing the message by frame type. The key and integer
 * helpers read fixed offsets without checking, so each case that uses them tests the payload
 * length first. A payload that is too short becomes a result with no message and a note, and the
 * connection goes on; only a server info frame that cannot be opened returns an error. Nothing is
 * kept between calls.
 */
#include "derp/messages.h"

#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"

namespace vd::derp {

namespace {

// Needs at least four bytes. Each byte is widened before its shift, so a first byte of 0x80 or
// more never reaches the sign bit of an int.
uint32_t BE32(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         static_cast<uint32_t>(b[3]);
}

key::NodePublic KeyAt(std::span<const uint8_t> payload) { return key::NodePublicFromRaw32(payload.first(kKeyLen)); }

ParsedFrame Skip(const char* note) { return ParsedFrame{std::nullopt, note}; }

}  // namespace

// Trailing fields are optional in order: each early return leaves the later ones at their
// defaults. *note is written only for a truncated name, so the caller must set it beforehand.
PeerPresentMessage ParsePeerPresent(std::span<const uint8_t> payload, const char** note) {
  PeerPresentMessage m;
  m.Key = KeyAt(payload);
  std::span<const uint8_t> rest = payload.subspan(kKeyLen);
  constexpr size_t kAddrPortLen = 16 + 2;
  if (rest.size() < kAddrPortLen) return m;
  std::array<uint8_t, 16> ip16;
  std::copy(rest.begin(), rest.begin() + 16, ip16.begin());
  const uint16_t port = static_cast<uint16_t>(rest[16] << 8 | rest[17]);
  m.IPPort = platform::net::AddrPort(platform::net::Addr::From16(ip16).Unmap(), port);
  rest = rest.subspan(kAddrPortLen);
  if (rest.empty()) return m;
  m.Flags = rest[0];
  rest = rest.subspan(1);
  if (rest.empty()) return m;
  const size_t name_len = rest[0];
  rest = rest.subspan(1);
  // Tested before the view is built, which would otherwise run past the payload. The key, address
  // and flags read so far are still returned.
  if (name_len > rest.size()) {
    *note = VD_UNEXPECTED "short peerPresent app name from DERP server";
    return m;
  }
  std::string_view name(reinterpret_cast<const char*>(rest.data()), name_len);
  // A name that fails the check is dropped without a note.
  if (ValidAppName(name)) m.AppName = std::string(name);
  return m;
}

Result<ParsedFrame> ParseFrame(FrameType type, std::span<const uint8_t> payload, const key::NodePrivate& priv,
                               const key::NodePublic& server) {
  switch (type) {
    case frameServerInfo: {
      Result<ServerInfo> info = OpenServerInfo(priv, server, payload);
      if (!info) return platform::Errorf("invalid server info frame: %v", info.error());
      return ParsedFrame{ServerInfoMessage{info->TokenBucketBytesPerSecond, info->TokenBucketBytesBurst}};
    }
    case frameRecvPacket: {
      if (payload.size() < kKeyLen) return Skip(VD_UNEXPECTED "dropping short packet from DERP server");
      // A payload of exactly kKeyLen bytes gives a packet with empty Data.
      return ParsedFrame{ReceivedPacket{KeyAt(payload), payload.subspan(kKeyLen), nullptr}};
    }
    case frameKeepAlive:
      return ParsedFrame{KeepAliveMessage{}};
    case framePeerGone: {
      if (payload.size() < kKeyLen) return Skip(VD_UNEXPECTED "dropping short peerGone frame from DERP server");
      PeerGoneMessage m{KeyAt(payload), PeerGoneReasonDisconnected};
      // The reason byte is optional; without it the reason stays PeerGoneReasonDisconnected.
      if (payload.size() > kKeyLen) m.Reason = payload[kKeyLen];
      return ParsedFrame{m};
    }
    case framePeerPresent: {
      if (payload.size() < kKeyLen) return Skip(VD_UNEXPECTED "dropping short peerPresent frame from DERP server");
      ParsedFrame f;
      // Message and note can both be set here.
      f.msg = ParsePeerPresent(payload, &f.note);
      return f;
    }
    case framePing:
    case framePong: {
      if (payload.size() < 8) return Skip(VD_UNEXPECTED "dropping short ping frame");
      std::array<uint8_t, 8> data;
      std::copy(payload.begin(), payload.begin() + 8, data.begin());
      if (type == framePing) return ParsedFrame{PingMessage{data}};
      return ParsedFrame{PongMessage{data}};
    }
    case frameHealth:
      return ParsedFrame{HealthMessage{std::string(reinterpret_cast<const char*>(payload.data()), payload.size())}};
    case frameServerRestarting: {
      if (payload.size() < 8) return Skip(VD_UNEXPECTED "dropping short server restarting frame");
      // Two millisecond counts: 00 00 03 e8 00 00 75 30 means reconnect in 1 s, try for 30 s.
      return ParsedFrame{ServerRestartingMessage{int64_t{BE32(payload)} * platform::Millisecond,
                                                 int64_t{BE32(payload.subspan(4))} * platform::Millisecond}};
    }
    default:
      // Types the client does not read (its own, a greeting after the
      // handshake, numbers this version does not know) are dropped quietly.
      return Skip(nullptr);
  }
}

}  // namespace vd::derp
