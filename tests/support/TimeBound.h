#pragma once
// How a test checks how long something took. What a fault changes in structure (which
// thread did the work, what was held, what was sent) is tested in every build; a bound on
// elapsed time holds only for the optimised build without a sanitizer (the release-tests
// preset runs the tests labelled "optimised"), where it is set at least 4x above what the
// test measures with every processor of the machine busy. Every other build checks only
// kFreezeBackstopMs, which a real freeze crosses and a loaded machine does not. The test
// prints the figure in every build.
// Thread contract: none (constants and a pure function).
#include <gtest/gtest.h>

#include <cstdint>

namespace zorvan::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

#if defined(__OPTIMIZE__)
inline constexpr bool kOptimisedBuild = !kSanitizedBuild;
#else
inline constexpr bool kOptimisedBuild = false;
#endif

// The longest a step may take in a build that is not optimised: seconds, a freeze.
inline constexpr std::int64_t kFreezeBackstopMs = 2000;

// Whether `ms` is within `boundMs` in the optimised build, and within kFreezeBackstopMs in
// every other.
inline ::testing::AssertionResult WithinTimeBound(std::int64_t ms, std::int64_t boundMs) {
  const std::int64_t bound = kOptimisedBuild ? boundMs : kFreezeBackstopMs;
  if (ms <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << ms << " ms, past " << bound
         << (kOptimisedBuild ? " ms, the bound of the optimised build"
                             : " ms, the bound that only a freeze crosses in a build that is not optimised");
}

}  // namespace zorvan::test
