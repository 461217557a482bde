// HTTP/2 client and server over nghttp2.
//
// One Session per connection wraps an nghttp2 session. Every nghttp2 call and
// every stream's state is guarded by the session's mutex; nghttp2's
// callbacks therefore run with it held. Bytes in come from one reader (read,
// feed mem_recv); bytes out from one writer task, which takes every frame
// nghttp2 has made under the mutex into one buffer and writes it with the
// mutex released, so frames reach the connection in the order nghttp2 made
// them, many callers' frames share one write, and no caller waits for the
// socket. Whoever makes frames (a request, body bytes, credit, a reset)
// wakes the writer only when it sleeps. Each stream has its own condition
// variable: a frame wakes the waiters of its stream, not every waiter of the
// connection. Wake-ups (and the server's handler tasks) are collected while
// the mutex is held and delivered once it is released (see Locked), so a
// woken thread does not at once block on the mutex its waker still holds.
// Flow-control credit is returned only when the application reads body
// bytes (automatic window updates are off).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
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
constexpr size_t kMaxBatch = 64 << 10;       // frame bytes the writer gathers for one write
constexpr size_t kReadBuf = 16 << 10;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Stream {
  int32_t id = -1;
  // Waiters on this stream (its head, body bytes in, room for body bytes
  // out), with the session's mutex.
  CondVar cv;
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
  bool wake_queued = false;  // in the session's wake-ups to deliver
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<net::Conn> conn, bool server, bool caller_drives = false)
      : conn_(std::move(conn)), server_(server), caller_drives_(caller_drives) {}
  ~Session() {
    if (s_) nghttp2_session_del(s_);
  }

  Mutex mu;
  // Server: called under mu when a request head is complete; returns the
  // handler's task, which starts once mu is released.
  std::function<Task(std::shared_ptr<Stream>)> on_request;

  // Holds mu for a scope; on leaving it, releases mu and then delivers the
  // wake-ups and starts the tasks queued meanwhile.
  class SCOPED_CAPABILITY Locked {
   public:
    explicit Locked(Session* s) ACQUIRE(s->mu) : s_(s) { s_->mu.Lock(); }
    ~Locked() RELEASE() { s_->UnlockAndWake(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Session* s_;
  };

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
    Locked lock(this);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
    return {};
  }

  // Writes what nghttp2 has ready on the calling thread, batch by batch,
  // until nothing is left; the connection's error once it has failed. Only
  // one thread writes at a time: the start (the preface and settings,
  // before any task runs, so that a connection that cannot take them fails
  // its start), then the writer task, or the driver with caller_drives.
  Error WritePending() {
    std::string buf;
    for (;;) {
      {
        Locked lock(this);
        if (conn_err_) return conn_err_;
        if (Error err = DrainLocked(buf)) {
          FailLocked(err);
          return err;
        }
      }
      if (buf.empty()) return {};
      if (net::IoResult r = conn_->Write(Bytes(buf)); r.err) {
        Locked lock(this);
        FailLocked(r.err);
        return r.err;
      }
      buf.clear();
    }
  }

  // With caller_drives, the calling thread's turn at the connection: waits
  // until no other thread drives it, then writes what is pending, reads
  // once and writes what that called for. False once the connection has
  // ended.
  bool DriveOnce() {
    {
      Locked lock(this);
      while (driving_ && !conn_err_) {
        DeliverLocked();
        drive_cv_.Wait(mu);
      }
      if (conn_err_) return false;
      driving_ = true;
    }
    bool more = Drive();
    Locked lock(this);
    EndDriveLocked();
    return more;
  }

  // The connection's one writer: sleeps until there are frames, writes them
  // in batches, and ends with the connection (or, once the session wants
  // neither to read nor to write, ends the connection).
  void WriteLoop() {
    std::string buf;
    for (;;) {
      {
        Locked lock(this);
        for (;;) {
          if (conn_err_) return;
          if (Error err = DrainLocked(buf)) {
            FailLocked(err);
            return;
          }
          if (!buf.empty()) break;
          if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
            FailLocked(ErrConnClosed);
            return;
          }
          writer_idle_ = true;
          DeliverLocked();
          writer_cv_.Wait(mu);
          writer_idle_ = false;
        }
      }
      net::IoResult r = conn_->Write(Bytes(buf));
      if (r.err) {
        Locked lock(this);
        FailLocked(r.err);
        return;
      }
      if (buf.capacity() > 2 * kMaxBatch) {
        std::string().swap(buf);  // one large frame's room is not kept
      } else {
        buf.clear();
      }
    }
  }

  // Reads from the connection once and feeds what came. False once the
  // connection has ended (every stream has then failed).
  bool ReadOnce() {
    uint8_t buf[kReadBuf];
    net::IoResult r = conn_->Read(buf);
    Locked lock(this);
    if (conn_err_) return false;
    Error end;
    if (r.n > 0) {
      ssize_t rv = nghttp2_session_mem_recv(s_, buf, r.n);
      if (rv < 0) end = NewError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      KickLocked();  // settings and ping acks, credit, resets
    }
    if (!end && r.err) end = r.err;
    if (!end && (nghttp2_session_want_read(s_) || nghttp2_session_want_write(s_))) return true;
    FailLocked(end && end != io::ErrEOF ? end : ErrConnClosed);
    return false;
  }

  // One turn of the driver (driving_ is set).
  bool Drive() {
    if (WritePending()) return false;
    bool more = ReadOnce();
    (void)WritePending();
    return more;
  }

  // Reads frames until the connection ends; then every stream has failed.
  void ReadLoop() {
    while (ReadOnce()) {
    }
  }

  // Marks the connection dead and fails every open stream. Holds mu.
  void FailLocked(Error err) REQUIRES(mu) {
    if (!conn_err_) conn_err_ = err ? err : ErrConnClosed;
    for (auto& [id, st] : streams_) {
      st->closed = true;
      if (!st->err) st->err = conn_err_;
      st->cv.SignalAll();
    }
    streams_.clear();
    (void)conn_->Close();
    writer_cv_.Signal();
    drive_cv_.SignalAll();
  }

  Error Close() {
    Locked lock(this);
    FailLocked(ErrConnClosed);
    return {};
  }

  bool CanTakeNewRequest() {
    Locked lock(this);
    return !conn_err_ && !goaway_;
  }
  size_t ActiveStreams() {
    Locked lock(this);
    return streams_.size();
  }

  // Has the writer send what nghttp2 has queued; the connection's error
  // once it has failed.
  Error Flush() {
    Locked lock(this);
    KickLocked();
    return conn_err_;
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
    Locked lock(this);
    if (conn_err_ || goaway_) return ErrConnClosed;
    int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, st.get());
    if (id < 0) return NewError(std::string("http2: submit request: ") + nghttp2_strerror(id));
    st->id = id;
    if (!body) st->out_eof = true;
    streams_[id] = st;
    KickLocked();
    return st;
  }

  // Submits a response head (server); body: a DATA provider follows, whose
  // first bytes (and, with eof, the last) are data.
  Error SubmitResponse(const std::shared_ptr<Stream>& st, const std::vector<std::pair<std::string, std::string>>& headers,
                       bool body, std::string_view data, bool eof) {
    std::vector<nghttp2_nv> nva = MakeNV(headers);
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = &Session::ReadOut;
    Locked lock(this);
    if (st->closed) return st->err ? st->err : ErrConnClosed;
    if (body) {
      st->out.Append(data);
      st->out_eof = eof;
    }
    int rv = nghttp2_submit_response(s_, st->id, nva.data(), nva.size(), body ? &prd : nullptr);
    if (rv != 0) return NewError(std::string("http2: submit response: ") + nghttp2_strerror(rv));
    KickLocked();
    return {};
  }

  // Queues body bytes to send (eof: the last), waiting while the stream's
  // queue is full. Fails once the stream has ended.
  Error QueueOut(const std::shared_ptr<Stream>& st, std::string_view data, bool eof) {
    Locked lock(this);
    WaitLocked(st, [&] { return st->closed || st->out.size() < kMaxQueuedOut; });
    if (st->closed) return st->err ? st->err : ErrConnClosed;
    st->out.Append(data);
    if (eof) st->out_eof = true;
    if (st->out_deferred) {
      st->out_deferred = false;
      nghttp2_session_resume_data(s_, st->id);
    }
    KickLocked();
    return {};
  }

  // Waits for the stream's head; the stream's error when it ended first.
  Error WaitHead(const std::shared_ptr<Stream>& st) {
    Locked lock(this);
    WaitInLocked(st, [&] { return st->head_done || st->err; });
    return st->head_done ? Error() : st->err;
  }

  // Waits until the stream has been reset or has ended.
  void WaitReset(const std::shared_ptr<Stream>& st) {
    Locked lock(this);
    WaitLocked(st, [&] { return st->err || st->closed; });
  }

  // Reads received body bytes, returning their credit to the peer.
  io::IoResult ReadIn(const std::shared_ptr<Stream>& st, std::span<uint8_t> buf, const Context* ctx) {
    if (buf.empty()) return {};
    // A cancelled request's body fails at once, even before the context's
    // watcher has reset the stream and while data is still buffered.
    if (ctx && ctx->Err()) return {0, ctx->Err()};
    Locked lock(this);
    WaitInLocked(st, [&] { return !st->in.empty() || st->in_eof || st->err; });
    if (st->err) return {0, ctx && ctx->Err() ? ctx->Err() : st->err};
    if (st->in.empty()) return {0, io::ErrEOF};
    size_t n = st->in.Take(buf.data(), buf.size());
    ConsumeLocked(st, n);
    return {n, Error()};
  }

  // Nobody will read the rest: drop it and return its credit; reset the
  // stream when it is still open (cancel), unless it already ended. With
  // only_open, a stream whose body was read to its end is not reset.
  void Abandon(const std::shared_ptr<Stream>& st, bool reset, Error why, bool only_open = false) {
    Locked lock(this);
    if (only_open && (st->closed || (st->in_eof && st->in.empty()))) reset = false;
    st->discard = true;
    if (!st->in.empty()) {
      ConsumeLocked(st, st->in.size());
      st->in.Clear();
    }
    if (reset && !st->closed) {
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      if (!st->err) st->err = why ? why : Error(std::make_shared<StreamError>(st->id, NGHTTP2_CANCEL));
    }
    WakeLocked(st);
    KickLocked();
  }

  bool server() const { return server_; }

 private:
  // Wakes the writer when it sleeps and there is something to write. A
  // writer that is awake looks for more frames before it sleeps again.
  void KickLocked() REQUIRES(mu) {
    if (writer_idle_ && nghttp2_session_want_write(s_)) {
      writer_idle_ = false;  // woken once: later kicks before it runs need no signal
      wake_writer_ = true;
    }
  }

  // Queues a wake-up of st's waiters for when mu is released.
  void WakeLocked(const std::shared_ptr<Stream>& st) REQUIRES(mu) {
    if (st->wake_queued) return;
    st->wake_queued = true;
    wake_.push_back(st);
  }

  // Waits on st's condition variable until pred holds. Wake-ups queued in
  // this scope are delivered first: they would otherwise wait for a
  // release of mu that the wait itself does not make.
  template <class Pred>
  void WaitLocked(const std::shared_ptr<Stream>& st, Pred pred) REQUIRES(mu) {
    if (pred()) return;
    DeliverLocked();
    st->cv.Wait(mu, pred);
  }

  // Like WaitLocked, for bytes from the peer: with caller_drives, the
  // waiting thread drives the connection itself when no other thread does.
  template <class Pred>
  void WaitInLocked(const std::shared_ptr<Stream>& st, Pred pred) REQUIRES(mu) {
    while (!pred()) {
      DeliverLocked();
      if (caller_drives_ && !driving_ && !conn_err_) {
        driving_ = true;
        mu.Unlock();
        (void)Drive();
        mu.Lock();
        EndDriveLocked();
        continue;
      }
      const bool for_turn = caller_drives_ && driving_;
      if (for_turn) ++turn_waiters_;
      st->cv.Wait(mu);
      if (for_turn) --turn_waiters_;
    }
  }

  // A driver's turn is over: whoever waits may take the next one.
  void EndDriveLocked() REQUIRES(mu) {
    driving_ = false;
    drive_cv_.SignalAll();
    if (turn_waiters_ == 0) return;
    for (auto& [id, st] : streams_) WakeLocked(st);
  }

  void DeliverLocked() REQUIRES(mu) {
    for (auto& st : wake_) {
      st->wake_queued = false;
      st->cv.SignalAll();
    }
    wake_.clear();
    if (wake_writer_) writer_cv_.Signal();
    wake_writer_ = false;
    for (Task& t : start_) Go(std::move(t));
    start_.clear();
  }

  void UnlockAndWake() RELEASE(mu) {
    if (wake_.empty() && !wake_writer_ && start_.empty()) {
      mu.Unlock();
      return;
    }
    // A scope mostly wakes a stream or two: those move to the stack, so
    // wake_ keeps its storage and a wake-up costs no allocation.
    constexpr size_t kFew = 4;
    std::array<std::shared_ptr<Stream>, kFew> few;
    std::vector<std::shared_ptr<Stream>> many;
    if (wake_.size() <= kFew) {
      std::move(wake_.begin(), wake_.end(), few.begin());
      wake_.clear();
    } else {
      many.swap(wake_);
    }
    const std::span<std::shared_ptr<Stream>> wake = many.empty() ? std::span(few) : std::span(many);
    for (auto& st : wake) {
      if (st) st->wake_queued = false;
    }
    const bool writer = wake_writer_;
    wake_writer_ = false;
    std::vector<Task> start;
    start.swap(start_);
    mu.Unlock();
    for (auto& st : wake) {
      if (st) st->cv.SignalAll();
    }
    if (writer) writer_cv_.Signal();
    for (Task& t : start) Go(std::move(t));
  }

  // Appends the frames nghttp2 has ready to buf, up to about kMaxBatch.
  Error DrainLocked(std::string& buf) REQUIRES(mu) {
    while (buf.size() < kMaxBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      if (n < 0) return NewError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return {};
  }

  void ConsumeLocked(const std::shared_ptr<Stream>& st, size_t n) REQUIRES(mu) {
    if (n == 0) return;
    if (st->closed || nghttp2_session_consume(s_, st->id, n) != 0) nghttp2_session_consume_connection(s_, n);
    KickLocked();  // credit may be due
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
      // New requests fail from now on; the streams it ends are closed one by
      // one, each waking its own waiters.
      self->goaway_ = true;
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
        if (self->server_ && self->on_request) {
          if (Task t = self->on_request(st)) self->start_.push_back(std::move(t));
        }
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      st->in_eof = true;
    }
    self->WakeLocked(st);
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
    self->WakeLocked(st);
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
    self->WakeLocked(st);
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
    const bool was_full = st->out.size() >= kMaxQueuedOut;
    size_t n = st->out.Take(buf, length);
    if (st->out.empty() && st->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (was_full) st->cv.SignalAll();  // a producer may wait for room
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<net::Conn> conn_;
  const bool server_;
  // No reader or writer task: the threads that wait for bytes in drive the
  // connection, one at a time (driving_), and ReadOnce does.
  const bool caller_drives_;
  bool driving_ GUARDED_BY(mu) = false;
  int turn_waiters_ GUARDED_BY(mu) = 0;  // waiting for bytes while another thread drives
  CondVar drive_cv_;                     // a driver's turn has ended
  nghttp2_session* s_ GUARDED_BY(mu) = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu);
  Error conn_err_ GUARDED_BY(mu);
  bool goaway_ GUARDED_BY(mu) = false;
  // The writer sleeps on writer_cv_ with writer_idle_ set.
  CondVar writer_cv_;
  bool writer_idle_ GUARDED_BY(mu) = false;
  // Delivered when mu is released: the streams whose waiters to wake,
  // whether to wake the writer, and the handler tasks to start.
  std::vector<std::shared_ptr<Stream>> wake_ GUARDED_BY(mu);
  bool wake_writer_ GUARDED_BY(mu) = false;
  std::vector<Task> start_ GUARDED_BY(mu);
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
    s_->Abandon(st_, true, Error(), /*only_open=*/true);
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

class Pending final : public PendingResponse {
 public:
  Pending(std::shared_ptr<Session> s, std::shared_ptr<Stream> st, Context ctx, std::function<bool()> stop_watch,
          std::shared_ptr<http::Body> req_body)
      : s_(std::move(s)),
        st_(std::move(st)),
        ctx_(std::move(ctx)),
        stop_watch_(std::move(stop_watch)),
        req_body_(std::move(req_body)) {}
  ~Pending() override {
    if (awaited_) return;
    if (stop_watch_()) Reset(Error());
  }

  Result<http::Response> Await() override {
    awaited_ = true;
    if (Error e = ctx_.Err()) {
      // Cancelled before its answer was waited for: the stream is reset
      // here, or by the context's watcher when that has started.
      if (stop_watch_()) {
        Reset(e);
      } else {
        s_->WaitReset(st_);
      }
      return e;
    }
    if (Error failed = s_->WaitHead(st_)) {
      stop_watch_();
      if (Error e = ctx_.Err()) return e;
      return failed;
    }
    http::Response resp;
    resp.status_code = st_->status;
    resp.status = std::to_string(st_->status) + " " + http::StatusText(st_->status);
    resp.proto = "HTTP/2.0";
    resp.proto_major = 2;
    resp.proto_minor = 0;
    resp.header = st_->header;
    std::string cl = resp.header.Get("Content-Length");
    resp.content_length = cl.empty() ? -1 : std::atoll(cl.c_str());
    resp.body = std::make_unique<ClientBody>(s_, st_, ctx_, stop_watch_);
    return resp;
  }

 private:
  // What the context's watcher does: resets the stream and stops the
  // request body's task.
  void Reset(Error why) {
    s_->Abandon(st_, true, why);
    if (req_body_) (void)req_body_->Close();
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<Stream> st_;
  Context ctx_;
  std::function<bool()> stop_watch_;
  std::shared_ptr<http::Body> req_body_;
  bool awaited_ = false;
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

  // Starts the writer and the reader, unless the caller drives the
  // connection.
  void Start(bool caller_drives) {
    caller_drives_ = caller_drives;
    if (caller_drives) return;
    tasks_->Add();
    Go([s = s_, t = tasks_] {
      s->WriteLoop();
      tls::ReleaseThreadState();  // the connection may be TLS
      t->Done();
    });
    tasks_->Add();
    Go([s = s_, t = tasks_] {
      s->ReadLoop();
      tls::ReleaseThreadState();
      t->Done();
    });
  }

  bool ReadOnce() override { return caller_drives_ && s_->DriveOnce(); }

  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req) override {
    Result<std::unique_ptr<PendingResponse>> p = Send(ctx, req);
    if (!p) return p.error();
    return (*p)->Await();
  }

  Result<std::unique_ptr<PendingResponse>> Send(const Context& ctx, http::Request& req) override {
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
    // Cancelling the context resets just this stream.
    std::function<bool()> stop = AfterFunc(ctx, [s = s_, stream, ctx, req_body] {
      s->Abandon(stream, true, ctx.Err());
      if (req_body) (void)req_body->Close();  // unblocks its reader task
      tls::ReleaseThreadState();
    });
    return std::unique_ptr<PendingResponse>(
        std::make_unique<Pending>(s_, std::move(stream), ctx, std::move(stop), std::move(req_body)));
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
  bool caller_drives_ = false;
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
  // Sends the head when it has not gone yet, with the pending bytes, and
  // queues the pending bytes otherwise (final: the body ends with them).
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
      // The first body bytes go with the head: an answer written whole is
      // one call into the session.
      err_ = s_->SubmitResponse(st_, hv, body, pending_, final);
      pending_.clear();
      return err_;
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

Result<std::unique_ptr<ClientConn>> ClientConn::New(std::unique_ptr<net::Conn> conn, ClientOptions opts) {
  auto s = std::make_shared<Session>(std::move(conn), false, opts.caller_drives);
  if (Error err = s->Init()) return err;
  if (Error err = s->WritePending()) return err;
  auto c = std::make_unique<ClientConnImpl>(s);
  c->Start(opts.caller_drives);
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
  s->on_request = [this, weak, tasks](std::shared_ptr<Stream> stream) -> Task {
    std::shared_ptr<Session> sess = weak.lock();
    if (!sess) return nullptr;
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
    return [this, sess, stream, tasks, reqp = std::move(req), bad_path] {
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
    };
  };
  if (!s->WritePending()) {
    tasks->Add();
    Go([s, tasks] {
      s->WriteLoop();
      tls::ReleaseThreadState();
      tasks->Done();
    });
  }
  s->ReadLoop();  // ends at once when the first write failed
  {
    MutexLock lock(st_->mu);
    st_->sessions.erase(s);
  }
}

}  // namespace vd::platform::http2
