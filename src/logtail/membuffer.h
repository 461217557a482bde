// memBuffer: a bounded in-memory Buffer, the uploader's store when its
// configuration names none. Entries that do not fit are refused and
// counted; the reader then gets the marker line
// "----------- N logs dropped ----------" just before the first entry
// accepted after the losses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logtail/buffer.h"
#include "platform/sync/mutex.h"

namespace vd::logtail {

class memBuffer final : public Buffer {
 public:
  explicit memBuffer(size_t numEntries);

  // Without waiting; the line lives until the next call.
  ReadLine TryReadLine() override EXCLUDES(mu_);
  // (0, "logtail: buffer full") when all places are taken. Thread-safe.
  platform::io::IoResult Write(std::span<const uint8_t> b) override EXCLUDES(dropMu, mu_);
  using Buffer::Write;

 private:
  struct qentry {
    std::string msg;
    int64_t dropCount = 0;
  };

  // Only the reader touches next and the line it last handed out.
  std::optional<std::string> next;
  std::string out_;
  // The bounded queue: a ring of fixed size.
  platform::Mutex mu_;
  std::vector<qentry> pending GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  // Taken around the offer, so that the count travels with the next
  // accepted entry; taken before mu_.
  platform::Mutex dropMu ACQUIRED_BEFORE(mu_);
  int64_t dropCount GUARDED_BY(dropMu) = 0;
};

// A memBuffer with numEntries places.
std::unique_ptr<Buffer> NewMemoryBuffer(size_t numEntries);

}  // namespace vd::logtail
