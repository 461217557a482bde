/*
 * Turns written lines into JSON entries and passes them to the taps, the buffer and the upload
 * task. Write settles the verbosity and echoes the line, then under writeLock has the entry built
 * in writeBuf and given to sendLocked, which stores it and wakes the task at once or through a
 * timer. NewLogger fills in the members before it starts the thread that reads them; the
 * destructor cancels that thread and joins it. The default base URL, the off switch and the set of
 * taps belong to the process and are shared by its loggers.
 */
#include "logtail/logtail.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "envknob/envknob.h"
#include "logtail/encode.h"
#include "logtail/membuffer.h"
#include "net/netmon/monitor.h"
#include "platform/fmt/fmt.h"
#include "platform/json/writer.h"
#include "util/eventbus/subscribe.h"
#include "util/rands/rands.h"

namespace vd::logtail {

using platform::Duration;
using platform::Error;
using platform::io::IoResult;

namespace {

// Reports the full length as written, so callers see success and not a short write.
class discardWriter final : public platform::io::Writer {
 public:
  IoResult Write(std::span<const uint8_t> data) override { return {data.size(), Error()}; }
};

// The process's standard error, descriptor 2 as it is at each write (so a
// disk buffer that took it over gets the echo too, as it would any output).
class stderrWriter final : public platform::io::Writer {
 public:
  // write(2) may take part of the data or be interrupted by a signal, so the loop goes on from
  // done until nothing is left. On a real error the result still says how many bytes went out
  // before it.
  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(STDERR_FILENO, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, platform::NewError(platform::ErrnoText(errno))};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
};

// A function-local static is built on first use, so the mutex and the URL below also work when
// called from another file's static initialiser.
platform::Mutex& baseURLMu() {
  static platform::Mutex mu;
  return mu;
}
std::string& baseURL() {
  static std::string url(kDefaultBaseURL);
  return url;
}

std::atomic<bool> gDisabled{false};

// The log taps: the mutex guards the set; the count lets writers skip the
// mutex while nobody listens.
struct Taps {
  platform::Mutex mu;
  std::map<uint64_t, platform::Chan<std::string>> queues GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 0;
  std::atomic<size_t> count{0};
};
Taps& taps() {
  static Taps* t = new Taps();  // never destroyed: writers may run during exit
  return *t;
}

// An entry written while a tap is being registered may miss it, since the count is read without
// the mutex. The text is copied once before locking, and TrySend does not wait, so a slow listener
// cannot hold up the writer, which calls this with writeLock held.
void tapSend(std::string_view entry) {
  Taps& t = taps();
  if (t.count.load(std::memory_order_acquire) == 0) return;
  std::string text(entry);
  platform::MutexLock lock(t.mu);
  for (auto& [id, q] : t.queues) (void)q.TrySend(text);  // a full tap misses this entry
}

std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// parseAndRemoveLogLevel: the verbosity of a line and its text without the
// markers. scratch holds the text when markers had to be removed.
std::pair<int, std::string_view> parseAndRemoveLogLevel(std::string_view b, std::string& scratch) {
  // A line that starts with '{' is returned whole, so marker text inside a JSON string is not cut
  // out of it.
  if (b.empty() || b.front() == '{' || b.find("[v") == std::string_view::npos) return {0, b};
  // Removes each occurrence of the first marker that is found: "[v1] a [v1] b" becomes level 1 and
  // "a b". [v1] is tried first, so a line with both markers gets level 1 and keeps its "[v2] ".
  for (const auto& [marker, level] : {std::pair<std::string_view, int>{"[v1] ", 1}, {"[v2] ", 2}}) {
    if (b.find(marker) == std::string_view::npos) continue;
    scratch.clear();
    size_t from = 0;
    for (size_t at = b.find(marker); at != std::string_view::npos; at = b.find(marker, from)) {
      scratch.append(b.substr(from, at - from));
      from = at + marker.size();
    }
    scratch.append(b.substr(from));
    return {level, scratch};
  }
  // The explicit length 8 is needed because the marker contains a zero byte, where a plain C
  // string would end. One digit and then the payload follow it: a marker followed by 2{"a":1}
  // gives level 2 and {"a":1}. Text before the marker is dropped.
  static constexpr std::string_view kJSONMarker{"[v\0JSON]", 8};
  if (size_t at = b.find(kJSONMarker); at != std::string_view::npos) {
    std::string_view rest = b.substr(at + kJSONMarker.size());
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9') return {rest[0] - '0', rest.substr(1)};
  }
  return {0, b};
}

}  // namespace

std::string DefaultBaseURL() {
  platform::MutexLock lock(baseURLMu());
  return baseURL();
}

// NewLogger copies the URL while building, so loggers that already exist keep the one they started
// with.
void SetDefaultBaseURL(std::string url) {
  platform::MutexLock lock(baseURLMu());
  baseURL() = std::move(url);
}

// One shared instance, because Write recognises a switched-off echo by comparing pointers with it.
std::shared_ptr<platform::io::Writer> DiscardWriter() {
  static const auto w = std::make_shared<discardWriter>();
  return w;
}

std::function<void()> RegisterLogTap(platform::Chan<std::string> q) {
  Taps& t = taps();
  uint64_t id;
  {
    platform::MutexLock lock(t.mu);
    id = t.next++;
    t.queues.emplace(id, std::move(q));
    t.count.store(t.queues.size(), std::memory_order_release);
  }
  // Captures the id and not the queue. Ids are not reused, so a second call finds nothing to erase
  // and cannot remove a later tap.
  return [id] {
    Taps& t = taps();
    platform::MutexLock lock(t.mu);
    t.queues.erase(id);
    t.count.store(t.queues.size(), std::memory_order_release);
  };
}

void Disable() { gDisabled.store(true); }
bool Disabled() { return gDisabled.load(); }

std::shared_ptr<Logger> NewLogger(Config cfg, logger::Logf) {
  std::shared_ptr<Logger> l(new Logger());
  if (cfg.BaseURL.empty()) cfg.BaseURL = DefaultBaseURL();
  if (!cfg.Stderr) cfg.Stderr = std::make_shared<stderrWriter>();
  if (!cfg.Buffer) cfg.Buffer = NewMemoryBuffer(256);
  if (cfg.IncludeProcID) {
    uint32_t id = 0;
    rands::CryptoRandom(&id, sizeof id);
    // Zero means "no proc_id" to appendMetadata, so a random zero is replaced to keep the member
    // present.
    l->procID = id == 0 ? 7 : id;
  }
  // The environment's delay wins over the Config's, and a value that does not parse ends the
  // process. IN_VD_TEST applies just when the Config gives no function; if none is set in the end,
  // sendLocked uses 2 s.
  if (std::string d = envknob::String("VD_DEBUG_LOGTAIL_FLUSHDELAY"); !d.empty()) {
    auto parsed = platform::ParseDuration(d);
    if (!parsed.ok()) platform::Fatal(platform::Sprintf("invalid VD_DEBUG_LOGTAIL_FLUSHDELAY: %v", parsed.error()));
    l->flushDelayFn = [v = *parsed] { return v; };
  } else if (!cfg.FlushDelayFn && envknob::Bool("IN_VD_TEST")) {
    l->flushDelayFn = [] { return Duration(0); };
  } else {
    l->flushDelayFn = std::move(cfg.FlushDelayFn);
  }
  l->url = cfg.BaseURL + "/c/" + cfg.Collection + "/" + cfg.PrivateID.String();
  if (!cfg.CopyPrivateID.IsZero()) l->url += "?copyId=" + cfg.CopyPrivateID.String();

  l->wake_ = std::make_shared<Logger::Wake>();
  l->stderr_ = std::move(cfg.Stderr);
  l->stderrLevel = cfg.StderrLevel;
  l->httpc = cfg.HTTPC ? std::move(cfg.HTTPC) : OverHTTP(nullptr);
  l->skipClientTime = cfg.SkipClientTime;
  l->buffer = std::move(cfg.Buffer);
  l->maxUploadSize = cfg.MaxUploadSize;
  l->clock.clock = std::move(cfg.Clock);
  l->metricsDelta = std::move(cfg.MetricsDelta);
  l->privateID = cfg.PrivateID;
  l->includeProcSequence = cfg.IncludeProcSequence;
  {
    platform::MutexLock lock(l->writeLock);
    l->writeBuf.reserve(4096);
  }
  if (cfg.Bus) {
    l->eventClient = cfg.Bus->Client("logtail.Logger");
    // The logger outlives its client: Shutdown closes the client, and the
    // destructor does before anything goes.
    Logger* self = l.get();
    l->changeSub_ = eventbus::SubscribeFunc<netmon::ChangeDelta>(
        *l->eventClient, [self](const netmon::ChangeDelta& d) { self->onChangeDelta(d); });
  }
  l->compressLogs = cfg.CompressLogs;
  l->disabled.store(cfg.Disabled);

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  l->uploadCancel = cancel;
  // Started after the members above are set, since the new thread reads them without a lock.
  l->task_ = std::thread([self = l.get(), ctx = ctx] { self->uploading(ctx); });
  if (envknob::Bool("VD_DEBUG_LOGTAIL")) (void)l->Write("logtail started");
  return l;
}

Logger::~Logger() {
  // Normally Shutdown ran already; otherwise end the task without the
  // closing line: nothing may outlive the uploader.
  if (eventClient) eventClient->Close();
  {
    platform::MutexLock lock(shutdownStartMu);
    shutdownStart.Set();
  }
  if (uploadCancel) uploadCancel();
  // Must come after the cancel, which lets a waiting upload end, and before the members go:
  // destroying a joinable std::thread terminates the process.
  if (task_.joinable()) task_.join();
  platform::MutexLock lock(writeLock);
  if (flushTimer) flushTimer->Stop();
}

int32_t Logger::HTTPDoCalls() const { return wake_->httpDoCalls.load(); }

void Logger::echo(std::string_view s) { (void)stderr_->Write(bytes(s)); }

bool Logger::uploadsOff() const { return gDisabled.load() || disabled.load(); }

// The echo happens before writeLock is taken, so with several threads its order can differ from
// the order of the stored entries. A "[v1] " line at StderrLevel 0 is not echoed but is still
// stored, with "v":1.
IoResult Logger::Write(std::string_view b) {
  if (b.empty()) return {0, Error()};
  std::string scratch;
  const auto [level, text] = parseAndRemoveLogLevel(b, scratch);
  if (stderr_ != DiscardWriter() && level <= stderrLevel) {
    if (text.empty() || text.back() != '\n') {
      // Line and newline are joined first so that they reach the stream in one Write. The stored
      // entry does not get this added newline.
      std::string line(text);
      line += '\n';
      echo(line);
    } else {
      echo(text);
    }
  }
  // Held from numbering to storing, so proc_seq rises in the order in which entries enter the
  // buffer.
  platform::MutexLock lock(writeLock);
  writeBuf.clear();
  appendTextOrJSONLocked(writeBuf, text, level);
  IoResult r = sendLocked(writeBuf);
  // A long entry does not keep its storage past this write.
  if (writeBuf.capacity() > 4096) {
    std::string fresh;
    fresh.reserve(4096);
    writeBuf.swap(fresh);
  }
  // Reports the caller's length, not that of the encoded entry, which differs once markers are
  // removed and metadata is added.
  return {b.size(), r.err};
}

void Logger::SetAuthID(std::string id) { authID.Store(std::move(id)); }

void Logger::RegisterAuthToken(std::string id, std::function<std::string()> token) {
  platform::MutexLock lock(authTokensMu);
  if (token) {
    authTokens[std::move(id)] = std::move(token);
  } else {
    authTokens.erase(id);
  }
}

std::string Logger::lookupAuthToken(const std::string& id) {
  std::function<std::string()> fn;
  {
    platform::MutexLock lock(authTokensMu);
    auto it = authTokens.find(id);
    if (it == authTokens.end()) return {};
    // Copied so that the provider runs without the lock; a slow one then does not block
    // registrations. An unknown ID gives an empty token.
    fn = it->second;
  }
  return fn ? fn() : std::string();
}

// Members are written with a trailing comma, which the next member needs and the caller trims if
// none follows. With client time skipped, proc ID 7, sequence 3 and level 1 the result is
// "logtail":{"proc_id":7,"proc_seq":3},"v":1, and with nothing to report there is no "logtail" at
// all. errData goes in unquoted, so it must already be a JSON value.
void Logger::appendMetadata(std::string& dst, bool skipClientTime_, bool skipMetrics, uint32_t procID_,
                            uint64_t procSequence_, std::string_view authID_, std::string_view errDetail,
                            std::string_view errData, bool hasErrData, int level) {
  if (!skipClientTime_ || procID_ != 0 || procSequence_ != 0 || !authID_.empty() || !errDetail.empty() ||
      hasErrData) {
    dst += "\"logtail\":{";
    if (!skipClientTime_) {
      dst += "\"client_time\":\"";
      platform::AppendRFC3339(dst, clock.Now().UTC(), true);
      dst += "\",";
    }
    if (procID_ != 0) {
      dst += "\"proc_id\":";
      dst += std::to_string(procID_);
      dst += ',';
    }
    if (procSequence_ != 0) {
      dst += "\"proc_seq\":";
      dst += std::to_string(procSequence_);
      dst += ',';
    }
    if (!authID_.empty()) {
      dst += "\"auth_id\":";
      appendJSONString(dst, authID_);
      dst += ',';
    }
    if (!errDetail.empty() || hasErrData) {
      dst += "\"error\":{";
      if (!errDetail.empty()) {
        dst += "\"detail\":";
        appendJSONString(dst, errDetail);
        dst += ',';
      }
      if (hasErrData) {
        dst += "\"bad_data\":";
        dst += errData;
        dst += ',';
      }
      trimRight(dst, ",");
      dst += "},";
    }
    trimRight(dst, ",");
    dst += "},";
  }
  if (!skipMetrics && metricsDelta) {
    if (std::string m = metricsDelta(); !m.empty()) {
      dst += "\"metrics\":\"";
      dst += m;
      dst += "\",";
    }
  }
  if (level >= 1 && level <= 9) {
    dst += "\"v\":";
    dst += static_cast<char>('0' + level);
    dst += ',';
  }
}

void Logger::appendText(std::string& dst, std::string_view text, bool skipClientTime_, uint32_t procID_,
                        uint64_t procSequence_, std::string_view authID_, int level) {
  dst += '{';
  appendMetadata(dst, skipClientTime_, false, procID_, procSequence_, authID_, {}, {}, false, level);
  // Reached when a line was nothing but a marker: "[v1] " leaves level 1 and no text, and with no
  // other metadata gives {"v":1}.
  if (text.empty()) {
    trimRight(dst, ",");
    dst += "}\n";
    return;
  }
  dst += "\"text\":";
  appendTruncatedString(dst, text, kMaxTextSize);
  dst += "}\n";
}

void Logger::appendTextOrJSONLocked(std::string& dst, std::string_view text, int level) {
  // Counted before use, so numbers start at 1 and 0 can mean "absent". An entry the buffer refuses
  // has used its number, which leaves a gap.
  if (includeProcSequence) ++procSequence;
  const std::string id = authID.Load();
  if (text.empty() || text.front() != '{') {
    appendText(dst, text, skipClientTime, procID, procSequence, id, level);
    return;
  }
  ObjectShape shape;
  if (!checkObject(jsonDec, text, &shape)) {
    appendText(dst, text, skipClientTime, procID, procSequence, id, level);
    return;
  }
  const size_t max = maxUploadSize > 0 ? static_cast<size_t>(maxUploadSize) : kDefaultMaxUploadSize;
  if (text.size() > max) {
    std::string cut;
    appendTruncatedString(cut, text, max / 6);
    dst += '{';
    appendMetadata(dst, skipClientTime, true, procID, procSequence, id,
                   platform::Sprintf("entry too large: %d bytes", text.size()), cut, true, level);
    trimRight(dst, ",");
    dst += "}\n";
    return;
  }
  dst += '{';
  if (!shape.hasLogtail) {
    appendMetadata(dst, skipClientTime, true, procID, procSequence, id, {}, {}, false, level);
    // Skips the line's own '{', since one was already written ahead of the metadata.
    appendWithoutNewlines(dst, text.substr(1));
  } else {
    // The caller's "logtail" would clash with the one added here, so its value moves to
    // error.bad_data and the member is cut out.
    std::string badData;
    appendWithoutNewlines(badData, text.substr(shape.valueBegin, shape.valueEnd - shape.valueBegin));
    trimBoth(badData, ",: \t\r\n");
    appendMetadata(dst, skipClientTime, true, procID, procSequence, id, "duplicate logtail member", badData, true,
                   level);
    appendWithoutNewlines(dst, text.substr(1, shape.nameBegin - 1));
    // Drops the comma before the removed member, as the rest brings its own:
    // {"a":1,"logtail":5,"b":2} leaves "a":1 and then ,"b":2}. If the member came first, the
    // metadata's comma is the one dropped.
    trimRight(dst, ",: \t\r\n");
    appendWithoutNewlines(dst, text.substr(shape.valueEnd));
  }
  trimRight(dst, " \t\r\n");
  // The closing brace is taken off and put back so that a comma left before it can be trimmed: {}
  // at level 1 would otherwise end as {"v":1,}.
  if (!dst.empty() && dst.back() == '}') dst.pop_back();
  trimRight(dst, ",: \t\r\n");
  dst += "}\n";
}

IoResult Logger::sendLocked(std::string_view entry) {
  tapSend(entry);
  // Comes after the taps, which get entries even with uploads off. Reports success, as nothing was
  // refused.
  if (uploadsOff()) return {entry.size(), Error()};
  IoResult r = buffer->Write(bytes(entry));
  const Duration delay = flushDelayFn ? flushDelayFn() : 2 * platform::Second;
  if (delay <= Duration(0)) {
    // The first entry of a quiet period arms the timer and later ones rely on it: with a 2 s
    // delay, entries at 0, 0.5 and 1.9 s share the wake-up at 2 s.
    StartFlush();
  } else if (bool expected = false; wake_->flushPending.compare_exchange_strong(expected, true)) {
    if (!flushTimer) {
      flushTimer = clock.AfterFunc(delay, [wake = std::weak_ptr<Wake>(wake_)] {
        if (auto w = wake.lock()) {
          // Cleared before the wake-up is sent. In the other order an entry stored in between
          // could find the flag set, arm no timer and wait for some later write.
          w->flushPending.store(false);
          (void)w->drainWake.TrySend(true);
        }
      });
    } else {
      flushTimer->Reset(delay);
    }
  }
  return r;
}

void Logger::StartFlush() {
  wake_->flushPending.store(false);
  // Static, so the knob is registered once however often this runs.
  static const auto wakes = envknob::RegisterBool("VD_DEBUG_LOGTAIL_WAKES");
  if (wakes()) {
    const std::string line = "logtail: try drain wake, numHTTP: " + std::to_string(wake_->httpDoCalls.load()) + "\n";
    (void)stderrWriter().Write(bytes(line));
  }
  (void)wake_->drainWake.TrySend(true);  // one pending wake-up is enough
}

// Only echoes a notice; it stores no entry and does not wake the upload task.
void Logger::onChangeDelta(const netmon::ChangeDelta& d) {
  echo(d.AnyInterfaceUp() ? "logtail: internet back up\n" : "logtail: network changed, but is not up\n");
}

}  // namespace vd::logtail
