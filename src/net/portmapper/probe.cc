// Probe: which of PCP, NAT-PMP and UPnP the gateway offers. Besides
// answering, it feeds the client's memory that the creation path chooses by:
// the NAT-PMP public address, when PCP was last heard, the UPnP devices
// found, when the last probe succeeded, and the gateway restart detection.
#include <algorithm>
#include <atomic>

#include "net/portmapper/internal.h"
#include "net/portmapper/metrics.h"
#include "net/portmapper/portmapper.h"
#include "platform/fmt/fmt.h"

namespace vd::portmapper {

using platform::Millisecond;

namespace {

constexpr Duration kProbeWait = 250 * Millisecond;
// After the first reply, how long to go on collecting once everything is
// known: late UPnP replies from other devices still count.
constexpr Duration kSettle = 50 * Millisecond;

bool contains(std::span<const uint8_t> pkt, std::string_view needle) {
  const std::string_view s(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  return s.find(needle) != std::string_view::npos;
}

// What the probe's loop and its settle timer share. The loop stores
// allKnown and then loads settled; the timer stores settled and then loads
// allKnown: with both sequentially consistent, at least one of them sees the
// other's store, so the probe ends either at the loop's next check or by the
// timer's wake-up of the blocked read.
struct settleState {
  std::atomic<bool> allKnown{false};
  std::atomic<bool> settled{false};
};

}  // namespace

std::pair<ProbeResult, Error> Client::Probe(const Context& ctx) {
  ProbeResult res;
  if (disableAll()) return {res, ErrMappingDisabled};
  Addr gw, myIP;
  bool ok;
  std::tie(gw, myIP, ok) = gatewayAndSelfIP();
  if (!ok) return {res, ErrGatewayUnsupported};

  auto opened = listenPacket(platform::Background(), "udp4", ":0");
  if (!opened) {
    logf_("ProbePCP: %v", opened.error());
    return {res, opened.error()};
  }
  const std::shared_ptr<platform::net::PacketConn> uc = std::move(opened).value();
  std::vector<uPnPDiscoResponse> collected;
  std::shared_ptr<vdtime::TimerController> settleTimer;
  auto settle = std::make_shared<settleState>();
  // Whatever way the probe returns: the socket closes, the timer and the
  // closer stop, and the collected replies are stored; lastProbe only on
  // success (finish's ok).
  Context wait;
  platform::CancelFunc cancelWait;
  std::tie(wait, cancelWait) = platform::WithTimeout(ctx, kProbeWait, clock_);
  const auto stopCloser = closeCloserOnContextDone(wait, uc);
  auto finish = [&](Error err) -> std::pair<ProbeResult, Error> {
    (void)stopCloser();
    cancelWait();
    if (settleTimer) settleTimer->Stop();
    (void)uc->Close();
    if (res.UPnP && !collected.empty()) storeUPnPResponses(std::move(collected));
    if (!err) {
      platform::MutexLock l(mu_);
      lastProbe_ = clock_.Now();
    }
    return {res, err};
  };

  const AddrPort pxpAddr(gw, pxpPort_);
  if (sawPMPRecently()) {
    res.PMP = true;
  } else if (!debug_.disablePMP()) {
    M().pmp_sent->Add(1);
    (void)uc->WriteTo(buildPMPRequestPublicAddr(), pxpAddr);  // an unsent request is an unanswered one
  }
  if (sawPCPRecently()) {
    res.PCP = true;
  } else if (!debug_.disablePCP()) {
    M().pcp_sent->Add(1);
    (void)uc->WriteTo(buildPCPAnnounceRequest(myIP), pxpAddr);
  }
  if (sawUPnPRecently()) {
    res.UPnP = true;
  } else if (!debug_.disableUPnP()) {
    M().upnp_sent->Add(1);
    const auto bytes = [](std::string_view s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const AddrPort multicast(platform::net::MustParseAddr(kSSDPMulticast), upnpPort_);
    (void)uc->WriteTo(bytes(uPnPPacketAllServices()), AddrPort(gw, upnpPort_));
    (void)uc->WriteTo(bytes(uPnPPacketAllServices()), multicast);
    (void)uc->WriteTo(bytes(uPnPPacketIGD()), multicast);
  }

  bool pcpHeard = false;
  auto done = [&] { return pcpHeard && res.PMP && res.UPnP && settle->settled.load(); };
  std::array<uint8_t, 1500> buf;
  for (;;) {
    if (done()) return finish({});
    auto r = uc->ReadFrom(buf);
    if (!r) {
      if (done()) return finish({});  // the settle timer woke the read
      if (wait.Err() == platform::ErrDeadlineExceeded) return finish({});
      return finish(r.error());
    }
    if (!settleTimer) {
      settleTimer = clock_.AfterFunc(kSettle, [settle, uc] {
        settle->settled.store(true);
        // A deadline in the past wakes the blocked read at once.
        if (settle->allKnown.load()) (void)uc->SetReadDeadline(Time::FromUnix(1));
      });
    }
    const AddrPort src(r->addr.Address().Unmap(), r->addr.Port());
    const std::span<const uint8_t> pkt(buf.data(), r->n);
    if (src.Port() == upnpPort_) {
      if (contains(pkt, ":InternetGatewayDevice:")) handleUPnPResponse(logf_, src, gw, pkt, &res.UPnP, collected);
    } else if (src.Port() == pxpPort_) {
      // Only the gateway speaks for the gateway: anyone else's datagram to
      // this port is dropped without a count.
      if (src.Address() == gw) handlePxPProbeResponse(pkt, res, pcpHeard);
    } else if (contains(pkt, ":InternetGatewayDevice:")) {
      logf_("UPnP discovery response from non-UPnP port %d", src.Port());
      M().upnp_response_alternate_port->Add(1);
      handleUPnPResponse(logf_, src, gw, pkt, &res.UPnP, collected);
    }
    settle->allKnown.store(pcpHeard && res.PMP && res.UPnP);
  }
}

void Client::handlePxPProbeResponse(std::span<const uint8_t> pkt, ProbeResult& res, bool& pcpHeard) {
  M().pxp_response->Add(1);
  if (auto [pres, ok] = parsePCPResponse(pkt); ok) {
    if (pres.OpCode == kPCPOpReply + kPCPOpAnnounce) {
      {
        platform::MutexLock l(mu_);
        maybeInvalidatePCPMappingLocked(pres.Epoch);
        pcpSawTime_ = clock_.Now();
      }
      pcpHeard = true;
      switch (pres.ResultCode.v) {
        case kPCPResultOK:
          logf_("[v1] Got PCP response: epoch: %v", pres.Epoch);
          res.PCP = true;
          M().pcp_ok->Add(1);
          return;
        case kPCPResultNotAuthorized:
          // A server that says no still exists: later probes count it as
          // seen (pcpSawTime), and creations then prefer PCP.
          res.PCP = false;
          M().pcp_not_authorized->Add(1);
          return;
        case kPCPResultAddressMismatch:
          res.PCP = false;
          M().pcp_address_mismatch->Add(1);
          return;
        default:
          break;
      }
    }
    M().pcp_unhandled_response_code->Add(1);
    logf_("unexpected PCP probe response: %+v", pres);
  }
  auto [pres, ok] = parsePMPResponse(pkt);
  if (!ok) return;
  if (pres.OpCode != kPMPOpReply + kPMPOpPublicAddr) {
    logf_("unexpected PMP probe response opcode: %+v", pres);
    M().pmp_unhandled_opcode->Add(1);
    return;
  }
  switch (pres.ResultCode.v) {
    case kPMPResultOK: {
      M().pmp_ok->Add(1);
      logf_("[v1] Got PMP response; IP: %v, epoch: %v", pres.PublicAddr, pres.SecondsSinceEpoch);
      res.PMP = true;
      platform::MutexLock l(mu_);
      maybeInvalidatePMPMappingLocked(pres.SecondsSinceEpoch);
      pmpPubIP_ = pres.PublicAddr;
      pmpPubIPTime_ = clock_.Now();
      return;
    }
    case 2:
      M().pmp_not_authorized->Add(1);
      logf_("PMP probe failed due result code: %+v", pres);
      return;
    case 3:
      M().pmp_network_failure->Add(1);
      logf_("PMP probe failed due result code: %+v", pres);
      return;
    case 4:
      M().pmp_out_of_resources->Add(1);
      logf_("PMP probe failed due result code: %+v", pres);
      return;
    default:
      M().pmp_unhandled_response_code->Add(1);
      logf_("unexpected PMP probe response: %+v", pres);
      return;
  }
}

}  // namespace vd::portmapper
