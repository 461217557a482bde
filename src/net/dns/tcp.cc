// DNS over TCP for the in-node resolver: every message preceded by its
// length as 16 bits big-endian. One reader task, the writer on the caller's
// task and one task per query in flight; answers leave as soon as each is
// ready, so they may come back in another order than the queries came.
//
// A connection has at most kMaxQueriesPerConn queries in flight: the reader
// stops reading while they are all taken, so a client that sends and never
// reads costs a fixed number of tasks and buffered answers, and TCP's own
// flow control holds it back. The connections themselves are bounded too
// (kMaxTCPConns, kMaxTCPConnsPerClient in manager.h).
#include "net/dns/manager.h"

#include <array>

#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/io/io.h"
#include "platform/task/task.h"

namespace vd::dns {

namespace {

constexpr size_t kMaxQuery = 4096;
constexpr platform::Duration kIdleTimeout = 45 * platform::Second;
// Queries of one connection asked and not yet handed to the writer. A stub
// resolver pipelines a handful (A and AAAA for a few names); 16 of the
// manager's 256 keep one connection from taking the whole budget.
constexpr size_t kMaxQueriesPerConn = 16;

// One served connection. It lives on the stack of HandleTCPConn, which waits
// for every task that uses it.
struct dnsTCPSession {
  Manager* m = nullptr;
  std::shared_ptr<platform::net::Conn> conn;
  platform::net::AddrPort srcAddr;
  logger::Logf logf;
  // For refused queries, which a client can cause at will: rate-limited.
  logger::Logf queryLogf;
  // Raised by the reader when it stops.
  platform::Event readClosing;
  // One token per query in flight: the reader puts one in before it starts
  // a query task (waiting while the channel is full); it is taken out when
  // the writer takes the query's answer, or by the task when it has none.
  platform::Chan<bool> inFlight{kMaxQueriesPerConn};
  // From the query tasks to the writer. A place for every query in flight,
  // so handing an answer over never waits.
  platform::Chan<std::vector<uint8_t>> responses{kMaxQueriesPerConn};
  platform::Context ctx;
  platform::CancelFunc closeCtx;
  // The reader and the query tasks.
  platform::WaitGroup tasks;

  void queryDone() { (void)inFlight.TryRecv(); }  // a token is there: its query's
};

bool QuietEnd(const platform::Error& err) {
  return Is(err, platform::io::ErrEOF) || Is(err, platform::net::ErrClosed);
}

void handleQuery(dnsTCPSession& s, std::vector<uint8_t> query) {
  platform::Result<std::vector<uint8_t>> resp = s.m->Query(s.ctx, query, "tcp", s.srcAddr);
  if (!resp.ok()) {
    s.queryLogf("tcp query: %v", resp.error());
    s.queryDone();
    return;
  }
  // Never full (see responses). An answer left there when the writer has
  // stopped goes with the session.
  if (!s.responses.TrySend(std::move(*resp))) s.queryDone();
}

void handleReads(dnsTCPSession& s) {
  while (!s.ctx.Err()) {
    (void)s.conn->SetReadDeadline(platform::Time::Now().Add(kIdleTimeout));  // a failure shows in the read
    std::array<uint8_t, 2> len_bytes;
    platform::io::IoResult r = platform::io::ReadFull(*s.conn, len_bytes);
    if (r.err) {
      if (!QuietEnd(r.err)) s.logf("tcp read (len): %v", r.err);
      break;
    }
    const size_t len = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
    if (len > kMaxQuery) {
      s.logf("tcp request too large (%d > %d)", len, kMaxQuery);
      break;
    }
    std::vector<uint8_t> query(len);
    r = platform::io::ReadFull(*s.conn, query);
    if (r.err) {
      s.logf("tcp read (payload): %v", r.err);
      break;
    }
    // Wait for a free place; the writer's end (or the manager's) ends the
    // wait.
    bool admitted = false;
    platform::Select(platform::OnSend(s.inFlight, true, [&](bool sent) { admitted = sent; }),
                     platform::OnEvent(s.ctx.Done()));
    if (!admitted || s.ctx.Err()) break;
    s.tasks.Go([&s, q = std::move(query)]() mutable { handleQuery(s, std::move(q)); });
  }
  s.readClosing.Set();
  (void)s.conn->Close();  // the writer may have closed it first
}

void handleWrites(dnsTCPSession& s) {
  for (;;) {
    std::optional<std::vector<uint8_t>> resp;
    bool stop = false;
    platform::Select(platform::OnEvent(s.readClosing, [&] { stop = true; }),
                     platform::OnRecv(s.responses, [&](std::optional<std::vector<uint8_t>> v) { resp = std::move(v); }));
    if (stop || !resp) break;
    s.queryDone();
    (void)s.conn->SetWriteDeadline(platform::Time::Now().Add(kIdleTimeout));  // a failure shows in the write
    const std::array<uint8_t, 2> len = {static_cast<uint8_t>(resp->size() >> 8), static_cast<uint8_t>(resp->size())};
    platform::io::IoResult w = s.conn->Write(len);
    if (w.err) {
      s.logf("tcp write (len): %v", w.err);
      break;
    }
    w = s.conn->Write(*resp);
    if (w.err) {
      s.logf("tcp write (response): %v", w.err);
      break;
    }
  }
  s.closeCtx();  // the reader stops waiting for a place, queries in flight give up
  (void)s.conn->Close();  // the reader may have closed it first
}

}  // namespace

bool Manager::admitTCPConn(const platform::net::Addr& client) {
  platform::MutexLock lock(tcpMu_);
  int& mine = tcpConnsByClient_[client];
  if (tcpConns_ >= kMaxTCPConns || mine >= kMaxTCPConnsPerClient) {
    if (mine == 0) tcpConnsByClient_.erase(client);
    return false;
  }
  ++mine;
  ++tcpConns_;
  return true;
}

void Manager::releaseTCPConn(const platform::net::Addr& client) {
  platform::MutexLock lock(tcpMu_);
  --tcpConns_;
  if (auto it = tcpConnsByClient_.find(client); it != tcpConnsByClient_.end() && --it->second == 0) {
    tcpConnsByClient_.erase(it);
  }
}

void Manager::HandleTCPConn(std::shared_ptr<platform::net::Conn> conn, platform::net::AddrPort src) {
  if (!admitTCPConn(src.Address())) {
    tcpQueryLogf_("tcp: too many connections, closing one from %v", src.String());
    (void)conn->Close();
    return;
  }
  dnsTCPSession s;
  s.m = this;
  s.conn = std::move(conn);
  s.srcAddr = src;
  s.logf = logf_;
  s.queryLogf = tcpQueryLogf_;
  std::tie(s.ctx, s.closeCtx) = platform::WithCancel(ctx_);
  s.tasks.Go([&s] { handleReads(s); });
  handleWrites(s);
  // Closing the connection has woken the reader; the query tasks end with
  // the context. None of them outlives the call.
  s.tasks.Wait();
  releaseTCPConn(src.Address());
}

}  // namespace vd::dns
