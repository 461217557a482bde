// The session's frame pump, its streams' waits and wake-ups, and nghttp2's
// callbacks (see session.h).
#include "platform/http2/session.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/http2/http2.h"

namespace vd::platform::http2 {

// The error given when a session ends with nothing more specific to report: an EOF from the peer,
// a local Close, or nghttp2 wanting neither to read nor to write. Server sessions report it too.
const Error ErrConnClosed = NewError("http2: client connection lost");

// With id 5 and code NGHTTP2_CANCEL this reads "stream error: stream ID 5; CANCEL".
std::string StreamError::Message() const {
  return "stream error: stream ID " + std::to_string(id_) + "; " + nghttp2_http2_strerror(code_);
}

namespace internal {
namespace {

// A view, not a copy: the string must stay alive and unchanged until the write using it returns.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Matches the canonical spelling exactly, so keys must be tested before they are lowercased:
// "Connection" matches, "connection" does not.
bool ConnectionSpecific(const std::string& key) {
  return key == "Connection" || key == "Keep-Alive" || key == "Proxy-Connection" || key == "Transfer-Encoding" ||
         key == "Upgrade" || key == "Host" || key == "Te";
}

// Counted before the task is started, never inside it; otherwise Wait could see zero while a task
// is still on its way.
void TaskCount::Add() {
  MutexLock lock(mu);
  ++n;
}

void TaskCount::Done() {
  MutexLock lock(mu);
  if (--n == 0) cv.SignalAll();
}

void TaskCount::Wait() {
  MutexLock lock(mu);
  cv.Wait(mu, [&] { return n == 0; });
}

Session::Session(std::unique_ptr<net::Conn> conn, bool server, bool caller_drives)
    : conn_(std::move(conn)), server_(server), caller_drives_(caller_drives) {}

Session::~Session() {
  if (s_) nghttp2_session_del(s_);
}

// Must succeed before any other method uses s_. It only queues the SETTINGS and the window change
// inside nghttp2; WritePending or WriteLoop puts them on the wire.
Error Session::Init() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Credit goes back to the peer only through the explicit consume calls. A body nobody reads
  // therefore stalls its sender at the window instead of piling up in st->in.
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
  // Stream 0 is the connection as a whole. The SETTINGS entry above sizes the windows of streams
  // alone, so the shared one has to be raised separately.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  return {};
}

// Drains and writes in turns until nghttp2 has nothing left. A batch is written after mu is
// released, so two writers at once could put frames on the wire out of order; ServeConn starts
// WriteLoop only after this has returned.
Error Session::WritePending() {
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

// Takes one turn at driving the connection, first waiting out whoever holds the turn. False means
// that the connection has failed or ended.
bool Session::DriveOnce() {
  {
    Locked lock(this);
    while (driving_ && !conn_err_) {
      // The wait below releases mu without passing through UnlockAndWake, so wake-ups queued so
      // far must be delivered now or their streams would sleep on.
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

void Session::WriteLoop() {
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
        // Neither direction is wanted once the session is over, for example after a GOAWAY with no
        // streams left. Failing here also closes the connection, which ends a blocked reader.
        if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
          FailLocked(ErrConnClosed);
          return;
        }
        // Set under mu before the wait, so a KickLocked that comes later sees a parked writer and
        // signals it. The wait needs no predicate: after any wake-up the loop drains again and
        // parks again if there was nothing.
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

// Blocks in Read without mu, so handlers and the writer go on meanwhile. The bytes are then parsed
// under mu, and the On... callbacks run inside that call.
bool Session::ReadOnce() {
  uint8_t buf[kReadBuf];
  net::IoResult r = conn_->Read(buf);
  Locked lock(this);
  // The session may have failed while the read was blocked; its streams are already ended, so the
  // bytes are dropped.
  if (conn_err_) return false;
  Error end;
  // A read may bring bytes together with an error. The bytes are parsed first, so an answer that
  // arrives just before the EOF is not lost.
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

// Writes first, because the peer may be waiting for the very request whose answer is to be read.
// The second write sends what the read gave rise to, such as acks and window updates.
bool Session::Drive() {
  if (WritePending()) return false;
  bool more = ReadOnce();
  (void)WritePending();
  return more;
}

void Session::ReadLoop() {
  while (ReadOnce()) {
  }
}

// Can be called repeatedly: the first error stays, and a stream that already has its own error
// keeps it. Waiters are signalled directly, not through wake_.
void Session::FailLocked(Error err) {
  if (!conn_err_) conn_err_ = err ? err : ErrConnClosed;
  for (auto& [id, st] : streams_) {
    st->closed = true;
    if (!st->err) st->err = conn_err_;
    st->cv.SignalAll();
  }
  // Tasks holding a Stream keep it alive past this. nghttp2 still has raw pointers for ReadOut,
  // but nothing drains the session once conn_err_ is set.
  streams_.clear();
  (void)conn_->Close();
  writer_cv_.Signal();
  drive_cv_.SignalAll();
}

Error Session::Close() {
  Locked lock(this);
  FailLocked(ErrConnClosed);
  return {};
}

bool Session::CanTakeNewRequest() {
  Locked lock(this);
  return !conn_err_ && !goaway_;
}
// Takes mu, so it must be called without it. IdleBoundConn asks from inside conn_->Read, which
// works because ReadOnce holds no lock there.
size_t Session::ActiveStreams() {
  Locked lock(this);
  return streams_.size();
}

// Wakes the writer and returns without waiting for the bytes to reach the wire; the error is that
// of the connection so far.
Error Session::Flush() {
  Locked lock(this);
  KickLocked();
  return conn_err_;
}

// ---- streams ----

Result<std::shared_ptr<Stream>> Session::SubmitRequest(const Headers& headers, bool body) {
  auto st = std::make_shared<Stream>();
  std::vector<nghttp2_nv> nva = MakeNV(headers);
  nghttp2_data_provider prd{};
  // ReadOut gets this raw pointer back. The entry in streams_ keeps the Stream alive until
  // OnStreamClose or FailLocked removes it.
  prd.source.ptr = st.get();
  prd.read_callback = &Session::ReadOut;
  Locked lock(this);
  if (conn_err_ || goaway_) return ErrConnClosed;
  int32_t id = nghttp2_submit_request(s_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, st.get());
  if (id < 0) return NewError(std::string("http2: submit request: ") + nghttp2_strerror(id));
  st->id = id;
  if (!body) st->out_eof = true;
  // Entered before mu is released, so that the answer's callbacks find the stream by its id.
  streams_[id] = st;
  KickLocked();
  return st;
}

// With body false no data provider is given, so nghttp2 ends the stream with the head itself and
// data is ignored. With body true the first bytes are queued before the submit, ready for
// ReadOut's first call.
Error Session::SubmitResponse(const std::shared_ptr<Stream>& st, const Headers& headers, bool body,
                              std::string_view data, bool eof) {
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

Error Session::QueueOut(const std::shared_ptr<Stream>& st, std::string_view data, bool eof) {
  Locked lock(this);
  // Back-pressure on the producer. The limit is tested before the append, so one large piece still
  // goes in whole and may take the queue past kMaxQueuedOut.
  WaitLocked(st, [&] { return st->closed || st->out.size() < kMaxQueuedOut; });
  if (st->closed) return st->err ? st->err : ErrConnClosed;
  st->out.Append(data);
  if (eof) st->out_eof = true;
  // After ReadOut has answered DEFERRED, nghttp2 does not ask for this stream's data again until
  // it is resumed.
  if (st->out_deferred) {
    st->out_deferred = false;
    nghttp2_session_resume_data(s_, st->id);
  }
  KickLocked();
  return {};
}

Error Session::WaitHead(const std::shared_ptr<Stream>& st) {
  Locked lock(this);
  WaitInLocked(st, [&] { return st->head_done || st->err; });
  // A head that has arrived wins over a later error; the error then shows when the body is read.
  return st->head_done ? Error() : st->err;
}

void Session::WaitReset(const std::shared_ptr<Stream>& st) {
  Locked lock(this);
  WaitLocked(st, [&] { return st->err || st->closed; });
}

io::IoResult Session::ReadIn(const std::shared_ptr<Stream>& st, std::span<uint8_t> buf, const Context* ctx) {
  if (buf.empty()) return {};
  // A cancelled request's body fails at once, even before the context's
  // watcher has reset the stream and while data is still buffered.
  if (ctx && ctx->Err()) return {0, ctx->Err()};
  Locked lock(this);
  WaitInLocked(st, [&] { return !st->in.empty() || st->in_eof || st->err; });
  // An error outranks bytes still buffered. Past this line an empty buffer can only mean the end
  // of the body.
  if (st->err) return {0, ctx && ctx->Err() ? ctx->Err() : st->err};
  if (st->in.empty()) return {0, io::ErrEOF};
  size_t n = st->in.Take(buf.data(), buf.size());
  ConsumeLocked(st, n);
  return {n, Error()};
}

// Gives up the unread body. Bytes already buffered are credited back and dropped, and discard
// makes OnDataChunk do the same with later ones; otherwise they would hold on to the connection
// window shared with other streams.
void Session::Abandon(const std::shared_ptr<Stream>& st, bool reset, Error why, bool only_open) {
  Locked lock(this);
  // A stream already closed, or whose body has fully arrived and been read, has nothing left to
  // cancel.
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

// ---- wake-ups, waits and frames out, under mu ----

void Session::KickLocked() {
  // writer_idle_ is raised by WriteLoop alone, so a writer that is busy, or absent, gets no
  // signal; a busy one drains again before it parks.
  if (writer_idle_ && nghttp2_session_want_write(s_)) {
    writer_idle_ = false;  // woken once: later kicks before it runs need no signal
    wake_writer_ = true;
  }
}

// Queues the signal for when mu is released. Three DATA chunks for one stream in a single read
// make one entry and one SignalAll.
void Session::WakeLocked(const std::shared_ptr<Stream>& st) {
  if (st->wake_queued) return;
  st->wake_queued = true;
  wake_.push_back(st);
}

template <class Pred>
void Session::WaitLocked(const std::shared_ptr<Stream>& st, Pred pred) {
  if (pred()) return;
  DeliverLocked();
  st->cv.Wait(mu, pred);
}

// Waits for something that only reading can bring. When callers drive the session and nobody has
// the turn, the waiter takes it and pumps the connection itself, testing pred after each round.
template <class Pred>
void Session::WaitInLocked(const std::shared_ptr<Stream>& st, Pred pred) {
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
    // Such a waiter needs waking for the free turn as well as for its stream; the count tells
    // EndDriveLocked that someone may want it.
    const bool for_turn = caller_drives_ && driving_;
    if (for_turn) ++turn_waiters_;
    st->cv.Wait(mu);
    if (for_turn) --turn_waiters_;
  }
}

void Session::EndDriveLocked() {
  driving_ = false;
  drive_cv_.SignalAll();
  if (turn_waiters_ == 0) return;
  // The next driver may be waiting on any stream, so all are woken. Without this the remaining
  // waiters could sleep with nobody reading.
  for (auto& [id, st] : streams_) WakeLocked(st);
}

void Session::DeliverLocked() {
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

// Signals after the unlock, so woken tasks do not run straight into a held mu. The moved
// references keep the streams alive meanwhile.
void Session::UnlockAndWake() {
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
  // Cleared while mu is still held, so an event right after the unlock queues the stream afresh.
  // With three streams the fourth slot of few is null, hence the test.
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

Error Session::DrainLocked(std::string& buf) {
  // Tested before each frame, so buf can pass kMaxBatch by the last one taken. The bytes are
  // copied because nghttp2's pointer holds only until the next call.
  while (buf.size() < kMaxBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(s_, &data);
    if (n < 0) return NewError(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    buf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return {};
}

void Session::ConsumeLocked(const std::shared_ptr<Stream>& st, size_t n) {
  if (n == 0) return;
  // A closed stream has no window left to credit, but its bytes still count against the
  // connection's.
  if (st->closed || nghttp2_session_consume(s_, st->id, n) != 0) nghttp2_session_consume_connection(s_, n);
  KickLocked();  // credit may be due
}

// The entries point into headers, which must outlive the submit call.
std::vector<nghttp2_nv> Session::MakeNV(const Headers& headers) {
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

std::shared_ptr<Stream> Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
  // Client streams are entered by SubmitRequest instead. Trailers come under another category and
  // so do not replace the stream.
  if (self->server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    self->streams_[st->id] = st;
  }
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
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
      // This result makes nghttp2 reset the one stream and leaves the connection up.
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

int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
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
    // After a 103, for example, its headers are cleared and head_done stays false, so WaitHead
    // goes on waiting for the final status.
    if (!self->server_ && st->status >= 100 && st->status < 200) {
      st->status = 0;  // an interim answer; the final head follows
      st->header.clear();
    } else {
      st->head_done = true;
      // Runs under mu, so the hook must not call session methods that lock. The task it returns is
      // started later, when the wake-ups are delivered.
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

int Session::OnDataChunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
  std::shared_ptr<Stream> st = self->Find(stream_id);
  // Nobody will read these bytes, so both windows are credited at once.
  if (!st || st->discard) {
    nghttp2_session_consume_connection(s, len);
    if (st) nghttp2_session_consume_stream(s, stream_id, len);
    return 0;
  }
  st->in.Append(std::string_view(reinterpret_cast<const char*>(data), len));
  self->WakeLocked(st);
  return 0;
}

int Session::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
  std::shared_ptr<Stream> st = self->Find(stream_id);
  if (!st) return 0;
  st->closed = true;
  if (code != NGHTTP2_NO_ERROR && !st->err) st->err = Error(std::make_shared<StreamError>(stream_id, code));
  // A close before END_STREAM is an error even with code NO_ERROR, so a body cut short is not
  // taken for a complete one.
  if (!st->in_eof && !st->err) st->err = Error(std::make_shared<StreamError>(stream_id, code));
  self->streams_.erase(stream_id);
  self->WakeLocked(st);
  return 0;
}

ssize_t Session::ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* ud) {
  auto* self = static_cast<Session*>(ud);
  self->mu.AssertHeld();  // nghttp2 calls back from inside mem_recv or mem_send
  auto* st = static_cast<Stream*>(source->ptr);
  // Nothing to send yet, but more may follow: QueueOut resumes the stream.
  if (st->out.empty() && !st->out_eof) {
    st->out_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const bool was_full = st->out.size() >= kMaxQueuedOut;
  size_t n = st->out.Take(buf, length);
  // The end goes with the last bytes. If the queue was already empty, n is 0 and an empty DATA
  // frame carries it.
  if (st->out.empty() && st->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  if (was_full) st->cv.SignalAll();  // a producer may wait for room
  return static_cast<ssize_t>(n);
}

}  // namespace internal
}  // namespace vd::platform::http2
