/*
 * Turns a DNS query written to a connection into one HTTP exchange, or a cache hit, and keeps the
 * answer in a buffer that later reads drain. The packet and batch calls are thin layers over the
 * same Write and Read, so they share that buffer and its read offset. The stub resolver at the end
 * builds queries, sends each through a fresh connection from its dial function and gathers
 * addresses from the answers.
 */
#include "net/vddial/dohconn.h"

#include <cstring>

#include "platform/crypto/rand.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"

namespace vd::vddial {

namespace {

using platform::Error;
using platform::Result;
namespace dm = platform::dnsmessage;

constexpr std::string_view kDNSMessage = "application/dns-message";
constexpr size_t kMaxAnswer = 65535;

// Appends to a vector it does not own, so the vector must outlive it. Write takes the whole span
// and reports no error.
class BufWriter final : public platform::io::Writer {
 public:
  explicit BufWriter(std::vector<uint8_t>& b) : b_(b) {}
  platform::io::IoResult Write(std::span<const uint8_t> d) override {
    b_.insert(b_.end(), d.begin(), d.end());
    return {d.size(), {}};
  }

 private:
  std::vector<uint8_t>& b_;
};

}  // namespace

dohConn::dohConn(platform::Context ctx, std::string baseURL, platform::http::Client* hc,
                 std::shared_ptr<dnscache::MessageCache> cache)
    : ctx_(std::move(ctx)), baseURL_(std::move(baseURL)), hc_(hc), dnsCache_(std::move(cache)) {}

platform::io::IoResult dohConn::Write(std::span<const uint8_t> query) {
  // The previous answer goes first, read or not, so a failed exchange leaves nothing stale: the
  // next Read then reports end of stream.
  rbuf_.clear();
  roff_ = 0;
  if (dnsCache_) {
    BufWriter w(rbuf_);
    if (dnsCache_->ReplyFromCache(w, query).ok()) return {query.size(), {}};
    // Whatever the cache wrote before failing must not stay in front of the HTTP answer.
    rbuf_.clear();
  }
  Result<platform::http::Request> req = platform::http::NewRequest(
      "POST", baseURL_, platform::http::StringBody(std::string(query.begin(), query.end())));
  if (!req.ok()) return {0, req.error()};
  req->header.Set("Content-Type", std::string(kDNSMessage));
  platform::http::Client default_client;
  platform::http::Client& hc = hc_ ? *hc_ : default_client;
  Result<platform::http::Response> resp = hc.Do(ctx_, *req);
  if (!resp.ok()) return {0, resp.error()};
  // Closes the body on each return below. It is declared after resp, so it runs while the response
  // it refers to still exists.
  struct CloseBody {
    platform::http::Body& b;
    ~CloseBody() { (void)b.Close(); }
  } close_body{*resp->body};
  if (resp->status_code != 200) return {0, platform::NewError(resp->status)};
  const std::string ct = resp->header.Get("Content-Type");
  // The match is exact: a value with parameters after the media type is refused too.
  if (ct != kDNSMessage) return {0, platform::Errorf("unexpected response Content-Type %q", ct)};
  Result<std::string> body = platform::http::ReadAll(*resp->body, kMaxAnswer);
  if (!body.ok()) return {0, body.error()};
  rbuf_.assign(body->begin(), body->end());
  if (dnsCache_) (void)dnsCache_->AddCacheEntry(query, rbuf_);  // a refusal is no failure
  return {query.size(), {}};
}

platform::io::IoResult dohConn::Read(std::span<uint8_t> buf) {
  // Tested before the end check, so an empty buffer gives 0 bytes and no error even when nothing
  // is pending.
  if (buf.empty()) return {0, {}};
  if (roff_ >= rbuf_.size()) {
    rbuf_.clear();
    roff_ = 0;
    return {0, platform::io::ErrEOF};
  }
  // An answer may be read in pieces: 100 bytes read into a 60-byte buffer arrive as 60, then 40.
  // Nothing is cut off.
  const size_t n = std::min(buf.size(), rbuf_.size() - roff_);
  std::memcpy(buf.data(), rbuf_.data() + roff_, n);
  roff_ += n;
  return {n, {}};
}

Result<platform::net::ReadFromResult> dohConn::ReadFrom(std::span<uint8_t> buf) {
  platform::io::IoResult r = Read(buf);
  if (r.err) return r.err;
  return platform::net::ReadFromResult{r.n, {}};
}

// Fills at most one message, since one answer is pending at a time; the other messages stay
// untouched.
Result<size_t> dohConn::ReadBatch(std::span<platform::net::Message> msgs) {
  if (msgs.empty()) return size_t{0};
  platform::io::IoResult r = Read(msgs[0].buffer);
  if (r.err) return r.err;
  msgs[0].n = r.n;
  return size_t{1};
}

platform::io::IoResult dohConn::WriteBatch(std::span<platform::net::Message> msgs) {
  platform::io::IoResult out;
  for (platform::net::Message& m : msgs) {
    platform::io::IoResult w = Write(m.buffer);
    // out.n counts messages, not bytes, so on failure it tells how many went through before the
    // failing one.
    if (w.err) return {out.n, w.err};
    m.n = w.n;
    ++out.n;
  }
  return out;
}

Result<std::vector<platform::net::Addr>> lookupViaDoH(const platform::Context& ctx, const std::string& network,
                                                      const std::string& host,
                                                      const std::function<std::unique_ptr<platform::net::Conn>()>& dial) {
  std::string fqdn = host;
  if (!fqdn.ends_with('.')) fqdn.push_back('.');
  Result<dm::Name> name = dm::Name::New(fqdn);
  if (!name.ok()) return name.error();
  std::vector<dm::Type> types;
  if (network.ends_with('4')) {
    types = {dm::Type::A};
  } else if (network.ends_with('6')) {
    types = {dm::Type::AAAA};
  } else {
    types = {dm::Type::A, dm::Type::AAAA};
  }
  std::vector<platform::net::Addr> out;
  Error last;
  for (dm::Type t : types) {
    // Checked before each exchange, so a cancelled context ends the lookup even if the first type
    // already gave addresses.
    if (Error e = ctx.Err()) return e;
    dm::Header h;
    uint8_t id[2];
    platform::crypto::RandomBytes(id);
    h.ID = static_cast<uint16_t>(id[0] << 8 | id[1]);
    h.RecursionDesired = true;
    dm::Builder b({}, h);
    if (Error e = b.StartQuestions()) return e;
    if (Error e = b.AddQuestion({*name, t, dm::Class::INET})) return e;
    Result<std::vector<uint8_t>> q = b.Finish();
    if (!q.ok()) return q.error();
    std::unique_ptr<platform::net::Conn> c = dial();
    // A failed exchange is remembered and the next type still tried, so a failing A query does not
    // hide AAAA addresses.
    if (platform::io::IoResult w = c->Write(*q); w.err) {
      last = w.err;
      continue;
    }
    std::vector<uint8_t> answer(kMaxAnswer);
    size_t n = 0;
    // Once the buffer is full the remaining span is empty, and Read returns 0 with no error. The
    // test for r.n == 0 is what ends the loop then.
    for (;;) {
      platform::io::IoResult r = c->Read(std::span(answer).subspan(n));
      if (r.err || r.n == 0) break;
      n += r.n;
    }
    answer.resize(n);
    dm::Parser p;
    Result<dm::Header> ah = p.Start(answer);
    if (!ah.ok()) {
      last = ah.error();
      continue;
    }
    if (ah->ID != h.ID) {
      last = platform::NewError("answer ID doesn't match");
      continue;
    }
    // Leaves last as it was, so a name refused for both types ends as "no such host" below.
    if (ah->RCode != dm::RCode::Success) continue;
    if (Error e = p.SkipAllQuestions()) return e;
    for (;;) {
      Result<dm::ResourceHeader> rh = p.NextHeader(dm::Section::Answers);
      // The end of the section and a malformed record both stop here; addresses already collected
      // are kept. Records of other types, such as CNAME, are skipped.
      if (!rh.ok()) break;
      if (rh->Type == dm::Type::A && t == dm::Type::A) {
        auto a = p.AResource();
        if (!a.ok()) break;
        out.push_back(platform::net::Addr::From4(a->A));
      } else if (rh->Type == dm::Type::AAAA && t == dm::Type::AAAA) {
        auto a = p.AAAAResource();
        if (!a.ok()) break;
        out.push_back(platform::net::Addr::From16(a->AAAA));
      } else if (p.SkipResource()) {
        break;
      }
    }
  }
  if (out.empty()) {
    if (last) return last;
    return platform::Errorf("lookup %s: no such host", host);
  }
  return out;
}

}  // namespace vd::vddial
