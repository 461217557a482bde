/*
 * Writes and reads the challenge key as text through the shared hex helpers, with one prefix
 * constant for both directions so that output can be read back.
 */
#include "types/key/chal.h"

#include "types/key/util.h"

namespace vd::key {
namespace {
constexpr std::string_view kChallengePublicPrefix = "chalpub:";
}  // namespace

std::string ChallengePublic::MarshalText() const { return internal::HexText(kChallengePublicPrefix, k_); }
void ChallengePublic::AppendText(std::string& out) const { internal::AppendHex(out, kChallengePublicPrefix, k_); }
platform::Error ChallengePublic::UnmarshalText(std::string_view text) {
  return internal::ParseHex(k_, text, kChallengePublicPrefix);
}

}  // namespace vd::key
