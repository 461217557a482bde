#include "vdtest/conntest/conn_suite.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/io/io.h"
#include "platform/net/errors.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {

namespace net = platform::net;
namespace io = platform::io;
using platform::Error;
using platform::Millisecond;
using platform::Second;
using platform::Time;

// Defined here, beside the tests, on purpose: every instantiation calls this
// constructor, which makes the linker take this file, and with it the tests,
// out of the library.
ConnKind::ConnKind(std::string name, std::function<ConnPair()> make, ConnTraits traits)
    : name_(std::move(name)), make_(std::move(make)), traits_(traits) {}

std::pair<net::Conn*, net::Conn*> ConnSuite::NewPair() {
  ConnPair& p = pairs_.emplace_back(GetParam().Make());
  EXPECT_TRUE(p.first && p.second) << GetParam().name() << ": no connected pair";
  return {p.first.get(), p.second.get()};
}

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// n bytes that differ from one offset to the next, so a lost, repeated or
// reordered stretch shows.
std::string Pattern(size_t n, uint8_t seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed + i / 4096) & 0xff);
  return out;
}

// More than any connection here buffers between a writer and a reader that
// does not read (the pipe holds 256 KiB, loopback TCP some megabytes), so a
// Write of it blocks until something ends it.
std::span<const uint8_t> Unbufferable() {
  static const std::vector<uint8_t>* const big = new std::vector<uint8_t>(64 << 20, 'x');
  return *big;
}

std::string ReadN(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  io::IoResult r = io::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.Message();
  out.resize(r.n);
  return out;
}

struct ReadEnd {
  std::string data;
  Error err;
};
// Reads until a call fails; what was read and the failure.
ReadEnd ReadToError(net::Conn& c) {
  ReadEnd end;
  uint8_t buf[4096];
  for (;;) {
    io::IoResult r = c.Read(buf);
    end.data.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      end.err = r.err;
      return end;
    }
  }
}

bool TimedOut(const Error& err) { return platform::Is(err, net::ErrDeadlineExceeded) && err.Timeout(); }

// A call on its own thread. Join waits for it; a call that never returns
// stops the test program with a message rather than hanging it.
class Call {
 public:
  explicit Call(std::function<void()> fn)
      : t_([this, fn = std::move(fn)] {
          fn();
          done_ = true;
        }) {}
  ~Call() { Join(); }
  bool Done() const { return done_; }
  void Join() {
    if (!t_.joinable()) return;
    if (!WaitUntil([&] { return done_.load(); })) platform::Fatal("a call on the connection never returned");
    t_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread t_;
};

// What a Read on an end that was closed gives.
void ExpectClosedRead(const ConnTraits& traits, const io::IoResult& r) {
  if (traits.close_drains) {
    EXPECT_EQ(r.err, io::ErrEOF) << r.err.Message();
  } else {
    EXPECT_TRUE(platform::Is(r.err, net::ErrClosed)) << r.err.Message();
  }
}

}  // namespace

// The suite sits in a library beside the connection pairs, so a test program
// that links it only for the pairs may carry the suite without instances;
// which members a linker takes out of an archive is its own choice.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnSuite);

TEST_P(ConnSuite, ReadAndWriteBothWaysAtOnce) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->LocalAddr().String(), b->RemoteAddr().String());
  EXPECT_EQ(a->RemoteAddr().String(), b->LocalAddr().String());
  EXPECT_EQ(a->LocalAddr().Network(), b->RemoteAddr().Network());

  uint8_t none[1];
  io::IoResult zero = a->Read(std::span(none, 0));
  EXPECT_EQ(zero.n, 0u);
  EXPECT_FALSE(zero.err) << zero.err.Message();
  zero = a->Write({});
  EXPECT_EQ(zero.n, 0u);
  EXPECT_FALSE(zero.err) << zero.err.Message();

  ASSERT_FALSE(a->Write(Bytes("ping")).err);
  EXPECT_EQ(ReadN(*b, 4), "ping");
  ASSERT_FALSE(b->Write(Bytes("pong")).err);
  EXPECT_EQ(ReadN(*a, 4), "pong");

  // Both ends write a megabyte while they read the other's: neither
  // direction may wait for the other to drain.
  const std::string to_b = Pattern(1 << 20, 1), to_a = Pattern(1 << 20, 2);
  io::IoResult wa, wb;
  std::string got_a, got_b;
  {
    Call write_a([&] { wa = a->Write(Bytes(to_b)); });
    Call write_b([&] { wb = b->Write(Bytes(to_a)); });
    Call read_b([&] { got_b = ReadN(*b, to_b.size()); });
    got_a = ReadN(*a, to_a.size());
  }
  EXPECT_FALSE(wa.err) << wa.err.Message();
  EXPECT_EQ(wa.n, to_b.size());
  EXPECT_FALSE(wb.err) << wb.err.Message();
  EXPECT_TRUE(got_b == to_b);
  EXPECT_TRUE(got_a == to_a);
}

