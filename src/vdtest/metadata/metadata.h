// MetadataServer: a cloud instance metadata service for tests of the cloud
// public addresses, on 127.0.0.1: the token request (PUT) with a chosen
// Server header, and scripted answers (status and body) per path for
// requests that carry the token. It records every request.
//
//   vdtest::MetadataServer md;
//   md.Set("/latest/meta-data/network/interfaces/macs/", 200, "m1\nm2");
//   md.Start();
//   cloudinfo::CloudInfo ci(logf, "aws", md.Endpoint());
//
// Thread-safe; the server stops on destruction.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/mutex.h"
#include "vdtest/httpserver/live_server.h"

namespace vd::vdtest {

class MetadataServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string token;  // X-Aws-Ec2-Metadata-Token
    std::string ttl;    // X-Aws-Ec2-Metadata-Token-Ttl-Seconds
  };

  MetadataServer();
  void Start();
  std::string Endpoint() const { return "http://" + http_.HostPort(); }

  // The token's answer: its Server header (default "EC2ws"), status and
  // body (the token, default "tok-1").
  void SetToken(std::string server, int status, std::string token) EXCLUDES(mu_);
  // A GET of path (with the token) answers status and body; other paths
  // 404; a request without the token 401.
  void Set(const std::string& path, int status, std::string body) EXCLUDES(mu_);
  std::vector<Request> Requests() EXCLUDES(mu_);

 private:
  struct answer {
    int status = 200;
    std::string body;
  };
  platform::Mutex mu_;
  std::string server_ GUARDED_BY(mu_) = "EC2ws";
  answer token_ GUARDED_BY(mu_) = {200, "tok-1"};
  std::map<std::string, answer> paths_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  LiveServer http_;  // last: stopped first
};

}  // namespace vd::vdtest
