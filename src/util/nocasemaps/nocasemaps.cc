#include "util/nocasemaps/nocasemaps.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace vd::nocasemaps {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at the start of s (non-empty). Invalid or
// truncated sequences, overlong forms and surrogates give U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, size_t& width) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (s.size() < n) return kReplacement;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return kReplacement;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
  width = n;
  return r;
}

void AppendRune(LowerBuffer& buf, char32_t r) {
  char out[4];
  size_t n;
  if (r < 0x80) {
    out[0] = static_cast<char>(r), n = 1;
  } else if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6)), out[1] = static_cast<char>(0x80 | (r & 0x3F)), n = 2;
  } else if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12)), out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F)), n = 3;
  } else {
    out[0] = static_cast<char>(0xF0 | (r >> 18)), out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F)), out[3] = static_cast<char>(0x80 | (r & 0x3F)), n = 4;
  }
  buf.Append(std::string_view(out, n));
}

// The Unicode lower-case mapping of r. The C.UTF-8 locale carries the
// Unicode case tables; without it, non-ASCII characters stay as they are.
char32_t ToLower(char32_t r) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (utf8 == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
}

}  // namespace

void LowerBuffer::Append(std::string_view bytes) {
  if (!heap_used_ && len_ + bytes.size() <= sizeof(inline_)) {
    bytes.copy(inline_ + len_, bytes.size());
    len_ += bytes.size();
    return;
  }
  if (!heap_used_) {
    heap_.assign(inline_, len_);
    heap_used_ = true;
  }
  heap_.append(bytes);
}

bool NeedsLower(std::string_view key) {
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || static_cast<uint8_t>(c) >= 0x80) return true;
  }
  return false;
}

std::string_view Lower(std::string_view key, LowerBuffer& buf) {
  while (!key.empty()) {
    const auto b = static_cast<uint8_t>(key[0]);
    if (b < 0x80) {
      const char c = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : key[0];
      buf.Append(std::string_view(&c, 1));
      key.remove_prefix(1);
      continue;
    }
    size_t width;
    char32_t r = DecodeRune(key, width);
    AppendRune(buf, ToLower(r));
    key.remove_prefix(width);
  }
  return buf.View();
}

}  // namespace vd::nocasemaps
