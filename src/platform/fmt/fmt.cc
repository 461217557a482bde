#include "platform/fmt/fmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/quote/quote.h"

namespace vd::platform {

namespace {

// Index 16 is the letter of the 0x prefix, so digits[16] has the same case as the digits in use.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// Widths and precisions beyond this are refused, as absurd.
constexpr int kTooLarge = 1000000;

// Tells types apart by the address of their ops table. An Error that holds no error counts as nil,
// just as nullptr does.
bool IsNilArg(const fmt_internal::FormatArg& a) {
  if (a.ops == &fmt_internal::kArgOps<std::nullptr_t>) return true;
  if (a.ops == &fmt_internal::kArgOps<Error>) return !*static_cast<const Error*>(a.ptr);
  return false;
}

bool IsErrorArg(const fmt_internal::FormatArg& a) { return a.ops == &fmt_internal::kArgOps<Error>; }

}  // namespace

// ---- Padding ----

void Formatter::WritePadding(int n, const FormatSpec& fspec) {
  // A negative n means there is nothing to add, so callers may pass width minus length unchecked.
  // With the minus flag the fill is spaces even if zero is set, since zeros after a number would
  // change it.
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), fspec.zero && !fspec.minus ? '0' : ' ');
}

void Formatter::Pad(std::string_view s, const FormatSpec& fspec) {
  if (!fspec.has_width || fspec.width == 0) {
    out_.append(s);
    return;
  }
  // Width counts runes, not bytes: "é" takes two bytes in UTF-8 but one place, so %3s puts two
  // spaces before it.
  const int width = fspec.width - static_cast<int>(quote::RuneCount(s));
  if (!fspec.minus) {
    WritePadding(width, fspec);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(width, fspec);
  }
}

namespace {

// Pads the text already written at out[start:] to the requested width, with
// zeros when zero is set.
void PadTail(std::string& out, size_t start, const FormatSpec& fspec, bool zero) {
  if (!fspec.has_width || fspec.width == 0) return;
  // Measures just the text from start on, so whatever the output held before has no effect on the
  // padding.
  const int n = fspec.width - static_cast<int>(quote::RuneCount(std::string_view(out).substr(start)));
  if (n <= 0) return;
  if (fspec.minus) {
    out.append(static_cast<size_t>(n), ' ');
  } else {
    out.insert(start, static_cast<size_t>(n), zero ? '0' : ' ');
  }
}

// The first n runes of s, for a precision on a string.
std::string_view Truncate(std::string_view s, const FormatSpec& fspec) {
  if (!fspec.has_prec) return s;
  int n = fspec.prec;
  size_t i = 0;
  while (i < s.size()) {
    // Stops before the rune that would be one too many, which keeps the cut on a rune boundary.
    // With precision 2, "héllo" is cut at i = 3, giving "hé"; precision 0 returns an empty view at
    // once.
    if (--n < 0) return s.substr(0, i);
    i += quote::DecodeRune(s.substr(i)).size;
  }
  return s;
}

}  // namespace

// ---- Strings ----

void Formatter::FormatString(std::string_view s, const FormatSpec& fspec) {
  const char32_t verb = fspec.verb;
  if ((verb == 'v' && !fspec.sharp_v) || verb == 's') {
    Pad(Truncate(s, fspec), fspec);
  } else if (verb == 'v' || verb == 'q') {
    // Cut before quoting, so the precision counts runes of the value and not the quotes or escapes
    // around them.
    s = Truncate(s, fspec);
    const size_t start = out_.size();
    // Back-quotes are for %#q. With %#v the Printer has moved the flag to sharp_v, so sharp is off
    // and the text gets double quotes.
    if (fspec.sharp && quote::CanBackquote(s)) {
      out_ += '`';
      out_.append(s);
      out_ += '`';
    } else {
      quote::AppendQuote(out_, s, fspec.plus);
    }
    PadTail(out_, start, fspec, fspec.zero && !fspec.minus);
  } else if (verb == 'x' || verb == 'X') {
    FormatBytes(reinterpret_cast<const unsigned char*>(s.data()), s.size(), fspec, "string");
  } else {
    BadVerb(fspec);
  }
}

void fmt_internal::FormatStringArg(Formatter& f, std::string_view s, const FormatSpec& fspec) {
  // A shortcut for a bare %s. It must write the same bytes as FormatString would without a width
  // or precision.
  if (fspec.verb == 's' && !fspec.has_width && !fspec.has_prec) {
    f.Write(s);
    return;
  }
  f.FormatString(s, fspec);
}

// ---- Integers ----

namespace {

// The digits of u in base, with Go's zero padding, prefixes and sign, padded
// to the width with spaces.
void FormatIntegerBase(std::string& out, uint64_t u, int base, bool is_signed, char32_t verb, const char* digits,
                       const FormatSpec& fspec) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned gives the magnitude even for the lowest int64_t, whose signed negation
  // would overflow.
  if (negative) u = 0 - u;

