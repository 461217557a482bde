// The diagnostics routes over a real backend: the bug report's block of
// lines and its markers, a recording that lasts until the caller sends a
// byte, the log stream over a fake uploader, and counters that front ends
// create and update.

#include <regex>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "ipn/localapi/localapi.h"
#include "platform/io/io.h"
#include "vdtest/ipnlocal/logtap.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/metric/metric.h"
#include "vdtest/wait/wait_until.h"

namespace vd::localapi {
namespace {

using vdtest::Reply;

// Four parts joined by dashes: "BUG", 64 lowercase hex digits, 14 decimal digits with a "Z", and
// 16 more lowercase hex digits. regex_match needs the whole text to be a marker, while the
// recording test searches with the same pattern inside a longer body.
const std::regex kMarker("BUG-[0-9a-f]{64}-[0-9]{14}Z-[0-9a-f]{16}");

// A raw HTTP/1.1 exchange on the in-memory listener, for requests whose
// body or answer stays open.
class RawConn {
 public:
  // A constructor cannot use the ASSERT macros, because they return a value expression on failure.
  // A failed dial is therefore recorded with EXPECT and leaves conn_ null, which the other methods
  // check for.
  RawConn(vdtest::LocalAPINode& n, const std::string& head) {
    auto c = n.listener.Dial(platform::Background(), "tcp", "local-veldrosind.sock:80");
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return;
    conn_ = std::move(*c);
    Write(head);
  }
  // Sends the bytes as they are, so the caller's text must carry its own line ends and a
  // Content-Length that fits what follows. A failed ASSERT here leaves this method but not the
  // test that called it.
  void Write(const std::string& s) {
    ASSERT_TRUE(conn_);
    EXPECT_FALSE(conn_->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).err);
  }
  // Reads until the text received so far holds part (true), or the
  // connection ends (false).
  bool ReadUntil(std::string_view part) {
    // Without a connection the answer is false, the same as for an ended one; the constructor has
    // already recorded the failure by then.
    if (!conn_) return false;
    (void)conn_->SetReadDeadline(platform::Time::Now().Add(60 * platform::Second));  // bounds a hung route
    // The search covers the text kept from earlier calls too, so a part that has already arrived
    // returns true without another read, and a part split over two reads is still found.
    while (got_.find(part) == std::string::npos) {
      uint8_t buf[4096];
      platform::io::IoResult r = conn_->Read(buf);
      // The bytes are kept before the error is looked at, since a read may hand over the last
      // bytes together with the end of the connection.
      got_.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return got_.find(part) != std::string::npos;
    }
    return true;
  }
  // The raw answer from its first byte: status line and headers stand before the body.
  const std::string& Got() const { return got_; }
  void Close() {
    if (conn_) (void)conn_->Close();  // ends the request; nothing to learn from it
  }

