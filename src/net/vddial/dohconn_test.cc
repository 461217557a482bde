/*
 * Runs the connection, and then the whole dialer, against a scripted DNS-over-HTTPS server on
 * loopback. The server counts its requests, which is how the tests tell an answer from the cache
 * from one that was fetched. The first test drives the connection directly through failures and a
 * success; the second goes through the dialer's user dials and follows the cache as the base URL
 * changes.
 */
#include "net/vddial/dohconn.h"

#include <atomic>

#include <gtest/gtest.h>

#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "platform/http/body.h"
#include "platform/net/dial.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vddial {
namespace {

namespace dm = platform::dnsmessage;
namespace http = platform::http;

// Builds a one-question query with a chosen ID, so that a test can recognise the ID in the answer.
std::vector<uint8_t> Query(std::string_view name, uint16_t id, dm::Type t = dm::Type::A) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b({}, h);
  EXPECT_TRUE(b.StartQuestions().ok());
  EXPECT_TRUE(b.AddQuestion({dm::Name::MustNew(name), t, dm::Class::INET}).ok());
  return *b.Finish();
}

// The exit node's DNS over HTTPS on loopback: A is 127.0.0.1, AAAA ::1,
// each with a TTL of 60 s; the status, Content-Type and body size are
// scripted.
struct ExitDoH {
  std::atomic<int> requests{0};
  std::atomic<int> status{200};
  std::string content_type = "application/dns-message";
  size_t body_size = 0;  // not 0: the body padded to this size
  // Declared last, so it is destroyed before the counters and strings that its handler reads
  // through this.
  vdtest::LiveServer s;

  ExitDoH() {
    s.srv.handler = [this](http::ResponseWriter& w, http::Request& r) {
      requests.fetch_add(1);
      auto q = http::ReadAll(*r.body, 65535);
      dm::Parser p;
      // Each step hands its error on to the next, so one test of question covers an unreadable
      // body, a bad header and a missing question.
      auto h = q.ok() ? p.Start(std::span(reinterpret_cast<const uint8_t*>(q->data()), q->size()))
                      : platform::Result<dm::Header>(q.error());
      auto question = h.ok() ? p.NextQuestion() : platform::Result<dm::Question>(h.error());
      if (!question.ok()) {
        w.WriteHeader(400);
        return;
      }
      // Starting from the query's header keeps its ID, which lookupViaDoH compares with the one it
      // sent.
      dm::Header ah = *h;
      ah.Response = true;
      dm::Builder b({}, ah);
      (void)b.StartQuestions();
      (void)b.AddQuestion(*question);
      (void)b.StartAnswers();
      dm::ResourceHeader rh;
      rh.Name = question->Name;
      rh.TTL = 60;
      if (question->Type == dm::Type::A) (void)b.AddA(rh, {{127, 0, 0, 1}});
      if (question->Type == dm::Type::AAAA) {
        std::array<uint8_t, 16> one{};
        one[15] = 1;
        (void)b.AddAAAA(rh, {one});
      }
      std::vector<uint8_t> body = *b.Finish();
      // Padding is zero bytes. 65536 is one more than the client accepts, so it tests the limit
      // exactly.
      if (body_size) body.resize(body_size);
      if (!content_type.empty()) w.Header().Set("Content-Type", content_type);
      w.WriteHeader(status.load());
      (void)w.Write(body);
    };
    s.Start();
  }
  std::string URL() const { return s.URL("/dns-query"); }
};

struct Reader {
  static std::vector<uint8_t> All(platform::net::Conn& c) {
    std::vector<uint8_t> out;
    uint8_t buf[100];
    for (;;) {
      platform::io::IoResult r = c.Read(buf);
      // Bytes are kept before the error is looked at, so data arriving together with an error
      // would not be lost. Answers longer than 100 bytes take several rounds.
      out.insert(out.end(), buf, buf + r.n);
      if (r.err) {
        EXPECT_TRUE(Is(r.err, platform::io::ErrEOF)) << r.err.Message();
        return out;
      }
    }
  }
};

