#pragma once
// Runs a GoogleTest program under the project's skip rule. Where the environment variable
// CI is set (to anything but "", "0" or "false") a skipped test is a failure: it is
// reported as failed with the skip's reason, and the program exits non-zero. Elsewhere a
// program that skipped tests and had no failure ends with the line kSkippedMarker, which
// CTest's skip detection matches (zv_add_test), so the program shows as skipped rather
// than passed; a failure or a crash is never hidden behind a skip. Every test program's
// main() ends in RunAllTests(), after ::testing::InitGoogleTest. Main thread only.
namespace zorvan::test {

// Printed, followed by the number of skipped tests, when a program skipped tests and
// nothing failed (outside CI). zv_add_test's SKIP_REGULAR_EXPRESSION matches it.
inline constexpr const char* kSkippedMarker = "zv-test: tests skipped, none failed:";

// True when the environment says this is a CI run.
bool SkipsFail();

// RUN_ALL_TESTS() under the rule above; returns the program's exit status.
int RunAllTests();

}  // namespace zorvan::test
