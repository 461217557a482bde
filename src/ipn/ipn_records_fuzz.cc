// Decodes arbitrary bytes as each record that front ends and the state file
// exchange (notification, preferences over their defaults, masked edit,
// status, serve configuration, login profiles). Whatever decodes must encode,
// and the encoding must decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipn/backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "platform/json/json.h"

namespace {

template <class T>
void RoundTrip(std::string_view in, T fresh) {
  using namespace vd::platform;
  T v = fresh;
  if (json::Unmarshal(in, v)) return;
  std::string once;
  if (json::MarshalTo(once, v)) std::abort();
  T again = fresh;
  if (json::Unmarshal(std::string_view(once), again)) std::abort();
  std::string twice;
  if (json::MarshalTo(twice, again) || twice != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vd;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip(in, ipn::Notify{});
  RoundTrip(in, ipn::NewPrefs());
  RoundTrip(in, ipn::MaskedPrefs{});
  RoundTrip(in, ipnstate::Status{});
  RoundTrip(in, ipn::ServeConfig{});
  RoundTrip(in, platform::json::Map<ipn::ProfileID, ipn::LoginProfile>{});
  ipn::Prefs p = ipn::NewPrefs();
  if (!ipn::PrefsFromBytes(in, p)) (void)p.Pretty();
  return 0;
}
