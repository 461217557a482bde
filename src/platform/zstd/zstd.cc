// ZSTD_d_forceIgnoreChecksum is in libzstd's advanced API; the library is the
// system's shared one of the same version as these headers.
#define ZSTD_STATIC_LINKING_ONLY 1

#include "platform/zstd/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/sync/mutex.h"

namespace vd::platform::zstd {
namespace {

// Frames whose declared size is at most this much (plus kDirectRatio times
// their length) are decoded in one step into a buffer of that size.
constexpr uint64_t kDirectSlack = 1 << 20;
constexpr uint64_t kDirectRatio = 64;
// The most output a streamed decode writes in place per step.
constexpr size_t kPlaceStep = 1 << 20;

Error CodecError(size_t code) { return NewError(std::string("zstd: ") + ZSTD_getErrorName(code)); }

std::atomic<uint64_t> contexts_built{0};

void Check(size_t r, const char* what) {
  if (ZSTD_isError(r)) Fatal(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(r));
}

// A free list of contexts. Contexts are created on demand and kept for reuse;
// at most kMaxIdle wait in the list, so a burst of concurrent users does not
// pin its peak memory forever.
template <class Ctx, Ctx* (*Create)(), size_t (*Free)(Ctx*)>
class Pool {
 public:
  ~Pool() {
    for (Ctx* c : idle_) Free(c);
  }
  Ctx* Get() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        Ctx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    Ctx* c = Create();
    if (c == nullptr) Fatal("zstd: out of memory creating a codec context");
    contexts_built.fetch_add(1, std::memory_order_relaxed);
    return c;
  }
  void Put(Ctx* c) {
    {
      MutexLock lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    Free(c);
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  Mutex mu_;
  std::vector<Ctx*> idle_ GUARDED_BY(mu_);
};

using CPool = Pool<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;
using DPool = Pool<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;

CPool& Encoders() {
  static CPool* pool = new CPool;  // lives until exit: borrowers may outlive static destruction order
  return *pool;
}
DPool& Decoders() {
  static DPool* pool = new DPool;
  return *pool;
}

ZSTD_CCtx* GetEncoder(const EncoderOptions& o) {
  ZSTD_CCtx* c = Encoders().Get();
  Check(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters), "reset");
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o.level), "level");
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum ? 1 : 0), "checksum");
  Check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "content size");
  if (o.window_log != 0) Check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, o.window_log), "window");
  return c;
}

ZSTD_DCtx* GetDecoder(const DecoderOptions& o) {
  ZSTD_DCtx* d = Decoders().Get();
  Check(ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters), "reset");
  if (o.max_window_log != 0) Check(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, o.max_window_log), "window");
  Check(ZSTD_DCtx_setParameter(d, ZSTD_d_forceIgnoreChecksum, o.checksum ? ZSTD_d_validateChecksum : ZSTD_d_ignoreChecksum),
        "checksum");
  return d;
}

// Streams input through d into out, never letting out grow by more than
// *remaining bytes. Stops when the input is used up and all output that it
// allows has been flushed, or at the end of a frame when stop_at_frame_end.
// Sets *frame_end when the last call ended exactly at a frame's end.
// Without scratch, output is written in place into out's spare capacity (the
// room the caller set aside for it); only when that is used up does out grow,
// geometrically, after one more byte has shown up. With scratch, output goes
// through it and only the bytes produced are appended, so feeding small
// pieces costs no more than the output they give.
Error DecodeBounded(ZSTD_DCtx* d, ZSTD_inBuffer& in, std::vector<uint8_t>& out, uint64_t* remaining,
                    bool stop_at_frame_end, bool* frame_end, std::span<uint8_t> scratch = {}) {
  for (;;) {
    size_t r;
    const size_t spare = out.capacity() - out.size();
    if (*remaining == 0 || (scratch.empty() && spare == 0)) {
      // At the limit, or out of room: one more byte of output means too
      // much, or that out has to grow.
      uint8_t probe;
      ZSTD_outBuffer o{&probe, 1, 0};
      size_t before = in.pos;
      r = ZSTD_decompressStream(d, &o, &in);
      if (ZSTD_isError(r)) return CodecError(r);
      if (o.pos != 0) {
        if (*remaining == 0) return ErrSizeLimit;
        out.push_back(probe);
        --*remaining;
        continue;
      }
      *frame_end = r == 0;
      if ((r == 0 && stop_at_frame_end) || in.pos == in.size) return {};
      if (in.pos == before && r != 0) return {};  // waiting for input it cannot use yet
      continue;
    }
    // In place, a step at a time: each step's bytes are zeroed just before
    // the decoder writes them.
    size_t want = scratch.empty() ? std::min(spare, kPlaceStep) : scratch.size();
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(want, *remaining));
    size_t old = out.size();
    size_t in_before = in.pos;
    ZSTD_outBuffer o;
    if (scratch.empty()) {
      out.resize(old + chunk);  // within the capacity: nothing moves
      o = {out.data() + old, chunk, 0};
    } else {
      o = {scratch.data(), chunk, 0};
    }
    r = ZSTD_decompressStream(d, &o, &in);
    if (scratch.empty()) {
      out.resize(old + o.pos);
    } else {
      out.insert(out.end(), scratch.data(), scratch.data() + o.pos);
    }
    *remaining -= o.pos;
    if (ZSTD_isError(r)) return CodecError(r);
    if (o.pos == 0 && in.pos == in_before && r != 0) return {};  // needs input it does not have
    *frame_end = r == 0;
    if (r == 0 && (stop_at_frame_end || in.pos == in.size)) return {};
    // Output space left over with all input used: everything is flushed.
    if (o.pos < chunk && in.pos == in.size) return {};
  }
}

