// Test tools of the web server's tests: a strict fake of the local API behind
// a real local API client, requests made the way the HTTP server makes them,
// and a node's status and whois records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/local/local.h"
#include "client/web/internal.h"
#include "client/web/web.h"
#include "ipn/apitype/apitype.h"
#include "ipn/ipnstate/ipnstate.h"
#include "platform/context/context.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/net/prefix.h"
#include "platform/sync/mutex.h"
#include "vdtest/wait/wait_until.h"

namespace vd::web::webtest {

using platform::net::MustParseAddr;

// One answer of the fake local API.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// A body the test writes to while the client reads it (the notification
// stream); Close, or the end of the request, ends it.
class PipeBody final : public http::Body {
 public:
  void Push(std::string s) {
    std::lock_guard lock(mu_);
    data_ += s;
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  platform::io::IoResult Read(std::span<uint8_t> p) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || ended_; });
    if (data_.empty()) return {0, platform::io::ErrEOF};
    size_t n = std::min(p.size(), data_.size());
    std::memcpy(p.data(), data_.data(), n);
    data_.erase(0, n);
    return {n, {}};
  }
  Error Close() override {
    End();
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false;
};

// The strict fake: every route a test expects is given an answer; any other
// request fails the test and is answered 500.
class FakeLocalAPI {
 public:
  using Route = std::function<Answer(const http::Request& req, const std::string& body)>;

  FakeLocalAPI() {
    client = std::make_shared<local::Client>();
    client->Transport = [this](const Context& ctx, http::Request& req) { return RoundTrip(ctx, req); };
  }

  // key: "METHOD /localapi/v0/path" (query included when the route has one).
  void On(const std::string& key, Route r) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    routes_[key] = std::move(r);
  }
  void OnJSON(const std::string& key, std::string body, int status = 200) {
    On(key, [body, status](const http::Request&, const std::string&) { return Answer{status, body}; });
  }
  // Counters are accepted and noted.
  void AcceptCounters() {
    On("POST /localapi/v0/upload-client-metrics", [this](const http::Request&, const std::string& body) {
      platform::MutexLock lock(mu_);
      counters_.push_back(body);
      return Answer{200, ""};
    });
  }
  // The watch-ipn-bus stream the next watch gets.
  std::shared_ptr<PipeBody> bus = std::make_shared<PipeBody>();

  std::vector<std::string> Calls() const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return calls_;
  }
  int Count(const std::string& key) const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == key;
    return n;
  }
  std::string Body(const std::string& key) const EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    auto it = bodies_.find(key);
    return it == bodies_.end() ? "" : it->second;
  }
  // The counter names reported so far, in order.
  std::vector<std::string> Counters() const EXCLUDES(mu_);

  std::shared_ptr<local::Client> client;

  // Waits for calls other threads are making (the server's start-up
  // counter, the login task) to return, so that the fake may go.
  ~FakeLocalAPI() {
    EXPECT_TRUE(vdtest::WaitUntil([&] { return in_flight_.load() == 0; }));
  }

 private:
  std::atomic<int> in_flight_{0};
  Result<http::Response> RoundTrip(const Context& ctx, http::Request& req) EXCLUDES(mu_) {
    in_flight_++;
    struct done {
      std::atomic<int>& n;
      ~done() { n--; }
    } on_return{in_flight_};
    std::string body;
    if (req.body) {
      auto text = http::ReadAll(*req.body);
      if (text) body = *text;
    }
    std::string key = req.method + " " + req.url.RequestURI();
    Route route;
    {
      platform::MutexLock lock(mu_);
      calls_.push_back(key);
      bodies_[key] = body;
      if (auto it = routes_.find(key); it != routes_.end()) route = it->second;
    }
    http::Response res;
    if (key.starts_with("GET /localapi/v0/watch-ipn-bus") && !route) {
      auto pipe = bus;
      platform::AfterFunc(ctx, [pipe] { pipe->End(); });
      res.status_code = 200;
      res.body = std::make_unique<PipeForward>(pipe);
      return res;
    }
    if (!route) {
      ADD_FAILURE() << "unexpected local API call " << key;
      res.status_code = 500;
      res.body = http::StringBody(R"({"error":"unexpected call"})");
      return res;
    }
    Answer a = route(req, body);
    res.status_code = a.status;
    if (!a.content_type.empty()) res.header.Set("Content-Type", a.content_type);
    res.content_length = static_cast<int64_t>(a.body.size());
    res.body = http::StringBody(std::move(a.body));
    return res;
  }

  // The watch's body: the shared pipe, which outlives each watch.
  class PipeForward final : public http::Body {
   public:
    explicit PipeForward(std::shared_ptr<PipeBody> p) : p_(std::move(p)) {}
    platform::io::IoResult Read(std::span<uint8_t> b) override { return p_->Read(b); }
    Error Close() override { return p_->Close(); }

   private:
    std::shared_ptr<PipeBody> p_;
  };

  mutable platform::Mutex mu_;
  std::map<std::string, Route> routes_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<std::string, std::string> bodies_ GUARDED_BY(mu_);
  std::vector<std::string> counters_ GUARDED_BY(mu_);
};

