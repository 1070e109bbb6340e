/*
 * Checks the logging hooks and the rate limiter. A sink installed with SetSink receives every line
 * as level, category and message, and SetSink(nullptr) puts the default routing back. RateLimit
 * lets one line through per interval and reports how many were held back, which
 * WithSuppressedCount appends to the message. Capture appends to a global list, so each test that
 * uses it clears the list first and uninstalls the sink before it asserts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"

namespace {

// Filled by Capture and read by the tests. It has no lock, so only single-threaded tests install
// Capture.
std::vector<std::string> g_lines;

void Capture(zorvan::log::Level level, const char* category, std::string_view message) {
  // Records "level category message" with the level as its integer value. The expectations below
  // show Info as 1 and Warning as 2.
  g_lines.push_back(std::to_string(static_cast<int>(level)) + " " + category + " " +
                    std::string(message));
}

// A sink that drops everything, used where other threads log and nothing may be recorded.
void Ignore(zorvan::log::Level, const char*, std::string_view) {}

TEST(LogHook, RoutesThroughInstalledSinkAndRestoresDefault) {
  g_lines.clear();
  zorvan::log::SetSink(&Capture);
  zorvan::log::Info(zorvan::log::kNet, "hello");
  zorvan::log::Warning(zorvan::log::kVideo, "careful");
  zorvan::log::SetSink(nullptr);
  // Logged after the sink is removed, so it must not reach g_lines and the count stays at two.
  zorvan::log::Debug(zorvan::log::kNet, "not captured");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "1 zorvanesse.net hello");
  EXPECT_EQ(g_lines[1], "2 zorvanesse.video careful");
}

TEST(LogHook, SinkSwapIsSafeWhileOtherThreadsLog) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < 2000; ++i) zorvan::log::Debug(zorvan::log::kNet, "x");
    });
  }
  // Alternates between a real sink and the default while four threads log 8000 lines. The test has
  // no assertions: it only has to finish without crashing.
  for (int i = 0; i < 2000; ++i) zorvan::log::SetSink(i % 2 ? &Ignore : nullptr);
  for (auto& w : writers) w.join();
  // Leaves the default sink in place for the tests that follow.
  zorvan::log::SetSink(nullptr);
}


// One line per interval for a kind; the next line written carries the count of those left
// out in between.
TEST(LogRateLimit, OneLinePerIntervalWithTheCountOfTheRest) {
  zorvan::log::RateLimit limit(1000);
  // Starts at 99 to prove that AllowAt overwrites the count instead of adding to it.
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(limit.AllowAt(5000, suppressed));
  EXPECT_EQ(suppressed, 0u);
  for (int i = 0; i < 500; ++i) EXPECT_FALSE(limit.AllowAt(5000 + i, suppressed));
  // Trace: calls at 5000 through 5499 (500 of them) and one at 5999 all fall inside the interval,
  // so 501 are held back.
  EXPECT_FALSE(limit.AllowAt(5999, suppressed));
  // 6000 is exactly 5000 plus the 1000 interval, so this call passes and reports the 501.
  EXPECT_TRUE(limit.AllowAt(6000, suppressed));
  EXPECT_EQ(suppressed, 501u);
  // Nothing was refused since 6000, so this call passes and reports zero.
  EXPECT_TRUE(limit.AllowAt(60000, suppressed));
  EXPECT_EQ(suppressed, 0u);
  // A count of zero leaves the text unchanged, one takes the singular and more take the plural.
  EXPECT_EQ(zorvan::log::WithSuppressedCount("dropped", 0), "dropped");
  EXPECT_EQ(zorvan::log::WithSuppressedCount("dropped", 1),
            "dropped (1 similar line suppressed)");
  EXPECT_EQ(zorvan::log::WithSuppressedCount("dropped", 7),
            "dropped (7 similar lines suppressed)");
}

TEST(LogRateLimit, AFloodWritesOneLineAndEveryLineIsCounted) {
  g_lines.clear();
  zorvan::log::SetSink(&Capture);
  static zorvan::log::RateLimit limit;  // the default interval: far longer than this test
  // Of the 100000 calls, only the first passes, because the default interval outlasts the loop.
  for (int i = 0; i < 100000; ++i) zorvan::log::WarningLimited(limit, zorvan::log::kNet, "flood");
  zorvan::log::SetSink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "2 zorvanesse.net flood");

  // From several threads at once: exactly one line passes, the others are all counted.
  zorvan::log::RateLimit shared(1000);
  std::atomic<int> passed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      std::uint64_t ignored = 0;
      // Every call uses the same time 100, so only the first call on any thread may pass.
      for (int i = 0; i < 5000; ++i) passed += shared.AllowAt(100, ignored);
    });
  }
  for (auto& w : writers) w.join();
  std::uint64_t suppressed = 0;
  EXPECT_EQ(passed, 1);
  EXPECT_TRUE(shared.AllowAt(1100, suppressed));
  // 4 threads times 5000 calls gives 20000 calls, one of which passed. At 1100, one interval after
  // 100, the other 19999 are reported.
  EXPECT_EQ(suppressed, 19999u);
}

}  // namespace
