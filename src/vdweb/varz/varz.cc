/*
 * Renders named variables as Prometheus text and publishes a set of process variables. WritePage
 * collects what the walk visits, sorts it without type prefixes, and passes each variable to
 * WritePromExpVar, which gets the metric name, type and label from PrometheusMetric and picks a
 * form by the variable's dynamic type. Several kinds that have no Prometheus form leave a "#
 * skipping" line instead of a sample. The start time, the executable's name and the parsed names
 * are kept for the life of the process, the parsed names under a mutex.
 */
#include "vdweb/varz/varz.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "metrics/metrics.h"
#include "platform/demangle/demangle.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "version/sys.h"
#include "version/version.h"

namespace vd::varz {

using platform::expvar::Float;
using platform::expvar::Func;
using platform::expvar::FuncValue;
using platform::expvar::Int;
using platform::expvar::Map;
using platform::expvar::Var;

namespace {

constexpr std::string_view kTypePrefixes[] = {"gauge_", "counter_", "labelmap_", "histogram_"};

// The first call fixes the value for good, so Register calls it early; otherwise uptime would
// count from the first reading.
platform::Time StartTime() {
  static const platform::Time start = platform::Time::Now();
  return start;
}

// The running executable's file name, links resolved; empty when unknown.
const std::string& ExeName() {
  static const std::string name = [] {
    auto exe = version::ExecutablePath();
    if (!exe.ok()) return std::string();
    std::string path = *exe;
    char buf[PATH_MAX];
    // When the links can't be resolved, the unresolved path is used. The buffer needs PATH_MAX
    // bytes because realpath is given no size.
    if (realpath(path.c_str(), buf)) path = buf;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }();
  return name;
}

// Supplies the kind shown in "# skipping" lines. The listed kinds have fixed names; any other
// falls back to its C++ type name.
std::string KindName(const Var& v) {
  if (dynamic_cast<const Int*>(&v)) return "expvar.Int";
  if (dynamic_cast<const Float*>(&v)) return "expvar.Float";
  if (dynamic_cast<const Func*>(&v)) return "expvar.Func";
  if (dynamic_cast<const Map*>(&v)) return "expvar.Map";
  if (dynamic_cast<const metrics::LabelMap*>(&v)) return "metrics.LabelMap";
  if (dynamic_cast<const metrics::Histogram*>(&v)) return "metrics.Histogram";
  if (dynamic_cast<const metrics::Set*>(&v)) return "metrics.Set";
  return platform::DynamicTypeName(v);
}

// The case numbers follow the order of FuncValue's alternatives. IsNumber and the index test in
// WritePromExpVar depend on the same order, so all three must change together.
const char* ValueTypeName(const FuncValue& v) {
  switch (v.index()) {
    case 0: return "int64";
    case 1: return "uint64";
    case 2: return "float64";
    case 3: return "string";
    default: return "bool";
  }
}

// The value must be a number: for a string or a bool, std::get<double> throws. Callers test the
// index first.
void AppendNumber(std::string& w, const FuncValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) {
    w += std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    w += std::to_string(*u);
  } else {
    platform::expvar::AppendFloat(w, std::get<double>(v));
  }
}

bool IsNumber(const FuncValue& v) { return v.index() <= 2; }

void TypeLine(std::string& w, std::string_view name, std::string_view type) {
  w += "# TYPE ";
  w += name;
  w += ' ';
  w += type;
  w += '\n';
}

// "# TYPE N T" and "N value" for a plain integer or float.
template <class Value>
void TypedSample(std::string& w, std::string_view name, std::string_view type, const Value& value) {
  TypeLine(w, name, type);
  w += name;
  w += ' ';
  w += value;
  w += '\n';
}

void Skipping(std::string& w, std::string_view name, std::string_view what) {
  w += "# skipping ";
  w += name;
  w += ": ";
  w += what;
  w += '\n';
}

// Appends a variable map entry's value; false when it is neither an
// integer nor a float.
bool AppendMapEntryValue(std::string& w, const Var& v) {
  if (auto* i = dynamic_cast<const Int*>(&v)) {
    w += std::to_string(i->Value());
    return true;
  }
  if (auto* f = dynamic_cast<const Float*>(&v)) {
    platform::expvar::AppendFloat(w, f->Value());
    return true;
  }
  return false;
}

// Turns any text into a legal metric name: "a.b c" becomes "a_b_c". A name can't be empty or begin
// with a digit, so "2fast" becomes "_2fast", and text made up only of dropped bytes becomes "_".
std::string Sanitize(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':') {
      out += c;
    } else if (u >= 0x20 && u < 0x7F) {
      out += '_';
    }
    // Control characters, DEL and everything outside ASCII are dropped.
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

}  // namespace