// A request as the HTTP server hands it to a handler.
http::Request MakeRequest(std::string method, std::string target, std::string host,
                          std::string remote = "100.64.0.2:41000", std::string body = "");

// The node this server runs on: 100.64.0.1 and fd7a:115c:a1e0::1, owned by
// user 7 unless tags are given.
ipnstate::Status SelfStatus(std::vector<std::string> tags = {});

// The caller: node 21 ("nPEER" unless given) of user 7 at 100.64.0.2.
apitype::WhoIsResponse Caller(int64_t user = 7, std::string stable = "nPEER", std::vector<std::string> tags = {});

inline constexpr std::string_view kStatusNoPeers = "GET /localapi/v0/status?peers=false";
inline constexpr std::string_view kStatus = "GET /localapi/v0/status";
inline std::string WhoIsKey(std::string_view addr = "100.64.0.2:41000") {
  return "GET /localapi/v0/whois?addr=" + http::QueryEscape(addr);
}

// A server over the fake, with a clock the test sets.
struct ServerFixture {
  explicit ServerFixture(std::string_view mode, const std::function<void(ServerOpts&)>& edit = {}) {
    api.AcceptCounters();
    ServerOpts o;
    o.Mode = std::string(mode);
    o.LocalClient = api.client;
    o.TimeNow = [this] {
      platform::MutexLock lock(mu);
      return now;
    };
    o.Logf = [this](const std::string& line) {
      platform::MutexLock lock(mu);
      logs.push_back(line);
    };
    o.NewAuthURL = [this](const Context& ctx, veldcfg::NodeID src) -> Result<veldcfg::WebClientAuthResponse> {
      if (newAuthURL) return newAuthURL(ctx, src);
      ADD_FAILURE() << "unexpected NewAuthURL";
      return platform::NewError("unexpected");
    };
    o.WaitAuthURL = [this](const Context& ctx, const std::string& id,
                           veldcfg::NodeID src) -> Result<veldcfg::WebClientAuthResponse> {
      if (waitAuthURL) return waitAuthURL(ctx, id, src);
      ADD_FAILURE() << "unexpected WaitAuthURL";
      return platform::NewError("unexpected");
    };
    if (edit) edit(o);
    auto s = NewServer(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    if (s) srv = *s;
    // The start-up counter is sent from a task of its own; waiting for it
    // keeps it out of what the test then sees.
    EXPECT_TRUE(vdtest::WaitUntil([&] {
      for (const auto& name : api.Counters()) {
        if (name.ends_with("_initialization")) return true;
      }
      return false;
    }));
  }

  http::ResponseRecorder Do(http::Request r) {
    http::ResponseRecorder w;
    srv->ServeHTTP(w, r);
    return w;
  }
  void Advance(platform::Duration d) {
    platform::MutexLock lock(mu);
    now = now.Add(d);
  }
  std::vector<std::string> Logs() {
    platform::MutexLock lock(mu);
    return logs;
  }

  FakeLocalAPI api;
  NewAuthURLFunc newAuthURL;
  WaitAuthURLFunc waitAuthURL;
  platform::Mutex mu;
  Time now GUARDED_BY(mu) = Time::FromUnix(1767225600);
  std::vector<std::string> logs GUARDED_BY(mu);
  std::shared_ptr<Server> srv;
};

}  // namespace vd::web::webtest
