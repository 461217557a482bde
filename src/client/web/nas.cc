// Login checks of NAS platforms, for a server run as the NAS's CGI program:
// QNAP's login CGI says whether the browser's NAS cookies belong to a
// logged-in administrator; Synology's authentication program names the user,
// who must be in the administrators group.
#include <grp.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "client/web/internal.h"
#include "platform/exec/exec.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace vd::web {

using platform::Sprintf;

namespace {

// Used when the server's synologyAuthProgram is empty.
constexpr std::string_view kSynologyAuthProgram = "/usr/syno/synoman/webman/modules/authenticate.cgi";

// The zero defaults refuse: an answer that lacks authPassed or isAdmin is treated as a failed
// login or as a user who is no administrator.
struct qnapAuthResponse {
  int64_t authPassed = 0;
  int64_t isAdmin = 0;
  std::string authSid;
  int64_t errorValue = 0;
};

// The text of the first element called name, and whether there is one. The
// login CGI's answer is a flat document of such elements.
std::pair<std::string_view, bool> elementText(std::string_view doc, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  size_t at = doc.find(open);
  if (at == std::string_view::npos) return {{}, false};
  at += open.size();
  size_t end = doc.find(close, at);
  if (end == std::string_view::npos) return {{}, false};
  std::string_view text = platform::strings::TrimSpace(doc.substr(at, end - at));
  constexpr std::string_view kCDataOpen = "<![CDATA[", kCDataClose = "]]>";
  // The two markers cannot overlap, so the subtraction cannot wrap: the shortest match is the 12
  // characters of an empty CDATA section, which gives an empty text. "<![CDATA[1]]>" gives "1".
  if (text.starts_with(kCDataOpen) && text.ends_with(kCDataClose)) {
    text = text.substr(kCDataOpen.size(), text.size() - kCDataOpen.size() - kCDataClose.size());
  }
  return {text, true};
}

// Looks fields up by name instead of parsing the XML; the only check on the document as a whole is
// that its first non-blank character is '<'. Fails on the first field whose text is not an
// integer.
Result<qnapAuthResponse> decodeQNAPAnswer(std::string_view doc) {
  if (platform::strings::TrimSpace(doc).empty() || !platform::strings::TrimSpace(doc).starts_with('<')) {
    return platform::NewError("qnap: answer is not an XML document");
  }
  qnapAuthResponse out;
  for (auto [name, field] : {std::pair{"authPassed", &out.authPassed}, std::pair{"isAdmin", &out.isAdmin},
                             std::pair{"errorValue", &out.errorValue}}) {
    auto [text, ok] = elementText(doc, name);
    // A missing element keeps its zero and is no error.
    if (!ok) continue;
    // The whole text must be consumed: "1x" stops before the x and is refused, and an empty
    // element fails as well, so neither can pass as a number.
    auto res = std::from_chars(text.data(), text.data() + text.size(), *field);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      return platform::NewError(Sprintf("qnap: %s: invalid integer %q", name, text));
    }
  }
  out.authSid = std::string(elementText(doc, "authSid").first);
  return out;
}

// Returns one transport for the whole process, built on the first call and never deleted. Because
// it skips certificate checks, use it only for URLs from qnapAuthnURL, whose host is always
// localhost.
platform::http::Transport& qnapTransport() {
  // The NAS's own service runs with its own certificate.
  static platform::http::Transport* t = [] {
    auto* tr = new platform::http::Transport();
    tr->tls_config.insecure_skip_verify = true;
    return tr;
  }();
  return *t;
}

// Looks only at the member list of the group's entry. An unknown group is an error, while a known
// group without the user gives false.
Result<bool> systemIsMemberOfGroup(std::string_view group, std::string_view user) {
  struct group g {};
  struct group* found = nullptr;
  // The strings and the member list that g points to are stored in buf, so buf must stay alive and
  // unchanged until the loop over gr_mem is done.
  std::vector<char> buf(16 << 10);
  std::string name(group);
  for (;;) {
    // getgrnam_r returns its error number instead of setting errno. ERANGE means that the entry
    // did not fit: the buffer doubles from 16 KiB, and the last try is made with 4 MiB. A group
    // that does not exist gives 0 with found left null.
    int rc = getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1 << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return platform::NewError(Sprintf("group: lookup of %s: %s", name, platform::ErrnoText(rc)));
    break;
  }
  if (!found) return platform::NewError(Sprintf("group: unknown group %s", name));
  for (char** m = g.gr_mem; m && *m; m++) {
    if (user == *m) return true;
  }
  return false;
}

}  // namespace

