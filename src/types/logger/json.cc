#include "types/logger/json.h"

#include <memory>

namespace vd::logger::internal {
namespace {

// One buffer per thread; a record logged while another is being written on
// the same thread (a sink that logs) gets a buffer of its own.
struct ThreadBuffer {
  std::string buf;
  bool in_use = false;
};
thread_local ThreadBuffer tb;

}  // namespace

std::string* TakeBuffer() {
  if (tb.in_use) return new std::string;
  tb.in_use = true;
  return &tb.buf;
}

void ReleaseBuffer(std::string* buf) {
  if (buf != &tb.buf) {
    delete buf;
    return;
  }
  // Keep the capacity of ordinary records, not of a rare huge one.
  if (tb.buf.capacity() > 64 * 1024) std::string().swap(tb.buf);
  tb.in_use = false;
}

}  // namespace vd::logger::internal
