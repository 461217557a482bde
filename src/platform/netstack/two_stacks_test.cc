// Two stacks joined by an in-process link: streams, retransmissions, a narrow
// link, endpoint lookups and closing, and the connection conformance suite
// over a stack pair.
#include "platform/netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include <lwip/priv/tcp_priv.h>
#include <lwip/udp.h>

#include "platform/net/errors.h"
#include "platform/netstack/core.h"
#include "platform/netstack/raw_packet_testing.h"
#include "platform/netstack/state.h"
#include "platform/sync/mutex.h"
#include "platform/syncpoint/syncpoint.h"
#include "vdtest/conntest/conn_suite.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::netstack {
namespace {

using namespace rawpkt;  // NOLINT: the tests' own packet helpers

// Two stacks in one process, each one's output the other's input.
// A link of a few places, as the queue toward WireGuard is: the sending
// stack is refused short of the last `reserve` places, and whatever finds
// the link full is dropped (counted apart when it is a segment the engine
// would have kept). A pump moves a few packets at a time on to the peer
// and, once it has drained the link to half after a refusal, calls
// ResumeOutput. Closed, the link refuses everything and moves nothing.
class NarrowLink {
 public:
  NarrowLink(size_t places, size_t reserve) : places_(places), reserve_(reserve) {}
  ~NarrowLink() { Stop(); }
  void Start(Stack* from, Stack* to) {
    from_ = from;
    to_ = to;
    pump_ = std::thread([this] { Pump(); });
  }
  void Stop() {
    {
      MutexLock l(mu_);
      stop_ = true;
      cv_.SignalAll();
    }
    if (pump_.joinable()) pump_.join();
  }
  void SetOpen(bool open) {
    MutexLock l(mu_);
    open_ = open;
    cv_.SignalAll();
  }
  void Configure(Options& o) {
    o.LinkHasRoom = [this](std::span<const uint8_t>) {
      MutexLock l(mu_);
      if (open_ && q_.size() + batch_ + reserve_ < places_) {
        batch_++;
        return true;
      }
      wanted_ = true;
      refused_++;
      return false;
    };
    o.Output = [this](std::span<const std::span<const uint8_t>> pkts) {
      MutexLock l(mu_);
      batch_ = 0;
      for (auto p : pkts) {
        Seen seg = Read(p);
        if (Kept(seg)) sent_++;
        if (seg.proto == 6 && !seg.payload.empty()) {
          // Data below what already went out is sent again: it was lost
          // somewhere (one connection per link).
          const uint32_t end = seg.seq + static_cast<uint32_t>(seg.payload.size());
          if (sent_any_ && static_cast<int32_t>(end - sent_end_) <= 0) resent_++;
          if (!sent_any_ || static_cast<int32_t>(end - sent_end_) > 0) sent_end_ = end;
          sent_any_ = true;
        }
        if (q_.size() < places_) {
          q_.emplace_back(p.begin(), p.end());
        } else if (Kept(seg)) {
          dropped_kept_++;
        }
      }
      cv_.SignalAll();
    };
  }
  int64_t Refused() {
    MutexLock l(mu_);
    return refused_;
  }
  int64_t DroppedKept() {
    MutexLock l(mu_);
    return dropped_kept_;
  }
  int64_t Resent() {
    MutexLock l(mu_);
    return resent_;
  }
  // Segments with data, a SYN or a FIN the link took.
  int64_t Sent() {
    MutexLock l(mu_);
    return sent_;
  }

 private:
  // A segment the engine keeps when it is refused: data, a SYN or a FIN.
  static bool Kept(const Seen& s) {
    return s.proto == 6 && !(s.flags & kRST) && ((s.flags & (kSYN | kFIN)) || !s.payload.empty());
  }
  void Pump() {
    std::vector<std::vector<uint8_t>> moving;
    std::vector<std::span<const uint8_t>> spans;
    for (;;) {
      bool resume = false;
      {
        MutexLock l(mu_);
        cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stop_ || (open_ && (!q_.empty() || wanted_)); });
        if (stop_) return;
        for (size_t n = std::max<size_t>(1, places_ / 4); n > 0 && !q_.empty(); n--) {
          moving.push_back(std::move(q_.front()));
          q_.pop_front();
        }
        if (wanted_ && q_.size() <= places_ / 2) {
          wanted_ = false;
          resume = true;
        }
      }
      for (auto& m : moving) spans.emplace_back(m);
      (void)to_->InjectBatch(spans);  // a closed peer: the packets are lost
      spans.clear();
      moving.clear();
      if (resume) from_->ResumeOutput();
    }
  }

  const size_t places_, reserve_;
  Stack* from_ = nullptr;
  Stack* to_ = nullptr;
  std::thread pump_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::vector<uint8_t>> q_ GUARDED_BY(mu_);
  size_t batch_ GUARDED_BY(mu_) = 0;  // allowed since the last output
  bool open_ GUARDED_BY(mu_) = true;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  int64_t refused_ GUARDED_BY(mu_) = 0;
  int64_t dropped_kept_ GUARDED_BY(mu_) = 0;
  int64_t resent_ GUARDED_BY(mu_) = 0;
  int64_t sent_ GUARDED_BY(mu_) = 0;
  bool sent_any_ GUARDED_BY(mu_) = false;
  uint32_t sent_end_ GUARDED_BY(mu_) = 0;
};

