// DNS over TCP through the loopback front end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/dns/manager.h"
#include "platform/context/context.h"
#include "platform/dnsmessage/builder.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
#include "platform/task/task.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/metric/metric.h"
#include "vdtest/dnsfront/dnsfront.h"
#include "vdtest/nodedialer/nodedialer.h"
#include "vdtest/wait/wait_until.h"

namespace vd::dns {
namespace {

namespace dm = platform::dnsmessage;
using platform::net::MustParseAddr;

std::vector<uint8_t> Query(std::string_view name, uint16_t id) {
  dm::Header h;
  h.ID = id;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), dm::Type::A, dm::Class::INET}).ok());
  return *b.Finish();
}

// "slow.example." is answered once the test lets it through.
class GateHosts final : public resolver::VeldDNSHosts {
 public:
  std::pair<std::vector<platform::net::Addr>, bool> LookupHost(const FQDN& name) override {
    if (name.str() != "slow.example.") return {{}, false};
    ++inside;
    release.Wait();
    return {{MustParseAddr("100.64.0.7")}, true};
  }
  std::pair<FQDN, bool> LookupPTR(const platform::net::Addr&) override { return {FQDN(), false}; }
  bool SubdomainHost(const FQDN&) override { return false; }
  std::atomic<int> inside{0};
  platform::Event release;
};

class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    m_ = Manager::New(logger::Logf::FromLines([this](std::string_view l) {
                        platform::MutexLock lock(mu_);
                        logs_.emplace_back(l);
                      }),
                      std::make_shared<noopManager>(), tracker_, dialer_, nullptr, nullptr, bus_, "windows");
    m_->GetResolver()->SetVeldDNSHosts(gate_);
    auto f = vdtest::DNSFrontEnd::Start(m_);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    front_ = std::move(*f);
    auto c = platform::net::Dial(platform::Background(), "tcp", "127.0.0.1:" + std::to_string(front_->Port()));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn_ = std::move(*c);
    (void)conn_->SetDeadline(platform::Time::Now().Add(20 * platform::Second));  // bounds a failing test
  }
  void TearDown() override {
    gate_->release.Set();
    front_.reset();
    (void)m_->Down();  // some tests took it down already
    bus_->Close();
  }
  void Send(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> framed = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    framed.insert(framed.end(), msg.begin(), msg.end());
    ASSERT_TRUE(conn_->Write(framed).err.ok());
  }
  // The next answer, or nullopt at the end of the stream.
  std::optional<std::vector<uint8_t>> Recv() {
    std::array<uint8_t, 2> len;
    if (platform::io::ReadFull(*conn_, len).err) return std::nullopt;
    std::vector<uint8_t> msg(len[0] << 8 | len[1]);
    if (platform::io::ReadFull(*conn_, msg).err) return std::nullopt;
    return msg;
  }
  bool Logged(const std::string& line) {
    platform::MutexLock lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }
  // Log lines that start with prefix.
  int CountLogged(std::string_view prefix) {
    platform::MutexLock lock(mu_);
    return static_cast<int>(std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) {
      return std::string_view(l).starts_with(prefix);
    }));
  }

  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  health::Tracker tracker_ = health::NewTracker(bus_);
  std::shared_ptr<vddial::Dialer> dialer_ = vdtest::StaticNodeDialer();
  std::shared_ptr<GateHosts> gate_ = std::make_shared<GateHosts>();
  std::shared_ptr<Manager> m_;
  std::unique_ptr<vdtest::DNSFrontEnd> front_;
  std::unique_ptr<platform::net::Conn> conn_;
  platform::Mutex mu_;
  std::vector<std::string> logs_ GUARDED_BY(mu_);
};

uint16_t IDOf(const std::vector<uint8_t>& m) { return static_cast<uint16_t>(m[0] << 8 | m[1]); }

TEST_F(TCPTest, PipelinedAnswersLeaveWhenReady) {
  Send(Query("slow.example.", 1));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return gate_->inside.load() == 1; }));
  Send(Query("velddns.localhost-veldrosin-daemon.", 2));
  auto first = Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(IDOf(*first), 2);
  gate_->release.Set();
  auto second = Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(IDOf(*second), 1);
  EXPECT_EQ(second->back(), 7) << "the slow name's address";
}

