/*
 * Asks DNS servers over UDP for the TXT records of a name. lookupTXT takes the servers in the
 * given order and hands each to ask, which sends one query and reads until a matching answer
 * arrives or the deadline passes. Callers can get the list to ask from acmeDNSServers, which
 * prefers the list stored by SetACMEDNSServers and otherwise parses /etc/resolv.conf. The stored
 * list is shared between threads, and confMu guards it.
 */
#include "feature/acme/txtlookup.h"

#include <fstream>
#include <sstream>

#include "platform/dnsmessage/dnsmessage.h"
#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"
#include "platform/net/resolver.h"
#include "platform/sync/mutex.h"
#include "util/rands/rands.h"

namespace vd::feature::acme {

namespace dm = platform::dnsmessage;
using platform::Error;
using platform::Result;

namespace {

constexpr platform::Duration kMaxWait = 5 * platform::Second;

platform::Mutex& confMu() {
  static platform::Mutex mu;
  return mu;
}
std::vector<platform::net::AddrPort>& servers() {
  static std::vector<platform::net::AddrPort> s;
  return s;
}

// One question to one server; nullopt when it gave no usable answer.
Result<std::vector<std::string>> ask(const platform::Context& ctx, const platform::net::AddrPort& server,
                                     const std::string& name) {
  // The name is made fully qualified: "a.example" becomes "a.example.", and a name that already
  // ends in a dot stays as it is.
  Result<dm::Name> qname = dm::Name::New(name.ends_with('.') ? name : name + ".");
  if (!qname) return qname.error();
  dm::Message q;
  // The low 16 bits of a random number; the read loop below accepts only an answer that carries
  // the same ID.
  q.Header.ID = static_cast<uint16_t>(rands::Uint64());
  q.Header.RecursionDesired = true;
  q.Questions.push_back(dm::Question{.Name = *qname, .Type = dm::Type::TXT, .Class = dm::Class::INET});
  Result<std::vector<uint8_t>> wire = q.Pack();
  if (!wire) return wire.error();
  Result<std::unique_ptr<platform::net::Conn>> c = platform::net::Dial(ctx, "udp", server.String());
  if (!c) return c.error();
  // The exchange ends by the context's deadline, and within 5 s without
  // one; a socket's deadline wakes its read with no other task involved.
  platform::Time deadline = platform::Time::Now().Add(kMaxWait);
  if (std::optional<platform::Time> d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
  (void)(*c)->SetDeadline(deadline);
  Result<std::vector<std::string>> out = [&]() -> Result<std::vector<std::string>> {
    if (platform::io::IoResult w = (*c)->Write(*wire); w.err) return w.err;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      platform::io::IoResult r = (*c)->Read(buf);
      if (r.err) return ctx.Err() ? ctx.Err() : r.err;
      Result<dm::Message> m = dm::Parse(std::span<const uint8_t>(buf.data(), r.n));
      if (!m || m->Header.ID != q.Header.ID || !m->Header.Response) continue;  // not our answer
      // "No such name" is a successful answer with an empty list, so lookupTXT stops here and does
      // not ask the next server.
      if (m->Header.RCode == dm::RCode::NameError) return std::vector<std::string>{};
      if (m->Header.RCode != dm::RCode::Success) {
        return platform::Errorf("TXT %s: answer code %d", name, static_cast<int>(m->Header.RCode));
      }
      std::vector<std::string> txts;
      for (const dm::Resource& rr : m->Answers) {
        if (const auto* t = std::get_if<dm::TXTResource>(&rr.Body)) {
          std::string joined;
          // One DNS string holds at most 255 bytes, so a 300-byte value arrives as 255 + 45 and is
          // put together again here.
          for (const std::string& s : t->TXT) joined += s;
          txts.push_back(std::move(joined));
        }
      }
      return txts;
    }
  }();
  (void)(*c)->Close();
  return out;
}

}  // namespace

void SetACMEDNSServers(std::vector<platform::net::AddrPort> s) {
  platform::MutexLock lock(confMu());
  servers() = std::move(s);
}

std::vector<platform::net::AddrPort> acmeDNSServers() {
  {
    platform::MutexLock lock(confMu());
    // The list is copied while the lock is held, so a later SetACMEDNSServers cannot change what
    // the caller iterates over.
    if (!servers().empty()) return servers();
  }
  std::ifstream in("/etc/resolv.conf");
  std::stringstream text;
  text << in.rdbuf();
  return platform::net::ParseResolvConf(text.str()).servers;
}

Result<std::vector<std::string>> lookupTXT(const platform::Context& ctx, const std::string& name,
                                           const std::vector<platform::net::AddrPort>& servers) {
  Error last = platform::NewError("no DNS server");
  for (const platform::net::AddrPort& server : servers) {
    Result<std::vector<std::string>> r = ask(ctx, server, name);
    if (r) return r;
    last = r.error();
    // Once the context has ended, asking the remaining servers would fail the same way.
    if (ctx.Err()) break;
  }
  return last;
}

}  // namespace vd::feature::acme
