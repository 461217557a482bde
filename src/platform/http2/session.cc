// HTTP/2 client and server over nghttp2.
//
// One Session per connection wraps an nghttp2 session. Every nghttp2 call and
// every stream's state is guarded by the session's mutex; nghttp2's
// callbacks therefore run with it held. Bytes in come from one reader task
// (read, feed mem_recv, flush); bytes out are produced by mem_send under the
// mutex and written by whoever holds the write lock (taken before the
// mutex, so frames reach the connection in the order nghttp2 made them).
// Flow-control credit is returned only when the application reads body
// bytes (automatic window updates are off).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/http2/byte_queue.h"
#include "platform/http2/http2.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"

namespace vd::platform::http2 {

const Error ErrConnClosed = NewError("http2: client connection lost");

std::string StreamError::Message() const {
  return "stream error: stream ID " + std::to_string(id_) + "; " + nghttp2_http2_strerror(code_);
}

namespace {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 4 << 20;
constexpr size_t kMaxQueuedOut = 256 << 10;  // body bytes queued per stream before the producer waits

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Stream {
  int32_t id = -1;
  // The head received (response on the client, request on the server).
  int status = 0;
  http::Header header;
  std::string method, path, scheme, authority;
  bool head_done = false;
  // Body received and not yet read.
  ByteQueue in;
  bool in_eof = false;
  bool discard = false;  // nobody reads any more: credit goes back at once
  // Body to send.
  ByteQueue out;
  bool out_eof = false;
  bool out_deferred = false;
  // The stream ended (closed, reset, or the connection died).
  bool closed = false;
  Error err;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<net::Conn> conn, bool server) : conn_(std::move(conn)), server_(server) {}
  ~Session() {
    if (s_) nghttp2_session_del(s_);
  }

  Mutex mu;
  CondVar cv;
  // Server: called under mu when a request head is complete.
  std::function<void(std::shared_ptr<Stream>)> on_request;

  Error Init() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = server_ ? nghttp2_session_server_new2(&s_, cbs, this, opt) : nghttp2_session_client_new2(&s_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return NewError(std::string("http2: session: ") + nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    MutexLock lock(mu);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    return {};
  }

  // Writes out whatever nghttp2 has queued.
  Error Flush() {
    MutexLock w(write_mu_);
    for (;;) {
      std::string buf;
      {
        MutexLock lock(mu);
        if (conn_err_) return conn_err_;
        for (;;) {
          const uint8_t* data;
          ssize_t n = nghttp2_session_mem_send(s_, &data);
          if (n < 0) {
            FailLocked(NewError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
            return conn_err_;
          }
          if (n == 0) break;
          buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
      }
      if (buf.empty()) return {};
      if (net::IoResult r = conn_->Write(Bytes(buf)); r.err) {
        MutexLock lock(mu);
        FailLocked(r.err);
        return r.err;
      }
    }
  }

  // Reads frames until the connection ends; then fails every stream.
  void ReadLoop() {
    uint8_t buf[16384];
    Error end;
    for (;;) {
      net::IoResult r = conn_->Read(buf);
      if (r.n > 0) {
        MutexLock lock(mu);
        ssize_t rv = nghttp2_session_mem_recv(s_, buf, r.n);
        if (rv < 0) {
          end = NewError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
          break;
        }
      }
      if (Flush()) break;
      if (r.err) {
        end = r.err;
        break;
      }
      MutexLock lock(mu);
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) break;
    }
    MutexLock lock(mu);
    FailLocked(end && end != io::ErrEOF ? end : ErrConnClosed);
  }

  // Marks the connection dead and fails every open stream. Holds mu.
  void FailLocked(Error err) REQUIRES(mu) {
    if (!conn_err_) conn_err_ = err ? err : ErrConnClosed;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      if (!st->err) st->err = conn_err_;
    }
    streams_.clear();
    (void)conn_->Close();
    cv.SignalAll();
  }

  Error Close() {
    MutexLock lock(mu);
    FailLocked(ErrConnClosed);
    return {};
  }

  bool CanTakeNewRequest() {
    MutexLock lock(mu);
    return !conn_err_ && !goaway_;
  }
  size_t ActiveStreams() {
    MutexLock lock(mu);
    return streams_.size();
  }

  // ---- streams ----

  // Submits a request (client); returns the stream or an error. body says
  // whether a body follows.
  Result<std::shared_ptr<Stream>> SubmitRequest(const std::vector<std::pair<std::string, std::string>>& headers,
                                                bool body) {
    auto st = std::make_shared<Stream>();
    std::vector<nghttp2_nv> nva = MakeNV(headers);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &Session::ReadOut;
    MutexLock lock(mu);
    if (conn_err_ || goaway_) return ErrConnClosed;
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, st.get());
    if (id < 0) return NewError(std::string("http2: submit request: ") + nghttp2_strerror(id));
    st->id = id;
    if (!body) st->out_eof = true;
    streams_[id] = st;
    return st;
  }

