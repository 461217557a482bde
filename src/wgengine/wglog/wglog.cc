#include "wgengine/wglog/wglog.h"

#include <array>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "envknob/envknob.h"
#include "platform/sync/mutex.h"

namespace vd::wglog {

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The device's routine start and stop lines (except the receiver's) and a
// few per-packet or per-change lines that say nothing the node's own logs
// do not.
bool Noisy(std::string_view format) {
  if (Contains(format, "Routine:") && !Contains(format, "receive incoming")) return true;
  static constexpr std::array<std::string_view, 4> kDropped = {"Failed to send data packet", "Interface up requested",
                                                               "Interface down requested", "Adding allowedip"};
  for (std::string_view d : kDropped) {
    if (Contains(format, d)) return true;
  }
  return false;
}

bool IsPeerText(std::string_view s) { return s.size() >= 6 && s.starts_with("peer(") && s.ends_with(")"); }

}  // namespace

class Logger::State {
 public:
  State(logger::Logf logf, LookupFunc lookup) : logf_(std::move(logf)), lookup_(std::move(lookup)) {}
  void Filter(std::string_view format, logger::Args args) EXCLUDES(mu_);
  void Invalidate() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    cache_.clear();
  }
  const logger::Logf& logf() const { return logf_; }

 private:
  std::pair<std::string, bool> Name(const std::string& peer) EXCLUDES(mu_);

  const logger::Logf logf_;
  const LookupFunc lookup_;
  platform::Mutex mu_;
  std::unordered_map<std::string, std::string> cache_ GUARDED_BY(mu_);
};

Logger::Logger(logger::Logf logf, LookupFunc lookup)
    : state_(std::make_shared<State>(std::move(logf), std::move(lookup))) {
  if (envknob::Bool("VD_DEBUG_RAW_WGLOG")) {
    device_logger_ = {logger::WithPrefix(state_->logf(), "wg: [v2] "), logger::WithPrefix(state_->logf(), "wg: ")};
    return;
  }
  std::shared_ptr<State> state = state_;
  const logger::Logf filtered{
      logger::Logf::Fn([state](std::string_view format, logger::Args args) { state->Filter(format, args); })};
  device_logger_ = {logger::WithPrefix(filtered, "wg: [v2] "), logger::WithPrefix(filtered, "wg: ")};
}

void Logger::Invalidate() { state_->Invalidate(); }

std::pair<std::string, bool> Logger::State::Name(const std::string& peer) {
  {
    platform::MutexLock lock(mu_);
    if (auto it = cache_.find(peer); it != cache_.end()) return {it->second, true};
  }
  auto [name, found] = lookup_(peer);
  if (found) {
    platform::MutexLock lock(mu_);
    cache_[peer] = name;
  }
  return {std::move(name), found};
}

void Logger::State::Filter(std::string_view format, logger::Args args) {  if (Noisy(format)) return;
  if (!lookup_) {
    logf_.Call(format, args);
    return;
  }
  using platform::fmt_internal::FormatArg;
  using platform::fmt_internal::kArgOps;
  // Replaced names live here; the copied list points at them.
  std::vector<std::string> names;
  std::vector<FormatArg> copy;
  for (size_t i = 0; i < args.n; ++i) {
    const FormatArg& a = args.args[i];
    const std::string* text = nullptr;
    if (a.ops == &kArgOps<std::string>) text = static_cast<const std::string*>(a.ptr);
    if (!text || !IsPeerText(*text)) continue;
    auto [name, found] = Name(*text);
    if (!found) continue;
    if (copy.empty()) {
      copy.assign(args.args, args.args + args.n);
      names.reserve(args.n);
    }
    names.push_back(std::move(name));
    copy[i] = platform::fmt_internal::MakeArg(names.back());
  }
  if (copy.empty()) {
    logf_.Call(format, args);
    return;
  }
  logf_.Call(format, logger::Args{copy.data(), copy.size()});
}

}  // namespace vd::wglog