TEST_P(ConnSuite, HalfCloseAndEndOfStream) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  if (!traits().half_close) {
    EXPECT_TRUE(a->CloseWrite());
    ASSERT_FALSE(a->Write(Bytes("still")).err);  // a refused half close changes nothing
    EXPECT_EQ(ReadN(*b, 5), "still");
  } else {
    ASSERT_FALSE(a->Write(Bytes("request")).err);
    ASSERT_FALSE(a->CloseWrite());
    ReadEnd req = ReadToError(*b);
    EXPECT_EQ(req.data, "request");
    EXPECT_EQ(req.err, io::ErrEOF) << req.err.Message();  // the end of stream itself, not wrapped
    uint8_t one[1];
    EXPECT_EQ(b->Read(one).err, io::ErrEOF);  // again
    EXPECT_TRUE(a->Write(Bytes("more")).err);  // the writing side is shut
    // The other direction still carries data.
    ASSERT_FALSE(b->Write(Bytes("response")).err);
    EXPECT_EQ(ReadN(*a, 8), "response");
  }

  // The peer's Close ends the stream of a reader blocked on it, after the
  // bytes written before it.
  ReadEnd rest;
  {
    Call reader([&] { rest = ReadToError(*a); });
    ASSERT_FALSE(b->Write(Bytes("last words")).err);
    EXPECT_FALSE(b->Close());
  }
  EXPECT_EQ(rest.data, "last words");
  EXPECT_EQ(rest.err, io::ErrEOF) << rest.err.Message();
  uint8_t buf[8];
  EXPECT_EQ(a->Read(buf).err, io::ErrEOF);  // and it stays ended
}

TEST_P(ConnSuite, ReadDeadlines) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  uint8_t buf[64];

  // A deadline in the past fails reads at once, also with data waiting, and
  // keeps failing them until it is changed.
  ASSERT_FALSE(a->SetReadDeadline(Time::Now().Add(-Second)));
  ASSERT_FALSE(b->Write(Bytes("queued")).err);
  for (int i = 0; i < 2; ++i) {
    io::IoResult r = a->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(TimedOut(r.err)) << r.err.Message();
  }
  // It does not touch the other direction.
  ASSERT_FALSE(a->Write(Bytes("out")).err);
  EXPECT_EQ(ReadN(*b, 3), "out");
  // Cleared, the data is all there.
  ASSERT_FALSE(a->SetReadDeadline(Time()));
  EXPECT_EQ(ReadN(*a, 6), "queued");

  // A deadline set while a Read is blocked applies to it: first one in the
  // future, then one in the past.
  for (Time deadline : {Time::Now().Add(30 * Millisecond), Time::Now().Add(-Second)}) {
    io::IoResult r;
    {
      Call reader([&] { r = a->Read(buf); });
      ASSERT_FALSE(a->SetReadDeadline(deadline));
    }
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(TimedOut(r.err)) << r.err.Message();
    ASSERT_FALSE(a->SetReadDeadline(Time()));
  }

  // A later deadline lets a blocked Read wait for data that comes before it.
  io::IoResult r;
  {
    ASSERT_FALSE(a->SetReadDeadline(Time::Now().Add(60 * Second)));
    Call reader([&] { r = a->Read(buf); });
    ASSERT_FALSE(b->Write(Bytes("in time")).err);
  }
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), std::string("in time").substr(0, r.n));
  EXPECT_GT(r.n, 0u);
}

