/*
 * Checks the helpers that adapt a bind for the device, using two fakes that open no socket.
 * FakeBind offers both optional interfaces and PlainBind neither, so passing one or the other
 * picks the branch that NamesOf and SendToOf take. The fakes record what reached them, and the
 * tests read that record after the call. Name shortening and the outcome of a send are checked on
 * values built in place, without a bind.
 */
#include "wireguard/conn/conn.h"

#include <gtest/gtest.h>

#include "platform/net/errors.h"

namespace vd::conn {
namespace {

// Both bases derive virtually from Bind, so there is a single Bind inside: one override of each
// method serves both, and passing the object as Bind& is unambiguous.
class FakeBind : public NamedBind, public MultiSocketBind {
 public:
  int BatchSize() override { return 1; }
  Error Close() override { return {}; }
  platform::Result<OpenResult> Open(uint16_t) override { return OpenResult{}; }
  platform::Result<EndpointPtr> ParseEndpoint(const std::string&) override { return platform::NewError("no"); }
  Error Send(Buffers, const EndpointPtr&, int) override {
    last = "send";
    return {};
  }
  Error SendTo(uint32_t flow, Buffers, const EndpointPtr&, int) override {
    last = "sendto " + std::to_string(flow);
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }
  std::vector<std::string> ReceiveNames() override { return names; }
  std::vector<std::string> names;
  std::string last;
};

class PlainBind : public Bind {
 public:
  int BatchSize() override { return 1; }
  Error Close() override { return {}; }
  platform::Result<OpenResult> Open(uint16_t) override { return OpenResult{}; }
  platform::Result<EndpointPtr> ParseEndpoint(const std::string&) override { return platform::NewError("no"); }
  Error Send(Buffers, const EndpointPtr&, int offset) override {
    last_offset = offset;
    return {};
  }
  Error SetMark(uint32_t) override { return {}; }
  // Starts at a value no test passes, so reading 8 later proves that Send ran.
  int last_offset = -1;
};

TEST(ReceiveFunc, PrettyName) {
  struct Case {
    const char* name;
    const char* want;
  };
  // The closure part has to go before the ending is judged: the second name ends in "#1}", and its
  // argument list holds a "::" of its own, yet it must give "v6".
  const Case cases[] = {
      {"vd::vdtest::UDPBind::receiveIPv4", "v4"},
      {"vd::vdtest::UDPBind::receiveIPv6::{lambda(std::span<unsigned char>)#1}", "v6"},
      {"vd::wgengine::rozivodod::Conn::receiveDERP", "receiveDERP"},
      {"vd::vdtest::MemoryBind::receive::{lambda()#2}", "receive"},
      {"conn.(*StdNetBind).receiveIP.func1.func2", "receiveIP"},
      {"receive", "receive"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrettyName(ReceiveFunc{nullptr, c.name}), c.want) << c.name;
  std::string anon = PrettyName(ReceiveFunc{nullptr, ""});
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the address itself open.
  EXPECT_EQ(anon.rfind("0x", 0), 0u) << anon;
}

TEST(Bind, NamesOf) {
  FakeBind b;
  std::vector<ReceiveFunc> fns = {{nullptr, "x::receiveIPv4"}, {nullptr, "x::receiveIPv6"}, {nullptr, "x::relay"}};
  b.names = {"a", "b", "c"};
  EXPECT_EQ(NamesOf(b, fns), (std::vector<std::string>{"a", "b", "c"}));
  b.names = {"a", "b"};  // fewer names than functions: the index form for all
  EXPECT_EQ(NamesOf(b, fns), (std::vector<std::string>{"0/v4", "1/v6", "2/relay"}));
  PlainBind plain;
  EXPECT_EQ(NamesOf(plain, fns)[2], "2/relay");
}

TEST(Bind, SendToOf) {
  FakeBind multi;
  // An empty Error converts to false, so ASSERT_FALSE means the send succeeded.
  ASSERT_FALSE(SendToOf(multi)(42, {}, nullptr, 8));
  EXPECT_EQ(multi.last, "sendto 42");
  PlainBind plain;
  ASSERT_FALSE(SendToOf(plain)(42, {}, nullptr, 8));
  EXPECT_EQ(plain.last_offset, 8);
}

TEST(ErrUDPGSODisabled, CountsAsItsRetry) {
  std::string note;
  Error ok = NewErrUDPGSODisabled("127.0.0.1:5", {});
  EXPECT_EQ(ok.Message(), "disabled UDP GSO on 127.0.0.1:5, NIC(s) may not support checksum offload");
  // The error passed in is itself set; only its empty retry makes the outcome a success.
  EXPECT_FALSE(SendOutcome(ok, &note)) << "a successful retry is a successful send";
  EXPECT_EQ(note, ok.Message());

  Error inner = platform::NewError("sendmmsg: no buffer space available");
  Error failed = NewErrUDPGSODisabled("[::]:5", inner);
  EXPECT_TRUE(platform::Is(failed, inner)) << "unwraps to its retry error";
  EXPECT_EQ(SendOutcome(failed, &note), inner);
  // Wrapped inside another error, too.
  EXPECT_EQ(SendOutcome(platform::WrapError("send: x", {failed}), &note), inner);

  // The calls above left text in note; clearing it shows that an ordinary error writes none.
  note.clear();
  EXPECT_EQ(SendOutcome(inner, &note), inner);
  EXPECT_TRUE(note.empty());
}

}  // namespace
}  // namespace vd::conn