  // Two ways to ask for leading zeros: %.3d or %03d; with both, the zero
  // flag is ignored and the padding is spaces.
  int prec = 0;
  if (fspec.has_prec) {
    prec = fspec.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      if (fspec.has_width) out.append(static_cast<size_t>(std::max(fspec.width, 0)), ' ');
      return;
    }
  } else if (fspec.zero && !fspec.minus && fspec.has_width) {
    // The zero flag is turned into a precision. For %05d of -42, prec is 5 less 1 for the sign, so
    // the two digits get two zeros: -0042.
    prec = fspec.width;
    if (negative || fspec.plus || fspec.space) --prec;  // room for the sign
  }

  // Base 2 needs the most room, 64 digits. Signs, prefixes and padding zeros are kept out of buf,
  // so a large precision cannot overrun it.
  char buf[72];
  int i = sizeof buf;
  // Digits are filled in from the end of buf, lowest first. The loops stop with one digit still in
  // u, which the line after the switch writes for each base, so 0 prints as one digit.
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  buf[--i] = digits[u];
  const int ndigits = static_cast<int>(sizeof buf) - i;
  const int zeros = prec > ndigits ? prec - ndigits : 0;

  // Prefixes, outermost first.
  char prefix[8];
  // %#O uses the most room, four characters: a sign, "0o" and the octal 0.
  int np = 0;
  if (negative) {
    prefix[np++] = '-';
  } else if (fspec.plus) {
    prefix[np++] = '+';
  } else if (fspec.space) {
    prefix[np++] = ' ';
  }
  if (verb == 'O') {
    prefix[np++] = '0';
    prefix[np++] = 'o';
  }
  if (fspec.sharp) {
    if (base == 2) {
      prefix[np++] = '0';
      prefix[np++] = 'b';
    } else if (base == 8) {
      // Added just when no zero leads already: %#o of 8 gives 010, and %#.3o of 8 gives 010 too,
      // because a padding zero serves as the prefix.
      if (zeros == 0 && buf[i] != '0') prefix[np++] = '0';
    } else if (base == 16) {
      prefix[np++] = '0';
      prefix[np++] = digits[16];
    }
  }

  const int len = np + zeros + ndigits;
  // Zero padding from the zero flag has already brought len up to the width, so no spaces are
  // added after it.
  const int pad = fspec.has_width && fspec.width > len ? fspec.width - len : 0;
  if (!fspec.minus) out.append(static_cast<size_t>(pad), ' ');
  out.append(prefix, static_cast<size_t>(np));
  out.append(static_cast<size_t>(zeros), '0');
  out.append(buf + i, static_cast<size_t>(ndigits));
  if (fspec.minus) out.append(static_cast<size_t>(pad), ' ');
}

void Format0x64(std::string& out, uint64_t u, bool leading0x, const FormatSpec& fspec) {
  // Works on a copy because the caller's sharp flag does not say whether 0x is wanted: %#v arrives
  // with it cleared, and %#p means no prefix.
  FormatSpec s = fspec;
  s.sharp = leading0x;
  FormatIntegerBase(out, u, 16, false, 'v', kLowerHex, s);
}

}  // namespace

void Formatter::FormatInteger(uint64_t v, bool is_signed, const FormatSpec& fspec) {
  switch (fspec.verb) {
    case 'v':
      // %#v shows unsigned numbers in hex, so 255 prints as 0xff, while signed ones stay decimal.
      if (fspec.sharp_v && !is_signed) {
        Format0x64(out_, v, true, fspec);
      } else {
        FormatIntegerBase(out_, v, 10, is_signed, 'v', kLowerHex, fspec);
      }
      return;
    case 'd':
      FormatIntegerBase(out_, v, 10, is_signed, 'd', kLowerHex, fspec);
      return;
    case 'b':
      FormatIntegerBase(out_, v, 2, is_signed, 'b', kLowerHex, fspec);
      return;
    case 'o':
    case 'O':
      // The verb itself is passed on, since 'O' is what makes FormatIntegerBase write "0o".
      FormatIntegerBase(out_, v, 8, is_signed, fspec.verb, kLowerHex, fspec);
      return;
    case 'x':
      FormatIntegerBase(out_, v, 16, is_signed, 'x', kLowerHex, fspec);
      return;
    case 'X':
      FormatIntegerBase(out_, v, 16, is_signed, 'X', kUpperHex, fspec);
      return;
    case 'c': {
      char buf[4];
      // Checked before the cast, which would drop the high bits and could yield some other
      // character. A negative integer arrives as a huge unsigned value and becomes U+FFFD as well.
      const char32_t r = v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v);
      Pad(std::string_view(buf, quote::EncodeRune(buf, r)), fspec);
      return;
    }
    case 'q': {
      const char32_t r = v > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(v);
      const size_t start = out_.size();
      quote::AppendQuoteRune(out_, r, fspec.plus);
      PadTail(out_, start, fspec, fspec.zero && !fspec.minus);
      return;
    }
    case 'U': {
      // "U+0041", with %#U also " 'A'" when printable.
      const size_t start = out_.size();
      char hex[20];
      int i = sizeof hex;
      uint64_t u = v;
      // Runs at least once, so 0 has a digit and prints as U+0000.
      do {
        hex[--i] = kUpperHex[u & 0xF];
        u >>= 4;
      } while (u != 0);
      // Four digits at least: 0x41 has two, so two zeros go in front, giving U+0041. A precision
      // matters just when it is above 4.
      int prec = fspec.has_prec && fspec.prec > 4 ? fspec.prec : 4;
      out_ += "U+";
      const int ndigits = static_cast<int>(sizeof hex) - i;
      if (prec > ndigits) out_.append(static_cast<size_t>(prec - ndigits), '0');
      out_.append(hex + i, static_cast<size_t>(ndigits));
      if (fspec.sharp && v <= 0x10FFFF && quote::IsPrint(static_cast<char32_t>(v))) {
        char buf[4];
        out_ += " '";
        out_.append(buf, quote::EncodeRune(buf, static_cast<char32_t>(v)));
        out_ += '\'';
      }
      // The zero flag is passed as false, so the fill is spaces.
      PadTail(out_, start, fspec, false);
      return;
    }
    default:
      BadVerb(fspec);
  }
}

