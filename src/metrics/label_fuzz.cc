// Label values may come from outside (service names, reasons): whatever the
// bytes, the quoted form must be one valid label value of the exposition
// format that reads back to the input (invalid UTF-8 read back as U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metrics/prom.h"

namespace {

// Valid UTF-8 check and the input with each invalid byte replaced by U+FFFD,
// decoded independently of the code under test.
bool Utf8At(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  uint32_t cp, min;
  if (c < 0x80) return *len = 1, true;
  if ((c & 0xE0) == 0xC0) {
    *len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    *len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    *len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return false;
  }
  if (i + *len > s.size()) return false;
  for (size_t k = 1; k < *len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = cp << 6 | (b & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

std::string Replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (Utf8At(s, i, &len)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  vd::metrics::AppendLabelValue(out, in);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"') std::abort();
  // Read the quoted value back with the format's escapes.
  std::string back;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    char c = out[i];
    if (c == '\n' || c == '"') std::abort();  // must be escaped
    if (c != '\\') {
      back += c;
      continue;
    }
    if (++i + 1 > out.size() - 1) std::abort();  // a lone backslash at the end
    switch (out[i]) {
      case '\\': back += '\\'; break;
      case '"': back += '"'; break;
      case 'n': back += '\n'; break;
      default: std::abort();
    }
  }
  if (back != Replaced(in)) std::abort();
  if (Replaced(back) != back) std::abort();  // the value is valid UTF-8
  return 0;
}