class Pair {
 public:
  // Without links, each stack's output goes straight into the other.
  // With a_takes_buffers, a's output takes the stack's own buffers
  // (OutputBuffers) and leaves it others. a has 100.64.<net>.1 and
  // fd7a:115c:a1e0:<net>::1, b the same ending in 2.
  explicit Pair(bool accept_all = true, NarrowLink* ab = nullptr, NarrowLink* ba = nullptr,
                bool a_takes_buffers = false, int net = 0)
      : ab_(ab), ba_(ba), net_(net) {
    Options oa, ob;
    if (a_takes_buffers) oa.OutputBuffers = [this](std::span<std::vector<uint8_t>> pkts) { TakeAndForward(pkts); };
    oa.Output = [this](auto pkts) {
      std::vector<std::span<const uint8_t>> kept;
      {
        MutexLock l(drop_mu_);
        if (!drop_to_b_) return Forward(b_.get(), pkts);
        for (auto p : pkts) {
          if (!drop_to_b_(p)) kept.push_back(p);
        }
      }
      Forward(b_.get(), kept);
    };
    ob.Output = [this](auto pkts) { Forward(a_.get(), pkts); };
    if (ab) ab->Configure(oa);
    if (ba) ba->Configure(ob);
    a_ = *Stack::Create(std::move(oa));
    if (accept_all) {
      ob.OnTCPRequest = [this](std::shared_ptr<TCPRequest> r) {
        // Accept blocks: it runs off the core thread.
        MutexLock l(mu_);
        accepting_.emplace_back([this, r] {
          auto c = r->Accept();
          MutexLock l(mu_);
          if (c.ok()) accepted_.push_back(std::move(*c));
        });
      };
    }
    b_ = *Stack::Create(std::move(ob));
    if (ab) ab->Start(a_.get(), b_.get());
    if (ba) ba->Start(b_.get(), a_.get());
    for (auto [s, host] : {std::pair{a_.get(), 1}, std::pair{b_.get(), 2}}) {
      EXPECT_FALSE(s->AddAddress(net::PrefixFrom(Address(true, host), 32)));
      EXPECT_FALSE(s->AddAddress(net::PrefixFrom(Address(false, host), 128)));
    }
  }
  ~Pair() {
    for (NarrowLink* l : {ab_, ba_}) {
      if (l) l->Stop();
    }
    (void)a_->Close();
    (void)b_->Close();
    Join();
  }
  void Join() {
    std::vector<std::thread> t;
    {
      MutexLock l(mu_);
      t.swap(accepting_);
    }
    for (auto& x : t) x.join();
  }
  // a's (host 1) or b's (host 2) address.
  net::Addr Address(bool v4, int host) const {
    const std::string n = std::to_string(net_), h = std::to_string(host);
    return MustParseAddr(v4 ? "100.64." + n + "." + h : "fd7a:115c:a1e0:" + n + "::" + h);
  }
  // Dials b from a and returns both ends.
  vdtest::ConnPair Connect(const AddrPort& to) {
    auto c = a_->DialTCP(AddrPort(Address(to.Address().Is4(), 1), 0), to);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return {};
    std::unique_ptr<net::Conn> server;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      MutexLock l(mu_);
      for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
        if ((*it)->RemoteAddr() == (*c)->LocalAddr()) {
          server = std::move(*it);
          accepted_.erase(it);
          return true;
        }
      }
      return false;
    }));
    Join();  // the accepting task of this connection has finished
    return {std::move(*c), std::move(server)};
  }
  Stack& a() { return *a_; }
  Stack& b() { return *b_; }
  // From here on, every packet either stack sends straight to the other has
  // its checksums verified on the way (bad_checksums counts the failures).
  void CheckSums() { check_sums_ = true; }
  int64_t bad_checksums() const { return bad_checksums_.load(); }
  int64_t checked() const { return checked_.load(); }
  // From now on the link from a to b loses the packets f picks (f runs on
  // the core thread).
  void DropToB(std::function<bool(std::span<const uint8_t>)> f) {
    MutexLock l(drop_mu_);
    drop_to_b_ = std::move(f);
  }

 private:
  void Forward(Stack* to, std::span<const std::span<const uint8_t>> pkts) {
    if (check_sums_.load(std::memory_order_relaxed)) {
      for (auto p : pkts) {
        checked_.fetch_add(1);
        if (!ChecksumsVerify(p)) bad_checksums_.fetch_add(1);
      }
    }
    // A closed peer is a link that went down: the packets are lost.
    if (to) (void)to->InjectBatch(pkts);
  }
  // Takes every buffer of a's batch and leaves in its place one the stack
  // never made: empty, short or long, and full of stale bytes, so that a
  // stack that trusted the room it is given to be clean, or sized, would
  // send damage that the checksums show.
  void TakeAndForward(std::span<std::vector<uint8_t>> pkts) {
    std::vector<std::span<const uint8_t>> spans;
    for (std::vector<uint8_t>& p : pkts) {
      std::vector<uint8_t> other;
      if (!spares_.empty()) {
        other = std::move(spares_.back());
        spares_.pop_back();
      }
      other.swap(p);
      taken_.push_back(std::move(other));
    }
    for (const std::vector<uint8_t>& t : taken_) spans.emplace_back(t);
    Forward(b_.get(), spans);
    for (std::vector<uint8_t>& t : taken_) {
      // Every third empty, the others stale and of changing lengths.
      const size_t n = spares_made_++ % 3 == 0 ? 0 : 16 + spares_made_ % 2000;
      t.assign(n, 0xee);
      spares_.push_back(std::move(t));
    }
    taken_.clear();
  }
  NarrowLink* const ab_;
  NarrowLink* const ba_;
  const int net_;
  std::atomic<bool> check_sums_{false};
  std::atomic<int64_t> bad_checksums_{0}, checked_{0};
  std::unique_ptr<Stack> a_, b_;
  Mutex mu_;
  std::vector<std::thread> accepting_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<net::Conn>> accepted_ GUARDED_BY(mu_);
  Mutex drop_mu_;
  std::function<bool(std::span<const uint8_t>)> drop_to_b_ GUARDED_BY(drop_mu_);
  // a's core thread only (TakeAndForward).
  std::vector<std::vector<uint8_t>> taken_, spares_;
  size_t spares_made_ = 0;
};