void fmt_internal::FormatChar(Formatter& f, char c, const FormatSpec& fspec) {
  // A char is text for %v and %s and a number for the other verbs. Going through unsigned char
  // keeps a byte such as 0xE9 at 233 where char is signed.
  if (fspec.verb == 'v' || fspec.verb == 's') {
    f.FormatString(std::string_view(&c, 1), fspec);
  } else {
    f.FormatUint(static_cast<unsigned char>(c), fspec);
  }
}

// ---- Booleans ----

void Formatter::FormatBool(bool v, const FormatSpec& fspec) {
  if (fspec.verb == 't' || fspec.verb == 'v') {
    Pad(v ? "true" : "false", fspec);
  } else {
    BadVerb(fspec);
  }
}

// ---- Floating point ----

namespace {

// The shortest decimal digits that read back as v (no sign), and the
// position of the decimal point: v = 0.d1d2d3... * 10^dp. Zero has no digits.
struct ShortestDigits {
  // The shortest form of a double has at most 17 digits, so these always fit.
  char d[24];
  int nd = 0;
  int dp = 0;
};

ShortestDigits Shortest(double v, int bits) {
  char buf[40];
  // The narrowing to float matters: 0.1f held in a double is 0.10000000149011612, and just the
  // 32-bit conversion gives 0.1 back. The sign is dropped here and handled by AppendFloat.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(v)),
                                                      std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  ShortestDigits s;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    // Keeps the digits and skips the point. 1234.5 arrives as 1.2345e+03, which gives the digits
    // 12345 and dp = 3 + 1 = 4, that is 0.12345 * 10^4.
    if (*p >= '0' && *p <= '9') s.d[s.nd++] = *p;
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  // With no digits stored, AppendE and AppendF supply the 0 themselves.
  if (s.nd == 1 && s.d[0] == '0') {
    s.nd = 0;
    s.dp = 0;
  } else {
    s.dp = exp + 1;
  }
  return s;
}

// %e of the digits with prec fraction digits.
void AppendE(std::string& out, bool neg, const ShortestDigits& s, int prec, char e) {
  if (neg) out += '-';
  out += s.nd == 0 ? '0' : s.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Takes the digits that exist, then fills with zeros up to prec. Digits past prec would be cut
    // without rounding, so callers pass a prec that covers them all.
    const int m = std::min(s.nd, prec + 1);
    if (i < m) {
      out.append(s.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += e;
  // One digit stands before the point here but none in ShortestDigits, so the exponent is one less
  // than dp: dp = 4 prints e+03.
  int exp = s.nd == 0 ? 0 : s.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// %f of the digits with prec fraction digits.
void AppendF(std::string& out, bool neg, const ShortestDigits& s, int prec) {
  if (neg) out += '-';
  if (s.dp > 0) {
    // When the digits run out before the decimal point, zeros take their place: the digit 1 with
    // dp = 3 prints 100.
    const int m = std::min(s.nd, s.dp);
    out.append(s.d, static_cast<size_t>(m));
    if (m < s.dp) out.append(static_cast<size_t>(s.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      // j is the stored digit that belongs at this place, and a place before the first digit or
      // past the last prints 0. For 0.00012, dp is -3, so j starts at -3: three zeros come first,
      // then 1 and 2.
      const int j = s.dp + i;
      out += (j >= 0 && j < s.nd) ? s.d[j] : '0';
    }
  }
}

// Go's strconv.AppendFloat(v, fmt, prec, bits) for fmt e E f g G; prec -1 is
// the shortest form.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  // NaN and infinities leave here, before any digits are worked out. A NaN prints without a sign.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // The sign bit is read rather than v < 0, so that -0.0 keeps its minus.
  const bool neg = std::signbit(v);
  const char e = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  if (prec < 0) {
    const ShortestDigits s = Shortest(v, bits);
    if (fmt == 'e' || fmt == 'E') {
      AppendE(out, neg, s, std::max(s.nd - 1, 0), e);
    } else if (fmt == 'f') {
      AppendF(out, neg, s, std::max(s.nd - s.dp, 0));
    } else {
      const int exp = s.dp - 1;
      // Very small and large values take the exponent form: 123456 has exp 5 and stays plain,
      // while 1234567 has exp 6 and prints 1.234567e+06. Zero has exp -1 and stays plain, so the
      // precision passed to AppendE is not negative.
      if (exp < -4 || exp >= 6) {
        AppendE(out, neg, s, s.nd - 1, e);
      } else {
        AppendF(out, neg, s, std::max(s.nd - s.dp, 0));
      }
    }
    return;
  }
  // With a given precision std::to_chars does the rounding. The general form behaves as printf's
  // %g: it chooses between plain and exponent form and drops trailing zeros, which the sharp flag
  // has to put back later.
  const std::chars_format cf = (fmt == 'e' || fmt == 'E')   ? std::chars_format::scientific
                               : (fmt == 'f')               ? std::chars_format::fixed
                                                            : std::chars_format::general;
  // Room for 309 integer digits, the sign, the point and the fraction: on the
  // stack for the usual precisions, so the output grows only by what is used.
  const size_t cap = 330 + static_cast<size_t>(prec);
  const size_t start = out.size();
  char stack[400];
  // True up to a precision of 70, since 330 + 70 = 400.
  if (cap <= sizeof stack) {
    const std::to_chars_result r = std::to_chars(stack, stack + sizeof stack, v, cf, prec);
    out.append(stack, static_cast<size_t>(r.ptr - stack));
  } else {
    out.resize(start + cap);
    const std::to_chars_result r = std::to_chars(out.data() + start, out.data() + start + cap, v, cf, prec);
    // Cuts the string back to the end of the number, as cap is an upper bound.
    out.resize(static_cast<size_t>(r.ptr - out.data()));
  }
  if (e == 'E') {
    // Starts at the number, so an 'e' in text written earlier is left alone.
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
}

}  // namespace

void Formatter::FormatFloat(double v, int bits, const FormatSpec& fspec) {
  char fmt;
  int prec;
  switch (fspec.verb) {
    case 'v':
      fmt = 'g';
      prec = -1;
      break;
    case 'g':
    case 'G':
      fmt = static_cast<char>(fspec.verb);
      prec = -1;
      break;
    case 'e':
    case 'E':
    case 'f':
      fmt = static_cast<char>(fspec.verb);
      prec = 6;
      break;
    case 'F':
      fmt = 'f';
      prec = 6;
      break;
    default:
      BadVerb(fspec);
      return;
  }
  // A precision in the format replaces the default set above, which is 6 for e, E, f and F and the
  // shortest form for the rest.
  if (fspec.has_prec) prec = fspec.prec;

  // The number goes at out[start:] with a leading sign, then is fixed up in
  // place: no temporary buffer.
  const size_t start = out_.size();
  // A plus is written first so that the steps below can count on a sign at out_[start].
  out_ += '+';
  AppendFloat(out_, v, fmt, prec, bits);
  // For -2.5 the text is now "+-2.5", so the extra plus goes; "+Inf" brings its own sign as well.
  // From here on the number itself begins at start + 1.
  if (out_[start + 1] == '-' || out_[start + 1] == '+') out_.erase(start, 1);
  // The space flag gives a space in place of a plus sign, unless plus is set.
  if (fspec.space && out_[start] == '+' && !fspec.plus) out_[start] = ' ';

  // Infinities and NaN are not padded with zeros.
  if (out_[start + 1] == 'I' || out_[start + 1] == 'N') {
    // NaN loses the plus added above unless a sign or space was asked for. A positive infinity
    // keeps its plus.
    if (out_[start + 1] == 'N' && !fspec.space && !fspec.plus) out_.erase(start, 1);
    PadTail(out_, start, fspec, false);
    return;
  }

  // The sharp flag forces a decimal point; %g keeps its trailing zeros.
  if (fspec.sharp) {
    int digits = 0;
    // Counts the significant digits still owed. %#g of 3.5 starts at 6, finds two and adds four
    // zeros: 3.50000. For the e and f forms it starts at 0, so at most a point is added.
    if (fmt == 'g' || fmt == 'G') digits = prec == -1 ? 6 : prec;
    size_t tail = out_.size();
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = start + 1; i < out_.size(); ++i) {
      const char c = out_[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'e' || c == 'E') {
        tail = i;
        break;
      } else {
        // Leading zeros are not significant: in 0.05 just the 5 counts.
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    std::string extra;
    if (!has_point) {
      // A lone leading zero counts once.
      if (tail - start == 2 && out_[start + 1] == '0') --digits;
      extra += '.';
    }
    if (digits > 0) extra.append(static_cast<size_t>(digits), '0');
    // Goes in before the exponent if there is one: %#.3g of 1e10 turns 1e+10 into 1.00e+10.
    out_.insert(tail, extra);
  }

  if (fspec.plus || out_[start] != '+') {
    // Zero padding goes between the sign and the digits.
    const int len = static_cast<int>(out_.size() - start);
    if (fspec.zero && !fspec.minus && fspec.has_width && fspec.width > len) {
      // %+08.2f of 3.14159 has the five characters +3.14, so three zeros go in after the sign:
      // +0003.14.
      out_.insert(start + 1, static_cast<size_t>(fspec.width - len), '0');
      return;
    }
    PadTail(out_, start, fspec, fspec.zero && !fspec.minus);
    return;
  }
  // A positive number without a requested sign.
  out_.erase(start, 1);
  // With the sign gone, zeros may stand at the very front: %06.2f of 3.14159 gives 003.14.
  PadTail(out_, start, fspec, fspec.zero && !fspec.minus);
}

// ---- Bytes ----

void Formatter::FormatBytes(const unsigned char* data, size_t n, const FormatSpec& fspec, std::string_view type_name) {
  const char32_t verb = fspec.verb;
  if (verb == 'v' || verb == 'd') {
    if (fspec.sharp_v) {
      out_.append(type_name == "[]uint8" ? std::string_view("[]byte") : type_name);
      out_ += '{';
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out_ += ", ";
        Format0x64(out_, data[i], true, fspec);
      }
      out_ += '}';
    } else {
      out_ += '[';
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) out_ += ' ';
        // fspec applies to each number, so a width pads every element and not the list as a whole.
        FormatIntegerBase(out_, data[i], 10, false, verb, kLowerHex, fspec);
      }
      out_ += ']';
    }
    return;
  }
  const std::string_view s(reinterpret_cast<const char*>(data), n);
  if (verb == 's' || verb == 'q') {
    FormatString(s, fspec);
    return;
  }
  if (verb != 'x' && verb != 'X') {
    // Other verbs apply to each byte, as to a list of numbers.
    out_ += '[';
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ' ';
      FormatUint(data[i], fspec);
    }
    out_ += ']';
    return;
  }
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  size_t length = n;
  // The precision counts bytes of input, not hex digits: %.2x of "abc" gives 6162.
  if (fspec.has_prec && static_cast<size_t>(fspec.prec) < length) length = static_cast<size_t>(fspec.prec);
  // The width of the encoding, with "0x" per byte for "% #x", once for "%#x".
  size_t width = 2 * length;
  if (width == 0) {
    if (fspec.has_width) WritePadding(fspec.width, fspec);
    return;
  }
  if (fspec.space) {
    // For three bytes, "% x" takes 6 + 2 = 8 characters and "% #x" takes 12 + 2 = 14.
    if (fspec.sharp) width *= 2;
    width += length - 1;
  } else if (fspec.sharp) {
    width += 2;
  }
  const bool pad = fspec.has_width && static_cast<size_t>(fspec.width) > width;
  if (pad && !fspec.minus) WritePadding(fspec.width - static_cast<int>(width), fspec);
  // The encoding is written in place, its size known up front.
  const size_t at = out_.size();
  // width must match exactly what the code below writes through w. Whoever changes one has to
  // change the other, or w runs past the end or leaves zero bytes behind.
  out_.resize(at + width);
  char* w = out_.data() + at;
  if (fspec.sharp) {
    *w++ = '0';
    *w++ = digits[16];
  }
  // The first byte's 0x is written above; later bytes get one of their own just in the spaced
  // form.
  for (size_t i = 0; i < length; ++i) {
    if (fspec.space && i > 0) {
      *w++ = ' ';
      if (fspec.sharp) {
        *w++ = '0';
        *w++ = digits[16];
      }
    }
    *w++ = digits[data[i] >> 4];
    *w++ = digits[data[i] & 0xF];
  }
  if (pad && fspec.minus) WritePadding(fspec.width - static_cast<int>(width), fspec);
}

// ---- Pointers ----

void Formatter::FormatPointer(const void* p, const FormatSpec& fspec) {
  const uint64_t u = reinterpret_cast<uintptr_t>(p);
  switch (fspec.verb) {
    case 'v':
      if (fspec.sharp_v) {
        out_ += '(';
        // The name comes from the argument being formatted; without one a general pointer name is
        // used.
        out_.append(current_ ? current_->ops->type_name() : std::string_view("unsafe.Pointer"));
        out_ += ")(";
        if (u == 0) {
          out_ += "nil";
        } else {
          Format0x64(out_, u, true, fspec);
        }
        out_ += ')';
      } else if (u == 0) {
        Pad("<nil>", fspec);
      } else {
        Format0x64(out_, u, !fspec.sharp, fspec);
      }
      return;
    case 'p':
      // The sharp flag works in reverse for pointers: %p writes the 0x and %#p leaves it out.
      Format0x64(out_, u, !fspec.sharp, fspec);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      FormatInteger(u, false, fspec);
      return;
    default:
      BadVerb(fspec);
  }
}

// ---- Mistakes ----

namespace {

void AppendVerb(std::string& out, char32_t verb) {
  char buf[4];
  out.append(buf, quote::EncodeRune(buf, verb));
}

}  // namespace

// Writes the verb, the argument's type and its value in the form %!verb(type=value), or <nil>
// alone for a nil argument.
void Formatter::BadVerb(const FormatSpec& fspec) {
  out_ += "%!";
  AppendVerb(out_, fspec.verb);
  out_ += '(';
  if (erroring_ || current_ == nullptr) {
    // A value whose %v is itself refused: show no value rather than recurse.
    out_ += "?";
  } else if (IsNilArg(*current_)) {
    out_ += "<nil>";
  } else {
    out_.append(current_->ops->type_name());
    out_ += '=';
    erroring_ = true;
    // Just the verb changes, so flags, width and precision still apply to the value shown.
    // erroring_ is set around this nested call alone.
    FormatSpec v = fspec;
    v.verb = 'v';
    current_->ops->format(*this, current_->ptr, v);
    erroring_ = false;
  }
  out_ += ')';
}

void fmt_internal::FormatNil(Formatter& f, const FormatSpec& fspec) {
  // Nil has a form for %v and no other verb: %d of a nil argument prints %!d(<nil>).
  if (fspec.verb == 'v') {
    f.Pad("<nil>", fspec);
  } else {
    f.BadVerb(fspec);
  }
}

// ---- Errors, durations, times ----

void fmt_internal::FormatError(Formatter& f, const Error& e, const FormatSpec& fspec) {
  // An empty Error is treated as nil whatever the verb.
  if (!e) {
    FormatNil(f, fspec);
    return;
  }
  switch (fspec.verb) {
    case 'w': {
      // FormatString does not know 'w', so the message is written as for 'v' with the same flags
      // and width.
      FormatSpec v = fspec;
      v.verb = 'v';
      f.FormatString(e.Message(), v);
      return;
    }
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      f.FormatString(e.Message(), fspec);
      return;
    default:
      f.BadVerb(fspec);
  }
}

void fmt_internal::FormatDuration(Formatter& f, Duration d, const FormatSpec& fspec) {
  const char32_t verb = fspec.verb;
  if ((verb == 'v' && !fspec.sharp_v) || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    // With nothing to pad or cut, the text is appended directly and no temporary string is made.
    if ((verb == 'v' || verb == 's') && !fspec.has_width && !fspec.has_prec) {
      d.AppendTo(f.Out());
      return;
    }
    f.FormatString(d.String(), fspec);
    return;
  }
  // Reached by %d and the other number verbs, and by %#v, which shows a Duration as its count of
  // nanoseconds.
  f.FormatInt(d.Nanoseconds(), fspec);
}

void fmt_internal::FormatTime(Formatter& f, const Time& t, const FormatSpec& fspec) {
  const char32_t verb = fspec.verb;
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    if ((verb == 'v' || verb == 's') && !fspec.sharp_v && !fspec.has_width && !fspec.has_prec) {
      t.AppendTo(f.Out());
      return;
    }
    // %#v comes here too, and FormatString then puts the text in quotes.
    f.FormatString(t.String(), fspec);
    return;
  }
  f.BadVerb(fspec);
}

