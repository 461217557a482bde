/*
 * Runs lookupIP against a scripted DNS path and a scripted system resolver, without a network.
 * FakePath hands out a dnsResolver whose function fields read the script and log what was asked;
 * replies are built as real DNS messages, so the response parser is exercised too. The table test
 * compares the result, the names asked and the system lookups for each row. The later tests cover
 * the error records, cancellation between candidates and the search list taken from a network map.
 */
#include "vdnet/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

namespace vd::vdnet {
namespace {

namespace dm = platform::dnsmessage;
using platform::net::Addr;
using platform::net::MustParseAddr;

// One scripted answer of the node's DNS path, for a name and a type.
struct Answer {
  std::string name = {};  // the FQDN asked
  dm::Type type = dm::Type::A;
  dm::RCode rcode = dm::RCode::Success;
  std::vector<std::string> ips = {};
  std::string err = {};  // the query itself fails
  // Reported with a failed query as well as with a reply; it keeps the system resolver from being
  // asked.
  bool route = false;
  bool cname = false;  // a CNAME record before the addresses
  bool truncated = false;
  std::string question = {};  // the question written back, when not name
};

// Writes the scripted answer in wire form. The builder wants its sections in order, questions
// before answers, and its calls return an error that is false on success, hence the EXPECT_FALSE
// lines.
std::vector<uint8_t> buildMessage(const Answer& a) {
  dm::Header h;
  h.Response = true;
  h.Truncated = a.truncated;
  h.RCode = a.rcode;
  dm::Builder b({}, h);
  EXPECT_FALSE(b.StartQuestions());
  EXPECT_FALSE(b.AddQuestion({dm::Name::MustNew(a.question.empty() ? a.name : a.question), a.type, dm::Class::INET}));
  EXPECT_FALSE(b.StartAnswers());
  dm::ResourceHeader rh{.Name = dm::Name::MustNew(a.name), .Type = a.type, .Class = dm::Class::INET};
  if (a.cname) {
    dm::ResourceHeader ch = rh;
    ch.Type = dm::Type::CNAME;
    EXPECT_FALSE(b.AddCNAME(ch, {dm::Name::MustNew("target.example.")}));
    // The CNAME record belongs to the name asked, but the addresses after it belong to the target,
    // as in a real alias reply.
    rh.Name = dm::Name::MustNew("target.example.");
  }
  for (const std::string& s : a.ips) {
    const Addr ip = MustParseAddr(s);
    if (a.type == dm::Type::A) {
      EXPECT_FALSE(b.AddA(rh, {ip.As4()}));
    } else {
      EXPECT_FALSE(b.AddAAAA(rh, {ip.As16()}));
    }
  }
  auto msg = b.Finish();
  EXPECT_TRUE(msg.ok());
  // After a failed build the test is already marked as failed; the empty message lets it run on
  // without reading a missing value.
  return msg.ok() ? *msg : std::vector<uint8_t>{};
}

// The node's DNS path and the system resolver, strict: a query that the
// case did not script fails the test.
class FakePath {
 public:
  explicit FakePath(std::vector<Answer> answers, std::map<std::string, std::vector<std::string>> system)
      : answers_(std::move(answers)), system_(std::move(system)) {}

  // The functions set here hold a pointer to this object, so the FakePath must outlive the
  // resolver it returns. The search list is copied into its function.
  dnsResolver Resolver(std::vector<dnsname::FQDN> search) {
    dnsResolver r;
    r.queryDNS = [this](const platform::Context&, const dnsname::FQDN& name, dm::Type t) {
      {
        // For network "ip" the A query runs on a pool task while the AAAA query runs on the
        // caller, so both can reach the log at the same time.
        platform::MutexLock lock(mu_);
        // A name is logged once, whichever family comes first. This keeps the expected list the
        // same from run to run although the two queries race.
        if (std::find(asked_.begin(), asked_.end(), name.str()) == asked_.end()) asked_.push_back(name.str());
      }
      for (const Answer& a : answers_) {
        // The match is exact, including case and the final dot, and the first fitting answer wins.
        if (a.name != name.str() || a.type != t) continue;
        DNSAnswer out{.hasRoute = a.route};
        if (!a.err.empty()) {
          out.err = platform::NewError(a.err);
        } else {
          out.msg = buildMessage(a);
        }
        return out;
      }
      // An unexpected query fails the test at once, and the error returned lets the lookup finish
      // normally.
      ADD_FAILURE() << "unscripted query " << name.str() << " type " << static_cast<int>(t);
      return DNSAnswer{.err = platform::NewError("unscripted")};
    };
    r.searchDomains = [search] { return search; };
    r.hostLookup = [this](const platform::Context&, std::string_view family,
                          std::string_view name) -> platform::Result<std::vector<Addr>> {
      {
        platform::MutexLock lock(mu_);
        // The family is logged with the name, for example "ip4 nas", so a row can check both what
        // the system resolver was asked for and in which spelling.
        systemAsked_.push_back(std::string(family) + " " + std::string(name));
      }
      auto it = system_.find(std::string(name));
      if (it == system_.end()) {
        // A name without an entry gives a not-found DNSError, which the lookup should pass on
        // without wrapping it again.
        return NewDNSError(DNSError("no such host", std::string(name), true));
      }
      std::vector<Addr> out;
      for (const std::string& s : it->second) out.push_back(MustParseAddr(s));
      return out;
    };
    return r;
  }
  std::vector<std::string> Asked() {
    platform::MutexLock lock(mu_);
    return asked_;
  }
  std::vector<std::string> SystemAsked() {
    platform::MutexLock lock(mu_);
    return systemAsked_;
  }

