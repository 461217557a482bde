/*
 * Keeps the latest forwarded names in a ring and renders them as an HTML page, oldest first. Names
 * are dropped until a first page has been rendered, which makes the ring; a page asking for
 * another size swaps in an empty one. The pointer is swapped atomically and each ring has its own
 * lock, so a caller still holding a replaced ring can finish with it.
 */
#include "net/dns/resolver/fwdlog.h"

#include <charconv>
#include <memory>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"
#include "syncs/atomic_value.h"

namespace vd::dns::resolver {

namespace {

struct fwdLogEntry {
  std::string Domain;
  platform::Time Time;
};

struct fwdLog {
  explicit fwdLog(size_t n) : ent(n) {}
  platform::Mutex mu;
  // The next slot to write, which in a full ring is also the oldest entry.
  size_t pos GUARDED_BY(mu) = 0;
  std::vector<fwdLogEntry> ent GUARDED_BY(mu);  // its length never changes
};

syncs::AtomicValue<std::shared_ptr<fwdLog>>& TheLog() {
  static syncs::AtomicValue<std::shared_ptr<fwdLog>> log;
  return log;
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

size_t SlotsOf(std::string_view n_param) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(n_param.data(), n_param.data() + n_param.size(), n);
  // The whole text must be a positive number: "2x", "-1" and a value too large for long long give
  // 100, while 20000 is capped to 10000.
  if (ec != std::errc() || end != n_param.data() + n_param.size() || n <= 0) return 100;
  return n > 10000 ? 10000 : static_cast<size_t>(n);
}

}  // namespace

void AddForwardedName(std::string_view name, platform::Time now) {
  std::shared_ptr<fwdLog> log = TheLog().Load();
  if (!log) return;
  platform::MutexLock lock(log->mu);
  if (log->ent.empty()) return;
  log->ent[log->pos] = fwdLogEntry{std::string(name), now};
  if (++log->pos == log->ent.size()) log->pos = 0;
}

std::string RenderForwardLog(std::string_view n_param, platform::Time now) {
  const size_t n = SlotsOf(n_param);
  std::shared_ptr<fwdLog> log = TheLog().Load();
  bool fresh = !log;
  if (log) {
    platform::MutexLock lock(log->mu);
    fresh = log->ent.size() != n;
  }
  if (fresh) {
    log = std::make_shared<fwdLog>(n);
    TheLog().Store(log);
  }
  std::string page = "<html><h1>DNS forwards</h1>";
  platform::MutexLock lock(log->mu);
  for (size_t i = 0; i < log->ent.size(); ++i) {
    // Starting at pos gives the order of arrival, in a partly filled ring too: the slots from pos
    // on are then still unwritten, have an empty Domain and are skipped.
    const fwdLogEntry& e = log->ent[(log->pos + i) % log->ent.size()];
    if (e.Domain.empty()) continue;
    page += platform::Sprintf("%v ago: ", now.Sub(e.Time).Round(platform::Second));
    AppendEscaped(page, e.Domain);
    page += "<br>\n";
  }
  return page;
}

void ServeForwardLog(platform::http::ResponseWriter& w, platform::http::Request& r) {
  const std::string page = RenderForwardLog(r.FormValue("n"), platform::Time::Now());
  (void)w.Write(page);  // a client gone away is no concern of the log's
}

}  // namespace vd::dns::resolver
