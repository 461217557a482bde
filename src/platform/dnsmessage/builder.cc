/*
 * Writes a DNS message straight into one byte buffer, section by section. The constructor reserves
 * the header, StartSection moves forward through the sections, and the Add methods append records
 * to the open one. Each resource goes through BeginResource, a body writer and EndResource, which
 * fills in the length and counts the record. PutName serves owner names and names inside bodies,
 * sharing one table of earlier suffixes for compression. Finish writes the header last, when the
 * counts are known, and hands the buffer over.
 */
#include "platform/dnsmessage/builder.h"

#include <string_view>

namespace vd::platform::dnsmessage {

namespace {

constexpr size_t kHeaderLen = 12;
// Text length including the final dot. On the wire each dot becomes a length byte and a zero byte
// ends the name, so 254 characters take the full 255 bytes; "a.b." is 4 characters and 5 bytes.
constexpr size_t kMaxNameText = 254;
// A compression pointer has 14 bits for its offset.
constexpr size_t kMaxPointer = 0x3fff;

}  // namespace

// Bytes already in buf stay in front of the message, and start_ marks where the message begins.
// start_ reads buf_ after the move, so buf_ has to be declared before it in the class.
Builder::Builder(std::vector<uint8_t> buf, const Header& h)
    : buf_(std::move(buf)), start_(buf_.size()), header_(h) {
  buf_.resize(start_ + kHeaderLen);
}

Error Builder::StartSection(Section s) {
  if (err_) return err_;
  if (finished_) return ErrSectionDone;
  // Sections may be skipped but not reopened: starting the current one again fails just as going
  // back does.
  if (section_ >= static_cast<int>(s)) return Fail(ErrSectionDone);
  section_ = static_cast<int>(s);
  return {};
}

Error Builder::CheckSection(Section s) {
  if (err_) return err_;
  if (finished_) return ErrSectionDone;
  if (section_ < static_cast<int>(s)) return Fail(ErrNotStarted);
  if (section_ > static_cast<int>(s)) return Fail(ErrSectionDone);
  // The header holds each count in 16 bits, so a further record is refused before the count wraps
  // to zero.
  if (counts_[static_cast<int>(s)] == 0xffff) return Fail(ErrTooMany);
  return {};
}

// Appends a name as length-prefixed labels, ending in a zero byte or in a pointer to a suffix
// written earlier. The text must end with a dot, which also means the searches for '.' below find
// one.
Error Builder::PutName(const Name& n, bool compressible) {
  const std::string_view s = n.str();
  if (s.size() > kMaxNameText) return Fail(ErrNameTooLong);
  if (s.empty() || s.back() != '.') return Fail(ErrNonCanonicalName);
  if (s == ".") {
    buf_.push_back(0);
    return {};
  }
  // Check every label before writing anything, so a failure leaves no half
  // name behind.
  for (size_t begin = 0; begin < s.size();) {
    const size_t dot = s.find('.', begin);
    if (dot == begin) return Fail(ErrEmptyLabel);
    // Longer lengths would run into the top two bits of the length byte, which mark a pointer.
    if (dot - begin > 63) return Fail(ErrLabelTooLong);
    begin = dot + 1;
  }
  const bool compress = compress_ && compressible;
  for (size_t begin = 0; begin < s.size();) {
    const std::string_view suffix = s.substr(begin);
    if (compress) {
      for (const auto& [known, off] : names_) {
        if (known == suffix) {
          Put16(static_cast<uint16_t>(0xc000 | off));
          return {};
        }
      }
      // Offsets count from the message header, not from the start of buf_. A suffix too far in for
      // a pointer is still written, just not remembered.
      const size_t here = buf_.size() - start_;
      if (here <= kMaxPointer) names_.emplace_back(std::string(suffix), static_cast<uint16_t>(here));
    }
    const size_t dot = s.find('.', begin);
    buf_.push_back(static_cast<uint8_t>(dot - begin));
    buf_.insert(buf_.end(), s.begin() + begin, s.begin() + dot);
    begin = dot + 1;
  }
  buf_.push_back(0);
  return {};
}

Error Builder::AddQuestion(const Question& q) {
  if (Error e = CheckSection(Section::Questions)) return e;
  const size_t mark = buf_.size();
  if (Error e = PutName(q.Name, true)) {
    buf_.resize(mark);
    return e;
  }
  Put16(static_cast<uint16_t>(q.Type));
  Put16(static_cast<uint16_t>(q.Class));
  ++counts_[0];
  return {};
}

// Writes the fields ahead of the body into whichever resource section is open, and leaves a
// two-byte zero length at len_off for EndResource to fill. The type comes from t, not from the
// header.
Error Builder::BeginResource(const ResourceHeader& h, Type t, size_t* len_off) {
  if (section_ < static_cast<int>(Section::Answers)) return Fail(ErrNotStarted);
  if (Error e = CheckSection(static_cast<Section>(section_))) return e;
  if (Error e = PutName(h.Name, true)) return e;
  Put16(static_cast<uint16_t>(t));
  Put16(static_cast<uint16_t>(h.Class));
  Put32(h.TTL);
  *len_off = buf_.size();
  Put16(0);
  return {};
}

Error Builder::EndResource(size_t len_off) {
  // The length leaves out its own two bytes: for an A record with len_off 30 the buffer ends at
  // 36, giving 4.
  const size_t n = buf_.size() - len_off - 2;
  if (n > 0xffff) return Fail(ErrResourceTooLong);
  buf_[len_off] = static_cast<uint8_t>(n >> 8);
  buf_[len_off + 1] = static_cast<uint8_t>(n);
  // Counted only once complete, so a record that failed midway is not in the count.
  ++counts_[section_];
  return {};
}

// Each Add writes the header, the body and the length; a failure (which
// makes the builder unusable) may leave a partial record behind.
#define VD_DNS_BEGIN(type)                                                \
  size_t len_off;                                                         \
  if (Error e = BeginResource(h, type, &len_off)) return e;
#define VD_DNS_END() return EndResource(len_off)

Error Builder::AddA(const ResourceHeader& h, const AResource& r) {
  VD_DNS_BEGIN(Type::A);
  buf_.insert(buf_.end(), r.A.begin(), r.A.end());
  VD_DNS_END();
}

Error Builder::AddAAAA(const ResourceHeader& h, const AAAAResource& r) {
  VD_DNS_BEGIN(Type::AAAA);
  buf_.insert(buf_.end(), r.AAAA.begin(), r.AAAA.end());
  VD_DNS_END();
}

Error Builder::AddCNAME(const ResourceHeader& h, const CNAMEResource& r) {
  VD_DNS_BEGIN(Type::CNAME);
  if (Error e = PutName(r.CNAME, true)) return e;
  VD_DNS_END();
}

Error Builder::AddNS(const ResourceHeader& h, const NSResource& r) {
  VD_DNS_BEGIN(Type::NS);
  if (Error e = PutName(r.NS, true)) return e;
  VD_DNS_END();
}

Error Builder::AddPTR(const ResourceHeader& h, const PTRResource& r) {
  VD_DNS_BEGIN(Type::PTR);
  if (Error e = PutName(r.PTR, true)) return e;
  VD_DNS_END();
}

Error Builder::AddSOA(const ResourceHeader& h, const SOAResource& r) {
  VD_DNS_BEGIN(Type::SOA);
  if (Error e = PutName(r.NS, true)) return e;
  if (Error e = PutName(r.MBox, true)) return e;
  Put32(r.Serial);
  Put32(r.Refresh);
  Put32(r.Retry);
  Put32(r.Expire);
  Put32(r.MinTTL);
  VD_DNS_END();
}

Error Builder::AddSRV(const ResourceHeader& h, const SRVResource& r) {
  VD_DNS_BEGIN(Type::SRV);
  Put16(r.Priority);
  Put16(r.Weight);
  Put16(r.Port);
  // Written in full, and its suffixes are not recorded for later names to point to.
  if (Error e = PutName(r.Target, false)) return e;
  VD_DNS_END();
}

Error Builder::AddTXT(const ResourceHeader& h, const TXTResource& r) {
  VD_DNS_BEGIN(Type::TXT);
  for (const std::string& s : r.TXT) {
    // Each string has a one-byte length in front; an empty string is a single zero byte.
    if (s.size() > 255) return Fail(ErrStringTooLong);
    buf_.push_back(static_cast<uint8_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  VD_DNS_END();
}

Error Builder::AddOPT(const ResourceHeader& h, const OPTResource& r) {
  VD_DNS_BEGIN(Type::OPT);
  for (const Option& o : r.Options) {
    // This limits one option; EndResource still limits all of them together.
    if (o.Data.size() > 0xffff) return Fail(ErrResourceTooLong);
    Put16(o.Code);
    Put16(static_cast<uint16_t>(o.Data.size()));
    buf_.insert(buf_.end(), o.Data.begin(), o.Data.end());
  }
  VD_DNS_END();
}

Error Builder::AddUnknown(const ResourceHeader& h, const UnknownResource& r) {
  VD_DNS_BEGIN(r.Type);
  // Copied as given, so a compression pointer inside the data is not adjusted to this message.
  buf_.insert(buf_.end(), r.Data.begin(), r.Data.end());
  VD_DNS_END();
}

#undef VD_DNS_BEGIN
#undef VD_DNS_END

Error Builder::AddResource(const Resource& r) {
  return std::visit(
      [&](const auto& body) -> Error {
        using T = std::decay_t<decltype(body)>;
        // Each body type needs a branch here; one without would run off the end of the lambda
        // without returning a value.
        if constexpr (std::is_same_v<T, AResource>) return AddA(r.Header, body);
        if constexpr (std::is_same_v<T, AAAAResource>) return AddAAAA(r.Header, body);
        if constexpr (std::is_same_v<T, CNAMEResource>) return AddCNAME(r.Header, body);
        if constexpr (std::is_same_v<T, NSResource>) return AddNS(r.Header, body);
        if constexpr (std::is_same_v<T, PTRResource>) return AddPTR(r.Header, body);
        if constexpr (std::is_same_v<T, SOAResource>) return AddSOA(r.Header, body);
        if constexpr (std::is_same_v<T, SRVResource>) return AddSRV(r.Header, body);
        if constexpr (std::is_same_v<T, TXTResource>) return AddTXT(r.Header, body);
        if constexpr (std::is_same_v<T, OPTResource>) return AddOPT(r.Header, body);
        if constexpr (std::is_same_v<T, UnknownResource>) return AddUnknown(r.Header, body);
      },
      r.Body);
}

Result<std::vector<uint8_t>> Builder::Finish() {
  if (err_) return err_;
  if (finished_) return ErrSectionDone;
  // Bytes in front of start_ do not count towards the limit.
  if (buf_.size() - start_ > 0xffff) return Fail(ErrMessageTooLong);
  finished_ = true;
  uint8_t* p = buf_.data() + start_;
  const uint16_t words[6] = {header_.ID, header_.Bits(), counts_[0], counts_[1], counts_[2], counts_[3]};
  for (int i = 0; i < 6; ++i) {
    // High byte first, as DNS requires: 0x1234 is stored as 12 34.
    p[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    p[2 * i + 1] = static_cast<uint8_t>(words[i]);
  }
  return std::move(buf_);
}

}  // namespace vd::platform::dnsmessage
