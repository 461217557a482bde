// The Internet checksum (RFC 1071) and its transport pseudo-header sum.
//
// Both return the folded one's-complement sum, not complemented: callers
// store the complement. Checksum has AVX2, SSE2 and 64-bit scalar variants
// with identical results; the fastest the processor supports is chosen once,
// before first use.
#pragma once

#include <cstdint>
#include <span>

namespace vd::platform::checksum {

// The sum of the big-endian 16-bit words of b (an odd last byte is the high
// byte of a word) plus initial, folded to 16 bits.
uint16_t Checksum(std::span<const uint8_t> b, uint16_t initial);

// Copies src into the front of dst (at least as long; they must not
// overlap) and returns Checksum(src, initial), in one pass over the bytes:
// for data that is copied anyway, the sum costs no second read.
uint16_t CopyAndChecksum(std::span<uint8_t> dst, std::span<const uint8_t> src, uint16_t initial);

// The sum over the pseudo-header of TCP or UDP: both addresses (4 or 16
// bytes each; other lengths are a programming error), the protocol and the
// upper-layer length.
uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                              uint16_t length);

namespace internal {
// The variants, for tests and benchmarks (each needs its instructions).
uint16_t ChecksumAVX2(std::span<const uint8_t> b, uint16_t initial);
uint16_t ChecksumSSE2(std::span<const uint8_t> b, uint16_t initial);
uint16_t ChecksumAMD64(std::span<const uint8_t> b, uint16_t initial);
// The copying forms: AVX2 in one pass; elsewhere a copy, then the sum.
uint16_t CopyAndChecksumAVX2(uint8_t* dst, std::span<const uint8_t> src, uint16_t initial);
uint16_t CopyThenChecksum(uint8_t* dst, std::span<const uint8_t> src, uint16_t initial);
bool HaveAVX2();
bool HaveSSE2();
}  // namespace internal

}  // namespace vd::platform::checksum
