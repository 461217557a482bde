// dohConn: a datagram connection that carries each DNS query written to it
// as an HTTP POST to the exit node's DNS-over-HTTPS service (through the
// peer API client) and gives its answer back to the reads that follow, as
// if it had come on a socket. Answers go into, and are first looked up in,
// the dialer's DNS message cache. An answer over 65,535 bytes is no DNS
// message: it fails the exchange and is not cached.
//
// Also the stub resolver of a user dial through it: A and/or AAAA queries,
// one exchange each.
//
// One connection serves one resolver exchange at a time (not thread-safe);
// the cache it shares is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/dnscache/messagecache.h"
#include "platform/context/context.h"
#include "platform/http/client.h"
#include "platform/net/conn.h"

namespace vd::vddial {

class dohConn final : public platform::net::Conn, public platform::net::PacketConn {
 public:
  // hc null: the platform's default client. cache may be null.
  dohConn(platform::Context ctx, std::string baseURL, platform::http::Client* hc,
          std::shared_ptr<dnscache::MessageCache> cache);

  // One DNS exchange: n is the query's length on success, 0 on failure.
  platform::io::IoResult Write(std::span<const uint8_t> query) override;
  platform::io::IoResult WriteTo(std::span<const uint8_t> data, const platform::net::AddrPort&) override {
    return Write(data);
  }
  // The pending answer; end-of-stream once it has been read.
  platform::io::IoResult Read(std::span<uint8_t> buf) override;
  platform::Result<platform::net::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  platform::Result<size_t> ReadBatch(std::span<platform::net::Message> msgs) override;
  platform::io::IoResult WriteBatch(std::span<platform::net::Message> msgs) override;

  platform::Error Close() override { return {}; }
  platform::Error SetDeadline(platform::Time) override { return {}; }
  platform::Error SetReadDeadline(platform::Time) override { return {}; }
  platform::Error SetWriteDeadline(platform::Time) override { return {}; }
  platform::net::NetAddr LocalAddr() const override { return todoAddr(); }
  platform::net::NetAddr RemoteAddr() const override { return todoAddr(); }

  static platform::net::NetAddr todoAddr() { return platform::net::NetAddr("unused", "unused-todoAddr"); }

 private:
  const platform::Context ctx_;
  const std::string baseURL_;
  platform::http::Client* const hc_;
  const std::shared_ptr<dnscache::MessageCache> dnsCache_;
  std::vector<uint8_t> rbuf_;
  size_t roff_ = 0;
};

// The addresses of host for network ("tcp4": A only, "tcp6": AAAA only,
// otherwise both, IPv4 first) through connections made by dial, one per
// query. A name with no address is "no such host".
platform::Result<std::vector<platform::net::Addr>> lookupViaDoH(
    const platform::Context& ctx, const std::string& network, const std::string& host,
    const std::function<std::unique_ptr<platform::net::Conn>()>& dial);

}  // namespace vd::vddial
