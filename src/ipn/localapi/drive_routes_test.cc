// "drive/shares" and "drive/fileserver-address" over a real backend:
// permissions, the sharing capability, methods and bad input as one table
// without a share server, and the edits' answers with a fake one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drive/fs.h"
#include "ipn/localapi/localapi.h"
#include "vdtest/localapi/localapi_node.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::localapi {
namespace {

using vdtest::Reply;

// What the caller of one case may do; RunCases copies both flags to the handler.
struct Perm {
  bool read;
  bool write;
};
constexpr Perm kNone{false, false};
constexpr Perm kRead{true, false};
constexpr Perm kAll{true, true};

// Takes every list and address and serves nothing.
class NullShareServer final : public drive::FileSystemForRemote {
 public:
  platform::Error Close() override { return {}; }
  void ServeHTTPWithPerms(const drive::Permissions&, http::ResponseWriter& w, http::Request&) override {
    // Needed to complete the interface; the cases here do not send file requests through it.
    w.WriteHeader(500);
  }
  void SetFileServerAddr(const std::string&) override {}
  // The list is dropped, yet the routes still show the shares after an edit, so what they list
  // comes from the backend and not from this server.
  void SetShares(const std::vector<drive::ShareView>&) override {}
};

// Builds the smallest map the cases need: a self node with an ID and a fresh key. The
// "drive:share" capability is the one difference between a map with sharing on and one with it
// off.
std::shared_ptr<netmap::NetworkMap> SharingMap(bool sharing) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  veldcfg::Node self;
  self.ID = veldcfg::NodeID(1);
  self.Key = key::NewNode().Public();
  nm->SelfNode = platform::json::NewView(std::move(self));
  if (sharing) nm->AllCaps.Add(veldcfg::NodeCapability("drive:share"));
  return nm;
}

struct Case {
  const char* name;
  const char* method;
  const char* path;  // after "/localapi/v0/"
  Perm perm;
  std::string body;
  int status;
  // Compared as a beginning, so long messages can be cut short. An empty string is the exception
  // and means that the body must be empty.
  std::string want;  // the body's beginning
};

