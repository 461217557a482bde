/*
 * Turns one ping request into a plan and carries it out with the clients and functions held in the
 * answerer. answerPing first settles which HTTP client to use, then passes it to the HEAD ping, to
 * the c2n answer or to one task per accepted type, where doPingerPing pings and postPingResult
 * sends the result. Apart from the hook nothing here is kept between pings. An error ends its own
 * answer with a log line.
 */
#include "control/controlclient/ping.h"

#include "control/controlclient/debug.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"

namespace vd::controlclient {

using platform::Error;
namespace http = platform::http;

namespace {

constexpr platform::Duration kHeadPingTimeout = 15 * platform::Second;
constexpr platform::Duration kPostResultTimeout = 15 * platform::Second;
// Ping and post each get a fresh context, so one type may take up to 10 + 15 = 25 s in all.
constexpr platform::Duration kPingTimeout = 10 * platform::Second;

}  // namespace

bool isPingerType(std::string_view t) { return t == "ICMP" || t == "VDMP" || t == "peerapi" || t == "disco"; }

pingPlan planPing(const veldcfg::PingRequest& pr) {
  pingPlan plan;
  // Set before the early returns so that it holds for each kind. The match is on the whole string:
  // "ICMP,c2n" does not force the Noise channel.
  plan.noise = pr.URLIsNoise || pr.Types == "c2n";
  if (pr.Types.empty()) {
    plan.kind = pingPlan::Kind::kHead;
    return plan;
  }
  if (pr.Types == "c2n") {
    plan.kind = pingPlan::Kind::kC2N;
    return plan;
  }
  plan.kind = pingPlan::Kind::kPinger;
  // Parts are neither trimmed nor skipped when empty: "icmp,c2n," yields "icmp", "c2n" and "", all
  // three unsupported. Without a comma, substr up to npos takes the whole rest and the loop ends.
  for (std::string_view rest = pr.Types;;) {
    const size_t comma = rest.find(',');
    const std::string part(rest.substr(0, comma));
    (isPingerType(part) ? plan.types : plan.unsupported).push_back(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return plan;
}

// A function-local static exists from the first call on, so code that fills it during start-up
// does not depend on initialisation order.
feature::Hook<AnswerC2NPingFunc>& HookAnswerC2NPing() {
  static feature::Hook<AnswerC2NPingFunc> hook;
  return hook;
}

void answerPing(const pingAnswerer& a, const veldcfg::PingRequest& pr) {
  const pingPlan plan = planPing(pr);
  http::DoFunc httpc = a.plainHTTP;
  if (plan.noise) {
    // An unset noiseHTTP becomes an ordinary error, as calling an empty std::function would throw.
    // There is no fallback to the plain client: the ping is dropped.
    platform::Result<http::DoFunc> nc = a.noiseHTTP ? a.noiseHTTP() : platform::NewError("no noise client");
    if (!nc.ok()) {
      a.logf("failed to get noise client for ping request: %v", nc.error());
      return;
    }
    httpc = std::move(*nc);
  }
  if (pr.URL.empty()) {
    a.logf("invalid PingRequest with no URL");
    return;
  }
  switch (plan.kind) {
    case pingPlan::Kind::kHead:
      answerHeadPing(a, httpc, pr);
      return;
    case pingPlan::Kind::kC2N:
      if (!a.answerC2N) {
        a.logf("answerPing: c2n ping to %v dropped: no control-to-node support", pr.URL);
        return;
      }
      a.answerC2N(a.logf, a.c2nHandler, httpc, pr);
      return;
    case pingPlan::Kind::kPinger:
      // One task per type: each pings and reports on its own.
      for (const std::string& t : plan.types) {
        // Everything is captured by value, because answerPing may return, and its plan and client
        // end, before the task runs.
        a.go([a, httpc, pr, t] { doPingerPing(a, httpc, pr, t); });
      }
      for (const std::string& t : plan.unsupported) a.logf("unsupported ping request type: %q", t);
      return;
  }
}

void answerHeadPing(const pingAnswerer& a, const http::DoFunc& httpc, const veldcfg::PingRequest& pr) {
  auto [ctx, cancel] = platform::WithTimeout(a.ctx, kHeadPingTimeout);
  auto req = http::NewRequest("HEAD", pr.URL);
  if (!req.ok()) {
    a.logf("answerHeadPing: NewRequestWithContext: %v", req.error());
    cancel();
    return;
  }
  if (pr.Log) a.logf("answerHeadPing: sending HEAD ping to %v ...", pr.URL);
  const platform::Time t0 = a.clock.Now();
  auto resp = httpc(ctx, *req);
  const platform::Duration d = a.clock.Since(t0).Round(platform::Millisecond);
  // Nothing is read from the answer, so the context can end here for the error and the success
  // path alike.
  cancel();
  if (!resp.ok()) {
    a.logf("answerHeadPing error: %v to %v (after %v)", resp.error(), pr.URL, d);
    return;
  }
  (void)resp->body->Close();  // a HEAD answer has no body to read
  if (pr.Log) a.logf("answerHeadPing complete to %v (after %v)", pr.URL, d);
}

void doPingerPing(const pingAnswerer& a, const http::DoFunc& httpc, const veldcfg::PingRequest& pr,
                  const std::string& typ) {
  // answerPing has already refused an empty URL, but not a missing address or pinger; those matter
  // only for this kind of ping.
  if (pr.URL.empty() || !pr.IP.IsValid() || !a.pinger) {
    a.logf("invalid ping request: missing url, ip or pinger");
    return;
  }
  const platform::Time start = a.clock.Now();
  auto [ctx, cancel] = platform::WithTimeout(a.ctx, kPingTimeout);
  auto res = a.pinger->Ping(ctx, pr.IP, typ, 0);
  cancel();
  // This is a ping that gave no result. A result that carries an error text in Err passes on and
  // is posted, so control learns of it.
  if (!res.ok()) {
    a.logf("doPingerPing: ping error of type %q to %v after %v: %v", typ, pr.IP,
           a.clock.Since(start).Round(platform::Millisecond), res.error());
    return;
  }
  if (Error err = postPingResult(a, start, httpc, pr, res->ToPingResponse(typ))) a.logf("%v", err);
}

Error postPingResult(const pingAnswerer& a, platform::Time start, const http::DoFunc& httpc,
                     const veldcfg::PingRequest& pr, const veldcfg::PingResponse& res) {
  // Taken before the POST, so it covers the ping alone. The latency logged next to it comes from
  // the result and may differ, such as 2ms against a longer call.
  const platform::Duration took = a.clock.Since(start);
  if (pr.Log) {
    if (!res.Err.empty()) {
      a.logf("ping to %v failed after %v: %v", pr.IP, took, res.Err);
    } else {
      a.logf("ping to %v completed in %v; pinger.Ping took %v", pr.IP,
             durationFromSeconds(res.LatencySeconds), took);
    }
  }
  auto [ctx, cancel] = platform::WithTimeout(a.ctx, kPostResultTimeout);
  auto req = http::NewRequest("POST", pr.URL, http::StringBody(platform::json::Marshal(res)));
  if (!req.ok()) {
    cancel();
    return platform::Errorf("http.NewRequestWithContext(%q): %w", pr.URL, req.error());
  }
  req->header.Set("Content-Type", "application/json");
  if (pr.Log) a.logf("postPingResult: sending ping results to %v ...", pr.URL);
  const platform::Time t0 = a.clock.Now();
  auto resp = httpc(ctx, *req);
  const platform::Duration d = a.clock.Since(t0).Round(platform::Millisecond);
  if (!resp.ok()) {
    cancel();
    return platform::Errorf("postPingResult error: %w to %v (after %v)", resp.error(), pr.URL, d);
  }
  (void)http::ReadAll(*resp->body);  // the answer says nothing we use; read so the connection is reused
  (void)resp->body->Close();
  // Unlike in answerHeadPing, the context stays live until here, because the body is read under
  // it.
  cancel();
  if (pr.Log) a.logf("postPingResult complete to %v (after %v)", pr.URL, d);
  return {};
}

}  // namespace vd::controlclient
