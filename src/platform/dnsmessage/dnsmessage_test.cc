/*
 * Checks the codec from three sides: messages that are packed and parsed back, handmade bytes that
 * must be refused with one particular error, and misuse of Builder and Parser. Sample supplies a
 * message with every supported record type to the round-trip, dnspython and parser-order tests.
 * The refusal tests put their bytes together from Header12, so the first question starts at offset
 * 12, the offset that their compression pointers aim at. Comparing the exact error matters there,
 * because a message refused for another reason would not exercise the intended check.
 */
#include "platform/dnsmessage/dnsmessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "vdtest/dnscheck/dnscheck.h"

namespace vd::platform::dnsmessage {
namespace {

// Text over 255 bytes ends the whole test process here, so tests of that limit call Name::New
// directly.
Name N(std::string_view s) { return Name::MustNew(s); }

// Type and Class keep their defaults, A and INET, and Length stays 0 because the builder computes
// it.
ResourceHeader RH(std::string_view name, uint32_t ttl = 300) {
  ResourceHeader h;
  h.Name = N(name);
  h.TTL = ttl;
  return h;
}

// A record whose header names the type of its body.
Resource Rec(std::string_view name, ResourceBody body, uint32_t ttl = 300) {
  // Indexed by the variant's alternative, so the order must match ResourceBody. The last entry
  // only fills the slot of UnknownResource, whose type comes from the body instead.
  static constexpr Type kTypes[] = {Type::A,   Type::AAAA, Type::CNAME, Type::NS,  Type::PTR,
                                    Type::SOA, Type::SRV,  Type::TXT,   Type::OPT, Type::A};
  ResourceHeader h = RH(name, ttl);
  // The builder writes the body's type and header comparison includes Type, so a mismatch here
  // would make round trips fail. The body is read before it is moved from in the return.
  h.Type = body.index() == 9 ? std::get<UnknownResource>(body).Type : kTypes[body.index()];
  return {h, std::move(body)};
}

// One record of every type the codec knows, in all three record sections.
Message Sample() {
  Message m;
  // 0xbeef is the 48879 that the dnspython test looks for.
  m.Header.ID = 0xbeef;
  m.Header.Response = true;
  m.Header.Authoritative = true;
  m.Header.RecursionDesired = true;
  m.Header.RecursionAvailable = true;
  m.Header.RCode = RCode::NameError;
  m.Questions.push_back({N("www.example.com."), Type::A, Class::INET});
  m.Answers.push_back(Rec("www.example.com.", AResource{{192, 0, 2, 1}}));
  m.Answers.push_back(Rec("www.example.com.", AAAAResource{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  m.Answers.push_back(Rec("alias.example.com.", CNAMEResource{N("www.example.com.")}));
  m.Answers.push_back(Rec("example.com.", NSResource{N("ns1.example.com.")}));
  m.Answers.push_back(Rec("1.2.0.192.in-addr.arpa.", PTRResource{N("www.example.com.")}));
  // Covers both ends of a character string's length: an empty one and one of 255 bytes, the most a
  // single length byte can state.
  m.Answers.push_back(Rec("example.com.", TXTResource{{"v=spf1 -all", "", std::string(255, 'x')}}));
  m.Answers.push_back(Rec("_sip._tcp.example.com.", SRVResource{10, 20, 5060, N("sip.example.com.")}));
  m.Authorities.push_back(Rec("example.com.", SOAResource{N("ns1.example.com."), N("hostmaster.example.com."), 7, 10, 20, 30, 40}, 10));
  ResourceHeader opt;
  opt.SetEDNS0(1232, true);
  m.Additionals.push_back({opt, OPTResource{{Option{10, "cookie12"}}}});
  ResourceHeader mx = RH("example.com.");
  mx.Type = Type::MX;
  // MX has no struct of its own and travels as raw bytes: preference 10, then the root name. The
  // explicit size 3 is needed because the data starts with a zero byte, at which a plain C string
  // would end.
  m.Additionals.push_back({mx, UnknownResource{Type::MX, std::string("\x00\x0a\x00", 3)}});
  return m;
}

TEST(DNSMessage, RoundTripWithAndWithoutCompression) {
  const Message m = Sample();
  Result<std::vector<uint8_t>> plain = m.Pack(false);
  Result<std::vector<uint8_t>> packed = m.Pack(true);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_TRUE(packed.ok()) << packed.error().Message();
  EXPECT_LT(packed->size(), plain->size());
  for (const auto* wire : {&*plain, &*packed}) {
    Result<Message> back = Parse(*wire);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Header comparison leaves out Length, so the 0 in the sample matches the real lengths read
    // back, which also differ between the plain and the compressed form.
    EXPECT_EQ(*back, m);
  }
  // The second owner name is a pointer to the first, right after the
  // question: 12 header bytes, then "www.example.com." at offset 12.
  Parser p;
  ASSERT_TRUE(p.Start(*packed).ok());
  ASSERT_TRUE(p.SkipAllQuestions().ok());
  // The question's name takes 1+3 + 1+7 + 1+3 + 1 = 17 bytes and its type and class 4 more, so the
  // first answer starts at offset 33.
  const size_t first_answer = 12 + 17 + 4;
  EXPECT_EQ((*packed)[first_answer], 0xc0);
  EXPECT_EQ((*packed)[first_answer + 1], 12);
}

TEST(DNSMessage, DnspythonReadsWhatWeBuild) {
  Result<std::vector<uint8_t>> plain = Sample().Pack(false);
  Result<std::vector<uint8_t>> packed = Sample().Pack(true);
  ASSERT_TRUE(plain.ok() && packed.ok());
  std::string skip;
  auto lines = vdtest::DecodeWithDnspython({*plain, *packed}, &skip);
  // A null result means the outside decoder could not be used; the test is then skipped with the
  // reason it gave.
  if (!lines) GTEST_SKIP() << skip;
  ASSERT_EQ(lines->size(), 2u);
  // Each message yields one line, so equal lines show that an independent reader resolves our
  // pointers to the same names.
  EXPECT_EQ((*lines)[0], (*lines)[1]) << "compression changed what a peer reads";
  const std::string& t = (*lines)[0];
  // These are substrings, not whole lines: the TXT entry stops after a few of its 255 x's, which
  // is enough to show the quoting and the empty string.
  for (const char* want : {"id 48879", "rcode NXDOMAIN", "flags QR AA RD RA", "edns 0", "payload 1232",
                           "www.example.com. IN A", "www.example.com. 300 IN A 192.0.2.1",
                           "www.example.com. 300 IN AAAA 2001:db8::1", "alias.example.com. 300 IN CNAME www.example.com.",
                           "example.com. 300 IN NS ns1.example.com.",
                           "1.2.0.192.in-addr.arpa. 300 IN PTR www.example.com.",
                           "example.com. 300 IN TXT \"v=spf1 -all\" \"\" \"xxx",
                           "_sip._tcp.example.com. 300 IN SRV 10 20 5060 sip.example.com.",
                           "example.com. 10 IN SOA ns1.example.com. hostmaster.example.com. 7 10 20 30 40",
                           "example.com. 300 IN MX 10 ."}) {
    EXPECT_NE(t.find(want), std::string::npos) << "missing " << want << " in " << t;
  }
}

// Builds a header with ID 0x1234 and only RD set. Just the low byte of each count is written, so
// counts above 255 need the high byte patched in afterwards, as chain_of does.
std::vector<uint8_t> Header12(uint16_t qd, uint16_t an = 0) {
  return {0x12, 0x34, 0x01, 0x00, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DNSMessage, HostileNamesAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    // Points at the named error object itself, which Is then compares with the parser's result.
    const Error* want;
  };
  // Offset 12 is the first byte after the header, so {0xc0, 12} there names itself and {0xc0, 14}
  // points past itself. In the two-label loop the pointer sits at 14 and does go back, but to 12,
  // where its own name began, and must still count as a loop. The last case announces two
  // questions and supplies one, so reading the second name finds no bytes.
  const std::vector<Case> cases = {
      {"short header", {0x12, 0x34, 0x01}, &ErrShort},
      {"pointer to itself", Cat(Header12(1), {0xc0, 12, 0, 1, 0, 1}), &ErrPointerLoop},
      {"pointer forwards", Cat(Header12(1), {0xc0, 14, 0, 0, 1, 0, 1}), &ErrPointerLoop},
      {"pointer out of range", Cat(Header12(1), {0xc0, 0xff, 0, 1, 0, 1}), &ErrPointerRange},
      {"pointer cut short", Cat(Header12(1), {0xc0}), &ErrCalcLen},
      {"two-label loop", Cat(Header12(1), {1, 'a', 0xc0, 12, 0, 1, 0, 1}), &ErrPointerLoop},
      {"label past the end", Cat(Header12(1), {5, 'a', 'b'}), &ErrCalcLen},
      {"label holding a dot", Cat(Header12(1), {3, 'a', '.', 'b', 0, 0, 1, 0, 1}), &ErrLabelHasDot},
      {"reserved label type", Cat(Header12(1), {0x40, 0, 0, 1, 0, 1}), &ErrReservedLabel},
      {"question without type", Cat(Header12(1), {0, 0, 1}), &ErrShort},
      {"more questions than bytes", Cat(Header12(2), {0, 0, 1, 0, 1}), &ErrCalcLen},
  };
  for (const Case& c : cases) {
    Result<Message> m = Parse(c.msg);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(Is(m.error(), *c.want)) << c.name << ": " << m.error().Message();
  }

}

TEST(DNSMessage, NameLengthCountsWhatPointersPullIn) {
  // Question "a." at offset 12, then one A record whose owner is labels of
  // the given lengths followed by a pointer to "a.": the owner's text is
  // the labels plus "a.".
  auto owner_of = [](std::vector<size_t> labels) {
    std::vector<uint8_t> m = Header12(1, 1);
    m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});
    for (size_t n : labels) {
      m.push_back(static_cast<uint8_t>(n));
      m.insert(m.end(), n, 'b');
    }
    // The pointer ends the owner name; then come type A, class IN, TTL 5, body length 4 and the
    // address 1.2.3.4.
    m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4});
    return m;
  };
  // 64 * 3 + 60 + 2 = 254 bytes of text: the longest name.
  Result<Message> m = Parse(owner_of({63, 63, 63, 59}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Answers[0].Header.Name.size(), 254u);
  // One byte more makes 255 bytes of text, which is 256 on the wire with the root's zero byte,
  // over the limit of 255. The text still fits a Name, so only the length check can refuse it.
  m = Parse(owner_of({63, 63, 63, 60}));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrNameTooLong)) << m.error().Message();
}

