#include "platform/net/proxy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"
#include "platform/net/context_deadline.h"
#include "platform/net/dial.h"
#include "platform/net/prefix.h"
#include "platform/strings/strings.h"

namespace vd::platform::net {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const char* ReplyText(uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

}  // namespace

bool NoProxyMatch(std::string_view no_proxy, std::string_view host, std::string_view port) {
  return NoProxyList(no_proxy).Match(host, port);
}

// One entry of the list, in the first form it parses as.
struct NoProxyList::Entry {
  enum class Kind { kAll, kPrefix, kAddr, kName } kind = Kind::kName;
  Prefix prefix;
  Addr addr;
  std::string name;  // lower case, without a leading "." or "*."
  std::string port;  // empty: any
};

NoProxyList::NoProxyList(std::string_view no_proxy) {
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = strings::Lower(strings::TrimSpace(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    auto e = std::make_shared<Entry>();
    if (entry == "*") {
      e->kind = Entry::Kind::kAll;
    } else if (Result<Prefix> cidr = ParsePrefix(entry); cidr.ok()) {
      e->kind = Entry::Kind::kPrefix;
      e->prefix = *cidr;
      needs_ip_ = true;
    } else {
      if (auto hp = SplitHostPort(entry); hp.ok()) {
        entry = hp->first;
        e->port = hp->second;
      }
      if (Result<Addr> eip = ParseAddr(entry); eip.ok()) {
        e->kind = Entry::Kind::kAddr;
        e->addr = *eip;
        needs_ip_ = true;
      } else {
        if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
        if (entry.rfind("*.", 0) == 0) entry.erase(0, 2);
        e->name = std::move(entry);
      }
    }
    entries_.push_back(std::move(e));
  }
}

bool NoProxyList::Match(std::string_view host_in, std::string_view port) const {
  if (entries_.empty()) return false;
  std::string lowered;
  std::string_view host = host_in;
  if (std::any_of(host_in.begin(), host_in.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = strings::Lower(host_in);
    host = lowered;
  }
  // Only what may be an address literal is parsed as one: a failed parse
  // costs an error's text.
  std::optional<Addr> ip;
  if (needs_ip_ && !host.empty() && (std::isdigit(static_cast<unsigned char>(host[0])) || host.find(':') != std::string_view::npos)) {
    if (Result<Addr> a = ParseAddr(host); a.ok()) ip = *a;
  }
  for (const auto& e : entries_) {
    switch (e->kind) {
      case Entry::Kind::kAll:
        return true;
      case Entry::Kind::kPrefix:
        if (ip && e->prefix.Contains(*ip)) return true;
        continue;
      case Entry::Kind::kAddr:
        if (!e->port.empty() && e->port != port) continue;
        if (ip && e->addr == *ip) return true;
        continue;
      case Entry::Kind::kName: {
        if (!e->port.empty() && e->port != port) continue;
        const std::string& n = e->name;
        if (host == n || (host.size() > n.size() && host.ends_with(n) && host[host.size() - n.size() - 1] == '.')) {
          return true;
        }
        continue;
      }
    }
  }
  return false;
}

Result<std::unique_ptr<Conn>> Socks5Connect(const Context& ctx, std::unique_ptr<Conn> conn, std::string_view address,
                                            const Socks5Auth& auth) {
  const std::string proxy = conn->RemoteAddr().String();
  auto fail = [&](std::string_view why) {
    (void)conn->Close();  // the handshake's error is the one to report
    return NewError(Sprintf("socks connect tcp %s->%s: %s", proxy, address, why));
  };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error().Message());
  uint16_t port = 0;
  const std::string& ps = hp->second;
  if (auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port); ec != std::errc() || end != ps.data() + ps.size()) {
    return fail("invalid port " + ps);
  }
  ContextDeadline guard(ctx, *conn);
  if (guard.err()) return fail(guard.err().Message());

  const bool with_auth = !auth.user.empty();
  std::string hello = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error err = conn->Write(Bytes(hello)).err) return fail(err.Message());
  uint8_t choice[2];
  if (Error err = io::ReadFull(*conn, choice).err) return fail(err.Message());
  if (choice[0] != 5) return fail("unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 2 && with_auth) {
    if (auth.user.size() > 255 || auth.password.size() > 255) return fail("invalid username/password");
    std::string up;
    up += '\x01';
    up += static_cast<char>(auth.user.size());
    up += auth.user;
    up += static_cast<char>(auth.password.size());
    up += auth.password;
    if (Error err = conn->Write(Bytes(up)).err) return fail(err.Message());
    uint8_t st[2];
    if (Error err = io::ReadFull(*conn, st).err) return fail(err.Message());
    if (st[1] != 0) return fail("username/password authentication failed");
  } else if (choice[1] != 0) {
    return fail("no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  if (Result<Addr> ip = ParseAddr(hp->first); ip.ok()) {
    const Addr a = ip->Unmap();
    if (a.Is4()) {
      req += '\x01';
      auto b = a.As4();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req += '\x04';
      auto b = a.As16();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    if (hp->first.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(hp->first.size());
    req += hp->first;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (Error err = conn->Write(Bytes(req)).err) return fail(err.Message());
  uint8_t head[4];
  if (Error err = io::ReadFull(*conn, head).err) return fail(err.Message());
  if (head[0] != 5) return fail("unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) return fail(ReplyText(head[1]));
  size_t rest = 2;  // the bound port
  switch (head[3]) {
    case 1: rest += 4; break;
    case 4: rest += 16; break;
    case 3: {
      uint8_t n;
      if (Error err = io::ReadFull(*conn, std::span<uint8_t>(&n, 1)).err) return fail(err.Message());
      rest += n;
      break;
    }
    default: return fail("unknown address type " + std::to_string(head[3]));
  }
  uint8_t skip[258];
  if (Error err = io::ReadFull(*conn, std::span<uint8_t>(skip, rest)).err) return fail(err.Message());
  return conn;
}

}  // namespace vd::platform::net
