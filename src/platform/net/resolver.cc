#include "platform/net/resolver.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

#include "platform/fmt/fmt.h"
#include "platform/net/context_deadline.h"
#include "platform/net/dnswire.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"

namespace vd::platform::net {
namespace {

constexpr int kRcodeOK = 0;

uint16_t RandomID() {
  uint16_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint16_t>(Time::Now().UnixNano());
  return v;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The answer to one query type from one server.
struct TypeAnswer {
  uint16_t qtype = 0;
  uint16_t id = 0;
  std::string query;
  bool answered = false;
  int rcode = 0;
  std::vector<Addr> addrs;
};

Error ExchangeTCP(const ResolverConfig& cfg, const Context& ctx, const AddrPort& server, TypeAnswer& t) {
  auto conn = cfg.dialer.Dial(ctx, "tcp", server.String());
  if (!conn) return conn.error();
  ContextDeadline guard(ctx, **conn);
  if (guard.err()) return guard.err();
  std::string framed;
  framed += static_cast<char>(t.query.size() >> 8);
  framed += static_cast<char>(t.query.size() & 0xff);
  framed += t.query;
  if (Error err = (*conn)->Write(Bytes(framed)).err) return err;
  uint8_t len[2];
  if (Error err = io::ReadFull(**conn, len).err) return err;
  std::string msg(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
  if (Error err = io::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(msg.data()), msg.size())).err) return err;
  auto a = dnswire::ParseAnswer(Bytes(msg), t.qtype);
  if (!a) return a.error();
  if (a->id != t.id) return NewError("DNS answer for another query");
  t.answered = true;
  t.rcode = a->rcode;
  t.addrs = std::move(a->addrs);
  return {};
}

// Asks one server every query at once over UDP; a truncated answer is asked
// again over TCP.
Error Exchange(const ResolverConfig& cfg, const Context& parent, const AddrPort& server,
               std::vector<TypeAnswer>& qs) {
  auto [ctx, cancel] = WithTimeout(parent, cfg.timeout);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  auto conn = cfg.dialer.Dial(ctx, "udp", server.String());
  if (!conn) return conn.error();
  ContextDeadline guard(ctx, **conn);
  if (guard.err()) return guard.err();
  for (TypeAnswer& t : qs) {
    if (Error err = (*conn)->Write(Bytes(t.query)).err) return err;
  }
  size_t pending = qs.size();
  std::array<uint8_t, 4096> buf;
  while (pending > 0) {
    io::IoResult r = (*conn)->Read(buf);
    if (r.err) return r.err;
    auto a = dnswire::ParseAnswer(std::span(buf).first(r.n), 0);
    if (!a) continue;  // not for us, or garbage: keep waiting
    for (TypeAnswer& t : qs) {
      if (t.answered || t.id != a->id) continue;
      if (a->truncated) {
        if (Error err = ExchangeTCP(cfg, ctx, server, t)) return err;
      } else {
        auto typed = dnswire::ParseAnswer(std::span(buf).first(r.n), t.qtype);
        if (!typed) break;
        t.answered = true;
        t.rcode = typed->rcode;
        t.addrs = std::move(typed->addrs);
      }
      --pending;
      break;
    }
  }
  return {};
}

Result<std::vector<Addr>> Lookup(const ResolverConfig& cfg, const Context& ctx, std::string_view network,
                                 std::string_view host) {
  const bool want4 = network != "ip6", want6 = network != "ip4";
  auto family_ok = [&](const Addr& a) { return a.Unmap().Is4() ? want4 : want6; };
  if (auto lit = ParseAddr(host)) {
    if (!family_ok(*lit)) return NewAddrError(want4 ? "non-IPv4 address" : "non-IPv6 address", host);
    return std::vector<Addr>{*lit};
  }
  const std::string name(host);
  auto fail = [&](std::string_view why) { return NewError("lookup " + name + ": " + std::string(why)); };
  if (!cfg.hosts_file.empty()) {
    std::vector<Addr> found;
    for (const Addr& a : LookupHostsText(ReadFileText(cfg.hosts_file), host)) {
      if (family_ok(a)) found.push_back(a);
    }
    if (!found.empty()) return found;
  }
  std::vector<TypeAnswer> proto;
  for (uint16_t qtype : {dnswire::kTypeA, dnswire::kTypeAAAA}) {
    if ((qtype == dnswire::kTypeA && !want4) || (qtype == dnswire::kTypeAAAA && !want6)) continue;
    TypeAnswer t;
    t.qtype = qtype;
    proto.push_back(std::move(t));
  }
  Error last;
  for (int attempt = 0; attempt < std::max(cfg.attempts, 1); attempt++) {
    for (const AddrPort& server : cfg.servers) {
      if (Error err = ctx.Err()) return Errorf("lookup %s: %w", name, err);
      std::vector<TypeAnswer> qs = proto;
      for (TypeAnswer& t : qs) {
        t.id = RandomID();
        auto q = dnswire::BuildQuery(t.id, name, t.qtype);
        if (!q) return fail("no such host");
        t.query = std::move(*q);
      }
      if (Error err = Exchange(cfg, ctx, server, qs)) {
        if (Error cerr = ctx.Err()) return Errorf("lookup %s: %w", name, cerr);
        last = err.Timeout() ? WrapError("lookup " + name + ": i/o timeout", {ErrDeadlineExceeded})
                             : Errorf("lookup %s: %w", name, err);
        continue;
      }
      bool servfail = false, nxdomain = false;
      std::vector<Addr> out;
      for (const TypeAnswer& t : qs) {
        if (t.rcode == dnswire::kRcodeNameError) nxdomain = true;
        else if (t.rcode != kRcodeOK) servfail = true;
        out.insert(out.end(), t.addrs.begin(), t.addrs.end());
      }
      if (!out.empty()) return out;
      if (nxdomain || !servfail) return fail("no such host");
      last = fail("server misbehaving");
    }
  }
  return last ? last : fail("no such host");
}

class StubResolver final : public Resolver {
 public:
  explicit StubResolver(ResolverConfig cfg) : cfg_(std::move(cfg)) {}
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) override {
    return Lookup(cfg_, ctx, network, host);
  }