// ---- Containers ----

void fmt_internal::ListOpen(Formatter& f, const FormatSpec& fspec, std::string_view type_name) {
  if (fspec.sharp_v) {
    f.Write(type_name);
    f.WriteByte('{');
  } else {
    f.WriteByte('[');
  }
}

void fmt_internal::ListSeparator(Formatter& f, const FormatSpec& fspec) { f.Write(fspec.sharp_v ? ", " : " "); }

void fmt_internal::ListClose(Formatter& f, const FormatSpec& fspec) { f.WriteByte(fspec.sharp_v ? '}' : ']'); }

void fmt_internal::MapOpen(Formatter& f, const FormatSpec& fspec, std::string_view type_name) {
  // For %#v the type's name takes the place of the word map, and braces replace the brackets.
  if (fspec.sharp_v) {
    f.Write(type_name);
    f.WriteByte('{');
  } else {
    f.Write("map[");
  }
}

void fmt_internal::MapClose(Formatter& f, const FormatSpec& fspec) { f.WriteByte(fspec.sharp_v ? '}' : ']'); }

void fmt_internal::SortOrder(size_t* order, size_t n, bool (*less)(const void* ctx, size_t a, size_t b),
                             const void* ctx) {
  // Sorts the indexes the caller has put in order, not the entries themselves. less is a plain
  // function pointer and cannot capture, so what it needs travels in ctx. Entries that compare
  // equal keep their relative order.
  std::stable_sort(order, order + n, [&](size_t a, size_t b) { return less(ctx, a, b); });
}

