// SystemResolver: the operating system's name resolution, as the exit-node
// DNS service asks it: addresses of one family, name servers, the canonical
// name, the names of an address, TXT strings and SRV records. Every lookup
// is bounded by its context; a name that does not exist fails with an error
// that Is ErrNotFound, every other failure with its own error.
//
// The system's implementation answers addresses through getaddrinfo and the
// names of an address through getnameinfo, the other types through
// libresolv against the machine's resolv.conf. Those calls block and take no
// deadline, so each lookup runs on a task of its own and is abandoned (left
// to finish on its own) when the context ends first; an abandoned lookup
// still holds its thread, so the lookups running at once are capped, and
// one past the cap fails at once, as a time-out would. Thread-safe.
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
// "too many system lookups in progress": the cap of lookups still running
// (abandoned ones included) is reached.
extern const platform::Error ErrTooManyLookups;

// The lookups still running at once unless NewBoundedSystemResolver is told
// otherwise.
inline constexpr int kMaxSystemLookups = 64;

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

// The same lookups as blocking calls without any bound of their own, as the
// platform offers them. Thread-safe.
class BlockingLookups {
 public:
  virtual ~BlockingLookups() = default;
  virtual platform::Result<std::vector<platform::net::Addr>> LookupIP(std::string_view network,
                                                                    const std::string& name) = 0;
  virtual platform::Result<std::vector<std::string>> LookupNS(const std::string& name) = 0;
  virtual platform::Result<std::string> LookupCNAME(const std::string& name) = 0;
  virtual platform::Result<std::vector<std::string>> LookupAddr(const std::string& addr) = 0;
  virtual platform::Result<std::vector<std::string>> LookupTXT(const std::string& name) = 0;
  virtual platform::Result<std::vector<SRVRecord>> LookupSRV(const std::string& name) = 0;
};

// A SystemResolver over blocking lookups: each runs on a task of its own,
// bounded by its context. At most max_running run at once, counted from the
// start of a lookup until its blocking call returns (an abandoned one keeps
// its place that long); a lookup past that fails at once with an error that
// Is ErrTooManyLookups ("lookup <name>: too many system lookups in
// progress"), so an upstream that never answers cannot grow the task pool
// without bound. The tasks hold lookups (shared) until they return.
std::shared_ptr<SystemResolver> NewBoundedSystemResolver(std::shared_ptr<BlockingLookups> lookups,
                                                         int max_running = kMaxSystemLookups);

// The platform's blocking lookups (one for the process).
std::shared_ptr<BlockingLookups> PlatformLookups();

// The machine's resolver (one for the process): the platform's lookups,
// bounded.
std::shared_ptr<SystemResolver> DefaultSystemResolver();

}  // namespace vd::dns::resolver
