// The PE readers on arbitrary bytes, as a loaded image and as a file:
// never crash, and a CodeView record found lies inside the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"
#include "util/osdiag/pe.h"

using namespace vd::osdiag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (auto cv = pe::FindCodeView(bytes); cv.ok() && cv->pdb_path.size() > size) {
    vd::platform::Fatal("a CodeView path longer than the image");
  }
  if (auto msg = pe::FindAuthenticode(pe::ReadAtBytes(bytes)); msg.ok() && (msg->empty() || msg->size() > size)) {
    vd::platform::Fatal("a signed message that is empty or longer than the file");
  }
  return 0;
}
