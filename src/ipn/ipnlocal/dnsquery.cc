// DNS questions from inside the process (the local API's query route, the
// embedded server's name lookup): one query message through the node's DNS
// manager, as if it came over TCP from the loopback address, and the
// operating system's base DNS configuration as the manager sees it.

#include "ipn/ipnlocal/local.h"
#include "net/dns/manager.h"
#include "platform/dnsmessage/builder.h"
#include "util/dnsname/dnsname.h"
#include "util/rands/rands.h"

namespace vd::ipnlocal {

namespace {

namespace dm = platform::dnsmessage;

const platform::Error& errNoDNSManager() {
  static const platform::Error err = platform::NewError("DNS manager not available");
  return err;
}

std::shared_ptr<dns::Manager> dnsManager(vdd::System& sys) {
  return sys.DNSManager.IsSet() ? sys.DNSManager.Get() : nullptr;
}

}  // namespace

platform::Result<std::pair<std::vector<uint8_t>, dns::resolver::ResolverList>> LocalBackend::QueryDNS(
    const platform::Context& ctx, std::string_view name, uint16_t qtype) {
  const std::shared_ptr<dns::Manager> manager = dnsManager(sys);
  if (!manager) return errNoDNSManager();

  // A name field holds at most 255 bytes with the trailing dot. Tested on
  // the qualified length first, so an over-long name gets the message
  // codec's own error rather than the label check's.
  const size_t qualified_len = name.size() + (name.ends_with('.') ? 0 : 1);
  if (qualified_len > dm::Name::kMaxText) {
    logf("DNSQuery: failed to parse name %q: %v", name, dm::ErrCalcLen);
    return dm::ErrCalcLen;
  }
  platform::Result<dnsname::FQDN> fqdn = dnsname::ToFQDN(std::string(name));
  if (!fqdn.ok()) {
    logf("DNSQuery: failed to parse FQDN %q: %v", name, fqdn.error());
    return fqdn.error();
  }
  dm::Header header;
  header.ID = static_cast<uint16_t>(rands::Uint64N(65536));
  header.RecursionDesired = true;
  dm::Builder b({}, header);
  platform::Result<dm::Name> qname = dm::Name::New(fqdn->str());
  platform::Error err = qname.ok() ? b.StartQuestions() : qname.error();
  if (!err) err = b.AddQuestion({*qname, static_cast<dm::Type>(qtype), dm::Class::INET});
  platform::Result<std::vector<uint8_t>> query = err ? platform::Result<std::vector<uint8_t>>(err) : b.Finish();
  if (!query.ok()) {
    logf("DNSQuery: failed to build query: %v", query.error());
    return query.error();
  }

  const platform::net::AddrPort from(platform::net::Addr::From4({127, 0, 0, 1}), 0);
  platform::Result<std::vector<uint8_t>> answer = manager->Query(ctx, *query, "tcp", from);
  if (!answer.ok()) {
    logf("DNSQuery: failed to query %q: %v", name, answer.error());
    return answer.error();
  }
  return std::pair{std::move(*answer), manager->GetResolver()->GetUpstreamResolvers(*fqdn)};
}

platform::Result<dns::OSConfig> LocalBackend::GetDNSOSConfig() {
  const std::shared_ptr<dns::Manager> manager = dnsManager(sys);
  if (!manager) return errNoDNSManager();
  return manager->GetBaseConfig();
}

}  // namespace vd::ipnlocal
