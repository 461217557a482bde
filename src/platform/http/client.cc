#include "platform/http/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "platform/http/client_wire.h"
#include "platform/http/conn_util.h"
#include "platform/http/wire.h"
#include "platform/net/addr.h"
#include "platform/net/dial.h"
#include "platform/net/proxy.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"

namespace vd::platform::http {

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Base64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kTable[v >> 18];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Unescaped(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "host:port" with the scheme's default port when none is given.
std::string CanonicalAddr(const URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return net::JoinHostPort(u.Hostname(), port);
}

// The Proxy-Authorization value for a proxy URL with user information;
// empty without.
std::string ProxyAuthorization(const URL& proxy) {
  return proxy.userinfo.empty() ? std::string() : "Basic " + Base64(Unescaped(proxy.userinfo));
}

// The request target: the origin form, or the absolute URL (without its
// fragment) for a plain-HTTP proxy.
std::string RequestTarget(const Request& req, bool via_proxy) {
  if (!via_proxy) return req.url.RequestURI();
  URL abs = req.url;
  abs.fragment.clear();
  return abs.String();
}

// Closes a connection when ctx ends, until Stop. Stop says whether the close
// was kept from happening; once it returns, no close is running or will run,
// so the connection may be freed.
class CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(const Context& ctx, net::Conn* conn) : closer_(std::make_shared<Closer>(conn)) {
    stop_ = AfterFunc(ctx, [c = closer_] {
      c->Close();
      tls::ReleaseThreadState();  // closing a TLS connection sends its alert
    });
  }
  bool Stop() {
    if (!stop_) return kept_;
    kept_ = stop_();
    stop_ = nullptr;
    closer_->Detach();
    return kept_;
  }
  ~CancelWatch() { Stop(); }

 private:
  struct Closer {
    explicit Closer(net::Conn* c) : conn(c) {}
    void Close() {
      MutexLock lock(mu);
      if (conn) (void)conn->Close();
    }
    void Detach() {
      MutexLock lock(mu);
      conn = nullptr;
    }
    Mutex mu;
    net::Conn* conn GUARDED_BY(mu);
  };
  std::shared_ptr<Closer> closer_;
  std::function<bool()> stop_;
  bool kept_ = true;
};

// The error to report for a failure during an exchange: the context's own
// when it has ended (a connection deadline taken from it may fire a moment
// before the context's timer does).
Error ContextError(const Context& ctx, Error err) {
  if (Error e = ctx.Err()) return e;
  if (err && err.Timeout()) {
    if (std::optional<Time> d = ctx.Deadline(); d && !Time::Now().Before(*d)) return ErrDeadlineExceeded;
  }
  return err;
}

}  // namespace

// ---- proxies ----

