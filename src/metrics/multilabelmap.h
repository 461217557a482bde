// MultiLabelMap: a metric family keyed by a label record (labels.h).
//
// Lookups and additions to an existing label combination take no lock: the
// family publishes an immutable snapshot of its entries through an atomic
// pointer, and an insertion (under the family's mutex, re-checking first)
// publishes a new one. Earlier snapshots stay alive with the family, so a
// reader never sees freed memory; keys are only added, never removed. Each
// entry's label text is computed when it is inserted, so writing the page
// formats no keys. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/labels.h"
#include "metrics/prom.h"
#include "platform/expvar/expvar.h"
#include "platform/sync/mutex.h"

namespace vd::metrics {

template <LabelKey T>
class MultiLabelMap final : public platform::expvar::Var, public PrometheusWriter {
 public:
  // type: "counter" or "gauge" (empty writes no TYPE line); help: the HELP
  // text (empty writes none).
  MultiLabelMap(std::string type = {}, std::string help = {}) : type_(std::move(type)), help_(std::move(help)) {
    Publish(std::make_unique<Snapshot>());
  }
  MultiLabelMap(const MultiLabelMap&) = delete;
  MultiLabelMap& operator=(const MultiLabelMap&) = delete;

  const std::string& Type() const { return type_; }
  const std::string& Help() const { return help_; }

  // The variable of key, or null.
  std::shared_ptr<platform::expvar::Var> Get(const T& key) const {
    const Entry* e = Find(snap_.load(std::memory_order_acquire), key);
    return e ? e->val : nullptr;
  }

  // Adds delta to key's integer variable, creating it at 0; a variable of
  // another kind is left untouched.
  void Add(const T& key, int64_t delta) {
    const Entry* e = Find(snap_.load(std::memory_order_acquire), key);
    if (!e) e = GetOrFill(key);
    if (e->as_int) e->as_int->Add(delta);
  }

  // Makes v key's variable, replacing any earlier one.
  void Set(const T& key, std::shared_ptr<platform::expvar::Var> v) {
    platform::MutexLock l(mu_);
    AddKeyLocked(key, std::move(v), /*replace=*/true);
  }

  void WritePrometheus(std::string& w, std::string_view name) const override {
    if (!type_.empty()) {
      w += "# TYPE ";
      w += name;
      w += ' ';
      w += type_;
      w += '\n';
    }
    if (!help_.empty()) {
      w += "# HELP ";
      w += name;
      w += ' ';
      AppendHelp(w, help_);
      w += '\n';
    }
    const Snapshot* s = snap_.load(std::memory_order_acquire);
    for (const auto& e : s->sorted) {
      w += name;
      w += e->labels;
      w += ' ';
      if (e->as_int) {
        w += std::to_string(e->as_int->Value());
      } else if (auto* f = dynamic_cast<const platform::expvar::Float*>(e->val.get())) {
        platform::expvar::AppendFloat(w, f->Value());
      } else {
        w += e->val->String();
      }
      w += '\n';
    }
  }

  std::string String() const override { return "\"MultiLabelMap\""; }

 private:
  struct Entry {
    T key;
    std::string labels;
    std::shared_ptr<platform::expvar::Var> val;
    platform::expvar::Int* as_int;  // val as an Int, or null
  };
  struct Snapshot {
    std::vector<std::shared_ptr<const Entry>> sorted;  // by label text, byte-wise
    std::unordered_map<T, const Entry*, LabelKeyHash<T>> index;
  };

  static const Entry* Find(const Snapshot* s, const T& key) {
    auto it = s->index.find(key);
    return it == s->index.end() ? nullptr : it->second;
  }

  const Entry* GetOrFill(const T& key) {
    platform::MutexLock l(mu_);
    if (const Entry* e = Find(snap_.load(std::memory_order_acquire), key)) return e;
    return AddKeyLocked(key, std::make_shared<platform::expvar::Int>(), /*replace=*/false);
  }

  const Entry* AddKeyLocked(const T& key, std::shared_ptr<platform::expvar::Var> v, bool replace) REQUIRES(mu_) {
    const Snapshot* cur = snap_.load(std::memory_order_relaxed);
    auto e = std::make_shared<Entry>();
    e->key = key;
    e->labels = LabelString(key);
    e->as_int = dynamic_cast<platform::expvar::Int*>(v.get());
    e->val = std::move(v);
    auto next = std::make_unique<Snapshot>(*cur);
    auto pos = std::lower_bound(next->sorted.begin(), next->sorted.end(), e->labels,
                                [](const std::shared_ptr<const Entry>& x, const std::string& l) { return x->labels < l; });
    if (pos != next->sorted.end() && (*pos)->key == key) {
      if (!replace) return pos->get();
      *pos = e;
    } else {
      next->sorted.insert(pos, e);
    }
    next->index[key] = e.get();
    const Entry* out = e.get();
    Publish(std::move(next));
    return out;
  }

  void Publish(std::unique_ptr<Snapshot> s) NO_THREAD_SAFETY_ANALYSIS {
    snap_.store(s.get(), std::memory_order_release);
    snapshots_.push_back(std::move(s));
  }

  const std::string type_;
  const std::string help_;
  platform::Mutex mu_;
  std::atomic<const Snapshot*> snap_{nullptr};
  // Every snapshot ever published; readers may still hold any of them.
  std::vector<std::unique_ptr<const Snapshot>> snapshots_ GUARDED_BY(mu_);
};

}  // namespace vd::metrics
