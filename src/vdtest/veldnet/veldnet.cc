/*
 * Runs a small network of real child processes (a relay, a control server and sidecars) and talks
 * to the sidecars over HTTP on loopback. The programs report their ports and keys in their output,
 * and regular expressions pick those out once Process has collected it. Order matters: the relay's
 * output fills derp_map_, which goes on the control server's command line, and that server's
 * output fills control_url_, which goes into each sidecar's environment. The restarts pass the
 * recorded ports, address and key back in, so that programs still running find everything where it
 * was.
 */
#include "vdtest/veldnet/veldnet.h"

#include <signal.h>

#include <filesystem>
#include <set>

#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/veldnet/poll.h"

namespace vd::vdtest {

using platform::Errorf;
using platform::Result;
using platform::Second;

namespace {

// How long a program may take to print its start line.
constexpr Duration kStartTimeout = 30 * Second;

// The view shares b's memory: Exchange appends it to a string before the next Read overwrites the
// buffer.
std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The body of a chunked reply, or nullopt when it is cut or malformed.
std::optional<std::string> Unchunk(std::string_view rest) {
  // For "5\r\nhello\r\n0\r\n\r\n": nl is 1 and n is 5, five bytes are taken from offset 3, and
  // 1+2+5+2 = 10 bytes are dropped. The next size is 0, which ends the body.
  std::string out;
  for (;;) {
    const size_t nl = rest.find("\r\n");
    if (nl == std::string_view::npos) return std::nullopt;
    size_t n = 0;
    for (char c : rest.substr(0, nl)) {
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
      // The size ends at the first character that is no hex digit, so a chunk extension is
      // skipped: "1a;x=y" gives 26.
      if (d < 0) break;
      n = n * 16 + static_cast<size_t>(d);
    }
    if (n == 0) return out;
    // Both the data and the line end after it must have arrived, else remove_prefix below would
    // run past the end of the view.
    if (rest.size() < nl + 2 + n + 2) return std::nullopt;
    out.append(rest.substr(nl + 2, n));
    rest.remove_prefix(nl + 2 + n + 2);
  }
}

}  // namespace

// A missing key reads as an empty string, so lookups such as FindPeer's need no check of their
// own.
std::string Str(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m ? m->AsString() : std::string();
}

bool Flag(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m && m->AsBool();
}

std::string LoginBody(std::string_view auth_key, std::string_view hostname) {
  Value::Object o;
  if (!auth_key.empty()) o["auth_key"] = Value(auth_key);
  o["hostname"] = Value(hostname);
  return platform::json::Marshal(Value(std::move(o)));
}

// Makes one connection per request. "Connection: close" asks the server to hang up after its
// reply, and that is what ends the read loop, as Content-Length is not looked at. The timeout
// starts once the dial has succeeded and covers writing and reading together.
Result<HTTPReply> Exchange(int port, std::string_view method, std::string_view path, std::string_view body,
                           Duration timeout) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto conn = platform::net::Dial(platform::Background(), "tcp", addr);
  if (!conn.ok()) return conn.error();
  const std::string req = platform::Sprintf(
      "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: %d\r\n\r\n%s",
      method, path, port, body.size(), body);
  if (platform::Error err = (*conn)->SetDeadline(platform::Time::Now().Add(timeout))) return err;
  if (platform::Error err = (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err) {
    return err;
  }
  std::string all;
  uint8_t buf[4096];
  platform::Error read_err;
  for (;;) {
    auto res = (*conn)->Read(buf);
    // Bytes can come along with the error that ends the stream, so they are kept before res.err is
    // looked at.
    all.append(AsText(std::span(buf, res.n)));
    if (res.err) {
      read_err = res.err;
      break;
    }
  }
  (void)(*conn)->Close();  // everything has been read
  const size_t end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9, so the substr below
  // stays in range.
  if (end == std::string::npos || all.size() < 12) {
    return Errorf("%s %s: no answer (%v): %q", method, path, read_err, all);
  }
  HTTPReply r;
  r.status = std::atoi(all.substr(9, 3).c_str());
  const std::string head = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::optional<std::string> b = Unchunk(r.body);
    if (!b) return Errorf("%s %s: a cut chunked answer: %q", method, path, r.body);
    r.body = std::move(*b);
  }
  return r;
}

