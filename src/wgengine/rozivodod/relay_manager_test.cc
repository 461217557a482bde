/*
 * Drives a real manager and core with a fake clock, a stub host and an env that records what it is
 * handed. The run loop works on another task, so the tests poll for recorded counts, log lines or
 * armed timers before they check state or move the clock. Several checks need no polling because
 * they lean on the loop's order: record changes, then sends and reports, then the timer. One test
 * follows an allocation through to a reported path; the other covers timeout, cancellation and
 * closing.
 */
#include <gtest/gtest.h>

#include "wgengine/rozivodod/relay_manager.h"
#include "wgengine/rozivodod/testing.h"

namespace vd::rozivodod {
namespace {

using platform::Second;
using platform::net::MustParseAddrPort;

struct mgrPeer final : relayPeer {
  key::DiscoPublic disco = key::NewDisco().Public();
  key::NodePublic node = key::NewNode().Public();
  key::DiscoPublic relayPeerDisco() const override { return disco; }
  key::NodePublic relayPeerKey() const override { return node; }
};

struct mgrHost final : relayHost {
  key::DiscoPrivate disco = key::NewDisco();
  key::NodePublic node = key::NewNode().Public();
  // Atomic because IDs are drawn on the run loop's task. The first ID starts with byte 1, the next
  // with 2, so they stay distinct for the few a test draws.
  std::atomic<uint8_t> next{0};
  key::DiscoPublic relayOwnDisco() const override { return disco.Public(); }
  key::NodePublic relayOwnNodeKey() const override { return node; }
  stun::TxID relayNewTxID() override {
    stun::TxID t{};
    t[0] = ++next;
    return t;
  }
};

// Records what the manager hands out, as the transport would send it.
struct recordingEnv final : relayManagerEnv {
  void relaySendAlloc(const relayActions::allocRequest& a) override {
    platform::MutexLock l(mu);
    allocs.push_back(a);
  }
  void relaySends(std::vector<relayActions::send> s) override {
    platform::MutexLock l(mu);
    sends.insert(sends.end(), s.begin(), s.end());
  }
  void relaySendCallMeMaybeVia(const relayActions::callMeMaybeVia& v) override {
    platform::MutexLock l(mu);
    vias.push_back(v);
  }
  void relayPathReady(const relayActions::ready& r) override {
    platform::MutexLock l(mu);
    readies.push_back(r);
  }
  // Needs no lock, since own is set before the manager exists and not changed after.
  key::DiscoShared relayShared(const key::DiscoPublic& server) override { return own.Shared(server); }

  struct tally {
    size_t allocs, sends, vias, readies;
  };
  // Takes the four sizes under one lock, so they belong to the same moment.
  tally counts() {
    platform::MutexLock l(mu);
    return {allocs.size(), sends.size(), vias.size(), readies.size()};
  }
  std::vector<relayActions::ready> readyPaths() {
    platform::MutexLock l(mu);
    return readies;
  }
  template <class M>
  std::vector<relayActions::send> sentOf() {
    platform::MutexLock l(mu);
    std::vector<relayActions::send> out;
    for (const auto& s : sends) {
      if (std::holds_alternative<M>(s.msg)) out.push_back(s);
    }
    // Returns copies, so the caller can inspect them after the lock is gone while the loop records
    // more.
    return out;
  }

  key::DiscoPrivate own;
  platform::Mutex mu;
  std::vector<relayActions::allocRequest> allocs GUARDED_BY(mu);
  std::vector<relayActions::send> sends GUARDED_BY(mu);
  std::vector<relayActions::callMeMaybeVia> vias GUARDED_BY(mu);
  std::vector<relayActions::ready> readies GUARDED_BY(mu);
};

class RelayManagerTest : public ::testing::Test {
 protected:
  RelayManagerTest() {
    // The env must derive shared keys from the same private key whose public half the host
    // reports. It is set before the manager is built, as the loop may read it from then on.
    env.own = host.disco;
    m = std::make_unique<relayManager>(&host, &env, vdtime::DefaultClock(clock), log.logf(), log.logf());
  }
  candidatePeerRelay server() const {
    return candidatePeerRelay{.nodeKey = serverNode, .discoKey = serverDisco, .derpHomeRegionID = 7};
  }
  // Waits until the run loop has armed its timer for d from now.
  void waitTimer(platform::Duration d) { ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->HasTimerIn(d); })); }

  testLog log;
  mgrHost host;
  recordingEnv env;
  std::shared_ptr<vdtest::FakeClock> clock = std::make_shared<vdtest::FakeClock>();
  std::shared_ptr<mgrPeer> peer = std::make_shared<mgrPeer>();
  key::NodePublic serverNode = key::NewNode().Public();
  key::DiscoPublic serverDisco = key::NewDisco().Public();
  AddrPort relayAP = MustParseAddrPort("192.0.2.7:7777");
  // Declared last and so destroyed first: its destructor closes the manager while the host, env,
  // clock and log it uses still exist.
  std::unique_ptr<relayManager> m;
};

