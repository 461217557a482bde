/*
 * Runs an HTTP request carried inside a ping and posts the response back. answerC2NPing parses the
 * payload, calls the handler with a recorder in place of a connection, writes the recorded
 * response out as message bytes, and sends those as the body of a POST to the ping's URL. Register
 * puts this function in the control client's hook.
 */
#include "feature/c2n/c2n.h"

#include "control/controlclient/ping.h"
#include "feature/feature.h"
#include "platform/http/body.h"
#include "platform/http/message.h"
#include "platform/time/time.h"

namespace vd::feature::c2n {

namespace http = platform::http;
using platform::Duration;
using platform::Second;

void answerC2NPing(const logger::Logf& logf, const http::Handler& c2n_handler, const HTTPDo& httpc,
                   const veldcfg::PingRequest& pr) {
  if (!c2n_handler) {
    logf("answerC2NPing: c2nHandler not defined");
    return;
  }
  // A view of the ping's own bytes, not a copy, so pr has to outlive the parsing.
  const std::string_view payload(reinterpret_cast<const char*>(pr.Payload.data()), pr.Payload.size());
  platform::Result<http::Request> req = http::ReadRequest(payload);
  if (!req.ok()) {
    logf("answerC2NPing: ReadRequest: %v", req.error());
    return;
  }
  if (pr.Log) logf("answerC2NPing: got c2n request for %v ...", req->request_uri);

  // The header is looked up in the carried request: "5s" gives the handler five seconds, while
  // "five" gives a zero duration, so its context has ended before it runs.
  Duration timeout = 60 * Second;
  if (req->header.Has("C2n-Handler-Timeout")) {
    // A value that does not parse leaves no time at all.
    platform::Result<Duration> d = platform::ParseDuration(req->header.Get("C2n-Handler-Timeout"));
    timeout = d.ok() ? *d : Duration();
  }
  http::ResponseRecorder rec;
  {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), timeout);
    req->ctx = ctx;
    c2n_handler(rec, *req);
    cancel();
  }
  std::string answer = http::WriteResponse(rec.Code(), rec.Headers(), rec.Body());

  platform::Result<http::Request> post = http::NewRequest("POST", pr.URL, http::StringBody(std::move(answer)));
  if (!post.ok()) {
    logf("answerC2NPing: NewRequestWithContext: %v", post.error());
    return;
  }
  if (pr.Log) logf("answerC2NPing: sending POST ping to %v ...", pr.URL);
  const platform::Time t0 = platform::Time::Now();
  // A fresh context, so time the handler used up does not shorten the post.
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 60 * Second);
  platform::Result<http::Response> res = httpc(ctx, *post);
  const Duration elapsed = platform::Time::Now().Sub(t0).Round(platform::Millisecond);
  if (!res.ok()) {
    cancel();
    logf("answerC2NPing error: %v to %v (after %v)", res.error(), pr.URL, elapsed);
    return;
  }
  (void)http::ReadAll(*res->body, 1 << 20);  // the answer is not used; reading it frees the connection
  (void)res->body->Close();
  cancel();
  if (pr.Log) logf("answerC2NPing complete to %v (after %v)", pr.URL, elapsed);
}

void Register() {
  // False from the feature registry leaves the hook unset.
  if (!feature::Register("c2n")) return;
  controlclient::HookAnswerC2NPing().Set(answerC2NPing);
}

}  // namespace vd::feature::c2n
