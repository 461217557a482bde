// AdminAPI: the coordination service's administration API for tests, on a
// LiveServer: the OAuth token endpoint "/api/v2/oauth/token" (the
// client-credentials grant, client authentication by HTTP Basic) and key
// creation at "/api/v2/veldnet/<network>/keys", which demands a token it
// issued. Refusals can be injected: the next token requests answered with
// a status (503, 401 ...), the next key request answered as a test says.
//
//   vdtest::AdminAPI api;
//   api.AddClientSecret("vdclient-secret");
//   api.OnKey([&](const std::string& key, const std::string&) { control.AddAuthKey(key, user); });
//   api.Start();
//   ... api.URL() is the base URL of a client ...
//
// Configure before Start; then safe to use from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

class AdminAPI {
 public:
  AdminAPI();
  AdminAPI(const AdminAPI&) = delete;
  AdminAPI& operator=(const AdminAPI&) = delete;

  // A client secret the token endpoint accepts (with any client ID).
  void AddClientSecret(const std::string& secret);
  // Told of each key created: its secret and the request's JSON body.
  void OnKey(std::function<void(const std::string& key, const std::string& request)> fn);
  void Start();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // The next n token requests are answered with status and an OAuth error.
  void FailTokens(int n, int status);
  // The next key request is answered with this status and body as they are.
  void AnswerNextKey(int status, std::string body);

  struct TokenRequest {
    std::string client_id, client_secret;  // from the Basic credentials
    std::string form;                      // the body as sent
    int status = 0;                        // the answer
  };
  struct KeyRequest {
    std::string raw_path;  // as written on the wire
    std::string veldnet;   // the network segment, decoded
    std::string authorization, user_agent, body;
    int status = 0;
  };
  std::vector<TokenRequest> TokenRequests();
  std::vector<KeyRequest> KeyRequests();

 private:
  void HandleToken(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleKeys(platform::http::ResponseWriter& w, platform::http::Request& r);

  std::set<std::string> secrets_;  // set before Start
  std::function<void(const std::string&, const std::string&)> on_key_;

  platform::Mutex mu_;
  int fail_tokens_ GUARDED_BY(mu_) = 0;
  int fail_status_ GUARDED_BY(mu_) = 0;
  std::optional<std::pair<int, std::string>> next_key_ GUARDED_BY(mu_);
  std::set<std::string> tokens_ GUARDED_BY(mu_);
  int issued_ GUARDED_BY(mu_) = 0;
  std::vector<TokenRequest> token_requests_ GUARDED_BY(mu_);
  std::vector<KeyRequest> key_requests_ GUARDED_BY(mu_);

  LiveServer srv_;  // last: its handlers use the members above
};

}  // namespace vd::vdtest
