// The DERP frame layout and the four routines that read and write frames on
// a buffered stream.
//
// Every frame is a 5-byte header (a type byte and a big-endian 32-bit
// payload length that does not count the header) followed by the payload.
// The routines keep no state of their own; the buffered reader or writer
// they are given carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/bufio/bufio.h"
#include "platform/error/error.h"

namespace vd::derp {

using platform::Error;
using platform::Result;

using FrameType = uint8_t;

inline constexpr FrameType frameServerKey = 0x01;               // relay to client: magic, relay key
inline constexpr FrameType frameClientInfo = 0x02;              // client key, sealed ClientInfo
inline constexpr FrameType frameServerInfo = 0x03;              // sealed ServerInfo
inline constexpr FrameType frameSendPacket = 0x04;              // destination key, packet
inline constexpr FrameType frameRecvPacket = 0x05;              // source key, packet
inline constexpr FrameType frameKeepAlive = 0x06;               // empty
inline constexpr FrameType frameNotePreferred = 0x07;           // one byte: 1 home region, 0 not
inline constexpr FrameType framePeerGone = 0x08;                // peer key, optional reason
inline constexpr FrameType framePeerPresent = 0x09;             // peer key, optional fields
inline constexpr FrameType frameWatchConnectionChanges = 0x10;  // empty
inline constexpr FrameType framePing = 0x12;                    // 8 bytes
inline constexpr FrameType framePong = 0x13;                    // the ping's 8 bytes
inline constexpr FrameType frameHealth = 0x14;                  // problem text; empty: none
inline constexpr FrameType frameServerRestarting = 0x15;        // reconnect-in ms, try-for ms

inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
// "DERP" and the UTF-8 encoding of U+1F511, opening the relay's greeting.
inline constexpr std::array<uint8_t, 8> kMagic = {0x44, 0x45, 0x52, 0x50, 0xF0, 0x9F, 0x94, 0x91};
inline constexpr int ProtocolVersion = 2;

// The largest payload WriteFrame writes.
inline constexpr size_t kMaxFrameWrite = 10 << 20;
// The largest payload the client reads; more is a fatal read error.
inline constexpr size_t kMaxFrameRead = 1 << 20;
// The largest greeting payload read.
inline constexpr size_t kMaxGreetingRead = 1024;
// The largest packet in a frameSendPacket, key excluded.
inline constexpr size_t MaxPacketSize = 64 << 10;

// Reasons of framePeerGone; other values are passed on unchanged.
using PeerGoneReasonType = uint8_t;
inline constexpr PeerGoneReasonType PeerGoneReasonDisconnected = 0;  // the peer's connection went away
inline constexpr PeerGoneReasonType PeerGoneReasonNotHere = 1;       // the relay does not know the peer

// Flags of framePeerPresent, passed on without interpretation.
using PeerPresentFlags = uint8_t;

// At most 32 bytes, each printable ASCII (0x20 to 0x7E); empty is valid.
bool ValidAppName(std::string_view name);

struct FrameHeader {
  FrameType type = 0;
  uint32_t len = 0;
};

// The header at the front of bytes (at least 5 of them).
FrameHeader ParseFrameHeader(std::span<const uint8_t> bytes);
void PutFrameHeader(std::span<uint8_t, kFrameHeaderLen> out, FrameType t, uint32_t len);

// Reads and consumes the next header. A stream error, the end of the stream
// before 5 bytes included, is returned unchanged.
Result<FrameHeader> ReadFrameHeader(platform::bufio::Reader& br);

// ReadFrame's result for a frame longer than the caller's buffer: the first
// buffer-size bytes were kept, the rest read and dropped.
extern const Error ErrShortBuffer;

struct ReadFrameResult {
  FrameType type = 0;
  uint32_t len = 0;  // the full payload length
  Error err;         // ErrShortBuffer is a success with a cut payload
};

// Reads one frame into buf. A length above max_len fails with "frame header
// size %d exceeds reader limit of %d" and leaves the payload unread: the
// stream is of no further use.
ReadFrameResult ReadFrame(platform::bufio::Reader& br, uint32_t max_len, std::span<uint8_t> buf);

// Appends the header to bw without flushing.
Error WriteFrameHeader(platform::bufio::Writer& bw, FrameType t, uint32_t len);
// Writes header and payload and flushes. A payload over 10 MiB fails with
// "unreasonably large frame write" and writes nothing.
Error WriteFrame(platform::bufio::Writer& bw, FrameType t, std::span<const uint8_t> payload);

}  // namespace vd::derp
