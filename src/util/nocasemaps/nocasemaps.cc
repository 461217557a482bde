#include "util/nocasemaps/nocasemaps.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "platform/quote/quote.h"
#include "platform/strings/strings.h"

namespace vd::nocasemaps {
namespace {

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
      const char c = platform::strings::LowerByte(key[0]);
      buf.Append(std::string_view(&c, 1));
      key.remove_prefix(1);
      continue;
    }
    // An invalid byte decodes as U+FFFD, one byte wide.
    const platform::quote::Rune r = platform::quote::DecodeRune(key);
    char out[4];
    buf.Append(std::string_view(out, platform::quote::EncodeRune(out, ToLower(r.r))));
    key.remove_prefix(r.size);
  }
  return buf.View();
}

}  // namespace vd::nocasemaps