TEST(TwoStacks, StreamArrivesIntact) {
  // Over IPv4 more than the receive window, so that it fills while the
  // reader lags; over IPv6 a shorter run. Every packet's checksums are
  // verified on the way (the last write is of odd length). The client's
  // stack either copies its packets out or hands its buffers over.
  for (auto [to, size, take] : {std::tuple{"100.64.0.2:8080", 12 << 20, false},
                                std::tuple{"[fd7a:115c:a1e0::2]:8080", 2 << 20, false},
                                std::tuple{"100.64.0.2:8080", 12 << 20, true},
                                std::tuple{"[fd7a:115c:a1e0::2]:8080", 2 << 20, true}}) {
    SCOPED_TRACE(std::string(to) + (take ? ", buffers taken" : ", packets copied"));
    Pair pair(/*accept_all=*/true, nullptr, nullptr, /*a_takes_buffers=*/take);
    pair.CheckSums();
    auto conns = pair.Connect(MustParseAddrPort(to));
    net::Conn* client = conns.first.get();
    net::Conn* server = conns.second.get();
    ASSERT_TRUE(client && server);
    std::vector<uint8_t> data(size);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    // Written in one go, read in odd pieces.
    std::thread writer([&, client] {
      auto r = client->Write(data);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_FALSE(client->CloseWrite());
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(7777);
    for (;;) {
      auto r = server->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) {
        EXPECT_EQ(r.err, io::ErrEOF);
        break;
      }
    }
    writer.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream arrived changed";
    // The other direction still works after the half close.
    ASSERT_FALSE(server->Write(std::span(reinterpret_cast<const uint8_t*>("bye"), 3)).err);
    uint8_t b3[3];
    auto r = io::ReadFull(*client, b3);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b3), 3), "bye");
    EXPECT_GT(pair.checked(), 1000);
    EXPECT_EQ(pair.bad_checksums(), 0);
  }
}

