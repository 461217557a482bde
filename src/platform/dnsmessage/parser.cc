/*
 * Reads a DNS message from front to back, turning questions, record headers and record bodies into
 * values. Start checks the fixed header and stores the section counts; after that off_, section_
 * and index_ say which entry comes next. Advance moves between sections, and NextQuestion and
 * NextHeader go through it first. NextHeader marks a body as pending, and BodyDone clears that
 * mark once the body is used to its last byte. An entry that fails to parse does not move the
 * position past itself.
 */
#include "platform/dnsmessage/parser.h"

#include <cstring>

namespace vd::platform::dnsmessage {

namespace {

constexpr size_t kHeaderLen = 12;
// The longest name text (254 bytes plus the root's dot never both).
constexpr size_t kMaxNameText = 254;
// The most compression pointers followed for one name: as many as the labels
// a name can hold. A compressor needs at most one per label, so a longer walk
// is a chain built to cost time (each hop may point just two bytes back).
constexpr size_t kMaxPointers = kMaxNameText / 2;

// Big-endian, with no bounds check of its own: the caller must have made sure that two bytes are
// there. The bytes 0x01 0x02 give 1 << 8 | 2 = 258.
uint16_t Get16(std::span<const uint8_t> m, size_t off) { return static_cast<uint16_t>(m[off] << 8 | m[off + 1]); }
uint32_t Get32(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint32_t>(Get16(m, off)) << 16 | Get16(m, off + 2);
}

}  // namespace

Result<Header> Parser::Start(std::span<const uint8_t> msg) {
  // Clearing first means that a message too short to start leaves no older one behind: msg_ stays
  // empty and later reads fail with ErrNotStarted.
  Reset();
  if (msg.size() < kHeaderLen) return ErrShort;
  msg_ = msg;
  for (int i = 0; i < 4; ++i) counts_[i] = Get16(msg, 4 + 2 * i);
  off_ = kHeaderLen;
  return Header::FromWire(Get16(msg, 0), Get16(msg, 2));
}

void Parser::Reset() { *this = Parser(); }

Error Parser::ReadName(size_t off, bool in_body, Name* out, size_t* next) const {
  size_t limit = in_body ? body_end_ : msg_.size();
  size_t cur = off;
  size_t len = 0;
  size_t pointers = 0;
  bool jumped = false;
  // Where the bytes being read began: the name itself, then the target of
  // the last pointer. Every pointer must point before it, so the targets
  // fall strictly and the walk ends.
  size_t run_start = off;
  // Running out inside a record body is the body's fault.
  auto past_end = [&] { return in_body && !jumped ? ErrResourceLength : ErrCalcLen; };
  for (;;) {
    if (cur >= limit) return past_end();
    const uint8_t c = msg_[cur];
    switch (c & 0xc0) {
      case 0x00: {
        if (c == 0) {
          if (!jumped) *next = cur + 1;
          if (len == 0) out->data_[len++] = '.';
          out->len_ = static_cast<uint8_t>(len);
          return {};
        }
        const size_t end = cur + 1 + c;
        if (end > limit) return past_end();
        // The 1 counts the dot after the label. Labels of 63, 63, 63 and 61 bytes make 64 + 64 +
        // 64 + 62 = 254 and pass; with 62 in the last the sum is 255 and fails. The bound also
        // keeps the final length within a uint8_t.
        if (len + c + 1 > kMaxNameText) return ErrNameTooLong;
        const uint8_t* label = msg_.data() + cur + 1;
        // A dot inside a label would look like a boundary in the text: the single label a.b would
        // read like the two labels a and b.
        if (std::memchr(label, '.', c) != nullptr) return ErrLabelHasDot;
        std::memcpy(out->data_.data() + len, label, c);
        len += c;
        out->data_[len++] = '.';
        cur = end;
        break;
      }
      case 0xc0: {
        if (cur + 1 >= limit) return past_end();
        const size_t target = static_cast<size_t>(c & 0x3f) << 8 | msg_[cur + 1];
        // Tested before the loop check because a target past the end is also past run_start and
        // would otherwise be reported as ErrPointerLoop.
        if (target >= msg_.size()) return ErrPointerRange;
        if (target >= run_start) return ErrPointerLoop;
        if (++pointers > kMaxPointers) return ErrTooManyPointers;
        // The name's own bytes end with its first pointer, whatever is read later. A name at 40
        // made of the label www and a pointer takes 4 + 2 bytes, so *next is 46.
        if (!jumped) *next = cur + 2;
        jumped = true;
        // Earlier bytes may belong to any section.
        limit = msg_.size();
        run_start = target;
        cur = target;
        break;
      }
      default:
        return ErrReservedLabel;
    }
  }
}

// Brings the parser to section s, ready for its next entry. Entries on the way are parsed, not
// jumped over, since a name has no total length in front, so a malformed one stops the walk with
// its error. With counts 1, 2, 0, 1, asking for Additionals at the start reads the question and
// both answers, passes the empty section and stops before the last record.
Error Parser::Advance(Section s) {
  if (msg_.empty()) return ErrNotStarted;
  // Refused before the pending body is skipped, so that body can still be read after the error.
  if (s < section_) return ErrSectionDone;
  if (have_header_) {
    if (Error e = SkipResource()) return e;
  }
  while (section_ < s) {
    while (index_ < counts_[static_cast<int>(section_)]) {
      if (section_ == Section::Questions) {
        // This calls Advance again, but with the section already current, so the recursion ends
        // there. It also raises index_, which ends the inner loop.
        Result<Question> q = NextQuestion();
        if (!q.ok()) return q.error();
      } else {
        Result<ResourceHeader> h = NextHeader(section_);
        if (!h.ok()) return h.error();
        if (Error e = SkipResource()) return e;
      }
    }
    section_ = static_cast<Section>(static_cast<int>(section_) + 1);
    index_ = 0;
  }
  return {};
}

Result<Question> Parser::NextQuestion() {
  if (Error e = Advance(Section::Questions)) return e;
  if (index_ >= counts_[0]) return ErrSectionDone;
  Question q;
  size_t off;
  if (Error e = ReadName(off_, false, &q.Name, &off)) return e;
  if (off + 4 > msg_.size()) return ErrShort;
  q.Type = static_cast<Type>(Get16(msg_, off));
  q.Class = static_cast<Class>(Get16(msg_, off + 2));
  off_ = off + 4;
  ++index_;
  return q;
}

Error Parser::SkipAllQuestions() { return Advance(Section::Answers); }

Result<ResourceHeader> Parser::NextHeader(Section s) {
  if (s == Section::Questions) return ErrNotStarted;
  if (Error e = Advance(s)) return e;
  if (index_ >= counts_[static_cast<int>(s)]) return ErrSectionDone;
  ResourceHeader h;
  size_t off;
  if (Error e = ReadName(off_, false, &h.Name, &off)) return e;
  if (off + 10 > msg_.size()) return ErrShort;
  h.Type = static_cast<Type>(Get16(msg_, off));
  h.Class = static_cast<Class>(Get16(msg_, off + 2));
  h.TTL = Get32(msg_, off + 4);
  h.Length = Get16(msg_, off + 8);
  body_off_ = off + 10;
  body_end_ = body_off_ + h.Length;
  // This check lets the body readers test only against body_end_: whatever lies before it is
  // inside the message.
  if (body_end_ > msg_.size()) return ErrCalcLen;
  off_ = body_off_;
  have_header_ = true;
  ++index_;
  return h;
}

Error Parser::SkipAll(Section s) {
  // No section follows Additionals, so its records are read off here; section_ thus stays a valid
  // index into counts_.
  if (s == Section::Additionals) {
    if (Error e = Advance(s)) return e;
    while (index_ < counts_[3]) {
      Result<ResourceHeader> h = NextHeader(s);
      if (!h.ok()) return h.error();
      if (Error e = SkipResource()) return e;
    }
    return {};
  }
  return Advance(static_cast<Section>(static_cast<int>(s) + 1));
}

Error Parser::BodyStart(size_t* off) const {
  if (!have_header_) return ErrNotResource;
  *off = body_off_;
  return {};
}

// Commits a body read. If off is not the end, the record stays pending, so the caller can still
// try SkipResource or another reader, and the next Advance to this or a later section skips it.
Error Parser::BodyDone(size_t off) {
  if (off != body_end_) return ErrResourceLength;
  off_ = body_end_;
  have_header_ = false;
  return {};
}

Error Parser::SkipResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  return BodyDone(body_end_);
}