TEST_P(ConnSuite, WriteDeadlines) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  // A writer nobody reads from blocks, and its deadline ends it with part
  // of the data written at most.
  ASSERT_FALSE(a->SetWriteDeadline(Time::Now().Add(30 * Millisecond)));
  io::IoResult w = a->Write(Unbufferable());
  EXPECT_TRUE(TimedOut(w.err)) << w.err.Message();
  EXPECT_LT(w.n, Unbufferable().size());
  // The deadline stays: a later Write fails at once.
  const Error later = a->Write(Bytes("x")).err;
  if (traits().write_failure_final) {
    EXPECT_TRUE(platform::Is(later, net::ErrDeadlineExceeded)) << later.Message();
    EXPECT_FALSE(later.Timeout()) << later.Message();
    ASSERT_FALSE(a->SetWriteDeadline(Time()));
    EXPECT_EQ(a->Write(Bytes("x")).err, later);  // and stays failed without a deadline
  } else {
    EXPECT_TRUE(TimedOut(later)) << later.Message();
  }
  // Reading is not affected.
  ASSERT_FALSE(b->Write(Bytes("reply")).err);
  EXPECT_EQ(ReadN(*a, 5), "reply");

  // A deadline moved into the past ends a blocked Write at once.
  net::Conn *c, *d;
  std::tie(c, d) = NewPair();
  ASSERT_TRUE(c && d);
  io::IoResult blocked;
  {
    Call writer([&] { blocked = c->Write(Unbufferable()); });
    ASSERT_FALSE(c->SetDeadline(Time::Now().Add(-Second)));
  }
  EXPECT_TRUE(TimedOut(blocked.err)) << blocked.err.Message();
  EXPECT_LT(blocked.n, Unbufferable().size());
}

TEST_P(ConnSuite, CloseWakesABlockedRead) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  // The reader first gets one message, so that it is in its next Read, with
  // nothing to read, when Close comes.
  std::atomic<bool> got_first{false};
  io::IoResult r;
  {
    Call reader([&] {
      EXPECT_EQ(ReadN(*a, 5), "first");
      got_first = true;
      uint8_t buf[16];
      r = a->Read(buf);
    });
    ASSERT_FALSE(b->Write(Bytes("first")).err);
    ASSERT_TRUE(WaitUntil([&] { return got_first.load(); }));
    EXPECT_FALSE(a->Close());
  }
  EXPECT_EQ(r.n, 0u);
  ExpectClosedRead(traits(), r);
  // Every later call fails too.
  uint8_t buf[16];
  ExpectClosedRead(traits(), a->Read(buf));
  EXPECT_TRUE(platform::Is(a->Write(Bytes("x")).err, net::ErrClosed));
  Error again = a->Close();
  if (traits().close_drains) {
    EXPECT_FALSE(again) << again.Message();
  } else {
    EXPECT_TRUE(platform::Is(again, net::ErrClosed)) << again.Message();
  }
}

TEST_P(ConnSuite, CloseWakesABlockedWrite) {
  net::Conn *a, *b;
  std::tie(a, b) = NewPair();
  ASSERT_TRUE(a && b);
  io::IoResult w;
  {
    Call writer([&] { w = a->Write(Unbufferable()); });
    EXPECT_FALSE(a->Close());
  }
  EXPECT_TRUE(platform::Is(w.err, net::ErrClosed)) << w.err.Message();
  EXPECT_LT(w.n, Unbufferable().size());
}

// Close on one thread while another reads, at whatever point the two meet:
// the reader ends, with a prefix of what was written and the closed error.
TEST_P(ConnSuite, CloseRacesARead) {
  const std::string sent = Pattern(64 << 10, 3);
  for (int round = 0; round < 20; ++round) {
    net::Conn *a, *b;
  std::tie(a, b) = NewPair();
    ASSERT_TRUE(a && b);
    ReadEnd end;
    {
      Call writer([&] { (void)b->Write(Bytes(sent)); });  // may fail once a is closed
      Call reader([&] { end = ReadToError(*a); });
      if (round % 2 == 1) std::this_thread::yield();  // vary where Close meets the reader
      (void)a->Close();
      Call closer([&] { (void)b->Close(); });  // ends the writer when a did not take all
    }
    EXPECT_EQ(end.data, sent.substr(0, end.data.size())) << "round " << round;
    ExpectClosedRead(traits(), {0, end.err});
  }
}

}  // namespace vd::vdtest
