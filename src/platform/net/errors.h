// The errors that network calls return.
//
// ErrClosed and ErrDeadlineExceeded are named errors: compare with Is, which
// also sees them through an OpError. ErrDeadlineExceeded (and anything wrapping
// it) reports Timeout() true. System-call failures are SyscallError values
// ("connect: connection refused") whose errno As<SyscallError> gives back.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/netaddr.h"

namespace vd::platform::net {

// A call on a connection or listener that was closed, also one blocked when
// Close ran.
extern const Error ErrClosed;
// A deadline passed: "i/o timeout", Timeout() true. Also Is the context's
// ErrDeadlineExceeded (platform::ErrDeadlineExceeded, "context deadline
// exceeded"), which is a different error with its own text.
extern const Error ErrDeadlineExceeded;
// A dial stopped because its context was cancelled: "operation was canceled".
// Also Is the context's platform::ErrCanceled.
extern const Error ErrCanceled;

// A failed system call: "<call>: <errno text>" (the errno text as the C library
// gives it, first letter lower-cased). Timeout() for EAGAIN and ETIMEDOUT.
class SyscallError final : public ErrorNode {
 public:
  SyscallError(std::string call, int err) : call_(std::move(call)), errno_(err) {}
  std::string Message() const override;
  bool Timeout() const override;
  const std::string& Call() const { return call_; }
  int Errno() const { return errno_; }

 private:
  std::string call_;
  int errno_;
};
Error NewSyscallError(std::string call, int err);
// The errno text alone ("connection refused"), as platform/error writes it.
using platform::ErrnoText;
// Whether err's chain holds a SyscallError with this errno.
bool IsErrno(const Error& err, int errno_value);

// The failure of one operation on one connection, as
// "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout": operation, network, local
// address (when known), remote address (when known), then the cause. Unwraps
// to the cause and takes its Timeout().
class OpError final : public ErrorNode {
 public:
  OpError(std::string op, std::string net, NetAddr source, NetAddr addr, Error err)
      : op_(std::move(op)), net_(std::move(net)), source_(std::move(source)), addr_(std::move(addr)),
        err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }
  const std::string& Op() const { return op_; }
  const Error& Cause() const { return err_; }

 private:
  std::string op_, net_;
  NetAddr source_, addr_;
  Error err_;
};
// An OpError, or err itself when it is empty or the end of stream (which is
// never wrapped).
Error NewOpError(std::string op, std::string net, NetAddr source, NetAddr addr, Error err);

// A malformed or unresolvable address: "address <addr>: <why>" (just <why>
// when addr is empty).
Error NewAddrError(std::string_view why, std::string_view addr);

}  // namespace vd::platform::net
