/*
 * Keeps named variables and renders them as text, with maps and strings written as JSON. Publish
 * puts a variable into one process-wide Map, which Get and Do read. A Map's lock guards its table,
 * not the variables in it: readers copy shared pointers under the lock and use them after
 * releasing it, so a variable outlives its removal while someone still holds it.
 */
#include "platform/expvar/expvar.h"

#include <charconv>
#include <cmath>

#include "platform/error/error.h"
#include "platform/quote/quote.h"

namespace vd::platform::expvar {

void Float::Add(double delta) {
  double cur = v_.load(std::memory_order_relaxed);
  // On failure the exchange reloads cur, so the sum is recomputed from the newest value and no
  // concurrent addition is lost.
  while (!v_.compare_exchange_weak(cur, cur + delta, std::memory_order_relaxed)) {
  }
}

std::string Float::String() const { return FormatFloat(Value()); }

namespace {

// Shortest round-trip digits of v in the given notation.
void AppendChars(std::string& out, double v, std::chars_format fmt) {
  // Enough because callers use fixed notation only for moderate sizes, below 1e21 here and below
  // 1e6 in AppendFloat; a double such as 1e300 would need 301 digits.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

// A JSON number for v; false when v has none.
bool AppendJSONFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  double abs = std::fabs(v);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    size_t start = out.size();
    AppendChars(out, v, std::chars_format::scientific);
    // Exponents are written without a leading zero: 1e-07 -> 1e-7.
    size_t n = out.size() - start;
    // Only negative exponents can have the padding zero here, since positive ones start at 21.
    // 1e-10 has no zero after the sign and stays as it is.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 3] == '-' && out[out.size() - 2] == '0') {
      out.erase(out.size() - 2, 1);
    }
    return true;
  }
  AppendChars(out, v, std::chars_format::fixed);
  return true;
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus but not a plus, so "1e+06" is read from "06" and "1e-05" from
  // "-05".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The notation follows the decimal exponent: 250000 has 5 and prints as "250000", 1000000 has 6
  // and prints as "1e+06"; 0.0001 stays fixed, 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out += sci;  // d[.ddd]e±XX, already with at least two exponent digits
    return;
  }
  AppendChars(out, v, std::chars_format::fixed);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string QuoteJSON(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const quote::Rune r = quote::DecodeRune(s.substr(i));
    const size_t len = r.valid() ? r.size : 0;
    const char32_t cp = r.r;
    // A byte that does not decode is replaced and skipped alone, so decoding resumes at the next
    // byte and two bad bytes in a row can give two replacements.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (len > 1) {
      // JSON allows these two line separators raw, but older JavaScript ends a line at them inside
      // a string literal.
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string Func::String() const {
  FuncValue v = Value();
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* s = std::get_if<std::string>(&v)) return QuoteJSON(*s);
  std::string out;
  if (!AppendJSONFloat(out, std::get<double>(v))) return "";
  return out;
}

std::shared_ptr<Var> Map::Get(std::string_view key) const {
  ReaderMutexLock l(mu_);
  auto it = vars_.find(key);
  return it == vars_.end() ? nullptr : it->second;
}

void Map::Set(std::string_view key, std::shared_ptr<Var> v) {
  WriterMutexLock l(mu_);
  auto it = vars_.find(key);
  if (it == vars_.end()) {
    vars_.emplace(std::string(key), std::move(v));
  } else {
    it->second = std::move(v);
  }
}

// Finds or creates the variable under key, then applies fn to it. If the key already holds a
// variable of another type, nothing happens and that variable stays.
template <class V, class Fn>
void Map::Update(std::string_view key, Fn fn) {
  std::shared_ptr<Var> v = Get(key);
  if (!v) {
    WriterMutexLock l(mu_);
    // Another thread may have added the key between Get's lock and this one, so it is looked up
    // again; both threads then update the same variable.
    auto it = vars_.find(key);
    if (it == vars_.end()) it = vars_.emplace(std::string(key), std::make_shared<V>()).first;
    v = it->second;
  }
  if (auto* typed = dynamic_cast<V*>(v.get())) fn(*typed);
}

void Map::Add(std::string_view key, int64_t delta) {
  Update<Int>(key, [delta](Int& i) { i.Add(delta); });
}

void Map::AddFloat(std::string_view key, double delta) {
  Update<Float>(key, [delta](Float& f) { f.Add(delta); });
}

void Map::Delete(std::string_view key) {
  WriterMutexLock l(mu_);
  auto it = vars_.find(key);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<Map::Entry> Map::Entries() const {
  ReaderMutexLock l(mu_);
  return std::vector<Entry>(vars_.begin(), vars_.end());
}

void Map::Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& fn) const {
  // Walks a copy, with the lock released, so fn may itself call Set or Delete on this map. Changes
  // made meanwhile do not show in the walk.
  for (const Entry& e : Entries()) fn(e.first, e.second);
}

std::string Map::String() const {
  std::string out = "{";
  bool first = true;
  for (const Entry& e : Entries()) {
    if (!first) out += ", ";
    first = false;
    out += QuoteJSON(e.first);
    out += ": ";
    out += e.second->String();
  }
  out += "}";
  return out;
}

namespace {
Map& ProcessVars() {
  static Map* vars = new Map;  // lives for the process; never destroyed
  return *vars;
}
Mutex& PublishMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}
}  // namespace

void Publish(std::string_view name, std::shared_ptr<Var> v) {
  // The map locks each call by itself. This outer lock joins the check and the Set, so two threads
  // publishing one name cannot both pass the check.
  MutexLock l(PublishMu());
  if (ProcessVars().Get(name)) Fatal("Reuse of exported var name: " + std::string(name));
  ProcessVars().Set(name, std::move(v));
}

std::shared_ptr<Var> Get(std::string_view name) { return ProcessVars().Get(name); }

void Do(const std::function<void(const std::string&, const std::shared_ptr<Var>&)>& fn) { ProcessVars().Do(fn); }

}  // namespace vd::platform::expvar