  // Submits a response head (server); body: a DATA provider follows.
  Error SubmitResponse(const std::shared_ptr<Stream>& st, const std::vector<std::pair<std::string, std::string>>& headers,
                       bool body) {
    std::vector<nghttp2_nv> nva = MakeNV(headers);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &Session::ReadOut;
    MutexLock lock(mu);
    if (st->closed) return st->err ? st->err : ErrConnClosed;
    int rv = nghttp2_submit_response(s_, st->id, nva.data(), nva.size(), body ? &prd : nullptr);
    if (rv != 0) return NewError(std::string("http2: submit response: ") + nghttp2_strerror(rv));
    return {};
  }

  // Queues body bytes to send (eof: the last), waiting while the stream's
  // queue is full. Fails once the stream has ended.
  Error QueueOut(const std::shared_ptr<Stream>& st, std::string_view data, bool eof) {
    {
      MutexLock lock(mu);
      cv.Wait(mu, [&] { return st->closed || st->out.size() < kMaxQueuedOut; });
      if (st->closed) return st->err ? st->err : ErrConnClosed;
      st->out.Append(data);
      if (eof) st->out_eof = true;
      if (st->out_deferred) {
        st->out_deferred = false;
        nghttp2_session_resume_data(s_, st->id);
      }
    }
    return Flush();
  }

  // Reads received body bytes, returning their credit to the peer.
  io::IoResult ReadIn(const std::shared_ptr<Stream>& st, std::span<uint8_t> buf, const Context* ctx) {
    if (buf.empty()) return {};
    // A cancelled request's body fails at once, even before the context's
    // watcher has reset the stream and while data is still buffered.
    if (ctx && ctx->Err()) return {0, ctx->Err()};
    size_t n = 0;
    {
      MutexLock lock(mu);
      cv.Wait(mu, [&] { return !st->in.empty() || st->in_eof || st->err; });
      if (st->err) return {0, ctx && ctx->Err() ? ctx->Err() : st->err};
      if (st->in.empty()) return {0, io::ErrEOF};
      n = st->in.Take(buf.data(), buf.size());
      ConsumeLocked(st, n);
    }
    (void)Flush();
    return {n, Error()};
  }

  // Nobody will read the rest: drop it and return its credit; reset the
  // stream when it is still open (cancel), unless it already ended.
  void Abandon(const std::shared_ptr<Stream>& st, bool reset, Error why) {
    {
      MutexLock lock(mu);
      st->discard = true;
      if (!st->in.empty()) {
        ConsumeLocked(st, st->in.size());
        st->in.Clear();
      }
      if (reset && !st->closed) {
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
        if (!st->err) st->err = why ? why : Error(std::make_shared<StreamError>(st->id, NGHTTP2_CANCEL));
      }
      cv.SignalAll();
    }
    (void)Flush();
  }

  bool server() const { return server_; }

 private:
  void ConsumeLocked(const std::shared_ptr<Stream>& st, size_t n) REQUIRES(mu) {
    if (n == 0) return;
    if (st->closed || nghttp2_session_consume(s_, st->id, n) != 0) nghttp2_session_consume_connection(s_, n);
  }