TEST(DoHConn, Exchanges) {
  ExitDoH doh;
  http::Client hc;
  auto cache = std::make_shared<dnscache::MessageCache>();
  struct Case {
    const char* what;
    int status;
    std::string content_type;
    size_t body_size;
    std::string err;  // empty: success
    bool cached;
  };
  // The order matters because the cases share one cache. The success comes last: once its answer
  // is stored, the same question would be answered without a request and the failing cases could
  // not fail.
  const std::vector<Case> cases = {
      {"404", 404, "application/dns-message", 0, "404 Not Found", false},
      {"text/html", 200, "text/html", 0, "unexpected response Content-Type \"text/html\"", false},
      {"a body over 65,535 bytes", 200, "application/dns-message", 65536, "http: request body too large", false},
      {"an answer", 200, "application/dns-message", 0, "", true},
  };
  for (const Case& c : cases) {
    doh.status = c.status;
    doh.content_type = c.content_type;
    doh.body_size = c.body_size;
    dohConn conn(platform::Background(), doh.URL(), &hc, cache);
    const std::vector<uint8_t> q = Query("svc.example.", 0x1234);
    platform::io::IoResult w = conn.Write(q);
    if (c.err.empty()) {
      ASSERT_TRUE(w.err.ok()) << c.what << ": " << w.err.Message();
      EXPECT_EQ(w.n, q.size());
      const std::vector<uint8_t> a = Reader::All(conn);
      // 12 bytes is the size of a DNS header; its first two hold the ID, high byte first.
      ASSERT_GE(a.size(), 12u) << c.what;
      EXPECT_EQ(a[0] << 8 | a[1], 0x1234);
      uint8_t more[4];
      // A further read after the end must report the end again, not replay the answer.
      EXPECT_TRUE(Is(conn.Read(more).err, platform::io::ErrEOF)) << "end of stream after the answer";
    } else {
      EXPECT_EQ(w.err.Message(), c.err) << c.what;
      EXPECT_EQ(w.n, 0u) << c.what;
    }
    // The count stays 0 through the three failures, so a refused response has left nothing in the
    // cache.
    EXPECT_EQ(cache->SizeForTest(), c.cached ? 1u : 0u) << c.what;
  }
  // From the cache: no request, the new query's ID.
  const int before = doh.requests.load();
  dohConn conn(platform::Background(), doh.URL(), &hc, cache);
  // The question is the same but the ID differs, so the stored answer must come back carrying
  // 0x7777, not 0x1234.
  ASSERT_TRUE(conn.Write(Query("svc.example.", 0x7777)).err.ok());
  const std::vector<uint8_t> a = Reader::All(conn);
  ASSERT_GE(a.size(), 12u);
  EXPECT_EQ(a[0] << 8 | a[1], 0x7777);
  EXPECT_EQ(doh.requests.load(), before);
  EXPECT_EQ(dohConn::todoAddr().String(), "unused-todoAddr");
}

TEST(DoHConn, NodeDialerResolvesThroughTheExitNode) {
  ExitDoH doh;
  auto l = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string port = std::to_string((*l)->Addr().IPPort().Port());
  Dialer d;
  d.SetNetMon(netmon::Monitor::NewStatic());
  // The cache does not exist until the first non-empty base is set.
  EXPECT_EQ(d.DNSCacheForTest(), nullptr);
  // The base has to name an IP address and port, because the dialer's peer API client refuses host
  // names.
  d.SetExitDNSDoH(doh.URL());
  ASSERT_NE(d.DNSCacheForTest(), nullptr);
  // Both answers, IPv4 first: the dial reaches the listener on 127.0.0.1.
  auto plan = d.UserDialPlan(platform::Background(), "tcp", "svc.example:" + port);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->first.String(), "127.0.0.1:" + port);
  EXPECT_EQ(doh.requests.load(), 2) << "an A and an AAAA query";
  // "tcp4" asks for A alone, which the plan above has already cached. With one address the dial
  // goes straight to it, without a race.
  auto c = d.UserDial(platform::Background(), "tcp4", "svc.example:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  (void)(*c)->Close();
  EXPECT_EQ(doh.requests.load(), 2) << "the second dial is answered from the cache";
  // A new base flushes the cache.
  d.SetExitDNSDoH(doh.URL() + "?again");
  EXPECT_EQ(d.DNSCacheForTest()->SizeForTest(), 0u);
  // "tcp6" asks for AAAA alone, so the emptied cache costs exactly one more request.
  ASSERT_TRUE(d.UserDialPlan(platform::Background(), "tcp6", "svc.example:" + port).ok());
  EXPECT_EQ(doh.requests.load(), 3);
  (void)(*l)->Close();
}

}  // namespace
}  // namespace vd::vddial
