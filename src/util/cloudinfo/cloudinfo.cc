/*
 * Asks the instance metadata service for this machine's public addresses when the cloud kind is
 * "aws", and otherwise returns an empty list without any request. GetPublicIPs hands over to
 * getAWS, which fetches a token, lists the interfaces and then asks for the IPv4 and IPv6
 * addresses of each through getAWSMetadata, passing the token along. A failure at the token or the
 * interface list ends the query, while one at a single interface is kept aside and reported only
 * if no address was found at all.
 */
#include "util/cloudinfo/cloudinfo.h"

#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"

namespace vd::cloudinfo {

using platform::Errorf;

namespace {

// One limit for the whole query, from the token to the last interface, not for each request.
constexpr platform::Duration kQueryTimeout = 2 * platform::Second;
constexpr platform::Duration kConnectTimeout = 2 * platform::Second;
constexpr const char* kMACsPath = "/latest/meta-data/network/interfaces/macs/";

}  // namespace

std::string DetectCloud() { return ""; }

std::unique_ptr<CloudInfo> New(logger::Logf logf) {
  return std::make_unique<CloudInfo>(std::move(logf), DetectCloud(), kMetadataEndpoint);
}

// transport_ is declared before client_, so it exists when client_ takes its pointer and is
// destroyed after it. An empty logf is replaced here, so logf_ can be called unchecked.
CloudInfo::CloudInfo(logger::Logf logf, std::string cloud, std::string endpoint)
    : transport_(std::make_unique<platform::http::Transport>()),
      client_(transport_.get()),
      logf_(logf ? std::move(logf) : logger::DiscardLogf()),
      cloud_(std::move(cloud)),
      endpoint_(std::move(endpoint)) {
  transport_->disable_keep_alives = true;
  transport_->dial = [](const Context& ctx, const std::string& network, const std::string& addr) {
    platform::net::Dialer d;
    d.timeout = kConnectTimeout;
    return d.Dial(ctx, network, addr);
  };
}

Result<std::vector<Addr>> CloudInfo::GetPublicIPs(const Context& ctx) {
  if (cloud_ != "aws") return std::vector<Addr>();
  auto r = getAWS(ctx);
  logf_("[v1] cloudinfo.GetPublicIPs: AWS: %v, %v", r.value_or(std::vector<Addr>()), r ? Error() : r.error());
  return r;
}

Result<std::vector<Addr>> CloudInfo::getAWS(const Context& parent) {
  auto [ctx, cancel] = platform::WithTimeout(parent, kQueryTimeout);
  // Calls cancel on each way out of the function, early error returns included.
  struct cancelOnExit {
    const platform::CancelFunc& f;
    ~cancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto req = platform::http::NewRequest("PUT", endpoint_ + "/latest/api/token");
  if (!req) return Errorf("creating token request: %w", req.error());
  // The token has to outlast the whole query: 10 seconds against the 2 of kQueryTimeout.
  req->header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "10");
  auto resp = client_.Do(ctx, *req);
  if (!resp) return Errorf("making token request to metadata service: %w", resp.error());
  auto body = platform::http::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end or failed
  if (!body) return Errorf("reading token response body: %w", body.error());
  // The status is not looked at: the server header says who answered.
  if (const std::string server = resp->header.Get("Server"); server != "EC2ws") {
    return Errorf("unexpected server header: %q", server);
  }
  const std::string token = std::move(body).value();

  auto macs = getAWSMetadata(ctx, token, kMACsPath);
  if (!macs) return Errorf("getting interface MAC addresses: %w", macs.error());
  std::vector<Addr> addrs;
  std::vector<Error> errs;
  auto parse = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      auto ip = platform::net::ParseAddr(line);
      if (!ip) {
        errs.push_back(Errorf("parsing IP address %q: %w", line, ip.error()));
        continue;
      }
      addrs.push_back(*ip);
    }
  };
  for (const std::string& mac : *macs) {
    auto v4 = getAWSMetadata(ctx, token, kMACsPath + mac + "/public-ipv4s");
    // A failed IPv4 request also skips the interface's IPv6 request. A 404 is no failure: it comes
    // back as an empty list.
    if (!v4) {
      errs.push_back(Errorf("getting IPv4 addresses for %q: %w", mac, v4.error()));
      continue;
    }
    parse(*v4);
    auto v6 = getAWSMetadata(ctx, token, kMACsPath + mac + "/ipv6s");
    if (!v6) {
      errs.push_back(Errorf("getting IPv6 addresses for %q: %w", mac, v6.error()));
      continue;
    }
    parse(*v6);
  }
  // IPv4 before IPv6 (shorter first), then by value.
  std::sort(addrs.begin(), addrs.end());
  if (!addrs.empty()) return addrs;  // partial results win over errors
  if (!errs.empty()) return Errorf("getting IP addresses: %w", platform::Join(std::move(errs)));
  // No address and no error is a success too, for instance when the interface list is a 404.
  return addrs;
}

Result<std::vector<std::string>> CloudInfo::getAWSMetadata(const Context& ctx, const std::string& token,
                                                           const std::string& path) {
  auto req = platform::http::NewRequest("GET", endpoint_ + path);
  if (!req) return Errorf("creating request to %q: %w", path, req.error());
  req->header.Set("X-aws-ec2-metadata-token", token);
  auto resp = client_.Do(ctx, *req);
  if (!resp) return Errorf("making request to metadata service %q: %w", path, resp.error());
  struct closeOnExit {
    platform::http::Body& b;
    ~closeOnExit() { (void)b.Close(); }  // nothing left to read matters
  } close_on_exit{*resp->body};
  switch (resp->status_code) {
    case 200: {
      auto body = platform::http::ReadAll(*resp->body);
      if (!body) return Errorf("reading response body for %q: %w", path, body.error());
      std::vector<std::string> lines;
      const std::string_view text = platform::strings::TrimSpace(*body);
      size_t start = 0;
      for (;;) {
        const size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      return lines;
    }
    case 404:
      return std::vector<std::string>();
    default:
      return Errorf("unexpected status code: %d", resp->status_code);
  }
}

}  // namespace vd::cloudinfo
