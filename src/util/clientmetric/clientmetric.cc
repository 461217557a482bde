/*
 * Keeps named metrics and writes them out in two forms: a full Prometheus listing and a compact
 * log encoding of what changed since the last pass. Publishing gives a metric a cell, unless it
 * has a value function, and appends it to registered_ and scan_ together, so one index means the
 * same metric in both. Metrics() caches a sorted snapshot that the next publication drops.
 * encode_mu_ spans an encoding pass and is taken before mu_. Bad names from the program itself go
 * to Fatal, while TryNew returns errors.
 */
#include "util/clientmetric/clientmetric.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "platform/fmt/fmt.h"
#include "platform/strings/hex.h"

namespace vd::clientmetric {

using platform::Error;
using platform::Fatal;
using platform::NewError;
using platform::Result;
using platform::Time;

namespace {

// A pass that comes sooner than this after the last one yields nothing.
constexpr platform::Duration kMinDeltaInterval = platform::Second * 15;
// How long a metric's name may go unrepeated in the log while its value changes.
constexpr platform::Duration kRenameInterval = platform::Hour * 4;

bool IsLegalRune(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position of the first illegal character, -1 for an empty name, or
// nullopt for a legal one.
std::optional<long> IllegalIndex(std::string_view name) {
  if (name.empty()) return -1;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsLegalRune(name[i])) return static_cast<long>(i);
  }
  return std::nullopt;
}

std::string IllegalNameText(std::string_view name, long index) {
  return platform::Sprintf("illegal metric name %q (index %v)", name, index);
}

}  // namespace

void Metric::NoCell(const char* op) const {
  // Tested first because a metric with a value function has no cell even once published.
  if (f_) Fatal(std::string(op) + "() called on metric with value function");
  // An unpublished metric has no cell yet.
  Fatal(std::string(op) + "() called on unpublished metric " + name_);
}

void Metric::Publish() { reg_->Publish(this); }

int64_t AggregateCounter::Value() const {
  platform::ReaderMutexLock l(mu_);
  int64_t sum = 0;
  for (const auto& v : counters_) sum += v->Value();
  return sum;
}

void AggregateCounter::Register(std::shared_ptr<platform::expvar::Int> v) {
  platform::WriterMutexLock l(mu_);
  // Returns before the reset below, so registering a counter twice does not wipe its count.
  if (counters_.Contains(v)) return;
  // A new member starts from 0, so what it counted before joining does not jump into the sum.
  v->Set(0);
  counters_.Add(std::move(v));
}

void AggregateCounter::Unregister(const std::shared_ptr<platform::expvar::Int>& v) {
  platform::WriterMutexLock l(mu_);
  // The counter takes its count with it, so the aggregate's value can fall.
  counters_.Delete(v);
}

void AggregateCounter::UnregisterAll() {
  platform::WriterMutexLock l(mu_);
  counters_ = set::Set<std::shared_ptr<platform::expvar::Int>>();
}

Metric* Registry::MakeLocked(std::string name, Type typ) {
  // Each metric is its own heap object, so the pointers handed out stay valid when owned_ grows.
  owned_.push_back(std::unique_ptr<Metric>(new Metric(this, std::move(name), typ)));
  return owned_.back().get();
}

Metric* Registry::NewUnpublished(std::string_view name, Type typ) {
  if (auto idx = IllegalIndex(name)) Fatal(IllegalNameText(name, *idx));
  platform::MutexLock l(mu_);
  return MakeLocked(std::string(name), typ);
}

void Registry::Publish(Metric* m) {
  platform::MutexLock l(mu_);
  PublishLocked(m);
}

void Registry::PublishLocked(Metric* m) {
  if (m->name_.empty()) Fatal("unnamed Metric");
  // The caller holds mu_ from this test to the insertion, so two publications of one name cannot
  // both pass.
  if (by_name_.contains(m->name_)) Fatal("duplicate metric " + m->name_);
  by_name_.emplace(m->name_, m);
  // Snapshots already handed out live on through their shared_ptr; the next Metrics() call builds
  // a new one.
  sorted_.reset();
  // Whether a metric gets a cell is decided here once, so f_ has to be set before publishing.
  if (!m->f_) {
    m->idx_ = cells_.NewCell();
    m->cells_ = &cells_;
    ++num_cells_;
  }
  registered_.push_back(m);
  // Holds the address of the metric's own f_, which does not move. With f null, the value comes
  // from the cell.
  scan_.push_back(ScanEntry{.cell = m->idx_, .f = m->f_ ? &m->f_ : nullptr});
}

