// The device's states, private key, load test, on-demand peers and their
// lifecycle.
#include <dirent.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "vdtest/wgdevice/device_pair.h"

namespace vd::device {
namespace {

using namespace vd::vdtest;  // the device fixtures

using vdtest::WaitUntil;

// One device over an in-memory bind whose other end stays closed.
struct Single {
  // Without a clock no WithClock option is passed and the device keeps its default clock. The bind
  // is wrapped in TapBind so that a test can make it refuse to open.
  explicit Single(std::shared_ptr<vdtest::FakeClock> clock = nullptr) {
    auto [a, b] = vdtest::MemoryBind::NewPair();
    other = b;
    tun = std::make_shared<vdtest::MemoryTUN>();
    bind = std::make_shared<TapBind>(a);
    std::vector<Option> opts;
    if (clock) opts.push_back(WithClock(clock));
    dev = NewDevice(tun, bind, logs.MakeLogger(), opts);
  }
  // A lookup that makes every key a peer with an endpoint.
  void AnyKeyIsAPeer() {
    // Parsed once and captured by value, so all peers made by this lookup share one endpoint
    // object and the callback does not depend on this frame.
    conn::EndpointPtr ep = *bind->ParseEndpoint("mem:b");
    dev->SetPeerLookupFunc([ep](const NoisePublicKey&) {
      NewPeerConfig cfg;
      cfg.Endpoint = ep;
      return std::optional<NewPeerConfig>(cfg);
    });
  }

