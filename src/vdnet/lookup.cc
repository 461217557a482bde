/*
 * Turns a host name into addresses in stages. lookupIP answers an address literal itself; for
 * other names searchCandidates builds a list of full names, which lookupIP walks in order until
 * lookupCandidate finds addresses. For each candidate the A and AAAA queries go through queryDNS
 * and parseResponse, and their outcomes are weighed together to choose between addresses, not
 * found, a failure and the system resolver. Outcomes travel as flags and an error in queryResult,
 * and asError turns the last one into the caller's error.
 */
#include "vdnet/lookup.h"

#include <latch>

#include "platform/dnsmessage/parser.h"
#include "platform/fmt/fmt.h"
#include "platform/net/resolver.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"

namespace vd::vdnet {

namespace dm = platform::dnsmessage;
using platform::Error;
using platform::net::Addr;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Both ends are inclusive, hence the + 1: for "  nas  " b is 2 and the last kept index is 4,
  // which gives 3 characters.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

Error notFoundError(std::string err, std::string name) {
  return NewDNSError(DNSError(std::move(err), std::move(name), true));
}

Error parseError(const Error& err) { return platform::Errorf("parsing DNS response: %w", err); }

}  // namespace

std::string DNSError::Message() const {
  std::string s = "lookup " + Name;
  if (!Server.empty()) s += " on " + Server;
  return s + ": " + Err;
}

std::vector<Error> DNSError::Unwrap() const {
  if (Wrapped) return {Wrapped};
  return {};
}

Error NewDNSError(DNSError e) { return Error(std::make_shared<const DNSError>(std::move(e))); }

// An error in r outranks its flags. The flags alone decide the text when a response arrived but
// held no address.
Error asError(const candidateResult& r, const std::string& host) {
  if (!r.err) {
    if (r.notFound) return notFoundError("no such host", host);
    if (r.servfail) return NewDNSError(DNSError("server misbehaving", host, false, true));
    return notFoundError("DNS lookup returned no results", host);
  }
  // A DNSError anywhere in the chain is returned as a copy without its wrapping, so the text stays
  // "lookup gone.: no such host" and gets no second prefix. The copy keeps its own Name, which can
  // be the candidate instead of host.
  if (const DNSError* de = platform::As<DNSError>(r.err)) return NewDNSError(*de);
  return platform::Errorf("dns lookup %s: %w", host, r.err);
}

platform::Result<std::vector<dnsname::FQDN>> searchCandidates(std::string_view host,
                                                              const std::vector<dnsname::FQDN>& search) {
  const bool absolute = host.ends_with('.');
  if (absolute) host.remove_suffix(1);
  // "." ends up here too, since its only character was just removed.
  if (host.empty()) return platform::NewError("empty name");
  auto bare = dnsname::ToFQDN(std::string(host));
  if (!bare.ok()) return bare.error();
  if (absolute) return std::vector<dnsname::FQDN>{*bare};

  // A name with a dot is probably complete, so it goes first: "nas.lab" gives nas.lab., then
  // nas.lab.corp.example. A single label such as "nas" is tried under the search domains first and
  // bare last. Either way the bare name is in the list, so a successful result is not empty.
  std::vector<dnsname::FQDN> out;
  const bool dotted = host.find('.') != std::string_view::npos;
  if (dotted) out.push_back(*bare);
  for (const dnsname::FQDN& domain : search) {
    auto c = dnsname::ToFQDN(std::string(host) + "." + domain.str());
    // A domain that makes the joined name invalid, for example too long, is skipped and does not
    // fail the lookup.
    if (c.ok()) out.push_back(std::move(*c));
  }
  if (!dotted) out.push_back(*bare);
  return out;
}

