// The feature "c2n": answers the coordination server's "c2n" pings. A ping's
// payload is an HTTP/1.x request; it runs against the node's c2n handler
// with a recorder, and the recorded answer, written as an HTTP/1.1 response
// message, is posted to the ping's URL over the control channel's client.
#pragma once

#include <functional>

#include "platform/context/context.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "types/logger/logger.h"
#include "veldcfg/control.h"

namespace vd::feature::c2n {

// One exchange of the HTTP client the answer is posted with.
using HTTPDo = platform::http::DoFunc;

// Serves pr's request with c2n_handler and posts the answer to pr.URL with
// httpc; every failure is logged and ends the answer. The handler's context
// ends after the request's "C2n-Handler-Timeout" (a duration; one that does
// not parse has ended at once), 60 s without one; the post has 60 s.
void answerC2NPing(const logger::Logf& logf, const platform::http::Handler& c2n_handler, const HTTPDo& httpc,
                   const veldcfg::PingRequest& pr);

// Registers the feature and fills the control client's c2n-ping slot with
// answerC2NPing, unless the feature is switched off; the program's start
// calls it.
void Register();

}  // namespace vd::feature::c2n
