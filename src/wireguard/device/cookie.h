// The MACs of handshake messages and the cookies that prove a sender's
// address under load.
//
// Every handshake message ends in MAC1 (16 bytes, a keyed BLAKE2s over the
// message up to it, keyed from the receiver's static public key) and MAC2
// (16 bytes, keyed with a cookie the receiver handed to the sender's address,
// or zeros). The device's CookieChecker (keyed by its own public key) checks
// both and makes cookie replies; each peer's CookieGenerator (keyed by that
// peer's public key) writes them and takes the cookie out of a reply.
//
// Key derivation from a static public key P: MAC1 key = HASH("mac1----" ‖ P),
// cookie key = HASH("cookie--" ‖ P), HASH being BLAKE2s-256. Cookies and the
// checker's secret live 120 s.
//
// Both classes are safe for concurrent use: checks take a read lock; the one
// upgrade (the checker's secret renewal in CreateReply) releases the read
// lock, takes the write lock and checks the expiry again.
#pragma once

#include <array>
#include <span>

#include "platform/error/error.h"
#include "platform/sync/mutex.h"
#include "vdtime/clock.h"
#include "wireguard/device/messages.h"
#include "wireguard/device/noise_types.h"

namespace vd::device {

inline constexpr platform::Duration CookieRefreshTime = 120 * platform::Second;

class CookieChecker {
 public:
  // Derives both keys from the device's public key; the secret counts as
  // expired until the first CreateReply draws one.
  void Init(const NoisePublicKey& pk);

  // Whether the MAC1 field (the 16 bytes 32 from the end) matches.
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // Whether the MAC2 field (the last 16 bytes) matches the cookie of src (the
  // sender's address bytes); false while the secret is expired.
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  // A cookie reply to msg for the sender's index and address, renewing the
  // secret when it is older than 120 s.
  platform::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                   std::span<const uint8_t> src);

  // The time source; the system clock unless a test sets one before Init.
  vdtime::DefaultClock clock;

 private:
  // Fills in the cookie of src under the current secret, encrypted.
  void sealReplyLocked(MessageCookieReply& reply, std::span<const uint8_t> msg, std::span<const uint8_t> src) const
      REQUIRES_SHARED(mu_);

  mutable platform::SharedMutex mu_;
  std::array<uint8_t, 32> mac1_key_ GUARDED_BY(mu_){};
  std::array<uint8_t, 32> secret_ GUARDED_BY(mu_){};
  platform::Time secret_set_ GUARDED_BY(mu_);
  std::array<uint8_t, 32> encryption_key_ GUARDED_BY(mu_){};
};

class CookieGenerator {
 public:
  // Derives both keys from the peer's public key; no cookie yet.
  void Init(const NoisePublicKey& pk);

  // Writes MAC1 into msg (and remembers it) and, while the last cookie is at
  // most 120 s old, MAC2; otherwise the MAC2 field is left as it is (zeros in
  // a freshly made buffer).
  void AddMacs(std::span<uint8_t> msg);
  // Opens a cookie reply for the last message sent; false when none was sent
  // yet or the reply does not open.
  bool ConsumeReply(const MessageCookieReply& reply);

  vdtime::DefaultClock clock;

 private:
  platform::SharedMutex mu_;
  std::array<uint8_t, 32> mac1_key_ GUARDED_BY(mu_){};
  std::array<uint8_t, 16> cookie_ GUARDED_BY(mu_){};
  platform::Time cookie_set_ GUARDED_BY(mu_);
  bool has_last_mac1_ GUARDED_BY(mu_) = false;
  std::array<uint8_t, 16> last_mac1_ GUARDED_BY(mu_){};
  std::array<uint8_t, 32> encryption_key_ GUARDED_BY(mu_){};
};

}  // namespace vd::device
