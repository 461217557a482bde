// The userspace stack's TCP with kernel TCP as the far end, through
// wireguard-go: two namespaces joined by Debian's wireguard-go (the pair of
// vdtest/wggo), the stack on a Linux TUN in the first, whose kernel forwards
// between that TUN and the tunnel, and a kernel socket in the second. The
// link between the stack and its TUN loses chosen segments of what the
// stack sends; the kernel's acknowledgements report, with SACK, what
// arrived beyond, and the stack sends again only what was lost, found
// without the retransmission timer (root, wireguard-go and wg; skips
// otherwise).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
#include "platform/netstack/netstack.h"
#include "platform/sync/mutex.h"
#include "vdtest/netns/topology.h"
#include "vdtest/tcpseg/tcpseg.h"
#include "vdtest/tools/tools.h"
#include "vdtest/wggo/wggo.h"

namespace vd {
namespace {

using platform::Sprintf;
using platform::net::AddrPort;
using platform::net::MustParseAddr;
using platform::net::MustParseAddrPort;

// The stack's side: 10.99.0.2 behind a TUN whose kernel end is 10.99.0.1.
constexpr const char* kStackAddr = "10.99.0.2";
constexpr uint16_t kPort = 5599;

std::string Out(const vdtest::ToolResult& r) { return r.out + r.err; }

// A plain TUN device (no packet information, no offloads), made in the
// calling thread's namespace: raw IP packets read and written whole.
int OpenTUN(const std::string& name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The stack on the TUN: what it sends goes to the TUN unless the plan loses
// it (the n-th data segment it sends, in the order first sent, loses its
// first k transmissions); what the TUN reads goes into the stack. Each data
// segment's transmissions are counted, and the SACK blocks of what comes
// back kept.
class StackOnTUN {
 public:
  StackOnTUN(int fd, std::map<int, int> plan) : fd_(fd), plan_(std::move(plan)) {
    platform::netstack::Options o;
    o.Output = [this](auto pkts) {
      for (auto p : pkts) {
        if (Lose(p)) continue;
        // A full TUN queue drops the packet, as a link would.
        (void)!write(fd_, p.data(), p.size());
      }
    };
    stack_ = *platform::netstack::Stack::Create(std::move(o));
    EXPECT_FALSE(stack_->AddAddress(platform::net::PrefixFrom(MustParseAddr(kStackAddr), 24)));
    pump_ = std::thread([this] { Pump(); });
  }
  ~StackOnTUN() {
    (void)stack_->Close();  // closing returns no error; no Output after it
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    pump_.join();
    close(stop_);
  }

  platform::netstack::Stack& stack() { return *stack_; }
  std::map<uint32_t, int> Transmissions() const {
    platform::MutexLock l(mu_);
    return sent_;
  }
  std::map<uint32_t, int> Order() const {
    platform::MutexLock l(mu_);
    return order_;
  }
  // The data segments lost, by sequence number, with their lengths.
  std::map<uint32_t, uint16_t> Lost() const {
    platform::MutexLock l(mu_);
    return lost_;
  }
  // The first SACK block of each acknowledgement that carried one.
  std::vector<std::pair<uint32_t, uint32_t>> FirstBlocks() const {
    platform::MutexLock l(mu_);
    return blocks_;
  }
  // The data segments the stack sent (lost or not) and the
  // acknowledgements that came back, in the order they passed.
  struct Event {
    bool sent;
    vdtest::TCPSegment seg;
  };
  std::vector<Event> Events() const {
    platform::MutexLock l(mu_);
    return events_;
  }

 private:
  bool Lose(std::span<const uint8_t> p) {
    auto s = vdtest::ParseTCPSegment(p);
    if (!s || s->len == 0) return false;
    platform::MutexLock l(mu_);
    events_.push_back({true, *s});
    auto [it, first] = order_.emplace(s->seq, static_cast<int>(order_.size()) + 1);
    const int n = ++sent_[s->seq];
    auto lose = plan_.find(it->second);
    if (lose == plan_.end() || n > lose->second) return false;
    lost_[s->seq] = s->len;
    return true;
  }

  void Pump() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;  // interrupted
      if (fds[1].revents) return;
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      std::span<const uint8_t> p(buf.data(), static_cast<size_t>(n));
      if (auto s = vdtest::ParseTCPSegment(p); s && (s->flags & 0x10)) {
        platform::MutexLock l(mu_);
        events_.push_back({false, *s});
        if (!s->sacks.empty()) blocks_.push_back(s->sacks.front());
      }
      (void)stack_->Inject(p);  // fails only once the stack is closed
    }
  }

