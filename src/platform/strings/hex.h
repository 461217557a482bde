// Bytes as lower-case hexadecimal text: two digits a byte, the high nibble
// first, bytes in order ("\x01\xab" is "01ab"). The form of key texts, log
// IDs, hashes in names and tags, and file names made from arbitrary bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vd::platform::strings {

// Appends the hex form of bytes to out.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// The hex form of bytes; of a string's bytes as they are stored.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);

}  // namespace vd::platform::strings
