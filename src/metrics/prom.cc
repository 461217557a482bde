/*
 * Escapes text for the exposition format in one pass over the bytes. AppendEscaped asks Utf8Len
 * how long the sequence at each position is, copies valid ones and substitutes U+FFFD for a bad
 * byte; only label values get quotes and quote escaping.
 */
#include "metrics/prom.h"

#include <cstdint>

namespace vd::metrics {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1].
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendEscaped(std::string& w, std::string_view v, bool quote) {
  for (size_t i = 0; i < v.size();) {
    size_t len = Utf8Len(v, i);
    if (len == 0) {
      w += "\xEF\xBF\xBD";
      // Skips one byte only, so a cut-off E2 82 yields two replacement characters.
      ++i;
      continue;
    }
    if (len == 1) {
      char c = v[i];
      if (c == '\\') {
        w += "\\\\";
      } else if (c == '\n') {
        w += "\\n";
      } else if (quote && c == '"') {
        w += "\\\"";
      } else {
        w += c;
      }
    } else {
      w.append(v.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

void AppendLabelValue(std::string& w, std::string_view v) {
  w += '"';
  AppendEscaped(w, v, true);
  w += '"';
}

void AppendHelp(std::string& w, std::string_view help) { AppendEscaped(w, help, false); }

}  // namespace vd::metrics