 private:
  // Null when the dial in the constructor failed.
  std::unique_ptr<platform::net::Conn> conn_;
  // Grows with each read and is not cut back after a match, so tests can compare positions and
  // look at earlier text.
  std::string got_;
};

// Runs the plain, non-recording request: one marker line in the answer, and the same marker with
// the node's details in the log.
TEST(BugReportTest, TheBlockIsLoggedAndTheMarkerAnswered) {
  vdtest::LocalAPINode n;
  auto uploader = std::make_shared<ipnlocal::FakeLogTapTarget>();
  n.backend->SetLogTapTarget(uploader);
  Reply r = n.Do("POST", "/localapi/v0/bugreport?note=it%20broke");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain");
  // The last character is cut off because the pattern has no room for the newline. With an empty
  // body, size() - 1 wraps to the largest size, substr gives an empty string and the match fails
  // without throwing.
  ASSERT_TRUE(std::regex_match(r.body.substr(0, r.body.size() - 1), kMarker)) << r.body;
  EXPECT_TRUE(r.body.ends_with("\n"));
  const std::string marker = r.body.substr(0, r.body.size() - 1);
  // The hostinfo and health entries are beginnings, because what follows depends on the machine.
  // The netmap text is fixed, as this node was never given a network map.
  for (const std::string& line : {"user bugreport: " + marker, std::string("user bugreport note: it broke"),
                                 std::string("user bugreport hostinfo: {"), std::string("user bugreport health: "),
                                 std::string("user bugreport netmap: no active netmap")}) {
    EXPECT_TRUE(n.log.Has(line)) << line;
  }
  // The count is read before the second request below, so it speaks for the first report alone.
  EXPECT_EQ(uploader->Flushes(), 1) << "the lines are flushed towards the log service";

  // Two markers of one second differ in their random part.
  Reply again = n.Do("POST", "/localapi/v0/bugreport");
  EXPECT_NE(again.body, r.body);
  // A request without a note must not leave a note line with nothing in it.
  EXPECT_FALSE(n.log.Has("user bugreport note: \n"));
}

TEST(BugReportTest, ANodeWithoutLogsAnswersTheFixedMarker) {
  vdtest::LocalAPINode n;
  // The knob belongs to the process and not to this node, so it is changed back straight after the
  // request, before the checks.
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "true");
  Reply r = n.Do("POST", "/localapi/v0/bugreport");
  envknob::Setenv("VD_NO_LOGS_NO_SUPPORT", "");
  EXPECT_EQ(r.body, "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled\n");
  EXPECT_TRUE(n.log.Has("user bugreport: envknob: VD_NO_LOGS_NO_SUPPORT=\"true\""))
      << "the knobs read so far are listed";
}

TEST(BugReportTest, ARecordingLastsUntilTheCallerSendsAByte) {
  vdtest::LocalAPINode n;
  // The counter is shared by the tests of this process, so the test compares with the value before
  // its own request and not with a fixed number.
  const int64_t before = vdtest::MetricValue("localapi_bugreport_requests");
  // The head promises a body of one byte and holds it back, which keeps the recording open.
  // "Connection: close" makes the end of the answer the end of the connection, which the reads
  // below rely on.
  RawConn c(n,
            "POST /localapi/v0/bugreport?record=true HTTP/1.1\r\nHost: local-veldrosind.sock\r\n"
            "Content-Length: 1\r\nConnection: close\r\n\r\n");
  // The recording runs: verbose logging of the peer transport is on.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return vdtest::MetricValue("localapi_bugreport_requests") == before + 1; }));
  // The value is the time until which verbose logging stays on; the zero time means it is off.
  EXPECT_NE(n.backend->GetComponentDebugLogging("rozivodod"), platform::Time());
  EXPECT_FALSE(n.log.Has("user bugreport end: "));
  // This is the one byte that Content-Length announced; it completes the body and lets the route
  // finish.
  c.Write("x");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  // The searched word does not occur in the answer, so this call reads on to the end of the
  // connection and got_ then holds the full body.
  ASSERT_FALSE(c.ReadUntil("never")) << "the answer ends the connection";
  std::smatch m;
  // The blank line was found above, so find cannot fail here; adding 4 skips its "\r\n\r\n".
  std::string body = c.Got().substr(c.Got().find("\r\n\r\n") + 4);
  std::vector<std::string> markers;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kMarker); it != std::sregex_iterator(); ++it) {
    markers.push_back(it->str());
  }
  // One marker stands for the start of the recording and one for its end. The second is the one
  // the log's end line must name.
  ASSERT_EQ(markers.size(), 2u) << body;
  EXPECT_NE(markers[0], markers[1]);
  EXPECT_TRUE(n.log.Has("user bugreport end: " + markers[1]));
  EXPECT_EQ(n.backend->GetComponentDebugLogging("rozivodod"), platform::Time()) << "switched off again";
}

