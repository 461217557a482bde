// Arbitrary bytes as JSON with comments: the standardiser never crashes,
// keeps every byte's offset, changes bytes only to spaces, and what it
// accepts is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipn/conffile/conffile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = vd::conffile::Standardize(in);
  if (!out.ok()) return 0;
  if (out->size() != in.size()) std::abort();
  for (size_t i = 0; i < in.size(); ++i) {
    if ((*out)[i] != in[i] && (*out)[i] != ' ') std::abort();
  }
  auto again = vd::conffile::Standardize(*out);
  if (!again.ok() || *again != *out) std::abort();
  return 0;
}