  static std::vector<nghttp2_nv> MakeNV(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers) {
      nghttp2_nv nv;
      nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(k.data()));
      nv.namelen = k.size();
      nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
      nv.valuelen = v.size();
      nv.flags = NGHTTP2_NV_FLAG_NONE;  // nghttp2 copies names and values on submit
      nva.push_back(nv);
    }
    return nva;
  }

  std::shared_ptr<Stream> Find(int32_t id) REQUIRES(mu) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    if (self->server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = std::make_shared<Stream>();
      st->id = frame->hd.stream_id;
      self->streams_[st->id] = st;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    std::shared_ptr<Stream> st = self->Find(frame->hd.stream_id);
    if (!st || st->head_done) return 0;  // trailers are dropped
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (!n.empty() && n[0] == ':') {
      if (n == ":status") {
        // Three digits, 100 to 999; anything else makes the answer malformed
        // and resets its stream (a "050" must not pass as a final answer).
        const bool digits = v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
        st->status = digits ? std::atoi(v.c_str()) : 0;
        if (st->status < 100) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      } else if (n == ":method") st->method = v;
      else if (n == ":path") st->path = v;
      else if (n == ":scheme") st->scheme = v;
      else if (n == ":authority") st->authority = v;
      return 0;
    }
    st->header.Add(http::CanonicalHeaderKey(n), std::move(v));
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      self->cv.SignalAll();
      return 0;
    }
    std::shared_ptr<Stream> st = self->Find(frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->head_done) {
      if (!self->server_ && st->status >= 100 && st->status < 200) {
        st->status = 0;  // an interim answer; the final head follows
        st->header.clear();
      } else {
        st->head_done = true;
        if (self->server_ && self->on_request) self->on_request(st);
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->in_eof = true;
    }
    self->cv.SignalAll();
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    std::shared_ptr<Stream> st = self->Find(stream_id);
    if (!st || st->discard) {
      nghttp2_session_consume_connection(s, len);
      if (st) nghttp2_session_consume_stream(s, stream_id, len);
      return 0;
    }
    st->in.Append(std::string_view(reinterpret_cast<const char*>(data), len));
    self->cv.SignalAll();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    std::shared_ptr<Stream> st = self->Find(stream_id);
    if (!st) return 0;
    st->closed = true;
    if (code != NGHTTP2_NO_ERROR && !st->err) st->err = Error(std::make_shared<StreamError>(stream_id, code));
    if (!st->in_eof && !st->err) st->err = Error(std::make_shared<StreamError>(stream_id, code));
    self->streams_.erase(stream_id);
    self->cv.SignalAll();
    return 0;
  }

  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
    auto* st = static_cast<Stream*>(source->ptr);
    if (st->out.empty() && !st->out_eof) {
      st->out_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = st->out.Take(buf, length);
    if (st->out.empty() && st->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    self->cv.SignalAll();
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<net::Conn> conn_;
  const bool server_;
  nghttp2_session* s_ GUARDED_BY(mu) = nullptr;
  Mutex write_mu_;  // keeps frames in order on conn_
  std::map<int32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu);
  Error conn_err_ GUARDED_BY(mu);
  bool goaway_ GUARDED_BY(mu) = false;
};

// Counts tasks that use a session, so owners can wait for them.
struct TaskCount {
  Mutex mu;
  CondVar cv;
  int n = 0;
  void Add() {
    MutexLock lock(mu);
    ++n;
  }
  void Done() {
    MutexLock lock(mu);
    if (--n == 0) cv.SignalAll();
  }
  void Wait() {
    MutexLock lock(mu);
    cv.Wait(mu, [&] { return n == 0; });
  }
};

bool ConnectionSpecific(const std::string& key) {
  return key == "Connection" || key == "Keep-Alive" || key == "Proxy-Connection" || key == "Transfer-Encoding" ||
         key == "Upgrade" || key == "Host" || key == "Te";
}

// ---- client ----