// The sender counts what it sent again and why, when the link loses a
// chosen data segment: one followed by more data is recovered by
// duplicate acknowledgements, the last one of a transfer by the timer.
TEST(TwoStacks, RetransmissionsAreCounted) {
  struct Case {
    const char* name;
    size_t warmup;  // the client writes first, before the link loses anything
    size_t bytes;   // then this
    int lose;       // and the link loses the lose-th data segment of it (0: none)
    int64_t fast, timeouts;
  } cases[] = {
      {"nothing lost", 0, 256 << 10, 0, 0, 0},
      {"a segment amid the stream", 0, 256 << 10, 20, 1, 0},
      // After a warm-up the timer is short (it follows the round trip).
      {"the last segment", 256 << 10, 1000, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:5002"));
    ASSERT_TRUE(client && server);
    // The handshake: one SYN each way, none sent again.
    for (Stack* s : {&pair.a(), &pair.b()}) {
      EXPECT_EQ(s->GetStats().TCPSegmentsSent, 1);
      EXPECT_EQ(s->GetStats().TCPSegmentsRetransmitted, 0);
    }
    if (c.warmup > 0) {
      std::vector<uint8_t> w(c.warmup);
      ASSERT_FALSE(client->Write(w).err);
      ASSERT_FALSE(io::ReadFull(*server, w).err);
    }
    const Stats a0 = pair.a().GetStats(), b0 = pair.b().GetStats();
    std::atomic<int> data_segments{0};
    pair.DropToB([&, lose = c.lose](std::span<const uint8_t> p) {
      // IPv4 with TCP: the payload follows both headers.
      const size_t ihl = (p[0] & 0x0f) * 4u;
      const size_t payload = Get16(&p[2]) - ihl - (p[ihl + 12] >> 4) * 4u;
      return payload > 0 && ++data_segments == lose;
    });
    std::vector<uint8_t> data(c.bytes, 0x3c), got(c.bytes);
    ASSERT_FALSE(client->Write(data).err);
    auto r = io::ReadFull(*server, got);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(got == data);
    const Stats a = pair.a().GetStats(), b = pair.b().GetStats();
    EXPECT_EQ(a.TCPSegmentsRetransmitted - a0.TCPSegmentsRetransmitted, c.lose ? 1 : 0);
    EXPECT_EQ(a.TCPFastRetransmits - a0.TCPFastRetransmits, c.fast);
    EXPECT_EQ(a.TCPRetransmissionTimeouts - a0.TCPRetransmissionTimeouts, c.timeouts);
    // Every data segment is counted once, and the resent one again.
    EXPECT_EQ(a.TCPSegmentsSent - a0.TCPSegmentsSent, data_segments.load());
    // The receiver sent no data, and lost nothing.
    EXPECT_EQ(b.TCPSegmentsSent - b0.TCPSegmentsSent, 0);
    EXPECT_EQ(b.TCPSegmentsRetransmitted - b0.TCPSegmentsRetransmitted, 0);
  }
}

// How much each direction of the long transfer carries: 1 GiB in optimised
// builds without sanitizers, less where every byte costs many times more.
constexpr int64_t kLongTransfer = vdtest::kSanitizedBuild   ? int64_t{8} << 20
                                     : vdtest::kOptimizedBuild ? int64_t{1} << 30
                                                               : int64_t{64} << 20;

// A stream of pseudo-random bytes from a seed, and a running checksum.
struct Stream {
  explicit Stream(uint64_t seed) : rng(seed) {}
  void Fill(std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, std::min<size_t>(8, b.size() - i));
    }
  }
  std::mt19937_64 rng;
};
struct Checksum {
  void Add(std::span<const uint8_t> b) {
    for (uint8_t x : b) h = (h ^ x) * 0x100000001b3ull;
    n += static_cast<int64_t>(b.size());
  }
  uint64_t h = 0xcbf29ce484222325ull;
  int64_t n = 0;
};