// A wrapper's words come first in argv, so the wrapper is what gets started and the sidecar
// becomes its argument. When the start line doesn't come, the error takes the collected stderr
// before s goes, and its process with it.
Result<std::unique_ptr<Sidecar>> Sidecar::Start(const Options& opts, std::vector<std::string> env) {
  std::unique_ptr<Sidecar> s(new Sidecar());
  s->name_ = opts.name;
  s->dir_ = opts.dir;
  Process::Options po;
  po.argv = opts.wrapper;
  po.argv.push_back(opts.program);
  po.argv.insert(po.argv.end(), {"-port", "0", "-dir", s->dir_});
  po.argv.insert(po.argv.end(), opts.args.begin(), opts.args.end());
  po.env = std::move(env);
  po.env.insert(po.env.end(), opts.env.begin(), opts.env.end());
  auto p = Process::Start(std::move(po));
  if (!p.ok()) return p.error();
  s->proc_ = std::move(*p);
  // The comma after the digits is part of the match on purpose: output arrives in pieces, and
  // without it a read that stops inside "43210" could yield port 432.
  static const std::regex listening("监听 127\\.0\\.0\\.1:([0-9]+)，");
  std::optional<std::string> port = s->proc_->WaitForError(listening, kStartTimeout);
  if (!port) return Errorf("sidecar %s did not start: %s", s->name_, s->proc_->Err());
  s->port_ = std::atoi(port->c_str());
  return s;
}

Result<Value> Sidecar::Call(std::string_view path, std::string_view body, Duration timeout) {
  auto r = Exchange(port_, "POST", path, body, timeout);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Errorf("%s of %s: HTTP %d: %s", path, name_, r->status, r->body);
  auto v = platform::json::Parse(r->body);
  if (!v.ok()) return Errorf("%s of %s: %v: %q", path, name_, v.error(), r->body);
  return *v;
}

// Any failure gives a default Value instead of an error, so a poller just sees a status that
// doesn't match yet.
Value Sidecar::Status() {
  auto r = Exchange(port_, "GET", "/status", "", 15 * Second);
  if (!r.ok() || r->status != 200) return Value();
  auto v = platform::json::Parse(r->body);
  return v.ok() ? *v : Value();
}

// pred must cope with the default Value of a failed fetch. last gets the status of the final check
// on success and on time-out alike, for the test's message. The time-out is looked at between
// checks only, so a slow Status call can make the wait longer.
bool Sidecar::WaitForStatus(const std::function<bool(const Value&)>& pred, Duration timeout, Value* last) {
  Value st;
  const bool ok = Poll(
      [&] {
        st = Status();
        return pred(st);
      },
      timeout, std::chrono::milliseconds(20));
  if (last) *last = st;
  return ok;
}

bool IsRunning(const Value& status) { return Str(status, "backend_state") == "Running"; }

// The result points into the status, which must outlive it: keep the status in a variable instead
// of passing a temporary.
const Value* FindPeer(const Value& status, std::string_view name) {
  const Value* peers = status.Find("peers");
  if (!peers) return nullptr;
  for (const Value& p : peers->AsArray()) {
    if (Str(p, "Name") == name) return &p;
  }
  return nullptr;
}

Veldnet::Veldnet(Programs programs, std::string dir, int idle_peers)
    : programs_(std::move(programs)), dir_(std::move(dir)), idle_peers_(idle_peers) {}

Veldnet::~Veldnet() {
  // Either pointer is null when its start failed or never happened. Nothing waits here: Process's
  // destructor kills whatever is still running.
  for (auto* p : {control_.get(), relay_.get()}) {
    if (p) p->Signal(SIGTERM);
  }
}

platform::Error Veldnet::StartRelay(const std::vector<std::string>& args) {
  Process::Options po;
  po.argv = {programs_.relay, "-insecure"};
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  auto p = Process::Start(std::move(po));
  if (!p.ok()) return p.error();
  relay_ = std::move(*p);
  static const std::regex ports("http-port=([0-9]+) https-port=([0-9]+) stun-port=([0-9]+)\n");
  // The newline at the end makes sure that the whole map has arrived. The ports are searched for
  // just once, after this match, so the relay has to print them before the map.
  static const std::regex map("\nderpmap=(.*)\n");
  auto line = relay_->WaitForOutput(map, kStartTimeout);
  if (!line) return Errorf("the relay did not start: %s", relay_->Err());
  derp_map_ = *line;
  std::smatch m;
  const std::string out = relay_->Out();
  if (!std::regex_search(out, m, ports)) return Errorf("no ports in the relay's output: %q", out);
  relay_http_port_ = m[1];
  relay_https_port_ = m[2];
  relay_stun_port_ = m[3];
  return {};
}