TEST(DNSMessage, PointerChainsAreCapped) {
  // Question "a." at offset 12, then n A records, each owned by a pointer to
  // the previous owner (the first to the question's name): the last owner
  // follows n pointers to read "a.".
  auto chain_of = [](int n) {
    std::vector<uint8_t> m = Header12(1, static_cast<uint16_t>(n));
    // Header12 stored only the low byte of the answer count; byte 6 is its high byte. For 4000
    // (0x0fa0) that makes 0x0f here and 0xa0 in byte 7.
    m[6] = static_cast<uint8_t>(n >> 8);
    m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});
    size_t prev = 12;
    for (int i = 0; i < n; ++i) {
      const size_t here = m.size();
      // The shift binds tighter than the or, so this is 0xc0 | (prev >> 8). Records are 16 bytes
      // long and start at offset 19, so number 128 starts at 2051. With 4000 records, later
      // offsets outgrow the pointer's 14 bits, but parsing has already failed at number 128.
      m.insert(m.end(), {static_cast<uint8_t>(0xc0 | prev >> 8), static_cast<uint8_t>(prev), 0, 1, 0, 1, 0, 0, 0, 5,
                         0, 4, 1, 2, 3, 4});
      prev = here;
    }
    return m;
  };
  // 127 is the most labels a 255-byte name can have: 127 one-letter labels of 2 bytes each, plus
  // the root byte. A chain of that length must still be read.
  Result<Message> m = Parse(chain_of(127));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Answers.back().Header.Name.str(), "a.");
  for (int n : {128, 4000}) {
    m = Parse(chain_of(n));
    ASSERT_FALSE(m.ok()) << n;
    EXPECT_TRUE(Is(m.error(), ErrTooManyPointers)) << n << ": " << m.error().Message();
  }
}

