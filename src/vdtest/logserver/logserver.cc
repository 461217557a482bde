/*
 * Answers log uploads over HTTP with scripted replies and keeps a record of what each request
 * carried. For each request, serve checks and decodes the body without the lock, then takes mu_ to
 * choose the answer, block if it is a hang, and append to uploads_. The test's side fills script_
 * and reads the records under the same mutex, and cv_ wakes its waits. The response is written
 * after the record is made, so a test may see an upload before the client sees its status.
 */
#include "vdtest/logserver/logserver.h"

#include <chrono>
#include <utility>

#include "platform/http/body.h"
#include "platform/json/document.h"
#include "util/zstdframe/zstdframe.h"

namespace vd::vdtest {

namespace {

// Upper-case hex digits are refused, so an ID has to arrive in lower case.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::chrono::steady_clock::time_point deadlineIn(platform::Duration d) {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
}

}  // namespace

LogServer::LogServer() : ca_("vd test log service") {
  live_.srv.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) { serve(w, r); };
}

LogServer::~LogServer() {
  // A hanging handler sits in cv_.Wait until released_ is set, so it is let go before the server
  // closes rather than left blocked during the shutdown.
  ReleaseHangs();
  (void)live_.srv.Close();
}

void LogServer::Start(bool tls, std::vector<std::string> names, bool max_tls12) {
  if (!tls) {
    live_.Start();
    return;
  }
  Issued leaf = ca_.Issue(names);
  platform::tls::Config cfg;
  cfg.certificates.push_back(leaf.cert);
  if (max_tls12) {
    // With both bounds at 1.2 a handshake cannot settle on 1.3; in the other branch the minimum of
    // 1.3 turns older clients away.
    cfg.min_version = platform::tls::VersionTLS12;
    cfg.max_version = platform::tls::VersionTLS12;
  } else {
    cfg.min_version = platform::tls::VersionTLS13;
  }
  live_.Start(cfg);
}

std::string LogServer::BaseURL() const { return (live_.tls ? "https://" : "http://") + live_.HostPort(); }

void LogServer::Script(std::vector<Answer> answers) {
  platform::MutexLock lock(mu_);
  // Replaces whatever is left of an earlier script instead of adding to it.
  script_.assign(answers.begin(), answers.end());
}

void LogServer::ReleaseHangs() {
  platform::MutexLock lock(mu_);
  // Stays true from here on: a hang answer taken later goes out at once with its own status, not
  // the 503 of a released request.
  released_ = true;
  cv_.SignalAll();
}

std::vector<LogServer::Upload> LogServer::Uploads() const {
  platform::MutexLock lock(mu_);
  return uploads_;
}

std::vector<std::string> LogServer::Entries(const std::string& stream) const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Upload& u : uploads_) {
    if (u.stream == stream && u.answered == 200) out.insert(out.end(), u.entries.begin(), u.entries.end());
  }
  return out;
}

size_t LogServer::Requests() const {
  platform::MutexLock lock(mu_);
  return uploads_.size();
}

std::vector<std::string> LogServer::Problems() const {
  platform::MutexLock lock(mu_);
  return problems_;
}

bool LogServer::WaitForUploads(size_t n, platform::Duration timeout) const {
  platform::MutexLock lock(mu_);
  // The count runs from the server's start and includes malformed requests: after two uploads,
  // waiting for one more takes n = 3. A hanging request counts only once it is released.
  return cv_.WaitUntil(mu_, deadlineIn(timeout), [&]() REQUIRES(mu_) { return uploads_.size() >= n; });
}

bool LogServer::WaitForHang(platform::Duration timeout) const {
  platform::MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, deadlineIn(timeout), [&]() REQUIRES(mu_) { return hanging_ > 0; });
}

