// The gateway probe against the NAT-PMP/PCP fixture and the UPnP responder,
// on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "net/portmapper/portmapper.h"
#include "net/portmapper/testing.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::portmapper {
namespace {

using platform::Millisecond;
using platform::Minute;
using platform::Second;
using vdtest::MetricValue;
using vdtest::PxPGateway;
using vdtest::WaitUntil;

// Counter values now, to compare with later.
std::map<std::string, int64_t> Counters(const std::vector<std::string>& names) {
  // The counters belong to the process and keep their values from one test to the next, so tests
  // compare differences between two snapshots and not absolute values.
  std::map<std::string, int64_t> m;
  for (const auto& n : names) m[n] = MetricValue(n);
  return m;
}

// A case checks this whole list, so a counter that a case doesn't mention must stay still. A name
// used in a case but absent here would go unchecked; add new counters here first.
const std::vector<std::string> kCounters = {
    "portmap_pxp_response",          "portmap_pcp_sent",
    "portmap_pcp_ok",                "portmap_pcp_not_authorized",
    "portmap_pcp_address_mismatch",  "portmap_pcp_unhandled_response_code",
    "portmap_pmp_sent",              "portmap_pmp_ok",
    "portmap_pmp_unhandled_opcode",  "portmap_pmp_unhandled_response_code",
    "portmap_pmp_not_authorized",    "portmap_pmp_network_failure",
    "portmap_pmp_out_of_resources",  "portmap_upnp_sent",
    "portmap_upnp_response",         "portmap_upnp_response_alternate_port",
    "portmap_upnp_ok",               "portmap_upnp_parse_err",
    "portmap_upnp_updated_meta",
};

// One scripted probe and what must be visible after it: the flags, the counter changes, a log line
// and the requests the gateway saw.
struct ProbeCase {
  const char* name;
  // Scripts the fixtures (and may run earlier probes).
  std::function<void(harness&, Client&)> setup;
  // Counts datagrams that raise portmap_pxp_response. One from an address other than the gateway's
  // raises nothing, so that case has 0 here although replies are sent.
  int pxpReplies;   // datagrams from port 5351 the probe must read
  // Counts replies that mention the gateway device type. The probe drops others before any counter
  // moves, so they stand as 0.
  int upnpReplies;  // discovery replies it must read
  ProbeResult want;
  // A counter left out of this map is expected to change by 0.
  std::map<std::string, int64_t> counted;  // counters that change, by how much
  std::string logged;                      // a line it logs (empty: none asked)
  // The difference over the tested probe; requests sent by a probe inside setup are subtracted.
  int announces;                           // ANNOUNCE requests this probe sends
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probes : public ::testing::TestWithParam<ProbeCase> {};

// The order matters: setup may run probes of its own, so the log is emptied and the counts and the
// start time are taken after it. What is compared below then belongs to the one probe under test.
TEST_P(Probes, Case) {
  const ProbeCase& tc = GetParam();
  harness h;
  // The client exists before setup runs, because some cases use it for an earlier probe whose
  // memory the tested probe must find.
  auto c = h.newClient();
  tc.setup(h, *c);
  const int announcesBefore = h.gw.Count(PxPGateway::kPCPAnnounce);
  (void)h.log.Take();
  const auto before = Counters(kCounters);
  const platform::Time started = h.clock->Now();
  // A probe that knows UPnP already sends no search.
  const bool searches = !(tc.upnpReplies == 0 && tc.want.UPnP);
  auto [res, err] = h.probe(*c, tc.pxpReplies, tc.upnpReplies, searches);
  // A gateway that answers nothing is no error: when the 250 ms deadline passes, the probe returns
  // success with whatever flags it has.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(res, tc.want) << "PCP " << res.PCP << " PMP " << res.PMP << " UPnP " << res.UPnP;
  // Walks the full counter list and not just the expected entries, so an unexpected increment
  // fails the case too.
  for (const auto& [name, v] : Counters(kCounters)) {
    const int64_t want = tc.counted.contains(name) ? tc.counted.at(name) : 0;
    EXPECT_EQ(v - before.at(name), want) << name;
  }
  if (!tc.logged.empty()) {
    EXPECT_TRUE(h.log.Has(tc.logged)) << h.log.All();
  }
  // A request may still be on its way when the probe returns, since the probe need not wait for an
  // answer to it. The gateway has to catch up before its count is read.
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPCPAnnounce) - announcesBefore, tc.announces);
  // The probe may end on its 50 ms settle timer while the clock is still
  // stepping through the 250 ms wait, so its time lies anywhere in between.
  const platform::Time last = ClientTestPeer::lastProbe(*c);
  // Where setup ran an earlier probe, that one stored a time too, but the clock then moved by at
  // least a minute before started was taken. A stale value therefore fails here.
  EXPECT_FALSE(last.Before(started)) << "the probe's time was not stored";
  EXPECT_FALSE(last.After(h.clock->Now()));
}