std::vector<dnsname::FQDN> searchDomainsFromNetmap(const netmap::NetworkMap* nm) {
  std::vector<dnsname::FQDN> out;
  if (!nm) return out;
  auto add = [&out](const std::string& d) {
    auto f = dnsname::ToFQDN(d);
    if (!f.ok() || f->str() == ".") return;
    std::string lower = f->str();
    // Folding comes before the duplicate check, so "Corp.Example" and "corp.example" become one
    // entry. The cast matters because std::tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dnsname::FQDN name(std::move(lower));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const std::string& d : nm->DNS.Domains) add(d);
  if (nm->DNS.Proxied) {
    const std::string suffix = nm->VeldDNSSuffix();
    if (!suffix.empty()) add(suffix);
  }
  return out;
}

std::string hostFallbackName(const dnsname::FQDN& candidate, std::string_view host) {
  const bool trailing = host.ends_with('.');
  const std::string_view bare = trailing ? host.substr(0, host.size() - 1) : host;
  // For host "nas", candidate nas. gives back "nas", while nas.corp.example. stays as it is. With
  // a trailing dot, "nas." also stays the full name.
  if (!trailing && bare.find('.') == std::string_view::npos) {
    auto f = dnsname::ToFQDN(std::string(host));
    if (f.ok() && *f == candidate) return std::string(host);
  }
  return candidate.str();
}

queryResult parseResponse(std::span<const uint8_t> msg, const dnsname::FQDN& name, dm::Type qtype) {
  platform::dnsmessage::Parser p;
  auto h = p.Start(msg);
  if (!h.ok()) return {.err = parseError(h.error())};
  auto q = p.NextQuestion();
  if (!q.ok() && !platform::Is(q.error(), dm::ErrSectionDone)) return {.err = parseError(q.error())};
  // The question is checked before the header's flags, so a reply to some other query cannot count
  // as "no such host" for this name. A reply without a question is a mismatch too.
  if (!q.ok() || !platform::strings::EqualFold(q->Name.str(), name.str()) || q->Type != qtype ||
      q->Class != dm::Class::INET) {
    return {.err = platform::NewError("response question does not match the query")};
  }
  // Only one question has been read; the parser must pass the rest of the section before it can
  // give answers.
  if (Error err = p.SkipAllQuestions()) return {.err = parseError(err)};
  if (h->Truncated) return {.err = platform::NewError("truncated DNS response")};
  if (h->RCode == dm::RCode::NameError) return {.notFound = true};
  // Any other response code, a refusal as well as a server failure, counts as a failure and not as
  // a missing name.
  if (h->RCode != dm::RCode::Success) return {.servfail = true};

  queryResult out;
  for (;;) {
    auto rh = p.NextHeader(dm::Section::Answers);
    if (!rh.ok()) {
      if (platform::Is(rh.error(), dm::ErrSectionDone)) break;
      return {.err = parseError(rh.error())};
    }
    // Records are picked by type alone: a CNAME is skipped, and the address that follows under the
    // target's name is taken. A broken record discards the addresses read before it.
    if (rh->Type == dm::Type::A && qtype == dm::Type::A) {
      auto a = p.AResource();
      if (!a.ok()) return {.err = parseError(a.error())};
      out.ips.push_back(Addr::From4(a->A));
    } else if (rh->Type == dm::Type::AAAA && qtype == dm::Type::AAAA) {
      auto a = p.AAAAResource();
      if (!a.ok()) return {.err = parseError(a.error())};
      const Addr ip = Addr::From16(a->AAAA);
      if (!ip.Is4In6()) out.ips.push_back(ip);
    } else if (Error err = p.SkipResource()) {
      return {.err = parseError(err)};
    }
  }
  // A successful reply without a usable address ends like a name error.
  if (out.ips.empty()) out.notFound = true;
  return out;
}

queryResult dnsResolver::query(const platform::Context& ctx, const dnsname::FQDN& name, dm::Type qtype,
                               bool* has_route) const {
  DNSAnswer ans = queryDNS(ctx, name, qtype);
  *has_route = ans.hasRoute;
  // The route flag is already stored here, because lookupCandidate needs it for failed queries
  // most of all: it decides whether the system resolver may be asked.
  if (ans.err) return {.err = ans.err};
  return parseResponse(ans.msg, name, qtype);
}

candidateResult dnsResolver::systemLookup(const platform::Context& ctx, std::string_view family,
                                          const std::string& name) const {
  auto got = hostLookup ? hostLookup(ctx, family, name) : platform::net::DefaultResolver()->LookupIP(ctx, family, name);
  if (!got.ok()) {
    const DNSError* de = platform::As<DNSError>(got.error());
    // The error is kept beside the flag, so asError can hand on the resolver's own DNSError.
    return {.notFound = de && de->IsNotFound, .err = got.error()};
  }
  candidateResult out;
  for (const Addr& ip : *got) out.ips.push_back(ip.Unmap());
  if (out.ips.empty()) out.notFound = true;
  return out;
}

candidateResult dnsResolver::lookupCandidate(const platform::Context& ctx, std::string_view family,
                                             const dnsname::FQDN& candidate, const std::string& fallback) const {
  const bool want4 = family != "ip6", want6 = family != "ip4";
  queryResult r4, r6;
  bool route4 = false, route6 = false;
  if (want4 && want6) {
    // Both families at once: the A query on a task of the pool, the AAAA
    // query here; each writes only its own slot.
    std::latch done(1);
    platform::Go([&] {
      r4 = query(ctx, candidate, dm::Type::A, &route4);
      done.count_down();
    });
    r6 = query(ctx, candidate, dm::Type::AAAA, &route6);
    // The task holds references to this frame's locals, so the function must not go on before it
    // has finished. The wait also makes its writes to r4 and route4 visible here.
    done.wait();
  } else if (want4) {
    r4 = query(ctx, candidate, dm::Type::A, &route4);
  } else {
    r6 = query(ctx, candidate, dm::Type::AAAA, &route6);
  }

  candidateResult out;
  out.ips = r4.ips;
  out.ips.insert(out.ips.end(), r6.ips.begin(), r6.ips.end());
  // Addresses from one family are enough; a failure of the other is dropped. IPv4 addresses come
  // first.
  if (!out.ips.empty()) return out;

  // Only queried families are weighed. An unused slot has no flag set and would turn both all_
  // values false.
  std::vector<const queryResult*> results;
  if (want4) results.push_back(&r4);
  if (want6) results.push_back(&r6);
  bool all_not_found = true, all_failed = true;
  Error first_err;
  for (const queryResult* r : results) {
    all_not_found = all_not_found && r->notFound;
    all_failed = all_failed && (r->servfail || r->err);
    if (!first_err && r->err) first_err = r->err;
  }
  if (!route4 && !route6 && all_failed) return systemLookup(ctx, family, fallback);
  if (all_not_found) return {.notFound = true};
  // Reached when a route covers the failure or the families disagree. With a name error for A and
  // a server failure for AAAA, first_err stays unset and the caller reads "server misbehaving".
  return {.servfail = true, .err = first_err};
}

platform::Result<std::vector<Addr>> dnsResolver::lookupIP(const platform::Context& ctx, std::string_view network,
                                                          std::string_view host_in) const {
  const std::string host(trimSpace(host_in));
  if (host.empty()) return notFoundError("empty host name", "");
  const std::string_view family = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";

  std::string_view literal = host;
  if (literal.ends_with('.')) literal.remove_suffix(1);
  if (auto ip = platform::net::ParseAddr(literal); ip.ok()) {
    const Addr a = ip->Unmap();
    if ((family == "ip4" && !a.Is4()) || (family == "ip6" && a.Is4())) {
      return notFoundError("address does not match the requested address family", host);
    }
    return std::vector<Addr>{a};
  }

  const std::vector<dnsname::FQDN> search = searchDomains ? searchDomains() : std::vector<dnsname::FQDN>{};
  auto candidates = searchCandidates(host, search);
  if (!candidates.ok()) return notFoundError(candidates.error().Message(), host);

  candidateResult last;
  for (const dnsname::FQDN& c : *candidates) {
    // Checked before each candidate, so a cancelled lookup does not go on to the remaining names.
    if (Error err = ctx.Err()) return platform::Errorf("dns lookup %s: %w", host, err);
    // Each round overwrites last, so when no candidate has addresses the error tells of the final
    // one only.
    last = lookupCandidate(ctx, family, c, hostFallbackName(c, host));
    if (!last.ips.empty()) return last.ips;
  }
  return asError(last, host);
}

}  // namespace vd::vdnet