// ---- Type names ----

std::string_view fmt_internal::CompilerTypeName(std::string_view sig) {
  // g++: "... [with T = ns::Type; Enable = void; ...]"; clang: "... [T = ns::Type, Enable = void]".
  size_t pos = sig.find("T = ");
  if (pos == std::string_view::npos) return "?";
  pos += 4;
  int depth = 0;
  size_t end = pos;
  for (; end < sig.size(); ++end) {
    const char c = sig[end];
    // Depth keeps a separator inside the type from ending the name: in "T = std::map<int, long>,
    // Enable = void" the comma after int is at depth 1 and is passed over.
    if (c == '<' || c == '(' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (c == ']') {
      // At depth 0 this bracket closes the signature's own list. Deeper, it belongs to the type,
      // as in an array bound.
      if (depth == 0) break;
      --depth;
    } else if ((c == ';' || c == ',') && depth == 0) {
      break;
    }
  }
  return sig.substr(pos, end - pos);
}

std::string fmt_internal::JoinTypeName(std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// ---- One argument ----

void Formatter::FormatArg(const fmt_internal::FormatArg& arg, const FormatSpec& fspec) {
  // Saved and restored so that a nested call, for a value inside another, leaves the outer
  // argument in place for a later BadVerb. current_ points at the caller's arg just while this
  // call lasts.
  const fmt_internal::FormatArg* saved = current_;
  current_ = &arg;
  arg.ops->format(*this, arg.ptr, fspec);
  current_ = saved;
}

// ---- The format string ----

namespace {

// Digits at s[i..end): the number, whether there was one, and the index after
// it. An absurdly long number consumes the rest of the format.
struct Num {
  int value = 0;
  bool ok = false;
  size_t next = 0;
};

Num ParseNum(std::string_view s, size_t i, size_t end) {
  Num n;
  n.next = i;
  if (i >= end) {
    n.next = end;
    return n;
  }
  for (; n.next < end && s[n.next] >= '0' && s[n.next] <= '9'; ++n.next) {
    // Tested before the multiplication, so value times ten stays well within an int. Going to end
    // makes the caller find no verb.
    if (n.value > kTooLarge) return Num{0, false, end};
    n.value = n.value * 10 + (s[n.next] - '0');
    n.ok = true;
  }
  return n;
}

// Makes one pass over one format string. arg_num is the next argument to use, and an explicit
// index moves it. out must be the string that f writes to, since literal text goes straight to out
// and values go through f.
struct Printer {
  std::string& out;
  Formatter& f;
  std::string_view format;
  const fmt_internal::FormatArg* args;
  size_t nargs;
  size_t arg_num = 0;
  bool reordered = false;
  bool good_arg_num = true;

  // An explicit argument index "[n]" at format[i]: moves arg_num.
  // Returns whether one was there.
  bool ArgNumber(size_t& i) {
    if (i >= format.size() || format[i] != '[') return false;
    reordered = true;
    // Find the closing bracket.
    const std::string_view rest = format.substr(i);
    // Without a closing bracket just the '[' is skipped, and scanning goes on with the character
    // after it.
    size_t width = 1;
    bool ok = false;
    int index = 0;
    if (rest.size() >= 3) {
      for (size_t j = 1; j < rest.size(); ++j) {
        if (rest[j] == ']') {
          Num n = ParseNum(rest, 1, j);
          width = j + 1;
          if (n.ok && n.next == j) {
            ok = true;
            // Indexes in a format count from 1, so "[0]" becomes -1 and is refused below.
            index = n.value - 1;
          }
          break;
        }
      }
    }
    i += width;
    if (ok && index >= 0 && static_cast<size_t>(index) < nargs) {
      arg_num = static_cast<size_t>(index);
      return true;
    }
    // arg_num stays where it was, and the flag makes Run print BADINDEX in place of the value.
    good_arg_num = false;
    return ok;
  }

  // A width or precision taken from the argument list.
  bool IntFromArg(int& value) {
    if (arg_num >= nargs) return false;
    // The argument is used up even when it turns out not to be a usable integer, so the verb takes
    // the one after it.
    const fmt_internal::FormatArg& a = args[arg_num++];
    int64_t v = 0;
    if (a.ops->to_int == nullptr || !a.ops->to_int(a.ptr, &v)) return false;
    // The limit also keeps the cast to int exact and lets Run negate a negative width without
    // overflow.
    if (v > kTooLarge || v < -kTooLarge) return false;
    value = static_cast<int>(v);
    return true;
  }

  void Run() {
    const size_t end = format.size();
    bool after_index = false;
    size_t i = 0;
    while (i < end) {
      good_arg_num = true;
      const size_t last = i;
      const void* pct = std::memchr(format.data() + i, '%', end - i);
      i = pct ? static_cast<size_t>(static_cast<const char*>(pct) - format.data()) : end;
      if (i > last) out.append(format.data() + last, i - last);
      if (i >= end) break;
      ++i;  // the '%'

      FormatSpec fspec;
      // The common case: a lower-case verb with no flags, width or index.
      if (i < end && format[i] >= 'a' && format[i] <= 'z' && arg_num < nargs) {
        fspec.verb = static_cast<unsigned char>(format[i++]);
        PrintArg(args[arg_num], fspec);
        // Moved on after PrintArg, which reads arg_num to note the position of a %w argument.
        ++arg_num;
        continue;
      }
      // Flags.
      for (; i < end; ++i) {
        const char c = format[i];
        if (c == '#') {
          fspec.sharp = true;
        } else if (c == '0') {
          // The minus flag wins in either order: %-05d and %0-5d both pad on the right with
          // spaces.
          fspec.zero = !fspec.minus;  // zero padding only on the left
        } else if (c == '+') {
          fspec.plus = true;
        } else if (c == '-') {
          fspec.minus = true;
          fspec.zero = false;
        } else if (c == ' ') {
          fspec.space = true;
        } else {
          break;
        }
      }

      // An index belongs directly before a '*' or the verb. after_index remembers that one was
      // just read, so a width or a point that follows it can be refused.
      after_index = ArgNumber(i);

      // Width.
      if (i < end && format[i] == '*') {
        ++i;
        fspec.has_width = IntFromArg(fspec.width);
        if (!fspec.has_width) out += "%!(BADWIDTH)";
        // A negative width from the arguments means left-justified: -5 acts like %-5d.
        if (fspec.width < 0) {
          fspec.width = -fspec.width;
          fspec.minus = true;
          fspec.zero = false;
        }
        after_index = false;
      } else {
        Num n = ParseNum(format, i, end);
        fspec.width = n.value;
        fspec.has_width = n.ok;
        i = n.next;
        if (after_index && fspec.has_width) good_arg_num = false;  // "%[3]2d"
      }

      // Precision.
      if (i + 1 < end && format[i] == '.') {
        ++i;
        if (after_index) good_arg_num = false;  // "%[3].2d"
        after_index = ArgNumber(i);
        if (i < end && format[i] == '*') {
          ++i;
          fspec.has_prec = IntFromArg(fspec.prec);
          // A negative precision from the arguments is dropped and noted, in the same way as one
          // that is not an integer.
          if (fspec.prec < 0) {
            fspec.prec = 0;
            fspec.has_prec = false;
          }
          if (!fspec.has_prec) out += "%!(BADPREC)";
          after_index = false;
        } else {
          Num n = ParseNum(format, i, end);
          // A point without digits means precision 0, so %.f acts like %.0f.
          fspec.prec = n.ok ? n.value : 0;
          fspec.has_prec = true;
          i = n.next;
        }
      }

      if (!after_index) after_index = ArgNumber(i);

      if (i >= end) {
        out += "%!(NOVERB)";
        break;
      }

      // A verb may be any character; one beyond ASCII is decoded whole, so that an error note can
      // show it intact.
      if (static_cast<unsigned char>(format[i]) < 0x80) {
        fspec.verb = static_cast<unsigned char>(format[i]);
        ++i;
      } else {
        const quote::Rune r = quote::DecodeRune(format.substr(i));
        fspec.verb = r.r;
        i += r.size;
      }

      // Tested before the argument checks, so a percent sign prints even when no arguments are
      // left.
      if (fspec.verb == '%') {
        out += '%';  // takes no argument; width and flags are ignored
      } else if (!good_arg_num) {
        out += "%!";
        AppendVerb(out, fspec.verb);
        out += "(BADINDEX)";
      } else if (arg_num >= nargs) {
        out += "%!";
        AppendVerb(out, fspec.verb);
        out += "(MISSING)";
      } else {
        if (fspec.verb == 'v' || fspec.verb == 'w') {
          // Here # and + ask for another form of the whole value. They move to flags of their own
          // so that numbers and strings inside it do not read them as their own # and +. %w is
          // included because PrintArg may turn it into %v.
          fspec.sharp_v = fspec.sharp;
          fspec.sharp = false;
          fspec.plus_v = fspec.plus;
          fspec.plus = false;
        }
        PrintArg(args[arg_num], fspec);
        ++arg_num;
      }
    }

    // Arguments left over, unless the format picked them by index.
    if (!reordered && arg_num < nargs) {
      out += "%!(EXTRA ";
      for (size_t k = arg_num; k < nargs; ++k) {
        if (k > arg_num) out += ", ";
        if (IsNilArg(args[k])) {
          out += "<nil>";
        } else {
          out.append(args[k].ops->type_name());
          out += '=';
          f.FormatArg(args[k], FormatSpec{});
        }
      }
      out += ')';
    }
  }

  void PrintArg(const fmt_internal::FormatArg& a, FormatSpec& fspec) {
    // Answered from the type's name without formatting the value. Width and precision apply as
    // they do for %s.
    if (fspec.verb == 'T') {
      FormatSpec s = fspec;
      s.verb = 's';
      f.FormatString(IsNilArg(a) ? std::string_view("<nil>") : a.ops->type_name(), s);
      return;
    }
    if (fspec.verb == 'w') {
      if (IsErrorArg(a) && !IsNilArg(a)) {
        // The position recorded is an index into args, which MakeErrorf uses later to fetch the
        // Error.
        if (std::vector<int>* wrapped = f.WrappedErrors()) wrapped->push_back(static_cast<int>(arg_num));
        fspec.verb = 'v';
      }
      // Anything else is a bad verb, and a nil error prints "%!w(<nil>)".
    }
    f.FormatArg(a, fspec);
  }
};

}  // namespace

void fmt_internal::Format(std::string& out, std::string_view format, const FormatArg* args, size_t n, Formatter* f) {
  // Reserves 16 bytes for each argument as an estimate to save reallocations; longer output still
  // grows the string.
  out.reserve(out.size() + format.size() + 16 * n);
  // The Formatter has to be one that writes to this same out, or text and values would land in
  // different places.
  Printer p{out, *f, format, args, n};
  p.Run();
}

void FormatInto(std::string& out, std::string_view format, FormatArgs args) {
  Formatter f(out);
  fmt_internal::Format(out, format, args.args, args.n, &f);
}

Error fmt_internal::MakeErrorf(std::string message, const FormatArg* args, const std::vector<int>& wrapped) {
  // An argument may be wrapped more than once and in any order: "%[2]w %[1]w %[1]w" records 1, 0,
  // 0, which becomes 0, 1. Causes therefore follow argument order, each listed once.
  std::vector<int> order = wrapped;
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  std::vector<Error> causes;
  causes.reserve(order.size());
  // The cast holds because PrintArg records just positions whose argument is a non-empty Error, so
  // args must be the same list that was formatted.
  for (int i : order) causes.push_back(*static_cast<const Error*>(args[i].ptr));
  return WrapError(std::move(message), std::move(causes));
}

}  // namespace vd::platform
