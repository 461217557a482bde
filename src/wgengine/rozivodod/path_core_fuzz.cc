// Replays a random sequence of events on one peer's path core and checks,
// after every event, what must always hold:
//  - the best path is never DERP, and without a VNI it is a current
//    candidate (so is the UDP path a batch goes to);
//  - the trust deadline only moves back (to zero, or stays) unless a pong
//    confirms the best path or, with heartbeats off, traffic from it
//    arrives, which set it to exactly now + 6.5 s;
//  - no ping of the event goes to a direct address that is not a candidate
//    when the event is over;
//  - nextWake is the earliest ping time-out or heartbeat, is after now once
//    the wake-ups due by now have run, and no ping outlives its time-out.
// Each event is one opcode byte and the bytes it reads; time only moves
// forward, and the wake-ups the core asked for run as a timer would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wgengine/rozivodod/path_core.h"
#include "wgengine/rozivodod/path_core_testing.h"

namespace {

using namespace vd;
using namespace vd::rozivodod;
using vd::platform::Duration;
using vd::platform::Time;
using vd::platform::net::MustParseAddrPort;

class reader {
 public:
  explicit reader(std::span<const uint8_t> b) : b_(b) {}
  bool done() const { return pos_ >= b_.size(); }
  uint8_t byte() { return pos_ < b_.size() ? b_[pos_++] : 0; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// The addresses the events talk about: public, private, IPv6, link-local
// IPv6 (skipped in call-me-maybe lists) and one invalid.
const std::vector<AddrPort>& universe() {
  static const std::vector<AddrPort> u = {
      MustParseAddrPort("192.0.2.1:41641"),   MustParseAddrPort("198.51.100.2:41641"),
      MustParseAddrPort("10.0.0.3:41641"),    MustParseAddrPort("[2001:db8::4]:41641"),
      MustParseAddrPort("[fe80::5]:41641"),   MustParseAddrPort("192.0.2.1:41642"),
      AddrPort(),
  };
  return u;
}

AddrPort pickAddr(reader& r) { return universe()[r.byte() % universe().size()]; }

std::vector<AddrPort> pickList(reader& r) {
  std::vector<AddrPort> out(r.byte() % 5);
  for (AddrPort& ap : out) ap = pickAddr(r);
  return out;
}

// A path a pong may come from or a reset may name: an address of the
// universe, a relay region, or a peer-relay path.
epAddr pickPath(reader& r) {
  const uint8_t kind = r.byte();
  switch (kind % 4) {
    case 0:
      return DERPAddr(1 + kind / 4 % 3);
    case 1: {
      epAddr p{pickAddr(r), {}};
      p.vni.Set(7);
      return p;
    }
    default:
      return epAddr{pickAddr(r), {}};
  }
}

stun::TxID pickTx(reader& r, const pathCore& c) {
  const uint8_t n = r.byte();
  const auto& pings = c.sentPings();
  if (n % 4 != 0 && !pings.empty()) {
    auto it = pings.begin();
    std::advance(it, n % pings.size());
    return it->first;
  }
  return stun::TxID{n};  // most likely not outstanding
}

void check(bool ok) {
  if (!ok) std::abort();
}

// A path without a VNI, not DERP, is one of the candidates.
bool usable(const pathCore& c, const epAddr& p) {
  if (!p.ap.IsValid()) return true;
  if (p.isDERP()) return false;
  return p.vni.IsSet() || c.candidates().contains(p.ap);
}

void checkPings(const pathCore& c, const pathActions& a) {
  for (const pathPing& p : a.pings) {
    if (!p.to.isDERP() && !p.to.vni.IsSet()) check(c.candidates().contains(p.to.ap));
    check(c.sentPings().contains(p.tx));
  }
}

Time earliest(const pathCore& c) {
  Time t = c.heartbeatDue();
  for (const auto& [_, sp] : c.sentPings()) {
    const Time due = sp.at.Add(kPingTimeout);
    if (t.IsZero() || due.Before(t)) t = due;
  }
  return t;
}

void checkState(const pathCore& c, Time now) {
  const addrQuality& best = c.bestAddr();
  check(!best.addr.isDERP());
  check(usable(c, best.addr));
  check(c.nextWake() == earliest(c));
  for (const auto& [_, sp] : c.sentPings()) check(!sp.at.After(now));
  check(c.heartbeatDue().IsZero() || !c.heartbeatDue().After(now.Add(kHeartbeatInterval)));
  // What was due by now has run.
  check(c.nextWake().IsZero() || c.nextWake().After(now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader r(std::span<const uint8_t>(data, size));
  fakePathHost host;
  const uint8_t setup = r.byte();
  host.debugDiscoKnob = setup & 1;
  host.neverDirect = (setup & 0x0e) == 0x0e;  // rarely
  pathCore c(host, setup & 0x10, setup & 0x20);
  Time now = Time::FromUnix(1767225600);

  // The wake-ups due by t, each at its own time, as the endpoint's timer runs them.
  auto runUntil = [&](Time t) {
    while (!c.nextWake().IsZero() && !c.nextWake().After(t)) {
      now = c.nextWake();
      const Time trust = c.trustBestAddrUntil();
      const pathActions a = c.wake(now);
      checkPings(c, a);
      check(c.trustBestAddrUntil() == trust || c.trustBestAddrUntil().IsZero());
      check(c.nextWake().IsZero() || c.nextWake().After(now));
      checkState(c, now);
    }
    now = t;
  };

  for (int events = 0; !r.done() && events < 4096; ++events) {
    host.lines.clear();
    host.changes.clear();
    const Time trustBefore = c.trustBestAddrUntil();
    bool renews = false;  // the event may confirm the best path
    bool sends = false;   // a send may choose one
    pathActions acts;
    switch (r.byte() % 20) {
      case 0:
        runUntil(now.Add(Duration(int64_t{r.byte()} * 250'000'000)));
        break;
      case 1: {
        const std::vector<AddrPort> eps = pickList(r);
        c.setEndpoints(now, eps);
        break;
      }
      case 2: {
        const uint8_t f = r.byte();
        const std::vector<AddrPort> eps = pickList(r);
        nodeRecord rec;
        rec.heartbeatDisabled = f & 1;
        rec.expired = (f & 0x0e) == 0x0e;
        rec.discoKeyDiffers = f & 0x10;
        rec.discoStateChanged = rec.discoKeyDiffers && (f & 0x20);
        rec.homeDERP = f >> 6;
        rec.endpoints = eps;
        rec.cap = r.byte();
        c.updateFromNode(now, rec);
        break;
      }
      case 3:
        (void)c.addCandidateEndpoint(now, pickAddr(r), stun::TxID{r.byte()});
        break;
      case 4: {
        const stun::TxID tx = pickTx(r, c);
        const epAddr src = pickPath(r);
        const bool outstanding = c.sentPings().contains(tx);
        const pongOutcome o = c.handlePong(now, tx, src, pickAddr(r));
        check(o.known == outstanding);
        check(!c.sentPings().contains(tx));
        check(!o.bindSource || (!src.isDERP() && !src.vni.IsSet()));
        renews = true;
        break;
      }
      case 5: {
        const std::vector<AddrPort> eps = pickList(r);
        acts = c.handleCallMeMaybe(now, eps);
        break;
      }
      case 6: {
        const epAddr src = pickPath(r);
        c.noteRecvActivity(src, [&] { return now; });
        renews = true;
        break;
      }
      case 7: {
        sends = true;
        sendDecision d = c.send(now, r.byte() & 1);
        if (d.refusal.empty()) {
          check(usable(c, d.addrs.udp));
          check(d.fallbackDERP == (!d.addrs.udp.ap.IsValid() && !d.addrs.derp.IsValid()));
        }
        acts = std::move(d.actions);
        break;
      }
      case 8: {
        static constexpr int kSizes[] = {0, 0, 300, 1400, kMaxDiscoPingSize, kMaxDiscoPingSize + 1};
        const int s = kSizes[r.byte() % std::size(kSizes)];
        if (c.discoPingRefusal(s).empty()) acts = c.discoPing(now, s, std::make_shared<pingResultAndCallback>());
        break;
      }
      case 9:
        c.forgetDiscoPing(pickTx(r, c));
        break;
      case 10:
        acts = c.wake(now);  // nothing is due before the next wake-up
        check(acts.pings.empty());
        break;
      case 11:
        c.noteBadEndpoint(pickPath(r));
        break;
      case 12:
        c.noteConnectivityChange();
        break;
      case 13:
        c.clearTrust();
        c.invalidateDiscoPath();
        break;
      case 14:
        c.reset();
        break;
      case 15:
        c.stopAndReset(now);
        check(!c.heartbeatRunning());
        break;
      case 16:
        c.deleteEndpoint(now, "fuzz", pickAddr(r));
        break;
      case 17:
        c.setDERPHome(r.byte() % 4);
        break;
      case 18:
        c.setHeartbeatDisabled(r.byte() & 1);
        break;
      case 19:
        host.disco = !host.disco;
        break;
    }
    checkPings(c, acts);
    check(acts.callMeMaybe == AddrPort() || acts.callMeMaybe == c.derpAddr());
    const Time trust = c.trustBestAddrUntil();
    // A WireGuard-only peer trusts a chosen address 1 s and a received
    // packet's source 5 s.
    const bool wgTrust = (setup & 0x20) && ((sends && trust == now.Add(kWireGuardOnlyChoiceTrust)) ||
                                            (renews && trust == now.Add(kWireGuardOnlyRecvTrust)));
    check(trust == trustBefore || trust.IsZero() || (renews && trust == now.Add(kTrustUDPAddrDuration)) || wgTrust);
    checkState(c, now);
  }
  return 0;
}
