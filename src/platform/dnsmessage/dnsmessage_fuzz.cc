// DNS messages from arbitrary bytes: parsing never crashes, and whatever
// parses packs again (with and without compression) into bytes that parse
// to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/dnsmessage/dnsmessage.h"
#include "platform/dnsmessage/parser.h"

using namespace vd::platform;
using namespace vd::platform::dnsmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  // The streaming reader on its own: header and first question, as the
  // resolver reads a query.
  Parser p;
  if (p.Start(in).ok()) (void)p.NextQuestion();
  Result<Message> m = Parse(in);
  if (!m.ok()) return 0;
  for (bool compress : {false, true}) {
    Result<std::vector<uint8_t>> wire = m->Pack(compress);
    // Every parsed name packs (a wire label that its text form could not
    // carry is refused when read).
    if (!wire.ok()) {
      // Pointers can make a message grow past 65535 bytes when written out.
      if (Is(wire.error(), ErrMessageTooLong)) continue;
      Fatal("a parsed message does not pack: " + wire.error().Message());
    }
    Result<Message> again = Parse(*wire);
    if (!again.ok()) Fatal("a packed message does not parse: " + again.error().Message());
    if (!(*again == *m)) Fatal("pack and parse changed the message");
  }
  return 0;
}
