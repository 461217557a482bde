// The hooks of engine, stack and backend: where each runs on the packet
// path, what its verdict does, and that each slot takes one hook.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "net/packet/header.h"
#include "net/vdtun/wrapper.h"
#include "net/vdtun/wrapper_testing.h"

namespace vd::vdtun {
namespace {

using filter::Response;
using namespace testing;  // NOLINT: the fixtures of this package's tests

std::vector<uint8_t> EchoReply4(Addr src, Addr dst) {
  packet::ICMP4Header h;
  h.IP4Header = packet::IP4Header(ipproto::ICMPv4, 0x1234, src, dst);
  h.Type = packet::ICMP4Type::EchoReply;
  const uint8_t payload[] = {0, 42, 0, 1};  // identifier, sequence
  return packet::Generate(h, payload);
}

// Installs a hook in every slot; each records its name in calls and lets
// the packet on unless it is the dropper, which answers verdict (the echo
// callback: consumes the reply).
void InstallRecordingHooks(Wrapper& w, std::vector<std::string>& calls, const std::string& dropper,
                           Response verdict) {
  // The hooks outlive this call, so dropper and verdict are copied into them. The list is held by
  // reference and must exist for as long as packets pass through w.
  auto answer = [&calls, dropper, verdict](const char* name) {
    calls.push_back(name);
    return dropper == name ? verdict : Response::Accept;
  };
  auto filter_hook = [answer](const char* name) {
    return [answer, name](packet::Parsed&, Wrapper&) { return answer(name); };
  };
  auto gro_hook = [answer](const char* name) {
    // These slots also carry a batch, which the hook hands back unchanged next to its verdict.
    return [answer, name](packet::Parsed&, Wrapper&, StackBatch* b) { return std::pair(answer(name), b); };
  };
  w.SetPreFilterPacketInboundFromWireGuard(filter_hook("pre_in"));
  w.SetPostFilterPacketInboundFromWireGuard(gro_hook("post_in"));
  w.SetPreFilterPacketOutboundToWireGuardNetstackIntercept(gro_hook("pre_out_netstack"));
  w.SetPreFilterPacketOutboundToWireGuardEngineIntercept(filter_hook("pre_out_engine"));
  w.SetPostFilterPacketOutboundToWireGuard(filter_hook("post_out"));
  w.SetOnVDMPPongReceived([&calls](const packet::VDMPPongReply&) { calls.push_back("pong"); });
  // This callback answers with a bool, not a Response: true consumes the reply. The verdict
  // argument plays no part, which is why the echo case below passes Accept and still expects no
  // delivery.
  w.SetOnICMPEchoResponseReceived([&calls, dropper](const packet::Parsed&) {
    calls.push_back("echo");
    return dropper == "echo";
  });
  // Answers that there is no such port, so a packet the filter refused stays refused.
  w.SetPeerAPIPort([&calls](const Addr&) {
    calls.push_back("peerapi");
    return std::pair<uint16_t, bool>(0, false);
  });
}

// The expected lists show the order. Inbound, the pong and echo callbacks come before pre_in, the
// filter sits between pre_in and post_in, and peerapi is asked in the one case where the filter
// refuses. Outbound, the stack's intercept runs before the engine's, and post_out comes last. A
// hook that drops is still recorded, but none after it.
TEST(WrapperHooks, EachRunsInItsPlaceAndADropEndsTheStep) {
  struct Case {
    std::string name;
    bool inbound;  // from a peer; else read from the local device
    std::vector<uint8_t> pkt;
    std::string dropper;
    Response verdict;
    std::vector<std::string> calls;
    bool delivered;
  };
  const std::vector<uint8_t> syn22 = SYN(kPeer4, kSelf4, 22);
  const std::vector<uint8_t> out = SYN(kSelf4, kPeer4, 1);
  const std::vector<Case> cases = {
      {"inbound, all accept", true, syn22, "", Response::Accept, {"pre_in", "post_in"}, true},
      {"inbound, pre-filter drops", true, syn22, "pre_in", Response::Drop, {"pre_in"}, false},
      {"inbound, post-filter consumes", true, syn22, "post_in", Response::DropSilently, {"pre_in", "post_in"}, false},
      {"inbound, the filter refuses", true, SYN(kPeer4, kSelf4, 80), "", Response::Accept, {"pre_in", "peerapi"},
       false},
      {"inbound, echo reply consumed", true, EchoReply4(kPeer4, kSelf4), "echo", Response::Accept, {"echo"}, false},
      {"inbound, pong goes on", true, VDMP(kPeer4, kSelf4, {'o', 1, 2, 3, 4, 5, 6, 7, 8}), "", Response::Accept,
       {"pong", "pre_in", "post_in"}, true},
      {"outbound, all accept", false, out, "", Response::Accept, {"pre_out_netstack", "pre_out_engine", "post_out"},
       true},
      {"outbound, stack intercept consumes", false, out, "pre_out_netstack", Response::DropSilently,
       {"pre_out_netstack"}, false},
      {"outbound, engine intercept drops", false, out, "pre_out_engine", Response::Drop,
       {"pre_out_netstack", "pre_out_engine"}, false},
      {"outbound, post-filter drops", false, out, "post_out", Response::Drop,
       {"pre_out_netstack", "pre_out_engine", "post_out"}, false},
  };
  for (const Case& c : cases) {
    // A new wrapper for each case, because a slot that is already set cannot be set again.
    WrapperFixture f;
    f.w->Start();
    f.w->SetFilter(Port22Filter());
    std::vector<std::string> calls;
    InstallRecordingHooks(*f.w, calls, c.dropper, c.verdict);
    int delivered = 0;
    if (c.inbound) {
      delivered = f.Write(c.pkt).n;
      // The count that the write returns must agree with what reached the device, so a dropped
      // packet shows up in neither.
      EXPECT_EQ(f.dev->Written().size(), static_cast<size_t>(delivered)) << c.name;
    } else {
      // Outbound packets enter through the device and come out of Read. One packet is queued, so n
      // is 1 or, when a hook drops it, 0: Read has to return then and not wait for another packet.
      f.dev->Queue(c.pkt);
      std::vector<uint8_t> buf(65536);
      tun::ReadPacket slots[8];
      delivered = f.w->Read(buf, slots).n;
    }
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(delivered, c.delivered ? 1 : 0) << c.name;
  }
}

// The stack's steering over the engine's echo responder: the replaced hook
// no longer runs; with no responder the slot is simply filled.
TEST(WrapperHooks, ReplacingTheInboundSlotSilencesTheHookBefore) {
  WrapperFixture f;
  f.w->Start();
  f.w->SetFilter(Port22Filter());
  int engine = 0, stack = 0;
  f.w->SetPostFilterPacketInboundFromWireGuard([&](packet::Parsed&, Wrapper&, StackBatch* b) {
    ++engine;
    return std::pair(Response::Accept, b);
  });
  EXPECT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
  EXPECT_EQ(engine, 1);

  f.w->ReplacePostFilterPacketInboundFromWireGuard([&](packet::Parsed&, Wrapper&, StackBatch* b) {
    ++stack;
    return std::pair(Response::DropSilently, b);
  });
  // The new hook's DropSilently decides alone: nothing is written, and engine stays at 1 because
  // the replaced hook is not chained behind the new one.
  EXPECT_EQ(f.Write(SYN(kPeer4, kSelf4, 22)).n, 0);
  EXPECT_EQ(engine, 1);
  EXPECT_EQ(stack, 1);

  WrapperFixture empty;
  // This wrapper is never started and had no hook in the slot; the replacement works all the same.
  // The counter runs on from the first wrapper, so one more call makes 2.
  empty.w->SetFilter(Port22Filter());
  empty.w->ReplacePostFilterPacketInboundFromWireGuard([&](packet::Parsed&, Wrapper&, StackBatch* b) {
    ++stack;
    return std::pair(Response::Accept, b);
  });
  EXPECT_EQ(empty.Write(SYN(kPeer4, kSelf4, 22)).n, 1);
  EXPECT_EQ(stack, 2);
}

// Sets one slot with a hook that accepts everything, or with an empty
// function.
using SlotSetter = std::function<void(Wrapper&, bool empty)>;
template <class F, class H>
SlotSetter Setter(void (Wrapper::*set)(F), H hook) {
  // F is deduced from the setter's parameter, so one helper serves slots with different
  // signatures. F() is that type without a target, the empty function.
  return [set, hook](Wrapper& w, bool empty) { (w.*set)(empty ? F() : F(hook)); };
}

TEST(WrapperHooksDeathTest, ASlotTakesOneHook) {
  // This style runs the test binary anew for each death check instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto accept = [](packet::Parsed&, Wrapper&) { return Response::Accept; };
  const auto accept_gro = [](packet::Parsed&, Wrapper&, StackBatch* b) { return std::pair(Response::Accept, b); };
  const struct {
    // Also part of the expected message, so it must match the name that the wrapper prints.
    std::string name;
    SlotSetter set;
  } slots[] = {
      {"PreFilterPacketInboundFromWireGuard", Setter(&Wrapper::SetPreFilterPacketInboundFromWireGuard, accept)},
      {"PostFilterPacketInboundFromWireGuard", Setter(&Wrapper::SetPostFilterPacketInboundFromWireGuard, accept_gro)},
      {"PreFilterPacketOutboundToWireGuardNetstackIntercept",
       Setter(&Wrapper::SetPreFilterPacketOutboundToWireGuardNetstackIntercept, accept_gro)},
      {"PreFilterPacketOutboundToWireGuardEngineIntercept",
       Setter(&Wrapper::SetPreFilterPacketOutboundToWireGuardEngineIntercept, accept)},
      {"PostFilterPacketOutboundToWireGuard", Setter(&Wrapper::SetPostFilterPacketOutboundToWireGuard, accept)},
      {"OnVDMPPongReceived", Setter(&Wrapper::SetOnVDMPPongReceived, [](const packet::VDMPPongReply&) {})},
      {"OnICMPEchoResponseReceived",
       Setter(&Wrapper::SetOnICMPEchoResponseReceived, [](const packet::Parsed&) { return false; })},
      {"PeerAPIPort",
       Setter(&Wrapper::SetPeerAPIPort, [](const Addr&) { return std::pair<uint16_t, bool>(0, false); })},
  };
  for (const auto& s : slots) {
    WrapperFixture f;
    s.set(*f.w, false);
    // The dying call runs in a child process, so the wrapper here keeps its first hook and can be
    // used for the next check.
    EXPECT_DEATH(s.set(*f.w, false), "vdtun: " + s.name + " already set") << s.name;
    // The slot is already filled, yet the message must be the one about the empty function: that
    // check comes before the one for a taken slot.
    EXPECT_DEATH(s.set(*f.w, true), "vdtun: " + s.name + " set to an empty function") << s.name;
  }

  // The inbound slot is taken over once, and is then final.
  const SlotSetter set_post_in = slots[1].set;
  const SlotSetter replace_post_in = Setter(&Wrapper::ReplacePostFilterPacketInboundFromWireGuard, accept_gro);
  WrapperFixture f;
  set_post_in(*f.w, false);
  replace_post_in(*f.w, false);
  EXPECT_DEATH(replace_post_in(*f.w, false), "vdtun: PostFilterPacketInboundFromWireGuard already replaced");
  // A replaced slot still counts as set, so the plain setter cannot take it back.
  EXPECT_DEATH(set_post_in(*f.w, false), "vdtun: PostFilterPacketInboundFromWireGuard already set");
  WrapperFixture g;
  // Nothing was set on this wrapper, so the refusal is due to the empty function alone.
  EXPECT_DEATH(replace_post_in(*g.w, true),
               "vdtun: PostFilterPacketInboundFromWireGuard replaced by an empty function");
}

}  // namespace
}  // namespace vd::vdtun
