// The relay's STUN service: which datagrams it answers and with what, read
// by the node's own STUN codec and by a STUN client of another make.
#include "vdtest/testderp/stun.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "net/stun/stun.h"
#include "platform/net/dial.h"
#include "vdtest/testderp/server.h"
#include "vdtest/tools/tools.h"

namespace vd::testderp {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return b;
}

// A message of no attributes: the header alone.
Bytes Header(uint16_t type, const stun::TxID& tx) {
  Bytes b(stun::kHeaderSize);
  b[0] = static_cast<uint8_t>(type >> 8);
  b[1] = static_cast<uint8_t>(type);
  const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(std::begin(cookie), std::end(cookie), b.begin() + 4);
  std::copy(tx.begin(), tx.end(), b.begin() + 8);
  return b;
}

stun::TxID Tx(uint8_t n) {
  stun::TxID tx{};
  tx.fill(n);
  return tx;
}

// A relay over plain HTTP, with or without STUN.
Options Plain(bool stun) {
  Options o;
  o.tls = false;
  o.stun = stun;
  return o;
}

// The relay's map names the STUN port it answers on; without STUN the
// node keeps the default port.
TEST(RelaySTUN, TheMapNamesThePort) {
  Server with(Plain(true));
  ASSERT_FALSE(with.Start());
  ASSERT_NE(with.STUNPort(), 0);
  EXPECT_EQ(with.DERPMap(900, false).Regions.at(900)->Nodes[0]->STUNPort, with.STUNPort());
  Server without(Plain(false));
  ASSERT_FALSE(without.Start());
  EXPECT_EQ(without.STUNPort(), 0);
  EXPECT_EQ(without.DERPMap(900, false).Regions.at(900)->Nodes[0]->STUNPort, 0);
}

// Each datagram is followed by a request that is always answered: when the
// datagram gets no answer, the first answer back is the follower's.
TEST(RelaySTUN, AnswersBindingRequestsOfAnyClient) {
  Server relay(Plain(true));
  ASSERT_FALSE(relay.Start());
  auto sock = net::ListenPacket("udp4", "127.0.0.1:0");
  ASSERT_TRUE(sock.ok()) << sock.error().Message();
  const net::AddrPort me = (*sock)->LocalAddr().IPPort();
  const net::AddrPort to(net::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(relay.STUNPort()));

  // RFC 5769's sample request (section 2.1), of another client software.
  const Bytes foreign = FromHex(
      "000100582112a442b7e7a701bc34d686fa87dfae"
      "802200105354554e207465737420636c69656e74"
      "002400046e0001ff"
      "80290008932ff9b151263b36"
      "000600096576746a3a68367659202020"
      "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
      "80280004e57a3bcf");
  const stun::TxID foreign_tx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  const stun::RequestBytes ours = stun::Request(Tx(1));
  Bytes bogus = foreign;
  bogus.back() ^= 1;
  struct Case {
    const char* name;
    Bytes msg;
    bool answered;
    stun::TxID tx;
  } cases[] = {
      {"the node's own request", Bytes(ours.begin(), ours.end()), true, Tx(1)},
      {"another client's request", foreign, true, foreign_tx},
      {"a request without attributes", Header(stun::kBindingRequest, Tx(2)), true, Tx(2)},
      {"a binding response", Header(stun::kBindingSuccess, Tx(3)), false, {}},
      {"a bogus fingerprint", bogus, false, {}},
      {"not STUN", Bytes{'h', 'e', 'l', 'l', 'o'}, false, {}},
  };
  uint8_t follower = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stun::RequestBytes next = stun::Request(Tx(++follower));
    ASSERT_FALSE((*sock)->WriteTo(c.msg, to).err);
    ASSERT_FALSE((*sock)->WriteTo(next, to).err);
    std::vector<stun::TxID> want;
    if (c.answered) want.push_back(c.tx);
    want.push_back(Tx(follower));
    for (const stun::TxID& tx : want) {
      ASSERT_FALSE((*sock)->SetReadDeadline(platform::Time::Now().Add(10 * platform::Second)));
      std::array<uint8_t, 512> buf;
      auto r = (*sock)->ReadFrom(buf);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->addr, to);
      const stun::Response resp = stun::ParseResponse(std::span<const uint8_t>(buf.data(), r->n));
      ASSERT_FALSE(resp.err) << resp.err.Message();
      EXPECT_EQ(resp.tx, tx);
      EXPECT_EQ(resp.addr, me);
    }
  }
  EXPECT_EQ(relay.STUNAnswered(), 9u);
}

// A STUN client of another make (coturn's) reads the relay's answer and
// prints the address it saw.
TEST(RelaySTUN, AnotherClientReadsItsReflexiveAddress) {
  const std::string tool = vdtest::FindTool("turnutils_stunclient");
  if (tool.empty()) GTEST_SKIP() << "turnutils_stunclient (coturn) is not installed";
  Server relay(Plain(true));
  ASSERT_FALSE(relay.Start());
  // Without an answer the client waits on: the time-out fails the test.
  const vdtest::ToolResult r =
      vdtest::RunTool({tool, "-p", std::to_string(relay.STUNPort()), "127.0.0.1"}, "", 30 * platform::Second);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(UDP reflexive addr: 127\.0\.0\.1:[1-9][0-9]*)"))) << r.out;
  EXPECT_GE(relay.STUNAnswered(), 1u);
}

}  // namespace
}  // namespace vd::testderp
