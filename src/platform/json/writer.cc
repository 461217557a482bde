#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

#include "platform/json/document.h"
#include "platform/quote/quote.h"

namespace vd::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0: copy as is; 1: needs an escape or a UTF-8 check.
struct EscapeTable {
  uint8_t html[256];
  uint8_t plain[256];
  constexpr EscapeTable() : html(), plain() {
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up are marked because they may be bad UTF-8; 0x7F is not marked and is
      // copied raw.
      bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special;
      html[c] = special || c == '<' || c == '>' || c == '&';
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// The writer keeps a reference to out, and opts holds string views, so the string, prefix and
// indent must outlive it.
Writer::Writer(std::string& out, WriteOptions opts) : out_(out), opts_(opts), indented_(opts.indented || !opts.indent.empty()) {}

void Writer::Newline() {
  out_ += '\n';
  out_ += opts_.prefix;
  for (int i = 0; i < depth_; ++i) out_ += opts_.indent;
}

void Writer::BeforeValue() {
  // The key has already put down the comma and line break, so its value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
  // At depth 0 there is no line break, so the outermost value starts without the prefix.
  if (indented_ && depth_ > 0) Newline();
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  need_comma_ = true;
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64 text, "-9223372036854775808", has 20 characters, so the conversion can't run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

namespace {

template <class F>
void AppendFloat(std::string& out, F v, F low, F high) {
  char buf[64];
  F a = std::fabs(v);
  // Zero is below low but has to print as "0", not with an exponent. The high limit also keeps
  // fixed notation short: 1e300 written out would not fit buf.
  bool exp = a != 0 && (a < low || a >= high);
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" reads "1e-7"; two-digit positive exponents stay ("1e+21").
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // For "1e-07", n is 5: the 7 moves over the 0 and n drops to 4. "1e-10" has no leading zero
    // and stays.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    Fail(NewError(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    v = 0;
  }
  BeforeValue();
  AppendFloat<double>(out_, v, 1e-6, 1e21);
  need_comma_ = true;
}

void Writer::Float(float v) {
  if (!std::isfinite(v)) {
    Fail(NewError(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf")));
    v = 0;
  }
  BeforeValue();
  // Formatting as float keeps 0.1f as "0.1"; widened to double it would read 0.10000000149011612.
  AppendFloat<float>(out_, v, 1e-6f, 1e21f);
  need_comma_ = true;
}

void Writer::NumberText(std::string_view literal) {
  BeforeValue();
  out_ += literal;
  need_comma_ = true;
}

void Writer::Quoted(std::string_view s) {
  const bool minimal = opts_.minimal_escaping;
  const uint8_t* table = opts_.escape_html && !minimal ? kEscape.html : kEscape.plain;
  out_.reserve(out_.size() + s.size() + 2);
  out_ += '"';
  // start marks the first input byte not yet copied. Plain bytes and valid UTF-8 just move i on,
  // and the run is appended in one go when something has to be replaced.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (!table[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = quote::ValidRuneLength(s.substr(i));
      // A length of 3 is tested before the next two bytes are read, so they exist. The sequences
      // are E2 80 A8 and E2 80 A9: the mask 0xFE matches both last bytes, and the low four bits
      // give the final 8 or 9.
      if (!minimal && len == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in some JavaScript readers.
        out_.append(s.data() + start, i - start);
        out_ += "\\u202";
        out_ += kHex[s[i + 2] & 0xF];
        i += 3;
        start = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out_.append(s.data() + start, i - start);
      out_ += minimal ? "\xEF\xBF\xBD" : "\\ufffd";
      // Skipping a single byte gives one replacement for each bad byte, and the next byte may
      // start a valid sequence.
      ++i;
      start = i;
      continue;
    }
    out_.append(s.data() + start, i - start);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out_.append(s.data() + start, s.size() - start);
  out_ += '"';
}

void Writer::String(std::string_view s) {
  BeforeValue();
  Quoted(s);
  need_comma_ = true;
}

void Writer::Base64(std::span<const uint8_t> in) {
  BeforeValue();
  size_t start = out_.size();
  // Two quotes plus four characters for each started group of three bytes: 4 bytes of input take 2
  // + 6 / 3 * 4 = 10. The size must be exact, as the code below writes through a pointer.
  out_.resize(start + 2 + (in.size() + 2) / 3 * 4);
  char* o = out_.data() + start;
  *o++ = '"';
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = kBase64[(v >> 6) & 63];
    o[3] = kBase64[v & 63];
    o += 4;
  }
  if (size_t rest = in.size() - i) {
    // Missing bytes count as zero bits: "f" gives 0x660000, whose first two sextets, 25 and 32,
    // are "Zg", followed by "==".
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    o[0] = kBase64[v >> 18];
    o[1] = kBase64[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  *o = '"';
  need_comma_ = true;
}

void Writer::QuotedKey(std::string_view quoted) {
  BeforeValue();
  out_ += quoted;
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  need_comma_ = false;
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  Quoted(key);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() {
  // The depth drops first, so the closing brace lines up with the line that opened the object.
  --depth_;
  // need_comma_ is still false when nothing was written inside, which keeps "{}" on one line.
  if (indented_ && need_comma_) Newline();
  out_ += '}';
  need_comma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  need_comma_ = false;
}

void Writer::EndArray() {
  --depth_;
  if (indented_ && need_comma_) Newline();
  out_ += ']';
  need_comma_ = true;
}

void Writer::WriteNode(const Node& n) {
  switch (n.kind()) {
    case Kind::kNull: Null(); break;
    case Kind::kBool: Bool(n.Bool()); break;
    case Kind::kNumber: NumberText(n.Text()); break;
    // The decoded text is escaped again under this writer's options, so it may differ from the
    // source spelling.
    case Kind::kString: String(n.Text()); break;
    case Kind::kArray:
      BeginArray();
      for (Node e : n.Elements()) WriteNode(e);
      EndArray();
      break;
    case Kind::kObject:
      BeginObject();
      for (const Node::Member& m : n.Members()) {
        Key(m.key);
        WriteNode(m.value);
      }
      EndObject();
      break;
  }
}

void Writer::Raw(std::string_view json) {
  if (json.empty()) return Null();
  Document doc;
  if (Error err = doc.Parse(json)) {
    Fail(WrapError("json: error writing raw JSON: " + err.Message(), {err}));
    return Null();
  }
  // The root's own span leaves out white space around the value and keeps the spacing inside it.
  ValidRaw(doc.Root().Raw());
}

void Writer::ValidRaw(std::string_view json) {
  if (json.empty()) return Null();
  BeforeValue();
  out_ += json;
  need_comma_ = true;
}

void Writer::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

}  // namespace vd::platform::json
