/*
 * Runs two background tasks while logging is on: one ticks every 100 ms and queues nothing, the
 * other empties the event queue every 10 s and hands each event to the uploader as one JSON line.
 * Switching on starts the pair under a fresh context; switching off cancels that context. The
 * thread handles stay in a list until Shutdown or the destructor joins them.
 */
#include "net/sockstatlog/sockstatlog.h"

#include <utility>

#include "platform/chan/select.h"

namespace vd::sockstatlog {

// An absent Stats gives null while an empty map gives {}, so a reader can tell the two apart. The
// map iterates in label order, which makes the output repeatable.
std::string encodeEvent(const event& e) {
  std::string s = "{\"t\":" + std::to_string(e.Time) + ",\"d\":" + std::to_string(e.Duration);
  if (e.IsCellularInterface != 0) s += ",\"c\":" + std::to_string(e.IsCellularInterface);
  s += ",\"s\":";
  if (!e.Stats) {
    s += "null";
  } else {
    s += '{';
    bool first = true;
    for (const auto& [label, d] : *e.Stats) {
      if (!first) s += ',';
      first = false;
      s += "\"" + std::to_string(label) + "\":[" + std::to_string(d.a) + "," + std::to_string(d.b) + "]";
    }
    s += '}';
  }
  s += '}';
  return s;
}

Logger::Logger(logger::Logf logf, std::shared_ptr<logtail::Logger> uploader, std::shared_ptr<filch::Filch> buffer,
               std::shared_ptr<logtail::UploadTransport> tr)
    : logf_(std::move(logf)), logger_(std::move(uploader)), filch_(std::move(buffer)), tr_(std::move(tr)) {}

Logger::~Logger() {
  std::vector<std::thread> tasks;
  {
    platform::MutexLock lock(mu_);
    if (cancelFn_) cancelFn_();
    // Swapped out under the lock and joined outside it. A std::thread destroyed while still
    // joinable would terminate the process. After Shutdown the list is empty.
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

void Logger::SetLoggingEnabled(bool enabled) {
  // The exchange succeeds only when the flag really changes, so a repeated enable does not start a
  // second pair of tasks.
  bool expected = !enabled;
  if (!enabled_.compare_exchange_strong(expected, enabled)) return;
  platform::MutexLock lock(mu_);
  if (!enabled) {
    if (cancelFn_) cancelFn_();
    return;
  }
  if (!eventCh_) eventCh_.emplace(kEventQueue);  // queued samples survive an off-and-on cycle
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancelFn_ = cancel;
  tasks_.emplace_back([this, ctx = ctx] { poll(ctx); });
  // The task gets its own handle on the queue, so it can drain it without taking mu_.
  tasks_.emplace_back([this, ctx = ctx, q = *eventCh_] { logEvents(ctx, q); });
}

void Logger::poll(platform::Context ctx) {
  auto [ticker, ticks] = clock.NewTicker(kPollPeriod);
  for (bool done = false; !done;) {
    // No statistics source exists in this build: a tick samples nothing.
    platform::Select(platform::OnRecv(ticks), platform::OnEvent(ctx.Done(), [&] { done = true; }));
  }
  ticker->Stop();
}

void Logger::logEvents(platform::Context ctx, platform::Chan<event> q) {
  auto [ticker, ticks] = clock.NewTicker(kWritePeriod);
  for (bool done = false; !done;) {
    bool tick = false;
    platform::Select(platform::OnRecv(ticks, [&](auto) { tick = true; }),
                     platform::OnEvent(ctx.Done(), [&] { done = true; }));
    // On cancellation the queue is left undrained for the next enable.
    if (!tick || done) continue;
    while (std::optional<event> e = q.TryRecv()) (void)Write(encodeEvent(*e) + "\n");
  }
  ticker->Stop();
}

bool Logger::queueForTest(event e) {
  platform::MutexLock lock(mu_);
  if (!eventCh_) eventCh_.emplace(kEventQueue);
  return eventCh_->TrySend(std::move(e));
}

platform::io::IoResult Logger::Write(std::string_view b) {
  if (!logger_) return {0, platform::NewError("sockstatlog: no log uploader")};
  return logger_->Write(b);
}

std::string Logger::LogID() const { return logger_ ? logger_->PrivateID().Public().String() : std::string(); }

void Logger::Flush() {
  if (logger_) logger_->StartFlush();
}

void Logger::Shutdown(const platform::Context& ctx) {
  std::vector<std::thread> tasks;
  {
    platform::MutexLock lock(mu_);
    if (cancelFn_) cancelFn_();
    tasks.swap(tasks_);
  }
  // logEvents writes through logger_, so the tasks must be gone before the buffer and the uploader
  // are closed.
  for (std::thread& t : tasks) t.join();
  if (filch_) (void)filch_->Close();
  if (logger_) (void)logger_->Shutdown(ctx);
  if (tr_) tr_->CloseIdleConnections();
}

}  // namespace vd::sockstatlog
