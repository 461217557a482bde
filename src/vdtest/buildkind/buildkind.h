// What kind of build the tests run in, for tests whose size must stay
// seconds-long where every operation costs many times more (sanitizers,
// unoptimised code) and that run their full size elsewhere.
#pragma once

namespace vd::vdtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The resident memory each byte of heap the program writes costs, with the
// shadow a sanitizer keeps beside it, for tests that bound a process's
// memory: 1 and an eighth under AddressSanitizer, 5 under ThreadSanitizer
// (four bytes of shadow a byte), 1 otherwise.
#if defined(__SANITIZE_THREAD__)
inline constexpr double kMemoryPerWrittenByte = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kMemoryPerWrittenByte = 1.125;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr double kMemoryPerWrittenByte = 5;
#elif __has_feature(address_sanitizer)
inline constexpr double kMemoryPerWrittenByte = 1.125;
#else
inline constexpr double kMemoryPerWrittenByte = 1;
#endif
#else
inline constexpr double kMemoryPerWrittenByte = 1;
#endif

#if defined(NDEBUG)
inline constexpr bool kOptimizedBuild = true;
#else
inline constexpr bool kOptimizedBuild = false;
#endif

}  // namespace vd::vdtest