// Runs the cases in order against one node, so an edit made by one case is seen by those after it.
void RunCases(vdtest::LocalAPINode& n, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, as the handler would otherwise keep the flags of the case before.
    n.handler.PermitRead = c.perm.read;
    n.handler.PermitWrite = c.perm.write;
    Reply r = n.Do(c.method, std::string("/localapi/v0/") + c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.substr(0, c.want.size()), c.want);
    // An empty beginning fits any body, so the check above would pass whatever came back; this one
    // demands that nothing did.
    if (c.want.empty()) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST(DriveRoutesTest, WithoutAShareServer) {
  vdtest::TempDir dir;
  // An existing path that is not a folder, for the case where stat succeeds and the directory
  // check refuses.
  const std::string file = dir.WriteFile("f.txt", "x");
  const std::string share = R"({"name":"docs","path":")" + dir.path() + R"("})";
  vdtest::LocalAPINode n;
  // The node has no network map yet. The caller has read permission, so the 403 must come from the
  // sharing check and not from the permission check.
  RunCases(n, {
                  {"no map: sharing is off", "GET", "drive/shares", kRead, "", 403,
                   "velddrive sharing not enabled, please add the attribute \"drive:share\" to this node in your "
                   "ACLs' \"nodeAttrs\" section\n"},
              });
  n.peer->SetNodeNetMap(SharingMap(false));
  // Runs with full permissions for the same reason: the missing attribute is the one thing left to
  // refuse the request.
  RunCases(n, {{"a map without the attribute", "PUT", "drive/shares", kAll, share, 403, "velddrive sharing not"}});
  // From here on sharing is on, so the cases below get past that check and reach the permissions,
  // methods and inputs.
  n.peer->SetNodeNetMap(SharingMap(true));
  // Bad names get 400 although there is no share server, while good ones get "Velddrive not
  // enabled", so the name is checked first. The bad name "a/b" is sent with a folder that exists,
  // since a missing one would be reported before it.
  RunCases(n, {
                  {"reading needs read permission", "GET", "drive/shares", kNone, "", 403, "drive access denied\n"},
                  {"changing needs write permission", "PUT", "drive/shares", kRead, share, 403,
                   "drive access denied\n"},
                  {"renaming needs write permission", "POST", "drive/shares", kRead, R"(["a","b"])", 403,
                   "drive access denied\n"},
                  {"removing needs write permission", "DELETE", "drive/shares", kRead, "docs", 403,
                   "drive access denied\n"},
                  {"an unknown method needs write permission", "PATCH", "drive/shares", kRead, "", 403,
                   "drive access denied\n"},
                  {"the address needs write permission", "PUT", "drive/fileserver-address", kRead, "127.0.0.1:1",
                   403, "drive access denied\n"},
                  {"the empty list", "GET", "drive/shares", kRead, "", 200, "[]\n"},
                  {"a share that does not decode", "PUT", "drive/shares", kAll, "{", 400, "unexpected end of JSON input\n"},
                  {"a missing folder", "PUT", "drive/shares", kAll, R"({"name":"docs","path":"/nonexistent/x"})", 400,
                   "stat /nonexistent/x: no such file or directory"},
                  {"a file", "PUT", "drive/shares", kAll, R"({"name":"docs","path":")" + file + R"("})", 400,
                   "not a directory\n"},
                  {"a bad name", "PUT", "drive/shares", kAll, R"({"name":"a/b","path":")" + dir.path() + R"("})",
                   400, "invalid share name\n"},
                  {"no share server", "PUT", "drive/shares", kAll, share, 500, "Velddrive not enabled\n"},
                  {"rename without a server", "POST", "drive/shares", kAll, R"(["docs","new"])", 500,
                   "Velddrive not enabled\n"},
                  {"rename to a bad name", "POST", "drive/shares", kAll, R"(["docs","a*b"])", 400,
                   "invalid share name\n"},
                  {"names that do not decode", "POST", "drive/shares", kAll, R"({"a":1})", 400,
                   "json: cannot unmarshal object into value of type []string\n"},
                  {"remove without a server", "DELETE", "drive/shares", kAll, "docs", 500, "Velddrive not enabled\n"},
                  {"remove with a bad name", "DELETE", "drive/shares", kAll, "a*b", 500,
                   "Share names may only contain the letters a-z, underscore _, parentheses (), or spaces\n"},
                  {"an unknown method", "PATCH", "drive/shares", kAll, "", 405, "unsupported method\n"},
                  {"the address is only put", "GET", "drive/fileserver-address", kAll, "", 405,
                   "only PUT allowed\n"},
                  {"the address without a server", "PUT", "drive/fileserver-address", kAll, "127.0.0.1:1", 500,
                   "Velddrive not enabled\n"},
              });
}

TEST(DriveRoutesTest, WithAShareServer) {
  vdtest::TempDir dir;
  const std::string sub = dir.Path("sub");
  // The folder must exist before the first case, because storing a share checks it on disk.
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto fs = std::make_shared<NullShareServer>();
  // Having a share server in the registry is what lets the edits through; without one they end in
  // the 500 seen in the test above.
  vdtest::LocalAPINode n([&](ipnlocal::FakeNode& node) { node.sys->Set(std::shared_ptr<drive::FileSystemForRemote>(fs)); });
  n.peer->SetNodeNetMap(SharingMap(true));
  // The order matters, as the cases follow one share. " Docs " is stored as "docs" with its path
  // cleaned to the sub folder, then renamed to "files". Removing "docs" is therefore a 404,
  // removing "files" works, and the list is empty again.
  RunCases(n, {
                  {"a new share, its path cleaned", "PUT", "drive/shares", kAll,
                   R"({"name":" Docs ","path":")" + dir.path() + R"(//sub/./../sub/"})", 201, ""},
                  {"listed with read permission", "GET", "drive/shares", kRead, "", 200,
                   R"([{"name":"docs","path":")" + sub + "\"}]\n"},
                  {"rename to its own name", "POST", "drive/shares", kAll, R"(["docs","docs"])", 400,
                   "share name already used\n"},
                  {"rename of a missing share", "POST", "drive/shares", kAll, R"(["nope","x"])", 404,
                   "share not found\n"},
                  {"rename", "POST", "drive/shares", kAll, R"(["docs","files"])", 204, ""},
                  {"remove a missing share", "DELETE", "drive/shares", kAll, "docs", 404, "share not found\n"},
                  {"remove", "DELETE", "drive/shares", kAll, "files", 204, ""},
                  {"empty again", "GET", "drive/shares", kRead, "", 200, "[]\n"},
                  {"the address", "PUT", "drive/fileserver-address", kAll, "127.0.0.1:9", 201, ""},
              });
}

}  // namespace
}  // namespace vd::localapi
