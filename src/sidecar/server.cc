#include "sidecar/server.h"

namespace vd::sidecar {

Result<std::shared_ptr<NodeServer>> NewEmbeddedServer(const ServerOptions&) {
  static const Error kMissing = platform::NewError(
      "这个版本还没有内置节点服务（缺少嵌入式节点服务器、节点后端和本地 API），无法启动节点");
  return kMissing;
}

}  // namespace vd::sidecar
