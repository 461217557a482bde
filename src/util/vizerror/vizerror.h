// User-visible errors: errors whose text may be shown to an end user as it
// stands (validation failures of names, ports and protocols, a control
// server's login message). Every other error is for logs and programs.
//
// A user-visible error carries two errors: the public one, whose text is the
// error's text, and the wrapped one, which Is and As reach through Unwrap. An
// error made by New has the same error in both places.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"

namespace vd::vizerror {

class Error final : public platform::ErrorNode {
 public:
  Error(platform::Error public_err, platform::Error wrapped)
      : public_err_(std::move(public_err)), wrapped_(std::move(wrapped)) {}

  // The public error's text.
  std::string Message() const override { return public_err_.Message(); }
  // The wrapped error.
  std::vector<platform::Error> Unwrap() const override { return {wrapped_}; }

  const platform::Error& PublicError() const { return public_err_; }
  const platform::Error& Wrapped() const { return wrapped_; }

 private:
  platform::Error public_err_;
  platform::Error wrapped_;
};

// A user-visible error with the given text.
platform::Error New(std::string text);

// A user-visible error whose public and wrapped errors are the same formatted
// error; a %w operand stays reachable through it.
template <class... Args>
platform::Error Errorf(std::string_view format, const Args&... args) {
  platform::Error e = platform::Errorf(format, args...);
  return platform::Error(std::make_shared<Error>(e, e));
}

// A user-visible error reading text that wraps err: its text is text, while
// Is and As reach err.
platform::Error WrapWithMessage(platform::Error err, std::string text);

// The first user-visible error in err's chain, or nullptr.
inline const Error* As(const platform::Error& err) { return platform::As<Error>(err); }

}  // namespace vd::vizerror