// Decodes the frame at in through scratch, keeping nothing, to count what it
// produces; stops once it has counted one byte more than budget
// (*over set, budget returned).
Result<uint64_t> CountFrame(ZSTD_DCtx* d, ZSTD_inBuffer in, uint64_t budget, std::span<uint8_t> scratch,
                            bool* over) {
  uint64_t n = 0;
  for (;;) {
    // Room for one byte past the budget, at most: that byte is the verdict.
    const size_t room = budget - n < scratch.size() ? static_cast<size_t>(budget - n + 1) : scratch.size();
    ZSTD_outBuffer o{scratch.data(), room, 0};
    const size_t in_before = in.pos;
    const size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) return CodecError(r);
    n += o.pos;
    if (n > budget) {
      *over = true;
      return budget;
    }
    if (r == 0) return n;
    if (o.pos == 0 && in.pos == in_before) return NewError("zstd: truncated frame");
  }
}

// What decoding src within max_size appends, so that the output can be set
// aside once, at its final size, and is never copied while it grows. A
// plausible declared size is taken as it stands (the decode checks it); any
// other frame is decoded once to count what it really gives. Counting stops
// where the decode will stop for the limit: before a frame whose declared
// size is over it, or at the limit inside a frame. A codec error met on the
// way is returned, as the decode would return it.
Result<uint64_t> SizeOfOutput(ZSTD_DCtx* d, ByteView src, uint64_t max_size) {
  uint64_t need = 0, remaining = max_size;
  std::unique_ptr<uint8_t[]> scratch;
  for (size_t pos = 0; pos < src.size();) {
    const uint8_t* frame = src.data() + pos;
    const size_t frame_len = ZSTD_findFrameCompressedSize(frame, src.size() - pos);
    if (ZSTD_isError(frame_len)) return CodecError(frame_len);
    const unsigned long long declared = ZSTD_getFrameContentSize(frame, frame_len);
    if (declared == ZSTD_CONTENTSIZE_ERROR) return NewError("zstd: invalid frame header");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > remaining) return need;
    uint64_t n = declared;
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > kDirectSlack + kDirectRatio * frame_len) {
      if (!scratch) scratch = std::make_unique<uint8_t[]>(ZSTD_DStreamOutSize());
      Check(ZSTD_DCtx_reset(d, ZSTD_reset_session_only), "reset");
      bool over = false;
      Result<uint64_t> counted = CountFrame(d, ZSTD_inBuffer{frame, frame_len, 0}, remaining,
                                            std::span<uint8_t>(scratch.get(), ZSTD_DStreamOutSize()), &over);
      if (!counted) return counted.error();
      if (over) return need + remaining;
      n = *counted;
    }
    need += n;
    remaining -= n;
    pos += frame_len;
  }
  return need;
}

}  // namespace

uint64_t ContextsBuilt() { return contexts_built.load(std::memory_order_relaxed); }

void AppendCompress(std::vector<uint8_t>& dst, ByteView src, const EncoderOptions& options) {
  ZSTD_CCtx* c = GetEncoder(options);
  size_t old = dst.size();
  dst.resize(old + ZSTD_compressBound(src.size()));
  size_t n = ZSTD_compress2(c, dst.data() + old, dst.size() - old, src.data(), src.size());
  Encoders().Put(c);
  Check(n, "compress");
  dst.resize(old + n);
}

