#include "platform/json/shared_string.h"

#include <memory>
#include <ostream>
#include <vector>

#include "platform/sync/mutex.h"

namespace vd::platform::json {

// One distinct text: its holders' count and its place in the table's chain.
// A count goes from 1 to 0 only under the table's lock, and the table hands
// out new holders only under it, so a text found in the table is never one
// being freed.
struct SharedString::Rep {
  std::atomic<uint32_t> refs{1};
  uint32_t hash = 0;
  Rep* next = nullptr;  // the table bucket's chain
  std::string text;
};

namespace {

// Chained buckets (the chain link lives in the Rep, so a text costs one
// allocation and one bucket slot); the bucket count doubles with the texts.
class Table {
 public:
  SharedString::Rep* Find(std::string_view s, uint32_t h) REQUIRES(mu_) {
    if (buckets_.empty()) return nullptr;
    for (auto* r = buckets_[h & (buckets_.size() - 1)]; r; r = r->next) {
      if (r->hash == h && r->text == s) return r;
    }
    return nullptr;
  }
  void Insert(SharedString::Rep* r) REQUIRES(mu_) {
    if (count_ + 1 > buckets_.size()) Grow();
    auto& head = buckets_[r->hash & (buckets_.size() - 1)];
    r->next = head;
    head = r;
    ++count_;
  }
  void Erase(SharedString::Rep* r) REQUIRES(mu_) {
    for (auto** p = &buckets_[r->hash & (buckets_.size() - 1)]; *p; p = &(*p)->next) {
      if (*p == r) {
        *p = r->next;
        --count_;
        return;
      }
    }
  }
  size_t Count() const REQUIRES(mu_) { return count_; }

  Mutex mu_;

 private:
  void Grow() REQUIRES(mu_) {
    std::vector<SharedString::Rep*> next(buckets_.empty() ? 64 : 2 * buckets_.size(), nullptr);
    for (SharedString::Rep* head : buckets_) {
      while (head) {
        SharedString::Rep* r = std::exchange(head, head->next);
        auto& slot = next[r->hash & (next.size() - 1)];
        r->next = slot;
        slot = r;
      }
    }
    buckets_ = std::move(next);
  }

  std::vector<SharedString::Rep*> buckets_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: texts may be dropped by static destructors that run
// after this file's.
Table& table() {
  static Table* t = new Table;
  return *t;
}

uint32_t HashOf(std::string_view s) {
  const size_t h = std::hash<std::string_view>{}(s);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

const std::string& EmptyString() {
  static const std::string* empty = new std::string;
  return *empty;
}

}  // namespace

SharedString::SharedString(std::string_view s) {
  if (s.empty()) return;
  const uint32_t h = HashOf(s);
  Table& t = table();
  MutexLock lock(t.mu_);
  if (Rep* r = t.Find(s, h)) {
    r->refs.fetch_add(1, std::memory_order_relaxed);
    rep_ = r;
    return;
  }
  auto r = std::make_unique<Rep>();
  r->hash = h;
  r->text.assign(s);
  t.Insert(r.get());
  rep_ = r.release();
}

const std::string& SharedString::str() const { return rep_ ? rep_->text : EmptyString(); }

void SharedString::Ref(Rep* r) noexcept {
  if (r) r->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedString::Unref(Rep* r) noexcept {
  if (!r) return;
  // Above one holder, a count drops without the lock; the last holder
  // leaves under it (see Rep).
  uint32_t n = r->refs.load(std::memory_order_relaxed);
  while (n > 1) {
    if (r->refs.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  Table& t = table();
  {
    MutexLock lock(t.mu_);
    if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    t.Erase(r);
  }
  delete r;
}

std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.view(); }

size_t SharedString::TableSize() {
  Table& t = table();
  MutexLock lock(t.mu_);
  return t.Count();
}

}  // namespace vd::platform::json