// The counterpart of the test above: logging switched on by someone else beforehand must survive a
// recording.
TEST(BugReportTest, LoggingThatWasOnIsLeftOn) {
  vdtest::LocalAPINode n;
  // Taken from the backend's own clock, the one its expiry is set by, and an hour ahead so that it
  // cannot run out during the test.
  const platform::Time until = n.backend->Clock().Now().Add(platform::Hour);
  ASSERT_FALSE(n.backend->SetComponentDebugLogging("rozivodod", until));
  RawConn c(n,
            "POST /localapi/v0/bugreport?record=1 HTTP/1.1\r\nHost: local-veldrosind.sock\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(c.ReadUntil("never in the answer")) << "an empty body ends the recording at once";
  EXPECT_NE(c.Got().find("BUG-"), std::string::npos);
  // Checks that logging is still on, not that the end time is the same hour as before.
  EXPECT_NE(n.backend->GetComponentDebugLogging("rozivodod"), platform::Time());
}

TEST(LogTapTest, TheStreamGreetsThenCarriesEncodedLinesUntilTheCallerLeaves) {
  vdtest::LocalAPINode n;
  auto uploader = std::make_shared<ipnlocal::FakeLogTapTarget>();
  n.backend->SetLogTapTarget(uploader);
  RawConn c(n, "GET /localapi/v0/logtap HTTP/1.1\r\nHost: local-veldrosind.sock\r\n\r\n");
  // Inside the JSON the newline is escaped as a backslash and an n; the real newline after the
  // brace ends the line of the stream.
  ASSERT_TRUE(c.ReadUntil("{\"text\":\"[logtap connected]\\n\"}\n"));
  EXPECT_NE(c.Got().find("HTTP/1.1 200"), std::string::npos);
  // The greeting may reach the caller before the tap is in place. A line encoded in that gap would
  // have no tap to go to, so the test waits for it first.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return uploader->Taps() == 1; }));
  EXPECT_EQ(uploader->TapCapacity(), 16u) << "a tap keeps 16 lines for a busy reader; later ones are lost";
  uploader->Encode("{\"text\":\"one\"}\n");
  uploader->Encode("{\"text\":\"two\"}\n");
  // Waiting for the second line means that both are in the received text when their positions are
  // compared.
  ASSERT_TRUE(c.ReadUntil("{\"text\":\"two\"}\n"));
  EXPECT_LT(c.Got().find("one"), c.Got().find("two"));
  c.Close();
  // The route sees the caller gone at its next write.
  EXPECT_TRUE(vdtest::WaitUntil([&] {
    uploader->Encode("{\"text\":\"after\"}\n");
    return uploader->Taps() == 0;
  })) << "the tap goes with the request";
}

TEST(LogTapTest, WithoutAnUploaderOnlyTheGreetingComes) {
  vdtest::LocalAPINode n;
  // No uploader was set on this node. "Connection: close" turns the end of the stream into the end
  // of the connection, so ReadUntil returns.
  RawConn c(n, "GET /localapi/v0/logtap HTTP/1.1\r\nHost: local-veldrosind.sock\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(c.ReadUntil("never in the stream")) << "the stream ends after its greeting";
  EXPECT_NE(c.Got().find("{\"text\":\"[logtap connected]\\n\"}\n"), std::string::npos) << c.Got();
}

TEST(UploadClientMetricsTest, CountersAndGaugesFollowTheUpdatesInOrder) {
  vdtest::LocalAPINode n;
  // The metrics live for the process, so a repeated run starts from where
  // the last one left them.
  const int64_t base = clientmetric::HasPublished("vdtest_upload_c") ? vdtest::MetricValue("vdtest_upload_c") : 0;
  const std::string add2 = "[{\"name\":\"vdtest_upload_c\",\"type\":\"counter\",\"value\":2,\"op\":\"add\"}]";
  for (int i = 0; i < 2; i++) EXPECT_EQ(n.Do("POST", "/localapi/v0/upload-client-metrics", add2).body, "{}");
  // The same update is sent twice and adds 2 each time, so the counter stands 4 above its start.
  EXPECT_EQ(vdtest::MetricValue("vdtest_upload_c"), base + 4);
  // A metric made earlier is used whatever type an update names.
  Reply set = n.Do("POST", "/localapi/v0/upload-client-metrics",
                   "[{\"name\":\"vdtest_upload_c\",\"type\":\"gauge\",\"value\":9,\"op\":\"set\"},"
                   "{\"name\":\"vdtest_upload_c\",\"type\":\"counter\",\"value\":-3}]");
  EXPECT_EQ(set.status, 200);
  // The set replaces the old value with 9. The second update names no op and is treated as an add,
  // so 9 - 3 gives 6, even though its type is counter.
  EXPECT_EQ(vdtest::MetricValue("vdtest_upload_c"), 6);
  // A bad update ends the request; the ones before it stay applied.
  Reply bad = n.Do("POST", "/localapi/v0/upload-client-metrics",
                   "[{\"name\":\"vdtest_upload_g\",\"type\":\"gauge\",\"value\":5,\"op\":\"set\"},"
                   "{\"name\":\"vdtest_upload_c\",\"type\":\"counter\",\"value\":1,\"op\":\"double\"},"
                   "{\"name\":\"vdtest_upload_c\",\"type\":\"counter\",\"value\":100}]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Unknown metric op double\n");
  EXPECT_EQ(vdtest::MetricValue("vdtest_upload_g"), 5);
  // Still 6: neither the unknown op nor the valid add of 100 behind it was applied, while the
  // gauge set ahead of them was.
  EXPECT_EQ(vdtest::MetricValue("vdtest_upload_c"), 6);
}

TEST(UploadClientMetricsTest, NamesTheRegistryRefusesFromOutsideAre400) {
  vdtest::LocalAPINode n;
  // A dash, a leading digit and no characters: three ways for a name to be refused. HasPublished
  // then shows that the refusal left no metric behind.
  for (const char* name : {"bad-name", "9starts_with_digit", ""}) {
    SCOPED_TRACE(name);
    Reply r = n.Do("POST", "/localapi/v0/upload-client-metrics",
                   std::string("[{\"name\":\"") + name + "\",\"type\":\"counter\",\"value\":1}]");
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(clientmetric::HasPublished(name));
  }
  // One character over the limit and made of plain letters, so its length is the sole reason for
  // the refusal.
  const std::string long_name(clientmetric::kMaxOutsideNameLen + 1, 'a');
  Reply r = n.Do("POST", "/localapi/v0/upload-client-metrics",
                 "[{\"name\":\"" + long_name + "\",\"type\":\"gauge\",\"value\":1}]");
  EXPECT_EQ(r.status, 400);
}

TEST(MetricsRouteTest, ARefusedRequestIsStillCounted) {
  vdtest::LocalAPINode n;
  n.handler.PermitWrite = false;
  const int64_t before = vdtest::MetricValue("localapi_debugmetric_requests");
  // Without write permission the metrics dump is refused, yet the counter below goes up by one, so
  // counting does not depend on the permission check.
  EXPECT_EQ(n.Do("GET", "/localapi/v0/metrics").status, 403);
  EXPECT_EQ(vdtest::MetricValue("localapi_debugmetric_requests"), before + 1);
  const int64_t user_before = vdtest::MetricValue("localapi_usermetric_requests");
  // Both permissions are now off, as PermitWrite was cleared above; the user metrics are still
  // answered.
  n.handler.PermitRead = false;
  EXPECT_EQ(n.Do("GET", "/localapi/v0/usermetrics").status, 200);
  EXPECT_EQ(vdtest::MetricValue("localapi_usermetric_requests"), user_before + 1);
}

TEST(PprofTest, TheCPUProfileSamplesEveryTasksStack) {
  vdtest::LocalAPINode n;
  Reply r = n.Do("GET", "/localapi/v0/pprof?name=profile&seconds=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("samples: ")) << r.body.substr(0, 200);
  EXPECT_NE(r.body.find("  #0 "), std::string::npos) << "stacks with frames follow";
  // A negative duration is a bad request and not a profile of zero length.
  EXPECT_EQ(n.Do("GET", "/localapi/v0/pprof?name=profile&seconds=-1").status, 400);
  Reply tasks = n.Do("GET", "/localapi/v0/pprof?name=goroutine");
  EXPECT_TRUE(tasks.body.starts_with("thread ")) << tasks.body.substr(0, 200);
}

}  // namespace
}  // namespace vd::localapi