// The whole way through the inputs: servers, an allocation resent and
// answered, the bind handshake, the path reported; then the loop stops and
// the next input starts another with the server set kept.
TEST_F(RelayManagerTest, AllocationToPath) {
  m->handleRelayServersSet({server()});
  // Also acts as a barrier: once it returns, the set input before it has been fully processed,
  // including the flag checked next.
  EXPECT_EQ(m->getServers(), std::set<candidatePeerRelay>{server()});
  EXPECT_TRUE(m->hasPeerRelayServers());

  m->startUDPRelayPathDiscoveryFor(endpointWithLastBest{.ep = peer});
  ASSERT_TRUE(vdtest::WaitUntil([&] { return env.counts().allocs == 1; }));
  // The first allocation is recorded before the loop arms its timer, so the count alone doesn't
  // show that the clock may be moved.
  waitTimer(3 * Second);
  clock->Advance(3 * Second);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return env.counts().allocs == 2; }));

  disco::AllocateUDPRelayEndpointResponse resp;
  resp.Generation = 1;
  resp.Endpoint.ServerDisco = serverDisco;
  resp.Endpoint.ClientDisco = {peer->disco, host.disco.Public()};
  resp.Endpoint.VNI = 0x7A12;
  resp.Endpoint.LamportID = 1;
  resp.Endpoint.BindLifetime = 10 * Second;
  resp.Endpoint.AddrPorts = {relayAP};
  // The address and VNI are left empty because an allocation response is matched by relayServer
  // alone.
  m->handleRxDiscoMsg(resp, serverNode, serverDisco, AddrPort(), 0);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return env.counts().vias == 1 && env.counts().sends == 1; }));
  EXPECT_EQ(env.sentOf<disco::BindUDPRelayEndpoint>().size(), 1u);
  // Needs no polling, because the record is stored before the bind message is handed to the env.
  const auto di = m->serverDiscoInfo(serverDisco);
  ASSERT_TRUE(di);
  EXPECT_EQ(di->discoKey, serverDisco);

  disco::BindUDPRelayEndpointChallenge ch;
  ch.VNI = 0x7A12;
  ch.RemoteKey = peer->disco;
  m->handleRxDiscoMsg(ch, key::NodePublic(), serverDisco, relayAP, 0x7A12);
  // One bind message from before plus two sends answering the challenge, of which exactly one is a
  // ping.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return env.counts().sends == 3; }));
  const auto pings = env.sentOf<disco::Ping>();
  ASSERT_EQ(pings.size(), 1u);
  disco::Pong pong;
  // The pong echoes the ping's transaction ID, which ties it to the handshake.
  pong.TxID = std::get<disco::Ping>(pings[0].msg).TxID;
  m->handleRxDiscoMsg(pong, key::NodePublic(), peer->disco, relayAP, 0x7A12);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return env.counts().readies == 1; }));
  // The VNI prints in decimal: 0x7A12 is 31250.
  EXPECT_EQ(env.readyPaths().at(0).path.addr.String(), "192.0.2.7:7777:vni:31250");
  // The loop drops released records before it reports a path, so the record is already gone here.
  EXPECT_FALSE(m->serverDiscoInfo(serverDisco));
  // No work: no timer stays armed; a new input runs a new loop with the
  // same servers.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 0; }));
  EXPECT_EQ(m->getServers(), std::set<candidatePeerRelay>{server()});
  m->handleRelayServerRemove(serverNode);
  EXPECT_EQ(m->getServers(), std::set<candidatePeerRelay>{});
  EXPECT_FALSE(m->hasPeerRelayServers());
}

// An allocation nobody answers fails at 10 s; a stop cancels a handshake
// without a path; Close drops work in progress and later inputs.
TEST_F(RelayManagerTest, TimeoutsStopAndClose) {
  m->handleRelayServerUpsert(server());
  m->startUDPRelayPathDiscoveryFor(endpointWithLastBest{.ep = peer});
  waitTimer(3 * Second);
  clock->Advance(3 * Second);
  // The request expires at 10 s and 3 s have passed, so 7 s remain and no second resend falls in
  // between.
  waitTimer(7 * Second);
  clock->Advance(7 * Second);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return log.count("alloc request timed out") == 1; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 0; }));

  disco::CallMeMaybeVia via;
  via.Endpoint.ServerDisco = serverDisco;
  via.Endpoint.ClientDisco = {peer->disco, host.disco.Public()};
  via.Endpoint.VNI = 9;
  via.Endpoint.BindLifetime = 10 * Second;
  via.Endpoint.AddrPorts = {relayAP};
  m->handleCallMeMaybeVia(endpointWithLastBest{.ep = peer}, via);
  waitTimer(10 * Second);
  // An armed timer means apply has finished for this input, so the record can be read directly.
  EXPECT_TRUE(m->serverDiscoInfo(serverDisco));
  m->stopWork(peer);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return clock->PendingTimers() == 0; }));
  // The timer is cancelled after the record is dropped, so seeing no pending timer is enough to
  // check this.
  EXPECT_FALSE(m->serverDiscoInfo(serverDisco));
  EXPECT_EQ(log.count("handshake canceled"), 1);

  m->handleCallMeMaybeVia(endpointWithLastBest{.ep = peer}, via);
  waitTimer(10 * Second);
  m->Close();
  EXPECT_FALSE(m->serverDiscoInfo(serverDisco));
  m->handleRelayServerUpsert(server());
  // The server added at the start is not reported either, since a closed manager queues no request
  // and answers with an empty set.
  EXPECT_EQ(m->getServers(), std::set<candidatePeerRelay>{});
  EXPECT_EQ(env.counts().readies, 0u);
}

}  // namespace
}  // namespace vd::rozivodod
