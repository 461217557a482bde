// Logger: the log uploader. Every line written into it is echoed to a local
// stream (up to a verbosity level), encoded as one JSON entry with metadata,
// offered to the process's log taps and stored in a Buffer; one upload task
// takes the stored entries out in batches of about 256 KiB that share one
// auth ID, compresses a batch when that pays, and POSTs it to
// <base URL>/c/<collection>/<private ID in hex>, retrying with back-off until
// the log service answers 200.
//
//   auto lg = logtail::NewLogger({.Collection = "node.log", .PrivateID = id, .Buffer = filch, ...});
//   lg->Write("[v1] hello\n");
//   lg->Shutdown(ctx);   // before the buffer is closed
//
// Entry format: one JSON object and a newline; members in order: "logtail"
// (client_time, proc_id, proc_seq, auth_id, error), "metrics" (text entries
// only), "v" (levels 1 to 9), then "text" or the members of a JSON line.
// Strings use RFC 8785's minimal escaping.
//
// Thread-safety: Write, Logf, SetAuthID, RegisterAuthToken, StartFlush and
// Shutdown may be called from any thread at any time. The Logger does not own
// its buffer: shut it down before closing the buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "logtail/buffer.h"
#include "logtail/transport.h"
#include "platform/chan/chan.h"
#include "platform/chan/event.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/document.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/subscribe.h"
#include "vdtime/clock.h"

namespace vd::logtail {

// The deployment's log service, in one place: its host, the base URL that
// uploads go to unless a Config says otherwise (test programs aim it at a
// test server with SetDefaultBaseURL before they build any uploader), and
// the collection of the node's own log.
inline constexpr std::string_view kLogHost = "log.veldrosin.net";
inline constexpr std::string_view kDefaultBaseURL = "https://log.veldrosin.net";
inline constexpr std::string_view kNodeLogCollection = "veldrosind.log.veldrosin.net";
std::string DefaultBaseURL();
void SetDefaultBaseURL(std::string url);

// The upload limit of a batch and of one JSON entry when Config says 0.
inline constexpr int kDefaultMaxUploadSize = 256 << 10;
// Text longer than this is cut and marked with "…+<bytes cut>".
inline constexpr size_t kMaxTextSize = 16 << 10;

// A writer that throws everything away; as Config::Stderr it switches the
// echo off.
std::shared_ptr<platform::io::Writer> DiscardWriter();

struct Config {
  std::string Collection;
  logid::PrivateID PrivateID;
  // Zero: no second stream.
  logid::PrivateID CopyPrivateID;
  // Empty: DefaultBaseURL().
  std::string BaseURL;
  // The uploads' HTTP exchange; null: the platform's default transport.
  std::shared_ptr<UploadTransport> HTTPC;
  bool SkipClientTime = false;
  // Null: the real clock.
  std::shared_ptr<const vdtime::Clock> Clock;
  // The echo stream; null: the process's standard error.
  std::shared_ptr<platform::io::Writer> Stderr;
  // Source of network change events; optional.
  std::shared_ptr<eventbus::Bus> Bus;
  // Highest verbosity level echoed.
  int StderrLevel = 0;
  // Null: a memory buffer with 256 places.
  std::shared_ptr<logtail::Buffer> Buffer;
  bool CompressLogs = false;
  // 0: kDefaultMaxUploadSize.
  int MaxUploadSize = 0;
  // Text attached to text entries as "metrics"; it must need no escaping.
  std::function<std::string()> MetricsDelta;
  // How long to collect entries before waking the upload task; absent: 2 s.
  std::function<platform::Duration()> FlushDelayFn;
  bool IncludeProcID = false;
  bool IncludeProcSequence = false;
  // Start switched off: entries are echoed and tapped, never stored.
  bool Disabled = false;
};

class Logger final {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One log line. Returns the input's length and the buffer's refusal, if
  // any (the line was still echoed and tapped).
  platform::io::IoResult Write(std::string_view b) EXCLUDES(writeLock);
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    (void)Write(platform::Sprintf(format, args...));
  }

  // The auth ID whose token later uploads carry; empty clears it.
  void SetAuthID(std::string id);
  // The token provider of an auth ID; an empty function removes it.
  void RegisterAuthToken(std::string id, std::function<std::string()> token) EXCLUDES(authTokensMu);

  // Wakes the upload task now.
  void StartFlush();
  // Nothing to do: uploads run on their own.
  platform::Error Flush() { return {}; }
  // Writes "logger closing down", ends the upload task (a batch in flight is
  // still retried until ctx ends, which cancels it) and returns no error. A
  // second call returns at once.
  platform::Error Shutdown(const platform::Context& ctx) EXCLUDES(shutdownStartMu);
  // Shutdown with a context that never ends.
  void Close();

