/*
 * Turns one filled `response` record into the bytes of a DNS message. marshalResponse supplies a
 * fresh buffer and marshalResponseInto does the work: it derives the header flags, then writes
 * question, answers and authority in wire order through one Builder. For a success code,
 * marshalAnswers picks the record fields by question type, and small helpers write an address or
 * the SOA. Nothing is kept between calls, and the first error ends the message, so no partial
 * bytes reach the caller.
 */
#include "net/dns/resolver/response.h"

#include "platform/dnsmessage/builder.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Result;
using platform::net::Addr;

constexpr uint32_t kAnswerTTL = 5;
constexpr uint32_t kSOATTL = 10;

// Sets no record type here; it comes from the Add call the header is passed to, so one helper
// serves all types.
dm::ResourceHeader Owner(const dm::Name& name, uint32_t ttl) {
  dm::ResourceHeader h;
  h.Name = name;
  h.Class = dm::Class::INET;
  h.TTL = ttl;
  return h;
}

Error marshalIP(dm::Builder& b, const dm::Name& name, const Addr& ip) {
  if (ip.Is4()) return b.AddA(Owner(name, kAnswerTTL), dm::AResource{ip.As4()});
  // The zero address means "no record", not an error. This must be tested before the AAAA line,
  // which would otherwise take it.
  if (!ip.IsValid()) return {};
  return b.AddAAAA(Owner(name, kAnswerTTL), dm::AAAAResource{ip.As16()});
}

Error marshalSOA(dm::Builder& b, const dm::Name& zone, platform::Time now) {
  dm::SOAResource soa;
  soa.NS = zone;
  soa.MBox = zone;
  // Cut to 32 bits: 1700000123 fits unchanged.
  soa.Serial = static_cast<uint32_t>(now.Unix());
  soa.Refresh = soa.Retry = soa.Expire = soa.MinTTL = 10;
  return b.AddSOA(Owner(zone, kSOATTL), soa);
}

Error marshalAnswers(dm::Builder& b, const response& resp) {
  const dm::Name& name = resp.Question.Name;
  switch (resp.Question.Type) {
    case dm::Type::A:
    case dm::Type::AAAA:
    // The question type does not filter by family: an IPv6 address under an A question is still
    // written as AAAA.
    case dm::Type::ALL: {
      if (Error e = marshalIP(b, name, resp.IP)) return e;
      for (const Addr& ip : resp.IPs) {
        if (Error e = marshalIP(b, name, ip)) return e;
      }
      return {};
    }
    case dm::Type::NS:
      for (const auto& ns : resp.NSs) {
        Result<dm::Name> host = dm::Name::New(ns->Host);
        if (!host.ok()) return host.error();
        if (Error e = b.AddNS(Owner(name, kAnswerTTL), dm::NSResource{*host})) return e;
      }
      return {};
    case dm::Type::CNAME: {
      if (resp.CNAME.empty()) return {};
      Result<dm::Name> target = dm::Name::New(resp.CNAME);
      if (!target.ok()) return target.error();
      return b.AddCNAME(Owner(name, kAnswerTTL), dm::CNAMEResource{*target});
    }
    case dm::Type::PTR: {
      Result<dm::Name> target = dm::Name::New(resp.Name.str());
      if (!target.ok()) return target.error();
      return b.AddPTR(Owner(name, kAnswerTTL), dm::PTRResource{*target});
    }
    case dm::Type::TXT:
      for (const std::string& s : resp.TXT) {
        // One record per string, so two strings give two TXT records.
        if (Error e = b.AddTXT(Owner(name, kAnswerTTL), dm::TXTResource{{s}})) return e;
      }
      return {};
    case dm::Type::SRV:
      for (const auto& srv : resp.SRVs) {
        Result<dm::Name> target = dm::Name::New(srv->Target);
        if (!target.ok()) return target.error();
        if (Error e = b.AddSRV(Owner(name, kAnswerTTL),
                               dm::SRVResource{srv->Priority, srv->Weight, srv->Port, *target})) {
          return e;
        }
      }
      return {};
    // An unhandled type under a success code gives an empty answer section, not an error.
    default:
      return {};
  }
}

}  // namespace

Result<std::vector<uint8_t>> marshalResponse(const response& resp, platform::Time now) {
  std::vector<uint8_t> buf;
  buf.reserve(512);
  if (Error e = marshalResponseInto(resp, now, buf)) return e;
  return buf;
}

Error marshalResponseInto(const response& resp, platform::Time now, std::vector<uint8_t>& out) {
  dm::Header h = resp.Header;
  h.Response = true;
  h.Authoritative = true;
  // The caller's RA value is left alone when RD is off.
  if (h.RecursionDesired) h.RecursionAvailable = true;
  out.clear();
  dm::Builder b(std::move(out), h);
  out.clear();  // moved from: empty until the message is back
  // Switched on before the question, so answer owners can point back to its name. resp.IP is not
  // counted: IP plus one entry in IPs gives two uncompressed answers.
  if (resp.IPs.size() > 1) b.EnableCompression();
  if (Error e = b.StartQuestions()) return e;
  if (resp.Question.Type != dm::Type{} || h.RCode == dm::RCode::Success) {
    if (Error e = b.AddQuestion(resp.Question)) return e;
  }
  if (h.RCode == dm::RCode::Success) {
    if (Error e = b.StartAnswers()) return e;
    if (Error e = marshalAnswers(b, resp)) return e;
  }
  // Independent of the RCODE, so a success answer carries the SOA too when a zone is set.
  if (!resp.SOAZone.str().empty()) {
    Result<dm::Name> zone = dm::Name::New(resp.SOAZone.str());
    if (!zone.ok()) return zone.error();
    if (Error e = b.StartAuthorities()) return e;
    if (Error e = marshalSOA(b, *zone, now)) return e;
  }
  Result<std::vector<uint8_t>> msg = b.Finish();
  if (!msg.ok()) return msg.error();
  out = std::move(*msg);
  return {};
}

}  // namespace vd::dns::resolver
