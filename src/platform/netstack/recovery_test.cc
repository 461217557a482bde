// The stack's TCP sender against the loss of chosen segments on an
// in-process link between two stacks: which segments go again and how
// often, whether a loss was repaired by acknowledgements or by a timer, and
// what the receiver's acknowledgements carried on the wire (a capture of
// the link read back by tshark).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/io/io.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"
#include "vdtest/tcpseg/tcpseg.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/pcap.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::netstack {
namespace {

using net::AddrPort;
using net::MustParseAddr;
using net::MustParseAddrPort;

using Segment = vdtest::TCPSegment;

// Which transmissions of a data segment from a to b the link loses: plan(n,
// offset) is how many of the first transmissions of the n-th segment a sent
// (in the order first sent, from 1), which begins at that offset of the
// stream, are lost.
using Plan = std::function<int(int n, uint32_t offset)>;

// Loses the first k transmissions of the n-th segment, for each n -> k.
Plan ByOrder(std::map<int, int> lose) {
  return [lose = std::move(lose)](int n, uint32_t) { return lose.contains(n) ? lose.at(n) : 0; };
}

// Two stacks, a (100.64.0.1) and b (100.64.0.2), joined by an in-process
// link that keeps every packet it delivers, both ways, and loses the data
// segments from a to b that the plan picks.
class LossyPair {
 public:
  explicit LossyPair(Plan plan) : plan_(std::move(plan)) {
    Options oa, ob;
    oa.Output = [this](auto pkts) { Forward(/*to_b=*/true, pkts); };
    ob.Output = [this](auto pkts) { Forward(/*to_b=*/false, pkts); };
    ob.OnTCPRequest = [this](std::shared_ptr<TCPRequest> r) {
      // Accept blocks: it runs off the core thread.
      MutexLock l(mu_);
      accepting_ = std::thread([this, r] {
        auto c = r->Accept();
        MutexLock l(mu_);
        if (c.ok()) accepted_ = std::move(*c);
      });
    };
    a_ = *Stack::Create(std::move(oa));
    b_ = *Stack::Create(std::move(ob));
    EXPECT_FALSE(a_->AddAddress(net::PrefixFrom(MustParseAddr("100.64.0.1"), 32)));
    EXPECT_FALSE(b_->AddAddress(net::PrefixFrom(MustParseAddr("100.64.0.2"), 32)));
  }
  ~LossyPair() {
    (void)a_->Close();  // closing returns no error
    (void)b_->Close();
    MutexLock l(mu_);
    if (accepting_.joinable()) accepting_.join();
  }

  // Dials b from a: the client and server ends.
  std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> Connect() {
    auto c = a_->DialTCP(MustParseAddrPort("100.64.0.1:0"), MustParseAddrPort("100.64.0.2:5001"));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return {};
    std::unique_ptr<net::Conn> server;
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      MutexLock l(mu_);
      server = std::move(accepted_);
      return server != nullptr;
    }));
    MutexLock l(mu_);
    accepting_.join();
    return {std::move(*c), std::move(server)};
  }

  Stack& a() { return *a_; }
  // How often each data segment a sent (by sequence number) was sent, lost
  // or not.
  std::map<uint32_t, int> Transmissions() const {
    MutexLock l(mu_);
    return sent_;
  }
  // The order in which each data segment was first sent (from 1), by
  // sequence number.
  std::map<uint32_t, int> Order() const {
    MutexLock l(mu_);
    return order_;
  }
  // The data segments the plan lost, by sequence number, with their
  // lengths.
  std::map<uint32_t, uint16_t> Lost() const {
    MutexLock l(mu_);
    return lost_;
  }
  // Every segment b sent.
  std::vector<Segment> FromB() const {
    MutexLock l(mu_);
    return from_b_;
  }
  // From now on, forge(p, sent) gives packets that reach a before each
  // packet p from b, where sent is the highest sequence number a has sent
  // (on the core thread).
  using Forge = std::function<std::vector<std::vector<uint8_t>>(std::span<const uint8_t> p, uint32_t sent)>;
  void ForgeToA(Forge forge) {
    MutexLock l(mu_);
    forge_ = std::move(forge);
  }
  // Every packet the link delivered, as a capture file.
  std::string Capture() const {
    MutexLock l(mu_);
    return vdtest::RawIPCapture(wire_);
  }

 private:
  void Forward(bool to_b, std::span<const std::span<const uint8_t>> pkts) {
    std::vector<std::span<const uint8_t>> kept;
    std::deque<std::vector<uint8_t>> forged;  // its elements stay put as it grows
    {
      MutexLock l(mu_);
      for (auto p : pkts) {
        auto s = vdtest::ParseTCPSegment(p);
        if (!to_b && forge_) {
          for (auto& f : forge_(p, sent_end_)) kept.push_back(forged.emplace_back(std::move(f)));
        }
        if (s && to_b && (s->flags & 0x02)) stream_ = s->seq + 1;  // the SYN: the stream starts after it
        if (s && to_b && s->len > 0 && static_cast<int32_t>(s->seq + s->len - sent_end_) > 0) sent_end_ = s->seq + s->len;
        if (s && to_b && s->len > 0) {
          auto [it, first] = order_.emplace(s->seq, static_cast<int>(order_.size()) + 1);
          const int n = ++sent_[s->seq];
          if (n <= plan_(it->second, s->seq - stream_)) {
            lost_[s->seq] = s->len;
            continue;
          }
        }
        if (s && !to_b) from_b_.push_back(*s);
        wire_.emplace_back(p.begin(), p.end());
        kept.push_back(p);
      }
    }
    // A closed peer is a link that went down: the packets are lost.
    if (Stack* to = to_b ? b_.get() : a_.get()) (void)to->InjectBatch(kept);
  }

  const Plan plan_;
  std::unique_ptr<Stack> a_, b_;
  mutable Mutex mu_;
  std::thread accepting_ GUARDED_BY(mu_);
  std::unique_ptr<net::Conn> accepted_ GUARDED_BY(mu_);
  uint32_t stream_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, int> order_ GUARDED_BY(mu_);
  std::map<uint32_t, int> sent_ GUARDED_BY(mu_);
  std::map<uint32_t, uint16_t> lost_ GUARDED_BY(mu_);
  std::vector<Segment> from_b_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> wire_ GUARDED_BY(mu_);
  uint32_t sent_end_ GUARDED_BY(mu_) = 0;
  Forge forge_ GUARDED_BY(mu_);
};

