// Helpers shared by the key types: the hexadecimal text forms, constant-time
// tests, random private keys and the base64 used by the short log forms.
#pragma once

#include <array>
#include <optional>
#include <vector>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vd::key::internal {

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Appends prefix followed by the lowercase hex of bytes, first byte first.
void AppendHex(std::string& out, std::string_view prefix, ByteView bytes);
std::string HexText(std::string_view prefix, ByteView bytes);

// Parses prefix followed by exactly 2*out.size() hex digits (either case)
// into out. Errors: "key hex string doesn't have expected type prefix %s",
// "key hex has the wrong size, got %d want %d", "invalid hex character in key".
// On failure out may hold part of the input.
platform::Error ParseHex(MutableByteView out, std::string_view text, std::string_view prefix);

// Whether every byte is zero, examining every byte.
bool IsZeroConstantTime(ByteView b);
// Whether a and b hold the same bytes, examining every byte.
bool EqualConstantTime(ByteView a, ByteView b);

// The standard base64 (RFC 4648, "+/", padded) of 32 bytes: 44 characters.
std::array<char, 44> Base64Of32(const std::array<uint8_t, 32>& b);

// The short log form of a key: the first 5 characters of that base64 (from
// the first 4 bytes) in brackets, "[abcde]".
std::string ShortBase64(const std::array<uint8_t, 32>& b);

// memcmp of two keys' bytes reduced to -1, 0 or 1.
int CompareBytes(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b);

// Stops the process unless raw holds exactly 32 bytes ("input has wrong size").
void CheckRaw32(ByteView raw);

}  // namespace vd::key::internal

namespace vd::key::internal {

// A hash of a key's bytes for unordered containers.
size_t HashBytes(ByteView b);

// NaCl box and secretbox with a fresh random nonce in front: nonce (24) ||
// tag (16) || ciphertext. Opening gives nullopt for a message shorter than a
// nonce or one that does not authenticate. A box peer key of small order
// seals under a throwaway random key (nobody can open it) and never opens.
std::vector<uint8_t> BoxSeal(const std::array<uint8_t, 32>& peer_public, const std::array<uint8_t, 32>& private_key,
                             ByteView cleartext);
std::optional<std::vector<uint8_t>> BoxOpen(const std::array<uint8_t, 32>& peer_public,
                                            const std::array<uint8_t, 32>& private_key, ByteView sealed);
std::vector<uint8_t> SecretboxSeal(const std::array<uint8_t, 32>& key, ByteView cleartext);
std::optional<std::vector<uint8_t>> SecretboxOpen(const std::array<uint8_t, 32>& key, ByteView sealed);

}  // namespace vd::key::internal