// Builds the login check's URL from the scheme and port of request_url and the encoded pairs in q.
// A URL that does not parse or has no scheme is logged, not refused: the check then goes to plain
// http on the default port.
std::string qnapAuthnURL(std::string_view request_url, const std::vector<std::pair<std::string, std::string>>& q,
                         const std::function<void(const std::string&)>& logf) {
  http::Values v;
  for (const auto& [k, val] : q) v.Add(k, val);
  std::string scheme = "http";
  std::string port;
  auto u = http::ParseURL(request_url);
  if (!u || u->scheme.empty()) {
    // A bare path parses well but has no scheme, so the line then ends in <nil> instead of an
    // error.
    logf(Sprintf("Cannot parse QNAP login URL %v", u ? Error() : u.error()));
  } else {
    scheme = u->scheme;
    port = u->Port();
  }
  // The check always goes to this machine: the request's host is the
  // browser's to choose, and the NAS cookies must not be sent elsewhere.
  std::string host = port.empty() ? "localhost" : "localhost:" + port;
  return scheme + "://" + host + "/cgi-bin/authLogin.cgi?" + v.Encode();
}

// Passes only with {true, no error}; every refusal here carries an Error with the reason. A failed
// round trip or an unreadable answer refuses too.
std::pair<bool, Error> Server::Impl::authorizeQNAP(http::Request& r) {
  auto [user, has_user] = requestCookie(r, "NAS_USER");
  if (!has_user) return {false, platform::NewError("http: named cookie not present")};
  std::vector<std::pair<std::string, std::string>> q;
  // qtoken wins over NAS_SID when both cookies are there. The user name is sent only with qtoken,
  // yet NAS_USER is required for either.
  if (auto [token, ok] = requestCookie(r, "qtoken"); ok) {
    q = {{"qtoken", token}, {"user", user}};
  } else if (auto [sid, ok2] = requestCookie(r, "NAS_SID"); ok2) {
    q = {{"sid", sid}};
  } else {
    return {false, platform::NewError("not authenticated by any mechanism")};
  }
  std::string url = qnapAuthnURL(r.url.String(), q, [](const std::string& line) { platform::log::Printf("%s", line); });

  auto req = http::NewRequest("GET", url);
  if (!req) return {false, req.error()};
  // A round trip given in the server's options replaces the real client, so the check can run
  // without a NAS.
  Result<http::Response> res =
      qnapRoundTrip ? qnapRoundTrip(r.ctx, *req) : platform::http::Client(&qnapTransport()).Do(r.ctx, *req);
  if (!res) return {false, res.error()};
  auto body = http::ReadAll(*res->body);
  (void)res->body->Close();
  if (!body) return {false, body.error()};
  auto answer = decodeQNAPAnswer(*body);
  if (!answer) return {false, answer.error()};
  if (answer->authPassed == 0) return {false, platform::NewError("not authenticated")};
  if (answer->isAdmin == 0) return {false, platform::NewError("user is not an admin")};
  return {true, {}};
}

// Looks in the header, then the query, then a POST form, so the body is read only when the first
// two hold no token. It tells only that a token is present; its value is not checked here.
bool hasSynoToken(http::Request& r) {
  if (!r.header.Get("X-Syno-Token").empty()) return true;
  if (!r.url.Query().Get("SynoToken").empty()) return true;
  if (r.method != "POST" || !r.body) return false;
  // A form body: read it, and leave it for whoever reads the request next.
  auto text = http::ReadAll(*r.body, 10 << 20);
  (void)r.body->Close();
  // The failed read has used up part of the body, so later readers get an empty one instead of a
  // broken rest.
  if (!text) {
    r.body = http::NoBody();
    return false;
  }
  // Put back before the content type is looked at, so that a JSON body also reaches its handler
  // whole.
  r.body = http::StringBody(*text);
  if (r.header.Get("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos) return false;
  auto form = http::ParseQuery(*text);
  return form && !form->Get("SynoToken").empty();
}

// Runs the authentication program and takes its trimmed output as the user name, then asks for
// membership in administrators.
std::pair<bool, Error> Server::Impl::authorizeSynology(http::Request& r) {
  // The one refusal without an Error: it means that the browser has yet to fetch a token, not that
  // the login failed.
  if (!hasSynoToken(r)) return {false, {}};
  platform::exec::Command c;
  c.Path = synologyAuthProgram.empty() ? std::string(kSynologyAuthProgram) : synologyAuthProgram;
  c.Args = {c.Path};
  auto out = platform::exec::Run(r.ctx, c);
  if (!out) return {false, platform::NewError(Sprintf("auth: %v: %s", out.error(), ""))};
  // The program ran but exited with a failure; its output goes into the message, trailing newline
  // included.
  if (!out->Success()) return {false, platform::NewError(Sprintf("auth: %v: %s", out->StatusError(), out->Combined))};
  std::string user(platform::strings::TrimSpace(out->Combined));
  auto member =
      isMemberOfGroup ? isMemberOfGroup("administrators", user) : systemIsMemberOfGroup("administrators", user);
  if (!member) return {false, member.error()};
  if (!*member) return {false, platform::NewError("not a member of administrators group")};
  return {true, {}};
}

}  // namespace vd::web