Result<AResource> Parser::AResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  if (body_end_ - off != 4) return ErrResourceLength;
  // The qualified name is needed because inside the class AResource means the method.
  dnsmessage::AResource r;
  std::memcpy(r.A.data(), msg_.data() + off, 4);
  if (Error e = BodyDone(off + 4)) return e;
  return r;
}

Result<AAAAResource> Parser::AAAAResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  if (body_end_ - off != 16) return ErrResourceLength;
  dnsmessage::AAAAResource r;
  std::memcpy(r.AAAA.data(), msg_.data() + off, 16);
  if (Error e = BodyDone(off + 16)) return e;
  return r;
}

namespace {

// A name inside a body must end within the body.
Error BodyName(Error read, size_t next, size_t end) {
  if (read) return read;
  if (next > end) return ErrResourceLength;
  return {};
}

}  // namespace

Result<CNAMEResource> Parser::CNAMEResource() {
  size_t off, next = 0;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::CNAMEResource r;
  if (Error e = BodyName(ReadName(off, true, &r.CNAME, &next), next, body_end_)) return e;
  if (Error e = BodyDone(next)) return e;
  return r;
}

Result<NSResource> Parser::NSResource() {
  size_t off, next = 0;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::NSResource r;
  if (Error e = BodyName(ReadName(off, true, &r.NS, &next), next, body_end_)) return e;
  if (Error e = BodyDone(next)) return e;
  return r;
}

