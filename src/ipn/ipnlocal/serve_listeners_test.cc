// One host listener on its own: accepted connections reach the handler,
// Close ends the task and closes the socket, a failing bind is retried and
// reported only while a host interface carries the address.
#include "ipn/ipnlocal/serve_listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/net/dial.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/ipnlocal/backend_fixture.h"
#include "vdtest/wait/wait_until.h"

namespace vd::ipnlocal {
namespace {

using platform::net::AddrPort;

struct listenerRun {
  LogCapture log;
  std::atomic<int> handled{0};
  std::shared_ptr<localListener> ln;
  std::thread t;
  std::mutex mu;
  std::vector<std::thread> conns;  // one per accepted connection
  listenerRun(const AddrPort& ap, bool on_host) {
    ln = std::make_shared<localListener>(
        platform::Background(), ap, log.Logf(),
        [this](std::unique_ptr<platform::net::Conn> c) {
          ++handled;
          (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hi"), 2));
          return c->Close();
        },
        [this](platform::Task task) {
          std::lock_guard<std::mutex> lock(mu);
          conns.emplace_back(std::move(task));
        },
        [on_host](const platform::net::Addr&) { return on_host; });
  }
  void Start() {
    t = std::thread([ln = ln] { ln->Run(); });
  }
  ~listenerRun() {
    (void)ln->Close();
    if (t.joinable()) t.join();
    for (std::thread& c : conns) c.join();  // the listener's task is gone: no more are added
  }
};

// The listener binds the port it is given by number; the port is held for it
// meanwhile, so neither its bind nor the dials after Close can meet a socket
// of another process that was given the port.
TEST(LocalListenerTest, AcceptsUntilClosedAndClosingTwiceIsHarmless) {
  const vdtest::ReservedTCPPort port;
  const AddrPort ap(platform::net::MustParseAddr("127.0.0.1"), port.Port());
  listenerRun r(ap, true);
  r.Start();
  ASSERT_TRUE(vdtest::WaitUntil([&] { return r.log.Has("listening on " + ap.String()); }));
  for (int i = 0; i < 2; ++i) {
    auto c = platform::net::Dial(platform::Background(), "tcp", ap.String());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    uint8_t buf[4];
    platform::io::IoResult got = (*c)->Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got.n), "hi");
  }
  EXPECT_TRUE(vdtest::WaitUntil([&] { return r.handled.load() == 2; }));
  EXPECT_FALSE(r.ln->Close());
  r.ln->Wait();  // Run has returned
  EXPECT_FALSE(r.ln->Close());
  EXPECT_FALSE(platform::net::Dial(platform::Background(), "tcp", ap.String()).ok()) << "the socket outlived Close";
  EXPECT_FALSE(r.log.Has("accept error")) << "a closed listener is not rebound";
}

TEST(LocalListenerTest, ClosedBeforeItsTaskRan) {
  const vdtest::ReservedTCPPort port;
  listenerRun r(AddrPort(platform::net::MustParseAddr("127.0.0.1"), port.Port()), false);
  EXPECT_FALSE(r.ln->Close());
  r.Start();
  r.ln->Wait();
  EXPECT_TRUE(r.log.Has("localListener context closed before binding"));
  EXPECT_FALSE(r.log.Has("listening on"));
}

// An address no interface of this machine carries: binding fails again and
// again; the failure is logged only when the address is on a host
// interface, the back-off's delay line always.
TEST(LocalListenerTest, FailedBindsBackOffAndAreReportedOnlyForAHostAddress) {
  for (const bool on_host : {false, true}) {
    SCOPED_TRACE(on_host ? "on a host interface" : "not yet on the host");
    listenerRun r(AddrPort(platform::net::MustParseAddr("192.0.2.55"), 8080), on_host);
    r.Start();
    ASSERT_TRUE(vdtest::WaitUntil([&] { return r.log.Count("serve-listener: [v1] backoff:") >= 3; }));
    EXPECT_EQ(r.log.Has("localListener failed to listen on 192.0.2.55:8080, backing off: "), on_host);
    EXPECT_FALSE(r.ln->Close());
    r.ln->Wait();  // a back-off wait ends with the context
  }
}

}  // namespace
}  // namespace vd::ipnlocal