class ClientBody final : public http::Body {
 public:
  ClientBody(std::shared_ptr<Session> s, std::shared_ptr<Stream> st, Context ctx, std::function<bool()> stop_watch)
      : s_(std::move(s)), st_(std::move(st)), ctx_(std::move(ctx)), stop_watch_(std::move(stop_watch)) {}
  ~ClientBody() override { (void)Close(); }
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, http::ErrBodyReadAfterClose};
    io::IoResult r = s_->ReadIn(st_, buf, &ctx_);
    if (r.err) Done();
    return r;
  }
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    bool ended;
    {
      MutexLock lock(s_->mu);
      ended = st_->closed || (st_->in_eof && st_->in.empty());
    }
    s_->Abandon(st_, !ended, Error());
    Done();
    return {};
  }

 private:
  void Done() {
    if (stop_watch_) stop_watch_();
    stop_watch_ = nullptr;
  }
  std::shared_ptr<Session> s_;
  std::shared_ptr<Stream> st_;
  Context ctx_;
  std::function<bool()> stop_watch_;
  bool closed_ = false;
};

class ClientConnImpl final : public ClientConn {
 public:
  explicit ClientConnImpl(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~ClientConnImpl() override {
    (void)s_->Close();
    // Request bodies whose Read blocks are closed so their tasks end.
    std::set<std::shared_ptr<http::Body>> bodies;
    {
      MutexLock lock(bodies_->mu);
      bodies = bodies_->set;
    }
    for (auto& b : bodies) (void)b->Close();
    tasks_->Wait();
  }

  void StartReader() {
    tasks_->Add();
    Go([s = s_, t = tasks_] {
      s->ReadLoop();
      tls::ReleaseThreadState();  // the connection may be TLS
      t->Done();
    });
  }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req) override {
    if (Error e = ctx.Err()) return e;
    std::vector<std::pair<std::string, std::string>> hv;
    hv.emplace_back(":method", req.method);
    hv.emplace_back(":scheme", req.url.scheme.empty() ? "https" : req.url.scheme);
    hv.emplace_back(":authority", req.host.empty() ? req.url.host : req.host);
    hv.emplace_back(":path", req.url.RequestURI());
    for (const auto& [k, values] : req.header) {
      if (ConnectionSpecific(k) || k == "Content-Length") continue;
      for (const std::string& v : values) hv.emplace_back(strings::Lower(k), v);
    }
    bool has_body = req.body != nullptr;
    std::shared_ptr<http::Body> req_body;
    int64_t len = has_body ? (req.content_length > 0 ? req.content_length : req.body->Len()) : -1;
    if (len >= 0 && has_body) hv.emplace_back("content-length", std::to_string(len));
    Result<std::shared_ptr<Stream>> st = s_->SubmitRequest(hv, has_body);
    if (!st) {
      if (req.body) (void)req.body->Close();
      return st.error();
    }
    std::shared_ptr<Stream> stream = *st;
    if (has_body) {
      // The body is read on a task of its own, so a request whose body waits
      // for the response (a stream both ways) works.
      tasks_->Add();
      req_body = std::shared_ptr<http::Body>(std::move(req.body));
      {
        MutexLock lock(bodies_->mu);
        bodies_->set.insert(req_body);
      }
      Go([s = s_, stream, body = req_body, t = tasks_, reg = bodies_] {
        uint8_t buf[16384];
        for (;;) {
          io::IoResult r = body->Read(buf);
          bool eof = r.err == io::ErrEOF;
          if (r.err && !eof) {
            s->Abandon(stream, true, r.err);
            break;
          }
          if (s->QueueOut(stream, std::string_view(reinterpret_cast<char*>(buf), r.n), eof) || eof) break;
        }
        (void)body->Close();
        {
          MutexLock lock(reg->mu);
          reg->set.erase(body);
        }
        tls::ReleaseThreadState();
        t->Done();
      });
    }
    (void)s_->Flush();
    // Cancelling the context resets just this stream.
    std::function<bool()> stop = AfterFunc(ctx, [s = s_, stream, ctx, req_body] {
      s->Abandon(stream, true, ctx.Err());
      if (req_body) (void)req_body->Close();  // unblocks its reader task
      tls::ReleaseThreadState();
    });
    Error failed;
    {
      MutexLock lock(s_->mu);
      s_->cv.Wait(s_->mu, [&] { return stream->head_done || stream->err; });
      if (!stream->head_done) failed = stream->err;
    }
    if (failed) {
      stop();
      if (Error e = ctx.Err()) return e;
      return failed;
    }
    http::Response resp;
    resp.status_code = stream->status;
    resp.status = std::to_string(stream->status) + " " + http::StatusText(stream->status);
    resp.proto = "HTTP/2.0";
    resp.proto_major = 2;
    resp.proto_minor = 0;
    resp.header = stream->header;
    std::string cl = resp.header.Get("Content-Length");
    resp.content_length = cl.empty() ? -1 : std::atoll(cl.c_str());
    resp.body = std::make_unique<ClientBody>(s_, stream, ctx, stop);
    return resp;
  }

