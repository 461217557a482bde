/*
 * Defines the error values, converts the header flags to and from their 16-bit wire word, prints
 * enum values by name, and turns whole messages into bytes and back. Byte-level work is left to
 * two classes: Parse drains one Parser and Pack feeds one Builder. Both walk questions, answers,
 * authorities and additionals in that order, since neither class goes back to an earlier section.
 * Both give up at the first failure and return its error. In Parse, ErrSectionDone is the normal
 * end of a section's loop and not a failure.
 */
#include "platform/dnsmessage/dnsmessage.h"

#include <cstring>

#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"

namespace vd::platform::dnsmessage {

// The extern declarations in the header give these const objects external linkage; without that
// include each would be private to this translation unit. Tests compare the exact text of
// ErrCalcLen, ErrNameTooLong and ErrNonCanonicalName.
const Error ErrSectionDone = NewError("parsing/packing of this section has completed");
const Error ErrNotStarted = NewError("parsing/packing of this section has not started");
const Error ErrCalcLen = NewError("insufficient data for calculated length type");
const Error ErrShort = NewError("message ends inside a fixed-size field");
const Error ErrNameTooLong = NewError("name too long");
const Error ErrNonCanonicalName = NewError("name is not in canonical format (it must end with a .)");
const Error ErrLabelTooLong = NewError("label longer than 63 bytes");
const Error ErrEmptyLabel = NewError("name has an empty label");
const Error ErrLabelHasDot = NewError("label holds a dot");
const Error ErrPointerRange = NewError("compression pointer out of range");
const Error ErrPointerLoop = NewError("compression pointer does not point backwards");
const Error ErrTooManyPointers = NewError("too many compression pointers");
const Error ErrReservedLabel = NewError("reserved label type");
const Error ErrResourceLength = NewError("resource body does not match its length");
const Error ErrStringTooLong = NewError("character string longer than 255 bytes");
const Error ErrTooMany = NewError("too many entries in one section (>65535)");
const Error ErrResourceTooLong = NewError("resource body longer than 65535 bytes");
const Error ErrMessageTooLong = NewError("message longer than 65535 bytes");
const Error ErrNotResource = NewError("resource body read before its header");

namespace {

// Masks within the flag word. The opcode takes bits 11 to 14 and the rcode bits 0 to 3, so no mask
// may overlap those. Bit 6 (Z) has no mask, which is how it gets dropped in both directions.
constexpr uint16_t kBitQR = 1 << 15;
constexpr uint16_t kBitAA = 1 << 10;
constexpr uint16_t kBitTC = 1 << 9;
constexpr uint16_t kBitRD = 1 << 8;
constexpr uint16_t kBitRA = 1 << 7;
constexpr uint16_t kBitAD = 1 << 5;
constexpr uint16_t kBitCD = 1 << 4;

// An empty name marks a value without a known one; its decimal number is then formatted as a
// string, so fspec applies the same way in both cases.
void FormatNamed(Formatter& f, std::string_view name, uint16_t v, const FormatSpec& fspec) {
  if (name.empty()) {
    f.FormatString(std::to_string(v), fspec);
  } else {
    f.FormatString(name, fspec);
  }
}

}  // namespace

uint16_t Header::Bits() const {
  // Masking before the shift keeps an oversized OpCode out of the QR bit: 0x12 is cut to 2 and
  // gives 0x1000, where the unmasked shift would give 0x9000.
  uint16_t bits = static_cast<uint16_t>((OpCode & 0xf) << 11) | (static_cast<uint16_t>(RCode) & 0xf);
  if (Response) bits |= kBitQR;
  if (Authoritative) bits |= kBitAA;
  if (Truncated) bits |= kBitTC;
  if (RecursionDesired) bits |= kBitRD;
  if (RecursionAvailable) bits |= kBitRA;
  if (AuthenticData) bits |= kBitAD;
  if (CheckingDisabled) bits |= kBitCD;
  return bits;
}

Header Header::FromWire(uint16_t id, uint16_t bits) {
  Header h;
  h.ID = id;
  h.Response = bits & kBitQR;
  h.OpCode = static_cast<uint8_t>((bits >> 11) & 0xf);
  h.Authoritative = bits & kBitAA;
  h.Truncated = bits & kBitTC;
  h.RecursionDesired = bits & kBitRD;
  h.RecursionAvailable = bits & kBitRA;
  h.AuthenticData = bits & kBitAD;
  h.CheckingDisabled = bits & kBitCD;
  // The member RCode hides the type of that name here, hence the qualifier. Values 6 to 15 have no
  // enumerator, but the fixed underlying type lets the enum hold them, so they survive a round
  // trip.
  h.RCode = static_cast<dnsmessage::RCode>(bits & 0xf);
  return h;
}

Result<Name> Name::New(std::string_view s) {
  // This bound also keeps the size within the uint8_t length. An empty string is accepted and
  // gives length 0, which is not the root and is refused when packed.
  if (s.size() > kMaxText) return ErrCalcLen;
  Name n;
  std::memcpy(n.data_.data(), s.data(), s.size());
  n.len_ = static_cast<uint8_t>(s.size());
  return n;
}

Name Name::MustNew(std::string_view s) {
  Result<Name> n = New(s);
  // The dereference below relies on Fatal not returning.
  if (!n.ok()) Fatal("dnsmessage: name literal too long");
  return *n;
}

void VdFormat(Formatter& f, const Name& n, const FormatSpec& fspec) { f.FormatString(n.str(), fspec); }

// There is no default case: a value without an enumerator falls out of the switch and yields an
// empty view, which FormatNamed turns into the number.
std::string_view TypeName(Type t) {
  switch (t) {
    case Type::A: return "TypeA";
    case Type::NS: return "TypeNS";
    case Type::CNAME: return "TypeCNAME";
    case Type::SOA: return "TypeSOA";
    case Type::PTR: return "TypePTR";
    case Type::HINFO: return "TypeHINFO";
    case Type::MX: return "TypeMX";
    case Type::TXT: return "TypeTXT";
    case Type::AAAA: return "TypeAAAA";
    case Type::SRV: return "TypeSRV";
    case Type::OPT: return "TypeOPT";
    case Type::AXFR: return "TypeAXFR";
    case Type::ALL: return "TypeALL";
  }
  return {};
}

void VdFormat(Formatter& f, Type t, const FormatSpec& fspec) {
  FormatNamed(f, TypeName(t), static_cast<uint16_t>(t), fspec);
}

// In an OPT header this field holds a payload size: 1232 prints as "1232", but a size equal to an
// enumerator, such as 255, prints as that name.
void VdFormat(Formatter& f, Class c, const FormatSpec& fspec) {
  std::string_view name;
  switch (c) {
    case Class::INET: name = "ClassINET"; break;
    case Class::CSNET: name = "ClassCSNET"; break;
    case Class::CHAOS: name = "ClassCHAOS"; break;
    case Class::HESIOD: name = "ClassHESIOD"; break;
    case Class::ANY: name = "ClassANY"; break;
  }
  FormatNamed(f, name, static_cast<uint16_t>(c), fspec);
}

void VdFormat(Formatter& f, RCode r, const FormatSpec& fspec) {
  std::string_view name;
  switch (r) {
    case RCode::Success: name = "RCodeSuccess"; break;
    case RCode::FormatError: name = "RCodeFormatError"; break;
    case RCode::ServerFailure: name = "RCodeServerFailure"; break;
    case RCode::NameError: name = "RCodeNameError"; break;
    case RCode::NotImplemented: name = "RCodeNotImplemented"; break;
    case RCode::Refused: name = "RCodeRefused"; break;
  }
  FormatNamed(f, name, static_cast<uint16_t>(r), fspec);
}

void ResourceHeader::SetEDNS0(uint16_t udp_payload_size, bool dnssec_ok) {
  // The members hide the types they are named after, so constructing or casting needs the
  // namespace. Before "::" the lookup skips non-types, which is why Type::OPT works unqualified.
  Name = dnsmessage::Name();
  Type = Type::OPT;
  Class = static_cast<dnsmessage::Class>(udp_payload_size);
  // DO is the top bit of the TTL's lower half, so the TTL becomes 0x8000 and the extended RCODE
  // and version above it stay 0.
  TTL = dnssec_ok ? (1u << 15) : 0;
}

Result<Message> Parse(std::span<const uint8_t> msg) {
  Parser p;
  Result<dnsmessage::Header> h = p.Start(msg);
  if (!h.ok()) return h.error();
  Message m;
  m.Header = *h;
  for (;;) {
    Result<Question> q = p.NextQuestion();
    if (!q.ok()) {
      if (Is(q.error(), ErrSectionDone)) break;
      return q.error();
    }
    m.Questions.push_back(*q);
  }
  // This order must follow the wire. The parser answers ErrSectionDone for a section it has
  // already passed, so a wrong order would leave a vector empty without any error.
  const std::pair<Section, std::vector<Resource>*> sections[] = {
      {Section::Answers, &m.Answers}, {Section::Authorities, &m.Authorities}, {Section::Additionals, &m.Additionals}};
  for (const auto& [s, out] : sections) {
    for (;;) {
      Result<ResourceHeader> rh = p.NextHeader(s);
      if (!rh.ok()) {
        if (Is(rh.error(), ErrSectionDone)) break;
        return rh.error();
      }
      // Body decodes the record whose header was just read, so it has to follow NextHeader.
      Result<ResourceBody> body = p.Body();
      if (!body.ok()) return body.error();
      out->push_back(Resource{*rh, std::move(*body)});
    }
  }
  return m;
}

Result<std::vector<uint8_t>> Message::Pack(bool compress) const {
  Builder b({}, Header);
  if (compress) b.EnableCompression();
  // From here on err gates every step: once it is set, the remaining loops and Start calls are
  // skipped and the first error reaches the caller.
  Error err = b.StartQuestions();
  for (size_t i = 0; !err && i < Questions.size(); ++i) err = b.AddQuestion(Questions[i]);
  const std::pair<Error (Builder::*)(), const std::vector<Resource>*> sections[] = {
      {&Builder::StartAnswers, &Answers}, {&Builder::StartAuthorities, &Authorities},
      {&Builder::StartAdditionals, &Additionals}};
  for (const auto& [start, rs] : sections) {
    // A section is started even when it has no records; its count then stays 0.
    if (!err) err = (b.*start)();
    for (size_t i = 0; !err && i < rs->size(); ++i) err = b.AddResource((*rs)[i]);
  }
  if (err) return err;
  return b.Finish();
}

}  // namespace vd::platform::dnsmessage
