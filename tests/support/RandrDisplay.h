#pragma once
// A private X server for display tests: Xvfb with a framebuffer wide enough for two RandR
// monitors side by side, "LEFT" (1920x1080 on the output "screen", with an exact modeline)
// and "RIGHT" (1280x720 at x 1920, without an output). Sets DISPLAY and QT_QPA_PLATFORM
// for the Qt application the test creates afterwards. RunTool runs xrandr and the like.
//
// Thread contract: the test's main thread, before the application exists.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TestRunner.h"

extern char** environ;

namespace zorvan::test {

inline constexpr const char* kXrandr = "/usr/bin/xrandr";
inline constexpr std::chrono::milliseconds kDisplayStartTimeout = std::chrono::seconds(20);

// Runs a tool to its end; its exit status, or -1 when it could not be started.
inline int RunTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The RIGHT monitor's geometry for xrandr --setmonitor (pixels/millimetres at 96 dpi).
inline constexpr const char* kRightMonitor720 = "1280/339x720/190+1920+0";
inline constexpr const char* kRightMonitor1080 = "1280/339x1080/286+1920+0";

// Makes the two monitors on the display in DISPLAY (its framebuffer at least 3200 wide):
// LEFT on the output "screen" with an exact 1920x1080 modeline, RIGHT at `rightMonitor`
// without an output. False after a message naming the step that failed.
inline bool AddTwoRandrMonitors(const char* testName, const char* rightMonitor) {
  const std::vector<std::vector<std::string>> steps = {
      {kXrandr, "--newmode", "1920x1080_60.00", "173.00", "1920", "2048", "2248", "2576", "1080",
       "1083", "1088", "1120", "-hsync", "+vsync"},
      {kXrandr, "--addmode", "screen", "1920x1080_60.00"},
      {kXrandr, "--output", "screen", "--mode", "1920x1080_60.00"},
      {kXrandr, "--fb", "3200x1080"},
      {kXrandr, "--setmonitor", "LEFT", "auto", "screen"},
      {kXrandr, "--setmonitor", "RIGHT", rightMonitor, "none"},
  };
  for (const auto& step : steps) {
    if (RunTool(step) != 0) {
      std::fprintf(stderr, "%s: '%s %s' failed (xrandr: package x11-xserver-utils)\n", testName,
                   step[0].c_str(), step[1].c_str());
      return false;
    }
  }
  return true;
}

// Starts the X server with the two monitors; its process, or null after a message that
// names what is missing.
inline std::unique_ptr<ChildProcess> StartRandrDisplay(const char* testName) {
  auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "3200x1080x24", "-nolisten", "tcp",
      "-noreset"});
  if (!server->running()) {
    std::fprintf(stderr, "%s: Xvfb (package xvfb) could not be started\n", testName);
    return nullptr;
  }
  const std::optional<std::string> number = server->ReadLine(kDisplayStartTimeout);
  if (!number || number->empty()) {
    std::fprintf(stderr, "%s: Xvfb reported no display number\n", testName);
    return nullptr;
  }
  setenv("DISPLAY", (":" + *number).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  if (!AddTwoRandrMonitors(testName, kRightMonitor720)) return nullptr;
  return server;
}

// main() of a GoogleTest program that runs on such a display with a Qt application.
inline int RunTestsOnRandrDisplay(int argc, char** argv, const char* testName) {
  std::unique_ptr<ChildProcess> server = StartRandrDisplay(testName);
  if (!server) return 1;
  int status = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    status = RunAllTests();
  }
  server->Stop();
  return status;
}

}  // namespace zorvan::test
