// "drive/fileserver-address" and "drive/shares": the share server's address
// and the node's folder shares. Reading the list needs read permission;
// everything else changes the node and needs write permission.

#include <sys/stat.h>

#include <cerrno>

#include "drive/drive.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/routes.h"
#include "platform/fs/fs.h"
#include "platform/fs/root.h"
#include "platform/http/body.h"
#include "platform/json/json.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;

// 10 << 20 is 10,485,760 bytes, or 10 MiB. It is the limit handed to every body read in these
// routes.
constexpr size_t kMaxDriveBody = 10 << 20;
constexpr int kStatusCreated = 201;
constexpr std::string_view kDriveDenied = "drive access denied";

// The permission is checked before the method, so a GET without write permission gets 403 and not
// 405. The body is the address as plain text, not JSON, and goes to the backend unchanged.
void serveDriveServerAddr(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitWrite) return Error(w, kDriveDenied, http::StatusForbidden);
  if (r.method != "PUT") return Error(w, "only PUT allowed", http::StatusMethodNotAllowed);
  platform::Result<std::string> addr = http::ReadAll(*r.body, kMaxDriveBody);
  if (!addr) return Error(w, addr.error().Message(), http::StatusBadRequest);
  if (platform::Error err = h.b->DriveSetServerAddr(*addr)) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(kStatusCreated);
}

// The folder a share names must exist and be a directory.
platform::Error checkShareFolder(const std::string& path) {
  // The keyword struct is needed, because the function stat has the same name and hides the type.
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted. errno is read at once,
  // before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return platform::fs::NewPathError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return platform::NewError("not a directory");
  return {};
}

// Reads, decodes, cleans the path, checks the folder and then stores the share. A failure in the
// steps before storing is a 400, and the folder is looked at before the backend judges the name,
// so a bad folder is reported first.
void putShare(Handler& h, http::ResponseWriter& w, http::Request& r) {
  platform::Result<std::string> body = http::ReadAll(*r.body, kMaxDriveBody);
  if (!body) return Error(w, body.error().Message(), http::StatusBadRequest);
  drive::Share share;
  if (platform::Error err = json::Unmarshal(*body, share)) return Error(w, err.Message(), http::StatusBadRequest);
  // Cleaning comes before the check, so that the folder checked is the one stored:
  // "/a//sub/./../sub/" becomes "/a/sub". With symbolic links the two spellings can lead to
  // different folders.
  share.Path = platform::fs::CleanPath(share.Path);
  if (platform::Error err = checkShareFolder(share.Path)) return Error(w, err.Message(), http::StatusBadRequest);
  if (platform::Error err = h.b->DriveSetShare(share)) {
    // A bad name is the caller's mistake and becomes 400; other failures of the backend, such as a
    // node with no share server, stay 500.
    if (platform::Is(err, drive::ErrInvalidShareName)) {
      return Error(w, "invalid share name", http::StatusBadRequest);
    }
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(kStatusCreated);
}

void renameShare(Handler& h, http::ResponseWriter& w, http::Request& r) {
  platform::Result<std::string> body = http::ReadAll(*r.body, kMaxDriveBody);
  if (!body) return Error(w, body.error().Message(), http::StatusBadRequest);
  // [old name, new name]; a missing member reads as empty.
  std::vector<std::string> names;
  if (platform::Error err = json::Unmarshal(*body, names)) return Error(w, err.Message(), http::StatusBadRequest);
  // Makes the two index reads below valid for any length: ["a"] becomes "a" and an empty name, and
  // in ["a","b","c"] the third is dropped. The backend then judges the names.
  names.resize(2);
  if (platform::Error err = h.b->DriveRenameShare(names[0], names[1])) {
    // Errors are told apart by kind, not by text: an unknown old name is 404, a taken new name or
    // a malformed one is 400, and the rest are 500.
    if (platform::Is(err, platform::fs::ErrNotExist)) return Error(w, "share not found", http::StatusNotFound);
    if (platform::Is(err, platform::fs::ErrExist)) {
      return Error(w, "share name already used", http::StatusBadRequest);
    }
    if (platform::Is(err, drive::ErrInvalidShareName)) {
      return Error(w, "invalid share name", http::StatusBadRequest);
    }
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusNoContent);
}

// The body is the bare name, not JSON, and is passed on without trimming, so a trailing newline
// would be part of it.
void removeShare(Handler& h, http::ResponseWriter& w, http::Request& r) {
  platform::Result<std::string> name = http::ReadAll(*r.body, kMaxDriveBody);
  if (!name) return Error(w, name.error().Message(), http::StatusBadRequest);
  if (platform::Error err = h.b->DriveRemoveShare(*name)) {
    if (platform::Is(err, platform::fs::ErrNotExist)) return Error(w, "share not found", http::StatusNotFound);
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusNoContent);
}

void serveShares(Handler& h, http::ResponseWriter& w, http::Request& r) {
  // GET needs read permission and is not satisfied by write permission alone. Any other method
  // needs write permission, even one that is not supported, so PATCH without it gets 403 and with
  // it 405.
  if (!(r.method == "GET" ? h.PermitRead : h.PermitWrite)) return Error(w, kDriveDenied, http::StatusForbidden);
  // Comes after the permission check, so a caller without access is not told whether sharing is
  // on, and before the dispatch, so that it covers reading as well as edits.
  if (!h.b->DriveSharingEnabled()) {
    return Error(w,
                 R"(velddrive sharing not enabled, please add the attribute "drive:share" to this node in your )"
                 R"(ACLs' "nodeAttrs" section)",
                 http::StatusForbidden);
  }
  // The three editing methods return here. What is left is either GET, which falls through to the
  // list, or a method that is not supported.
  if (r.method == "PUT") return putShare(h, w, r);
  if (r.method == "POST") return renameShare(h, w, r);
  if (r.method == "DELETE") return removeShare(h, w, r);
  if (r.method != "GET") return Error(w, "unsupported method", http::StatusMethodNotAllowed);
  // An empty list is written [], never null.
  WriteJSON(w, json::List<drive::ShareView>(h.b->DriveGetShares()));
}

}  // namespace

// Routes are registered by path alone; the handlers sort out the methods, which is how
// "drive/shares" serves four of them.
void registerDriveRoutes() {
  addRoute("drive/fileserver-address", serveDriveServerAddr);
  addRoute("drive/shares", serveShares);
}

}  // namespace vd::localapi
