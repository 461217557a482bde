/*
 * Sends ICMP echoes by handing each call to one ping::Pinger, made in the constructor and held in
 * impl, so that the header names no ping type; echo gives Send an empty payload, and Close goes
 * straight to the pinger.
 */
#include "wgengine/rozivodod/echo_pinger.h"

#include "net/ping/ping.h"

namespace vd::rozivodod {

struct icmpEchoPinger::impl {
  std::unique_ptr<ping::Pinger> p;
};

icmpEchoPinger::icmpEchoPinger(const platform::Context& ctx, logger::Logf logf, platform::net::ListenConfig lc)
    : impl_(std::make_unique<impl>()) {
  impl_->p = ping::Pinger::New(ctx, std::move(logf), ping::FromListenConfig(std::move(lc)));
}

icmpEchoPinger::~icmpEchoPinger() = default;

platform::Result<platform::Duration> icmpEchoPinger::echo(const platform::Context& ctx,
                                                          const platform::net::Addr& ip) {
  return impl_->p->Send(ctx, ip, {});
}

platform::Error icmpEchoPinger::Close() { return impl_->p->Close(); }

}  // namespace vd::rozivodod
