// Errors as values.
//
// An Error is either empty (success) or carries a message, optional wrapped
// causes and an identity. Named errors are compared by identity with Is, typed
// errors are found in a chain with As. Errors are cheap to copy (one shared,
// immutable node) and safe to share between threads.
//
//   inline const Error ErrClosed = NewError("use of closed network connection");
//   if (Error err = conn.Close()) return Errorf("closing: %w", err);   // fmt/
//   if (Is(err, ErrClosed)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vd::platform {

class Error;

// The node behind a non-empty Error. Subclass it for errors that carry data
// (a time-out flag, an errno, an HTTP status) and find them again with As.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's full text, causes included.
  virtual std::string Message() const = 0;
  // The errors this one wraps, outermost first; empty for a leaf.
  virtual std::vector<Error> Unwrap() const;
  // Extra identity test, for errors that match more than their own node
  // (for example a time-out that also "is" a deadline error).
  virtual bool Is(const Error& target) const;
  // Whether the failure is a time-out (net.Error's Timeout in the texts).
  virtual bool Timeout() const { return false; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; "<nil>" for success (as the system's log lines print it).
  std::string Message() const { return node_ ? node_->Message() : std::string("<nil>"); }
  std::string String() const { return Message(); }
  std::vector<Error> Unwrap() const { return node_ ? node_->Unwrap() : std::vector<Error>{}; }
  bool Timeout() const;

  const ErrorNode* node() const { return node_.get(); }
  // Identity: the same node. Use Is for chains.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A leaf error with a fixed text. Each call makes a new identity.
Error NewError(std::string message);

// Wraps cause under a new text; Unwrap gives cause. The text is taken as is
// (fmt's Errorf builds it from a format with %w).
Error WrapError(std::string message, std::vector<Error> causes);

// Joins several errors into one whose text is their texts, one per line; empty
// errors are dropped, and an empty result is success.
Error Join(std::vector<Error> errs);

// Whether err or any error it wraps is target (by identity or by a node's Is).
bool Is(const Error& err, const Error& target);

// The system's text for an errno value as error messages carry it, starting
// in lower case: "no such file or directory", "connection refused".
std::string ErrnoText(int err);

// The first node in err's chain of type T, or nullptr.
template <class T>
const T* As(const Error& err) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.node())) return t;
  for (const Error& cause : err.Unwrap()) {
    if (const T* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// Result<T>: a value or an Error (never both). A small expected-like type:
// the tree also builds with clang 14, which cannot use libstdc++ 12's
// std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : has_(true) { new (&value_) T(std::move(value)); }  // NOLINT: implicit by design
  Result(Error err) : has_(false), err_(std::move(err)) {               // NOLINT
    if (!err_) err_ = NewError("Result built from an empty error");
  }
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& v) : Result(T(std::forward<U>(v))) {}  // NOLINT
  Result(const Result& o) : has_(o.has_), err_(o.err_) {
    if (has_) new (&value_) T(o.value_);
  }
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : has_(o.has_), err_(std::move(o.err_)) {
    if (has_) new (&value_) T(std::move(o.value_));
  }
  Result& operator=(Result o) {
    this->~Result();
    new (this) Result(std::move(o));
    return *this;
  }
  ~Result() {
    if (has_) value_.~T();
  }

  bool ok() const { return has_; }
  explicit operator bool() const { return has_; }
  const Error& error() const { return err_; }

  T& value() & { return Checked(), value_; }
  const T& value() const& { return Checked(), value_; }
  T&& value() && { return Checked(), std::move(value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_ ? value_ : T(std::forward<U>(fallback));
  }

 private:
  void Checked() const;
  bool has_;
  Error err_;
  union {
    T value_;
  };
};

[[noreturn]] void ResultValueOfError(const Error& err);

template <class T>
void Result<T>::Checked() const {
  if (!has_) ResultValueOfError(err_);
}

// Stops the process: a programming error in this program (a slot filled twice,
// a hook set twice, a malformed environment knob). Logs the message to standard
// error and aborts.
[[noreturn]] void Fatal(std::string_view message);

// The "bug" tier between an Error and Fatal: something that should not happen
// but that outside input might cause. Logged and counted; the process goes on,
// so no peer can make it abort.
void ReportBug(std::string_view where, std::string_view message);
// How many bugs have been reported in this process.
long BugCount();

}  // namespace vd::platform