TEST(DNSMessage, RecordBodiesMustFillTheirLength) {
  // Question "a." A IN, then one answer "a." with the given type and body.
  auto with_body = [](uint16_t type, std::vector<uint8_t> body) {
    std::vector<uint8_t> m = Header12(1, 1);
    m.insert(m.end(), {1, 'a', 0, 0, 1, 0, 1});
    // The length field is taken from the body's real size, so any mismatch a case shows comes from
    // inside the body.
    m.insert(m.end(), {0xc0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 5,
                       static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
  };
  // Each body is also the end of the message, yet the error must be ErrResourceLength and not one
  // about the message running out. The CNAME pointer uses 2 of its 3 bytes; the SRV body ends
  // after its three numbers; the SOA body has two root names and then one of five numbers; the OPT
  // option claims 8 bytes and has 1.
  const std::vector<Case> bad = {
      {"A of 3 bytes", with_body(1, {1, 2, 3})},
      {"AAAA of 4 bytes", with_body(28, {1, 2, 3, 4})},
      {"CNAME with a byte after the name", with_body(5, {0xc0, 12, 0})},
      {"TXT string past its body", with_body(16, {5, 'a'})},
      {"SRV without a target", with_body(33, {0, 1, 0, 2, 0, 3})},
      {"SOA missing its numbers", with_body(6, {0, 0, 0, 0, 0, 1})},
      {"OPT option past its body", with_body(41, {0, 10, 0, 8, 1})},
  };
  for (const Case& c : bad) {
    Result<Message> m = Parse(c.msg);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_TRUE(Is(m.error(), ErrResourceLength)) << c.name << ": " << m.error().Message();
  }
  // A length that runs past the message.
  std::vector<uint8_t> over = with_body(1, {1, 2, 3, 4});
  // The length still says 4 while 3 bytes remain, so here it is the message that is too short and
  // the expected error differs from the cases above.
  over.resize(over.size() - 1);
  Result<Message> m = Parse(over);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrCalcLen));
  // A body of a type we do not know is kept as it stands.
  m = Parse(with_body(99, {9, 8, 7}));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->Answers.size(), 1u);
  // No byte of this body is zero, so the literal needs no explicit size, unlike the MX data in
  // Sample.
  EXPECT_EQ(std::get<UnknownResource>(m->Answers[0].Body).Data, std::string("\x09\x08\x07"));
}