 private:
  const ResolverConfig cfg_;
};

// The stub resolver over the machine's own files.
class SystemStubResolver final : public Resolver {
 public:
  Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) override {
    return Lookup(Config(), ctx, network, host);
  }

 private:
  static constexpr const char* kResolvConf = "/etc/resolv.conf";

  ResolverConfig Config() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const Time now = Time::Now();
    if (!loaded_ || now.Sub(checked_) >= 5 * Second) {
      checked_ = now;
      struct stat st {};
      const int64_t mtime = stat(kResolvConf, &st) == 0 ? st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec : 0;
      if (!loaded_ || mtime != mtime_) {
        cfg_ = ParseResolvConf(ReadFileText(kResolvConf));
        cfg_.hosts_file = "/etc/hosts";
        mtime_ = mtime;
        loaded_ = true;
      }
    }
    return cfg_;
  }

  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  Time checked_ GUARDED_BY(mu_);
  int64_t mtime_ GUARDED_BY(mu_) = 0;
  ResolverConfig cfg_ GUARDED_BY(mu_);
};

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Each line of text without its comment.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (size_t hash = line.find_first_of("#;"); hash != std::string_view::npos) line = line.substr(0, hash);
    f(Fields(line));
  }
}

}  // namespace

ResolverConfig ParseResolvConf(std::string_view text) {
  ResolverConfig cfg;
  ForEachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() >= 2 && f[0] == "nameserver") {
      if (auto a = ParseAddr(f[1])) cfg.servers.emplace_back(*a, 53);
    } else if (f.size() >= 2 && f[0] == "options") {
      for (size_t i = 1; i < f.size(); i++) {
        auto num = [&](std::string_view prefix) -> int {
          int n = 0;
          for (char c : f[i].substr(prefix.size())) {
            if (c < '0' || c > '9' || n > 1000) return -1;
            n = n * 10 + (c - '0');
          }
          return n;
        };
        if (f[i].starts_with("timeout:") && num("timeout:") > 0) cfg.timeout = num("timeout:") * Second;
        if (f[i].starts_with("attempts:") && num("attempts:") > 0) cfg.attempts = num("attempts:");
      }
    }
  });
  if (cfg.servers.empty()) {
    cfg.servers = {AddrPort(MustParseAddr("127.0.0.1"), 53), AddrPort(MustParseAddr("::1"), 53)};
  }
  return cfg;
}

std::vector<Addr> LookupHostsText(std::string_view text, std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<Addr> out;
  ForEachLine(text, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 2) return;
    auto a = ParseAddr(f[0]);
    if (!a) return;
    for (size_t i = 1; i < f.size(); i++) {
      std::string_view n = f[i];
      if (!n.empty() && n.back() == '.') n.remove_suffix(1);
      if (strings::EqualFold(n, host)) {
        out.push_back(*a);
        return;
      }
    }
  });
  return out;
}

std::shared_ptr<Resolver> NewStubResolver(ResolverConfig cfg) { return std::make_shared<StubResolver>(std::move(cfg)); }

std::shared_ptr<Resolver> DefaultResolver() {
  // Never destroyed: lookups on tasks may outlive static destruction.
  static const auto* r = new std::shared_ptr<Resolver>(std::make_shared<SystemStubResolver>());
  return *r;
}

}  // namespace vd::platform::net