ProxyConfig ProxyConfig::FromEnvironment() {
  return FromLookup([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

ProxyConfig ProxyConfig::FromLookup(const std::function<std::string(std::string_view name)>& getenv) {
  auto either = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  ProxyConfig c;
  if (getenv("REQUEST_METHOD").empty()) c.http_proxy = either("HTTP_PROXY", "http_proxy");
  c.https_proxy = either("HTTPS_PROXY", "https_proxy");
  c.no_proxy = either("NO_PROXY", "no_proxy");
  return c;
}

Result<std::optional<URL>> ProxyConfig::ProxyFor(const URL& u) const {
  const ParsedProxyConfig parsed(*this);
  Result<const URL*> p = parsed.ProxyFor(u);
  if (!p) return p.error();
  return *p ? std::optional<URL>(**p) : std::optional<URL>();
}

ParsedProxyConfig::ParsedProxyConfig(const ProxyConfig& c) : no_proxy_(c.no_proxy) {
  auto parse = [](const std::string& raw, Proxy& out) {
    if (raw.empty()) return;
    out.set = true;
    std::string text = raw;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    Result<URL> p = ParseURL(text);
    if (!p || p->host.empty()) {
      out.err = NewError("invalid proxy address \"" + raw + "\"");
    } else if (p->scheme != "http" && p->scheme != "https") {
      out.err = NewError("proxy scheme \"" + p->scheme + "\" not supported");
    } else {
      out.url = std::move(*p);
    }
  };
  parse(c.http_proxy, http_);
  parse(c.https_proxy, https_);
}

Result<const URL*> ParsedProxyConfig::ProxyFor(const URL& u) const {
  const Proxy& p = u.scheme == "https" ? https_ : http_;
  if (!p.set) return static_cast<const URL*>(nullptr);
  std::string host = u.Hostname();
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) host = strings::Lower(host);
  if (host == "localhost") return static_cast<const URL*>(nullptr);
  // Only what may be an address literal is parsed as one.
  if (!host.empty() && (std::isdigit(static_cast<unsigned char>(host[0])) || host.find(':') != std::string::npos)) {
    if (Result<net::Addr> ip = net::ParseAddr(host); ip.ok() && ip->IsLoopback()) {
      return static_cast<const URL*>(nullptr);
    }
  }
  if (!no_proxy_.empty()) {
    std::string port = u.Port();
    if (port.empty()) port = u.scheme == "https" ? "443" : "80";
    if (no_proxy_.Match(host, port)) return static_cast<const URL*>(nullptr);
  }
  if (p.err) return p.err;
  return &*p.url;
}

Result<std::optional<URL>> ProxyFromEnvironment(const Request& req) {
  return ProxyConfig::FromEnvironment().ProxyFor(req.url);
}

// ---- transport ----

struct Transport::PersistConn {
  std::unique_ptr<net::Conn> conn;
  wire::ConnReader rd{nullptr};
  std::string key;
  Time idle_since;
};

namespace {

// The response body: bytes from the parser; at its end the connection goes
// back to the pool (or is closed when it cannot be reused).
class ClientBody final : public Body {
 public:
  using Release = std::function<void(std::shared_ptr<Transport::PersistConn>, bool reuse)>;
  ClientBody(std::shared_ptr<Transport::PersistConn> pc, std::unique_ptr<wire::MessageParser> parser, Context ctx,
             std::unique_ptr<CancelWatch> watch, bool reusable, Release release)
      : pc_(std::move(pc)), parser_(std::move(parser)), ctx_(std::move(ctx)), watch_(std::move(watch)),
        reusable_(reusable), release_(std::move(release)) {}
  ~ClientBody() override { (void)Close(); }

  io::IoResult Read(std::span<uint8_t> buf) override {
    {
      MutexLock lock(mu_);
      if (closed_) return {0, ErrBodyReadAfterClose};
      if (done_) return {0, done_err_};
      if (buf.empty()) return {};
      reading_ = true;
    }
    io::IoResult r = parser_->ReadBody(pc_->rd, buf);
    std::optional<bool> finish;  // set: release the connection, reusable or not
    {
      MutexLock lock(mu_);
      reading_ = false;
      if (closed_ && !done_) {
        // Close came during the read and closed the connection under it;
        // the connection is released here, where nothing uses it any more.
        done_ = true;
        done_err_ = ErrBodyReadAfterClose;
        finish = false;
        if (!r.err) r.err = ErrBodyReadAfterClose;
      } else if (r.err && !done_) {
        if (r.err != io::ErrEOF) r.err = ContextError(ctx_, r.err);
        finish = r.err == io::ErrEOF;
        done_ = true;
        done_err_ = r.err;
      }
    }
    if (finish) Finish(*finish);
    return r;
  }

  Error Close() override {
    std::optional<bool> finish;
    {
      MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      if (reading_) {
        // A Read blocks on the connection: closing it ends that Read, which
        // then releases the connection.
        (void)pc_->conn->Close();
        return {};
      }
      if (!done_) {
        // Not read to the end: the rest of the body would be in the way of
        // the next response.
        done_ = true;
        finish = parser_->Done();
      }
    }
    if (finish) Finish(*finish);
    return {};
  }

 private:
  void Finish(bool at_end) {
    bool not_cancelled = watch_->Stop();
    release_(std::move(pc_), at_end && reusable_ && not_cancelled);
  }

  std::shared_ptr<Transport::PersistConn> pc_;
  std::unique_ptr<wire::MessageParser> parser_;
  Context ctx_;
  std::unique_ptr<CancelWatch> watch_;
  bool reusable_;
  Release release_;
  // Close may come from another thread while a Read blocks (see Body).
  Mutex mu_;
  bool reading_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  Error done_err_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Wraps a body so that closing it also ends a context (the Client's
// time-out) made for the exchange.
class CancelOnClose final : public Body {
 public:
  CancelOnClose(std::unique_ptr<Body> b, CancelFunc cancel) : b_(std::move(b)), cancel_(std::move(cancel)) {}
  ~CancelOnClose() override { cancel_(); }
  io::IoResult Read(std::span<uint8_t> buf) override { return b_->Read(buf); }
  Error Close() override {
    Error err = b_->Close();
    cancel_();
    return err;
  }
  int64_t Len() const override { return b_->Len(); }

 private:
  std::unique_ptr<Body> b_;
  CancelFunc cancel_;
};

Time EarlierDeadline(const Context& ctx, Time t) {
  std::optional<Time> d = ctx.Deadline();
  if (!d) return t;
  if (t.IsZero() || d->Before(t)) return *d;
  return t;
}

// TLS over conn with the handshake bounded by timeout and ctx; the returned
// connection has no deadline left on it.
Result<std::unique_ptr<net::Conn>> HandshakeTLS(const Context& ctx, std::unique_ptr<net::Conn> conn, tls::Config cfg,
                                                Duration timeout) {
  auto tc = tls::Client(std::move(conn), std::move(cfg));
  (void)tc->SetDeadline(EarlierDeadline(ctx, Time::Now().Add(timeout)));
  CancelWatch watch(ctx, tc.get());
  Error err = tc->Handshake();
  if (!watch.Stop() || err) err = ContextError(ctx, err ? err : ctx.Err());
  if (err) return err;
  (void)tc->SetDeadline(Time());
  return std::unique_ptr<net::Conn>(std::move(tc));
}

}  // namespace

Transport::Transport() = default;

Transport::~Transport() { CloseIdleConnections(); }

Transport& DefaultTransport() {
  static Transport* t = [] {
    auto* tr = new Transport();
    tr->proxy = ProxyFromEnvironment;
    return tr;
  }();
  return *t;
}

void Transport::CloseIdleConnections() {
  std::map<std::string, std::vector<std::shared_ptr<PersistConn>>> idle;
  {
    MutexLock lock(mu_);
    idle.swap(idle_);
  }
  for (auto& [k, v] : idle) {
    for (auto& pc : v) (void)pc->conn->Close();
  }
}

size_t Transport::IdleCount() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (auto& [k, v] : idle_) n += v.size();
  return n;
}

void Transport::PutIdle(std::shared_ptr<PersistConn> pc) {
  if (!pc) return;
  if (disable_keep_alives || max_idle_conns_per_host <= 0) {
    (void)pc->conn->Close();
    return;
  }
  (void)pc->conn->SetDeadline(Time());
  pc->idle_since = Time::Now();
  MutexLock lock(mu_);
  auto& list = idle_[pc->key];
  size_t total = 0;
  if (max_idle_conns > 0) {
    for (const auto& [k, v] : idle_) total += v.size();
  }
  if (static_cast<int>(list.size()) >= max_idle_conns_per_host ||
      (max_idle_conns > 0 && total >= static_cast<size_t>(max_idle_conns))) {
    (void)pc->conn->Close();
    return;
  }
  list.push_back(std::move(pc));
}

Result<std::shared_ptr<Transport::PersistConn>> Transport::GetConn(const Context& ctx, const Request& req,
                                                                   const std::string& key,
                                                                   const std::optional<URL>& proxy, bool* reused) {
  *reused = false;
  {
    MutexLock lock(mu_);
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      std::shared_ptr<PersistConn> pc = std::move(it->second.back());
      it->second.pop_back();
      if (idle_conn_timeout.Nanoseconds() > 0 && Time::Now().Sub(pc->idle_since) > idle_conn_timeout) {
        (void)pc->conn->Close();
        continue;
      }
      *reused = true;
      return pc;
    }
  }
  return DialConn(ctx, req, proxy);
}

Result<std::shared_ptr<Transport::PersistConn>> Transport::DialConn(const Context& ctx, const Request& req,
                                                                    const std::optional<URL>& proxy) {
  const URL& u = req.url;
  std::string target = CanonicalAddr(u);
  auto persist = [](std::unique_ptr<net::Conn> conn) {
    auto pc = std::make_shared<PersistConn>();
    pc->conn = std::move(conn);
    pc->rd.set_conn(pc->conn.get());
    return pc;
  };
  if (dial_tls && !proxy && u.scheme == "https") {
    Result<std::unique_ptr<net::Conn>> tc = dial_tls(ctx, "tcp", target);
    if (!tc) return ContextError(ctx, tc.error());
    return persist(std::move(*tc));
  }
  std::string dial_addr = proxy ? CanonicalAddr(*proxy) : target;
  Result<std::unique_ptr<net::Conn>> dialed =
      dial ? dial(ctx, "tcp", dial_addr) : net::Dialer{}.DialUntil("tcp", dial_addr, EarlierDeadline(ctx, Time()));
  if (!dialed) return ContextError(ctx, dialed.error());
  std::unique_ptr<net::Conn> conn = std::move(*dialed);
  if (proxy && proxy->scheme == "https") {
    tls::Config cfg = tls_config;
    cfg.server_name = proxy->Hostname();
    cfg.next_protos = {"http/1.1"};
    auto tc = HandshakeTLS(ctx, std::move(conn), std::move(cfg), tls_handshake_timeout);
    if (!tc) return tc.error();
    conn = std::move(*tc);
  }
  if (proxy && u.scheme == "https") {
    // A tunnel through the proxy: CONNECT, then TLS to the origin inside it.
    Request connect;
    connect.method = "CONNECT";
    connect.url.host = target;
    connect.url.opaque_authority = true;
    connect.host = target;
    if (get_proxy_connect_header) {
      Result<Header> extra = get_proxy_connect_header(ctx, *proxy, target);
      if (!extra) return extra.error();
      connect.header = std::move(*extra);
    }
    const std::string auth = ProxyAuthorization(*proxy);
    if (!auth.empty()) connect.header.Set("Proxy-Authorization", auth);
    std::string head;
    if (Error err = wire::AppendRequestHead(head, {.method = "CONNECT", .target = target, .host = target,
                                                   .header = &connect.header})) {
      return err;
    }
    (void)conn->SetDeadline(EarlierDeadline(ctx, Time()));
    CancelWatch watch(ctx, conn.get());
    if (net::IoResult w = conn->Write(Bytes(head)); w.err) return ContextError(ctx, w.err);
    wire::ConnReader rd(conn.get());
    auto parser = wire::MessageParser::New(false, 1 << 20, true);
    if (Error err = parser->ReadHead(rd)) return ContextError(ctx, err);
    if (!watch.Stop()) return ctx.Err();
    int status = parser->head().status;
    if (on_proxy_connect_response) {
      Response answer;
      answer.status_code = status;
      answer.status = std::to_string(status) + " " + parser->head().reason;
      answer.header = parser->head().header;
      answer.body = NoBody();
      if (Error err = on_proxy_connect_response(ctx, *proxy, connect, answer)) return err;
    }
    if (status != 200) {
      return NewError("proxy CONNECT to " + target + ": " + std::to_string(status) + " " + parser->head().reason);
    }
    conn = NewPrefixConn(std::move(conn), rd.TakeBuffered());
  }
  if (u.scheme == "https") {
    tls::Config cfg = tls_config;
    if (cfg.server_name.empty()) cfg.server_name = u.Hostname();
    if (cfg.next_protos.empty()) cfg.next_protos = {"http/1.1"};
    auto tc = HandshakeTLS(ctx, std::move(conn), std::move(cfg), tls_handshake_timeout);
    if (!tc) return tc.error();
    conn = std::move(*tc);
  }
  return persist(std::move(conn));
}

Result<Response> Transport::RoundTrip(const Context& ctx, Request& req) {
  auto refuse = [&](Error err) {
    if (req.body) (void)req.body->Close();
    return err;
  };
  if (req.url.scheme != "http" && req.url.scheme != "https") {
    return refuse(NewError("unsupported protocol scheme \"" + req.url.scheme + "\""));
  }
  if (req.url.host.empty()) return refuse(NewError("http: no Host in request URL"));
  if (Error e = ctx.Err()) return e;
  std::optional<URL> proxy;
  if (this->proxy) {
    Result<std::optional<URL>> p = this->proxy(req);
    if (!p) return p.error();
    proxy = *p;
  }
  // The head is the same on every attempt.
  const bool via_proxy = proxy.has_value() && req.url.scheme == "http";
  const bool want_close = req.close || disable_keep_alives;
  const wire::BodyFraming framing =
      wire::RequestFraming(req.method, req.body != nullptr, req.content_length, req.body ? req.body->Len() : -1);
  const std::string target = RequestTarget(req, via_proxy);
  const std::string auth = via_proxy ? ProxyAuthorization(*proxy) : std::string();
  std::string head;
  if (Error err = wire::AppendRequestHead(head, {.method = req.method,
                                                 .target = target,
                                                 .host = req.host.empty() ? req.url.host : req.host,
                                                 .header = &req.header,
                                                 .close = want_close,
                                                 .proxy_authorization = auth,
                                                 .framing = framing})) {
    return refuse(err);
  }
  std::string key = (proxy ? proxy->String() + "|" : std::string()) + req.url.scheme + "://" + CanonicalAddr(req.url);
  // The exchange takes the body over.
  const bool has_body = req.body != nullptr;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Result<std::shared_ptr<PersistConn>> pc = GetConn(ctx, req, key, proxy, &reused);
    if (!pc) return pc.error();
    (*pc)->key = key;
    bool retryable = false;
    Result<Response> resp = Exchange(ctx, req, head, framing, want_close, *pc, &retryable);
    // A kept-alive connection that the server had closed fails before any
    // answer; a request without a body can go again on a new connection.
    if (!resp && reused && retryable && !has_body && attempt == 0 && !ctx.Err()) continue;
    return resp;
  }
}

namespace {

// Writes the head and then the body, framed as framing says; the body's
// first part goes in the head's write, every later part as it is read. A
// failed write sets *write_failed; a body that fails or whose length differs
// from the framing's is an error of its own.
Error WriteRequest(net::Conn& conn, std::string out, Body* body, const wire::BodyFraming& framing,
                   bool* write_failed) {
  auto write = [&] {
    net::IoResult w = conn.Write(Bytes(out));
    out.clear();
    *write_failed = static_cast<bool>(w.err);
    return w.err;
  };
  if (!body) return write();
  Error err;
  uint8_t buf[16384];
  int64_t sent = 0;
  for (;;) {
    io::IoResult r = body->Read(buf);
    std::span<const uint8_t> got(buf, r.n);
    if (framing.chunked) {
      wire::AppendChunk(out, got);
    } else {
      out.append(reinterpret_cast<const char*>(got.data()), got.size());
    }
    sent += static_cast<int64_t>(r.n);
    // What the body gave goes out at once (the head with the first part):
    // the next read may wait for its source, and the server may answer
    // what it has.
    if (r.n > 0 && (err = write())) break;
    if (r.err == io::ErrEOF) break;
    if (r.err) {
      err = r.err;
      break;
    }
  }
  (void)body->Close();  // ours to close once sent; its own error does not change the exchange
  if (err) return err;
  if (!framing.chunked && sent != framing.length) {
    return NewError("http: ContentLength=" + std::to_string(framing.length) + " with Body length " +
                    std::to_string(sent));
  }
  if (framing.chunked) out += wire::kLastChunk;
  return out.empty() ? Error() : write();
}

// How long a complete answer waits for its request's body writer to finish
// before the connection is given up: an answer to the whole body finds the
// writer done or about to be.
constexpr std::chrono::milliseconds kBodyWriterGrace{50};

// A request body sent on a task of its own, so that the answer is read
// while the body is still going out (an upload relayed as it arrives, a
// server that answers as it reads). The writer owns the body. On the task
// pool, so that a process out of threads delays the body (the pool runs it
// once a thread is free) instead of failing where a thread cannot start.
class BodyWriter {
 public:
  BodyWriter(net::Conn& conn, std::string head, std::unique_ptr<Body> body, const wire::BodyFraming& framing) {
    Go([this, &conn, head = std::move(head), body = std::move(body), framing]() mutable {
      Error err = WriteRequest(conn, std::move(head), body.get(), framing, &write_failed_);
      body.reset();
      // A body that failed or fell short leaves the server waiting for
      // the rest; closing the connection ends the read of the answer.
      if (err && !write_failed_) (void)conn.Close();
      tls::ReleaseThreadState();  // the connection may be TLS
      MutexLock l(mu_);
      err_ = std::move(err);
      done_ = true;
      done_cv_.SignalAll();
    });
  }
  ~BodyWriter() { (void)Join(); }  // its error was the exchange's to report
  BodyWriter(const BodyWriter&) = delete;
  BodyWriter& operator=(const BodyWriter&) = delete;

  // Whether the body is all sent (or failed) within d. An answer that came
  // after the whole body may still find the writer on its way out.
  bool WaitDone(std::chrono::milliseconds d) {
    MutexLock l(mu_);
    return done_cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + d, [&]() REQUIRES(mu_) { return done_; });
  }
  // Waits for the writer; its error (null: the body went out whole).
  Error Join() {
    MutexLock l(mu_);
    done_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return done_; });
    return err_;
  }

 private:
  bool write_failed_ = false;  // the task's alone until done_
  Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
  CondVar done_cv_;
};

}  // namespace

