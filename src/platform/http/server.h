// HTTP/1.1 server over any Listener, one thread per connection.
//
//   ServeMux mux;
//   mux.HandleFunc("/status", [](ResponseWriter& w, Request& r) { w.Write("ok"); });
//   Server srv;
//   srv.handler = mux.AsHandler();
//   srv.read_header_timeout = 10 * Second;
//   std::thread t([&] { srv.Serve(*listener); });   // returns ErrServerClosed
//   ...
//   srv.Shutdown(ctx);  // stop accepting, let requests finish
//
// Connections are kept alive between requests. A handler may stream its
// answer (Flush sends what was written, chunked when no length was set),
// answer 101 and take the connection over (Hijack), and read the request body
// as it arrives. Handlers run on the connection's thread, so they may block.
// A request with a transfer coding other than chunked alone is answered 501
// and ends its connection, as does a body whose chunk line or trailer is over
// the header limit (the body's Read then fails with
// "http: chunk line or trailer too large").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/net/conn.h"
#include "platform/time/time.h"

namespace vd::platform::http {

// Serve after Shutdown or Close: "http: Server closed".
extern const Error ErrServerClosed;
// A ResponseWriter used after Hijack: "http: connection has been hijacked".
extern const Error ErrHijacked;
// Hijack on a writer that cannot: "http: hijack not supported".
extern const Error ErrNotSupported;
// The error a handler carries (or wraps) when it abandons its reply:
// "net/http: abort Handler". Error replies are not written for it.
extern const Error ErrAbortHandler;

// A connection taken over from the server, with the bytes the server had
// already read from it past the request (the peer's first bytes of whatever
// comes next).
struct Hijacked {
  std::unique_ptr<net::Conn> conn;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after the head was sent have no effect.
  virtual http::Header& Header() = 0;
  // Sends the status (once; later calls are ignored). 1xx codes are sent at
  // once and may be followed by another status; 101 is followed by Hijack.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 first when no status was written).
  virtual io::IoResult Write(std::span<const uint8_t> data) = 0;
  io::IoResult Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Sends everything written so far.
  virtual Error Flush() = 0;
  // Whether Flush sends a partial reply on its way; false for a writer that
  // sends its reply only whole (a recorder), which a streaming route refuses.
  virtual bool CanFlush() const { return true; }
  // Takes the connection over; the server forgets it. Whatever was written
  // is flushed first.
  virtual Result<Hijacked> Hijack() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Replies with the text and code, as plain text ("text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff").
void ErrorReply(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

class Server {
 public:
  Server();
  ~Server();  // closes, and waits for every connection's thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before Serve.
  Handler handler;
  // Time allowed to read a request's head; zero: read_timeout, then none.
  Duration read_header_timeout;
  // Time allowed to read a whole request, head and body.
  Duration read_timeout;
  // Time allowed from the end of the request head to the end of the answer.
  Duration write_timeout;
  // How long a kept-alive connection waits for the next request; zero:
  // read_timeout, then none.
  Duration idle_timeout;
  // The limit of a request's head, and of each chunk line and trailer of a
  // chunked body.
  size_t max_header_bytes = 1 << 20;
  // Connections served at once (Serve); zero: a quarter of the process's
  // descriptor limit, at most 512. At the limit, a new connection takes the
  // place of the one idle longest (waiting for a request, or for its first),
  // which is closed; when none is idle, the new one is answered 503 and
  // closed. Reaching the limit is logged once, and again only after the
  // connections have fallen to half of it.
  size_t max_conns = 0;
  // Connections served at once from one caller (the remote address without
  // its port, the whole address for other transports, or whom ServeConn is
  // told); zero: no limit of its own. At it, the caller's new connection takes the place of its own
  // connection idle longest, or is answered 503 and closed when none is.
  size_t max_conns_per_caller = 0;
  // When set, a connection whose first bytes are the HTTP/2 preface (HTTP/2
  // over plain TCP, by prior knowledge) is handed to it on the connection's
  // thread, as a view that replays those bytes, with the connection's
  // handler. The preface must come within the first request's head time;
  // the connection then counts as busy (never closed for a newcomer) until
  // the call returns, and Close closes it. The view must not be used after
  // the call returns; the server closes the connection then.
  std::function<void(std::unique_ptr<net::Conn>, const Handler&)> serve_h2c;
  // Receives the server's error lines (default: standard error).
  std::function<void(const std::string&)> error_log;

  // Accepts connections on l until Shutdown or Close (then ErrServerClosed)
  // or a failure of Accept. l must outlive the call; Shutdown and Close
  // close it.
  Error Serve(net::Listener& l);
  // Serves one connection already accepted (for example over a pipe, or
  // handed over by a listener of someone else), on the calling thread, until
  // it closes; with h as its handler in place of `handler` when h is set.
  // The connection counts against the limits as one from Serve does, as
  // coming from caller (empty: its remote address without the port); when
  // it is refused the call writes the 503 (within a second) and returns.
  // Every call returns before the server's destruction does.
  void ServeConn(std::unique_ptr<net::Conn> conn, Handler h = nullptr, std::string caller = {});

  // Graceful stop: closes the listeners and idle connections, then waits for
  // active connections to finish their request (answers then carry
  // "Connection: close") and closes them. Returns once none is left, or
  // ctx's error when ctx ends first (the remaining connections go on; Close
  // ends them). Hijacked connections are not tracked.
  Error Shutdown(const Context& ctx);
  // Immediate stop: closes the listeners and every connection.
  Error Close();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The bounds of a server that other hosts reach (peers, hosts on the LAN),
// the same as the sidecar's own API has: the first request's head within
// 10 s of the connection (and each head within 10 s of its first byte), a
// kept-alive connection idle at most 60 s, heads of at most 64 KiB, at most
// 256 connections at once and 16 of them from one caller. A whole request
// and its answer have no time bound, so long transfers go on.
inline constexpr Duration kExposedHeaderTimeout = 10 * Second;
inline constexpr Duration kExposedIdleTimeout = 60 * Second;
inline constexpr size_t kExposedMaxHeaderBytes = 64 << 10;
inline constexpr size_t kExposedMaxConns = 256;
inline constexpr size_t kExposedMaxConnsPerCaller = 16;
// Sets those bounds on s.
void SetExposedBounds(Server& s);

}  // namespace vd::platform::http
