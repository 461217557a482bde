/*
 * Builds DNS queries and reads the addresses out of responses, without any I/O. BuildQuery writes
 * a header, the name as length-prefixed labels, then type and class. ParseAnswer walks a message
 * front to back with a bounds-checked Reader, stepping over names without decoding them and
 * collecting the address records of the wanted type. Failures come back as errors.
 */
#include "platform/net/dnswire.h"

#include <array>

namespace vd::platform::net::dnswire {
namespace {

const Error& ErrMalformed() {
  static const Error err = NewError("malformed DNS message");
  return err;
}

// A cursor over a borrowed message, which must outlive it. off_ never passes the end, so the
// subtraction in Skip cannot wrap. A false return means the message ended early or a name is
// malformed.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> m) : m_(m) {}
  bool U16(uint16_t* v) {
    if (off_ + 2 > m_.size()) return false;
    *v = static_cast<uint16_t>(m_[off_] << 8 | m_[off_ + 1]);
    off_ += 2;
    return true;
  }
  bool Skip(size_t n) {
    if (n > m_.size() - off_) return false;
    off_ += n;
    return true;
  }
  // Skips a possibly compressed name: labels up to a zero byte or a pointer
  // (a pointer ends the name in place, so nothing loops).
  bool SkipName() {
    for (;;) {
      if (off_ >= m_.size()) return false;
      const uint8_t len = m_[off_];
      // Two set top bits mark a two-byte pointer; the mixed patterns are rejected next, which
      // leaves plain lengths of 0 to 63.
      if ((len & 0xc0) == 0xc0) return Skip(2);
      if ((len & 0xc0) != 0) return false;
      off_ += 1;
      if (len == 0) return true;
      if (!Skip(len)) return false;
    }
  }
  size_t Offset() const { return off_; }

 private:
  std::span<const uint8_t> m_;
  size_t off_ = 0;
};

}  // namespace

Result<std::string> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return NewError("invalid DNS name");
  std::string q;
  // 12 header bytes, the name plus 2 (first length byte and closing zero), 4 for type and class.
  q.reserve(18 + name.size());
  // The 0x01 asks for recursion; the later 1 is the question count.
  const uint8_t hdr[12] = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q.append(reinterpret_cast<const char*>(hdr), sizeof hdr);
  size_t start = 0;
  // Running once more at start == size catches an empty last label: "a.." loses one dot above, and
  // "a." then fails with len 0.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const size_t len = dot - start;
    if (len == 0 || len > 63) return NewError("invalid DNS name");
    q += static_cast<char>(len);
    q.append(name.substr(start, len));
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(qtype >> 8);
  q += static_cast<char>(qtype);
  q += '\0';
  q += static_cast<char>(kClassIN);
  return q;
}

Result<Answer> ParseAnswer(std::span<const uint8_t> msg, uint16_t qtype) {
  Reader r(msg);
  uint16_t id, flags, qd, an, ns, ar;
  if (!r.U16(&id) || !r.U16(&flags) || !r.U16(&qd) || !r.U16(&an) || !r.U16(&ns) || !r.U16(&ar)) {
    return ErrMalformed();
  }
  if ((flags & 0x8000) == 0) return NewError("DNS message is not a response");
  Answer a;
  a.id = id;
  a.truncated = (flags & 0x0200) != 0;
  a.rcode = flags & 0x000f;
  for (uint16_t i = 0; i < qd; i++) {
    if (!r.SkipName() || !r.Skip(4)) return ErrMalformed();
  }
  for (uint16_t i = 0; i < an; i++) {
    uint16_t type, cls, rdlen;
    if (!r.SkipName() || !r.U16(&type) || !r.U16(&cls) || !r.Skip(4) || !r.U16(&rdlen)) {
      // A truncated answer may stop anywhere: keep what came whole.
      if (a.truncated) break;
      return ErrMalformed();
    }
    const size_t at = r.Offset();
    if (!r.Skip(rdlen)) {
      if (a.truncated) break;
      return ErrMalformed();
    }
    const std::span<const uint8_t> rd = msg.subspan(at, rdlen);
    // Other records, such as a CNAME ahead of the addresses, are passed over.
    if (cls != kClassIN || type != qtype) continue;
    if (type == kTypeA && rdlen == 4) {
      a.addrs.push_back(Addr::From4({rd[0], rd[1], rd[2], rd[3]}));
    } else if (type == kTypeAAAA && rdlen == 16) {
      std::array<uint8_t, 16> b;
      std::copy(rd.begin(), rd.end(), b.begin());
      a.addrs.push_back(Addr::From16(b));
    }
  }
  return a;
}

}  // namespace vd::platform::net::dnswire