platform::Error Veldnet::StartControl(const std::string& addr) {
  Process::Options po;
  po.argv = {programs_.control, "-addr",  addr, "-derpmap", without_relays_ ? "{\"Regions\":{}}" : derp_map_,
             "-exit-node",      exit_name_, "-state", dir_ + "/control.state"};
  if (idle_peers_ > 0) po.argv.insert(po.argv.end(), {"-peers", std::to_string(idle_peers_)});
  if (ipv6_) po.argv.push_back("-ipv6");
  if (!resolvers_.empty()) {
    po.argv.push_back("-resolvers");
    std::string list;
    for (const std::string& r : resolvers_) list += (list.empty() ? "" : ",") + r;
    po.argv.push_back(list);
  }
  if (!dns_routes_.empty()) {
    po.argv.push_back("-dns-routes");
    std::string list;
    for (const std::string& r : dns_routes_) list += (list.empty() ? "" : ",") + r;
    po.argv.push_back(list);
  }
  // Empty on a first start unless a key was set beforehand; afterwards it holds the key the server
  // printed, so a restart passes the same one.
  if (!auth_key_.empty()) po.argv.insert(po.argv.end(), {"-authkey", auth_key_});
  auto p = Process::Start(std::move(po));
  if (!p.ok()) return p.error();
  control_ = std::move(*p);
  static const std::regex line("url=(\\S+) key=\\S+ authkey=(\\S+) exit-node=[^,]+,(\\S+)\n");
  // Any complete line ends the wait, so unexpected output fails at once with its text instead of
  // after the full time-out.
  if (!control_->WaitForOutput(std::regex("\n"), kStartTimeout)) {
    return Errorf("the control server did not start: %s", control_->Err());
  }
  std::smatch m;
  const std::string out = control_->Out();
  if (!std::regex_search(out, m, line)) return Errorf("unexpected control server output: %q", out);
  control_url_ = m[1];
  auth_key_ = m[2];
  exit_ip_ = m[3];
  return {};
}

platform::Error Veldnet::Start() {
  if (platform::Error err = StartRelay({})) return err;
  return StartControl("127.0.0.1:0");
}

// The server must end by itself with status 0: death by SIGTERM would give 128 + 15 = 143, and a
// time-out -1. It has to return at the same address, as running sidecars got the URL in their
// environment at their start.
platform::Error Veldnet::RestartControl(bool new_key) {
  control_->Signal(SIGTERM);
  if (int st = control_->Wait(); st != 0) return Errorf("the control server ended with %d: %s", st, control_->Err());
  if (new_key) {
    std::error_code ec;
    // A state file that doesn't exist is no error here: remove leaves ec clear for it.
    std::filesystem::remove(dir_ + "/control.state", ec);
    if (ec) return Errorf("removing the control server's state: %s", ec.message());
  }
  const std::string addr = control_url_.substr(control_url_.find("://") + 3);
  const std::string old_url = control_url_;
  if (platform::Error err = StartControl(addr)) return err;
  if (control_url_ != old_url) return Errorf("the control server came back at %s, not %s", control_url_, old_url);
  return {};
}

// The control server keeps running with the old map from its command line, so the new relay must
// take the same ports and print an identical map. Waiting for the old one's end first frees those
// ports.
platform::Error Veldnet::RestartRelay() {
  relay_->Signal(SIGTERM);
  if (int st = relay_->Wait(); st != 0) return Errorf("the relay ended with %d: %s", st, relay_->Err());
  const std::string old_map = derp_map_;
  if (platform::Error err = StartRelay(
          {"-http-port", relay_http_port_, "-https-port", relay_https_port_, "-stun-port", relay_stun_port_})) {
    return err;
  }
  if (derp_map_ != old_map) return Errorf("the relay came back with another map: %s", derp_map_);
  return {};
}

// Needs a started control server for its URL. Without a dir of its own, a sidecar started again
// under the same name gets the same directory back.
Result<std::unique_ptr<Sidecar>> Veldnet::StartSidecar(Sidecar::Options opts) {
  if (opts.program.empty()) opts.program = programs_.sidecar;
  if (opts.dir.empty()) {
    opts.dir = dir_ + "/" + opts.name;
    std::error_code ec;
    std::filesystem::create_directories(opts.dir, ec);
    if (ec) return Errorf("%s: %s", opts.dir, ec.message());
  }
  // The relay's STUN port is on loopback, which a UDP socket pinned to the
  // default-route interface cannot reach: the sidecars leave their sockets
  // unbound, so their probes get the relay's answers. They run on this
  // host's loopback, so their port mappers would ask the host's own
  // gateway: they have none. Their log uploads are switched off: a test
  // never sends its nodes' logs to the real log service.
  return Sidecar::Start(opts, {"VD_CONTROL_URL=" + control_url_, "VD_NO_BIND_TO_INTERFACE=true",
                               "VD_DISABLE_PORTMAPPER=true", "VD_NO_LOGS_NO_SUPPORT=true"});
}

// Reads all the output of the current relay process, so clients that have since left are still
// listed, and a RestartRelay starts the list afresh. The set drops repeats and sorts the names.
std::vector<std::string> Veldnet::RelayClients() {
  static const std::regex client("client (\\S+)\n");
  std::set<std::string> seen;
  const std::string out = relay_->Out();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), client); it != std::sregex_iterator(); ++it) {
    seen.insert((*it)[1]);
  }
  return {seen.begin(), seen.end()};
}

}  // namespace vd::vdtest
