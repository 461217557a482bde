// Exported variables: named values that render themselves as text.
//
// Int (atomic signed 64-bit), Float (atomic 64-bit float), Func (a function
// whose result is the value) and Map (name to variable, names kept sorted).
// Each variable's String is its text: an Int's decimal value, a Float's float
// form (FormatFloat), a Func's result as JSON, a Map as a JSON object. All
// operations are thread-safe.
//
// The process-wide set (Publish, Get, Do) holds variables that live for the
// whole process; publishing a name twice stops the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sync/mutex.h"

namespace vd::platform::expvar {

class Var {
 public:
  virtual ~Var() = default;
  virtual std::string String() const = 0;
};

class Int final : public Var {
 public:
  Int() = default;
  explicit Int(int64_t v) : v_(v) {}
  void Add(int64_t delta) { v_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string String() const override { return std::to_string(Value()); }

 private:
  std::atomic<int64_t> v_{0};
};

class Float final : public Var {
 public:
  Float() = default;
  explicit Float(double v) : v_(v) {}
  void Add(double delta);
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }
  std::string String() const override;

 private:
  std::atomic<double> v_{0};
};

// What a Func returns.
using FuncValue = std::variant<int64_t, uint64_t, double, std::string, bool>;

class Func final : public Var {
 public:
  explicit Func(std::function<FuncValue()> f) : f_(std::move(f)) {}
  FuncValue Value() const { return f_(); }
  // The result as JSON; empty when it has no JSON form (NaN, infinities).
  std::string String() const override;

 private:
  std::function<FuncValue()> f_;
};

class Map final : public Var {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Var>>;

  std::shared_ptr<Var> Get(std::string_view key) const EXCLUDES(mu_);
  void Set(std::string_view key, std::shared_ptr<Var> v) EXCLUDES(mu_);
  // Adds delta to the Int under key, creating it at 0; an entry of another
  // kind is left alone.
  void Add(std::string_view key, int64_t delta) EXCLUDES(mu_);
  // Adds delta to the Float under key, creating it at 0.
  void AddFloat(std::string_view key, double delta) EXCLUDES(mu_);
  void Delete(std::string_view key) EXCLUDES(mu_);
  // The entries in name order, as they are now. Visiting works on this copy,
  // so a visitor may change the map.
  std::vector<Entry> Entries() const EXCLUDES(mu_);
  void Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& fn) const;
  // {"name": text, ...} in name order.
  std::string String() const override;

 private:
  template <class V, class Fn>
  void Update(std::string_view key, Fn fn) EXCLUDES(mu_);

  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars_ GUARDED_BY(mu_);
};

// The process-wide set.
void Publish(std::string_view name, std::shared_ptr<Var> v);
std::shared_ptr<Var> Get(std::string_view name);
void Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& fn);

// The float form: the shortest decimal digits that read back to the same
// double; plain when the decimal exponent lies in [-4, 5] (0.0001, 123456,
// 3.5), else one digit, a point and the rest if any, "e", a sign and at least
// two exponent digits (1e+06, 1.234567e+06); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
void AppendFloat(std::string& out, double v);

// A JSON string literal for s (with <, >, & and U+2028/U+2029 escaped, and
// invalid UTF-8 replaced by U+FFFD).
std::string QuoteJSON(std::string_view s);

}  // namespace vd::platform::expvar