// Both directions at once over one connection: each side writes its
// stream and reads the other's, and the checksums of what was written and
// what was read agree.
TEST(TwoStacks, LongTransferBothWaysArrivesIntact) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:5001"));
  ASSERT_TRUE(client && server);
  struct Side {
    Side(net::Conn* c, uint64_t s) : conn(c), seed(s) {}
    net::Conn* conn;
    uint64_t seed;
    Checksum sent, got;
    Error write_err, read_err;
  } sides[2] = {{client.get(), 1}, {server.get(), 2}};
  std::vector<std::thread> threads;
  for (Side& s : sides) {
    threads.emplace_back([&s] {
      Stream src(s.seed);
      std::vector<uint8_t> chunk(256 << 10);
      for (int64_t left = kLongTransfer; left > 0;) {
        auto piece = std::span(chunk).first(static_cast<size_t>(std::min<int64_t>(left, chunk.size())));
        src.Fill(piece);
        s.sent.Add(piece);
        if (auto r = s.conn->Write(piece); r.err) {
          s.write_err = r.err;
          return;
        }
        left -= static_cast<int64_t>(piece.size());
      }
      s.write_err = s.conn->CloseWrite();
    });
    threads.emplace_back([&s] {
      std::vector<uint8_t> buf(100000);  // not a multiple of the writer's pieces
      for (;;) {
        auto r = s.conn->Read(buf);
        s.got.Add(std::span(buf).first(r.n));
        if (r.err) {
          if (r.err != io::ErrEOF) s.read_err = r.err;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i == 0 ? "client to server" : "server to client");
    const Side& from = sides[i];
    const Side& to = sides[1 - i];
    EXPECT_FALSE(from.write_err) << from.write_err.Message();
    EXPECT_FALSE(to.read_err) << to.read_err.Message();
    EXPECT_EQ(from.sent.n, kLongTransfer);
    EXPECT_EQ(to.got.n, from.sent.n);
    EXPECT_EQ(to.got.h, from.sent.h) << "the stream arrived changed";
  }
}

// Reads everything until the end of the stream.
std::vector<uint8_t> ReadAll(net::Conn& c) {
  std::vector<uint8_t> got, buf(7777);
  for (;;) {
    auto r = c.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_EQ(r.err, io::ErrEOF);
      return got;
    }
  }
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  Stream(seed).Fill(b);
  return b;
}

// Over a link far narrower than the window, the sender is held back rather
// than losing segments in it, and the stream arrives whole and in order.
TEST(TwoStacks, NarrowLinkHoldsSegmentsBack) {
  struct Case {
    const char* to;
    size_t places, reserve;
    size_t bytes;
  } cases[] = {
      {"100.64.0.2:8080", 4, 1, 2 << 20},
      {"100.64.0.2:8080", 32, 8, 4 << 20},
      {"[fd7a:115c:a1e0::2]:8080", 12, 4, 2 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " over " + std::to_string(c.places) + " places");
    NarrowLink forward(c.places, c.reserve), back(64, 16);
    Pair pair(true, &forward, &back);
    auto [client, server] = pair.Connect(MustParseAddrPort(c.to));
    ASSERT_TRUE(client && server);
    const std::vector<uint8_t> data = RandomBytes(c.bytes, c.places);
    std::thread writer([&, cl = client.get()] {
      EXPECT_FALSE(cl->Write(data).err);
      EXPECT_FALSE(cl->CloseWrite());
    });
    std::vector<uint8_t> got = ReadAll(*server);
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the stream arrived changed";
    EXPECT_GT(forward.Refused(), 0) << "the link never refused: the case shows nothing";
    EXPECT_EQ(forward.DroppedKept(), 0);
    EXPECT_EQ(back.DroppedKept(), 0);
    EXPECT_EQ(forward.Resent(), 0) << "refused segments were lost and sent again";
    // A refused segment counts as sent once, when it leaves.
    const Stats st = pair.a().GetStats();
    EXPECT_EQ(st.TCPSegmentsRetransmitted, 0);
    EXPECT_EQ(st.TCPSegmentsSent, forward.Sent());
  }
}

// While the link refuses, nothing is in flight, so no retransmission timer
// runs and no acknowledgement comes to restart the sender: only the link's
// ResumeOutput, once it reopens, does. The wait is bounded below the
// engine's poll (about 10 s), the one timer that would send the data late.
TEST(TwoStacks, TransferResumesWhenTheLinkReopens) {
  NarrowLink forward(16, 4);
  Pair pair(true, &forward, nullptr);
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:8080"));
  ASSERT_TRUE(client && server);
  forward.SetOpen(false);
  const std::vector<uint8_t> data = RandomBytes(256 << 10, 3);
  ASSERT_FALSE(client->Write(data).err);
  ASSERT_TRUE(vdtest::WaitUntil([&] { return forward.Refused() > 0; }));
  Settle();  // the stack has tried, and waits
  const int64_t refused = forward.Refused();
  std::atomic<size_t> got{0};
  std::vector<uint8_t> received;
  std::thread reader([&, s = server.get()] {
    std::vector<uint8_t> buf(7777);
    while (received.size() < data.size()) {
      auto r = s->Read(buf);
      received.insert(received.end(), buf.begin(), buf.begin() + r.n);
      got = received.size();
      if (r.err) return;
    }
  });
  forward.SetOpen(true);
  const bool complete = vdtest::WaitUntil([&] { return got.load() == data.size(); }, 5 * Second);
  if (!complete) (void)server->Close();  // ends the reader
  reader.join();
  ASSERT_TRUE(complete) << got.load() << " of " << data.size() << " bytes arrived";
  EXPECT_TRUE(received == data) << "the stream arrived changed";
  EXPECT_GT(forward.Refused(), refused) << "the link refused only while closed: the case shows little";
  EXPECT_EQ(forward.Resent(), 0);
}

// The lookup of endpoints from other threads follows the connections and
// endpoints as they come and go, also across the growth of its table.
TEST(TwoStacks, EndpointLookups) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(client && server);
  const EndpointID at_b{server->LocalAddr().IPPort(), server->RemoteAddr().IPPort()};
  const EndpointID at_a{client->LocalAddr().IPPort(), client->RemoteAddr().IPPort()};
  EXPECT_TRUE(pair.b().HasEndpoint(6, at_b));
  EXPECT_TRUE(pair.a().HasEndpoint(6, at_a));
  EXPECT_FALSE(pair.b().HasEndpoint(17, at_b)) << "another protocol";
  EXPECT_FALSE(pair.b().HasEndpoint(6, at_a)) << "the other side's identity";
  ASSERT_FALSE(client->Close());
  ASSERT_FALSE(server->Close());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return !pair.b().HasEndpoint(6, at_b) && !pair.a().HasEndpoint(6, at_a); }));

  const AddrPort peer = MustParseAddrPort("100.64.0.1:4000");
  std::vector<std::unique_ptr<UDPEndpoint>> eps;
  for (uint16_t port = 1000; port < 1300; port++) {
    const AddrPort local(MustParseAddr("100.64.0.2"), port);
    auto ep = pair.b().ListenUDP(local, port % 2 ? peer : AddrPort());
    ASSERT_TRUE(ep.ok()) << ep.error().Message();
    eps.push_back(std::move(*ep));
  }
  auto found = [&](uint16_t port) {
    return pair.b().HasEndpoint(17, EndpointID{AddrPort(MustParseAddr("100.64.0.2"), port), peer});
  };
  for (uint16_t port = 1000; port < 1300; port++) ASSERT_TRUE(found(port)) << port;
  EXPECT_FALSE(pair.b().HasEndpoint(17, EndpointID{MustParseAddrPort("100.64.0.2:1001"),
                                                   MustParseAddrPort("100.64.0.1:4001")}))
      << "a connected endpoint takes only its peer";
  EXPECT_TRUE(pair.b().HasEndpoint(17, EndpointID{MustParseAddrPort("100.64.0.2:1000"),
                                                  MustParseAddrPort("100.64.0.1:4001")}))
      << "a bound endpoint takes every peer";
  for (size_t i = 0; i < eps.size(); i += 3) ASSERT_FALSE(eps[i]->Close());
  for (uint16_t port = 1000; port < 1300; port++) ASSERT_EQ(found(port), (port - 1000) % 3 != 0) << port;
  ASSERT_FALSE(pair.b().Close());
  EXPECT_FALSE(found(1001)) << "a closed stack has none";
}