Error AppendDecompress(std::vector<uint8_t>& dst, ByteView src, const DecoderOptions& options) {
  const size_t original = dst.size();
  uint64_t remaining = options.max_size;
  ZSTD_DCtx* d = GetDecoder(options);
  // Room for the whole output first: growing dst as the output comes would
  // copy it, and for a moment hold it twice (a frame that decodes to the
  // limit would cost one and a half times the limit).
  Result<uint64_t> need = SizeOfOutput(d, src, remaining);
  if (!need) {
    Decoders().Put(d);
    return need.error();
  }
  dst.reserve(original + static_cast<size_t>(*need));
  Check(ZSTD_DCtx_reset(d, ZSTD_reset_session_only), "reset");
  Error err;
  size_t pos = 0;
  while (pos < src.size() && !err) {
    const uint8_t* frame = src.data() + pos;
    size_t avail = src.size() - pos;
    size_t frame_len = ZSTD_findFrameCompressedSize(frame, avail);
    if (ZSTD_isError(frame_len)) {
      err = CodecError(frame_len);
      break;
    }
    unsigned long long declared = ZSTD_getFrameContentSize(frame, frame_len);
    if (declared == ZSTD_CONTENTSIZE_ERROR) {
      err = NewError("zstd: invalid frame header");
    } else if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > remaining) {
      // Known before anything is decoded: refuse without decoding.
      err = ErrSizeLimit;
      break;
    } else if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= kDirectSlack + kDirectRatio * frame_len) {
      // Decode straight into the final place. Only for sizes plausible for the
      // frame's length: a header may lie, and reserving what it claims must
      // not cost more than a modest multiple of the input.
      size_t old = dst.size();
      dst.resize(old + static_cast<size_t>(declared));
      size_t n = ZSTD_decompressDCtx(d, dst.data() + old, static_cast<size_t>(declared), frame, frame_len);
      if (ZSTD_isError(n)) {
        err = CodecError(n);
      } else if (n != declared) {
        err = NewError("zstd: frame content size mismatch");
      } else {
        remaining -= n;
      }
    } else {
      // Unknown or implausibly large size: the output goes into the room
      // counted for what the frame really produces (the codec checks a
      // declared size at the end).
      ZSTD_inBuffer in{frame, frame_len, 0};
      bool frame_end = false;
      err = DecodeBounded(d, in, dst, &remaining, true, &frame_end);
      if (!err && !frame_end) err = NewError("zstd: truncated frame");
    }
    pos += frame_len;
  }
  Decoders().Put(d);
  if (err && !Is(err, ErrSizeLimit)) dst.resize(original);
  return err;
}

StreamEncoder::StreamEncoder(const EncoderOptions& options) : ctx_(GetEncoder(options)) {}

StreamEncoder::~StreamEncoder() { Encoders().Put(static_cast<ZSTD_CCtx*>(ctx_)); }

void StreamEncoder::Drive(ByteView in_bytes, int mode, std::vector<uint8_t>& out) {
  auto* c = static_cast<ZSTD_CCtx*>(ctx_);
  ZSTD_inBuffer in{in_bytes.data(), in_bytes.size(), 0};
  const size_t chunk = ZSTD_CStreamOutSize();
  for (;;) {
    size_t old = out.size();
    out.resize(old + chunk);
    ZSTD_outBuffer o{out.data() + old, chunk, 0};
    size_t r = ZSTD_compressStream2(c, &o, &in, static_cast<ZSTD_EndDirective>(mode));
    out.resize(old + o.pos);
    Check(r, "compress");
    // continue: done when all input is taken; flush and end: when nothing is left.
    bool done = mode == ZSTD_e_continue ? in.pos == in.size : r == 0;
    if (done) return;
  }
}

void StreamEncoder::Write(ByteView in, std::vector<uint8_t>& out) {
  if (!in.empty()) Drive(in, ZSTD_e_continue, out);
}
void StreamEncoder::Flush(std::vector<uint8_t>& out) { Drive({}, ZSTD_e_flush, out); }
void StreamEncoder::Close(std::vector<uint8_t>& out) { Drive({}, ZSTD_e_end, out); }

StreamDecoder::StreamDecoder(const DecoderOptions& options)
    : ctx_(GetDecoder(options)), remaining_(options.max_size) {}

StreamDecoder::~StreamDecoder() { Decoders().Put(static_cast<ZSTD_DCtx*>(ctx_)); }

Error StreamDecoder::Write(ByteView in_bytes, std::vector<uint8_t>& out) {
  if (err_) return err_;
  if (in_bytes.empty()) return {};
  ZSTD_inBuffer in{in_bytes.data(), in_bytes.size(), 0};
  size_t before = out.size();
  bool frame_end = false;
  if (!scratch_) scratch_ = std::make_unique<uint8_t[]>(ZSTD_DStreamOutSize());
  err_ = DecodeBounded(static_cast<ZSTD_DCtx*>(ctx_), in, out, &remaining_, false, &frame_end,
                       std::span<uint8_t>(scratch_.get(), ZSTD_DStreamOutSize()));
  produced_ += out.size() - before;
  at_frame_end_ = frame_end && in.pos == in.size;
  return err_;
}

}  // namespace vd::platform::zstd