Result<Response> Transport::Exchange(const Context& ctx, Request& req, const std::string& head,
                                     const wire::BodyFraming& framing, bool want_close,
                                     std::shared_ptr<PersistConn> pc, bool* retryable) {
  net::Conn* conn = pc->conn.get();
  (void)conn->SetDeadline(EarlierDeadline(ctx, Time()));
  auto watch = std::make_unique<CancelWatch>(ctx, conn);
  std::shared_ptr<BodyWriter> writer;
  auto fail = [&](Error err) -> Error {
    watch->Stop();
    (void)conn->Close();
    // The body's own failure explains the answer that did not come.
    if (writer) {
      if (Error werr = writer->Join()) err = werr;
    }
    return ContextError(ctx, err);
  };

  if (req.body) {
    writer = std::make_shared<BodyWriter>(*conn, head, std::move(req.body), framing);
  } else if (Error err = WriteRequest(*conn, head, nullptr, framing, retryable)) {
    return fail(err);
  }

  // The answer: interim heads are skipped.
  if (response_header_timeout.Nanoseconds() > 0) {
    (void)conn->SetReadDeadline(EarlierDeadline(ctx, Time::Now().Add(response_header_timeout)));
  }
  std::unique_ptr<wire::MessageParser> parser;
  wire::ResponseDecision decision;
  do {
    parser = wire::MessageParser::New(false, 1 << 20, req.method == "HEAD");
    if (Error err = parser->ReadHead(pc->rd)) {
      if (err == io::ErrEOF || net::IsErrno(err, ECONNRESET)) *retryable = true;
      if (err == io::ErrEOF) err = NewError("EOF before the response head");
      if (err.Timeout() && response_header_timeout.Nanoseconds() > 0 && !ctx.Err()) {
        err = WrapError("net/http: timeout awaiting response headers", {err});
      }
      return fail(err);
    }
    decision = wire::DecideResponse(parser->head(), want_close);
  } while (decision.kind == wire::ResponseKind::kInterim);
  (void)conn->SetReadDeadline(EarlierDeadline(ctx, Time()));
  Response resp = wire::ResponseFromHead(std::move(parser->head()));

  if (decision.kind == wire::ResponseKind::kUpgrade) {
    if (writer) {
      if (Error werr = writer->Join()) return fail(werr);
    }
    if (!watch->Stop()) return fail(ctx.Err());
    (void)conn->SetDeadline(Time());
    resp.upgraded = NewPrefixConn(std::move(pc->conn), pc->rd.TakeBuffered());
    resp.body = NoBody();
    return resp;
  }
  auto release = [this, writer](std::shared_ptr<PersistConn> p, bool reuse) {
    if (!p) return;
    if (writer) {
      // The answer is complete: a body still going out after a short grace
      // is not wanted any more, and the connection is reused only after a
      // whole body.
      if (!writer->WaitDone(kBodyWriterGrace)) {
        (void)p->conn->Close();
        reuse = false;
      }
      if (writer->Join()) reuse = false;
    }
    if (reuse) {
      PutIdle(std::move(p));
    } else {
      (void)p->conn->Close();
    }
  };
  if (parser->Done()) {
    bool not_cancelled = watch->Stop();
    release(std::move(pc), decision.reusable && not_cancelled);
    resp.body = NoBody();
    return resp;
  }
  resp.body = std::make_unique<ClientBody>(std::move(pc), std::move(parser), ctx, std::move(watch),
                                           decision.reusable, std::move(release));
  return resp;
}

