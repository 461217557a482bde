// The two file-system components of folder sharing, as the node backend
// sees them. Neither is part of this system: the registry slots that would
// hold them (DriveForRemote, DriveForLocal) stay empty, and the backend
// answers that folder sharing is not available. These interfaces fix what
// the backend hands them when a component is installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "drive/drive.h"
#include "platform/error/error.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/net/addr_port.h"
#include "platform/net/conn.h"

namespace vd::drive {

// Serves this node's shares to peers, under the permissions the caller's
// grants give. Thread-safe.
class FileSystemForRemote {
 public:
  virtual ~FileSystemForRemote() = default;
  virtual platform::Error Close() = 0;
  // Serves one request whose path no longer carries the peer API's folder
  // prefix.
  virtual void ServeHTTPWithPerms(const Permissions& perms, platform::http::ResponseWriter& w,
                                  platform::http::Request& r) = 0;
  // The address of the local file server process that reads the folders.
  virtual void SetFileServerAddr(const std::string& addr) = 0;
  // The current share list, sorted by name.
  virtual void SetShares(const std::vector<ShareView>& shares) = 0;
};

// Presents peers' shares to this machine through connections to the
// service address. Thread-safe.
class FileSystemForLocal {
 public:
  virtual ~FileSystemForLocal() = default;
  virtual platform::Error Close() = 0;
  // Takes one connection over.
  virtual void HandleConn(std::unique_ptr<platform::net::Conn> c, const platform::net::AddrPort& remote) = 0;
};

}  // namespace vd::drive
