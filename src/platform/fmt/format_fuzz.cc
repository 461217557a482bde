// Sprintf with any format over a fixed mix of arguments: never crashes and
// never reads past the arguments (the sanitizers check).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fmt/fmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd::platform;
  const std::string_view format(reinterpret_cast<const char*>(data), size);
  static const Error err = NewError("boom");
  static const std::vector<uint8_t> bytes{0, 1, 0xfe, 0xff};
  static const std::map<std::string, int> m{{"a", 1}, {"b", -2}};
  std::string out = Sprintf(format, 42, "str\xff", -1.5e300, bytes, err, nullptr, m, Second, uint64_t{1} << 63, 'c');
  Error e = Errorf(format, err, 7, Error());
  (void)e.Message();
  (void)out;
  return 0;
}
