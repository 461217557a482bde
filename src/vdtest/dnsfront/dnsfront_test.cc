// The front end's UDP side: bursts from many senders, spread over its
// sockets and answered in batches, each answer going back to the sender
// that asked, with the bytes Query gives.
#include "vdtest/dnsfront/dnsfront.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/dnsmessage/builder.h"
#include "platform/net/dial.h"
#include "vdtest/nodedialer/nodedialer.h"

namespace vd::vdtest {
namespace {

namespace dm = platform::dnsmessage;
using platform::net::MustParseAddr;

std::vector<uint8_t> Query(std::string_view name, uint16_t id) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}));
  return *b.Finish();
}

TEST(DNSFrontEnd, EverySenderGetsItsOwnAnswers) {
  dns::Register();
  auto bus = eventbus::New();
  health::Tracker tracker = health::NewTracker(bus);
  auto m = dns::Manager::New(logger::DiscardLogf(), std::make_shared<dns::noopManager>(), tracker,
                             StaticNodeDialer(), nullptr, nullptr, bus, "windows");
  dns::Config c;
  for (int i = 0; i < 100; ++i) {
    c.Hosts[dns::FQDN("peer" + std::to_string(i) + ".example.")] = {
        MustParseAddr("100.64.0." + std::to_string(i))};
  }
  c.Routes[dns::FQDN("example.")] = {};
  ASSERT_FALSE(m->Set(c));
  auto front = DNSFrontEnd::Start(m, 3);
  ASSERT_TRUE(front.ok()) << front.error().Message();
  const platform::net::AddrPort to(MustParseAddr("127.0.0.1"), (*front)->Port());

  // Each sender's burst: names of the network, one missing under the local
  // domain, one that is forwarded (no upstream: SERVFAIL) and a datagram
  // that is no DNS message (FORMERR, ID 0).
  constexpr int kSenders = 16;
  struct Sender {
    std::unique_ptr<platform::net::PacketConn> sock;
    std::map<uint16_t, std::vector<uint8_t>> want;  // by ID
  };
  std::vector<Sender> senders(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    auto sock = platform::net::ListenPacket("udp4", "127.0.0.1:0");
    ASSERT_TRUE(sock.ok()) << sock.error().Message();
    senders[s].sock = std::move(*sock);
    std::vector<std::vector<uint8_t>> burst;
    for (uint16_t k = 1; k <= 10; ++k) {
      burst.push_back(Query("peer" + std::to_string((s * 10 + k) % 100) + ".example.", k));
    }
    burst.push_back(Query("missing.example.", 11));
    burst.push_back(Query("www.elsewhere.test.", 12));
    burst.push_back({1, 2, 3});
    for (const auto& q : burst) {
      auto a = m->Query(platform::Background(), q, "udp", {});
      ASSERT_TRUE(a.ok()) << a.error().Message();
      senders[s].want[static_cast<uint16_t>((*a)[0] << 8 | (*a)[1])] = *a;
      ASSERT_FALSE(senders[s].sock->WriteTo(q, to).err);
    }
  }
  for (int s = 0; s < kSenders; ++s) {
    SCOPED_TRACE("sender " + std::to_string(s));
    std::map<uint16_t, std::vector<uint8_t>> got;
    while (got.size() < senders[s].want.size()) {
      ASSERT_FALSE(senders[s].sock->SetReadDeadline(platform::Time::Now().Add(10 * platform::Second)));
      std::array<uint8_t, 1024> buf;
      auto r = senders[s].sock->ReadFrom(buf);
      ASSERT_TRUE(r.ok()) << r.error().Message() << " with " << got.size() << " answers";
      EXPECT_EQ(r->addr, to);
      ASSERT_GE(r->n, 2u);
      got[static_cast<uint16_t>(buf[0] << 8 | buf[1])].assign(buf.begin(), buf.begin() + r->n);
    }
    EXPECT_EQ(got, senders[s].want);
  }
  (*front)->Close();
  (void)m->Down();  // nothing to report at the end of a test
  bus->Close();
}

}  // namespace
}  // namespace vd::vdtest