void LogServer::serve(platform::http::ResponseWriter& w, platform::http::Request& r) {
  Upload up;
  up.authorization = r.header.Get("Authorization");
  up.content_encoding = r.header.Get("Content-Encoding");
  up.copy_id = r.url.Query().Get("copyId");
  std::string problem;
  const std::string path = r.url.path;
  // "/c/<collection>/<hex>"
  if (r.method != "POST") {
    problem = "method " + r.method;
  } else if (path.rfind("/c/", 0) != 0) {
    problem = "bad path " + path;
  } else {
    // For "/c/app/ab12" the slash is found at 6, so the collection is substr(3, 3), "app", and the
    // stream is "ab12", which then fails the length check. "/c//ab12" gives slash == 3, an empty
    // collection. A further slash stays in the stream and fails the hex check.
    const size_t slash = path.find('/', 3);
    if (slash == std::string::npos || slash == 3) {
      problem = "bad path " + path;
    } else {
      up.collection = path.substr(3, slash - 3);
      up.stream = path.substr(slash + 1);
      if (!isHex64(up.stream)) problem = "bad stream " + up.stream;
      if (!up.copy_id.empty() && !isHex64(up.copy_id)) problem = "bad copyId " + up.copy_id;
    }
  }
  // Read even when the path was bad, so that wire_bytes is recorded for malformed requests too; a
  // failed read counts as an empty body.
  auto raw = platform::http::ReadAll(*r.body, 16 << 20);
  std::string body = raw.ok() ? std::move(*raw) : std::string();
  if (!raw.ok() && problem.empty()) problem = "reading body: " + raw.error().Message();
  up.wire_bytes = body.size();
  if (problem.empty() && up.content_encoding == "zstd") {
    std::vector<uint8_t> out;
    // Compared as text with the decoded size: for 100 decoded bytes "100" matches, while "0100" or
    // a missing header is a mismatch.
    const std::string orig = r.header.Get("Orig-Content-Length");
    if (platform::Error err = zstdframe::AppendDecode(
            out, zstdframe::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
            {zstdframe::MaxDecodedSize(64 << 20)})) {
      problem = "zstd: " + err.Message();
    } else if (orig != std::to_string(out.size())) {
      problem = "length mismatch: Orig-Content-Length " + orig + ", decoded " + std::to_string(out.size());
    }
    body.assign(out.begin(), out.end());
  } else if (problem.empty() && !up.content_encoding.empty()) {
    problem = "encoding " + up.content_encoding;
  }
  up.original_bytes = body.size();
  if (problem.empty()) {
    platform::json::Document doc;
    if (platform::Error err = doc.Parse(body)) {
      problem = "body: " + err.Message();
    } else if (doc.Root().kind() != platform::json::Kind::kArray) {
      problem = "body is not an array";
    } else {
      for (platform::json::Node e : doc.Root().Elements()) {
        if (e.kind() != platform::json::Kind::kObject) {
          problem = "entry is not an object";
          break;
        }
        up.entries.emplace_back(e.Raw());
      }
    }
  }

  Answer a;
  {
    platform::MutexLock lock(mu_);
    if (!problem.empty()) {
      // A malformed request gets its 400 without using up a scripted answer: with 500 and 204
      // scripted, a bad request first leaves the 500 for the next good one.
      problems_.push_back(problem);
      a.status = 400;
      a.body = problem;
    } else if (!script_.empty()) {
      a = script_.front();
      script_.pop_front();
    }
    if (a.hang && !released_) {
      // Raised before the signal so that WaitForHang finds it. The wait gives up mu_ while
      // blocked, so other requests and the test's calls go on meanwhile.
      ++hanging_;
      cv_.SignalAll();
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return released_; });
      --hanging_;
      a = {.status = 503, .retry_after = {}, .body = "released", .hang = false};
    }
    // For [{}, 1] the first entry was already added when the second failed; a refused request
    // keeps none.
    if (!problem.empty()) up.entries.clear();
    up.answered = a.status;
    // Reached by a hanging request only after its release, so uploads that arrived later can stand
    // before it in the list.
    uploads_.push_back(std::move(up));
    cv_.SignalAll();
  }
  if (!a.retry_after.empty()) w.Header().Set("Retry-After", a.retry_after);
  w.WriteHeader(a.status);
  if (!a.body.empty()) (void)w.Write(a.body);
}

}  // namespace vd::vdtest