 private:
  // Constant after construction, so the query functions read the script without the lock.
  const std::vector<Answer> answers_;
  const std::map<std::string, std::vector<std::string>> system_;
  platform::Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);  // candidates, in first-asked order
  std::vector<std::string> systemAsked_ GUARDED_BY(mu_);
};

constexpr dm::Type A = dm::Type::A, AAAA = dm::Type::AAAA;
constexpr dm::RCode NX = dm::RCode::NameError, FAIL = dm::RCode::ServerFailure;

// With this list the single label "nas" is tried as nas.corp.example., nas.example.veldnet. and
// nas., in that order.
std::vector<dnsname::FQDN> corpSearch() {
  return {dnsname::FQDN("corp.example."), dnsname::FQDN("example.veldnet.")};
}

// Rows fill Case by position, so a new field belongs at the end. Within an answer, {} in the third
// place means the zero response code, which is success. Each row has to script the queries its
// walk will make: "nas" for "ip4" with two search domains needs up to three answers, and for "ip"
// up to six.
TEST(LookupIPTest, Table) {
  struct Case {
    std::string name;
    std::string host;
    std::string network;
    std::vector<Answer> answers = {};
    std::vector<std::string> want = {};  // addresses, or
    // When this is empty the lookup must succeed; otherwise it must fail with exactly this text.
    std::string wantErr = {};            // the error's text
    // Left empty, it demands that no query was made, as for literals and empty names.
    std::vector<std::string> asked = {};
    // One entry for each candidate that fell back. If "nas" fails under both search domains and
    // bare, with no route, the list has three entries, and only the last carries the caller's text
    // "nas" instead of a full name.
    std::vector<std::string> systemAsked = {};
    std::map<std::string, std::vector<std::string>> system = {};
  } cases[] = {
      {"blanks are trimmed", "  nas  ", "ip",
       {{"nas.corp.example.", A, {}, {"100.64.0.5"}}, {"nas.corp.example.", AAAA, {}, {"fd7a::5"}}},
       {"100.64.0.5", "fd7a::5"}, "", {"nas.corp.example."}},
      {"empty host", "", "ip", {}, {}, "lookup : empty host name"},
      {"blank host", "   ", "ip", {}, {}, "lookup : empty host name"},
      {"only a dot", ".", "ip", {}, {}, "lookup .: empty name"},
      {"invalid label", "a..b", "ip", {}, {}, "lookup a..b: \"\" is not a valid DNS label"},
      {"IPv4 literal with a dot", "100.64.0.1.", "ip", {}, {"100.64.0.1"}},
      {"mapped literal", "::ffff:100.64.0.1", "ip", {}, {"100.64.0.1"}},
      {"IPv6 literal for tcp4", "fd7a::1", "tcp4", {}, {},
       "lookup fd7a::1: address does not match the requested address family"},
      {"IPv4 literal for udp6", "100.64.0.1", "udp6", {}, {},
       "lookup 100.64.0.1: address does not match the requested address family"},
      {"single label: search first, bare last", "nas", "ip4",
       {{"nas.corp.example.", A, NX}, {"nas.example.veldnet.", A, NX}, {"nas.", A, {}, {"192.0.2.1"}}},
       {"192.0.2.1"}, "", {"nas.corp.example.", "nas.example.veldnet.", "nas."}},
      {"dotted: bare first", "nas.lab", "ip4",
       {{"nas.lab.", A, NX}, {"nas.lab.corp.example.", A, NX}, {"nas.lab.example.veldnet.", A, {}, {"192.0.2.2"}}},
       {"192.0.2.2"}, "", {"nas.lab.", "nas.lab.corp.example.", "nas.lab.example.veldnet."}},
      {"absolute: only itself", "nas.lab.", "ip6", {{"nas.lab.", AAAA, NX}}, {}, "lookup nas.lab.: no such host",
       {"nas.lab."}},
      {"A kept when AAAA fails", "db.corp.example.", "ip",
       {{"db.corp.example.", A, {}, {"100.64.0.9"}}, {"db.corp.example.", AAAA, {}, {}, "upstream timed out"}},
       {"100.64.0.9"}, "", {"db.corp.example."}},
      {"CNAME skipped, target address taken", "www.example.", "ip4",
       {{.name = "www.example.", .type = A, .ips = {"198.51.100.7"}, .cname = true}}, {"198.51.100.7"}, "",
       {"www.example."}},
      {"mapped AAAA ignored: not found", "v6.example.", "ip6",
       {{"v6.example.", AAAA, {}, {"::ffff:1.2.3.4"}}}, {}, "lookup v6.example.: no such host", {"v6.example."}},
      {"every candidate NXDOMAIN", "nas", "ip",
       {{"nas.corp.example.", A, NX}, {"nas.corp.example.", AAAA, NX}, {"nas.example.veldnet.", A, NX},
        {"nas.example.veldnet.", AAAA, NX}, {"nas.", A, NX}, {"nas.", AAAA, NX}},
       {}, "lookup nas: no such host", {"nas.corp.example.", "nas.example.veldnet.", "nas."}},
      // Both families failed and no route covers the name: the system
      // resolver, with the bare label as the caller wrote it.
      {"system fallback for the bare label", "printer.", "ip",
       {{"printer.", A, FAIL}, {"printer.", AAAA, {}, {}, "no upstream"}},
       {"203.0.113.4"}, "", {"printer."}, {"ip printer."}, {{"printer.", {"203.0.113.4"}}}},
      {"system fallback keeps the caller's text", "nas", "ip4",
       {{"nas.corp.example.", A, FAIL}, {"nas.example.veldnet.", A, FAIL}, {"nas.", A, FAIL}}, {"203.0.113.5"},
       "", {"nas.corp.example.", "nas.example.veldnet.", "nas."},
       {"ip4 nas.corp.example.", "ip4 nas.example.veldnet.", "ip4 nas"}, {{"nas", {"203.0.113.5"}}}},
      {"a route means no fallback", "svc.corp.example.", "ip4",
       {{.name = "svc.corp.example.", .type = A, .rcode = FAIL, .route = true}}, {},
       "lookup svc.corp.example.: server misbehaving", {"svc.corp.example."}},
      {"a route on one family is enough", "svc.corp.example.", "ip",
       {{.name = "svc.corp.example.", .type = A, .err = "refused"},
        {.name = "svc.corp.example.", .type = AAAA, .rcode = FAIL, .route = true}},
       {}, "dns lookup svc.corp.example.: refused", {"svc.corp.example."}},
      {"name error beside a failure is servfail", "x.example.", "ip",
       {{.name = "x.example.", .type = A, .rcode = NX}, {.name = "x.example.", .type = AAAA, .rcode = FAIL}},
       {}, "lookup x.example.: server misbehaving", {"x.example."}},
      {"system not-found stays a DNS error", "gone.", "ip4", {{"gone.", A, FAIL}}, {}, "lookup gone.: no such host",
       {"gone."}, {"ip4 gone."}},
      {"truncated answer", "big.example.", "ip4",
       {{.name = "big.example.", .type = A, .route = true, .truncated = true}},
       {}, "dns lookup big.example.: truncated DNS response", {"big.example."}},
      {"question mismatch", "m.example.", "ip4",
       {{.name = "m.example.", .type = A, .ips = {"192.0.2.9"}, .route = true, .question = "other.example."}}, {},
       "dns lookup m.example.: response question does not match the query", {"m.example."}},
      {"question compared ignoring case", "Case.Example.", "ip4",
       {{.name = "Case.Example.", .type = A, .ips = {"192.0.2.10"}, .question = "case.example."}}, {"192.0.2.10"},
       "", {"Case.Example."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for each row starts with empty logs. It is declared before the resolver that
    // points to it and so is destroyed after it.
    FakePath path(c.answers, c.system);
    const dnsResolver r = path.Resolver(corpSearch());
    auto got = r.lookupIP(platform::Background(), c.network, c.host);
    if (c.wantErr.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; a failed EXPECT
      // below lets them go on.
      ASSERT_TRUE(got.ok()) << got.error().Message();
      std::vector<std::string> ips;
      for (const Addr& a : *got) ips.push_back(a.String());
      // The order is compared as well: IPv4 addresses are expected before IPv6 ones.
      EXPECT_EQ(ips, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
    // Checked for failures too: a right error text reached through too many or too few queries
    // still fails the row.
    EXPECT_EQ(path.Asked(), c.asked);
    EXPECT_EQ(path.SystemAsked(), c.systemAsked);
  }
}

// Checks the fields of the error and not its text. The server failure has a route, since without
// one the system resolver would be asked and its not-found record would replace the temporary one.
// The empty host fails before any query, so its blank answer goes unused.
TEST(LookupIPTest, ErrorsAreDNSErrorRecords) {
  struct Case {
    std::string host;
    Answer answer;
    bool notFound, temporary;
  } cases[] = {
      {"a.example.", {"a.example.", A, NX}, true, false},
      {"a.example.", {.name = "a.example.", .type = A, .rcode = FAIL, .route = true}, false, true},
      {"", {}, true, false},
  };
  for (const Case& c : cases) {
    FakePath path({c.answer}, {});
    // Without search domains the bare name is the only candidate.
    auto got = path.Resolver({}).lookupIP(platform::Background(), "ip4", c.host);
    ASSERT_FALSE(got.ok());
    // The pointer leads into the error held by got, so it is valid only while got lives.
    const DNSError* de = platform::As<DNSError>(got.error());
    ASSERT_NE(de, nullptr) << got.error().Message();
    EXPECT_EQ(de->Name, c.host);
    EXPECT_EQ(de->IsNotFound, c.notFound);
    EXPECT_EQ(de->IsTemporary, c.temporary);
  }
}

TEST(LookupIPTest, ACancelledContextEndsTheWalkBetweenCandidates) {
  auto [ctx, cancel_fn] = platform::WithCancel(platform::Background());
  const platform::CancelFunc cancel = cancel_fn;
  FakePath path({}, {});
  dnsResolver r = path.Resolver(corpSearch());
  r.queryDNS = [&](const platform::Context&, const dnsname::FQDN& name, dm::Type t) {
    // The context is still live when the walk checks it before the first candidate, and cancelled
    // when it checks before the second.
    cancel();  // while the first candidate is asked
    // A name error would normally send the walk on to the next candidate, so only the context
    // check can end it here. Without that check the result would be "lookup nas: no such host".
    return DNSAnswer{.msg = buildMessage({name.str(), t, NX})};
  };
  auto got = r.lookupIP(ctx, "ip4", "nas");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "dns lookup nas: " + ctx.Err().Message());
  // The context's error must stay reachable through the wrapping, so that callers can tell a
  // cancelled lookup from a failed one.
  EXPECT_TRUE(platform::Is(got.error(), ctx.Err()));
}

TEST(SearchDomainsTest, FromTheNetworkMap) {
  EXPECT_TRUE(searchDomainsFromNetmap(nullptr).empty());
  netmap::NetworkMap nm;
  // Four entries leave one domain: the first two differ only in case, "." is the root, and
  // "bad..name" has an empty label.
  nm.DNS.Domains = {"Corp.Example", "corp.example", ".", "bad..name"};
  nm.DNS.Proxied = true;
  veldcfg::Node self;
  // The expected suffix example.veldnet. is this name without its first label.
  self.Name = "me.example.veldnet.";
  nm.SelfNode = platform::json::NewView(std::move(self));
  std::vector<std::string> got;
  for (const auto& d : searchDomainsFromNetmap(&nm)) got.push_back(d.str());
  EXPECT_EQ(got, (std::vector<std::string>{"corp.example.", "example.veldnet."}));
  nm.DNS.Proxied = false;
  // Without proxying the suffix is left out, and corp.example. alone remains.
  EXPECT_EQ(searchDomainsFromNetmap(&nm).size(), 1u);
}

}  // namespace
}  // namespace vd::vdnet