// ---- client ----

Result<Response> Client::Do(const Context& ctx, Request& req) {
  Transport& t = transport_ ? *transport_ : DefaultTransport();
  if (timeout.Nanoseconds() <= 0) return t.RoundTrip(ctx, req);
  auto [tctx, cancel] = WithTimeout(ctx, timeout);
  Result<Response> resp = t.RoundTrip(tctx, req);
  if (!resp) {
    cancel();
    if (Is(resp.error(), ErrDeadlineExceeded)) {
      return WrapError("Client.Timeout exceeded while awaiting headers: " + resp.error().Message(), {resp.error()});
    }
    return resp;
  }
  resp->body = std::make_unique<CancelOnClose>(std::move(resp->body), cancel);
  return resp;
}

Result<Response> Client::Get(const Context& ctx, std::string_view url) {
  Result<Request> req = NewRequest("GET", url);
  if (!req) return req.error();
  return Do(ctx, *req);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, std::string_view content_type,
                              std::string body) {
  Result<Request> req = NewRequest("POST", url, StringBody(std::move(body)));
  if (!req) return req.error();
  req->header.Set("Content-Type", std::string(content_type));
  return Do(ctx, *req);
}

Result<Request> NewRequest(std::string method, std::string_view url, std::unique_ptr<Body> body) {
  Result<URL> u = ParseURL(url);
  if (!u) return u.error();
  if (method.empty()) method = "GET";
  if (!IsToken(method)) return NewError("net/http: invalid method \"" + method + "\"");
  Request req;
  req.method = std::move(method);
  req.url = std::move(*u);
  req.host = req.url.host;
  if (body) {
    req.content_length = body->Len() >= 0 ? body->Len() : -1;
    req.body = std::move(body);
  }
  return req;
}

}  // namespace vd::platform::http