  const int fd_;
  const int stop_ = eventfd(0, EFD_CLOEXEC);
  const std::map<int, int> plan_;
  std::unique_ptr<platform::netstack::Stack> stack_;
  std::thread pump_;
  mutable platform::Mutex mu_;
  std::map<uint32_t, int> order_ GUARDED_BY(mu_);
  std::map<uint32_t, int> sent_ GUARDED_BY(mu_);
  std::map<uint32_t, uint16_t> lost_ GUARDED_BY(mu_);
  std::vector<std::pair<uint32_t, uint32_t>> blocks_ GUARDED_BY(mu_);
  std::vector<Event> events_ GUARDED_BY(mu_);
};

// The retransmissions of data the receiver had already acknowledged, or
// reported with SACK, when they left: none, when the sender honours what it
// is told. Sequence numbers count from the first data byte (the transfers
// are far shorter than the sequence space).
std::vector<std::string> ResentWhatArrived(const std::vector<StackOnTUN::Event>& events) {
  std::vector<std::string> wrong;
  if (events.empty()) return wrong;
  uint32_t base = 0;
  for (const auto& e : events) {
    if (e.sent) {
      base = e.seg.seq;
      break;
    }
  }
  std::map<uint32_t, uint32_t> held;  // SACKed ranges, merged: left -> right
  uint32_t acked = 0, highest = 0;
  auto add = [&](uint32_t l, uint32_t r) {
    auto it = held.upper_bound(l);
    if (it != held.begin() && std::prev(it)->second >= l) {
      --it;
      l = it->first;
    }
    while (it != held.end() && it->first <= r) {
      r = std::max(r, it->second);
      it = held.erase(it);
    }
    held[l] = r;
  };
  auto inside = [&](uint32_t l, uint32_t r) {
    auto it = held.upper_bound(l);
    return it != held.begin() && std::prev(it)->second >= r;
  };
  for (const auto& e : events) {
    if (!e.sent) {
      acked = std::max(acked, e.seg.ack - base);
      for (const auto& [l, r] : e.seg.sacks) add(l - base, r - base);
      continue;
    }
    const uint32_t l = e.seg.seq - base, r = l + e.seg.len;
    if (r <= highest && (r <= acked || inside(l, r))) {
      wrong.push_back(Sprintf("[%d, %d) sent again after the receiver reported it", l, r));
    }
    highest = std::max(highest, r);
  }
  return wrong;
}

TEST(NetstackKernelPeer, KernelSACKsAreHonouredThroughWireGuardGo) {
  if (std::string why = vdtest::MissingForNamespaces({"wireguard-go", "wg"}); !why.empty()) GTEST_SKIP() << why;
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  vdtest::WireGuardGoPair pair({.tag = "vdkp", .net = 98});
  ASSERT_EQ(pair.Start(), "");
  const std::string a = pair.NS('a'), b = pair.NS('b');

  // The TUN in a, and a's kernel forwarding between it and the tunnel; b's
  // tunnel takes the stack's subnet from a and routes it back there.
  int fd = -1;
  const std::string tun = Sprintf("vdkpt%d", getpid());
  ASSERT_FALSE(vdtest::RunInNamespace(a, [&] { fd = OpenTUN(tun); }));
  ASSERT_GE(fd, 0) << "cannot make a TUN device";
  struct CloseFD {
    int fd;
    ~CloseFD() { close(fd); }  // after the stack and its pump are gone
  } close_fd{fd};
  for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "-n", a, "addr", "add", "10.99.0.1/24", "dev", tun},
                                       {"ip", "-n", a, "link", "set", tun, "mtu", "1280", "up"},
                                       {"ip", "netns", "exec", a, "sysctl", "-qw", "net.ipv4.ip_forward=1"}}) {
    vdtest::ToolResult r = vdtest::RunTool(cmd);
    ASSERT_EQ(r.exit_code, 0) << Out(r);
  }
  const std::string wg = pair.Device('b');
  vdtest::ToolResult peer = vdtest::RunTool({"ip", "netns", "exec", b, "wg", "show", wg, "peers"});
  ASSERT_EQ(peer.exit_code, 0) << Out(peer);
  const std::string key = peer.out.substr(0, peer.out.find('\n'));
  for (std::vector<std::string> cmd :
       {std::vector<std::string>{"ip", "netns", "exec", b, "wg", "set", wg, "peer", key, "allowed-ips",
                                 "100.64.0.1/32,10.99.0.0/24"},
        {"ip", "-n", b, "route", "add", "10.99.0.0/24", "dev", wg}}) {
    vdtest::ToolResult r = vdtest::RunTool(cmd);
    ASSERT_EQ(r.exit_code, 0) << Out(r);
  }

  // The kernel's end: a listener in b that reads everything and keeps it.
  std::unique_ptr<platform::net::Listener> listener;
  ASSERT_FALSE(vdtest::RunInNamespace(b, [&] {
    auto l = platform::net::Listen("tcp", Sprintf("100.64.0.2:%d", kPort));
    if (l.ok()) listener = std::move(*l);
  }));
  ASSERT_TRUE(listener);
  constexpr size_t kBytes = 6 << 20;
  std::vector<uint8_t> got;
  std::thread reader;
  // On every path the reader ends before it goes: the listener's close ends
  // a wait for a connection, the stack's close (below) the connection.
  struct JoinReader {
    std::unique_ptr<platform::net::Listener>& l;
    std::thread& t;
    ~JoinReader() {
      (void)l->Close();  // a second close reports nothing new
      if (t.joinable()) t.join();
    }
  } join_reader{listener, reader};

  // Losses well into the transfer, where the window is wide: one segment,
  // two close together, and one whose retransmission is lost as well.
  const std::map<int, int> plan = {{200, 1}, {600, 1}, {603, 1}, {1500, 2}};
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / 7919);
  // A loaded machine can stall the stack's thread or wireguard-go past the
  // retransmission timer, and a timer retransmission rightly forgets what
  // the receiver reported; its queues can drop more than the plan. So every
  // transfer must arrive intact and count its retransmissions right, while
  // what the kernel reported and how the losses were found (by
  // acknowledgements, nothing the kernel held sent again) must hold in one
  // transfer of three.
  constexpr int kTransfers = 3;
  std::vector<std::string> findings;
  for (int transfer = 1; transfer <= kTransfers; ++transfer) {
    got.clear();
    reader = std::thread([&] {
      auto c = listener->Accept();
      if (!c.ok()) return;
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        auto r = (*c)->Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
        if (r.err) break;
      }
    });
    std::vector<std::string> found;
    {
      StackOnTUN stack(fd, plan);
      auto c = stack.stack().DialTCP(AddrPort(MustParseAddr(kStackAddr), 0), MustParseAddrPort("100.64.0.2:5599"),
                                     platform::Time::Now().Add(10 * platform::Second));
      ASSERT_TRUE(c.ok()) << c.error().Message();
      const platform::netstack::Stats before = stack.stack().GetStats();
      auto w = (*c)->Write(data);
      ASSERT_FALSE(w.err) << w.err.Message();
      EXPECT_FALSE((*c)->CloseWrite());
      reader.join();
      ASSERT_EQ(got.size(), data.size());
      ASSERT_TRUE(got == data) << "the stream arrived changed";
      const platform::netstack::Stats after = stack.stack().GetStats();

      // Each lost segment was sent once more for each transmission lost at
      // least (the path may lose more than the plan: a burst the TUN's
      // backlog or wireguard-go's queues did not take).
      const auto order = stack.Order();
      const auto lost = stack.Lost();
      ASSERT_EQ(lost.size(), plan.size());
      int64_t resent = 0;
      for (const auto& [seq, times] : stack.Transmissions()) {
        const int n = order.at(seq);
        if (plan.contains(n)) {
          EXPECT_GE(times, 1 + plan.at(n)) << "data segment " << n << " (at " << seq << ")";
        }
        resent += times - 1;
      }
      EXPECT_EQ(after.TCPSegmentsRetransmitted - before.TCPSegmentsRetransmitted, resent);

      // Nothing the kernel held was sent again; the losses were found by
      // acknowledgements, not by the timer.
      found = ResentWhatArrived(stack.Events());
      // The kernel reported what arrived beyond the first hole (unless the
      // path also lost the segments after it).
      const auto [hole, len] = *lost.begin();
      bool reported = false;
      for (const auto& [left, right] : stack.FirstBlocks()) reported = reported || left == hole + len;
      if (!reported) found.push_back("no SACK block from the kernel begins where the first hole ends");
      if (const int64_t rto = after.TCPRetransmissionTimeouts - before.TCPRetransmissionTimeouts; rto != 0) {
        found.push_back(Sprintf("%d retransmission time-outs", rto));
      }
      if (after.TCPFastRetransmits == before.TCPFastRetransmits) found.push_back("no fast retransmission");
    }
    if (found.empty()) return;
    for (const std::string& f : found) findings.push_back(Sprintf("transfer %d: %s", transfer, f));
  }
  for (const std::string& f : findings) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vd