TEST_F(TCPTest, QuerySizeLimits) {
  // An empty query is answered (FORMERR) and the connection goes on.
  Send({});
  auto a = Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[3] & 0xf, 1);
  // 4096 bytes: a query with trailing bytes after its question.
  std::vector<uint8_t> big = Query("velddns.localhost-veldrosin-daemon.", 3);
  big.resize(4096);
  Send(big);
  a = Recv();
  ASSERT_TRUE(a);
  EXPECT_EQ(IDOf(*a), 3);
  // 4097: dropped without an answer.
  std::vector<uint8_t> too_big(4097);
  Send(too_big);
  EXPECT_FALSE(Recv());
  EXPECT_TRUE(vdtest::WaitUntil([&] { return Logged("dns: tcp request too large (4097 > 4096)"); }));
}

TEST_F(TCPTest, HalfCloseDropsPendingAnswers) {
  Send(Query("slow.example.", 4));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return gate_->inside.load() == 1; }));
  ASSERT_TRUE(conn_->CloseWrite().ok());
  EXPECT_FALSE(Recv()) << "end of stream, no answer";
  gate_->release.Set();
  platform::MutexLock lock(mu_);
  for (const std::string& l : logs_) EXPECT_EQ(l.find("tcp read"), std::string::npos) << l;
}

TEST_F(TCPTest, DownEndsTheExchange) {
  Send(Query("velddns.localhost-veldrosin-daemon.", 5));
  ASSERT_TRUE(Recv());
  ASSERT_TRUE(m_->Down().ok());
  // The reader notices when its read returns: the next query is not asked.
  Send(Query("velddns.localhost-veldrosin-daemon.", 6));
  EXPECT_FALSE(Recv());
  EXPECT_FALSE(Logged("dns: tcp query: use of closed network connection"));
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& msg) {
  std::vector<uint8_t> framed = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  framed.insert(framed.end(), msg.begin(), msg.end());
  return framed;
}

// A client that pipelines queries as fast as it can and never reads: its
// receive window fills, the writer blocks, and the session must stop reading
// rather than start a task for every query it reads meanwhile.
TEST_F(TCPTest, ClientThatNeverReadsHoldsFewTasks) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // before connecting, so the window stays small
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(front_->Port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  const size_t threads_before = platform::TaskPool::Default().GetStats().threads;
  const std::vector<uint8_t> q = Framed(Query("velddns.localhost-veldrosin-daemon.", 9));
  std::atomic<int> sent{0};
  std::thread client([&] {
    // Until the server goes away (the send fails) or this is plainly enough.
    for (int i = 0; i < 100000; ++i) {
      if (send(fd, q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size())) return;
      ++sent;
    }
  });
  // Reader, writer and their share of queries, and the front end's task:
  // well below this. Without a bound every query read holds a thread.
  const size_t limit = threads_before + 40;
  size_t peak = 0;
  const bool exceeded = vdtest::WaitUntil(
      [&] {
        peak = std::max(peak, platform::TaskPool::Default().GetStats().threads);
        return peak > limit;
      },
      2 * platform::Second);
  EXPECT_FALSE(exceeded) << "pool threads " << threads_before << " -> " << peak << " after " << sent.load()
                         << " queries";
  // Closing the front end's side wakes the blocked writer; the session ends
  // and its tasks with it, and the client's next send fails.
  front_->Close();
  client.join();
  close(fd);
}

// Connections served straight through HandleTCPConn, from client addresses
// of the test's choosing, each on a thread of its own (the call serves until
// the exchange ends).
class Served {
 public:
  Served(Manager& m, const std::string& client) {
    auto [mine, theirs] = vdtest::SocketPair();
    conn_ = std::move(mine);
    std::shared_ptr<platform::net::Conn> served = std::move(theirs);
    serving_ = std::thread([&m, served, client, this] {
      m.HandleTCPConn(served, platform::net::AddrPort(MustParseAddr(client), 5353));
      returned_ = true;
    });
  }
  ~Served() {
    (void)conn_->Close();  // ends the exchange if it is still served
    serving_.join();
  }
  // Whether a query gets its answer.
  bool Answered(uint16_t id) {
    const std::vector<uint8_t> q = Framed(Query("velddns.localhost-veldrosin-daemon.", id));
    if (conn_->Write(q).err) return false;
    std::array<uint8_t, 2> len;
    if (platform::io::ReadFull(*conn_, len).err) return false;
    std::vector<uint8_t> msg(len[0] << 8 | len[1]);
    return !platform::io::ReadFull(*conn_, msg).err && IDOf(msg) == id;
  }
  // Whether the call has returned: the connection was turned away.
  bool Returned() { return vdtest::WaitUntil([&] { return returned_.load(); }, 5 * platform::Second); }

