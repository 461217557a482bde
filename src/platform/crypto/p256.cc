#include "platform/crypto/p256.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace vd::platform::crypto {

bool P256IsOnCurve(ByteView point) {
  if (point.size() != kP256UncompressedSize || point[0] != 0x04) return false;
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group), EC_POINT_free);
  if (!p) return false;
  // Decoding refuses coordinates not below the prime and points off the curve;
  // the explicit check keeps that independent of the library's decoder.
  bool ok = EC_POINT_oct2point(group, p.get(), point.data(), point.size(), nullptr) == 1 &&
            EC_POINT_is_on_curve(group, p.get(), nullptr) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace vd::platform::crypto
