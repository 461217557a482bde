/*
 * Starts counted background tasks and rewrites the addresses in stack dumps. Each task shares the
 * tracker's state; its exit drops the count, copies the callbacks under the lock and then starts
 * them. A dump is cut to its limit before it is scrubbed, and scrubbing keeps its length.
 */
#include "util/tasks/tasks.h"

#include <charconv>
#include <unordered_map>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/stackdump/stackdump.h"

namespace vd::tasks {

void Tracker::Spawn(platform::Task f) {
  // Counted before the task starts, so its decrement at exit cannot come first and take the count
  // below zero.
  s_->running.fetch_add(1);
  platform::Go([s = s_, f = std::move(f)]() mutable {
    struct OnExit {
      std::shared_ptr<State> s;
      ~OnExit() {
        s->running.fetch_sub(1);
        std::vector<std::function<void()>> callbacks;
        {
          platform::MutexLock lock(s->mu);
          for (const auto& [h, cb] : s->on_done) callbacks.push_back(cb);
        }
        for (auto& cb : callbacks) platform::Go(std::move(cb));
      }
    } on_exit{s};
    f();
  });
}

std::function<void()> Tracker::AddDoneCallback(std::function<void()> f) {
  set::Handle h;
  {
    platform::MutexLock lock(s_->mu);
    h = s_->on_done.Add(std::move(f));
  }
  // Holds the state weakly, so a kept remover neither prolongs its life nor fails once the state
  // is gone.
  return [weak = std::weak_ptr<State>(s_), h] {
    if (auto s = weak.lock()) {
      platform::MutexLock lock(s->mu);
      s->on_done.Delete(h);
    }
  };
}

namespace {
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

void ScrubHex(std::string& dump) {
  std::unordered_map<std::string, std::string> seen;
  size_t i = 0;
  while (i + 1 < dump.size()) {
    if (dump[i] != '0' || dump[i + 1] != 'x') {
      ++i;
      continue;
    }
    size_t end = i + 2;
    while (end < dump.size() && IsHexDigit(dump[end])) ++end;
    const std::string span = dump.substr(i, end - i);
    if (span != "0x0") {
      auto write = [&](const std::string& text) {
        // Underscores fill the whole span first; the text then covers its start, so 0x5 with v1%5
        // leaves v1%.
        dump.replace(i, end - i, end - i, '_');
        dump.replace(i, std::min(text.size(), end - i), text, 0, std::min(text.size(), end - i));
      };
      if (auto it = seen.find(span); it != seen.end()) {
        write(it->second);
      } else {
        uint64_t v = 0;
        const char* first = span.data() + 2;
        const char* last = span.data() + span.size();
        auto [p, ec] = std::from_chars(first, last, v, 16);
        if (first == last || ec != std::errc() || p != last) {
          write("?");
        } else {
          // The number is the count of texts seen so far plus one: with one seen, 0x9a1 (2465)
          // becomes v2%1, as 2465 mod 8 is 1.
          std::string text = platform::Sprintf("v%d%%%d", seen.size() + 1, v % 8);
          seen.emplace(span, text);
          write(text);
        }
      }
    }
    i = end;
  }
}

std::string ScrubCapturedDump(std::string captured) {
  if (captured.size() > kMaxTaskDump) captured.resize(kMaxTaskDump);
  ScrubHex(captured);
  return captured;
}

std::string ScrubbedTaskDump(bool all) {
  return ScrubCapturedDump(all ? platform::stackdump::DumpThreads(platform::Second)
                               : platform::stackdump::DumpCurrentThread());
}

}  // namespace vd::tasks
