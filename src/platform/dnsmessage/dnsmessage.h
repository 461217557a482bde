// DNS messages (RFC 1035): the header, questions and resource records of
// types A, AAAA, CNAME, NS, PTR, SOA, SRV, TXT and OPT (RFC 6891), and any
// other type as raw bytes.
//
// Parser (parser.h) reads a message in place, section by section, without
// copying more than the names it returns; Builder (builder.h) writes one,
// with optional name compression. Parse and Pack below do a whole message
// at once, for callers that want every record.
//
// Names are values of at most 255 bytes in their dotted text form with the
// trailing dot ("example.com.", "." for the root), stored inline so that
// reading a question allocates nothing. Text forms keep the wire bytes as
// they are: no case folding and no escaping. A wire label that holds a dot
// is refused, so the text form is never ambiguous.
//
// Every function here is a pure function of its arguments; parsing never
// throws or aborts, whatever the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::platform::dnsmessage {

// Named errors; compare with Is.
extern const Error ErrSectionDone;      // "parsing/packing of this section has completed"
extern const Error ErrNotStarted;       // "parsing/packing of this section has not started"
extern const Error ErrCalcLen;          // "insufficient data for calculated length type"
extern const Error ErrShort;            // the message ends inside a fixed-size field
extern const Error ErrNameTooLong;      // "name too long"
extern const Error ErrNonCanonicalName; // "name is not in canonical format (it must end with a .)"
extern const Error ErrLabelTooLong;     // a label of more than 63 bytes
extern const Error ErrEmptyLabel;       // two dots in a row
extern const Error ErrLabelHasDot;      // a wire label holding the byte '.'
extern const Error ErrPointerRange;     // a compression pointer past the end of the message
extern const Error ErrPointerLoop;      // a compression pointer that does not point backwards
extern const Error ErrTooManyPointers;  // a name that follows more compression pointers than it can have labels
extern const Error ErrReservedLabel;    // a label type 0x40 or 0x80
extern const Error ErrResourceLength;   // a record body that does not fill its length exactly
extern const Error ErrStringTooLong;    // a character string of more than 255 bytes
extern const Error ErrTooMany;          // more than 65535 entries in a section
extern const Error ErrResourceTooLong;  // a record body of more than 65535 bytes
extern const Error ErrMessageTooLong;   // a message of more than 65535 bytes
extern const Error ErrNotResource;      // a record body read without its header

enum class Type : uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  HINFO = 13,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  AXFR = 252,
  ALL = 255,
};
// "TypeA", "TypeAAAA", ...; the number for other values.
std::string_view TypeName(Type t);
void VdFormat(Formatter& f, Type t, const FormatSpec& fspec);

enum class Class : uint16_t { INET = 1, CSNET = 2, CHAOS = 3, HESIOD = 4, ANY = 255 };
void VdFormat(Formatter& f, Class c, const FormatSpec& fspec);

enum class RCode : uint16_t {
  Success = 0,
  FormatError = 1,
  ServerFailure = 2,
  NameError = 3,
  NotImplemented = 4,
  Refused = 5,
};
// "RCodeSuccess", "RCodeNameError", ...; the number for other values.
void VdFormat(Formatter& f, RCode r, const FormatSpec& fspec);

// The fixed 12-byte header without its counts. OpCode and RCode hold 4 bits
// each (higher bits are dropped when packed); the Z bit is neither read nor
// written.
struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  dnsmessage::RCode RCode = RCode::Success;

  // The 16 flag bits as they stand in bytes 2 and 3.
  uint16_t Bits() const;
  static Header FromWire(uint16_t id, uint16_t bits);
  bool operator==(const Header&) const = default;
};

// A name in dotted text form, at most 255 bytes, stored inline.
class Name {
 public:
  static constexpr size_t kMaxText = 255;
  // The root ".".
  Name() : len_(1) { data_[0] = '.'; }
  // Text longer than 255 bytes fails with ErrCalcLen; anything shorter is
  // taken as it stands (its form is checked when it is packed).
  static Result<Name> New(std::string_view s);
  // As New for text the caller knows to fit (a literal); longer text stops
  // the process.
  static Name MustNew(std::string_view s);

