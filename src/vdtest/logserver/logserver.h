// LogServer: an in-process log service for tests. It takes uploads as
// POST /c/<collection>/<64 hex digits>[?copyId=<64 hex digits>], checks a
// zstd body against its "Orig-Content-Length", keeps each upload's entries
// per stream with the request's "Authorization", and answers as scripted:
// a status with an optional "Retry-After" and body, or a hang until the test
// releases it. Plain HTTP or HTTPS (TLS 1.3 only) on a free loopback port.
//
//   vdtest::LogServer logs;
//   logs.Start();
//   logs.Script({{.status = 500}, {.status = 204}});   // then 200s
//   cfg.BaseURL = logs.BaseURL();
//   ASSERT_TRUE(logs.WaitForUploads(2, 10 * Second));
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/chan/event.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "platform/tls/tls.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

class LogServer {
 public:
  struct Answer {
    int status = 200;
    std::string retry_after;  // empty: no header
    std::string body;
    bool hang = false;        // block until ReleaseHangs (or the server goes)
  };
  struct Upload {
    std::string collection;
    std::string stream;  // the private log ID's hex
    std::string copy_id;
    std::string authorization;
    std::string content_encoding;
    size_t wire_bytes = 0;       // the body as sent
    size_t original_bytes = 0;   // after decompression
    std::vector<std::string> entries;  // each entry's JSON text
    int answered = 0;            // the status this request got
  };

  LogServer();
  ~LogServer();

  // Serves plain HTTP, or HTTPS (TLS 1.3 only, unless max_tls12) with a
  // certificate from CA() for names.
  void Start(bool tls = false, std::vector<std::string> names = {"127.0.0.1"}, bool max_tls12 = false);
  // "http://127.0.0.1:<port>" or "https://...".
  std::string BaseURL() const;
  // The CA whose pool a client needs for HTTPS.
  const TestCA& CA() const { return ca_; }
  std::string HostPort() const { return live_.HostPort(); }

  // Answers for the next requests, in order; once used up, 200.
  void Script(std::vector<Answer> answers) EXCLUDES(mu_);
  // Ends every hanging request (they answer 503) and stops hanging.
  void ReleaseHangs();

  // Every request that reached the handler, malformed ones too (with no entries).
  std::vector<Upload> Uploads() const EXCLUDES(mu_);
  // The entries of the uploads answered 200, for one stream, in order.
  std::vector<std::string> Entries(const std::string& stream) const EXCLUDES(mu_);
  size_t Requests() const EXCLUDES(mu_);
  // Problems found in requests ("bad path", "length mismatch", ...).
  std::vector<std::string> Problems() const EXCLUDES(mu_);
  // Waits until n requests arrived; false on time-out.
  bool WaitForUploads(size_t n, platform::Duration timeout) const EXCLUDES(mu_);
  // Waits until a request hangs; false on time-out.
  bool WaitForHang(platform::Duration timeout) const EXCLUDES(mu_);

 private:
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r) EXCLUDES(mu_);

  TestCA ca_;
  mutable platform::Mutex mu_;
  mutable platform::CondVar cv_;
  std::deque<Answer> script_ GUARDED_BY(mu_);
  std::vector<Upload> uploads_ GUARDED_BY(mu_);
  std::vector<std::string> problems_ GUARDED_BY(mu_);
  size_t hanging_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
  // Last: it stops serving first when the server goes.
  LiveServer live_;
};

}  // namespace vd::vdtest
