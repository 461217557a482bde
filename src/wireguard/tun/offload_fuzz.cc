// GSOSplit on hostile packets and options: no crash, segments inside the
// output buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wireguard/tun/offload.h"

using namespace vd::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  // The first 12 bytes choose the options, the rest is the packet, which may be empty.
  GSOOptions o;
  // The remainder runs from 0 to 4, so 4 reaches GSOSplit as a value that no enumerator names.
  o.GSOType = static_cast<GSOType>(data[0] % 5);
  o.HdrLen = static_cast<uint16_t>(data[1] | data[2] << 8) % 256;
  o.CsumStart = data[3] % 128;
  o.CsumOffset = data[4] % 32;
  o.GSOSize = static_cast<uint16_t>(data[5] | data[6] << 8);
  o.NeedsCsum = data[7] & 1;
  int spacing = data[8] % 80;
  size_t out_size = (data[9] | data[10] << 8) % 20000;
  size_t entries = data[11] % 9;
  std::span<const uint8_t> in(data + 12, size - 12);
  std::vector<uint8_t> out(out_size);
  std::vector<ReadPacket> packets(entries);
  BatchResult r = GSOSplit(in, o, out, packets, spacing);
  // The count is checked before the loop because it bounds the indexing of packets, which has only
  // entries elements.
  if (r.n < 0 || static_cast<size_t>(r.n) > entries) std::abort();
  for (int i = 0; i < r.n; ++i) {
    // The sign tests come first: a negative Offset or Size cast to size_t would turn into a huge
    // number and blur the bounds sum.
    if (packets[i].Offset < spacing || packets[i].Size < 0 ||
        static_cast<size_t>(packets[i].Offset) + static_cast<size_t>(packets[i].Size) > out.size()) {
      std::abort();
    }
  }
  return 0;
}
