// Fuzzes the HTTP/2 client connection with server bytes: requests are open
// on the connection, then the input arrives as what the server sent, then
// the connection ends. Everything runs on the fuzzer's thread: it opens the
// requests, then drives the connection through each request's wait and
// body reads, and through ReadOnce (a request body alone is read on a task
// of the connection's). Every request must return, every stream must be
// gone once the connection is, and the flow-control credit the client
// gives back (its WINDOW_UPDATE frames) must never exceed the bytes the
// server sent.
//
// Input: byte 0, the number of requests (1 to 3); byte 1, what the caller
// does with each (two bits a request, the first in the low bits): read the
// body to its end, read a little and close it, cancel the request before the
// server says anything, or read a little and cancel; byte 2, bit 0: the
// first request sends a body larger than the server's first window, bits 1
// to 7: the size of the pieces the server's bytes arrive in (a power of two
// up to 16 KiB, and at least a 256th of them, so that a large input is not
// fed a byte at a time: each read costs far more than its byte). The rest
// is the server's bytes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/body.h"
#include "platform/http/request.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"

namespace {

using namespace vd::platform;  // NOLINT: the fuzz target's own file

void Check(bool ok) {
  if (!ok) std::abort();
}

// The client's end of the connection: reads give the server's bytes once
// the harness has opened the requests, then end of stream; writes are
// parsed for the credit the client returns, and dropped.
class ServerBytes final : public net::Conn {
 public:
  ServerBytes(std::span<const uint8_t> input, size_t piece) : input_(input), piece_(piece) {}

  // The requests are open: the server's bytes may come.
  void Open() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
  }

  net::IoResult Read(std::span<uint8_t> buf) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Check(open_);  // the harness reads only once the requests are open
    if (closed_) return {0, net::ErrClosed};
    if (at_ == input_.size()) return {0, io::ErrEOF};
    const size_t n = std::min({buf.size(), piece_, input_.size() - at_});
    std::memcpy(buf.data(), input_.data() + at_, n);
    at_ += n;
    return {n, Error()};
  }

  net::IoResult Write(std::span<const uint8_t> data) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return {0, net::ErrClosed};
    out_.insert(out_.end(), data.data(), data.data() + data.size());
    ParseLocked();
    return {data.size(), Error()};
  }

  Error Close() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    return Error();
  }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  net::NetAddr LocalAddr() const override { return net::NetAddr("fuzz", "client"); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("fuzz", "server"); }

 private:
  // Walks the client's frames (after its 24-byte preface) and checks each
  // WINDOW_UPDATE: the credit given back since the server's bytes began,
  // for the connection or one stream, is at most what arrived by then. The
  // credit before that is the client's own first widening of its window.
  void ParseLocked() REQUIRES(mu_) {
    constexpr size_t kPreface = 24, kHeader = 9;
    if (!past_preface_) {
      if (out_.size() < kPreface) return;
      past_preface_ = true;
      parsed_ = kPreface;
    }
    while (out_.size() - parsed_ >= kHeader) {
      const uint8_t* h = out_.data() + parsed_;
      const size_t len = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
      if (out_.size() - parsed_ < kHeader + len) return;
      const uint32_t stream = (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
      constexpr uint8_t kWindowUpdate = 0x8;
      if (h[3] == kWindowUpdate && len == 4) {
        const uint8_t* p = h + kHeader;
        const uint64_t inc = (uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3]) & 0x7fffffff;
        uint64_t& credit = (open_ ? credit_ : first_credit_)[stream];
        credit += inc;
        if (open_) Check(credit <= at_);
      }
      parsed_ += kHeader + len;
    }
    // Only an unfinished frame is kept.
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(parsed_));
    parsed_ = 0;
  }

  const std::span<const uint8_t> input_;
  const size_t piece_;
  Mutex mu_;  // Close and the writes of a request body's task come from other threads
  bool open_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t at_ GUARDED_BY(mu_) = 0;
  std::vector<uint8_t> out_ GUARDED_BY(mu_);  // the client's bytes not parsed yet
  bool past_preface_ GUARDED_BY(mu_) = false;
  size_t parsed_ GUARDED_BY(mu_) = 0;
  std::map<uint32_t, uint64_t> first_credit_ GUARDED_BY(mu_);
  std::map<uint32_t, uint64_t> credit_ GUARDED_BY(mu_);
};

