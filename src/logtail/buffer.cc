#include "logtail/buffer.h"

namespace vd::logtail {

// Out of line, so the interface's vtable lives in one object file.
Buffer::~Buffer() = default;

}  // namespace vd::logtail