  bool CanTakeNewRequest() override { return s_->CanTakeNewRequest(); }
  size_t ActiveStreams() override { return s_->ActiveStreams(); }
  Error Close() override { return s_->Close(); }

 private:
  struct Bodies {
    Mutex mu;
    std::set<std::shared_ptr<http::Body>> set GUARDED_BY(mu);
  };
  std::shared_ptr<Session> s_;
  std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
  std::shared_ptr<Bodies> bodies_ = std::make_shared<Bodies>();
};

// ---- server ----

class ServerBody final : public http::Body {
 public:
  ServerBody(std::shared_ptr<Session> s, std::shared_ptr<Stream> st) : s_(std::move(s)), st_(std::move(st)) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, http::ErrBodyReadAfterClose};
    return s_->ReadIn(st_, buf, nullptr);
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Stream> st_;
  bool closed_ = false;
};

class ServerWriter final : public http::ResponseWriter {
 public:
  ServerWriter(std::shared_ptr<Session> s, std::shared_ptr<Stream> st, bool head)
      : s_(std::move(s)), st_(std::move(st)), head_(head) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0 && status >= 200) status_ = status;
  }
  io::IoResult Write(std::span<const uint8_t> data) override {
    if (status_ == 0) WriteHeader(200);
    if (head_ || status_ == 204 || status_ == 304) return {data.size(), Error()};
    pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (pending_.size() >= 16384) {
      if (Error err = Send(false)) return {0, err};
    }
    return {data.size(), Error()};
  }
  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    return Send(false);
  }
  Result<http::Hijacked> Hijack() override { return http::ErrNotSupported; }

  void Finish() {
    if (status_ == 0) WriteHeader(200);
    (void)Send(true);
  }

 private:
  Error Send(bool final) {
    if (err_) return err_;
    if (!submitted_) {
      submitted_ = true;
      bool body = !(head_ || status_ == 204 || status_ == 304) && !(final && pending_.empty());
      if (final && !header_.Has("Content-Length") && !head_) header_.Set("Content-Length", std::to_string(pending_.size()));
      if (!header_.Has("Content-Type") && !pending_.empty()) header_.Set("Content-Type", "text/plain; charset=utf-8");
      std::vector<std::pair<std::string, std::string>> hv;
      hv.emplace_back(":status", std::to_string(status_));
      for (const auto& [k, values] : header_) {
        if (ConnectionSpecific(k)) continue;
        for (const std::string& v : values) hv.emplace_back(strings::Lower(k), v);
      }
      if (Error err = s_->SubmitResponse(st_, hv, body)) return err_ = err;
      if (!body) return err_ = s_->Flush();
    }
    if (pending_.empty() && !final) return s_->Flush();
    std::string data;
    data.swap(pending_);
    return err_ = s_->QueueOut(st_, data, final);
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<Stream> st_;
  bool head_;
  http::Header header_;
  int status_ = 0;
  bool submitted_ = false;
  std::string pending_;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<ClientConn>> ClientConn::New(std::unique_ptr<net::Conn> conn) {
  auto s = std::make_shared<Session>(std::move(conn), false);
  if (Error err = s->Init()) return err;
  if (Error err = s->Flush()) return err;
  auto c = std::make_unique<ClientConnImpl>(s);
  c->StartReader();
  return std::unique_ptr<ClientConn>(std::move(c));
}

struct Server::State {
  Mutex mu;
  std::set<std::shared_ptr<Session>> sessions GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::shared_ptr<TaskCount> tasks = std::make_shared<TaskCount>();
};

Server::Server() : st_(std::make_shared<State>()) {}

Server::~Server() {
  (void)Close();
  st_->tasks->Wait();
}

Error Server::Close() {
  std::set<std::shared_ptr<Session>> sessions;
  {
    MutexLock lock(st_->mu);
    st_->closed = true;
    sessions = st_->sessions;
  }
  for (auto& s : sessions) (void)s->Close();
  return {};
}

namespace {

// A served connection whose reads end when the client sends nothing for
// idle while no stream is open; a quiet client with a request under way
// keeps it.
class IdleBoundConn final : public net::Conn {
 public:
  IdleBoundConn(std::unique_ptr<net::Conn> c, Duration idle) : c_(std::move(c)), idle_(idle) {}
  // The session that reads through this connection, and owns it.
  void set_session(Session* s) { session_ = s; }
  net::IoResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      (void)c_->SetReadDeadline(Time::Now().Add(idle_));  // a failure shows in the read
      net::IoResult r = c_->Read(buf);
      if (r.n == 0 && r.err && r.err.Timeout() && session_->ActiveStreams() > 0) continue;
      return r;
    }
  }
  net::IoResult Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  net::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> c_;
  const Duration idle_;
  Session* session_ = nullptr;
};

}  // namespace