// Takes off at most one type prefix and then a label part: "gauge_labelmap_reason_drops" gives the
// name "drops", type "gauge" and label "reason". The order matters: in "labelmap_gauge_x" the word
// "gauge" is the label, and the type stays empty.
PrometheusMetricDetails PrometheusMetric(std::string_view prefix, std::string_view key) {
  // The mutex and the cache are never deleted, so a call made during static destruction still
  // finds them.
  static platform::Mutex* mu = new platform::Mutex;
  static auto* cache = new std::unordered_map<std::string, PrometheusMetricDetails>;
  std::string full = std::string(prefix) + std::string(key);
  {
    // The lock isn't held while parsing. Two threads may both miss and both parse; the later store
    // then overwrites the earlier one.
    platform::MutexLock l(*mu);
    if (auto it = cache->find(full); it != cache->end()) return it->second;
  }
  PrometheusMetricDetails d;
  for (auto [p, t] : {std::pair{"gauge_", "gauge"}, {"counter_", "counter"}, {"histogram_", "histogram"}}) {
    if (key.starts_with(p)) {
      d.Type = t;
      key.remove_prefix(std::string_view(p).size());
      break;
    }
  }
  if (key.starts_with("labelmap_")) {
    key.remove_prefix(9);
    // With no further underscore there is no label, and the whole rest is the name:
    // "labelmap_nolabel" gives "nolabel".
    if (size_t us = key.find('_'); us != std::string_view::npos) {
      d.Label = key.substr(0, us);
      key.remove_prefix(us + 1);
    }
  }
  // Joined before sanitising, so a digit at the start of key needs no extra underscore behind a
  // prefix.
  d.Name = Sanitize(std::string(prefix) + std::string(key));
  platform::MutexLock l(*mu);
  (*cache)[full] = d;
  return d;
}

std::string_view RemoveTypePrefixes(std::string_view name) {
  for (std::string_view p : kTypePrefixes) {
    if (name.starts_with(p)) return name.substr(p.size());
  }
  return name;
}

// The order of the tests matters. Sets, floats, integers and self-writing families return first;
// then variables without a type prefix are handled, of which only maps and label maps go on to the
// last part.
void WritePromExpVar(std::string& w, std::string_view prefix, std::string_view key,
                     const std::shared_ptr<Var>& var) {
  if (!var) return;
  const Var& v = *var;
  if (auto* set = dynamic_cast<const metrics::Set*>(&v)) {
    std::string sub = std::string(prefix) + std::string(key) + "_";
    // The set's name travels as the prefix, so an entry's own type prefix still stands at the
    // start of its key: "gauge_a" in the set "s" becomes "s_a" of type gauge.
    for (const auto& [k, entry] : set->Map.Entries()) WritePromExpVar(w, sub, k, entry);
    return;
  }
  PrometheusMetricDetails d = PrometheusMetric(prefix, key);
  const std::string& name = d.Name;
  if (auto* f = dynamic_cast<const Float*>(&v)) {
    // A type named by the prefix wins; otherwise a float counts as a gauge and an integer, below,
    // as a counter.
    TypedSample(w, name, d.Type.empty() ? "gauge" : d.Type, f->String());
    return;
  }
  if (auto* i = dynamic_cast<const Int*>(&v)) {
    TypedSample(w, name, d.Type.empty() ? "counter" : d.Type, i->String());
    return;
  }
  if (auto* pw = dynamic_cast<const metrics::PrometheusWriter*>(&v)) {
    pw->WritePrometheus(w, name);
    return;
  }
  auto* func = dynamic_cast<const Func*>(&v);
  auto* map = dynamic_cast<const Map*>(&v);
  auto* label_map = dynamic_cast<const metrics::LabelMap*>(&v);
  if (d.Type.empty()) {
    if (func) {
      // Returns before the function is run, and writes nothing at all.
      if (key == "memstats") return;
      FuncValue val = func->Value();
      // A sample's value must be a number, so a version string is carried as a label on the
      // constant 1: build_version{version="1.0"} 1.
      if (auto* s = std::get_if<std::string>(&val); s && std::string_view(name).ends_with("version")) {
        w += name;
        w += "{version=";
        metrics::AppendLabelValue(w, *s);
        // Only the bare name "version" also gets the executable's name.
        if (name == "version") {
          w += ",binary=";
          metrics::AppendLabelValue(w, ExeName());
        }
        w += "} 1\n";
        return;
      }
      if (IsNumber(val)) {
        w += name;
        w += ' ';
        AppendNumber(w, val);
        w += '\n';
        return;
      }
      Skipping(w, name, "expvar.Func returning " + std::string(ValueTypeName(val)) + " has no Prometheus type");
      return;
    }
    // Histograms end here too when their name lacks a type prefix.
    if (!map && !label_map) {
      Skipping(w, name, KindName(v) + " has no Prometheus type");
      return;
    }
  }
  if (auto* h = dynamic_cast<const metrics::Histogram*>(&v)) {
    h->PromExport(w, name);
  } else if (map) {
    // The label form needs both a label and a type. With either one missing, the entry's key joins
    // the name and no TYPE line is written: "labelmap_reason_drops" with the entry acl = 3 gives
    // "drops_acl 3".
    bool labelled = !d.Label.empty() && !d.Type.empty();
    if (labelled) TypeLine(w, name, d.Type);
    for (const auto& [k, entry] : map->Entries()) {
      // Built apart from w, so an entry with an unsuitable value leaves no half-written line on
      // the page.
      std::string line = name;
      if (labelled) {
        line += '{';
        line += d.Label;
        line += '=';
        metrics::AppendLabelValue(line, k);
        line += '}';
      } else {
        line += '_';
        line += k;
      }
      line += ' ';
      if (AppendMapEntryValue(line, *entry)) {
        w += line;
        w += '\n';
      } else {
        Skipping(w, name, "entry " + k + " is " + KindName(*entry) + ", neither an integer nor a float");
      }
    }
  } else if (func) {
    FuncValue val = func->Value();
    // Under a type prefix, int64 and float64 are written and uint64 is skipped; without a prefix,
    // the branch above writes all three.
    if (val.index() == 0 || val.index() == 2) {
      std::string text;
      AppendNumber(text, val);
      TypedSample(w, name, d.Type, text);
    } else {
      Skipping(w, name, "expvar.Func returning " + std::string(ValueTypeName(val)) + " is not a number");
    }
  } else if (label_map) {
    if (!d.Type.empty()) TypeLine(w, name, d.Type);
    // The label's name comes from the variable itself, not from d.Label.
    std::string_view label = label_map->Label.empty() ? std::string_view("label") : std::string_view(label_map->Label);
    for (const auto& [k, entry] : label_map->Map.Entries()) {
      w += name;
      w += '{';
      w += label;
      w += '=';
      metrics::AppendLabelValue(w, k);
      w += "} ";
      w += entry->String();
      w += '\n';
    }
  }
}

