// Logf: the printf-style log function handed to every component, and its
// wrappers (prefixing, per-format rate limiting, change-only logging).
//
// A Logf takes a format and arguments (the verbs of platform/fmt) and
// returns nothing. It is cheap to copy (one shared pointer) and may be called
// from any thread. It formats and consumes its arguments before it returns,
// so callers may reuse argument storage afterwards. Wrappers pass the format
// and the type-erased arguments on unchanged, so the verbs are applied only
// once, by the outermost sink. A line is verbose when its text holds "[v1] "
// or "[v2] "; a line about a condition that should never occur carries the
// bug tier's marker (platform/log/bug.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fmt/fmt.h"

namespace vd::logger {

// The arguments of one call: pointers to the caller's values, valid only
// until the call returns.
using Args = platform::FormatArgs;

class Logf {
 public:
  using Fn = std::function<void(std::string_view format, Args args)>;

  // A Logf that drops every line.
  Logf() = default;
  explicit Logf(Fn fn) : fn_(fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr) {}

  // A Logf that formats each line and hands the text to sink.
  static Logf FromLines(std::function<void(std::string_view line)> sink);

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (!fn_) return;
    const platform::FormatArgStore<A...> store(args...);
    (*fn_)(format, store.args());
  }
  // Passes already-erased arguments on (for wrappers).
  void Call(std::string_view format, Args args) const {
    if (fn_) (*fn_)(format, args);
  }
  // The formatted text of one call.
  static std::string Format(std::string_view format, Args args);

  explicit operator bool() const { return fn_ != nullptr; }

 private:
  std::shared_ptr<const Fn> fn_;
};

// A Logf that does nothing.
inline void Discard(std::string_view, Args) {}
Logf DiscardLogf();

// The process's standard logger (platform/log) as a Logf.
Logf StdLogf();

// Calls logf with prefix + format and the same arguments: the prefix joins
// the format, so a percent sign in it acts as a verb.
Logf WithPrefix(Logf logf, std::string prefix);

// An argument that writes itself: when formatted by any verb, fn is called
// with a writer whose output lands at the verb's place in the line.
class ArgWriter {
 public:
  class Writer {
   public:
    explicit Writer(std::string& out) : out_(out) {}
    void Write(std::string_view s) { out_.append(s); }
    void WriteByte(char c) { out_.push_back(c); }

   private:
    std::string& out_;
  };
  explicit ArgWriter(std::function<void(Writer&)> fn) : fn_(std::move(fn)) {}
  void WriteTo(std::string& out) const {
    Writer w(out);
    if (fn_) fn_(w);
  }

 private:
  std::function<void(Writer&)> fn_;
};

void VdFormat(platform::Formatter& f, const ArgWriter& w, const platform::FormatSpec& fspec);

}  // namespace vd::logger
