// Answers to control's pings. A map response may carry a ping request that
// asks the node to prove it is alive: by answering control's HEAD request,
// by serving a control-to-node HTTP request carried in the ping ("c2n"), or
// by pinging another node and posting the result ("ICMP", "VDMP",
// "peerapi", "disco", several at once as a comma-separated list).
//
// planPing decides from the request alone how it is answered; answerPing
// runs the answer, starting one task per listed ping type through the
// answerer's go function. Every network step has a time-out of its own
// (15 s for HEAD and for posting results, 10 s for a ping), and each step's
// context descends from the answerer's, so that ending it ends the answers.
// No failure reaches the caller: each is logged and that answer dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/controlclient/client.h"
#include "feature/feature.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/task/task.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"
#include "veldcfg/control.h"

namespace vd::controlclient {

// How a ping is answered.
struct pingPlan {
  enum class Kind {
    kHead,    // no types: a HEAD request to the URL
    kC2N,     // "c2n": the carried request, served and posted back
    kPinger,  // a list of ping types, one ping each
  };
  Kind kind = Kind::kHead;
  // Over the Noise channel: URLIsNoise, or a "c2n" ping (always).
  bool noise = false;
  // kPinger: the accepted types in list order, and the others (logged as
  // unsupported).
  std::vector<std::string> types;
  std::vector<std::string> unsupported;
};
pingPlan planPing(const veldcfg::PingRequest& pr);

// Whether t is a ping type a list may name: "ICMP", "VDMP", "peerapi",
// "disco".
bool isPingerType(std::string_view t);

// Serves a "c2n" ping: parses its payload as an HTTP/1 request, serves it
// with the handler and posts the answer to the ping's URL with the HTTP
// client, logging its own failures.
using AnswerC2NPingFunc = void(const logger::Logf& logf, const platform::http::Handler& c2nHandler,
                               const platform::http::DoFunc& httpc, const veldcfg::PingRequest& pr);
// The control-to-node feature fills it at start-up; while it is empty,
// "c2n" pings are logged and dropped.
feature::Hook<AnswerC2NPingFunc>& HookAnswerC2NPing();

// What the answers of one client use. Copyable; each task holds a copy.
struct pingAnswerer {
  logger::Logf logf;
  vdtime::DefaultClock clock;
  // Ends every answer (the client's lifetime); the background when unset.
  platform::Context ctx;
  // The plain HTTP client, and the Noise channel's (asked for each answer
  // that goes over it; its error ends the answer).
  platform::http::DoFunc plainHTTP;
  std::function<platform::Result<platform::http::DoFunc>()> noiseHTTP;
  std::shared_ptr<Pinger> pinger;  // may be null
  platform::http::Handler c2nHandler;
  // The "c2n" answer; empty: such pings are dropped.
  std::function<AnswerC2NPingFunc> answerC2N;
  // Starts a task (the client's tracked pool).
  std::function<void(platform::Task)> go;
};

// Answers pr as planPing says; runs on a task of its own.
void answerPing(const pingAnswerer& a, const veldcfg::PingRequest& pr);

// A HEAD request to pr.URL within 15 s; its status is not examined.
void answerHeadPing(const pingAnswerer& a, const platform::http::DoFunc& httpc, const veldcfg::PingRequest& pr);

// Pings pr.IP with the pinger as typ (payload size 0, within 10 s) and posts
// the result; a failed ping posts nothing.
void doPingerPing(const pingAnswerer& a, const platform::http::DoFunc& httpc, const veldcfg::PingRequest& pr,
                  const std::string& typ);

// POSTs the JSON of res to pr.URL within 15 s; its status is not examined.
platform::Error postPingResult(const pingAnswerer& a, platform::Time start, const platform::http::DoFunc& httpc,
                               const veldcfg::PingRequest& pr, const veldcfg::PingResponse& res);

}  // namespace vd::controlclient
