// The HTTP/2 server's idle bound: counted only while no stream is open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http2/http2.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/wait/wait_until.h"

namespace vd::platform::http2 {
namespace {

// A client silent while its request is under way keeps the connection for
// several idle times; once nothing is open, the server closes it.
TEST(HTTP2ServerTest, IdleTimeoutCountsOnlyWithoutOpenStreams) {
  constexpr Duration kIdle = 100 * Millisecond;
  std::atomic<bool> in_handler{false};
  Server srv;
  srv.idle_timeout = kIdle;
  srv.handler = [&](http::ResponseWriter& w, http::Request&) {
    in_handler = true;
    // What must not happen needs the time to pass: the handler answers after
    // five idle times in which the client sent nothing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((5 * kIdle).Nanoseconds());
    vdtest::WaitUntil([&] { return std::chrono::steady_clock::now() >= until; });
    w.Write("done");
  };
  auto [a, b] = vdtest::TCPPair();
  std::atomic<bool> served{false};
  std::thread serving([&, c = std::move(b)]() mutable {
    srv.ServeConn(std::move(c));
    served = true;
  });
  auto client = ClientConn::New(std::move(a));
  ASSERT_TRUE(client.ok());
  Result<http::Request> req = http::NewRequest("GET", "http://x/slow");
  ASSERT_TRUE(req.ok());
  Result<http::Response> resp = (*client)->RoundTrip(Background(), *req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_TRUE(in_handler.load());
  Result<std::string> body = http::ReadAll(*resp->body);
  (void)resp->body->Close();
  EXPECT_EQ(body.value_or(""), "done");  // the connection outlived five idle times

  EXPECT_TRUE(vdtest::WaitUntil([&] { return served.load(); }));
  EXPECT_TRUE(vdtest::WaitUntil([&] { return !(*client)->CanTakeNewRequest(); }));
  serving.join();
}

}  // namespace
}  // namespace vd::platform::http2