Metric* Registry::NewCounter(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::kCounter);
  Publish(m);
  return m;
}

Metric* Registry::NewGauge(std::string_view name) {
  Metric* m = NewUnpublished(name, Type::kGauge);
  Publish(m);
  return m;
}

Metric* Registry::NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  Metric* m = NewUnpublished(name, Type::kCounter);
  m->f_ = std::move(f);
  Publish(m);
  return m;
}

AggregateCounter* Registry::NewAggregateCounter(std::string_view name) {
  AggregateCounter* agg;
  {
    // The scope ends before NewCounterFunc, which takes mu_ itself.
    platform::MutexLock l(mu_);
    aggregates_.push_back(std::make_unique<AggregateCounter>());
    agg = aggregates_.back().get();
  }
  NewCounterFunc(name, [agg] { return agg->Value(); });
  return agg;
}

Error CheckOutsideName(std::string_view name) {
  if (name.size() > kMaxOutsideNameLen) {
    return NewError("metric name too long (" + std::to_string(name.size()) + " bytes, at most " +
                    std::to_string(kMaxOutsideNameLen) + ")");
  }
  if (auto idx = IllegalIndex(name)) return NewError(IllegalNameText(name, *idx));
  // The empty name was refused just above, so name[0] exists. This rule is for outside names
  // alone: NewUnpublished accepts a leading digit.
  if (name[0] >= '0' && name[0] <= '9') return NewError(IllegalNameText(name, 0));
  return {};
}

Result<Metric*> Registry::TryNew(std::string_view name, Type typ) {
  if (Error err = CheckOutsideName(name)) return err;
  // One hold covers the checks and PublishLocked, so a duplicate is returned as an error here and
  // does not reach the Fatal there.
  platform::MutexLock l(mu_);
  if (by_name_.contains(std::string(name))) return NewError("duplicate metric " + std::string(name));
  if (outside_count_ >= kMaxOutsideMetrics) {
    return NewError("too many metrics (at most " + std::to_string(kMaxOutsideMetrics) + " named from outside)");
  }
  // Counted after the checks, so refused names do not use up the limit.
  ++outside_count_;
  Metric* m = MakeLocked(std::string(name), typ);
  PublishLocked(m);
  return m;
}

std::shared_ptr<const std::vector<Metric*>> Registry::Metrics() {
  platform::MutexLock l(mu_);
  if (!sorted_) {
    std::vector<Metric*> all;
    all.reserve(by_name_.size());
    for (const auto& [name, m] : by_name_) all.push_back(m);
    std::sort(all.begin(), all.end(), [](const Metric* a, const Metric* b) { return a->name_ < b->name_; });
    sorted_ = std::make_shared<const std::vector<Metric*>>(std::move(all));
  }
  return sorted_;
}

bool Registry::HasPublished(std::string_view name) {
  platform::MutexLock l(mu_);
  return by_name_.contains(std::string(name));
}

void Registry::WritePrometheusExpositionFormat(std::string& w) {
  // Held for the loop: a metric published meanwhile replaces the registry's
  // snapshot, and a temporary would be gone before the first element is read.
  const std::shared_ptr<const std::vector<Metric*>> all = Metrics();
  for (const Metric* m : *all) {
    w += "# TYPE ";
    w += m->Name();
    w += m->Type() == Type::kGauge ? " gauge\n" : " counter\n";
    w += m->Name();
    w += ' ';
    w += std::to_string(m->Value());
    w += '\n';
  }
}

