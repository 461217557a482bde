// SystemResolver: the operating system's name resolution, as the exit-node
// DNS service asks it: addresses of one family, name servers, the canonical
// name, the names of an address, TXT strings and SRV records. Every lookup
// is bounded by its context; a name that does not exist fails with an error
// that Is ErrNotFound, every other failure with its own error.
//
// The system's implementation answers addresses through getaddrinfo and the
// names of an address through getnameinfo, the other types through
// libresolv against the machine's resolv.conf; each lookup runs on a task
// of its own and is abandoned (left to finish on its own) when the context
// ends first. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/dns/resolver/response.h"
#include "platform/context/context.h"
#include "platform/net/addr.h"

namespace vd::dns::resolver {

// "no such host": the name does not exist.
extern const platform::Error ErrNotFound;

class SystemResolver {
 public:
  virtual ~SystemResolver() = default;
  // network is "ip4" or "ip6".
  virtual platform::Result<std::vector<platform::net::Addr>> LookupIP(const platform::Context& ctx,
                                                                    std::string_view network,
                                                                    const std::string& name) = 0;
  virtual platform::Result<std::vector<std::string>> LookupNS(const platform::Context& ctx,
                                                              const std::string& name) = 0;
  virtual platform::Result<std::string> LookupCNAME(const platform::Context& ctx, const std::string& name) = 0;
  virtual platform::Result<std::vector<std::string>> LookupAddr(const platform::Context& ctx,
                                                                const std::string& addr) = 0;
  virtual platform::Result<std::vector<std::string>> LookupTXT(const platform::Context& ctx,
                                                               const std::string& name) = 0;
  // name itself is the owner name: no service or protocol labels are added.
  virtual platform::Result<std::vector<SRVRecord>> LookupSRV(const platform::Context& ctx,
                                                             const std::string& name) = 0;
};

// The machine's resolver (one for the process).
std::shared_ptr<SystemResolver> DefaultSystemResolver();

}  // namespace vd::dns::resolver
