// The HTTP/2 session over nghttp2 that the client and the server share
// (internal to this package).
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
//
// Threads: the methods without the Locked suffix take mu themselves and may
// be called from any thread that does not hold it; the *Locked ones run
// with mu held.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/header.h"
#include "platform/http2/byte_queue.h"
#include "platform/io/io.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"

namespace vd::platform::http2::internal {

constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 4 << 20;
constexpr size_t kMaxQueuedOut = 256 << 10;  // body bytes queued per stream before the producer waits
constexpr size_t kMaxBatch = 64 << 10;       // frame bytes the writer gathers for one write
constexpr size_t kReadBuf = 16 << 10;

// Header fields left out of the heads sent: those of an HTTP/1 connection
// rather than of its message, which HTTP/2 does not carry, and Host, which
// :authority replaces.
bool ConnectionSpecific(const std::string& key);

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
  using Headers = std::vector<std::pair<std::string, std::string>>;

  Session(std::unique_ptr<net::Conn> conn, bool server, bool caller_drives = false);
  ~Session();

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

  // Makes the nghttp2 session and queues the settings (after the preface,
  // on the client); they go out with the first WritePending.
  Error Init() EXCLUDES(mu);

  // Writes what nghttp2 has ready on the calling thread, batch by batch,
  // until nothing is left; the connection's error once it has failed. Only
  // one thread writes at a time: the start (the preface and settings,
  // before any task runs, so that a connection that cannot take them fails
  // its start), then the writer task, or the driver with caller_drives.
  Error WritePending() EXCLUDES(mu);

  // With caller_drives, the calling thread's turn at the connection: waits
  // until no other thread drives it, then writes what is pending, reads
  // once and writes what that called for. False once the connection has
  // ended.
  bool DriveOnce() EXCLUDES(mu);

  // The connection's one writer: sleeps until there are frames, writes them
  // in batches, and ends with the connection (or, once the session wants
  // neither to read nor to write, ends the connection).
  void WriteLoop() EXCLUDES(mu);

  // Reads from the connection once and feeds what came. False once the
  // connection has ended (every stream has then failed).
  bool ReadOnce() EXCLUDES(mu);

  // One turn of the driver (driving_ is set).
  bool Drive() EXCLUDES(mu);

  // Reads frames until the connection ends; then every stream has failed.
  void ReadLoop() EXCLUDES(mu);

  // Marks the connection dead and fails every open stream. Holds mu.
  void FailLocked(Error err) REQUIRES(mu);

  Error Close() EXCLUDES(mu);

  bool CanTakeNewRequest() EXCLUDES(mu);
  size_t ActiveStreams() EXCLUDES(mu);

  // Has the writer send what nghttp2 has queued; the connection's error
  // once it has failed.
  Error Flush() EXCLUDES(mu);

  // ---- streams ----

  // Submits a request (client); returns the stream or an error. body says
  // whether a body follows.
  Result<std::shared_ptr<Stream>> SubmitRequest(const Headers& headers, bool body) EXCLUDES(mu);

  // Submits a response head (server); body: a DATA provider follows, whose
  // first bytes (and, with eof, the last) are data.
  Error SubmitResponse(const std::shared_ptr<Stream>& st, const Headers& headers, bool body, std::string_view data,
                       bool eof) EXCLUDES(mu);

  // Queues body bytes to send (eof: the last), waiting while the stream's
  // queue is full. Fails once the stream has ended.
  Error QueueOut(const std::shared_ptr<Stream>& st, std::string_view data, bool eof) EXCLUDES(mu);

  // Waits for the stream's head; the stream's error when it ended first.
  Error WaitHead(const std::shared_ptr<Stream>& st) EXCLUDES(mu);

  // Waits until the stream has been reset or has ended.
  void WaitReset(const std::shared_ptr<Stream>& st) EXCLUDES(mu);

  // Reads received body bytes, returning their credit to the peer.
  io::IoResult ReadIn(const std::shared_ptr<Stream>& st, std::span<uint8_t> buf, const Context* ctx) EXCLUDES(mu);

  // Nobody will read the rest: drop it and return its credit; reset the
  // stream when it is still open (cancel), unless it already ended. With
  // only_open, a stream whose body was read to its end is not reset.
  void Abandon(const std::shared_ptr<Stream>& st, bool reset, Error why, bool only_open = false) EXCLUDES(mu);

 private:
  // Wakes the writer when it sleeps and there is something to write. A
  // writer that is awake looks for more frames before it sleeps again.
  void KickLocked() REQUIRES(mu);

  // Queues a wake-up of st's waiters for when mu is released.
  void WakeLocked(const std::shared_ptr<Stream>& st) REQUIRES(mu);

  // Waits on st's condition variable until pred holds. Wake-ups queued in
  // this scope are delivered first: they would otherwise wait for a
  // release of mu that the wait itself does not make.
  template <class Pred>
  void WaitLocked(const std::shared_ptr<Stream>& st, Pred pred) REQUIRES(mu);

  // Like WaitLocked, for bytes from the peer: with caller_drives, the
  // waiting thread drives the connection itself when no other thread does.
  template <class Pred>
  void WaitInLocked(const std::shared_ptr<Stream>& st, Pred pred) REQUIRES(mu);

  // A driver's turn is over: whoever waits may take the next one.
  void EndDriveLocked() REQUIRES(mu);

  void DeliverLocked() REQUIRES(mu);
  void UnlockAndWake() RELEASE(mu);

  // Appends the frames nghttp2 has ready to buf, up to about kMaxBatch.
  Error DrainLocked(std::string& buf) REQUIRES(mu);

  void ConsumeLocked(const std::shared_ptr<Stream>& st, size_t n) REQUIRES(mu);

  static std::vector<nghttp2_nv> MakeNV(const Headers& headers);

  std::shared_ptr<Stream> Find(int32_t id) REQUIRES(mu);

  // nghttp2's callbacks, with the session as their user data.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t code, void* ud);
  static ssize_t ReadOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void* ud);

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
  void Add();
  void Done();
  // Blocks until every task added is done.
  void Wait();
};

}  // namespace vd::platform::http2::internal
