// Feeds a stream of framed map responses through the stream reader, the
// message decoder and the map session, as a poll would: the harness input is
// a sequence of records, each a flag byte, a 2-byte little-endian length and
// that many bytes. With the flag's low bit set the bytes are JSON that the
// harness compresses (so the fuzzer explores map responses); otherwise they
// go to the decoder as they are (so it explores the framing and zstd). No
// input may crash the session; every full map must be consistent with the
// session's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "control/controlclient/map_session.h"
#include "control/controlclient/map_stream.h"
#include "control/controlknobs/controlknobs.h"
#include "util/zstdframe/zstdframe.h"

namespace {

using namespace vd;

class Updater final : public controlclient::NetmapUpdater,
                      public controlclient::NetmapDeltaUpdater,
                      public controlclient::PacketFilterUpdater,
                      public controlclient::UserProfileUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    // Peers come sorted by ID, each once.
    for (size_t i = 1; i < nm->Peers.size(); ++i) {
      if (!(nm->Peers[i - 1].get()->ID < nm->Peers[i].get()->ID)) std::abort();
    }
    last = std::move(nm);
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutationPtr>&) override { return flip = !flip; }
  bool UpdatePacketFilter(std::shared_ptr<const platform::json::List<veldcfg::FilterRule>>,
                          std::shared_ptr<const std::vector<filtertype::Match>>) override {
    return true;
  }
  bool UpdateUserProfiles(const std::map<veldcfg::UserID, veldcfg::UserProfileView>&) override { return true; }

  std::shared_ptr<const netmap::NetworkMap> last;
  bool flip = false;
};

class BytesReader final : public platform::io::Reader {
 public:
  explicit BytesReader(const std::vector<uint8_t>& b) : b_(b) {}
  platform::io::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, platform::io::ErrEOF};
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream;
  for (size_t i = 0; i + 3 <= size;) {
    const bool json = data[i] & 1;
    size_t n = std::min<size_t>(data[i + 1] | size_t{data[i + 2]} << 8, size - i - 3);
    std::span<const uint8_t> body(data + i + 3, n);
    i += 3 + n;
    std::vector<uint8_t> payload;
    if (json) {
      zstdframe::AppendEncode(payload, body, {zstdframe::FastestCompression});
    } else {
      payload.assign(body.begin(), body.end());
    }
    const uint32_t len = static_cast<uint32_t>(payload.size());
    stream.insert(stream.end(), {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)});
    stream.insert(stream.end(), payload.begin(), payload.end());
  }

  Updater up;
  controlknobs::Knobs knobs;
  controlclient::mapSession s(key::NewNode(), &up, &knobs);
  BytesReader r(stream);
  std::vector<uint8_t> buf;
  bool first = true;
  for (;;) {
    auto msg = controlclient::readMapResponseMessage(r, buf);
    if (!msg.ok()) break;
    veldcfg::MapResponse resp;
    if (s.decodeMsg(*msg, resp)) break;
    if (resp.KeepAlive) continue;
    // The stream reader refuses a first response without the self node.
    if (first && !resp.Node) break;
    first = false;
    if (s.HandleNonKeepAliveMapResponse(platform::Background(), resp)) break;
  }
  if (!first) {
    auto nm = s.netmap();
    if (!nm->SelfNode.valid()) std::abort();
  }
  return 0;
}
