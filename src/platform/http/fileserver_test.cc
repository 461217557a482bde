// The static file server over a real directory confined by a root, and the
// redirect and prefix handlers.
#include "platform/http/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/root.h"
#include "platform/http/message.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::platform::http {
namespace {

// The target goes into the request line unchanged, so escapes such as "%2e%2e" are handled by the
// parser as in a real request.
Request Req(std::string_view method, std::string_view target) {
  auto r = ReadRequest(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  if (!r.ok()) ADD_FAILURE() << target << ": " << r.error().Message();
  return std::move(*r);
}

// dir/
//   www/ a.txt  <b>&.txt  sub/c.txt  withindex/index.html  out -> ../secret.txt  fifo
//   secret.txt
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come first in the list, because mkdir does not create missing ones.
    for (const char* d : {"www", "www/sub", "www/withindex"}) ASSERT_EQ(::mkdir(dir_.Path(d).c_str(), 0755), 0);
    dir_.WriteFile("www/a.txt", "alpha");
    dir_.WriteFile("www/<b>&.txt", "odd");
    dir_.WriteFile("www/sub/c.txt", "gamma");
    dir_.WriteFile("www/withindex/index.html", "<p>index</p>");
    dir_.WriteFile("secret.txt", "secret");
    // A link's target is resolved from the directory holding the link, so this one leaves www and
    // reaches the existing secret.txt. A 404 for "/out" therefore comes from the confinement, not
    // from a dangling link.
    ASSERT_EQ(::symlink("../secret.txt", dir_.Path("www/out").c_str()), 0);
    // A blocking open of a FIFO for reading waits for a writer, and there is none here, so the
    // "/fifo" row would hang if the server opened it that way.
    ASSERT_EQ(::mkfifo(dir_.Path("www/fifo").c_str(), 0644), 0);
    auto root = fs::Root::Open(dir_.Path("www"));
    ASSERT_TRUE(root.ok());
    handler_ = FileServer(std::make_shared<fs::ConfinedFS>(std::move(*root)));
  }

  // Declared before handler_ and so destroyed after it: the directory outlives the handler that
  // holds the file system.
  vdtest::TempDir dir_;
  Handler handler_;
};

