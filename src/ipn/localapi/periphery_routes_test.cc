// The answers of the dial, control-relay, diagnostics and debug routes to a
// wrong permission, a wrong method and missing or bad input, as one table
// over a real backend that has no network map and no control client.

#include <gtest/gtest.h>

#include "ipn/localapi/localapi.h"
#include "vdtest/localapi/localapi_node.h"

namespace vd::localapi {
namespace {

using vdtest::Reply;

// The two grants are independent flags that the table test copies onto the handler before each
// request, so a row states exactly what its caller may do.
struct Perm {
  bool read;
  bool write;
};
// With neither grant, a 403 row shows that the route tests permission, and a row with another
// answer shows that this answer comes without a grant, as for "set-gui-visible".
constexpr Perm kNone{false, false};
// Read alone is enough for routes such as "bugreport". For others it is one grant short: where a
// kRead row expects 403 and a kAll row of the same route gets further, write is the grant that was
// missing.
constexpr Perm kRead{true, false};
// With both grants the permission test cannot be what refuses the request, so the answer comes
// from the method, the input or the backend behind it.
constexpr Perm kAll{true, true};

// Rows fill these members by position, so their order is part of the table. The last three have
// defaults and may be left out, but a row that sets a later one must spell out those before it, as
// in "false, nullptr, true" for whole_reply.
struct Case {
  const char* method;
  // The query string is part of this text and escapes are sent as written. That matters to
  // "policy%2Fdevice", which is answered 500 while "policy/device" is answered 200.
  const char* path;  // after "/localapi/v0/"
  Perm perm;
  // Some routes take an argument here rather than in the query: "debug?action=force-prefer-derp"
  // reads it from the body, and "two" is refused with 400.
  const char* body;
  // A failure is not always an error status. An unknown component in "component-debug-logging"
  // gets 200 with the complaint inside the JSON, so only the body tells it from a success.
  int status;
  // Plain error texts end in a line break, which an exact match has to include. An empty text
  // together with prefix matches whatever body arrives, so such a row checks the status alone.
  const char* want;          // the whole body, unless prefix
  // Meant for bodies whose tail varies or comes from a decoder, such as the thread dump, which is
  // held only to its opening "thread ".
  bool prefix = false;       // want is only the body's beginning
  // Compared in full even when the body is matched by prefix; a null pointer leaves the header
  // unchecked.
  const char* content_type = nullptr;  // also checked when set
  // Both streaming routes, "logtap" and "debug-bus-events", have a row with this set and must then
  // answer 500 instead of starting a stream.
  bool whole_reply = false;  // through a writer that sends its reply only whole
};

// A row with two things wrong pins the order of the checks. GET on "query-feature" without a
// feature has a wrong method and a missing parameter and expects 405, so the method is tested
// first. Rows for "set-expiry-sooner" walk inward: no expiry, then "soon" and "12x", which do not
// parse as a whole, then 1700000000, which parses and fails only in the backend with "not
// running". Keep this progression when adding a route, so that each check is seen to answer by
// itself.
const Case kCases[] = {
    // The dial tunnel tests no permission.
    {"GET", "dial", kNone, "", 405, "POST required\n"},
    {"POST", "dial", kNone, "", 400, "bad vd-dial upgrade\n"},
    // Requests relayed to control.
    {"GET", "id-token?aud=x", kRead, "", 403, "id-token access denied\n"},
    {"GET", "id-token?aud=%20%20", kAll, "", 503, "no netmap\n"},
    {"POST", "query-feature?feature=x", kNone, "", 403, "access denied\n"},
    {"GET", "query-feature", kRead, "", 405, "use POST\n"},
    {"POST", "query-feature", kRead, "", 500, "missing feature\n"},
    {"POST", "query-feature?feature=x", kRead, "", 503, "no netmap\n"},
    {"PATCH", "alpha-set-device-attrs", kRead, "{}", 403, "set-device-attrs access denied\n"},
    {"POST", "alpha-set-device-attrs", kAll, "{}", 405, "only PATCH allowed\n"},
    {"PATCH", "alpha-set-device-attrs", kAll, "[1]", 400, "", true},
    {"PATCH", "alpha-set-device-attrs", kAll, "{\"a\":1}", 500, "not running\n"},
    {"POST", "set-expiry-sooner?expiry=1", kRead, "", 403, "access denied\n"},
    {"GET", "set-expiry-sooner?expiry=1", kAll, "", 405, "POST required\n"},
    {"POST", "set-expiry-sooner", kAll, "", 400, "missing 'expiry' parameter, a unix timestamp\n"},
    {"POST", "set-expiry-sooner?expiry=soon", kAll, "", 400, "can't parse expiry time, expects a unix timestamp\n"},
    {"POST", "set-expiry-sooner?expiry=12x", kAll, "", 400, "can't parse expiry time, expects a unix timestamp\n"},
    {"POST", "set-expiry-sooner?expiry=1700000000", kAll, "", 400, "not running\n"},
    // Front-end reports.
    {"POST", "disconnect-control", kRead, "", 403, "access denied\n"},
    {"GET", "disconnect-control", kAll, "", 405, "use POST\n"},
    {"POST", "disconnect-control", kAll, "", 200, ""},
    {"POST", "set-push-device-token", kRead, "{}", 403, "set push device token access denied\n"},
    {"PUT", "set-push-device-token", kAll, "{}", 405, "unsupported method\n"},
    {"POST", "set-push-device-token", kAll, "token", 400, "invalid JSON body\n"},
    {"POST", "set-push-device-token", kAll, "{\"PushDeviceToken\":\"t1\"}", 200, ""},
    {"POST", "handle-push-message", kRead, "{}", 403, "handle push message not allowed\n"},
    {"GET", "handle-push-message", kAll, "", 405, "unsupported method\n"},
    {"POST", "handle-push-message", kAll, "[]", 400, "failed to decode JSON body: ", true},
    {"POST", "handle-push-message", kAll, "{\"k\":1}", 204, ""},
    {"GET", "set-gui-visible", kNone, "", 405, "use POST\n"},
    {"POST", "set-gui-visible", kNone, "visible", 400, "invalid JSON body\n"},
    {"POST", "set-gui-visible", kNone, "{\"IsVisible\":true,\"SessionID\":\"s1\"}", 200, ""},
    // Diagnostics.
    {"POST", "bugreport", kNone, "", 403, "bugreport access denied\n"},
    {"GET", "bugreport", kRead, "", 405, "only POST allowed\n"},
    {"GET", "logtap", kRead, "", 403, "logtap access denied\n"},
    {"POST", "logtap", kAll, "", 405, "GET required\n"},
    {"GET", "logtap", kAll, "", 500, "streaming unsupported\n", false, nullptr, true},
    {"GET", "goroutines", kRead, "", 403, "goroutine dump access denied\n"},
    {"GET", "goroutines", kAll, "", 200, "thread ", true, "text/plain"},
    {"GET", "metrics", kRead, "", 403, "metric access denied\n"},
    {"GET", "metrics", kAll, "", 200, "# TYPE ", true, "text/plain"},
    {"GET", "upload-client-metrics", kNone, "", 405, "unsupported method\n"},
    {"POST", "upload-client-metrics", kNone, "{}", 400, "invalid JSON body\n"},
    {"POST", "upload-client-metrics", kNone, "[]", 200, "{}", false, "application/json"},
    {"POST", "upload-client-metrics", kNone, "[{\"name\":\"localapi_invalid_requests\",\"type\":\"counter\",\"value\":1}]",
     400, "Already have a metric named localapi_invalid_requests\n"},
    {"POST", "upload-client-metrics", kNone, "[{\"name\":\"vdtest_table_x\",\"type\":\"histogram\",\"value\":1}]", 400,
     "Unknown metric type histogram\n"},
    {"POST", "upload-client-metrics", kNone, "[{\"name\":\"bad-name\",\"type\":\"counter\",\"value\":1}]", 400, "", true},
    {"POST", "upload-client-metrics", kNone, "[{\"name\":\"vdtest_table_y\",\"type\":\"gauge\",\"value\":1,\"op\":\"mul\"}]",
     400, "Unknown metric op mul\n"},
    {"GET", "pprof?name=heap", kRead, "", 403, "profile access denied\n"},
    {"GET", "pprof?name=nope", kAll, "", 404, "Unknown profile\n"},
    {"GET", "policy/", kNone, "", 403, "policy access denied\n"},
    {"GET", "policy/not%20a%20scope", kRead, "", 400, "\"not%20a%20scope\" is not a valid scope\n"},
    {"PUT", "policy/device", kRead, "", 405, "unsupported method\n"},
    {"GET", "policy/device", kRead, "", 200, "{", true, "application/json"},
    {"POST", "policy/", kRead, "", 200, "{", true, "application/json"},
    {"GET", "policy%2Fdevice", kRead, "", 500, "misconfigured\n"},
    // Debugging.
    {"POST", "component-debug-logging", kRead, "", 403, "debug access denied\n"},
    {"GET", "component-debug-logging?component=nope&secs=5", kAll, "", 200,
     "{\"Error\":\"unknown component \\\"nope\\\"\"}\n"},
    {"GET", "component-debug-logging?component=rozivodod&secs=x", kAll, "", 200, "{\"Error\":\"\"}\n"},
    {"POST", "debug?action=rebind", kRead, "", 403, "debug access denied\n"},
    {"GET", "debug?action=rebind", kAll, "", 405, "POST required\n"},
    {"POST", "debug", kAll, "", 400, "missing parameter 'action'\n"},
    {"POST", "debug?action=nope", kAll, "", 400, "unknown action \"nope\"\n"},
    {"POST", "debug?action=break-tcp-conns", kAll, "", 400, "TCP connection breaking not available on this platform\n"},
    {"POST", "debug?action=current-netmap", kAll, "", 400, "no netmap\n"},
    {"POST", "debug?action=statedir", kAll, "", 200, "\"\"\n", false, "application/json"},
    {"POST", "debug?action=force-prefer-derp", kAll, "two", 400, "", true},
    {"POST", "debug-rotate-disco-key", kRead, "", 403, "debug access denied\n"},
    {"GET", "debug-rotate-disco-key", kAll, "", 405, "POST required\n"},
    {"POST", "dev-set-state-store", kRead, "", 403, "debug access denied\n"},
    {"GET", "dev-set-state-store", kAll, "", 401, "dev-set-state-store access denied; must be a local admin\n"},
    {"GET", "debug-bus-events", kRead, "", 403, "event bus access denied\n"},
    {"POST", "debug-bus-events", kAll, "", 405, "GET required\n"},
    {"GET", "debug-bus-events", kAll, "", 500, "streaming unsupported\n", false, nullptr, true},
    {"POST", "debug-bus-graph", kNone, "", 405, "GET required\n"},
    {"POST", "debug-bus-queues", kNone, "", 405, "GET required\n"},
    {"POST", "debug-dial-types", kRead, "", 403, "debug-dial-types access denied\n"},
    {"GET", "debug-dial-types", kAll, "", 405, "only POST allowed\n"},
    {"POST", "debug-dial-types?ip=::1&port=80&network=tcp", kAll, "", 400, "invalid address \"::1:80\": ", true},
    {"POST", "debug-log", kRead, "{}", 403, "debug-log access denied\n"},
    {"GET", "debug-log", kAll, "", 405, "only POST allowed\n"},
    {"POST", "debug-log", kAll, "lines", 400, "invalid JSON body\n"},
    {"POST", "debug-log", kAll, "{\"Lines\":[]}", 204, ""},
    {"GET", "debug-packet-filter-rules", kRead, "", 403, "debug access denied\n"},
    {"GET", "debug-packet-filter-rules", kAll, "", 404, "no netmap\n"},
    {"PUT", "debug-packet-filter-matches", kRead, "", 403, "debug access denied\n"},
    {"PUT", "debug-packet-filter-matches", kAll, "", 404, "no netmap\n"},
    {"GET", "debug-peer-endpoint-changes?ip=100.64.0.2", kNone, "", 403, "status access denied\n"},
    {"GET", "debug-peer-endpoint-changes", kRead, "", 400, "missing 'ip' parameter\n"},
    {"GET", "debug-peer-endpoint-changes?ip=100.64", kRead, "", 400, "invalid IP\n"},
    {"GET", "debug-peer-endpoint-changes?ip=100.64.0.2", kRead, "", 500, "no matching peer\n"},
    {"DELETE", "debug-optional-features", kNone, "", 200, "{\"Features\":{", true, "application/json"},
};

TEST(PeripheryRoutesTest, PermissionMethodAndInputAnswers) {
  // One node serves the whole table, so whatever a successful row changes in the backend is still
  // there for the rows after it. A new row that alters state belongs where later rows do not
  // depend on the old state.
  vdtest::LocalAPINode n;
  for (const Case& c : kCases) {
    // All rows run inside one test, so the method and path are attached to each failure to tell
    // which row it came from.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The handler is shared between rows. Both flags are therefore set each time, or a row would
    // run with the grants of the row before it.
    n.handler.PermitRead = c.perm.read;
    n.handler.PermitWrite = c.perm.write;
    Reply r = c.whole_reply ? n.DoWhole(c.method, std::string("/localapi/v0/") + c.path, c.body)
                            : n.Do(c.method, std::string("/localapi/v0/") + c.path, c.body);
    // The checks are expectations rather than assertions, so one bad row does not hide the results
    // of the rest. The body is printed because its text usually tells which check answered
    // instead.
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.prefix) {
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    if (c.content_type) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    }
  }
}

// The failures that name the decoder's or the parser's complaint carry it
// after the fixed text.
TEST(PeripheryRoutesTest, DecoderTextsFollowTheFixedText) {
  // No grants are set in this test. The table shows that these routes refuse a caller with read
  // alone, so the answers expected below rely on the handler of a new node already permitting
  // write.
  vdtest::LocalAPINode n;
  Reply attrs = n.Do("PATCH", "/localapi/v0/alpha-set-device-attrs", "[1]");
  EXPECT_EQ(attrs.status, 400);
  // The table row for this request has an empty prefix and so accepts any body. Here the reply
  // must be more than a lone line break.
  EXPECT_GT(attrs.body.size(), 1u);
  Reply push = n.Do("POST", "/localapi/v0/handle-push-message", "[]");
  // The table compares only the 28 characters of the fixed text, so this asks that the body go on
  // after them.
  EXPECT_GT(push.body.size(), std::string_view("failed to decode JSON body: ").size());
  // The table shows this address and port reported as "::1:80". An IPv6 address needs brackets
  // before a port, so the request ends in the address failure and no dial is tried.
  Reply dial = n.Do("POST", "/localapi/v0/debug-dial-types?ip=::1&port=80&network=tcp");
  EXPECT_FALSE(dial.body.ends_with("\n")) << "the address failure alone has no line break";
  EXPECT_EQ(dial.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// The message goes in with "b" before "a" and is logged with "a" first, so the log line holds the
// decoded message encoded again, with sorted keys and no added spaces, and not the raw request
// body.
TEST(PeripheryRoutesTest, APushMessageIsLoggedAsJSON) {
  vdtest::LocalAPINode n;
  Reply r = n.Do("POST", "/localapi/v0/handle-push-message", "{\"b\":[1,2],\"a\":\"x\"}");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(n.log.Has("localapi: got push message: {\"a\":\"x\",\"b\":[1,2]}"));
}

}  // namespace
}  // namespace vd::localapi
