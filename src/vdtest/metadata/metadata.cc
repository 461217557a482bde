/*
 * Records each request, then answers it from the token and path answers that the test has set. The
 * choice is made under mu_ and the response written after it is released, so Set and SetToken can
 * change answers while the server runs.
 */
#include "vdtest/metadata/metadata.h"

#include "platform/http/body.h"

namespace vd::vdtest {

MetadataServer::MetadataServer() {
  http_.srv.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    Request rec{r.method, r.url.path, r.header.Get("X-Aws-Ec2-Metadata-Token"),
                r.header.Get("X-Aws-Ec2-Metadata-Token-Ttl-Seconds")};
    // Stands for a GET of a path that was not set and for other methods, except a PUT to the token
    // path.
    answer a{404, ""};
    std::string server;
    {
      platform::MutexLock l(mu_);
      requests_.push_back(rec);
      if (r.method == "PUT" && r.url.path == "/latest/api/token") {
        a = token_;
        server = server_;
      } else if (r.method == "GET" && rec.token != token_.body) {
        // The token is compared with the current token_ body, so a SetToken with a new token ends
        // the use of the old one.
        a = {401, ""};
      } else if (auto it = paths_.find(r.url.path); r.method == "GET" && it != paths_.end()) {
        a = it->second;
      }
    }
    if (!server.empty()) w.Header().Set("Server", server);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);  // a client that left gets nothing
  };
}

void MetadataServer::Start() { http_.Start(); }

void MetadataServer::SetToken(std::string server, int status, std::string token) {
  platform::MutexLock l(mu_);
  server_ = std::move(server);
  token_ = {status, std::move(token)};
}

void MetadataServer::Set(const std::string& path, int status, std::string body) {
  platform::MutexLock l(mu_);
  paths_[path] = {status, std::move(body)};
}

std::vector<MetadataServer::Request> MetadataServer::Requests() {
  platform::MutexLock l(mu_);
  return requests_;
}

}  // namespace vd::vdtest
