/*
 * Defines the shared error values and the texts of the error types. The two sentinel nodes
 * override Is so that they also match the context package's counterparts. A failed call becomes a
 * SyscallError, which NewOpError wraps with the operation, network and addresses; IsErrno finds it
 * again through that wrapping.
 */
#include "platform/net/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/context/context.h"
#include "platform/io/io.h"

namespace vd::platform::net {

namespace {

// Also matches the context's deadline error, so a dial that ran out of its
// context's time Is both.
class TimeoutError final : public ErrorNode {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Is(const Error& target) const override { return target == platform::ErrDeadlineExceeded; }
};

// Also matches the context's cancellation error.
class CanceledError final : public ErrorNode {
 public:
  std::string Message() const override { return "operation was canceled"; }
  bool Is(const Error& target) const override { return target == platform::ErrCanceled; }
};

}  // namespace

const Error ErrClosed = NewError("use of closed network connection");
const Error ErrDeadlineExceeded = Error(std::make_shared<TimeoutError>());
const Error ErrCanceled = Error(std::make_shared<CanceledError>());

std::string SyscallError::Message() const { return call_ + ": " + ErrnoText(errno_); }

bool SyscallError::Timeout() const { return errno_ == EAGAIN || errno_ == ETIMEDOUT; }

Error NewSyscallError(std::string call, int err) {
  return Error(std::make_shared<SyscallError>(std::move(call), err));
}

// False also for an empty error or a chain without a SyscallError, as the null check covers both.
bool IsErrno(const Error& err, int errno_value) {
  const SyscallError* s = As<SyscallError>(err);
  return s && s->Errno() == errno_value;
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.IsEmpty()) s += " " + source_.String();
  if (!addr_.IsEmpty()) {
    // The arrow needs a left side: "read tcp A->B: ..." with a source, "accept tcp B: ..." without
    // one.
    s += source_.IsEmpty() ? " " : "->";
    s += addr_.String();
  }
  s += ": " + err_.Message();
  return s;
}

Error NewOpError(std::string op, std::string net, NetAddr source, NetAddr addr, Error err) {
  // Success must stay empty, and readers may compare the end of stream directly, so neither is
  // wrapped.
  if (!err || err == io::ErrEOF) return err;
  return Error(std::make_shared<OpError>(std::move(op), std::move(net), std::move(source), std::move(addr),
                                         std::move(err)));
}

Error NewAddrError(std::string_view why, std::string_view addr) {
  std::string s(why);
  if (!addr.empty()) s = "address " + std::string(addr) + ": " + s;
  return NewError(std::move(s));
}

}  // namespace vd::platform::net