// A request body of n bytes of 'b', with its length known (it goes out
// with content-length), made a read at a time.
class FillBody final : public http::Body {
 public:
  explicit FillBody(int64_t n) : left_(n) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, http::ErrBodyReadAfterClose};
    if (left_ == 0) return {0, io::ErrEOF};
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::memset(buf.data(), 'b', n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }
  int64_t Len() const override { return left_; }

 private:
  int64_t left_;
  std::atomic<bool> closed_{false};  // a cancelled request closes it while its task reads
};

enum class Caller : uint8_t { kReadAll = 0, kCloseEarly = 1, kCancelFirst = 2, kCancelWhileReading = 3 };

// One request, opened with Send, and what its caller does with the answer.
struct Request {
  Caller caller = Caller::kReadAll;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<http2::PendingResponse> pending;

  void Open(http2::ClientConn& c, int i, bool with_body) {
    // More than the 65,535 bytes a server allows at first: the rest waits
    // for the server's credit.
    std::unique_ptr<http::Body> body = with_body ? std::make_unique<FillBody>(70000) : nullptr;
    Result<http::Request> req =
        http::NewRequest(with_body ? "POST" : "GET", "https://fuzz.test/r" + std::to_string(i), std::move(body));
    Check(req.ok());
    Result<std::unique_ptr<http2::PendingResponse>> sent = c.Send(ctx, *req);
    Check(sent.ok());  // a new connection takes three requests
    pending = std::move(*sent);
  }

  // Waits for the answer (driving the connection) and deals with its body.
  void Answer(size_t input_size) {
    Result<http::Response> resp = pending->Await();
    if (!resp.ok()) return;
    Check(resp->status_code >= 200 && resp->status_code <= 999);
    uint8_t buf[4096];
    size_t got = 0;
    for (;;) {
      io::IoResult r = resp->body->Read(buf);
      got += r.n;
      Check(got <= input_size);  // no body byte the server did not send
      if (r.err) break;
      if (got > 0 && caller == Caller::kCloseEarly) break;
      if (got > 0 && caller == Caller::kCancelWhileReading) cancel();
    }
    (void)resp->body->Close();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int n = data[0] % 3 + 1;
  const uint8_t callers = data[1];
  const bool first_body = data[2] & 1;
  const std::span<const uint8_t> server(data + 3, size - 3);
  const size_t piece = std::max(size_t{1} << ((data[2] >> 1) % 15), server.size() / 256);

  auto owned = std::make_unique<ServerBytes>(server, piece);
  ServerBytes* conn = owned.get();
  Result<std::unique_ptr<http2::ClientConn>> made =
      http2::ClientConn::New(std::move(owned), http2::ClientOptions{.caller_drives = true});
  Check(made.ok());
  http2::ClientConn& c = **made;

  // Opened in order, so that stream IDs follow the requests'.
  std::vector<Request> reqs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Request& r = reqs[static_cast<size_t>(i)];
    r.caller = static_cast<Caller>(callers >> (2 * i) & 3);
    std::tie(r.ctx, r.cancel) = WithCancel(Background());
    r.Open(c, i, i == 0 && first_body);
  }
  for (Request& r : reqs) {
    if (r.caller != Caller::kCancelFirst) continue;
    r.cancel();
    Check(!r.pending->Await().ok());  // returns once the stream is reset
  }
  conn->Open();
  for (Request& r : reqs) {
    if (r.caller != Caller::kCancelFirst) r.Answer(size);
  }
  while (c.ReadOnce()) {
  }
  // The server's bytes are over, so the connection is: no stream is left.
  Check(!c.CanTakeNewRequest());
  Check(c.ActiveStreams() == 0);
  for (Request& r : reqs) r.cancel();
  return 0;
}
