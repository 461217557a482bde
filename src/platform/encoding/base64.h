// Base64 (RFC 4648 sections 4 and 5): the standard alphabet (with "+" and
// "/") and the URL alphabet (with "-" and "_"), with or without "=" fill.
//
// Decoding is strict: characters outside the alphabet (line breaks and other
// white space included), fill where the encoding has none or missing fill
// where it has some, a length no byte count encodes to, and non-zero unused
// bits in the last character all fail, naming the first offending position.
// So every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::encoding {

enum class Base64Alphabet { kStd, kURL };

struct Base64Encoding {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  bool padded = true;
};

inline constexpr Base64Encoding kStdEncoding{Base64Alphabet::kStd, true};
inline constexpr Base64Encoding kRawStdEncoding{Base64Alphabet::kStd, false};
inline constexpr Base64Encoding kURLEncoding{Base64Alphabet::kURL, true};
inline constexpr Base64Encoding kRawURLEncoding{Base64Alphabet::kURL, false};

std::string Base64Encode(Base64Encoding enc, std::span<const uint8_t> in);
// Fails with "illegal base64 data at input byte %d".
Result<std::vector<uint8_t>> Base64Decode(Base64Encoding enc, std::string_view text);

}  // namespace vd::platform::encoding
