// DNS over TCP for the in-node resolver: every message preceded by its
// length as 16 bits big-endian. One reader task, the writer on the caller's
// task and one task per query in flight; answers leave as soon as each is
// ready, so they may come back in another order than the queries came.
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

struct dnsTCPSession {
  std::shared_ptr<Manager> m;
  std::shared_ptr<platform::net::Conn> conn;
  platform::net::AddrPort srcAddr;
  logger::Logf logf;
  // Raised by the reader when it stops.
  platform::Event readClosing;
  // From the query tasks to the writer.
  platform::Chan<std::vector<uint8_t>> responses;
  platform::Context ctx;
  platform::CancelFunc closeCtx;
};

bool QuietEnd(const platform::Error& err) {
  return Is(err, platform::io::ErrEOF) || Is(err, platform::net::ErrClosed);
}

void handleQuery(const std::shared_ptr<dnsTCPSession>& s, std::vector<uint8_t> query) {
  platform::Result<std::vector<uint8_t>> resp = s->m->Query(s->ctx, query, "tcp", s->srcAddr);
  if (!resp.ok()) {
    s->logf("tcp query: %v", resp.error());
    return;
  }
  platform::Select(platform::OnSend(s->responses, std::move(*resp)), platform::OnEvent(s->ctx.Done()));
}

void handleReads(const std::shared_ptr<dnsTCPSession>& s) {
  while (!s->ctx.Err()) {
    (void)s->conn->SetReadDeadline(platform::Time::Now().Add(kIdleTimeout));  // a failure shows in the read
    std::array<uint8_t, 2> len_bytes;
    platform::io::IoResult r = platform::io::ReadFull(*s->conn, len_bytes);
    if (r.err) {
      if (!QuietEnd(r.err)) s->logf("tcp read (len): %v", r.err);
      break;
    }
    const size_t len = static_cast<size_t>(len_bytes[0]) << 8 | len_bytes[1];
    if (len > kMaxQuery) {
      s->logf("tcp request too large (%d > %d)", len, kMaxQuery);
      break;
    }
    std::vector<uint8_t> query(len);
    r = platform::io::ReadFull(*s->conn, query);
    if (r.err) {
      s->logf("tcp read (payload): %v", r.err);
      break;
    }
    if (s->ctx.Err()) break;
    platform::Go([s, q = std::move(query)]() mutable { handleQuery(s, std::move(q)); });
  }
  s->readClosing.Set();
  (void)s->conn->Close();  // the writer may have closed it first
}

void handleWrites(const std::shared_ptr<dnsTCPSession>& s) {
  for (;;) {
    std::optional<std::vector<uint8_t>> resp;
    bool stop = false;
    platform::Select(platform::OnEvent(s->readClosing, [&] { stop = true; }),
                     platform::OnRecv(s->responses, [&](std::optional<std::vector<uint8_t>> v) { resp = std::move(v); }));
    if (stop || !resp) break;
    (void)s->conn->SetWriteDeadline(platform::Time::Now().Add(kIdleTimeout));  // a failure shows in the write
    const std::array<uint8_t, 2> len = {static_cast<uint8_t>(resp->size() >> 8), static_cast<uint8_t>(resp->size())};
    platform::io::IoResult w = s->conn->Write(len);
    if (w.err) {
      s->logf("tcp write (len): %v", w.err);
      break;
    }
    w = s->conn->Write(*resp);
    if (w.err) {
      s->logf("tcp write (response): %v", w.err);
      break;
    }
  }
  s->closeCtx();
  (void)s->conn->Close();  // the reader may have closed it first
}

}  // namespace

void Manager::HandleTCPConn(std::shared_ptr<platform::net::Conn> conn, platform::net::AddrPort src) {
  auto s = std::make_shared<dnsTCPSession>();
  s->m = shared_from_this();
  s->conn = std::move(conn);
  s->srcAddr = src;
  s->logf = logf_;
  std::tie(s->ctx, s->closeCtx) = platform::WithCancel(ctx_);
  platform::Event reader_done;
  platform::Go([s, &reader_done] {
    handleReads(s);
    reader_done.Set();
  });
  handleWrites(s);
  // Closing the connection has woken the reader; wait for it so that no
  // reader outlives the call.
  reader_done.Wait();
}

}  // namespace vd::dns