void Server::ServeConn(std::unique_ptr<net::Conn> conn) {
  IdleBoundConn* idle = nullptr;
  if (idle_timeout.Nanoseconds() > 0) {
    auto bounded = std::make_unique<IdleBoundConn>(std::move(conn), idle_timeout);
    idle = bounded.get();
    conn = std::move(bounded);
  }
  auto s = std::make_shared<Session>(std::move(conn), true);
  if (idle) idle->set_session(s.get());
  if (Error err = s->Init()) {
    if (error_log) error_log("http2: server: " + err.Message());
    return;
  }
  {
    MutexLock lock(st_->mu);
    if (st_->closed) return;
    st_->sessions.insert(s);
  }
  std::weak_ptr<Session> weak = s;
  auto tasks = st_->tasks;
  s->on_request = [this, weak, tasks](std::shared_ptr<Stream> stream) {
    std::shared_ptr<Session> sess = weak.lock();
    if (!sess) return;
    // The head is copied here, under the session's lock; the handler's task
    // touches the stream only through the session.
    auto req = std::make_shared<http::Request>();
    req->method = stream->method;
    req->request_uri = stream->path;
    Result<http::URL> u = http::ParseRequestURI(stream->path.empty() ? "/" : stream->path, req->method == "CONNECT");
    if (u.ok()) req->url = *u;
    req->url.scheme = stream->scheme;
    req->host = stream->authority;
    req->proto = "HTTP/2.0";
    req->proto_major = 2;
    req->proto_minor = 0;
    req->header = stream->header;
    std::string cl = req->header.Get("Content-Length");
    req->content_length = cl.empty() ? (stream->in_eof ? 0 : -1) : std::atoll(cl.c_str());
    bool bad_path = !u.ok();
    tasks->Add();
    Go([this, sess, stream, tasks, reqp = std::move(req), bad_path] {
      http::Request& req = *reqp;
      req.body = std::make_unique<ServerBody>(sess, stream);
      auto [ctx, cancel] = WithCancel(Background());
      req.ctx = ctx;
      ServerWriter w(sess, stream, req.method == "HEAD");
      if (bad_path) {
        http::ErrorReply(w, "bad request path", 400);
      } else if (handler) {
        handler(w, req);
      }
      w.Finish();
      cancel();
      sess->Abandon(stream, false, Error());  // whatever the handler did not read
      tls::ReleaseThreadState();
      tasks->Done();
    });
  };
  (void)s->Flush();
  s->ReadLoop();
  {
    MutexLock lock(st_->mu);
    st_->sessions.erase(s);
  }
}

}  // namespace vd::platform::http2
