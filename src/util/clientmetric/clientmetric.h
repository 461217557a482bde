// Client metrics: the process-wide named counters and gauges that components
// bump as things happen, offered as a Prometheus text page and as a compact
// delta encoding carried in uploaded log entries.
//
// Metrics are created by each package's registration function at start-up
// (never by static initialisers) and live for the whole process: a Metric* is
// never freed. Add takes no lock: it adds to the calling thread's own cell of
// the metric (cells.h) with a plain load and store. Value and Set combine the
// threads' cells under the cells' mutex; everything else takes the
// registry's mutex.
//
// Names are one or more of A-Z, a-z, 0-9 and "_". The program's own names are
// fixed, so an illegal or duplicate one is a programming error and stops the
// process. Names that come from outside (front ends, peers, gateways) go
// through TryNew, which checks them, bounds how many such metrics can exist,
// and returns an error instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/expvar/expvar.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "util/clientmetric/cells.h"
#include "util/set/set.h"

namespace vd::clientmetric {

enum class Type : uint8_t { kGauge = 0, kCounter = 1 };

class Registry;

class Metric {
 public:
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& Name() const { return name_; }
  clientmetric::Type Type() const { return typ_; }
  // f() for a function counter, else the sum of the metric's cells.
  int64_t Value() const { return f_ ? f_() : cells_ ? cells_->Value(idx_) : 0; }
  void Add(int64_t n) {
    if (cells_ == nullptr) [[unlikely]] NoCell("Add");
    cells_->Add(idx_, n);
  }
  void Set(int64_t n) {
    if (cells_ == nullptr) [[unlikely]] NoCell("Set");
    cells_->Set(idx_, n);
  }
  // Registers the metric with the registry that made it.
  void Publish();

 private:
  friend class Registry;
  Metric(Registry* reg, std::string name, clientmetric::Type typ) : reg_(reg), name_(std::move(name)), typ_(typ) {}
  [[noreturn]] void NoCell(const char* op) const;

  internal::CellSet* cells_ = nullptr;  // none until published, and for a function counter
  size_t idx_ = 0;                      // the metric's cell
  std::function<int64_t()> f_;
  Registry* const reg_;
  const std::string name_;
  const clientmetric::Type typ_;
};

// A counter that sums the current values of a changing set of integer
// variables (for example the per-connection counters of live connections).
class AggregateCounter {
 public:
  int64_t Value() const EXCLUDES(mu_);
  // Adds v (set to 0 first) unless it is already there.
  void Register(std::shared_ptr<platform::expvar::Int> v) EXCLUDES(mu_);
  void UnregisterAll() EXCLUDES(mu_);

 private:
  mutable platform::SharedMutex mu_;
  set::Set<std::shared_ptr<platform::expvar::Int>> counters_ GUARDED_BY(mu_);
};

// A front end's request to create or change a metric (JSON: name, type,
// value, op).
struct MetricUpdate {
  std::string Name;
  std::string Type;  // "counter" or "gauge"
  int64_t Value = 0;
  std::string Op;  // "add", "set", or empty for add
};

// Limits on metrics named from outside.
inline constexpr size_t kMaxOutsideNameLen = 256;
inline constexpr size_t kMaxOutsideMetrics = 1000;

// A set of metrics; the process has one (Default), tests make their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // An unpublished metric; an illegal name stops the process.
  Metric* NewUnpublished(std::string_view name, Type typ) EXCLUDES(mu_);
  Metric* NewCounter(std::string_view name);
  Metric* NewGauge(std::string_view name);
  Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f);
  AggregateCounter* NewAggregateCounter(std::string_view name);
  void Publish(Metric* m) EXCLUDES(mu_);

  // A published metric whose name came from outside: checked and bounded;
  // failures are errors, never a stop.
  platform::Result<Metric*> TryNew(std::string_view name, Type typ) EXCLUDES(mu_);

  // All published metrics sorted by name; shared, do not change it.
  std::shared_ptr<const std::vector<Metric*>> Metrics() EXCLUDES(mu_);
  bool HasPublished(std::string_view name) EXCLUDES(mu_);
  void WritePrometheusExpositionFormat(std::string& w);
  // One pass of the log encoding at now; empty when nothing is to be sent or
  // the last pass was less than 15 seconds ago.
  std::string EncodeLogZodaMetricsDelta(platform::Time now) EXCLUDES(encode_mu_, mu_);

 private:
  friend class Metric;
  // A published metric as the log encoding sees it, in publication order
  // (registered_ holds the metric at the same index).
  struct ScanEntry {
    size_t cell = 0;                             // for a plain metric
    const std::function<int64_t()>* f = nullptr;  // for a function counter
    int64_t last_logged = 0;
    int wire_id = 0;  // 0 until first sent
    platform::Time last_named{};
    bool deltas_disabled = false;  // absolute values only (nothing sets it today)
  };
  Metric* MakeLocked(std::string name, Type typ) REQUIRES(mu_);
  void PublishLocked(Metric* m) REQUIRES(mu_);

  // Serialises encoding passes (taken before mu_), so a pass can call value
  // functions without mu_.
  platform::Mutex encode_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<const std::function<int64_t()>*> funcs_ GUARDED_BY(encode_mu_);  // scratch of the pass
  std::vector<int64_t> func_values_ GUARDED_BY(encode_mu_);
  platform::Mutex mu_;
  std::vector<std::unique_ptr<Metric>> owned_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<AggregateCounter>> aggregates_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Metric*> by_name_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<Metric*>> sorted_ GUARDED_BY(mu_);  // null when dirty
  std::vector<Metric*> registered_ GUARDED_BY(mu_);
  std::vector<ScanEntry> scan_ GUARDED_BY(mu_);
  internal::CellSet cells_;
  size_t num_cells_ GUARDED_BY(mu_) = 0;
  std::vector<int64_t> values_ GUARDED_BY(mu_);  // scratch of the encoding pass
  int num_wire_id_ GUARDED_BY(mu_) = 0;
  platform::Time last_delta_ GUARDED_BY(mu_);
  std::string enc_buf_ GUARDED_BY(mu_);
  size_t outside_count_ GUARDED_BY(mu_) = 0;
};

// The process's registry.
Registry& Default();

// The process registry's operations.
inline Metric* NewUnpublished(std::string_view name, Type typ) { return Default().NewUnpublished(name, typ); }
inline Metric* NewCounter(std::string_view name) { return Default().NewCounter(name); }
inline Metric* NewGauge(std::string_view name) { return Default().NewGauge(name); }
inline Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  return Default().NewCounterFunc(name, std::move(f));
}
inline AggregateCounter* NewAggregateCounter(std::string_view name) { return Default().NewAggregateCounter(name); }
inline std::shared_ptr<const std::vector<Metric*>> Metrics() { return Default().Metrics(); }
inline bool HasPublished(std::string_view name) { return Default().HasPublished(name); }
inline void WritePrometheusExpositionFormat(std::string& w) { Default().WritePrometheusExpositionFormat(w); }
std::string EncodeLogZodaMetricsDelta();

// Checks a name from outside: non-empty, at most kMaxOutsideNameLen bytes,
// only A-Z, a-z, 0-9 and "_", and not starting with a digit (the exposition
// format's rule).
platform::Error CheckOutsideName(std::string_view name);

// The hex varint of x: zigzag, base-128 groups least significant first, each
// byte as two lower-case hex digits.
void AppendHexVarint(std::string& out, int64_t x);

}  // namespace vd::clientmetric
