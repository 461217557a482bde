// Answers to "c2n" pings: the carried request parsed and served, its handler
// time-out, the recorded answer posted as an HTTP/1.1 response message, and
// what is logged when a step fails.

#include "feature/c2n/c2n.h"

#include <gtest/gtest.h>

#include "platform/http/body.h"
#include "platform/http/message.h"
#include "vdtest/loglines/loglines.h"

namespace vd::feature::c2n {
namespace {

namespace http = platform::http;
using platform::Second;

// Builds a ping with the payload's bytes taken as they are, so each test writes the raw HTTP text
// itself, line endings included.
veldcfg::PingRequest Ping(std::string payload, bool log = true) {
  veldcfg::PingRequest pr;
  pr.URL = "https://control.example/c2n/answer/1";
  pr.Types = "c2n";
  pr.Log = log;
  pr.Payload = platform::json::Bytes(payload.begin(), payload.end());
  return pr;
}

// What the fake client saw: how often it was called, and the URL and body of its latest call.
struct posted {
  int calls = 0;
  std::string url, body;
};

// Stands in for the HTTP client. The call is noted before the failure is returned, so a post that
// fails still counts and its body can be checked. The lambda holds p by reference, so p must
// outlive it.
HTTPDo Recorder(posted& p, platform::Error fail = {}) {
  return [&p, fail](const platform::Context&, http::Request& req) -> platform::Result<http::Response> {
    p.calls++;
    p.url = req.url.String();
    p.body = *http::ReadAll(*req.body);
    if (fail) return fail;
    http::Response res;
    res.status_code = 200;
    res.body = http::StringBody("ok");
    return res;
  };
}

TEST(AnswerC2NPingTest, ServesThePayloadAndPostsTheAnswer) {
  // The status depends on the method, 201 for POST and 404 for others, and the body repeats method
  // and request body. A wrong parse therefore shows up in the posted message.
  http::Handler echo = [](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Path", r.url.path);
    w.WriteHeader(r.method == "POST" ? 201 : 404);
    (void)w.Write(r.method + " " + *http::ReadAll(*r.body));
  };
  struct Case {
    const char* name;
    http::Handler handler;
    std::string payload;
    platform::Error postErr;
    // 0 where the answer ends before the post, for want of a handler or a readable request; 1 for
    // a failed post, because the client was still called.
    int posts;
    std::string answerStart;  // the posted message's first line
    std::string answerBody;
    std::vector<std::string> lines;  // parts of log lines, in order
  } cases[] = {
      {"a POST with a body", echo, "POST /echo HTTP/1.1\r\nHost: n\r\nContent-Length: 5\r\n\r\nhello", {}, 1,
       "HTTP/1.1 201 Created\r\n", "POST hello",
       {"answerC2NPing: got c2n request for /echo ...",
        "answerC2NPing: sending POST ping to https://control.example/c2n/answer/1 ...",
        "answerC2NPing complete to https://control.example/c2n/answer/1 (after "}},
      {"an HTTP/1.0 GET", echo, "GET /x?y=1 HTTP/1.0\r\n\r\n", {}, 1, "HTTP/1.1 404 Not Found\r\n", "GET ",
       {"got c2n request for /x?y=1 ..."}},
      {"no handler", nullptr, "GET / HTTP/1.1\r\nHost: n\r\n\r\n", {}, 0, "", "",
       {"answerC2NPing: c2nHandler not defined"}},
      {"a payload that is no request", echo, "hello\r\n\r\n", {}, 0, "", "", {"answerC2NPing: ReadRequest: "}},
      {"a cut-off body", echo, "POST / HTTP/1.1\r\nHost: n\r\nContent-Length: 9\r\n\r\nhi", {}, 0, "", "",
       {"answerC2NPing: ReadRequest: "}},
      {"a failed post", echo, "POST / HTTP/1.1\r\nHost: n\r\n\r\n", platform::NewError("connection refused"), 1,
       "HTTP/1.1 201 Created\r\n", "POST ",
       {"answerC2NPing error: connection refused to https://control.example/c2n/answer/1 (after "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdtest::LogLines log;
    posted p;
    answerC2NPing(log.Logf(), c.handler, Recorder(p, c.postErr), Ping(c.payload));
    EXPECT_EQ(p.calls, c.posts);
    if (c.posts) {
      EXPECT_EQ(p.url, "https://control.example/c2n/answer/1");
      // The start, the end and the length are checked apart, so the order and number of the other
      // headers do not matter.
      EXPECT_TRUE(p.body.starts_with(c.answerStart)) << p.body;
      EXPECT_TRUE(p.body.ends_with("\r\n\r\n" + c.answerBody)) << p.body;
      // The length must be that of the recorded body: "POST hello" has 10 bytes, so
      // "Content-Length: 10" is expected.
      EXPECT_NE(p.body.find("Content-Length: " + std::to_string(c.answerBody.size()) + "\r\n"), std::string::npos)
          << p.body;
      EXPECT_NE(p.body.find("X-Path: /"), std::string::npos) << p.body;
    }
    const std::vector<std::string> lines = log.Lines();
    // The search goes on from the last match and never back, so the wanted parts must appear in
    // order, with other lines allowed between them.
    size_t at = 0;
    for (const std::string& want : c.lines) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << want << "\n" << log.All();
    }
  }
  // Without Log only failures are logged.
  vdtest::LogLines quiet;
  posted p;
  answerC2NPing(quiet.Logf(), echo, Recorder(p), Ping("GET / HTTP/1.1\r\nHost: n\r\n\r\n", false));
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(quiet.Lines().empty()) << quiet.All();
}

// The handler reads its own context, so what is tested is the deadline it really gets, not the
// parsed header.
TEST(AnswerC2NPingTest, TheHandlersTimeOut) {
  struct Case {
    const char* header;
    platform::Duration want;  // zero: ended before the handler ran
  } cases[] = {{"C2n-Handler-Timeout: 5s\r\n", 5 * Second},
               {"C2n-Handler-Timeout: 1m30s\r\n", 90 * Second},
               {"C2n-Handler-Timeout: five\r\n", platform::Duration()},
               {"", 60 * Second}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    bool ended = false;
    platform::Duration left;
    http::Handler h = [&](http::ResponseWriter& w, http::Request& r) {
      ended = static_cast<bool>(r.ctx.Err());
      // Measured while the handler runs, so it is a little less than the full time-out.
      if (auto d = r.ctx.Deadline()) left = d->Sub(platform::Time::Now());
      w.WriteHeader(204);
    };
    posted p;
    vdtest::LogLines log;
    // The header line under test brings its own line ending, and the last "\r\n" closes the header
    // block. With an empty header the request is still complete and the default of 60 s applies.
    answerC2NPing(log.Logf(), h, Recorder(p), Ping(std::string("GET /t HTTP/1.1\r\nHost: n\r\n") + c.header + "\r\n"));
    EXPECT_EQ(ended, c.want == platform::Duration());
    if (c.want != platform::Duration()) {
      // The upper bound is exact, and the lower one leaves 30 s for a slow machine: for 90 s, what
      // is left must lie above 60 s and be at most 90 s.
      EXPECT_LE(left, c.want);
      EXPECT_GT(left, c.want - 30 * Second) << "a deadline near the asked time-out";
    }
    // A context that has ended does not stop the answer: the handler still runs and its 204 is
    // posted, also for "five".
    EXPECT_TRUE(p.body.starts_with("HTTP/1.1 204 No Content\r\n")) << p.body;
  }
}

}  // namespace
}  // namespace vd::feature::c2n