TEST(DNSMessage, BuilderNameErrors) {
  EXPECT_TRUE(Is(Name::New(std::string(256, 'a')).error(), ErrCalcLen));
  EXPECT_EQ(ErrCalcLen.Message(), "insufficient data for calculated length type");
  struct Case {
    std::string name;
    const Error* want;
  };
  std::string long255;
  // Three labels of 63 make 192 bytes with their dots; 62 b's and a dot bring it to 255. Every
  // label is legal and the text fits a Name, so the total length is the only thing wrong when it
  // is packed.
  for (int i = 0; i < 3; ++i) long255 += std::string(63, 'a') + ".";
  long255 += std::string(254 - long255.size(), 'b');
  long255 += ".";
  ASSERT_EQ(long255.size(), 255u);
  const std::vector<Case> cases = {
      {"", &ErrNonCanonicalName},
      {"example.com", &ErrNonCanonicalName},
      {long255, &ErrNameTooLong},
      {"a..b.", &ErrEmptyLabel},
      {".a.", &ErrEmptyLabel},
      {std::string(64, 'x') + ".", &ErrLabelTooLong},
  };
  for (const Case& c : cases) {
    Builder b({}, Header{});
    ASSERT_TRUE(b.StartAnswers().ok());
    // The owner "a." is valid, so the error has to come from the name inside the body, after the
    // record header was already written.
    Error e = b.AddPTR(RH("a."), PTRResource{N(c.name)});
    EXPECT_TRUE(Is(e, *c.want)) << c.name << ": " << e.Message();
    // The builder stays failed.
    EXPECT_TRUE(Is(b.Finish().error(), *c.want));
  }
  EXPECT_EQ(ErrNameTooLong.Message(), "name too long");
  EXPECT_EQ(ErrNonCanonicalName.Message(), "name is not in canonical format (it must end with a .)");
}

