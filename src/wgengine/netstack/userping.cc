// Echo requests toward subnets, answered by proxy: which requests, the
// reply, the ping task with its bound, and the platforms' ways of running
// the ping program.
#include "wgengine/netstack/userping.h"

#include "net/packet/header.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/fmt/fmt.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/impl_internal.h"

namespace vd::netstack {

using platform::Error;

namespace {

// The address as the program's last argument: a parsed address printed
// again (digits, hex, dots and colons), never text from elsewhere.
platform::Result<std::string> PingTarget(const Addr& ip) {
  if (!ip.IsValid()) return platform::NewError("ping: invalid address");
  return ip.WithZone("").String();
}

platform::Result<platform::exec::Output> RunPing(const platform::exec::Runner& run, const platform::Context& ctx,
                                                 std::vector<std::string> args) {
  auto path = platform::exec::LookSystemPath("ping");
  if (!path.ok()) return path.error();
  return run(ctx, platform::exec::Command{*path, std::move(args)});
}

}  // namespace

bool windowsPingOutputIsSuccess(const Addr& ip, std::string_view out) {
  const std::string marker = " " + ip.String() + ": ";
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    const std::string_view line = out.substr(0, eol);
    out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    int count = 0;
    for (const char c : line.substr(at + marker.size())) {
      if (c == '=') {
        ++count;
      } else if (c == '<' && count == 1) {
        ++count;  // "time<1ms" in place of "time=..."
      }
    }
    if (count == 3) return true;
  }
  return false;
}

Error windowsSendOutboundUserPing(const platform::exec::Runner& run, const platform::Context& ctx, const Addr& ip) {
  auto target = PingTarget(ip);
  if (!target.ok()) return target.error();
  auto out = RunPing(run, ctx, {"ping", "-n", "1", "-w", "3000", *target});
  if (!out.ok()) return out.error();
  if (Error err = out->StatusError()) return err;
  if (!windowsPingOutputIsSuccess(ip, out->Combined)) return platform::NewError("unsuccessful ICMP reply received");
  return Error();
}

Error linuxSendOutboundUserPing(const platform::exec::Runner& run, const platform::Context& ctx, const Addr& ip) {
  auto target = PingTarget(ip);
  if (!target.ok()) return target.error();
  auto out = RunPing(run, ctx, {"ping", "-n", "-c", "1", "-W", "3", *target});
  if (!out.ok()) return out.error();
  return out->StatusError();
}

std::vector<uint8_t> echoReplyFor(const packet::Parsed& p) {
  if (p.IPVersion == 4) {
    packet::ICMP4Header h = p.ICMP4Header();
    h.ToResponse();
    return packet::Generate(h, p.Payload());
  }
  packet::ICMP6Header h = p.ICMP6Header();
  h.ToResponse();
  return packet::Generate(h, p.Payload());
}

std::pair<Addr, bool> Impl::ShouldHandlePing(const packet::Parsed& p) const {
  // An echo request of the packet's own family: building the reply reads
  // the header of that family.
  const bool family =
      (p.IPVersion == 4 && p.IPProto == ipproto::ICMPv4) || (p.IPVersion == 6 && p.IPProto == ipproto::ICMPv6);
  if (!family || !IsStackEchoRequest(p)) return {Addr(), false};
  const Addr dst = p.Dst.Address();
  if (IsVia(dst)) {
    const std::shared_ptr<const Backend> lb = lb_.Load();
    if (lb && lb->ShouldForwardToVia && lb->ShouldForwardToVia(dst)) return {vdaddr::UnmapVia(dst), true};
    K().via_host_scoped_dropped->Add(1);
    return {Addr(), false};
  }
  if (process_subnets_ && !vdaddr::IsVeldrosinIP(dst)) return {dst, true};
  return {Addr(), false};
}

void Impl::StartUserPing(const packet::Parsed& p, const Addr& ping_ip, PingReplyTo to) {
  {
    // Without waiting: a request beyond the bound, or one that comes while
    // the instance closes, is left unanswered.
    platform::MutexLock l(ping_mu_);
    if (pings_closed_ || user_pings_ == kMaxUserPings) return;
    ++user_pings_;
    ping_wg_.Add(1);
  }
  platform::Go([this, ping_ip, to, reply = echoReplyFor(p)]() mutable {
    UserPing(ping_ip, std::move(reply), to);
    {
      platform::MutexLock l(ping_mu_);
      --user_pings_;
    }
    // The last touch of the instance: Close waits for it, and the instance
    // may be destroyed as soon as Close returns (with the lock still held
    // here, its unlock would touch freed memory).
    ping_wg_.Done();
  });
}

void Impl::UserPing(const Addr& ping_ip, std::vector<uint8_t> reply, PingReplyTo to) {
  const platform::Time start = clock_.Now();
  Error err = send_outbound_user_ping_(ctx_, ping_ip, kUserPingTimeout);
  const platform::Duration took = clock_.Since(start);
  if (err) {
    // A closing instance ends its pings; that is no failure to tell.
    if (took < kUserPingQuickFailure && !ctx_.Err()) {
      logf_("exec ping of %v failed in %v: %v", ping_ip.String(), took.String(), err.Message());
    }
    return;
  }
  if (K().debug()) logf_("exec pinged %v in %v", ping_ip.String(), took.String());
  if (to == PingReplyTo::Peer) {
    err = tundev_->InjectOutboundContext(ctx_, std::move(reply));
    if (err && !ctx_.Err() && !platform::Is(err, vdtun::ErrDeviceClosed)) {
      logf_("InjectOutbound ping response: %v", err.Message());
    }
    return;
  }
  if (Error e = tundev_->InjectInboundCopy(reply)) logf_("InjectInboundCopy ping response: %v", e.Message());
}

}  // namespace vd::netstack
