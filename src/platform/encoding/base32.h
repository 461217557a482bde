// Base32 (RFC 4648 section 6): the standard alphabet "A" to "Z" and "2" to
// "7", without "=" fill, case-sensitive.
//
// Decoding refuses any character outside the alphabet (lower case, "=",
// white space) and any length that no byte count encodes to (1, 3 or 6
// characters past a multiple of 8); it names the first offending position.
// The unused low bits of the last character are not checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::encoding {

// The number of characters n bytes encode to.
size_t Base32EncodedLen(size_t n);
// The number of bytes a text of n characters decodes to:
// (n / 8) * 5 + ((n % 8) * 5) / 8.
size_t Base32DecodedLen(size_t n);

std::string Base32Encode(std::span<const uint8_t> in);
void Base32AppendEncode(std::string& out, std::span<const uint8_t> in);

// Decodes text into out, which must hold exactly Base32DecodedLen(text.size())
// bytes. Fails with "illegal base32 data at input byte %d".
Error Base32DecodeTo(std::string_view text, std::span<uint8_t> out);
Result<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace vd::platform::encoding