 private:
  std::unique_ptr<platform::net::Conn> conn_;
  std::atomic<bool> returned_{false};
  std::thread serving_;
};

// A client that opens connections and sends nothing holds two tasks with
// each until its idle deadline: past the bound for one client, and past the
// bound for all, a new connection is closed unread; one that ends gives its
// place back, and the other clients keep theirs.
TEST_F(TCPTest, ConnectionsAreBoundedPerClientAndInAll) {
  // The fixture's own connection (through the front end) holds a place.
  Send(Query("velddns.localhost-veldrosin-daemon.", 77));
  ASSERT_TRUE(Recv());
  std::vector<std::unique_ptr<Served>> held;
  for (int i = 0; i < kMaxTCPConnsPerClient; ++i) {
    held.push_back(std::make_unique<Served>(*m_, "100.64.0.10"));
    ASSERT_TRUE(held.back()->Answered(static_cast<uint16_t>(i + 1)));
  }
  {
    Served extra(*m_, "100.64.0.10");
    EXPECT_TRUE(extra.Returned()) << "a client got more than " << kMaxTCPConnsPerClient << " connections";
  }
  {
    Served other(*m_, "100.64.0.11");
    EXPECT_TRUE(other.Answered(101)) << "one client's connections kept another out";
  }
  // The rest of the places, from clients of their own.
  for (int i = kMaxTCPConnsPerClient; i < kMaxTCPConns - 1; ++i) {
    held.push_back(std::make_unique<Served>(*m_, "100.64.1." + std::to_string(i)));
    ASSERT_TRUE(held.back()->Answered(static_cast<uint16_t>(i + 1)));
  }
  {
    Served extra(*m_, "100.64.2.1");
    EXPECT_TRUE(extra.Returned()) << "more than " << kMaxTCPConns << " connections were served";
  }
  // The first client's first connection ends (its thread is joined, so its
  // place is free): a new one of that client is served again.
  held.front().reset();
  Served again(*m_, "100.64.0.10");
  EXPECT_TRUE(again.Answered(200));
  EXPECT_TRUE(CountLogged("dns: tcp: too many connections, closing one from 100.64.0.10:5353") > 0);
}

// No query task outlives HandleTCPConn: the front end's Close (which waits
// for it) returns only once the slow lookup has come back.
TEST_F(TCPTest, SessionEndsAfterItsQueries) {
  Send(Query("slow.example.", 7));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return gate_->inside.load() == 1; }));
  ASSERT_TRUE(conn_->Close().ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    front_->Close();
    closed = true;
  });
  EXPECT_FALSE(vdtest::WaitUntil([&] { return closed.load(); }, 300 * platform::Millisecond))
      << "the session ended while its query ran";
  gate_->release.Set();
  EXPECT_TRUE(vdtest::WaitUntil([&] { return closed.load(); }));
  closer.join();
}

// A client can have every one of its queries refused; the log gets a few
// lines and then the rate limiter's note, not a line per query.
TEST_F(TCPTest, RefusedQueriesAreLoggedSparingly) {
  m_->GetResolver()->Close();  // every query now fails in the resolver
  const int64_t closed_before = vdtest::MetricValue("dns_query_local_error_closed");
  constexpr int kQueries = 50;
  for (int i = 0; i < kQueries; ++i) Send(Query("velddns.localhost-veldrosin-daemon.", static_cast<uint16_t>(i)));
  ASSERT_TRUE(vdtest::WaitUntil(
      [&] { return vdtest::MetricValue("dns_query_local_error_closed") - closed_before == kQueries; }));
  ASSERT_TRUE(vdtest::WaitUntil([&] { return CountLogged("dns: [RATELIMIT] format(") == 1; }, 5 * platform::Second));
  const int lines = CountLogged("dns: tcp query: use of closed network connection");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 5);
}

}  // namespace
}  // namespace vd::dns