namespace {
// Only one prefix is left out of the key, so "gauge_labelmap_reason_drops" sorts as
// "labelmap_reason_drops" although its metric is named "drops".
struct SortedKV {
  std::string name;
  std::shared_ptr<Var> var;
  size_t prefix_len;  // the sort key is name without its first type prefix
  std::string_view SortKey() const { return std::string_view(name).substr(prefix_len); }
};
}  // namespace

std::string WritePage(const DoFunc& do_fn) {
  std::vector<SortedKV> list;
  do_fn([&list](const std::string& name, const std::shared_ptr<Var>& v) {
    list.push_back({name, v, name.size() - RemoveTypePrefixes(name).size()});
  });
  // A stable sort keeps names with equal keys, such as "gauge_x" and "counter_x", in the order of
  // the walk.
  std::stable_sort(list.begin(), list.end(),
                   [](const SortedKV& a, const SortedKV& b) { return a.SortKey() < b.SortKey(); });
  std::string w;
  // Runs after the walk has ended; the shared pointers in list keep the variables alive until
  // then.
  for (const SortedKV& kv : list) WritePromExpVar(w, "", kv.name, kv.var);
  return w;
}

platform::http::Handler ExpvarDoHandler(DoFunc do_fn) {
  // The handler owns do_fn and runs it again for each request, so whatever do_fn refers to must
  // outlive the handler.
  return [do_fn = std::move(do_fn)](platform::http::ResponseWriter& w, platform::http::Request&) {
    w.Header().Set("Content-Type", std::string(kContentType));
    (void)w.Write(WritePage(do_fn));
  };
}

platform::Duration Uptime() {
  int64_t ns = platform::Time::Now().Sub(StartTime()).Nanoseconds();
  constexpr int64_t s = 1000000000;
  int64_t r = ns % s;
  ns -= r;
  // Half a second rounds up: 2.5 s becomes 3 s, while 2.4 s becomes 2 s.
  if (r >= s / 2) ns += s;
  return platform::Duration(ns);
}

std::shared_ptr<Func> StaticStringVar(std::string s) {
  return std::make_shared<Func>([s = std::move(s)] { return FuncValue{s}; });
}

namespace {

// The host's boot time from the "btime " line of /proc/stat; 0 when absent.
int64_t BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) {
      try {
        // stoll throws when there is no number or it is out of range; both then count as an absent
        // boot time.
        return std::stoll(line.substr(6));
      } catch (const std::exception&) {
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

void Register() {
  platform::Time start = StartTime();
  namespace ev = platform::expvar;
  ev::Publish("process_start_unix_time",
              std::make_shared<Func>([start] { return FuncValue{int64_t{start.Unix()}}; }));
  ev::Publish("version", StaticStringVar(version::Long()));
  ev::Publish("toolchain_version", StaticStringVar(__VERSION__));
  // Dividing one duration by another gives a plain count, here of whole seconds.
  ev::Publish("counter_uptime_sec", std::make_shared<Func>([] { return FuncValue{int64_t{Uptime() / platform::Second}}; }));
  ev::Publish("gauge_tasks", std::make_shared<Func>([] {
                auto st = platform::TaskPool::Default().GetStats();
                // The pool's busy threads, and the main thread.
                return FuncValue{static_cast<int64_t>(st.threads - st.idle + 1)};
              }));
  // An unknown boot time is left out rather than published as 0.
  if (int64_t boot = BootTime(); boot != 0) {
    ev::Publish("node_boot_time_seconds", std::make_shared<Func>([boot] { return FuncValue{boot}; }));
  }
}

}  // namespace vd::varz
