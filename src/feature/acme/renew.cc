// When a stored certificate is due, background renewals one at a time per
// domain (with a back-off after a failure), and the hourly refresh of the
// names the serve configuration terminates TLS for.
#include <charconv>

#include "envknob/envknob.h"
#include "feature/acme/cert.h"
#include "feature/acme/renew.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "util/rands/rands.h"

namespace vd::feature::acme {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Errorf;
using platform::MutexLock;
using platform::Result;
using platform::Time;

// A 90-day certificate is due on day 60, with 30 days left to retry in. A zero lifetime is
// accepted and is due at its start; a negative one is an error.
Result<Time> domainRenewalTimeByExpiry(const TLSCertKeyPair& pair) {
  Result<platform::tls::CertificateInfo> leaf = parseCertificate(pair);
  if (!leaf) return Errorf("parsing certificate: %w", leaf.error());
  const Duration lifetime = leaf->not_after.Sub(leaf->not_before);
  if (lifetime < Duration()) return Errorf("negative certificate lifetime %v", lifetime);
  return leaf->not_before.Add(Duration(lifetime.Nanoseconds() * 2 / 3));
}

Result<Time> renewalTimeInWindow(Time start, Time end, uint64_t random) {
  const Duration window = end.Sub(start);
  // No time can be drawn from an empty or reversed window: the caller falls
  // back to the expiry rule.
  if (window <= Duration()) return Errorf("renewal window from %v to %v is empty", start, end);
  // The window is positive here, so the cast to unsigned keeps its value, and the remainder is
  // smaller than the window and fits int64_t again. With a window of 10 ns, random 23 gives start
  // + 3 ns.
  return start.Add(Duration(static_cast<int64_t>(random % static_cast<uint64_t>(window.Nanoseconds()))));
}

// Splits the stored chain into DER blocks, asks the authority about the first and draws a time
// from the window it suggests. Any error makes shouldStartDomainRenewal use the expiry rule
// instead.
Result<Time> extension::domainRenewalTimeByARI(certStore& cs, const TLSCertKeyPair& pair) {
  std::string_view rest = pair.CertPEM;
  std::vector<std::string> blocks;
  while (!rest.empty()) {
    size_t at = rest.find("-----BEGIN ");
    if (at == std::string_view::npos) {
      // Whitespace after the last block is fine; any other text there fails the whole chain.
      if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        return platform::NewError("parsing certificate PEM");
      }
      break;
    }
    Result<platform::crypto::PemBlock> b = platform::crypto::DecodePEM(rest.substr(at));
    if (!b) return platform::NewError("parsing certificate PEM");
    blocks.emplace_back(b->bytes.begin(), b->bytes.end());
    size_t end = rest.find("-----END ", at);
    // "-----END " is 9 characters, so the search for the closing dashes starts behind it. For
    // "-----END CERTIFICATE-----" they are found at offset 20, and the next round starts at 25.
    end = end == std::string_view::npos ? std::string_view::npos : rest.find("-----", end + 9);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 5);
  }
  if (blocks.empty()) {
    return Errorf("could not parse certificate chain from certStore, got %d PEM block(s)", blocks.size());
  }
  Result<std::unique_ptr<acmeAPI>> ac = acmeClient(cs);
  if (!ac) return ac.error();
  // Built on Background, not on a caller's context: this limit alone bounds the fetch, which
  // matters because renewMu is held meanwhile.
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second, b_->Clock());
  Result<pacme::RenewalInfo> ri = (*ac)->FetchRenewalInfo(ctx, blocks.front());
  cancel();
  if (!ri) return Errorf("failed to fetch renewal info from ACME server: %w", ri.error());
  if (debugACME()) {
    b_->Logf()("acme: ARI response: {SuggestedWindow:{Start:%v End:%v} ExplanationURL:%s}", ri->SuggestedWindowStart,
               ri->SuggestedWindowEnd, ri->ExplanationURL);
  }
  return renewalTimeInWindow(ri->SuggestedWindowStart, ri->SuggestedWindowEnd, rands::Uint64());
}

