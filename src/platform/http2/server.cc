// The server side: each request's handler on a task of its own, its body
// read and its answer written through the connection's session.
#include <cstdlib>
#include <set>

#include "platform/http2/http2.h"
#include "platform/http2/session.h"
#include "platform/net/forwarding_conn.h"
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

// A served connection whose reads end when the client sends nothing for
// idle while no stream is open; a quiet client with a request under way
// keeps it.
class IdleBoundConn final : public net::ForwardingConn<> {
 public:
  IdleBoundConn(std::unique_ptr<net::Conn> c, Duration idle) : ForwardingConn(std::move(c)), idle_(idle) {}
  // The session that reads through this connection, and owns it.
  void set_session(Session* s) { session_ = s; }
  net::IoResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      (void)inner().SetReadDeadline(Time::Now().Add(idle_));  // a failure shows in the read
      net::IoResult r = inner().Read(buf);
      if (r.n == 0 && r.err && r.err.Timeout() && session_->ActiveStreams() > 0) continue;
      return r;
    }
  }

 private:
  const Duration idle_;
  Session* session_ = nullptr;
};

}  // namespace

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
