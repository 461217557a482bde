// The upload task: batches out of the buffer, their compression, the POST to
// the log service with its retries, wake-ups and shut-down.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logtail/encode.h"
#include "logtail/logtail.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "util/rands/rands.h"
#include "util/zstdframe/zstdframe.h"

namespace vd::logtail {

using platform::Duration;
using platform::Error;
using platform::Second;

namespace {

constexpr size_t kIdleBatchSpace = 4096;
constexpr Duration kUploadTimeout = 45 * Second;
// Matters only for Retry-After, since the random wait stays below 60 seconds.
constexpr Duration kMaxRetryWait = 300 * Second;

// "Retry-After" as whole seconds; anything else is 0.
Duration retryAfter(const std::string& v) {
  // Nine digits at most keep the result in range: 999,999,999 seconds are about 1e18 nanoseconds,
  // and an int64_t holds about 9.2e18.
  if (v.empty() || v.size() > 9) return Duration(0);
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Duration(0);
    n = n * 10 + (c - '0');
  }
  return n * Second;
}

std::string trimSpace(std::string s) {
  trimBoth(s, " \t\r\n\v\f");
  return s;
}

}  // namespace

// A line held back by the previous batch comes before anything in the buffer, which keeps the
// entries in order.
logtail::ReadLine Logger::nextDrainLine() {
  if (linePending) {
    // Valid until the next call, like a line of the buffer.
    heldLine_ = std::move(*linePending);
    // Moving the string out leaves the optional engaged; without the reset the next call would
    // hand out a moved-from line.
    linePending.reset();
    return {heldLine_, Error()};
  }
  return buffer->TryReadLine();
}

// Builds one JSON array in drainBuf from entries that share an auth ID, and blocks while there is
// nothing to send. A shutdown signal during that wait leaves "[]" and gives false.
bool Logger::drainPending(std::string* batchAuthID) {
  drainBuf.clear();
  drainBuf += '[';
  const size_t max = maxUploadSize > 0 ? static_cast<size_t>(maxUploadSize) : kDefaultMaxUploadSize;
  bool hasEntry = false;
  batchAuthID->clear();
  std::string lineAuthID;
  // The size is checked before a line is read, so the last entry may cross the limit. With a limit
  // of 262,144 and 10,013 bytes per entry and comma, 26 entries make 260,339 bytes, so a 27th is
  // still added.
  while (drainBuf.size() < max) {
    logtail::ReadLine r = nextDrainLine();
    // Entries already gathered go out first; the next call meets the error again with an empty
    // batch and waits then.
    if (r.err == platform::io::ErrEOF) {
      // A closed buffer gives nothing ever again: rather than building empty
      // batches in a loop until the owner shuts the uploader down, wait for
      // that.
      if (!hasEntry) shutdownStart.Wait();
      break;
    }
    // A read error travels to the service as an entry of its own and ends the batch.
    if (r.err) {
      drainBuf += '{';
      appendMetadata(drainBuf, false, true, 0, 0, {}, "reading ringbuffer: " + r.err.Message(), {}, false, 0);
      trimRight(drainBuf, ",");
      drainBuf += "},";
      hasEntry = true;
      break;
    }
    if (!r.line) {
      if (hasEntry) break;
      // Here drainBuf holds just "[", so swapping with a fresh copy frees the space of an earlier
      // large batch before a wait that may be long.
      if (drainBuf.capacity() > kIdleBatchSpace) {
        std::string small(drainBuf);
        drainBuf.swap(small);
      }
      bool stop = false;
      platform::Select(platform::OnEvent(shutdownStart, [&] { stop = true; }),
                       platform::OnRecv(wake_->drainWake));
      if (stop) break;
      continue;
    }
    std::string_view line = *r.line;
    if (line.empty()) continue;
    size_t cutBegin = 0, cutEnd = 0;
    const bool stored = readStoredEntry(lineDec, line, &lineAuthID, &cutBegin, &cutEnd);
    // A raw line carries no auth ID of its own, so it takes the one in force now.
    if (!stored) lineAuthID = authID.Load();
    // A request has a single Authorization header, so a change of auth ID ends the batch. The line
    // is copied because its view lasts only until the next read.
    if (hasEntry && lineAuthID != *batchAuthID) {
      linePending = std::string(line);
      break;
    }
    if (stored) {
      // Joins the parts on either side of the cut, which keeps the auth ID out of the upload.
      drainBuf.append(line.substr(0, cutBegin));
      drainBuf.append(line.substr(cutEnd));
    } else {
      if (!explainedRaw) {
        explainedRaw = true;
        echo("RAW-STDERR: ***\n");
        echo("RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably come from a "
             "previous run of the program\n");
        echo("RAW-STDERR: ***\n");
        echo("RAW-STDERR:\n");
      }
      echo("RAW-STDERR: " + std::string(line));
      appendText(drainBuf, line, true, 0, 0, {}, 0);
    }
    drainBuf += ',';
    if (!hasEntry) {
      hasEntry = true;
      *batchAuthID = lineAuthID;
    }
  }
  trimRight(drainBuf, ",");
  drainBuf += ']';
  return drainBuf.size() > 2;
}