TEST(TwoStacks, DialToAnUnservedStackIsRefused) {
  Pair pair(/*accept_all=*/false);
  auto c = pair.a().DialTCP(MustParseAddrPort("100.64.0.1:0"), MustParseAddrPort("100.64.0.2:9"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().String().find("refused"), std::string::npos) << c.error().Message();
  EXPECT_FALSE(pair.a().DialTCP(MustParseAddrPort("100.64.0.7:0"), MustParseAddrPort("100.64.0.2:9")).ok())
      << "not an address of the stack";
}

// Whether an engine address is one of the Pairs of net 0, those of this
// binary's tests; the suite's pair, alive for the process on net 1, is not.
bool OnNet0(const ip_addr_t* ip) {
  const net::Addr a = FromEngine(ip);
  return a.Is4() ? net::PrefixFrom(MustParseAddr("100.64.0.0"), 24).Contains(a)
                 : net::PrefixFrom(MustParseAddr("fd7a:115c:a1e0::"), 64).Contains(a);
}

// The engine's control blocks on net 0: what the tests' stacks leave behind.
// Other stacks of the process keep theirs, which change as they like (their
// time-wait blocks expire). Core thread's own engine lists, read on it.
EngineObjects CountNet0Objects() {
  EngineObjects o;
  Core::Get().Run([&] {
    for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) o.TCPControlBlocks += OnNet0(&p->local_ip);
    for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) o.TCPControlBlocks += OnNet0(&p->local_ip);
    for (tcp_pcb_listen* p = tcp_listen_pcbs.listen_pcbs; p; p = p->next) o.TCPControlBlocks += OnNet0(&p->local_ip);
    for (udp_pcb* p = udp_pcbs; p; p = p->next) o.UDPControlBlocks += OnNet0(&p->local_ip);
  });
  o.Interfaces = CountEngineObjects().Interfaces;
  return o;
}