Result<bool> extension::shouldStartDomainRenewal(certStore& cs, const std::string& domain, Time now,
                                                 const TLSCertKeyPair& pair, Duration min_validity) {
  // A caller's minimum is judged by expiry alone, past the authority and the kept time. With 720h
  // asked, 20 days left gives true and exactly 30 days left gives false.
  if (min_validity != Duration()) {
    Result<platform::tls::CertificateInfo> leaf = parseCertificate(pair);
    if (!leaf) return Errorf("parsing certificate: %w", leaf.error());
    return leaf->not_after.Sub(now) < min_validity;
  }
  // renewMu stays held while renewal information is fetched (at most 5 s):
  // one question per domain reaches the authority.
  MutexLock lock(renewMu);
  // The kept time wins without a look at pair, so it must be dropped when the certificate changes;
  // domainRenewed does that.
  if (auto it = renewCertAt.find(domain); it != renewCertAt.end()) return now.After(it->second);
  Result<Time> at = domainRenewalTimeByARI(cs, pair);
  if (!at) {
    b_->Logf()("acme: ARI check failed: %v; falling back to expiry-based check", at.error());
    at = domainRenewalTimeByExpiry(pair);
    if (!at) return at.error();
  }
  // A time from the expiry fallback is kept as well, so a failed fetch is not repeated on each
  // request. If both rules fail, nothing is kept and the next call tries again.
  renewCertAt[domain] = *at;
  return now.After(*at);
}

// True claims the domain, and the claim lasts until endAsyncRenewal is called for it. During a
// back-off the answer is false up to, but not including, notBefore.
bool extension::beginAsyncRenewal(const std::string& domain, Time now) {
  MutexLock lock(renewMu);
  if (renewingCertDomains.contains(domain)) return false;
  if (auto it = renewBackoff_.find(domain); it != renewBackoff_.end() && now.Before(it->second.notBefore)) {
    return false;
  }
  renewingCertDomains.insert(domain);
  return true;
}

void extension::endAsyncRenewal(const std::string& domain, bool ok, Time now) {
  MutexLock lock(renewMu);
  renewingCertDomains.erase(domain);
  if (ok) {
    renewBackoff_.erase(domain);
    return;
  }
  backoffState& b = renewBackoff_[domain];
  // A new entry has a zero delay and starts at kRenewBackoffMin; each further failure doubles it
  // up to kRenewBackoffMax. Success erases the entry, so a later failure starts from the minimum
  // again.
  b.delay = b.delay == Duration() ? kRenewBackoffMin : std::min(b.delay * 2, kRenewBackoffMax);
  b.notBefore = now.Add(b.delay);
}

void extension::domainRenewed(const std::string& domain) {
  MutexLock lock(renewMu);
  renewCertAt.erase(domain);
}

std::vector<std::string> httpsWebHosts(const ipn::ServeConfig& sc) {
  std::vector<std::string> out;
  auto from = [&](const ipn::WebConfigs& web, const ipn::TCPHandlers& tcp) {
    for (const auto& [hp, cfg] : web) {
      // The last colon separates the port, since an IPv6 host has colons of its own:
      // "[fd00::1]:443" gives host fd00::1 and port 443.
      size_t colon = hp.rfind(':');
      if (colon == std::string::npos) continue;
      std::string host = hp.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      const std::string_view port_text = std::string_view(hp).substr(colon + 1);
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      // Skips ports that are empty, have trailing text such as "443x", or exceed uint16_t, such as
      // 70000.
      if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) continue;
      auto h = tcp.find(port);
      if (h != tcp.end() && h->second && h->second->HTTPS) out.push_back(host);
    }
  };
  from(sc.Web, sc.TCP);
  for (const auto& [id, fg] : sc.Foreground) {
    if (fg) from(fg->Web, fg->TCP);
  }
  for (const auto& [name, svc] : sc.Services) {
    if (svc) from(svc->Web, svc->TCP);
  }
  return out;
}

