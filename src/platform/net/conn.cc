#include "platform/net/conn.h"

namespace vd::platform::net {

Error Conn::CloseWrite() {
  return NewOpError("close", LocalAddr().Network(), LocalAddr(), RemoteAddr(),
                    NewError("half-close not supported by this transport"));
}

Error Conn::SetDeadline(Time t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

Error PacketConn::SetDeadline(Time t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

}  // namespace vd::platform::net
