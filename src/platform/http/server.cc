#include "platform/http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "platform/sync/mutex.h"

#include "platform/http/conn_util.h"
#include "platform/http/wire.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"

namespace vd::platform::http {

const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrHijacked = NewError("http: connection has been hijacked");
const Error ErrNotSupported = NewError("http: hijack not supported");
const Error ErrAbortHandler = NewError("net/http: abort Handler");

namespace {

const Error kErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error kErrContentLength = NewError("http: wrote more than the declared Content-Length");

// The largest unread request body the server reads away to keep the
// connection; a longer one closes it.
constexpr size_t kMaxDrain = 256 << 10;
// The connection limit when none is set: a quarter of the descriptor limit,
// at most this.
constexpr size_t kMaxDefaultConns = 512;
// Body bytes buffered before they are sent; a handler that writes less and
// returns gets a Content-Length instead of chunks.
constexpr size_t kBufferSize = 4096;

// Whether the Transfer-Encoding values name chunked alone.
bool OnlyChunked(const std::vector<std::string>& values) {
  return values.size() == 1 && strings::EqualFold(values[0], "chunked");
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A small content sniffer: HTML, other text, or bytes.
std::string DetectContentType(std::string_view data) {
  std::string_view s = data.substr(0, 512);
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
  auto starts_ci = [&](std::string_view p) { return strings::HasPrefixFold(s, p); };
  if (starts_ci("<!doctype html") || starts_ci("<html") || starts_ci("<head") || starts_ci("<body")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : data.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace

enum class ConnPhase { kIdle, kActive };

// A connection the server tracks.
struct ConnEntry {
  ConnPhase phase = ConnPhase::kIdle;
  // While idle: the queue it is in, and its place there.
  std::list<net::Conn*>* queue = nullptr;
  std::list<net::Conn*>::iterator pos;
  // Its thread has taken it up.
  bool started = false;
  // Closed to make room for a newer connection; it serves nothing more.
  bool evicted = false;
  // The server is closing it (outside its lock); the connection's own
  // thread waits for that before it lets the connection go.
  bool closing = false;
  // The server closed it already (Shutdown, Close): not closed again.
  bool closed = false;
  // Whom it counts for in the per-caller counts, while it does.
  std::string caller;
  bool counted = false;
};

// The caller a connection counts for: its remote address without the port.
std::string CallerOf(const net::Conn& c) {
  const net::NetAddr ra = c.RemoteAddr();
  if (ra.IPPort().IsValid()) return ra.IPPort().Address().Unmap().String();
  return ra.String();
}

// What the admission of a new connection decided.
struct Admission {
  bool admitted = false;
  // A connection closed to make room: the caller closes it outside the
  // lock, then calls ClosedLocked.
  net::Conn* victim = nullptr;
};

struct Server::State {
  Mutex mu;
  CondVar cv;  // a connection went idle or ended, a thread ended, a stop began, or a close finished
  bool shutting_down GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::set<net::Listener*> listeners GUARDED_BY(mu);
  std::map<net::Conn*, ConnEntry> conns GUARDED_BY(mu);
  // Idle connections, the one idle longest first: those no thread has taken
  // up yet (in the order they came), and those whose thread waits for their
  // next request.
  std::list<net::Conn*> fresh GUARDED_BY(mu);
  std::list<net::Conn*> idle GUARDED_BY(mu);
  size_t evicted GUARDED_BY(mu) = 0;  // entries of conns that are evicted
  std::map<std::string, size_t> callers GUARDED_BY(mu);  // live connections per caller
  int threads GUARDED_BY(mu) = 0;
  int refusing GUARDED_BY(mu) = 0;  // refusals being written
  bool at_limit GUARDED_BY(mu) = false;  // the limit was reached and not relieved since

  void Log(Server& srv, const std::string& line) {
    if (srv.error_log) {
      srv.error_log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  void Enqueue(ConnEntry& e, std::list<net::Conn*>& q, net::Conn* c) REQUIRES(mu) {
    e.queue = &q;
    e.pos = q.insert(q.end(), c);
  }
  void Dequeue(ConnEntry& e) REQUIRES(mu) {
    if (!e.queue) return;
    e.queue->erase(e.pos);
    e.queue = nullptr;
  }
  void AddLocked(net::Conn* c, std::string caller) REQUIRES(mu) {
    ConnEntry& e = conns[c];
    Enqueue(e, fresh, c);
    ++callers[caller];
    e.caller = std::move(caller);
    e.counted = true;
  }
  void UncountLocked(ConnEntry& e) REQUIRES(mu) {
    if (!e.counted) return;
    e.counted = false;
    if (auto it = callers.find(e.caller); it != callers.end() && --it->second == 0) callers.erase(it);
  }
  // Moves c between idle and active (called by c's thread); false when c
  // was evicted.
  bool SetPhaseLocked(net::Conn* c, ConnPhase p) REQUIRES(mu) {
    ConnEntry& e = conns[c];
    if (e.evicted) return false;
    if (!e.started || e.phase != p) {
      Dequeue(e);
      if (p == ConnPhase::kIdle) {
        Enqueue(e, idle, c);
        cv.SignalAll();
      }
    }
    e.started = true;
    e.phase = p;
    return true;
  }
  // Forgets c once no close of it is under way.
  void RemoveLocked(net::Conn* c) REQUIRES(mu) {
    auto it = conns.find(c);
    if (it == conns.end()) return;
    cv.Wait(mu, [&]() REQUIRES(mu) { return !it->second.closing; });
    if (it->second.evicted) --evicted;
    UncountLocked(it->second);
    Dequeue(it->second);
    conns.erase(it);
    cv.SignalAll();
  }
  // Takes the connection idle longest (of caller's, when caller is set) out
  // of the server's count, one whose thread waits for its next request
  // first: that one has been seen idle, where one not taken up yet may hold
  // a request nobody has read. The first kind is woken by a read deadline
  // long past and closes itself. The second is returned, marked as being
  // closed: the caller closes it (no call waits on it, so that is quick),
  // then calls ClosedLocked. Null otherwise, and with *none_idle set when no
  // connection is idle.
  net::Conn* EvictLocked(const std::string* caller, bool* none_idle) REQUIRES(mu) {
    net::Conn* c = nullptr;
    for (std::list<net::Conn*>* q : {&idle, &fresh}) {
      for (net::Conn* x : *q) {
        if (!caller || conns[x].caller == *caller) {
          c = x;
          break;
        }
      }
      if (c) break;
    }
    *none_idle = c == nullptr;
    if (!c) return nullptr;
    ConnEntry& e = conns[c];
    Dequeue(e);
    UncountLocked(e);
    e.evicted = true;
    ++evicted;
    if (e.started) {
      (void)c->SetReadDeadline(Time::FromUnix(1));
      return nullptr;
    }
    e.closing = true;
    return c;
  }
  // Closes the victim of an admission (if any), with the lock released.
  void CloseVictim(net::Conn* victim) EXCLUDES(mu) {
    if (!victim) return;
    (void)victim->Close();
    MutexLock lock(mu);
    ClosedLocked(victim);
  }
  void ClosedLocked(net::Conn* c) REQUIRES(mu) {
    ConnEntry& e = conns[c];
    e.closing = false;
    e.closed = true;
    cv.SignalAll();
  }
  size_t LiveLocked() const REQUIRES(mu) { return conns.size() - evicted; }
  // Admits c from caller under the limits (per_caller zero: none of its
  // own), making room by closing an idle connection when one is needed;
  // refused when none is idle. Reaching the whole limit is logged once,
  // and again only after the connections have fallen to half of it.
  Admission AdmitLocked(Server& srv, net::Conn* c, std::string caller, size_t limit, size_t per_caller)
      REQUIRES(mu) {
    Admission a;
    if (at_limit && LiveLocked() < limit / 2) at_limit = false;
    bool none_idle = false;
    auto mine = callers.find(caller);
    if (per_caller && mine != callers.end() && mine->second >= per_caller) {
      // Room is made among the caller's own, so that one caller cannot
      // close the connections of others.
      a.victim = EvictLocked(&caller, &none_idle);
    } else if (LiveLocked() >= limit) {
      if (!at_limit) {
        at_limit = true;
        Log(srv, "http: " + std::to_string(limit) +
                     " connections open, the limit: closing the longest idle for each new one, and "
                     "refusing new ones while none is idle");
      }
      a.victim = EvictLocked(nullptr, &none_idle);
    }
    if (none_idle) return a;
    AddLocked(c, std::move(caller));
    a.admitted = true;
    return a;
  }
  // Marks for closing the connections not closed yet nor being closed: the
  // idle ones, or all. The caller closes them with CloseMarkedLocked.
  std::vector<net::Conn*> MarkForCloseLocked(bool idle_only) REQUIRES(mu) {
    std::vector<net::Conn*> out;
    auto mark = [&](net::Conn* c, ConnEntry& e) {
      if (e.closing || e.closed) return;
      e.closing = true;
      out.push_back(c);
    };
    if (idle_only) {
      for (auto* q : {&fresh, &idle}) {
        for (net::Conn* c : *q) mark(c, conns[c]);
      }
    } else {
      for (auto& [c, e] : conns) mark(c, e);
    }
    return out;
  }
  // Closes the marked connections with the lock released, as a Close can
  // take a while (a TLS connection's farewell): the connections' threads
  // and the accept loop go on meanwhile, and each connection stays until its
  // close is done (RemoveLocked waits for that).
  void CloseMarkedLocked(const std::vector<net::Conn*>& cs) REQUIRES(mu) {
    if (cs.empty()) return;
    mu.Unlock();
    for (net::Conn* c : cs) (void)c->Close();
    mu.Lock();
    for (net::Conn* c : cs) ClosedLocked(c);
  }
};

namespace {

// One connection's loop: reads requests, runs the handler, writes answers.
class ConnServer {
 public:
  ConnServer(Server& srv, Server::State& st, std::unique_ptr<net::Conn> conn, Handler h)
      : srv_(srv), st_(st), conn_(std::move(conn)), rd_(conn_.get()), handler_(h ? std::move(h) : srv.handler) {}

  void Run();

  // Called by the writer.
  net::Conn* conn() { return conn_.get(); }
  wire::ConnReader& reader() { return rd_; }
  Result<Hijacked> Hijack();
  Error WriteRaw(std::string_view data) {
    if (broken_) return write_err_;
    net::IoResult r = conn_->Write(Bytes(data));
    if (r.err) {
      broken_ = true;
      write_err_ = r.err;
    }
    return r.err;
  }
  void Log(const std::string& line) { st_.Log(srv_, line); }
  bool ShuttingDown() {
    MutexLock lock(st_.mu);
    return st_.shutting_down || st_.closed;
  }

 private:
  // Goes active for a request; false once evicted.
  bool GoActive() {
    MutexLock lock(st_.mu);
    return st_.SetPhaseLocked(conn_.get(), ConnPhase::kActive);
  }
  // Goes idle and arms the wait for the next request (the first, or one more
  // on a kept-alive connection); false once evicted or when the server
  // stops. Under the server's lock, so that an eviction's deadline is never
  // replaced by this one.
  bool GoIdle(bool first) {
    Duration idle = first ? (srv_.read_header_timeout.Nanoseconds() ? srv_.read_header_timeout : srv_.read_timeout)
                          : (srv_.idle_timeout.Nanoseconds() ? srv_.idle_timeout : srv_.read_timeout);
    MutexLock lock(st_.mu);
    if (!st_.SetPhaseLocked(conn_.get(), ConnPhase::kIdle) || st_.shutting_down || st_.closed) return false;
    (void)conn_->SetReadDeadline(idle.Nanoseconds() > 0 ? Time::Now().Add(idle) : Time());
    return true;
  }
  void ServeOne(bool& keep_going);
  // Whether the first bytes are the HTTP/2 preface; reads until they are
  // all there or differ. False also when the reads fail (*failed set).
  bool ReadPreface(bool* failed);

  Server& srv_;
  Server::State& st_;
  std::unique_ptr<net::Conn> conn_;
  wire::ConnReader rd_;
  const Handler handler_;
  bool broken_ = false;
  Error write_err_;
  bool hijacked_ = false;
};

// The request body as the handler reads it: bytes from the parser, with the
// "100 Continue" answer sent on the first read when the client waits for it.
class ServerBody final : public Body {
 public:
  ServerBody(wire::MessageParser& p, ConnServer& cs, bool expect_continue)
      : p_(p), cs_(cs), expect_continue_(expect_continue) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, ErrBodyReadAfterClose};
    if (buf.empty()) return {};
    if (expect_continue_ && !continue_sent_ && !p_.Done()) {
      continue_sent_ = true;
      if (!*head_sent_) {
        if (Error err = cs_.WriteRaw("HTTP/1.1 100 Continue\r\n\r\n")) return {0, err};
      }
    }
    io::IoResult r = p_.ReadBody(cs_.reader(), buf);
    if (r.err && r.err != io::ErrEOF) failed_ = true;
    return r;
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  bool failed() const { return failed_; }
  bool waiting_for_continue() const { return expect_continue_ && !continue_sent_; }
  void set_head_sent(const bool* b) { head_sent_ = b; }

 private:
  wire::MessageParser& p_;
  ConnServer& cs_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool closed_ = false;
  bool failed_ = false;
  const bool* head_sent_ = nullptr;
};

class Writer final : public ResponseWriter {
 public:
  Writer(ConnServer& cs, const Request& req) : cs_(cs) {
    is_head_ = req.method == "HEAD";
    http10_ = req.proto_minor == 0;
    close_after_ = req.close;
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_) {
      cs_.Log("http: response.WriteHeader on hijacked connection");
      return;
    }
    if (status_ != 0) {
      cs_.Log("http: superfluous response.WriteHeader call");
      return;
    }
    if (status < 100 || status > 999) {
      cs_.Log("http: invalid WriteHeader code " + std::to_string(status));
      status = 500;
    }
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer goes out at once; the final status follows.
      std::string head = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
      header_.WriteTo(head);
      head += "\r\n";
      (void)cs_.WriteRaw(head);
      return;
    }
    status_ = status;
    if (status == 101) {
      // Switching protocols: the head goes out now; the handler then takes
      // the connection over.
      std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
      header_.WriteTo(head);
      head += "\r\n";
      head_sent_ = true;
      close_after_ = true;
      (void)cs_.WriteRaw(head);
    }
  }

  io::IoResult Write(std::span<const uint8_t> data) override {
    if (hijacked_) return {0, ErrHijacked};
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return {0, kErrBodyNotAllowed};
    if (declared_ < 0 && !head_sent_) {
      if (const auto* cl = header_.Values("Content-Length"); cl && !cl->empty()) {
        declared_ = std::strtoll(cl->front().c_str(), nullptr, 10);
      }
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return {0, kErrContentLength};
    }
    written_ += static_cast<int64_t>(data.size());
    if (is_head_) return {data.size(), Error()};
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (body_.size() >= kBufferSize) {
      if (Error err = Send(false)) return {0, err};
    }
    return {data.size(), Error()};
  }

  Error Flush() override {
    if (hijacked_) return ErrHijacked;
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }

  Result<Hijacked> Hijack() override {
    if (hijacked_) return ErrHijacked;
    if (Error err = SendBufferedBody()) return err;
    hijacked_ = true;
    return cs_.Hijack();
  }

  // After the handler: the rest of the answer.
  void Finish() {
    if (hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed(status_) && !is_head_) close_after_ = true;
  }

  bool hijacked() const { return hijacked_; }
  bool close_after() const { return close_after_; }
  const bool* head_sent_ptr() const { return &head_sent_; }

 private:
  // Sends the head if it has not gone out, then the buffered body; final
  // when the handler has returned (a short body then gets a length).
  Error Send(bool final) {
    std::string out;
    if (!head_sent_) {
      out = Head(final);
      head_sent_ = true;
    }
    if (!body_.empty()) {
      if (chunked_) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
        out += size;
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
      body_.clear();
    }
    if (final && chunked_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    return cs_.WriteRaw(out);
  }

  Error SendBufferedBody() {
    if (!head_sent_ && status_ == 0) return {};  // nothing was written: the handler writes its own answer
    return Send(false);
  }

  std::string Head(bool final) {
    const bool body_ok = BodyAllowed(status_);
    if (body_ok) {
      bool has_length = header_.Has("Content-Length");
      if (!has_length && final && !(is_head_ && written_ == 0)) {
        header_.Set("Content-Length", std::to_string(written_));
      } else if (!has_length && !final) {
        if (http10_) {
          close_after_ = true;  // the end of the stream ends the body
        } else if (!is_head_) {
          chunked_ = true;
          header_.Set("Transfer-Encoding", "chunked");
        }
      }
      if (!header_.Has("Content-Type") && !body_.empty()) header_.Set("Content-Type", DetectContentType(body_));
    } else {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    }
    if (HeaderHasToken(header_, "Connection", "close") || cs_.ShuttingDown()) close_after_ = true;
    if (!header_.Has("Date")) header_.Set("Date", FormatHTTPDate(Time::Now()));
    if (close_after_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    header_.WriteTo(head);
    head += "\r\n";
    return head;
  }

  ConnServer& cs_;
  http::Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool is_head_ = false;
  bool http10_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string body_;
};

Result<Hijacked> ConnServer::Hijack() {
  {
    MutexLock lock(st_.mu);
    st_.RemoveLocked(conn_.get());
  }
  hijacked_ = true;
  (void)conn_->SetDeadline(Time());
  Hijacked h;
  h.buffered = rd_.TakeBuffered();
  h.conn = std::move(conn_);
  return h;
}

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool ConnServer::ReadPreface(bool* failed) {
  for (;;) {
    std::string_view got = rd_.Buffered().substr(0, kH2Preface.size());
    if (!kH2Preface.starts_with(got)) return false;
    if (got.size() == kH2Preface.size()) return true;
    if (rd_.Fill()) {
      *failed = true;
      return false;
    }
  }
}

void ConnServer::Run() {
  for (bool first = true; GoIdle(first); first = false) {
    // Idle until the first byte of the next request comes.
    if (rd_.Buffered().empty() && rd_.Fill()) break;
    if (first && srv_.serve_h2c) {
      // Still under the first request's deadline.
      bool failed = false;
      const bool h2 = ReadPreface(&failed);
      if (failed) break;
      if (h2) {
        if (!GoActive()) break;
        (void)conn_->SetDeadline(Time());
        srv_.serve_h2c(NewBorrowedPrefixConn(*conn_, rd_.TakeBuffered()), handler_);
        break;
      }
    }
    if (!GoActive()) break;
    bool keep_going = false;
    ServeOne(keep_going);
    if (hijacked_) return;
    if (!keep_going || broken_) break;
  }
  {
    MutexLock lock(st_.mu);
    st_.RemoveLocked(conn_.get());
  }
  (void)conn_->Close();
}

void ConnServer::ServeOne(bool& keep_going) {
  Time start = Time::Now();
  Duration hdr = srv_.read_header_timeout.Nanoseconds() ? srv_.read_header_timeout : srv_.read_timeout;
  (void)conn_->SetReadDeadline(hdr.Nanoseconds() > 0 ? start.Add(hdr) : Time());
  auto parser = wire::MessageParser::New(true, srv_.max_header_bytes);
  if (Error err = parser->ReadHead(rd_)) {
    if (err == wire::ErrHeaderTooLarge) {
      (void)WriteRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (Is(err, wire::ErrMalformed)) {
      (void)WriteRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "400 Bad Request");
    }
    return;
  }
  wire::Head& h = parser->head();
  // Chunked is the one transfer coding read here; with any other the end of
  // the body is unknown, so the connection cannot go on either.
  if (const auto* te = h.header.Values("Transfer-Encoding"); te && !OnlyChunked(*te)) {
    (void)WriteRaw(
        "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "Unsupported transfer encoding");
    return;
  }
  (void)conn_->SetReadDeadline(srv_.read_timeout.Nanoseconds() > 0 ? start.Add(srv_.read_timeout) : Time());
  (void)conn_->SetWriteDeadline(srv_.write_timeout.Nanoseconds() > 0 ? Time::Now().Add(srv_.write_timeout) : Time());

  auto bad = [&](const std::string& why) {
    (void)WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                   "400 Bad Request: " + why);
  };
  Request req;
  req.method = h.method;
  req.request_uri = h.target;
  Result<URL> url = ParseRequestURI(h.target, h.method == "CONNECT");
  if (!url) return bad("malformed request URI");
  req.url = *url;
  req.proto_major = h.major;
  req.proto_minor = h.minor;
  req.proto = "HTTP/" + std::to_string(h.major) + "." + std::to_string(h.minor);
  req.header = std::move(h.header);
  const auto* hosts = req.header.Values("Host");
  if (hosts && hosts->size() > 1) return bad("too many Host headers");
  req.host = req.url.host.empty() ? req.header.Get("Host") : req.url.host;
  if (h.minor >= 1 && !hosts) return bad("missing required Host header");
  req.header.Del("Host");
  req.content_length = h.chunked ? -1 : static_cast<int64_t>(h.content_length.value_or(0));
  req.close = !h.keep_alive;
  req.remote_addr = conn_->RemoteAddr().String();
  bool expect_continue = HeaderHasToken(req.header, "Expect", "100-continue") && h.minor >= 1;
  auto body = std::make_unique<ServerBody>(*parser, *this, expect_continue);
  ServerBody* body_ptr = body.get();
  req.body = std::move(body);

  auto [req_ctx, cancel_req] = WithCancel(Background());
  req.ctx = req_ctx;
  struct CancelAtEnd {
    CancelFunc f;
    ~CancelAtEnd() { f(); }
  } cancel_at_end{cancel_req};
  Writer w(*this, req);
  body_ptr->set_head_sent(w.head_sent_ptr());
  try {
    handler_(w, req);
  } catch (const std::exception& e) {
    Log("http: panic serving " + req.remote_addr + ": " + e.what());
    return;
  }
  if (w.hijacked()) return;
  w.Finish();
  bool close = w.close_after() || req.close;
  // Read away what the handler left of the body, so the next request can be
  // parsed; a long or broken body ends the connection instead.
  if (!close && !parser->Done()) {
    if (body_ptr->waiting_for_continue() || body_ptr->failed()) {
      close = true;
    } else {
      size_t drained = 0;
      uint8_t buf[8192];
      while (!parser->Done() && drained <= kMaxDrain) {
        io::IoResult r = parser->ReadBody(rd_, buf);
        drained += r.n;
        if (r.err && r.err != io::ErrEOF) break;
      }
      if (!parser->Done()) close = true;
    }
  }
  keep_going = !close;
}

}  // namespace

void ErrorReply(ResponseWriter& w, std::string_view text, int code) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += "\n";
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { ErrorReply(w, "404 page not found", StatusNotFound); }

Server::Server() : st_(std::make_shared<State>()) {}

Server::~Server() {
  (void)Close();
  MutexLock lock(st_->mu);
  while (st_->threads != 0) st_->cv.Wait(st_->mu);
}

namespace {

// The answer to a connection over the limit when none can be closed for it.
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable: too many connections";
// Refusals written at once; past that a refused connection is just closed.
constexpr int kMaxRefusing = 16;

// Answers a connection over the limit, bounded, so that a client that never
// reads cannot hold the refusal.
void Refuse(net::Conn& c) {
  (void)c.SetDeadline(Time::Now().Add(Second));
  (void)c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kRefusal.data()), kRefusal.size()));
}

size_t DefaultMaxConns() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxDefaultConns;
  return std::clamp<size_t>(static_cast<size_t>(lim.rlim_cur) / 4, 1, kMaxDefaultConns);
}

}  // namespace

void Server::ServeConn(std::unique_ptr<net::Conn> conn, Handler h, std::string caller) {
  if (caller.empty()) caller = CallerOf(*conn);
  const size_t limit = max_conns ? max_conns : DefaultMaxConns();
  Admission a;
  bool stopped;
  {
    MutexLock lock(st_->mu);
    stopped = st_->closed || st_->shutting_down;
    if (!stopped) {
      a = st_->AdmitLocked(*this, conn.get(), std::move(caller), limit, max_conns_per_caller);
      if (a.admitted) ++st_->threads;
    }
  }
  st_->CloseVictim(a.victim);
  if (!a.admitted) {
    // Outside the lock, as any Close may take a while.
    if (!stopped) Refuse(*conn);
    (void)conn->Close();
    return;
  }
  ConnServer(*this, *st_, std::move(conn), std::move(h)).Run();
  MutexLock lock(st_->mu);
  --st_->threads;
  st_->cv.SignalAll();
}


Error Server::Serve(net::Listener& l) {
  {
    MutexLock lock(st_->mu);
    if (st_->closed || st_->shutting_down) return ErrServerClosed;
    st_->listeners.insert(&l);
  }
  auto forget = [&] {
    MutexLock lock(st_->mu);
    st_->listeners.erase(&l);
  };
  const size_t limit = max_conns ? max_conns : DefaultMaxConns();
  Duration backoff;
  std::string failing;  // the accept error being retried, logged once
  for (;;) {
    Result<std::unique_ptr<net::Conn>> c = l.Accept();
    if (!c) {
      {
        MutexLock lock(st_->mu);
        if (st_->closed || st_->shutting_down) {
          st_->listeners.erase(&l);
          return ErrServerClosed;
        }
      }
      const Error& err = c.error();
      bool temporary = net::IsErrno(err, EMFILE) || net::IsErrno(err, ENFILE) || net::IsErrno(err, ENOBUFS) ||
                       net::IsErrno(err, ENOMEM) || net::IsErrno(err, ECONNABORTED) || err.Timeout();
      if (!temporary) {
        forget();
        return err;
      }
      backoff = backoff.Nanoseconds() == 0 ? 5 * Millisecond : std::min(backoff * 2, Second);
      if (err.Message() != failing) {
        failing = err.Message();
        st_->Log(*this, "http: Accept error: " + failing + "; retrying until it succeeds");
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(backoff.Nanoseconds());
      MutexLock lock(st_->mu);
      while (!st_->closed && !st_->shutting_down && st_->cv.WaitUntil(st_->mu, until)) {
      }
      continue;
    }
    backoff = Duration();
    failing.clear();
    std::unique_ptr<net::Conn> conn = std::move(*c);
    std::string caller = CallerOf(*conn);
    Admission a;
    Task task;  // started once the lock is released
    {
      MutexLock lock(st_->mu);
      if (st_->closed || st_->shutting_down) {
        (void)conn->Close();
        continue;
      }
      a = st_->AdmitLocked(*this, conn.get(), std::move(caller), limit, max_conns_per_caller);
      if (a.admitted) {
        ++st_->threads;
        task = [this, st = st_, conn = std::move(conn)]() mutable {
          ConnServer(*this, *st, std::move(conn), nullptr).Run();
          tls::ReleaseThreadState();
          MutexLock lock(st->mu);
          --st->threads;
          st->cv.SignalAll();
        };
      } else if (st_->refusing < kMaxRefusing) {
        ++st_->refusing;
        ++st_->threads;
        task = [st = st_, conn = std::move(conn)] {
          Refuse(*conn);
          (void)conn->Close();
          tls::ReleaseThreadState();
          MutexLock lock(st->mu);
          --st->refusing;
          --st->threads;
          st->cv.SignalAll();
        };
      }
    }
    // Past the refusals under way, a refused connection is just closed.
    if (conn) (void)conn->Close();
    if (task) Go(std::move(task));
    st_->CloseVictim(a.victim);
  }
}

Error Server::Shutdown(const Context& ctx) {
  // Wakes the wait below when ctx ends.
  std::function<bool()> stop = AfterFunc(ctx, [st = st_] {
    MutexLock lock(st->mu);
    st->cv.SignalAll();
  });
  Error result;
  {
    MutexLock lock(st_->mu);
    st_->shutting_down = true;
    for (net::Listener* l : st_->listeners) (void)l->Close();
    st_->cv.SignalAll();
    for (;;) {
      st_->CloseMarkedLocked(st_->MarkForCloseLocked(true));
      if (st_->conns.empty()) break;
      if (Error err = ctx.Err()) {
        result = err;
        break;
      }
      // Woken when a connection goes idle or ends, or ctx ends.
      st_->cv.Wait(st_->mu);
    }
  }
  stop();
  return result;
}

Error Server::Close() {
  MutexLock lock(st_->mu);
  st_->closed = true;
  for (net::Listener* l : st_->listeners) (void)l->Close();
  st_->cv.SignalAll();
  st_->CloseMarkedLocked(st_->MarkForCloseLocked(false));
  return {};
}

void SetExposedBounds(Server& s) {
  s.read_header_timeout = kExposedHeaderTimeout;
  s.idle_timeout = kExposedIdleTimeout;
  s.max_header_bytes = kExposedMaxHeaderBytes;
  s.max_conns = kExposedMaxConns;
  s.max_conns_per_caller = kExposedMaxConnsPerCaller;
}

}  // namespace vd::platform::http