// Flows that come and go leave nothing behind in either stack.
TEST(TwoStacks, FlowsLeaveNothingBehind) {
  EngineObjects before = CountNet0Objects();
  {
    Pair pair;
    for (int i = 0; i < 200; i++) {
      auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
      ASSERT_TRUE(client && server);
      ASSERT_FALSE(client->Write(std::span(reinterpret_cast<const uint8_t*>("x"), 1)).err);
      uint8_t b[1];
      ASSERT_EQ(server->Read(b).n, 1u);
      // Both sides close, in either order.
      if (i % 2) std::swap(client, server);
      ASSERT_FALSE(client->Close());
      ASSERT_FALSE(server->Close());
      auto ep = pair.b().ListenUDP(MustParseAddrPort("100.64.0.2:53"));
      ASSERT_TRUE(ep.ok()) << ep.error().Message();
    }
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      return pair.a().GetStats().TCPConnections == 0 && pair.b().GetStats().TCPConnections == 0;
    })) << pair.a().GetStats().TCPConnections << " and " << pair.b().GetStats().TCPConnections << " left";
    EXPECT_EQ(pair.b().GetStats().UDPEndpoints, 0);
    EXPECT_EQ(pair.b().GetStats().HeldConnectionAttempts, 0);
    EXPECT_EQ(CountNet0Objects().UDPControlBlocks, before.UDPControlBlocks);
  }
  // What waits out its time-wait goes with the stacks.
  EngineObjects after = CountNet0Objects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.Interfaces, before.Interfaces);
}

TEST(TwoStacks, CloseThenCreateStartsClean) {
  EngineObjects before = CountNet0Objects();
  std::unique_ptr<net::Conn> client, server;
  {
    Pair pair;
    auto conns = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
    client = std::move(conns.first);
    server = std::move(conns.second);
    ASSERT_TRUE(client && server);
    auto ep = pair.b().ListenUDP(MustParseAddrPort("100.64.0.2:53"));
    ASSERT_TRUE(ep.ok());
    EXPECT_GT(CountNet0Objects().TCPControlBlocks, before.TCPControlBlocks);
    // Closing the stacks (Pair's end) aborts what is open under them.
  }
  EngineObjects after = CountNet0Objects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.UDPControlBlocks, before.UDPControlBlocks);
  EXPECT_EQ(after.Interfaces, before.Interfaces);
  uint8_t b[1];
  EXPECT_TRUE(client->Read(b).err);
  EXPECT_TRUE(server->Write(std::span(b, 1)).err);

  // The same addresses and ports again, from scratch.
  Pair again;
  auto conns = again.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(conns.first && conns.second);
  EXPECT_TRUE(again.b().ListenUDP(MustParseAddrPort("100.64.0.2:53")).ok());
  EXPECT_EQ(again.b().GetStats().TCPConnections, 1);
}