  logid::PrivateID PrivateID() const { return privateID; }
  // Requests issued so far (for tests).
  int32_t HTTPDoCalls() const;

 private:
  friend std::shared_ptr<Logger> NewLogger(Config cfg, logger::Logf logf);
  // What the write path, the flush timer and flush requests share with the
  // upload task; shared so that a timer firing late finds it alive.
  struct Wake {
    // A flush wake-up is scheduled and has not fired yet.
    std::atomic<bool> flushPending{false};
    platform::Chan<bool> drainWake{1};
    std::atomic<int32_t> httpDoCalls{0};
  };
  Logger() = default;

  void echo(std::string_view s);
  void appendTextOrJSONLocked(std::string& dst, std::string_view text, int level) REQUIRES(writeLock);
  void appendText(std::string& dst, std::string_view text, bool skipClientTime, uint32_t procID, uint64_t procSequence,
                  std::string_view authID, int level);
  void appendMetadata(std::string& dst, bool skipClientTime, bool skipMetrics, uint32_t procID, uint64_t procSequence,
                      std::string_view authID, std::string_view errDetail, std::string_view errData, bool hasErrData,
                      int level);
  platform::io::IoResult sendLocked(std::string_view entry) REQUIRES(writeLock);
  std::string lookupAuthToken(const std::string& authID) EXCLUDES(authTokensMu);
  bool uploadsOff() const;

  // The upload task and its steps; they alone touch the members below
  // marked "upload task".
  void uploading(platform::Context ctx);
  bool drainPending(std::string* authID);
  logtail::ReadLine nextDrainLine();
  bool appendEntry(std::string_view line, std::string* authID);
  std::pair<platform::Duration, platform::Error> upload(const platform::Context& ctx, std::string body,
                                                        int64_t origLen, const std::string& authID);
  void onChangeDelta(const netmon::ChangeDelta& d);

  std::shared_ptr<platform::io::Writer> stderr_;
  int64_t stderrLevel = 0;
  std::shared_ptr<UploadTransport> httpc;
  std::string url;
  bool skipClientTime = false;
  std::shared_ptr<logtail::Buffer> buffer;
  int maxUploadSize = 0;
  std::shared_ptr<Wake> wake_;
  std::function<platform::Duration()> flushDelayFn;
  vdtime::DefaultClock clock;
  bool compressLogs = false;
  platform::CancelFunc uploadCancel;
  std::function<std::string()> metricsDelta;
  logid::PrivateID privateID;
  std::shared_ptr<eventbus::Client> eventClient;
  std::optional<eventbus::SubscriberFunc<netmon::ChangeDelta>> changeSub_;
  uint32_t procID = 0;
  bool includeProcSequence = false;
  std::atomic<bool> disabled{false};
  syncs::AtomicValue<std::string> authID;
  platform::Mutex authTokensMu;
  std::map<std::string, std::function<std::string()>> authTokens GUARDED_BY(authTokensMu);

  // Upload task.
  std::string drainBuf;
  std::optional<std::string> linePending;
  std::string heldLine_;  // linePending while it is handed out
  bool explainedRaw = false;
  platform::json::Document lineDec;

  platform::Mutex writeLock;
  uint64_t procSequence GUARDED_BY(writeLock) = 0;
  std::shared_ptr<vdtime::TimerController> flushTimer GUARDED_BY(writeLock);
  std::string writeBuf GUARDED_BY(writeLock);
  platform::json::Document jsonDec GUARDED_BY(writeLock);

  platform::Mutex shutdownStartMu;
  platform::Event shutdownStart;
  platform::Event shutdownDone;
  std::thread task_;
};

// Builds the uploader and starts its upload task; logs "logtail started"
// through it when VD_DEBUG_LOGTAIL is on. logf gets the uploader's own
// complaints (none today; kept for the callers' shape).
std::shared_ptr<Logger> NewLogger(Config cfg, logger::Logf logf = {});

// Adds q to the process's log taps: every entry of every uploader, also
// while uploads are off, is offered to it without waiting (a full queue
// misses it). The returned function removes it; calling it twice is harmless.
std::function<void()> RegisterLogTap(platform::Chan<std::string> q);

// Switches every uploader of the process off for the rest of its life:
// entries are still echoed and tapped but no longer stored or sent.
void Disable();
bool Disabled();

}  // namespace vd::logtail