// Builds a 12-byte NAT-PMP reply: version 0, the opcode, the result in big-endian order, epoch 1
// and the address 203.0.113.1. Result 4, for example, becomes the bytes 0, 4.
std::vector<uint8_t> PMPReply(uint8_t op, uint16_t result) {
  return {0, op, static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result), 0, 0, 0, 1, 203, 0, 113, 1};
}

// The tests are named by index, case0 and so on, because the descriptive names hold spaces and
// punctuation that GoogleTest doesn't accept in a test name. A case inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Gateway, Probes,
    ::testing::Values(
        ProbeCase{"all three answer", [](harness& h, Client&) { h.upnp.SetReplies(1); }, 2, 1,
                  ProbeResult{.PCP = true, .PMP = true, .UPnP = true},
                  {{"portmap_pxp_response", 2},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pcp_ok", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_pmp_ok", 1},
                   {"portmap_upnp_sent", 1},
                   {"portmap_upnp_response", 1},
                   {"portmap_upnp_ok", 1},
                   {"portmap_upnp_updated_meta", 1}},
                  "[v1] Got PMP response; IP: 203.0.113.1, epoch: 1000",
                  1},
        ProbeCase{"silent gateway",
                  [](harness& h, Client&) {
                    // With no datagram read, the settle timer is not even started and the probe
                    // runs to its deadline. The fixture still counts the ANNOUNCE it leaves
                    // unanswered, hence the 1 at the end.
                    h.gw.SetPMP(false);
                    h.gw.SetPCP(false);
                  },
                  0, 0, ProbeResult{},
                  {{"portmap_pcp_sent", 1}, {"portmap_pmp_sent", 1}, {"portmap_upnp_sent", 1}}, "", 1},
        ProbeCase{"ANNOUNCE refused with 2: PCP false now",
                  [](harness& h, Client&) {
                    // NAT-PMP is switched off so that the refusal is the one reply from this port
                    // and its counters stand alone.
                    h.gw.SetPMP(false);
                    h.gw.SetPCPAnnounceResult(2);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pcp_not_authorized", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1}},
                  "", 1},
        ProbeCase{"ANNOUNCE refused with 2, then seen: PCP true without sending for 10 minutes",
                  [](harness& h, Client& c) {
                    // The first probe hears the refusal and stores the time of it, although it
                    // reports PCP as false.
                    h.gw.SetPMP(false);
                    h.gw.SetPCPAnnounceResult(2);
                    (void)h.probe(c, 1, 0);
                    // Nine minutes later that time still counts as recent, so the probe sets PCP
                    // to true from memory and sends no ANNOUNCE. The refusal itself is not
                    // remembered.
                    h.clock->Advance(9 * Minute);
                  },
                  0, 0, ProbeResult{.PCP = true},
                  {{"portmap_pmp_sent", 1}, {"portmap_upnp_sent", 1}}, "", 0},
        ProbeCase{"ANNOUNCE refused with 2, 10 minutes on: asked again",
                  [](harness& h, Client& c) {
                    h.gw.SetPMP(false);
                    h.gw.SetPCPAnnounceResult(2);
                    (void)h.probe(c, 1, 0);
                    // The stored reply is now at least ten minutes old and no longer recent, so an
                    // ANNOUNCE goes out and is refused again.
                    h.clock->Advance(10 * Minute);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pcp_not_authorized", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1}},
                  "", 1},
        ProbeCase{"address mismatch",
                  [](harness& h, Client&) {
                    h.gw.SetPMP(false);
                    // Result 12 is kPCPResultAddressMismatch, which has a counter of its own and
                    // leaves PCP false without a log line.
                    h.gw.SetPCPAnnounceResult(12);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pcp_address_mismatch", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1}},
                  "", 1},
        ProbeCase{"other ANNOUNCE result",
                  [](harness& h, Client&) {
                    h.gw.SetPMP(false);
                    // Result 7 has no branch of its own, so the handler counts and logs it, then
                    // tries the packet as NAT-PMP. That parser refuses it for its version byte, 2
                    // instead of 0, so no NAT-PMP counter moves.
                    h.gw.SetPCPAnnounceResult(7);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pcp_unhandled_response_code", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1}},
                  "unexpected PCP probe response: {OpCode:128 ResultCode:pcpResultCode(7) Lifetime:0 Epoch:1000}", 1},
        ProbeCase{"NAT-PMP result 1 in 12 bytes: counted, no flag",
                  [](harness& h, Client&) {
                    h.gw.SetPCP(false);
                    // The 12-byte reply is too short for the PCP parser and goes to the NAT-PMP
                    // one, which accepts it. Result 1 then lands in the default branch of the
                    // result switch.
                    h.gw.SetPMPResult(1);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_pmp_unhandled_response_code", 1},
                   {"portmap_upnp_sent", 1}},
                  "unexpected PMP probe response: {OpCode:128 ResultCode:UnsupportedVersion", 1},
        ProbeCase{"NAT-PMP out of resources",
                  [](harness& h, Client&) {
                    h.gw.SetPCP(false);
                    // Result 4 has its own counter but shares its log text with results 2 and 3;
                    // the code's name in the line tells them apart.
                    h.gw.SetPMPResult(4);
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_pmp_out_of_resources", 1},
                   {"portmap_upnp_sent", 1}},
                  "PMP probe failed due result code: {OpCode:128 ResultCode:OutOfResources", 1},
        ProbeCase{"NAT-PMP reply of another opcode",
                  [](harness& h, Client&) {
                    h.gw.SetPCP(false);
                    // Opcode 0x82 is 130, that is 0x80 + 2. The parser accepts it with the header
                    // fields alone, and the handler turns it away by opcode before it looks at the
                    // result, so the result 0 here doesn't set PMP.
                    h.gw.SetReply(PxPGateway::kPMPPublicAddr, PMPReply(0x82, 0));  // TCP mapping answer
                  },
                  1, 0, ProbeResult{},
                  {{"portmap_pxp_response", 1},
                   {"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_pmp_unhandled_opcode", 1},
                   {"portmap_upnp_sent", 1}},
                  "unexpected PMP probe response opcode: {OpCode:130", 1},
        ProbeCase{"a 5351 datagram from another address changes nothing",
                  [](harness& h, Client&) {
                    // The port stays that of the gateway and the address alone differs, so the
                    // datagram reaches the address comparison in the probe and is dropped there.
                    const AddrPort other(platform::net::MustParseAddr("127.0.0.2"), h.gw.Addr().Port());
                    // A failed ASSERT inside a lambda returns from the lambda alone: the case is
                    // marked as failed, but its probe still runs.
                    ASSERT_FALSE(h.gw.SetReplySource(other));
                    // Its answer comes after the gateway's: once it is read,
                    // so are they.
                    h.upnp.SetReplies(1);
                  },
                  0, 1, ProbeResult{.UPnP = true},
                  {{"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1},
                   {"portmap_upnp_response", 1},
                   {"portmap_upnp_ok", 1},
                   {"portmap_upnp_updated_meta", 1}},
                  "", 1},
        ProbeCase{"SSDP reply without the gateway type is ignored",
                  [](harness& h, Client&) {
                    h.gw.SetPMP(false);
                    h.gw.SetPCP(false);
                    h.upnp.SetReplies(1);
                    // The text lacks ":InternetGatewayDevice:", so the probe drops the reply
                    // before handleUPnPResponse and even portmap_upnp_response stays still.
                    h.upnp.SetRawReply("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:x::upnp:rootdevice\r\n"
                                       "LOCATION: http://127.0.0.1:1/d.xml\r\n\r\n");
                  },
                  0, 0, ProbeResult{},
                  {{"portmap_pcp_sent", 1}, {"portmap_pmp_sent", 1}, {"portmap_upnp_sent", 1}}, "", 1},
        ProbeCase{"SSDP reply from another port is used and counted",
                  [](harness& h, Client&) {
                    h.gw.SetPMP(false);
                    h.gw.SetPCP(false);
                    h.upnp.SetReplies(1);
                    // The reply comes from neither of the two known ports and is recognised by its
                    // text. It raises the alternate-port counter and is then handled like any
                    // other, so both counters rise by 1.
                    ASSERT_FALSE(h.upnp.SetReplyFromOtherPort(true));
                  },
                  0, 1, ProbeResult{.UPnP = true},
                  {{"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1},
                   {"portmap_upnp_response", 1},
                   {"portmap_upnp_response_alternate_port", 1},
                   {"portmap_upnp_ok", 1},
                   {"portmap_upnp_updated_meta", 1}},
                  "UPnP discovery response from non-UPnP port", 1},
        ProbeCase{"SSDP reply that is no HTTP response",
                  [](harness& h, Client&) {
                    h.gw.SetPMP(false);
                    h.gw.SetPCP(false);
                    h.upnp.SetReplies(1);
                    // The line contains ":InternetGatewayDevice:" and so passes the text filter,
                    // but it doesn't start like an HTTP response. It is counted as a reply and as
                    // a parse error, and UPnP stays false.
                    h.upnp.SetRawReply("NOTIFY urn:schemas-upnp-org:device:InternetGatewayDevice:1 junk\r\n\r\n");
                  },
                  0, 1, ProbeResult{},
                  {{"portmap_pcp_sent", 1},
                   {"portmap_pmp_sent", 1},
                   {"portmap_upnp_sent", 1},
                   {"portmap_upnp_response", 1},
                   {"portmap_upnp_parse_err", 1}},
                  "unrecognized UPnP discovery response; ignoring", 1},
        ProbeCase{"all three seen recently: nothing sent",
                  [](harness& h, Client& c) {
                    // The earlier probe hears all three services and fills the client's memory of
                    // them.
                    h.upnp.SetReplies(1);
                    (void)h.probe(c, 2, 1);
                    // One minute on, the three memories are still recent: the flags come from them
                    // and no counter moves.
                    h.clock->Advance(Minute);
                  },
                  0, 0, ProbeResult{.PCP = true, .PMP = true, .UPnP = true}, {}, "", 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& i) { return "case" + std::to_string(i.index); });

// Known services and a PCP reply heard: the probe ends 50 ms after the
// first reply instead of waiting its 250 ms.
TEST(Probe, EndsFiftyMillisecondsAfterTheFirstReplyOnceAllAreKnown) {
  harness h;
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  const int64_t pxp = MetricValue("portmap_pxp_response"), upnp = MetricValue("portmap_upnp_response");
  // Written by the probe's thread and read here while it runs, hence atomic. The plain out below
  // is read after join, which orders the two threads.
  std::atomic<bool> done{false};
  std::pair<ProbeResult, Error> out;
  // Probe blocks until the fake clock moves or a reply comes, so it needs its own thread while
  // this one drives the clock.
  std::thread t([&] {
    out = c->Probe(platform::Background());
    done = true;
  });
  // The settle timer starts before the first reply is handled, so once these counters have moved
  // it is running, and the clock has not advanced since.
  ASSERT_TRUE(WaitUntil([&] {
    return MetricValue("portmap_pxp_response") == pxp + 2 && MetricValue("portmap_upnp_response") == upnp + 1;
  }));
  h.clock->Advance(49 * Millisecond);
  EXPECT_FALSE(done);
  // This makes 50 ms in total. Either the timer wakes the blocked read or the loop sees settled at
  // its next check, whichever thread came first.
  h.clock->Advance(Millisecond);
  // The clock stands at 50 ms, so a probe that waited for its 250 ms deadline would hang here
  // instead of passing.
  t.join();
  EXPECT_FALSE(out.second) << out.second.Message();
  EXPECT_EQ(out.first, (ProbeResult{.PCP = true, .PMP = true, .UPnP = true}));
}

// With PCP seen recently no ANNOUNCE goes out, none is heard, so the probe
// always waits its whole 250 ms.
TEST(Probe, RecentPCPMeansTheFullWait) {
  harness h;
  h.upnp.SetReplies(1);
  auto c = h.newClient();
  // This probe fills the memory, and its ANNOUNCE is the one counted at the end.
  ASSERT_FALSE(h.probe(*c, 2, 1).second);
  h.clock->Advance(Minute);
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)c->Probe(platform::Background());
    done = true;
  });
  // The deadline must be on the fake clock before the clock moves; otherwise it would be set from
  // a later time and the steps below would fall short of it.
  ASSERT_TRUE(WaitUntil([&] { return h.clock->PendingTimers() > 0; }));
  // No request goes out, so no reply starts the settle timer, and the probe is still blocked 1 ms
  // before its deadline.
  h.clock->Advance(249 * Millisecond);
  EXPECT_FALSE(done);
  h.clock->Advance(Millisecond);
  t.join();
  h.syncGateway();
  EXPECT_EQ(h.gw.Count(PxPGateway::kPCPAnnounce), 1);
}

// Fails socket() with EMFILE while on.
class NoSockets : public platform::net::SysCalls {
 public:
  platform::net::SysResult Socket(int domain, int type, int protocol) override {
    // The caller sees what the system reports when the process has run out of file descriptors.
    if (fail) return {-1, EMFILE};
    return platform::net::OsSysCalls().Socket(domain, type, protocol);
  }
  std::atomic<bool> fail{true};
};

TEST(Probe, SocketThatCannotBeOpenedLeavesLastProbe) {
  harness h;
  // Declared before the client, so it is destroyed after it and the pointer handed over stays
  // valid for the client's lifetime.
  NoSockets sys;
  auto c = h.newClient(DebugKnobs(), 41641, &sys);
  auto [res, err] = c->Probe(platform::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(h.log.Has("ProbePCP: ")) << h.log.All();
  EXPECT_EQ(res, ProbeResult{});
  // The probe returns before it has a socket, and so before the one step in it that stores the
  // time.
  EXPECT_TRUE(ClientTestPeer::lastProbe(*c).IsZero());
}

TEST(Probe, CancelledContextEndsWithTheReadErrorAndWhatWasFound) {
  harness h;
  // Without a PCP reply the probe can't end early through the settle timer, so it is still reading
  // when the cancel comes.
  h.gw.SetPCP(false);
  auto c = h.newClient();
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  const int64_t pmpOK = MetricValue("portmap_pmp_ok");
  std::pair<ProbeResult, Error> out;
  std::thread t([&, ctx = ctx] { out = c->Probe(ctx); });
  // The counter rises just before the PMP flag is set, but the same thread finishes handling the
  // reply before it reads again. The flag is therefore in the result even if the cancel comes at
  // once.
  ASSERT_TRUE(WaitUntil([&] { return MetricValue("portmap_pmp_ok") == pmpOK + 1; }));
  cancel();
  t.join();
  // Cancelling closes the socket under the blocked read. The context's error is not the deadline,
  // so the probe passes the read error on instead of reporting success.
  EXPECT_TRUE(platform::Is(out.second, platform::net::ErrClosed)) << out.second.Message();
  EXPECT_EQ(out.first, ProbeResult{.PMP = true});
  EXPECT_TRUE(ClientTestPeer::lastProbe(*c).IsZero());
}

TEST(Probe, DisabledAndGatewayless) {
  harness h;
  auto off = h.newClient(DebugKnobs{.DisableAll = [] { return true; }});
  // The switch is tested before the gateway is looked up and before a socket is opened.
  EXPECT_EQ(off->Probe(platform::Background()).second, ErrMappingDisabled);
  auto none = h.newClient();
  none->SetGatewayLookupFunc([] { return std::make_tuple(Addr(), Addr(), false); });
  EXPECT_EQ(none->Probe(platform::Background()).second, ErrGatewayUnsupported);
  h.syncGateway();
  EXPECT_EQ(h.gw.Requests().size(), 1u);  // the marker: nothing was asked
}

}  // namespace
}  // namespace vd::portmapper