// Sends bytes from client to server and reads them back whole. The server
// then answers with a byte, which carries the acknowledgement of all of
// them: once the client has it, the client's stack has nothing left in
// flight, and its counts are final.
void Transfer(net::Conn& client, net::Conn& server, size_t bytes) {
  std::vector<uint8_t> data(bytes), got(bytes);
  for (size_t i = 0; i < bytes; i++) data[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  std::thread writer([&] {
    auto r = client.Write(data);
    EXPECT_FALSE(r.err) << r.err.Message();
  });
  auto r = io::ReadFull(server, got);
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(got == data) << "the stream arrived changed";
  uint8_t done = 1;
  ASSERT_FALSE(server.Write(std::span(&done, 1)).err);
  ASSERT_FALSE(io::ReadFull(client, std::span(&done, 1)).err);
}

// Checks how often each data segment went against how often the link lost
// it (want: 1 + transmissions lost): a lost one once more for each
// transmission lost, the others once. A tail loss probe sends a segment
// again when acknowledgements are late (a slow build's scheduling can make
// them so), so segments may go again beyond that, as often as probes went
// beyond those the case expects. Returns how often segments went again.
int64_t ExpectSentAsLost(const std::map<uint32_t, int>& sent, const std::function<int(uint32_t seq)>& want,
                         int64_t probes, int64_t expected_probes) {
  int64_t resent = 0, beyond = 0;
  for (const auto& [seq, times] : sent) {
    EXPECT_GE(times, want(seq)) << "the segment at " << seq << " went too few times";
    beyond += std::max(0, times - want(seq));
    resent += times - 1;
  }
  EXPECT_LE(beyond, std::max<int64_t>(0, probes - expected_probes))
      << "segments went again that had arrived, beyond what probes sent";
  return resent;
}

// The receiver tells the sender what arrived beyond a hole (SACK), and the
// sender sends again only what is missing, found by acknowledgements: a
// lost segment goes once more, a lost retransmission once more again, a
// burst and scattered holes each segment once; none of it waits for the
// retransmission timer.
TEST(TCPRecovery, OnlyWhatWasLostGoesAgain) {
  struct Case {
    const char* name;
    std::map<int, int> plan;  // data segment (in the order first sent) -> transmissions lost
  } cases[] = {
      {"one segment amid the stream", {{60, 1}}},
      {"that segment's retransmission too", {{60, 2}}},
      {"a burst of twenty", [] {
         std::map<int, int> m;
         for (int i = 60; i < 80; i++) m[i] = 1;
         return m;
       }()},
      {"holes across the window", {{60, 1}, {62, 1}, {66, 1}, {67, 1}, {72, 1}}},
      {"a hole and a later one's retransmission", {{60, 1}, {75, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyPair pair(ByOrder(c.plan));
    auto [client, server] = pair.Connect();
    ASSERT_TRUE(client && server);
    const Stats before = pair.a().GetStats();
    Transfer(*client, *server, 2 << 20);
    const Stats after = pair.a().GetStats();

    const auto order = pair.Order();
    const auto lost = pair.Lost();
    ASSERT_EQ(lost.size(), c.plan.size());
    const int64_t resent = ExpectSentAsLost(
        pair.Transmissions(),
        [&](uint32_t seq) {
          const int n = order.at(seq);
          return 1 + (c.plan.contains(n) ? c.plan.at(n) : 0);
        },
        after.TCPLossProbes - before.TCPLossProbes, 0);
    EXPECT_EQ(after.TCPSegmentsRetransmitted - before.TCPSegmentsRetransmitted, resent);
    // One recovery repairs the losses of one flight; a hole in data sent
    // after the recovery began starts another.
    int runs = 0;
    for (const auto& [n, times] : c.plan) runs += c.plan.contains(n - 1) ? 0 : 1;
    const int64_t recoveries = after.TCPFastRetransmits - before.TCPFastRetransmits;
    EXPECT_GE(recoveries, 1);
    EXPECT_LE(recoveries, runs);
    EXPECT_EQ(after.TCPRetransmissionTimeouts - before.TCPRetransmissionTimeouts, 0);

    // The first acknowledgement with a SACK block reports what arrived
    // beyond the first hole (the first lost segments, end to end).
    uint32_t hole_end = lost.begin()->first;
    for (auto it = lost.begin(); it != lost.end() && it->first == hole_end; ++it) hole_end += it->second;
    std::optional<uint32_t> first_block;
    for (const Segment& s : pair.FromB()) {
      if (!s.sacks.empty()) {
        first_block = s.sacks.front().first;
        break;
      }
    }
    EXPECT_EQ(first_block, hole_end) << "the first SACK block does not begin where the first hole ends";
  }
}

// A loss at the tail of a transfer leaves nothing behind it to be SACKed:
// when acknowledgements stop, a probe (the last segment again) goes out
// before the retransmission timer would, and what it brings back shows
// the rest of the tail lost. With one segment in flight (or two) the timer
// goes first, as before.
TEST(TCPRecovery, ALostTailIsProbed) {
  constexpr size_t kWarmup = 256 << 10;
  struct Case {
    const char* name;
    size_t tail;  // bytes written after the warm-up, all of their first transmissions lost
    int64_t probes, fast, timeouts;
  } cases[] = {
      {"three segments", 3 * 1240, 1, 1, 0},
      {"one segment", 1000, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyPair pair([&](int, uint32_t offset) { return offset >= kWarmup ? 1 : 0; });
    auto [client, server] = pair.Connect();
    ASSERT_TRUE(client && server);
    const Stats start = pair.a().GetStats();
    Transfer(*client, *server, kWarmup);
    const Stats before = pair.a().GetStats();
    Transfer(*client, *server, c.tail);
    const Stats after = pair.a().GetStats();
    const auto lost = pair.Lost();
    ASSERT_FALSE(lost.empty());
    const int64_t resent = ExpectSentAsLost(
        pair.Transmissions(), [&](uint32_t seq) { return lost.contains(seq) ? 2 : 1; },
        after.TCPLossProbes - start.TCPLossProbes, c.probes);
    EXPECT_EQ(after.TCPSegmentsRetransmitted - start.TCPSegmentsRetransmitted, resent);
    EXPECT_GE(after.TCPLossProbes - before.TCPLossProbes, c.probes);
    EXPECT_EQ(after.TCPFastRetransmits - before.TCPFastRetransmits, c.fast);
    EXPECT_EQ(after.TCPRetransmissionTimeouts - before.TCPRetransmissionTimeouts, c.timeouts);
  }
}

// An acknowledgement's TCP header (from the IPv4 packet p) with other
// options in place of its own, and no data.
std::vector<uint8_t> WithOptions(std::span<const uint8_t> p, std::vector<uint8_t> opts) {
  while (opts.size() % 4) opts.push_back(0);  // end of options
  const size_t ihl = (p[0] & 0x0f) * 4u;
  std::vector<uint8_t> f(p.begin(), p.begin() + ihl + 20);
  f.insert(f.end(), opts.begin(), opts.end());
  f[2] = static_cast<uint8_t>(f.size() >> 8);
  f[3] = static_cast<uint8_t>(f.size());
  f[ihl + 12] = static_cast<uint8_t>((20 + opts.size()) / 4 << 4);
  return f;
}

// A SACK option of the given blocks.
std::vector<uint8_t> SACKOption(std::initializer_list<std::pair<uint32_t, uint32_t>> blocks) {
  std::vector<uint8_t> o = {1, 1, 5, static_cast<uint8_t>(2 + 8 * blocks.size())};
  for (auto [l, r] : blocks) {
    for (uint32_t v : {l, r}) {
      for (int i = 3; i >= 0; i--) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  return o;
}

// Acknowledgements whose SACK option lies or is malformed (blocks beyond
// what was sent, reversed, below the acknowledgement, half the sequence
// space wide, empty, overlapping, claiming data that never arrived, cut
// short) come in beside the receiver's own while the sender recovers from
// losses: nothing breaks, and the stream arrives whole (a block that
// claims what never arrived costs the sender a retransmission time-out,
// after which it sends that data again).
TEST(TCPRecovery, HostileSACKBlocksBreakNothing) {
  using Shape = std::function<std::vector<uint8_t>(uint32_t ack, uint32_t sent)>;
  const std::vector<Shape> shapes = {
      [](uint32_t, uint32_t h) { return SACKOption({{h, h + 10000}}); },
      [](uint32_t a, uint32_t) { return SACKOption({{a + 5000, a + 1000}}); },
      [](uint32_t a, uint32_t) { return SACKOption({{a - 5000, a - 1000}}); },
      [](uint32_t a, uint32_t) { return SACKOption({{a, a + 0x80000000u}}); },
      [](uint32_t a, uint32_t) { return SACKOption({{a - 100, a + 100}}); },
      [](uint32_t a, uint32_t) { return SACKOption({{a + 1000, a + 1000}}); },
      [](uint32_t a, uint32_t) {
        return SACKOption({{a + 1000, a + 9000}, {a + 2000, a + 3000}, {a + 500, a + 1500}, {a + 8000, a + 20000}});
      },
      [](uint32_t, uint32_t) { return std::vector<uint8_t>{5, 7, 0, 0, 0, 0, 0}; },
      [](uint32_t, uint32_t) { return std::vector<uint8_t>{5, 0}; },
      [](uint32_t, uint32_t) { return std::vector<uint8_t>{5, 40, 0, 0}; },
  };
  LossyPair pair(ByOrder({{60, 1}, {64, 1}, {300, 2}, {301, 1}}));
  int forged = 0;
  pair.ForgeToA([&](std::span<const uint8_t> p, uint32_t sent) {
    std::vector<std::vector<uint8_t>> out;
    auto s = vdtest::ParseTCPSegment(p);
    if (!s || s->sacks.empty() || forged >= 100) return out;
    for (const Shape& shape : shapes) out.push_back(WithOptions(p, shape(s->ack, sent)));
    forged++;
    return out;
  });
  auto [client, server] = pair.Connect();
  ASSERT_TRUE(client && server);
  // A stall would end the read at its deadline.
  ASSERT_FALSE(server->SetReadDeadline(Time::Now().Add(60 * Second)));
  Transfer(*client, *server, 2 << 20);
  EXPECT_GT(forged, 0);
}

// tshark reads the link's capture: the receiver's acknowledgements carry
// SACK blocks, the first of them beginning where the lost segment ends.
TEST(TCPRecovery, SACKBlocksOnTheWire) {
  if (vdtest::FindTool("tshark").empty()) GTEST_SKIP() << "tshark is not installed (scripts/deps installs it)";
  LossyPair pair(ByOrder({{60, 1}}));
  auto [client, server] = pair.Connect();
  ASSERT_TRUE(client && server);
  Transfer(*client, *server, 1 << 20);
  const auto lost = pair.Lost();
  ASSERT_EQ(lost.size(), 1u);
  const auto [hole, len] = *lost.begin();

  vdtest::TempDir dir("vd-netstack-sack");
  const std::string file = dir.WriteFile("link.pcap", pair.Capture());
  const vdtest::ToolResult r = vdtest::RunTool(
      {"tshark", "-n", "-r", file, "-o", "tcp.relative_sequence_numbers:FALSE", "-Y", "tcp.options.sack_le", "-T",
       "fields", "-E", "occurrence=f", "-e", "ip.src", "-e", "tcp.options.sack_le", "-e", "tcp.options.sack_re"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string src;
  uint64_t left = 0, right = 0;
  ASSERT_TRUE(lines >> src >> left >> right) << "tshark found no SACK block:\n" << r.out << r.err;
  EXPECT_EQ(src, "100.64.0.2");
  EXPECT_EQ(left, hole + len);
  EXPECT_GT(right, left);
}

}  // namespace
}  // namespace vd::platform::netstack