// A stack's Close takes what is its own and nothing of another stack, even
// one on the same addresses: a connection, a time-wait block and UDP
// endpoints of the other pair carry on, and its blocks are all still there.
TEST(TwoStacks, CloseLeavesAnotherStacksOwnAlone) {
  Pair one;
  auto [client, server] = one.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(client && server);
  {
    // A closed connection: its blocks settle (one into time-wait).
    auto [c, s] = one.Connect(MustParseAddrPort("100.64.0.2:81"));
    ASSERT_TRUE(c && s);
    ASSERT_FALSE(c->Close());
    ASSERT_FALSE(s->Close());
    ASSERT_TRUE(vdtest::WaitUntil([&] { return one.b().GetStats().TCPConnections == 1; }));
  }
  auto from = one.a().ListenUDP(MustParseAddrPort("100.64.0.1:5353"));
  auto to = one.b().ListenUDP(MustParseAddrPort("100.64.0.2:53"));
  ASSERT_TRUE(from.ok() && to.ok());
  // Until the closed connection's blocks are in time-wait or freed, with
  // nothing between (a count taken then would change by itself).
  ASSERT_TRUE(vdtest::WaitUntil([&] {
    bool settled = true;
    Core::Get().Run([&] {
      for (tcp_pcb* p = tcp_active_pcbs; p; p = p->next) settled = settled && (p->state == ESTABLISHED || !OnNet0(&p->local_ip));
    });
    return settled;
  }));
  const EngineObjects before = CountNet0Objects();
  {
    Pair two;
    auto conns = two.Connect(MustParseAddrPort("100.64.0.2:80"));
    ASSERT_TRUE(conns.first && conns.second);
    ASSERT_TRUE(two.b().ListenUDP(MustParseAddrPort("100.64.0.2:54")).ok());
  }
  const EngineObjects after = CountNet0Objects();
  EXPECT_EQ(after.TCPControlBlocks, before.TCPControlBlocks);
  EXPECT_EQ(after.UDPControlBlocks, before.UDPControlBlocks);
  EXPECT_EQ(one.b().GetStats().TCPConnections, 1);

  const Time deadline = Time::Now().Add(30 * Second);
  ASSERT_FALSE(client->SetReadDeadline(deadline));
  ASSERT_FALSE(server->SetReadDeadline(deadline));
  for (auto [w, r] : {std::pair{client.get(), server.get()}, std::pair{server.get(), client.get()}}) {
    ASSERT_FALSE(w->Write(std::span(reinterpret_cast<const uint8_t*>("hi"), 2)).err);
    uint8_t b[2];
    auto got = r->Read(b);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.n, 2u);
  }
  ASSERT_FALSE((*to)->SetReadDeadline(deadline));
  ASSERT_FALSE((*from)->WriteTo(std::span(reinterpret_cast<const uint8_t*>("q"), 1), MustParseAddrPort("100.64.0.2:53")).err);
  uint8_t b[1];
  auto got = (*to)->ReadFrom(b);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->addr, MustParseAddrPort("100.64.0.1:5353"));
}

// Closing a stack under a running transfer ends both ends' calls with
// errors, and nothing is left running.
TEST(TwoStacks, CloseDuringATransfer) {
  Pair pair;
  auto [client, server] = pair.Connect(MustParseAddrPort("100.64.0.2:80"));
  ASSERT_TRUE(client && server);
  std::atomic<int64_t> got{0};
  std::thread writer([c = client.get()] {
    std::vector<uint8_t> chunk(256 << 10, 1);
    while (!c->Write(chunk).err) {
    }
  });
  std::thread reader([s = server.get(), &got] {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto r = s->Read(buf);
      got += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
  });
  ASSERT_TRUE(vdtest::WaitUntil([&] { return got.load() > (4 << 20); }));
  ASSERT_FALSE(pair.a().Close());
  writer.join();
  reader.join();  // the reset reached the server's stack
  EXPECT_EQ(pair.a().GetStats().TCPConnections, 0);
  EXPECT_TRUE(vdtest::WaitUntil([&] { return pair.b().GetStats().TCPConnections == 0; }));
}

// The stack's connections keep the contract of every Conn.
vdtest::ConnPair StackPair() {
  // Shared by the suite's cases, for the process, on addresses of its own:
  // the blocks its closed connections leave in time-wait are no other
  // test's.
  static Pair* pair = new Pair(true, nullptr, nullptr, false, 1);
  return pair->Connect(AddrPort(pair->Address(true, 2), 443));
}

}  // namespace
}  // namespace vd::platform::netstack

namespace vd::vdtest {
INSTANTIATE_TEST_SUITE_P(Netstack, ConnSuite,
                         testing::Values(ConnKind("netstack", platform::netstack::StackPair)));
}  // namespace vd::vdtest
