// DNS over TCP through the loopback front end.
#include <gtest/gtest.h>

#include <atomic>

#include "net/dns/manager.h"
#include "platform/context/context.h"
#include "platform/dnsmessage/builder.h"
#include "platform/io/io.h"
#include "platform/net/dial.h"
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

}  // namespace
}  // namespace vd::dns