void AppendHexVarint(std::string& out, int64_t x) {
  // Zigzag maps small values of either sign to small unsigned ones: 0, -1, 1, -2 become 0, 1, 2,
  // 3. x >> 63 is all ones for a negative x and zero otherwise.
  uint64_t u = (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
  std::array<uint8_t, 10> bytes;  // a 64-bit varint's most
  size_t n = 0;
  while (u >= 0x80) {
    // Seven bits a byte, lowest first, with the high bit saying that more follow. 64 becomes 128
    // by zigzag, then the bytes 80 01, and is written "8001".
    bytes[n++] = static_cast<uint8_t>(u & 0x7F) | 0x80;
    u >>= 7;
  }
  bytes[n++] = static_cast<uint8_t>(u);
  platform::strings::AppendHex(out, std::span<const uint8_t>(bytes.data(), n));
}

std::string Registry::EncodeLogZodaMetricsDelta(Time now) {
  // Keeps passes apart for their whole length. funcs_ and func_values_ are used below without mu_,
  // so this lock is what protects them.
  platform::MutexLock enc(encode_mu_);
  // Value functions are called with no lock of the registry held: they may
  // read other metrics or use the registry. A metric published meanwhile
  // waits for the next pass.
  size_t n;
  {
    platform::MutexLock l(mu_);
    // An early call leaves last_delta_ and the logged values alone, so the changes are still there
    // for a later pass. The first call is not held back.
    if (!last_delta_.IsZero() && now.Sub(last_delta_) < kMinDeltaInterval) return {};
    last_delta_ = now;
    n = scan_.size();
    funcs_.clear();
    // The pointers are copied out because scan_ may grow, and move its entries, once mu_ is
    // released.
    for (const ScanEntry& e : scan_) funcs_.push_back(e.f);
  }
  func_values_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (funcs_[i]) func_values_[i] = (*funcs_[i])();
  }
  platform::MutexLock l(mu_);
  enc_buf_.clear();
  // The plain metrics' values under one hold of the cells' mutex.
  values_.resize(num_cells_);
  cells_.Values(values_);
  for (size_t i = 0; i < n; ++i) {
    ScanEntry& e = scan_[i];
    int64_t cur = e.f ? func_values_[i] : values_[e.cell];
    if (cur == e.last_logged) continue;
    // Subtracts unsigned, so a value that wrapped around still gives a delta that adds up modulo
    // 2^64.
    int64_t delta = static_cast<int64_t>(static_cast<uint64_t>(cur) - static_cast<uint64_t>(e.last_logged));
    e.last_logged = cur;
    const Metric* m = registered_[i];
    // Ids are given at the first logged change, counting from 1, so metrics that stay unchanged
    // take none.
    if (e.wire_id == 0) e.wire_id = ++num_wire_id_;
    // A name goes out with the absolute value, so a reader can pick the metric up from here. A
    // first pass with "foo" at 1 and wire id 1 writes "N06fooS0202"; when it then reaches 3, the
    // next writes "I0204", a delta of 2. The age of the name is looked at only when the value has
    // changed.
    if (e.last_named.IsZero() || now.Sub(e.last_named) > kRenameInterval) {
      std::string name = m->typ_ == Type::kGauge ? "gauge_" + m->name_ : m->name_;
      enc_buf_ += 'N';
      AppendHexVarint(enc_buf_, static_cast<int64_t>(name.size()));
      enc_buf_ += name;
      e.last_named = now;
      enc_buf_ += 'S';
      AppendHexVarint(enc_buf_, e.wire_id);
      AppendHexVarint(enc_buf_, cur);
    } else if (e.deltas_disabled) {
      enc_buf_ += 'S';
      AppendHexVarint(enc_buf_, e.wire_id);
      AppendHexVarint(enc_buf_, cur);
    } else {
      enc_buf_ += 'I';
      AppendHexVarint(enc_buf_, e.wire_id);
      AppendHexVarint(enc_buf_, delta);
    }
  }
  // Returns a copy, so enc_buf_ can keep its storage for the next pass.
  return enc_buf_.empty() ? std::string() : enc_buf_;
}

Registry& Default() {
  // Code that runs during process exit can therefore still bump its metrics.
  static Registry* reg = new Registry;  // lives for the process; never destroyed
  return *reg;
}

std::string EncodeLogZodaMetricsDelta() { return Default().EncodeLogZodaMetricsDelta(Time::Now()); }

}  // namespace vd::clientmetric