  std::string_view str() const { return {data_.data(), len_}; }
  std::string String() const { return std::string(str()); }
  size_t size() const { return len_; }

  friend bool operator==(const Name& a, const Name& b) { return a.str() == b.str(); }

 private:
  friend class Parser;
  std::array<char, kMaxText> data_;
  uint8_t len_;
};
void VdFormat(Formatter& f, const Name& n, const FormatSpec& fspec);

// The zero Question (type and class 0) stands for "none read".
struct Question {
  dnsmessage::Name Name;
  dnsmessage::Type Type{};
  dnsmessage::Class Class{};
  bool operator==(const Question&) const = default;
};

// Where a record belongs.
enum class Section : uint8_t { Questions, Answers, Authorities, Additionals };

// The common part of every record. Length is the body's length as read;
// the builder computes it itself.
struct ResourceHeader {
  dnsmessage::Name Name;
  dnsmessage::Type Type = Type::A;
  dnsmessage::Class Class = Class::INET;
  uint32_t TTL = 0;
  uint16_t Length = 0;

  // For an OPT record: Class carries the requester's UDP payload size and
  // TTL the extended RCODE, the version (0) and the DO flag.
  void SetEDNS0(uint16_t udp_payload_size, bool dnssec_ok);
  bool operator==(const ResourceHeader& o) const {
    return Name == o.Name && Type == o.Type && Class == o.Class && TTL == o.TTL;
  }
};

struct AResource {
  std::array<uint8_t, 4> A{};
  bool operator==(const AResource&) const = default;
};
struct AAAAResource {
  std::array<uint8_t, 16> AAAA{};
  bool operator==(const AAAAResource&) const = default;
};
struct CNAMEResource {
  Name CNAME;
  bool operator==(const CNAMEResource&) const = default;
};
struct NSResource {
  Name NS;
  bool operator==(const NSResource&) const = default;
};
struct PTRResource {
  Name PTR;
  bool operator==(const PTRResource&) const = default;
};
struct SOAResource {
  Name NS;
  Name MBox;
  uint32_t Serial = 0, Refresh = 0, Retry = 0, Expire = 0, MinTTL = 0;
  bool operator==(const SOAResource&) const = default;
};
struct SRVResource {
  uint16_t Priority = 0, Weight = 0, Port = 0;
  Name Target;  // never compressed (RFC 2782)
  bool operator==(const SRVResource&) const = default;
};
// One or more character strings of at most 255 bytes each.
struct TXTResource {
  std::vector<std::string> TXT;
  bool operator==(const TXTResource&) const = default;
};
struct Option {
  uint16_t Code = 0;
  std::string Data;
  bool operator==(const Option&) const = default;
};
struct OPTResource {
  std::vector<Option> Options;
  bool operator==(const OPTResource&) const = default;
};
// Any other type: the body bytes as they stand.
struct UnknownResource {
  dnsmessage::Type Type = Type::A;
  std::string Data;
  bool operator==(const UnknownResource&) const = default;
};

using ResourceBody = std::variant<AResource, AAAAResource, CNAMEResource, NSResource, PTRResource, SOAResource,
                                  SRVResource, TXTResource, OPTResource, UnknownResource>;

struct Resource {
  ResourceHeader Header;
  ResourceBody Body;
  bool operator==(const Resource&) const = default;
};

// A whole message.
struct Message {
  dnsmessage::Header Header;
  std::vector<Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;
  bool operator==(const Message&) const = default;

  // The wire form, names compressed when compress is set.
  Result<std::vector<uint8_t>> Pack(bool compress = false) const;
};

// Reads every section of msg.
Result<Message> Parse(std::span<const uint8_t> msg);

}  // namespace vd::platform::dnsmessage
