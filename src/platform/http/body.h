// Message bodies: readers that are closed when done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/io/io.h"

namespace vd::platform::http {

// "http: request body too large": a MaxBytesBody went past its limit.
extern const Error ErrBodyTooLarge;
// "http: invalid Read on closed Body".
extern const Error ErrBodyReadAfterClose;

// A body: read until io::ErrEOF, then Close (also when not read to the end).
// Not safe for concurrent use, except that Close may race a blocked Read on a
// client response body (it closes the connection under it) and on a request
// body given to the HTTP/2 client, whose own task reads it while a cancelled
// request closes it.
class Body : public io::Reader {
 public:
  virtual Error Close() = 0;
  // The bytes left to read when known in advance (a text body); -1 otherwise.
  virtual int64_t Len() const { return -1; }
};

// A body holding text.
std::unique_ptr<Body> StringBody(std::string text);
// A body that is empty.
std::unique_ptr<Body> NoBody();
// Wraps body so that reading more than limit bytes fails with ErrBodyTooLarge.
std::unique_ptr<Body> MaxBytesBody(std::unique_ptr<Body> body, int64_t limit);

// Reads r to its end. Fails when more than limit bytes come (ErrBodyTooLarge
// when the reader does not say otherwise).
Result<std::string> ReadAll(io::Reader& r, size_t limit = SIZE_MAX);

}  // namespace vd::platform::http
