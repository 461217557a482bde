/*
 * Scores two paths against each other: validity and relay use settle the order first, and only
 * then do latency and the kind of address earn points. A path also renders itself as text.
 */
#include "wgengine/rozivodod/addrquality.h"

#include "platform/fmt/fmt.h"

namespace vd::rozivodod {

std::string addrQuality::String() const {
  return platform::Sprintf("%v@%v+%v", addr.String(), latency, wireMTU);
}

namespace {

int addressBonus(const Addr& ip) {
  int points = 0;
  if (ip.IsLoopback()) {
    points += 50;
  } else if (ip.IsLinkLocalUnicast()) {
    points += 30;
  } else if (ip.IsPrivate()) {
    points += 20;
  }
  if (ip.Is6()) points += 10;
  return points;
}

}  // namespace

bool betterAddr(const addrQuality& a, const addrQuality& b) {
  if (a.addr == b.addr) return a.wireMTU > b.wireMTU;
  if (!b.addr.ap.IsValid()) return true;
  if (!a.addr.ap.IsValid()) return false;
  if (!a.addr.vni.IsSet() && b.addr.vni.IsSet()) return true;
  if (a.addr.vni.IsSet() && !b.addr.vni.IsSet()) return false;

  int64_t aPoints = 0, bPoints = 0;
  const int64_t al = a.latency.Nanoseconds(), bl = b.latency.Nanoseconds();
  // The higher latency is the divisor, so two zero latencies give no points and no division by
  // zero. With a at 100 ms and b at 80 ms, b gets 100 - 80 = 20; a private IPv4 a against a public
  // IPv4 b then ties 20 to 20 and does not win.
  if (al > bl && al > 0) {
    bPoints = 100 - bl * 100 / al;
  } else if (bl > 0) {
    aPoints = 100 - al * 100 / bl;
  }
  aPoints += addressBonus(a.addr.ap.Address());
  bPoints += addressBonus(b.addr.ap.Address());
  // Within 1 % of an equal path is no reason to move.
  if (aPoints <= 1 && bPoints == 0) return false;
  return aPoints > bPoints;
}

}  // namespace vd::rozivodod