TEST(DNSMessage, BuilderSectionOrder) {
  Question q{N("a."), Type::A, Class::INET};
  {
    Builder b({}, Header{});
    EXPECT_TRUE(Is(b.AddQuestion(q), ErrNotStarted));
  }
  {
    Builder b({}, Header{});
    ASSERT_TRUE(b.StartAnswers().ok());
    EXPECT_TRUE(Is(b.AddQuestion(q), ErrSectionDone));
  }
  {
    Builder b({}, Header{});
    // Sections may be skipped on the way forward: authorities can start without answers, which
    // closes the answers for good.
    ASSERT_TRUE(b.StartAuthorities().ok());
    EXPECT_TRUE(Is(b.StartAnswers(), ErrSectionDone));
  }
  {
    // An empty message: the header alone, every count 0.
    Header h;
    h.ID = 7;
    // The two bytes already in the buffer must come back untouched in front of the 12-byte header,
    // as a length prefix would.
    Builder b({0xaa, 0xbb}, h);
    Result<std::vector<uint8_t>> m = b.Finish();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, (std::vector<uint8_t>{0xaa, 0xbb, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Finish gives the buffer away, so a second call must report an error instead of returning
    // another message.
    EXPECT_TRUE(Is(b.Finish().error(), ErrSectionDone));
  }
}

TEST(DNSMessage, HeaderBits) {
  // Every flag on its own bit, opcode and rcode in their nibbles.
  Header h;
  h.Response = true;
  h.OpCode = 2;
  h.Authoritative = true;
  h.Truncated = true;
  h.RecursionDesired = true;
  h.RecursionAvailable = true;
  h.AuthenticData = true;
  h.CheckingDisabled = true;
  h.RCode = RCode::Refused;
  // QR 0x8000, opcode 2 as 0x1000, AA, TC and RD as 0x0700, RA 0x0080, AD and CD as 0x0030, and
  // rcode 5 add up to 0x97b5.
  EXPECT_EQ(h.Bits(), 0x97b5);
  EXPECT_EQ(Header::FromWire(1, 0x97b5), (Header{1, true, 2, true, true, true, true, true, true, RCode::Refused}));
  // The Z bit is dropped.
  EXPECT_EQ(Header::FromWire(0, 0x0040).Bits(), 0);
  EXPECT_EQ(Sprintf("%v %v %v", Type::AAAA, RCode::NameError, static_cast<Type>(99)), "TypeAAAA RCodeNameError 99");
}

TEST(DNSMessage, ParserReadsInOrderAndResets) {
  // Parser reads the bytes in place, so wire has to outlive p.
  Result<std::vector<uint8_t>> wire = Sample().Pack(true);
  ASSERT_TRUE(wire.ok());
  Parser p;
  ASSERT_TRUE(p.Start(*wire).ok());
  // Jumping to the additionals skips questions, answers and authorities.
  Result<ResourceHeader> h = p.NextHeader(Section::Additionals);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->Type, Type::OPT);
  // For OPT the class field carries the UDP payload size set in Sample.
  EXPECT_EQ(static_cast<uint16_t>(h->Class), 1232);
  EXPECT_TRUE(Is(p.NextQuestion().error(), ErrSectionDone));
  EXPECT_TRUE(Is(p.NextHeader(Section::Answers).error(), ErrSectionDone));
  // The two refused calls above must not disturb the pending record: the body of the OPT header
  // read earlier is still available.
  Result<OPTResource> opt = p.OPTResource();
  ASSERT_TRUE(opt.ok());
  EXPECT_EQ(opt->Options.size(), 1u);
  // Reading a body uses it up; another read needs a new header first.
  EXPECT_TRUE(Is(p.OPTResource().error(), ErrNotResource));
  p.Reset();
  // After Reset the parser holds no message, so the answer changes from ErrSectionDone to
  // ErrNotStarted until Start is called again.
  EXPECT_TRUE(Is(p.NextQuestion().error(), ErrNotStarted));
}

}  // namespace
}  // namespace vd::platform::dnsmessage
