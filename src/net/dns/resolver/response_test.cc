/*
 * Checks the message builder by marshalling small records and reading the bytes back with the
 * package's parser, or comparing raw bytes and sizes where the layout itself matters. The tests
 * start from Base, a success response without records, or from an empty record, and set just the
 * fields under test. A fixed time makes the SOA serial predictable. Error cases compare the exact
 * message text, so a change of wording in the name code fails them too.
 */
#include "net/dns/resolver/response.h"

#include <gtest/gtest.h>

#include "platform/dnsmessage/parser.h"

namespace vd::dns::resolver {
namespace {

using platform::net::MustParseAddr;

// Reappears as the SOA serial in the NXDOMAIN test, so the two must change together.
const platform::Time kNow = platform::Time::FromUnix(1700000123);

// The RCODE stays at its default, which the builder treats as success. The name's length feeds the
// size sums in AddressesAndCompression.
response Base(dm::Type t, bool rd = true) {
  response r;
  r.Header.ID = 77;
  r.Header.RecursionDesired = rd;
  r.Question = {dm::Name::MustNew("h.example."), t, dm::Class::INET};
  return r;
}

TEST(Response, HeaderAndQuestion) {
  for (bool rd : {true, false}) {
    auto m = dm::Parse(*marshalResponse(Base(dm::Type::A, rd), kNow));
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(m->Header.Response && m->Header.Authoritative);
    EXPECT_EQ(m->Header.RecursionAvailable, rd);
    EXPECT_EQ(m->Header.ID, 77);
    ASSERT_EQ(m->Questions.size(), 1u);
    EXPECT_TRUE(m->Answers.empty()) << "the zero address gives no record";
  }
  // NOTIMP for NS: the question and nothing else.
  response r = Base(dm::Type::NS);
  r.Header.RCode = dm::RCode::NotImplemented;
  auto m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Questions.size(), 1u);
  EXPECT_TRUE(m->Answers.empty() && m->Authorities.empty());
  // FORMERR before any question was read: the header alone.
  response f;
  f.Header.RCode = dm::RCode::FormatError;
  // The third byte 0x84 is QR (0x80) plus AA (0x04) with RD off, the fourth is RCODE 1, and the
  // last eight are the four section counts, all zero.
  EXPECT_EQ(*marshalResponse(f, kNow), (std::vector<uint8_t>{0, 0, 0x84, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Response, NXDomainCarriesTheZoneSOA) {
  response r = Base(dm::Type::A);
  r.Header.RCode = dm::RCode::NameError;
  r.SOAZone = dnsname::FQDN("example.");
  auto m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Answers.empty());
  ASSERT_EQ(m->Authorities.size(), 1u);
  const dm::Resource& soa = m->Authorities[0];
  EXPECT_EQ(soa.Header.Name.str(), "example.");
  EXPECT_EQ(soa.Header.TTL, 10u);
  EXPECT_EQ(std::get<dm::SOAResource>(soa.Body),
            (dm::SOAResource{dm::Name::MustNew("example."), dm::Name::MustNew("example."), 1700000123, 10, 10, 10, 10}));
}

TEST(Response, AddressesAndCompression) {
  response r = Base(dm::Type::A);
  r.IP = MustParseAddr("100.64.0.1");
  std::vector<uint8_t> one = *marshalResponse(r, kNow);
  // r.IP is still set, so the second message has three answers: IP first, then the entries of IPs
  // in order.
  r.IPs = {MustParseAddr("100.64.0.2"), MustParseAddr("::ffff:100.64.0.3")};
  std::vector<uint8_t> three = *marshalResponse(r, kNow);
  auto m1 = dm::Parse(one);
  auto m3 = dm::Parse(three);
  ASSERT_TRUE(m1.ok() && m3.ok());
  ASSERT_EQ(m1->Answers.size(), 1u);
  ASSERT_EQ(m3->Answers.size(), 3u);
  EXPECT_EQ(m3->Answers[0].Header.TTL, 5u);
  // A mapped address stays AAAA.
  EXPECT_EQ(m3->Answers[2].Header.Type, dm::Type::AAAA);
  // "h.example." is 11 bytes; with one address it is written out twice
  // (question and answer), with three every answer owner is a pointer.
  EXPECT_EQ(one.size(), 12u + 15 + 11 + 14);
  // The first message is 52 bytes, this one 87. Each A record after its 2-byte owner pointer takes
  // 10 fixed bytes and 4 of address; the AAAA record takes 10 and 16.
  EXPECT_EQ(three.size(), 12u + 15 + 2 * 2 + 14 * 2 + 2 + 10 + 16);
}

TEST(Response, TargetNameErrors) {
  // The PTR target is left empty, which is an error, while an empty CNAME merely yields no record.
  response r = Base(dm::Type::PTR);
  auto empty = marshalResponse(r, kNow);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "name is not in canonical format (it must end with a .)");
  r = Base(dm::Type::CNAME);
  r.CNAME = std::string(256, 'a');
  EXPECT_EQ(marshalResponse(r, kNow).error().Message(), "insufficient data for calculated length type");
  // With the dot this is 255 bytes, one less than the text before, and it fails with a different
  // message: the two lengths trip separate checks.
  r.CNAME = std::string(254, 'a') + ".";
  EXPECT_EQ(marshalResponse(r, kNow).error().Message(), "name too long");
}

TEST(Response, OtherRecordTypes) {
  response r = Base(dm::Type::TXT);
  r.TXT = {"one", "two"};
  auto m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Answers.size(), 2u);
  EXPECT_EQ(std::get<dm::TXTResource>(m->Answers[1].Body).TXT, std::vector<std::string>{"two"});
  r = Base(dm::Type::SRV);
  // SRVRecord lists target, port, priority, weight, while SRVResource starts with priority and
  // weight. Three different numbers make a swapped field show up.
  r.SRVs = {std::make_shared<SRVRecord>(SRVRecord{"t.example.", 443, 1, 2})};
  m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<dm::SRVResource>(m->Answers[0].Body),
            (dm::SRVResource{1, 2, 443, dm::Name::MustNew("t.example.")}));
  r = Base(dm::Type::NS);
  r.NSs = {std::make_shared<NSRecord>(NSRecord{"ns.example."})};
  m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<dm::NSResource>(m->Answers[0].Body).NS.str(), "ns.example.");
  r = Base(dm::Type::CNAME);
  m = dm::Parse(*marshalResponse(r, kNow));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->Answers.empty()) << "no CNAME record without a target";
}

}  // namespace
}  // namespace vd::dns::resolver
