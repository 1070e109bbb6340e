#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"

namespace {

std::vector<std::string> g_lines;

void Capture(zorvan::log::Level level, const char* category, std::string_view message) {
  g_lines.push_back(std::to_string(static_cast<int>(level)) + " " + category + " " +
                    std::string(message));
}

void Ignore(zorvan::log::Level, const char*, std::string_view) {}

TEST(LogHook, RoutesThroughInstalledSinkAndRestoresDefault) {
  g_lines.clear();
  zorvan::log::SetSink(&Capture);
  zorvan::log::Info(zorvan::log::kNet, "hello");
  zorvan::log::Warning(zorvan::log::kVideo, "careful");
  zorvan::log::SetSink(nullptr);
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
  for (int i = 0; i < 2000; ++i) zorvan::log::SetSink(i % 2 ? &Ignore : nullptr);
  for (auto& w : writers) w.join();
  zorvan::log::SetSink(nullptr);
}

}  // namespace