Result<PTRResource> Parser::PTRResource() {
  size_t off, next = 0;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::PTRResource r;
  if (Error e = BodyName(ReadName(off, true, &r.PTR, &next), next, body_end_)) return e;
  if (Error e = BodyDone(next)) return e;
  return r;
}

Result<SOAResource> Parser::SOAResource() {
  size_t off, next = 0;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::SOAResource r;
  if (Error e = BodyName(ReadName(off, true, &r.NS, &next), next, body_end_)) return e;
  if (Error e = BodyName(ReadName(next, true, &r.MBox, &next), next, body_end_)) return e;
  if (next + 20 > body_end_) return ErrResourceLength;
  r.Serial = Get32(msg_, next);
  r.Refresh = Get32(msg_, next + 4);
  r.Retry = Get32(msg_, next + 8);
  r.Expire = Get32(msg_, next + 12);
  r.MinTTL = Get32(msg_, next + 16);
  if (Error e = BodyDone(next + 20)) return e;
  return r;
}

Result<SRVResource> Parser::SRVResource() {
  size_t off, next = 0;
  if (Error e = BodyStart(&off)) return e;
  if (off + 6 > body_end_) return ErrResourceLength;
  dnsmessage::SRVResource r;
  r.Priority = Get16(msg_, off);
  r.Weight = Get16(msg_, off + 2);
  r.Port = Get16(msg_, off + 4);
  if (Error e = BodyName(ReadName(off + 6, true, &r.Target, &next), next, body_end_)) return e;
  if (Error e = BodyDone(next)) return e;
  return r;
}

Result<TXTResource> Parser::TXTResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::TXTResource r;
  // Each string has a one-byte length before it. The seven bytes 5 h e l l o 0 give "hello" and an
  // empty string: off moves by 6, then by 1, and meets body_end_. An empty body gives no strings.
  while (off < body_end_) {
    const size_t n = msg_[off];
    if (off + 1 + n > body_end_) return ErrResourceLength;
    r.TXT.emplace_back(reinterpret_cast<const char*>(msg_.data() + off + 1), n);
    off += 1 + n;
  }
  if (Error e = BodyDone(off)) return e;
  return r;
}

Result<OPTResource> Parser::OPTResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::OPTResource r;
  while (off < body_end_) {
    if (off + 4 > body_end_) return ErrResourceLength;
    Option o;
    o.Code = Get16(msg_, off);
    const size_t n = Get16(msg_, off + 2);
    if (off + 4 + n > body_end_) return ErrResourceLength;
    o.Data.assign(reinterpret_cast<const char*>(msg_.data() + off + 4), n);
    r.Options.push_back(std::move(o));
    off += 4 + n;
  }
  if (Error e = BodyDone(off)) return e;
  return r;
}

Result<UnknownResource> Parser::UnknownResource() {
  size_t off;
  if (Error e = BodyStart(&off)) return e;
  dnsmessage::UnknownResource r;
  // The type is the header's: the two bytes before the class.
  r.Type = static_cast<Type>(Get16(msg_, body_off_ - 10));
  r.Data.assign(reinterpret_cast<const char*>(msg_.data() + off), body_end_ - off);
  if (Error e = BodyDone(body_end_)) return e;
  return r;
}

Result<ResourceBody> Parser::Body() {
  if (!have_header_) return ErrNotResource;
  auto wrap = [](auto r) -> Result<ResourceBody> {
    if (!r.ok()) return r.error();
    return ResourceBody(std::move(*r));
  };
  // NextHeader hands the type to the caller but does not store it, so it is read again from the
  // message.
  switch (static_cast<Type>(Get16(msg_, body_off_ - 10))) {
    case Type::A: return wrap(AResource());
    case Type::AAAA: return wrap(AAAAResource());
    case Type::CNAME: return wrap(CNAMEResource());
    case Type::NS: return wrap(NSResource());
    case Type::PTR: return wrap(PTRResource());
    case Type::SOA: return wrap(SOAResource());
    case Type::SRV: return wrap(SRVResource());
    case Type::TXT: return wrap(TXTResource());
    case Type::OPT: return wrap(OPTResource());
    default: return wrap(UnknownResource());
  }
}

}  // namespace vd::platform::dnsmessage
