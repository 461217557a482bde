// HTTP/2 over a given Conn (prior knowledge: no TLS or upgrade of its own;
// wrap the Conn in TLS first when ALPN chose "h2").
//
// ClientConn multiplexes concurrent requests over one connection. Request
// bodies are streamed as the caller's Body yields them, response bodies as
// the caller reads them: flow-control credit goes back to the peer only for
// bytes read, so a slow reader slows its stream's sender. Cancelling a
// request's context (or closing its body early) resets that stream with
// RST_STREAM; the connection and its other streams go on.
//
// Server serves the handler over one connection per ServeConn call; each
// request's handler runs on a task of its own.
//
// Each connection has one writer task (unless its caller drives it), which
// sends the frames of every stream in order and in batches: a call that makes frames (a request, body
// bytes, a Flush) returns once they are queued, and a failed write fails the
// connection's streams, whose next calls report it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/net/conn.h"

namespace vd::platform::http2 {

// A stream reset by the peer or ended by an error code: "stream error:
// stream ID 3; CANCEL". code() is the HTTP/2 error code.
class StreamError final : public ErrorNode {
 public:
  StreamError(int32_t stream_id, uint32_t code) : id_(stream_id), code_(code) {}
  std::string Message() const override;
  int32_t stream_id() const { return id_; }
  uint32_t code() const { return code_; }

 private:
  int32_t id_;
  uint32_t code_;
};

// The connection is closed or went away (GOAWAY) for new requests.
extern const Error ErrConnClosed;

struct ClientOptions {
  // The caller drives the connection on its own threads instead of a reader
  // and a writer task of the connection's: a request's wait for its answer,
  // a response body's read, and ReadOnce write what is pending and read
  // from the connection, one thread at a time (a fuzz target feeding a
  // peer's bytes on one thread). Frames made in between (a reset, credit)
  // go out with the next of these.
  bool caller_drives = false;
};

// A request sent whose answer has not been waited for (ClientConn::Send).
class PendingResponse {
 public:
  // Without Await, resets the stream.
  virtual ~PendingResponse() = default;
  // Waits for the answer's head: what RoundTrip returns. Called once.
  virtual Result<http::Response> Await() = 0;
};

class ClientConn {
 public:
  // Starts the session: sends the preface and settings, and starts the
  // connection's writer and reader on tasks. Owns conn.
  static Result<std::unique_ptr<ClientConn>> New(std::unique_ptr<net::Conn> conn, ClientOptions opts = {});
  virtual ~ClientConn() = default;

  // Sends req and waits for the response head. The response body must be
  // read to its end or closed. req.url gives :scheme, :authority (or
  // req.host) and :path. A request body is read on a task of its own; when
  // the request is cancelled or the connection closes, its Close is called
  // (possibly while a Read blocks) to stop that task.
  virtual Result<http::Response> RoundTrip(const Context& ctx, http::Request& req) = 0;
  // Sends req as RoundTrip does, without waiting for the answer: RoundTrip
  // is Send, then Await. One thread may so open several requests.
  virtual Result<std::unique_ptr<PendingResponse>> Send(const Context& ctx, http::Request& req) = 0;
  // False once the connection failed, closed or received GOAWAY.
  virtual bool CanTakeNewRequest() = 0;
  // Number of streams open now.
  virtual size_t ActiveStreams() = 0;
  // Closes the connection at once; open streams fail.
  virtual Error Close() = 0;
  // With caller_drives: writes what is pending, reads from the connection
  // once (blocking) and feeds what came. False once the connection has
  // ended, when every stream has failed; false at once without
  // caller_drives.
  virtual bool ReadOnce() = 0;
};

class Server {
 public:
  Server();
  ~Server();  // closes every connection and waits for their handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  http::Handler handler;
  // How long a connection with no stream open may go without a byte from
  // the client before it is closed; zero: no bound. Set before ServeConn.
  Duration idle_timeout;
  // Called with the server's error lines (default: standard error).
  std::function<void(const std::string&)> error_log;

  // Serves conn (the client preface first) until it closes or Close; blocks.
  void ServeConn(std::unique_ptr<net::Conn> conn);
  // Closes every connection being served.
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vd::platform::http2
