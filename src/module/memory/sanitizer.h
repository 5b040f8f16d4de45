// Whether this build runs under a sanitizer with a runtime of its own:
// AddressSanitizer, ThreadSanitizer or MemorySanitizer. Each replaces glibc's
// allocator with its own, so glibc's settings and statistics mean nothing
// there; and none runs after a preload library such as libfaketime
// (AddressSanitizer's refuses to start, ThreadSanitizer's hangs in the
// library's start-up). GCC and Clang say which sanitizer is on in different
// ways; this is the one place that asks them, for the worker's code and for
// its tests.
#ifndef MODULE_MEMORY_SANITIZER_H_
#define MODULE_MEMORY_SANITIZER_H_

// GCC defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; Clang answers
// __has_feature (which GCC 12 lacks, hence the nested test).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MODULE_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define MODULE_MEMORY_SANITIZED 1
#endif
#endif

namespace memory {

#if defined(MODULE_MEMORY_SANITIZED)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#undef MODULE_MEMORY_SANITIZED

}  // namespace memory

#endif  // MODULE_MEMORY_SANITIZER_H_