// Body of the upload task: it settles one batch at a time, retrying until the batch is accepted,
// uploads are turned off or ctx ends.
void Logger::uploading(platform::Context ctx) {
  std::string batchAuthID;
  std::vector<uint8_t> frame;
  for (;;) {
    if (drainPending(&batchAuthID)) {
      std::string body = drainBuf;
      int64_t origLen = -1;
      if (compressLogs && body.size() > 256) {
        frame.clear();
        zstdframe::AppendEncode(frame,
                                zstdframe::ByteView(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                {zstdframe::FastestCompression, zstdframe::LowMemory(true)});
        // The frame must save more than 64 bytes: a 300-byte batch is sent compressed only if its
        // frame has at most 235. Otherwise origLen stays -1, which marks a plain body.
        if (frame.size() + 64 < body.size()) {
          origLen = static_cast<int64_t>(body.size());
          body.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
        }
      }
      int failures = 0;
      platform::Time lastFailure;
      std::string lastPrinted;
      while (!ctx.Err()) {
        if (uploadsOff()) break;  // the batch is dropped unsent
        auto [after, err] = upload(ctx, body, origLen, batchAuthID);
        if (!err) {
          if (failures > 0) {
            echo(platform::Sprintf("logtail: upload succeeded after %d failures and %s\n", failures,
                                   clock.Since(lastFailure).Round(Second)));
          }
          break;
        }
        // Overwritten by each failure, so the success message gives the time since the last one,
        // not the first.
        lastFailure = clock.Now();
        // A failure that repeats with the same text is echoed once.
        if (err.Message() != lastPrinted) {
          lastPrinted = err.Message();
          echo(platform::Sprintf("logtail: upload: %v\n", err));
        }
        // A Retry-After of 120 waits 120 seconds and one of 600 is cut to 300; without one the
        // wait is random, from 30 to just under 60 seconds.
        Duration wait = after > Duration(0) ? after
                                            : 30 * Second + Duration(static_cast<int64_t>(rands::Uint64N(
                                                                static_cast<uint64_t>((30 * Second).Nanoseconds()))));
        wait = std::min(wait, kMaxRetryWait);
        auto [timer, fired] = clock.NewTimer(wait);
        platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done()));
        timer->Stop();
        ++failures;
      }
    }
    // Looked at only between batches, so a batch in hand is settled before the task ends.
    if (shutdownStart.IsSet()) {
      shutdownDone.Set();
      return;
    }
  }
}

// Makes a single attempt. The duration is the wait the service asked for, with 0 leaving the
// choice to the caller.
std::pair<Duration, Error> Logger::upload(const platform::Context& parent, std::string body, int64_t origLen,
                                          const std::string& batchAuthID) {
  auto [ctx, cancel] = platform::WithTimeout(parent, kUploadTimeout);
  // Taken before body is moved into the request, for use in the error texts.
  const size_t sent = body.size();
  const char* note = origLen != -1 ? "compressed" : "not-compressed";
  auto req = platform::http::NewRequest("POST", url, platform::http::StringBody(std::move(body)));
  if (!req.ok()) platform::Fatal("logtail: cannot build http request: " + req.error().Message());
  if (origLen != -1) {
    req->header.Set("Content-Encoding", "zstd");
    req->header.Set("Orig-Content-Length", std::to_string(origLen));
  }
  // Looked up on each attempt, so a retry uses the token registered by then; without a token the
  // header is left out.
  if (std::string token = lookupAuthToken(batchAuthID); !token.empty()) {
    req->header.Set("Authorization", "Bearer " + token);
  }
  wake_->httpDoCalls.fetch_add(1);
  auto resp = httpc->RoundTrip(ctx, *req);
  // The time-out covers the answer's body too.
  struct release {
    platform::CancelFunc& f;
    ~release() { f(); }
  } done{cancel};
  if (!resp.ok()) {
    return {Duration(0), platform::Errorf("log upload of %d bytes %s failed: %v", sent, note, resp.error())};
  }
  std::string text;
  // Only 200 counts as success; even a 204 is reported as a failure and retried.
  if (resp->status_code != 200) {
    auto got = platform::http::ReadAll(*resp->body, 1024);
    if (got.ok()) text = trimSpace(std::move(*got));
  }
  (void)resp->body->Close();
  if (resp->status_code != 200) {
    return {retryAfter(resp->header.Get("Retry-After")),
            platform::Errorf("log upload of %d bytes %s failed %d: %s", sent, note, resp->status_code, text)};
  }
  return {Duration(0), Error()};
}

platform::Error Logger::Shutdown(const platform::Context& ctx) {
  if (eventClient) eventClient->Close();
  {
    // The lock makes test and set one step, so a single caller does the shut-down; later callers
    // return at once, even if it is still under way.
    platform::MutexLock lock(shutdownStartMu);
    if (shutdownStart.IsSet()) return {};
    shutdownStart.Set();
  }
  // Stored after the signal, so normally the next run uploads it.
  (void)Write("logger closing down\n");
  platform::Select(platform::OnEvent(shutdownDone), platform::OnEvent(ctx.Done(), [&] {
                     // Time is up: a batch still being retried is abandoned.
                     uploadCancel();
                     shutdownDone.Wait();
                   }));
  // The task is joined before idle connections are dropped, so it cannot be using httpc any more.
  if (task_.joinable()) task_.join();
  httpc->CloseIdleConnections();
  return {};
}

// The background context never ends, so this waits for the task however long the batch in hand
// keeps being retried.
void Logger::Close() { (void)Shutdown(platform::Background()); }

}  // namespace vd::logtail
