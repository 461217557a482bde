#include "net/neterror/neterror.h"

#include <cerrno>

#include "platform/net/errors.h"

namespace vd::neterror {

using platform::net::IsErrno;

bool IsBadSocketError(const platform::Error& err) { return IsErrno(err, EBADF) || IsErrno(err, ENOTSOCK); }

bool IsClosedPipeError(const platform::Error& err) { return IsErrno(err, EPIPE) || IsErrno(err, ENOTCONN); }

bool IsOperationNotPermitted(const platform::Error& err) { return IsErrno(err, EPERM); }

}  // namespace vd::neterror