// Looks at the same places refreshApplicableCerts collects names from. Keep the two in step, or
// the loop may not start for a name it should refresh.
bool serveConfigUsesACMECerts(const ipn::ServeConfig* sc) {
  if (sc == nullptr) return false;
  if (!httpsWebHosts(*sc).empty()) return true;
  auto terminates = [](const ipn::TCPHandlers& tcp) {
    for (const auto& [port, h] : tcp) {
      if (h && !h->TerminateTLS.empty()) return true;
    }
    return false;
  };
  if (terminates(sc->TCP)) return true;
  for (const auto& [id, fg] : sc->Foreground) {
    if (fg && terminates(fg->TCP)) return true;
  }
  for (const auto& [name, svc] : sc->Services) {
    if (svc && terminates(svc->TCP)) return true;
  }
  return false;
}

void extension::updateCertRefreshLoop(ipn::State state, const ipn::ServeConfigView& sc) {
  const bool want = state == ipn::State::Running && serveConfigUsesACMECerts(sc.valid() ? sc.get() : nullptr);
  MutexLock lock(mu);
  // Checked under mu, so no loop can start once shutdown_ is set.
  if (shutdown_) return;
  if (!want) {
    if (certRefreshCancel) {
      certRefreshCancel();
      certRefreshCancel = nullptr;
    }
    return;
  }
  // A running loop needs no restart for a new configuration, as it reads the current one each
  // round.
  if (certRefreshCancel) return;
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  certRefreshCancel = cancel;
  startTask([this, ctx = ctx] { certRefreshLoop(ctx); });
}

// A set certRefreshCancel stands for a loop started and not cancelled, even if its task returned
// at once in read-only mode.
bool extension::refreshLoopRunning() {
  MutexLock lock(mu);
  return static_cast<bool>(certRefreshCancel);
}

void extension::certRefreshLoop(const Context& ctx) {
  if (envknob::String("VD_CERT_SHARE_MODE") == "ro") {
    b_->Logf()("cert refresh loop: cert-share read-only mode; loop is a no-op");
    return;
  }
  auto [ticker, ticks] = b_->Clock().NewTicker(platform::Hour);
  for (;;) {
    // Refreshing before the wait gives a new loop its first round at once, not after an hour.
    refreshApplicableCerts(ctx);
    bool ended = false;
    platform::Select(platform::OnRecv(ticks), platform::OnEvent(ctx.Done(), [&] { ended = true; }));
    if (ended) {
      ticker->Stop();
      return;
    }
  }
}

void extension::refreshApplicableCerts(const Context& ctx) {
  ipn::ServeConfigView view = b_->ServeConfig();
  if (!view.valid()) return;
  const ipn::ServeConfig& sc = *view.get();
  std::vector<std::string> names = httpsWebHosts(sc);
  auto add_terminated = [&](const ipn::TCPHandlers& tcp) {
    for (const auto& [port, h] : tcp) {
      if (h) names.push_back(h->TerminateTLS);
    }
  };
  add_terminated(sc.TCP);
  for (const auto& [id, fg] : sc.Foreground) {
    if (fg) add_terminated(fg->TCP);
  }
  for (const auto& [name, svc] : sc.Services) {
    if (svc) add_terminated(svc->TCP);
  }
  std::set<std::string> seen;
  for (const std::string& name : names) {
    // The name is marked as seen last, after the empty and unresolvable ones are dropped; a host
    // listed under several ports starts one task.
    if (name.empty() || !resolveCertDomain(name) || !seen.insert(name).second) continue;
    // Each name gets its own task, so a slow issuance does not hold up the others; cancelling the
    // loop's ctx ends them too.
    startTask([this, ctx, name] {
      auto [rctx, cancel] = platform::WithTimeout(ctx, 120 * platform::Second, b_->Clock());
      Result<TLSCertKeyPair> r = getCertPEMWithValidity(rctx, name, Duration());
      cancel();
      if (!r) b_->Logf()("cert refresh: %s: %v", name, r.error());
    });
  }
}

}  // namespace vd::feature::acme
