// Fuzzes the client's request-head encoder and response-head decision, with
// no connection. The input is split at 0xff bytes: flags, method, target,
// host, proxy credentials, then field names and values in turn.
//
// A head the encoder accepts must read back, with the server's parser, as
// exactly one head with the same method, target and Host, and with every
// field the caller gave and no field the caller did not give (beyond those
// the encoder writes itself): no input may inject a line. The input read as
// a response head must lead to a decision that fits its status.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client_wire.h"

namespace {

using namespace vd::platform;
using namespace vd::platform::http;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A field value as a parser sees it: CR and LF written as spaces, then
// leading and trailing spaces and tabs dropped.
std::string AsRead(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

void EncodeAndReadBack(const std::vector<std::string_view>& parts) {
  const uint8_t flags = parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]);
  wire::RequestHead h;
  h.method = parts.size() > 1 ? parts[1] : "GET";
  h.target = parts.size() > 2 ? parts[2] : "/";
  h.host = parts.size() > 3 ? parts[3] : "h";
  h.proxy_authorization = parts.size() > 4 ? parts[4] : "";
  h.close = flags & 1;
  if (flags & 2) h.framing = {-1, true};
  if (flags & 4) h.framing = {static_cast<int64_t>(flags >> 3), false};
  Header given;
  for (size_t i = 5; i + 1 < parts.size(); i += 2) given.Add(parts[i], std::string(parts[i + 1]));
  h.header = &given;

  std::string out;
  if (wire::AppendRequestHead(out, h)) {
    Check(out.empty());
    return;
  }
  size_t used = 0;
  Result<wire::Head> back = wire::ParseHead(out, true, true, &used);
  Check(back.ok());
  Check(used == out.size());
  Check(back->method == h.method);
  Check(back->target == h.target);
  const std::vector<std::string>* host = back->header.Values("Host");
  Check(host && host->size() == 1 && host->front() == AsRead(h.host));

  const std::set<std::string> written = {"Host", "Connection", "Proxy-Authorization", "Content-Length",
                                         "Transfer-Encoding"};
  for (const auto& [key, values] : given) {
    if (written.count(key)) continue;
    const std::vector<std::string>* got = back->header.Values(key);
    Check(got && got->size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) Check((*got)[i] == AsRead(values[i]));
  }
  for (const auto& [key, values] : back->header) Check(written.count(key) || given.Has(key));
  if (!h.proxy_authorization.empty()) Check(back->header.Get("Proxy-Authorization") == AsRead(h.proxy_authorization));
}

void Decide(std::string_view bytes) {
  for (bool head_request : {false, true}) {
    Result<wire::Head> h = wire::ParseHead(bytes, false, head_request);
    if (!h.ok()) return;
    const int status = h->status;
    const bool keep_alive = h->keep_alive, to_eof = h->body_to_eof;
    for (bool close : {false, true}) {
      wire::ResponseDecision d = wire::DecideResponse(*h, close);
      Check((d.kind == wire::ResponseKind::kUpgrade) == (status == 101));
      Check((d.kind == wire::ResponseKind::kInterim) == (status >= 100 && status < 200 && status != 101));
      Check(!d.reusable || (d.kind == wire::ResponseKind::kFinal && keep_alive && !to_eof && !close));
    }
    Response r = wire::ResponseFromHead(std::move(*h));
    Check(r.status_code == status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || static_cast<uint8_t>(in[i]) == 0xff) {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  EncodeAndReadBack(parts);
  Decide(in);
  return 0;
}