TEST_F(FileServerTest, Table) {
  struct Case {
    std::string method = "GET";
    std::string target{};
    int want_code = 0;
    std::string want_body{};      // exact, unless empty and want_contains is set
    std::string want_location{};  // for redirects
    std::string want_type{};
    std::vector<std::string> want_contains{};
  };
  // "/sub/../../secret.txt" cleans to "/secret.txt", a name www lacks, so the file above the root
  // is not reached. The listing still shows "out", although asking for it gives 404.
  const std::vector<Case> cases = {
      {.target = "/a.txt", .want_code = 200, .want_body = "alpha", .want_type = "text/plain; charset=utf-8"},
      {.target = "/sub/c.txt", .want_code = 200, .want_body = "gamma"},
      {.target = "/sub/../a.txt", .want_code = 200, .want_body = "alpha"},
      {.target = "/sub", .want_code = 301, .want_location = "sub/"},
      {.target = "/sub?x=1", .want_code = 301, .want_location = "sub/?x=1"},
      {.target = "/a.txt/", .want_code = 301, .want_location = "../a.txt"},
      {.target = "/withindex/", .want_code = 200, .want_body = "<p>index</p>", .want_type = "text/html; charset=utf-8"},
      {.target = "/withindex/index.html", .want_code = 301, .want_location = "./"},
      {.target = "/../secret.txt", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/sub/../../secret.txt", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/%2e%2e/secret.txt", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/out", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/fifo", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/missing", .want_code = 404, .want_body = "404 page not found\n"},
      {.target = "/",
       .want_code = 200,
       .want_type = "text/html; charset=utf-8",
       .want_contains = {"<a href=\"%3Cb%3E&amp;.txt\">&lt;b&gt;&amp;.txt</a>\n", "<a href=\"a.txt\">a.txt</a>\n",
                         "<a href=\"sub/\">sub/</a>\n", "<a href=\"out\">out</a>\n"}},
      {.method = "HEAD", .target = "/", .want_code = 200, .want_type = "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = Req(c.method, c.target);
    ResponseRecorder w;
    handler_(w, r);
    EXPECT_EQ(w.Code(), c.want_code);
    // Listing rows check fragments only. The others compare exactly, so the redirect and HEAD
    // rows, with no want_body, require an empty body.
    if (c.want_contains.empty()) {
      EXPECT_EQ(w.Body(), c.want_body);
    }
    for (const std::string& part : c.want_contains) EXPECT_NE(w.Body().find(part), std::string::npos) << w.Body();
    EXPECT_EQ(w.Headers().Get("Location"), c.want_location);
    if (!c.want_type.empty()) {
      EXPECT_EQ(w.Headers().Get("Content-Type"), c.want_type);
    }
  }
}

// A file system whose every open fails with one errno.
class FailingFS final : public fs::FileSystem {
 public:
  explicit FailingFS(int err) : err_(err) {}
  Result<std::unique_ptr<fs::File>> Open(std::string_view name) override {
    return fs::NewPathError("open", std::string(name), err_);
  }

 private:
  int err_;
};

// Calls ServeFiles directly with a file system that only fails, which reaches errors that are hard
// to cause on a real directory.
TEST(FileServerErrorsTest, OpenFailuresMapToStatus) {
  struct Case {
    int err = 0;
    int want_code = 0;
  };
  // ENOTDIR arises when a path goes through a file as if it were a directory, so it counts as not
  // found. EIO covers the fallback to 500.
  for (const Case& c : std::vector<Case>{{ENOENT, 404}, {ENOTDIR, 404}, {EACCES, 403}, {EPERM, 403}, {EIO, 500}}) {
    FailingFS fsys(c.err);
    Request r = Req("GET", "/x");
    ResponseRecorder w;
    ServeFiles(w, r, fsys);
    EXPECT_EQ(w.Code(), c.want_code) << ErrnoText(c.err);
  }
}

TEST(RedirectTest, RelativeTargetsResolveAgainstTheRequest) {
  struct Case {
    std::string method{}, path{}, target{};
    int code = 0;
    std::string want_location{};
    bool want_body = false;
  };
  // "../b/" from "/x/a" joins to "/x/../b/", which cleans to "/b" and gets its slash back. The
  // POST and HEAD rows expect the same Location handling but no body.
  const std::vector<Case> cases = {
      {"GET", "/x/a", "b", 302, "/x/b", true},
      {"GET", "/x/a", "../b/", 301, "/b/", true},
      {"GET", "/x/", "c?q=1", 307, "/x/c?q=1", true},
      {"GET", "/x/a", "/abs", 302, "/abs", true},
      {"POST", "/x/a", "https://other.example/p", 308, "https://other.example/p", false},
      {"HEAD", "/", "next", 302, "/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.target);
    Request r = Req(c.method, c.path);
    ResponseRecorder w;
    Redirect(w, r, c.target, c.code);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Headers().Get("Location"), c.want_location);
    // Only the presence of a body is checked, not its text.
    EXPECT_EQ(!w.Body().empty(), c.want_body) << w.Body();
  }
}

TEST(StripPrefixTest, StripsAndRestores) {
  struct Case {
    std::string target{}, prefix{};
    int want_code = 0;
    std::string want_path{};
  };
  // Stripping the whole path leaves it empty, not "/". The prefix must stand at the front, so
  // "/other/static" is refused.
  const std::vector<Case> cases = {
      {"/static/a/b", "/static", 200, "/a/b"},
      {"/static", "/static", 200, ""},
      {"/stat", "/static", 404, ""},
      {"/other/static", "/static", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = Req("GET", c.target);
    ResponseRecorder w;
    // The "/static" row expects an empty path, so starting from an empty string would let it pass
    // even if the handler never ran.
    std::string seen = "(not called)";
    StripPrefixAndServe(w, r, c.prefix, [&](ResponseWriter& w2, Request& r2) {
      seen = r2.url.path;
      w2.WriteHeader(200);
    });
    EXPECT_EQ(w.Code(), c.want_code);
    if (c.want_code == 200) {
      EXPECT_EQ(seen, c.want_path);
    }
    // Holds for the 404 rows as well, where the path must not have been touched at all.
    EXPECT_EQ(r.url.path, c.target);
  }
}

}  // namespace
}  // namespace vd::platform::http
