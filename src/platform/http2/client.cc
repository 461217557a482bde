// The client side: requests sent over one connection, their answers'
// bodies, and the tasks that stream request bodies out.
#include <cstdlib>
#include <set>

#include "platform/http2/http2.h"
#include "platform/http2/session.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"

namespace vd::platform::http2 {
namespace {

using internal::ConnectionSpecific;
using internal::Session;
using internal::Stream;
using internal::TaskCount;

// The body of a response, read from its stream. The context's watcher stays armed until the first
// error from Read, the end of the body included, or until Close; after that a cancelled context no
// longer touches the stream.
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
    // Cleared after the call, so a Read that reached the end followed by Close stops the watcher
    // once.
    if (stop_watch_) stop_watch_();
    stop_watch_ = nullptr;
  }
  std::shared_ptr<Session> s_;
  std::shared_ptr<Stream> st_;
  Context ctx_;
  std::function<bool()> stop_watch_;
  bool closed_ = false;
};

// A request already submitted whose answer has not been taken. If it is dropped before Await, the
// destructor resets the stream, unless the watcher has already started and does so itself. Once
// Await has run, the cleanup belongs to its error paths or to the ClientBody it returns.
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
      // Cancelling resets the stream, which can itself be why the wait failed, so the context's
      // error is preferred.
      if (Error e = ctx_.Err()) return e;
      return failed;
    }
    http::Response resp;
    resp.status_code = st_->status;
    // HTTP/2 carries no reason phrase, so the text is rebuilt from the code: 404 gives "404 Not
    // Found".
    resp.status = std::to_string(st_->status) + " " + http::StatusText(st_->status);
    resp.proto = "HTTP/2.0";
    resp.proto_major = 2;
    resp.proto_minor = 0;
    resp.header = st_->header;
    std::string cl = resp.header.Get("Content-Length");
    resp.content_length = cl.empty() ? -1 : std::atoll(cl.c_str());
    // The watcher is handed on still armed, so cancelling the context also interrupts the reading
    // of the body.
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

// Runs one Session with its tasks: a writer, a reader and one for each request body being sent.
// The tasks capture shared pointers and not this object, and the destructor waits for them to
// finish.
class ClientConnImpl final : public ClientConn {
 public:
  explicit ClientConnImpl(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  // The order matters: the session closes first, then the bodies, and only then comes the wait,
  // which could otherwise hang on a task blocked in a body's Read.
  ~ClientConnImpl() override {
    (void)s_->Close();
    // Request bodies whose Read blocks are closed so their tasks end.
    std::set<std::shared_ptr<http::Body>> bodies;
    {
      // The set is copied so that Close runs without the mutex, which the finishing tasks need to
      // erase their own entries. The copies also keep the bodies alive meanwhile.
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
    // Counted before the task starts, so that a Wait in between cannot miss it.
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

  // The Pending is destroyed on return; the response's body holds its own references to the
  // session and the stream.
  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req) override {
    Result<std::unique_ptr<PendingResponse>> p = Send(ctx, req);
    if (!p) return p.error();
    return (*p)->Await();
  }

  Result<std::unique_ptr<PendingResponse>> Send(const Context& ctx, http::Request& req) override {
    if (Error e = ctx.Err()) return e;
    std::vector<std::pair<std::string, std::string>> hv;
    // HTTP/2 requires the pseudo-header fields to come before the regular ones, and field names to
    // be in lower case.
    hv.emplace_back(":method", req.method);
    hv.emplace_back(":scheme", req.url.scheme.empty() ? "https" : req.url.scheme);
    hv.emplace_back(":authority", req.host.empty() ? req.url.host : req.host);
    hv.emplace_back(":path", req.url.RequestURI());
    for (const auto& [k, values] : req.header) {
      // The caller's Content-Length is dropped because one is worked out below from the request;
      // passing both on could send two.
      if (ConnectionSpecific(k) || k == "Content-Length") continue;
      for (const std::string& v : values) hv.emplace_back(strings::Lower(k), v);
    }
    bool has_body = req.body != nullptr;
    std::shared_ptr<http::Body> req_body;
    // A content_length of 0 or less defers to the body's Len(): 0 with a Len() of 5 sends "5", and
    // a negative Len() sends no content-length.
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
      // Ownership is shared from here on by the sending task, the registry, the watcher and the
      // Pending; req.body is left empty.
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
          // A failed read resets the stream, so the server does not take a truncated body for a
          // complete one.
          if (r.err && !eof) {
            s->Abandon(stream, true, r.err);
            break;
          }
          // The last bytes and the end mark go in one call, since a Read may return data together
          // with ErrEOF. A true result from QueueOut also ends the loop.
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

}  // namespace

// Init and WritePending run on the calling thread before Start, so the first output is written
// before a writer task exists, and a failure returns with no task to stop.
Result<std::unique_ptr<ClientConn>> ClientConn::New(std::unique_ptr<net::Conn> conn, ClientOptions opts) {
  auto s = std::make_shared<Session>(std::move(conn), false, opts.caller_drives);
  if (Error err = s->Init()) return err;
  if (Error err = s->WritePending()) return err;
  auto c = std::make_unique<ClientConnImpl>(s);
  c->Start(opts.caller_drives);
  return std::unique_ptr<ClientConn>(std::move(c));
}

}  // namespace vd::platform::http2