  // Members are destroyed in reverse order: dev goes first, while the log, TUN and bind it was
  // built with still exist. Keep dev last.
  LogLines logs;
  std::shared_ptr<vdtest::MemoryBind> other;
  std::shared_ptr<vdtest::MemoryTUN> tun;
  std::shared_ptr<TapBind> bind;
  std::unique_ptr<Device> dev;
};

// The private half is dropped: callers need a distinct valid public key, not a peer that can
// answer a handshake.
NoisePublicKey RandomKey() { return publicKey(newPrivateKey()); }

// An Error converts to true when it holds one, so EXPECT_FALSE around Up or changeState means that
// the call succeeded.
TEST(DeviceState, StateChangesAndTheirLines) {
  Single s;
  EXPECT_EQ(s.dev->State(), deviceState::Down);
  EXPECT_EQ(s.dev->PeerCount(), 0u);
  EXPECT_EQ(s.dev->PublicKey(), NoisePublicKey{});  // no key yet
  EXPECT_FALSE(s.dev->SetPrivateKey(NoisePrivateKey{}));  // the key it has: nothing changes

  EXPECT_FALSE(s.dev->Up());
  EXPECT_EQ(s.dev->State(), deviceState::Up);
  EXPECT_EQ(s.logs.Count("Interface state was Down, requested Up, now Up"), 1);
  EXPECT_NE(s.dev->Port(), 0);
  EXPECT_FALSE(s.dev->Up());  // already up: no error and no line
  // The shorter text matches any transition line, so a count still at 1 shows that the second Up
  // logged no transition at all.
  EXPECT_EQ(s.logs.Count("Interface state was"), 1);

  EXPECT_FALSE(s.dev->changeState(deviceState::Down));
  EXPECT_EQ(s.logs.Count("Interface state was Up, requested Down, now Down"), 1);

  s.dev->Close();
  // Closing twice is allowed; the counts of 1 below show that the second call does not run the
  // shutdown again.
  s.dev->Close();
  EXPECT_EQ(s.logs.Count("Device closing"), 1);
  EXPECT_EQ(s.logs.Count("Device closed"), 1);
  EXPECT_TRUE(s.dev->Wait().IsSet());
  EXPECT_TRUE(s.tun->Closed());
  // Up on a closed device returns no error. The log line and the unchanged state are the only
  // signs that it was ignored.
  EXPECT_FALSE(s.dev->Up());
  EXPECT_EQ(s.logs.Count("Interface closed, ignored requested state Up"), 1);
  EXPECT_EQ(s.dev->State(), deviceState::Closed);
}

TEST(DeviceState, FailingBindOpenLeavesTheDeviceDown) {
  Single s;
  // With the bind refusing, Up must hand back the bind's own error, and the transition line must
  // name the state reached, not the one requested.
  s.bind->failOpen.store(true);
  platform::Error err = s.dev->Up();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bind refused to open");
  EXPECT_EQ(s.dev->State(), deviceState::Down);
  EXPECT_EQ(s.dev->Port(), 0);
  EXPECT_TRUE(s.logs.Has("Unable to update bind: bind refused to open"));
  EXPECT_EQ(s.logs.Count("Interface state was Down, requested Up, now Down"), 1);
  // A failed Up leaves nothing behind that blocks the next one: the same device comes up once the
  // bind opens.
  s.bind->failOpen.store(false);
  EXPECT_FALSE(s.dev->Up());
  EXPECT_EQ(s.dev->State(), deviceState::Up);
}

TEST(DeviceState, CloseOfANeverUpDeviceEndsEveryTask) {
  Single s;
  // The threads exist before any Up, so Close has to end them even for a device that never left
  // Down.
  EXPECT_GT(DeviceTestPeer::Threads(*s.dev), 0);
  s.dev->Close();
  EXPECT_TRUE(s.dev->Wait().IsSet());
  EXPECT_EQ(DeviceTestPeer::Threads(*s.dev), 0);  // every thread joined
  EXPECT_TRUE(s.logs.Has("Routine: TUN reader 0 - stopped"));
  EXPECT_TRUE(s.logs.Has("Routine: event worker - stopped"));
  // Closing the TUN device is what a normal shutdown does, so the reader's resulting error must
  // not be reported as a failure.
  EXPECT_FALSE(s.logs.Has("Failed to read packet from TUN device"));
}

TEST(DeviceState, TUNEvents) {
  Single s;
  // The event carries only flags, so the new size has to be set on the TUN device before the event
  // is sent.
  s.tun->SetMTU(9000);
  s.tun->SendEvent(tun::EventMTUUpdate | tun::EventUp);
  ASSERT_TRUE(s.logs.WaitFor("Interface state was Down, requested Up, now Up"));
  // No separate wait is needed: within one event the MTU is handled before the state change, whose
  // line has already been seen.
  EXPECT_EQ(s.logs.Count("MTU updated: 1976 (too large, capped at 1976)"), 1);
  EXPECT_EQ(s.dev->MTU(), 1976);
  s.tun->SendEvent(tun::EventMTUUpdate);  // the same capped value: no line
  s.tun->SetMTU(1280);
  s.tun->SendEvent(tun::EventMTUUpdate | tun::EventDown);
  ASSERT_TRUE(s.logs.WaitFor("Interface state was Up, requested Down, now Down"));
  // One line for 9000 capped to 1976 and one for 1280. Should the middle event be handled only
  // after SetMTU(1280), it logs the 1280 line and the last event logs none, so the count is 2
  // either way.
  EXPECT_EQ(s.logs.Count("MTU updated: "), 2);
  EXPECT_EQ(s.dev->MTU(), 1280);
  EXPECT_TRUE(s.logs.Has("Interface up requested"));
  EXPECT_TRUE(s.logs.Has("Interface down requested"));
}

TEST(DeviceState, TUNReadFailureClosesTheDevice) {
  // A TUN device closed from outside: its reader fails and closes the device.
  Single s;
  ASSERT_FALSE(s.tun->Close());
  // The wait is bounded so that a device that fails to close itself fails the test instead of
  // hanging it.
  ASSERT_TRUE(s.dev->Wait().WaitFor(30 * platform::Second));
  EXPECT_EQ(s.dev->State(), deviceState::Closed);
  EXPECT_FALSE(s.logs.Has("Failed to read packet from TUN device"));  // "file already closed" is not logged
}

TEST(LoadTest, ThresholdAndTheSecondAfter) {
  // Times are in nanoseconds, so the window checked below is 1'000'000'000 long.
  const int64_t t = 1'000'000'000'000;
  std::atomic<int64_t> until{0};
  EXPECT_FALSE(loadTest(127, 1024, t, until));
  // 128 is an eighth of 1024 and is the first length that counts as load; it also stores the end
  // of the window in until.
  EXPECT_TRUE(loadTest(128, 1024, t, until));
  EXPECT_TRUE(loadTest(0, 1024, t + 999'999'999, until));
  // The end is exclusive: an empty queue still counts as load at 999'999'999 after the last hit,
  // but no longer at exactly one second.
  EXPECT_FALSE(loadTest(0, 1024, t + 1'000'000'000, until));
  std::atomic<int64_t> small{0};
  // An eighth of 4 is 0 in integer division, which would make even an empty queue count as load;
  // the next check shows that it does not.
  EXPECT_TRUE(loadTest(1, 4, t, small));  // threshold at least 1
  EXPECT_FALSE(loadTest(0, 4, t + 2'000'000'000, small));
}

TEST(OnDemand, LookupCreatesStartsAndReturnsOnePeer) {
  Single s;
  NoisePublicKey key = RandomKey();
  EXPECT_FALSE(s.dev->LookupPeer(key));  // no callback: none, nothing logged
  std::atomic<int> calls{0};
  s.dev->SetPeerLookupFunc([&](const NoisePublicKey& k) -> std::optional<NewPeerConfig> {
    ++calls;
    if (k != key) return std::nullopt;
    return NewPeerConfig{};
  });
  EXPECT_FALSE(s.dev->LookupPeer(RandomKey()));  // not a peer
  PeerRef p = s.dev->LookupPeerRef(key);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsRunning());  // started although the device is down
  EXPECT_TRUE(p->DeleteOnIdle());
  EXPECT_EQ(s.dev->LookupPeerRef(key), p);
  // One call for the random key and one for the first lookup of key. The repeated lookup found the
  // existing peer without asking again.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(s.dev->LookupActivePeer(key), p);
  EXPECT_FALSE(s.dev->LookupActivePeer(RandomKey()));

  // Without an endpoint, the first send fails.
  const std::span<uint8_t> none[1] = {};
  // A single empty buffer is enough, since the missing endpoint is reported before anything is
  // counted in txBytes.
  platform::Error err = p->SendBuffers(none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no known endpoint for peer");
  EXPECT_EQ(p->txBytes(), 0u);
  EXPECT_FALSE(s.logs.Has("Failed to create peer"));
}

TEST(OnDemand, ConcurrentLookupsOfOneAbsentKeyGiveOnePeer) {
  Single s;
  NoisePublicKey key = RandomKey();
  // Both lookups are inside the callback before either creates the peer.
  std::barrier both(2);
  // The barrier opens only when both threads are in the callback. A device that held a lock across
  // the callback would keep the second thread out, and this test would hang.
  s.dev->SetPeerLookupFunc([&](const NoisePublicKey&) {
    both.arrive_and_wait();
    return std::optional<NewPeerConfig>(NewPeerConfig{});
  });
  PeerRef got[2];
  // Each thread writes its own slot and both are joined before the slots are read, so got needs no
  // lock.
  std::thread t0([&] { got[0] = s.dev->LookupPeerRef(key); });
  std::thread t1([&] { got[1] = s.dev->LookupPeerRef(key); });
  t0.join();
  t1.join();
  // Checked first, because two null results would also compare equal below.
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(s.dev->PeerCount(), 1u);
  EXPECT_FALSE(s.logs.Has("Failed to create peer"));
}

TEST(OnDemand, PeerListingRemovalAndHandshakeOnUserSend) {
  Single s;
  s.AnyKeyIsAPeer();
  std::vector<NoisePublicKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(RandomKey());
  for (const NoisePublicKey& k : keys) ASSERT_TRUE(s.dev->LookupPeer(k));
  std::vector<NoisePublicKey> listed;
  // A predicate that always refuses turns removal into a listing: each key is visited and the
  // count removed is 0.
  EXPECT_EQ(s.dev->RemoveMatchingPeers([&](const NoisePublicKey& k) {
    listed.push_back(k);
    return false;
  }),
            0);
  EXPECT_EQ(listed.size(), 5u);
  EXPECT_EQ(s.dev->PeerCount(), 5u);

  // This reference keeps the record alive after RemovePeer, so its state can still be examined.
  PeerRef p = s.dev->LookupActivePeer(keys[0]);
  s.dev->ScheduleHandshakeOnUserSend(keys[0]);
  EXPECT_FALSE(p->handshakeOnUserSend.load());  // no keypair: nothing to refresh
  // A key that belongs to no active peer is accepted and ignored.
  s.dev->ScheduleHandshakeOnUserSend(RandomKey());

  s.dev->RemovePeer(keys[0]);
  EXPECT_FALSE(p->IsRunning());
  p->Start();  // a removed peer stays stopped
  EXPECT_FALSE(p->IsRunning());
  EXPECT_EQ(s.dev->PeerCount(), 4u);
  PeerRef again = s.dev->LookupPeerRef(keys[0]);
  // p still owns the old record, so the new one cannot have reused its address and the pointer
  // comparison is sound.
  EXPECT_NE(again, p);  // a new record
  // Four peers were left after the removal, and the lookup above created keys[0] again, which
  // makes five.
  EXPECT_EQ(s.dev->RemoveMatchingPeers([](const NoisePublicKey&) { return true; }), 5);
  EXPECT_EQ(s.dev->PeerCount(), 0u);
}

TEST(OnDemand, PrivateKeyOfAPeerRemovesItAndExpiresTheOthers) {
  auto clock = std::make_shared<vdtest::FakeClock>();
  DevicePair pair(PairOptions().Clock(clock));
  // Carrying a packet across completes a handshake, so A holds a current keypair for B that the
  // key change can expire.
  pair.Carry(pair.a, pair.b);
  ASSERT_TRUE(pair.b.NextWritten().size() > 0);
  PeerRef bAtA = pair.a.PeerOf(pair.b);
  // A third peer, whose key A then takes as its own.
  NoisePrivateKey third = newPrivateKey();
  // Replaces A's lookup so that the third key, unknown until now, becomes a peer on demand.
  pair.a.dev->SetPeerLookupFunc([](const NoisePublicKey&) { return std::optional<NewPeerConfig>(NewPeerConfig{}); });
  ASSERT_TRUE(pair.a.dev->LookupPeer(publicKey(third)));
  ASSERT_EQ(pair.a.dev->PeerCount(), 2u);

  EXPECT_FALSE(pair.a.dev->SetPrivateKey(third));
  EXPECT_EQ(pair.a.dev->PeerCount(), 1u);
  // The callback would accept this key, so the empty result also shows that LookupActivePeer does
  // not create peers.
  EXPECT_FALSE(pair.a.dev->LookupActivePeer(publicKey(third)));
  KeypairPtr kp = DeviceTestPeer::Current(*bAtA);
  ASSERT_TRUE(kp);
  // The keypair object is still there, but its counter has been moved to the limit, so nothing
  // more can be sent with it.
  EXPECT_EQ(kp->sendNonce.load(), RejectAfterMessages);
  EXPECT_EQ(DeviceTestPeer::Session(*bAtA).State, PeerSessionState::expired);
  EXPECT_EQ(pair.a.dev->PublicKey(), publicKey(third));
}

TEST(Peer, ShortNameStartAndStop) {
  Single s;
  s.AnyKeyIsAPeer();
  PeerRef zero = s.dev->LookupPeerRef(NoisePublicKey{});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->String(), "peer(AAAA\u2026AAAA)");
  zero->Start();  // running already: nothing
  // The one line comes from the lookup, which had already started the peer; the explicit Start
  // added none.
  EXPECT_EQ(s.logs.Count("peer(AAAA\u2026AAAA) - Starting"), 1);
  zero->Stop();
  zero->Stop();
  EXPECT_EQ(s.logs.Count("peer(AAAA\u2026AAAA) - Stopping"), 1);
  EXPECT_FALSE(zero->IsRunning());
  zero->Start();
  EXPECT_TRUE(zero->IsRunning());
  // The lookup's start and the restart after Stop. Unlike a removed peer, a stopped one can be
  // started again.
  EXPECT_EQ(s.logs.Count("Starting"), 2);
  s.dev->Close();
  EXPECT_FALSE(zero->IsRunning());
  zero->Start();  // closed device: nothing
  EXPECT_FALSE(zero->IsRunning());
}

TEST(Peer, AllowedIPsChangeOnlyWhenTheListDoes) {
  Single s;
  s.AnyKeyIsAPeer();
  PeerRef p = s.dev->LookupPeerRef(RandomKey());
  EXPECT_FALSE(p->TestAllowedIP());  // an empty list: no test function
  using platform::net::MustParsePrefix;
  std::vector<platform::net::Prefix> list = {MustParsePrefix("10.1.0.0/16"), MustParsePrefix("fd00::/64")};
  p->SetAllowedIPs(list);
  auto test = p->TestAllowedIP();
  ASSERT_TRUE(test);
  p->SetAllowedIPs(list);
  // The identity of the returned object serves as the change mark: a new one would mean that the
  // list had been rebuilt.
  EXPECT_EQ(p->TestAllowedIP(), test);  // the same list: untouched
  p->SetAllowedIPs({list[1], list[0]});
  EXPECT_NE(p->TestAllowedIP(), test);  // another order is a change
  const uint8_t in[4] = {10, 1, 2, 3}, out[4] = {10, 2, 0, 1};
  EXPECT_TRUE(s.dev->allowedips().AllowedPeerSourceIP(*p, in));
  EXPECT_FALSE(s.dev->allowedips().AllowedPeerSourceIP(*p, out));
  // Another peer takes 10.1.0.0/16: p's packets from it are refused now.
  PeerRef q = s.dev->LookupPeerRef(RandomKey());
  // A prefix belongs to one peer at a time, and the last peer to set it wins.
  q->SetAllowedIPs({list[0]});
  EXPECT_TRUE(s.dev->allowedips().AllowedPeerSourceIP(*q, in));
  EXPECT_FALSE(s.dev->allowedips().AllowedPeerSourceIP(*p, in));
}

// Linux lists one directory per thread here. Names starting with a dot are the directory's own
// entries and are not counted. The result is 0 if the directory cannot be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(OnDemand, TenThousandPeersLeaveTheThreadCountUnchanged) {
  Single s;  // the real clock: each peer arms its idle timer on the shared facility
  s.AnyKeyIsAPeer();
  ASSERT_FALSE(s.dev->Up());
  ASSERT_TRUE(s.dev->LookupPeer(RandomKey()));  // the timer thread exists from here on
  // A worker that started only after the first count would look like a thread added by the peers.
  DeviceTestPeer::WaitWorkersStarted(*s.dev);
  const size_t before = ThreadCount();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(s.dev->LookupPeer(RandomKey()));
  // The 10000 peers of the loop plus the one that brought up the timer thread.
  EXPECT_EQ(s.dev->PeerCount(), 10001u);
  // Not an equality, since a thread may end in the meantime; only growth would be wrong.
  EXPECT_LE(ThreadCount(), before);
}

}  // namespace
}  // namespace vd::device
