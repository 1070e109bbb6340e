/*
 * Runs every test with a skip rule and chooses the program's exit status. Under CI, RunAllTests
 * swaps GoogleTest's default printer for SkipAsFailurePrinter. That printer passes each event to
 * the wrapped printer, except the part results, test ends and iteration summary that involve a
 * skip. After the run, any skip forces status 1 under CI. Outside CI, a clean run that skipped
 * tests prints kSkippedMarker with the count.
 */
#include "support/TestRunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zorvan::test {
namespace {

// Wraps GoogleTest's own printer and forwards every event to it, except that a skip is
// printed as a failure and the closing summary counts skipped tests among the failed.
class SkipAsFailurePrinter : public ::testing::TestEventListener {
 public:
  // Takes ownership of inner, which RunAllTests has already released from the listener list; the
  // unique_ptr deletes it with this printer.
  explicit SkipAsFailurePrinter(::testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const ::testing::UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
    inner_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
    inner_->OnEnvironmentsSetUpEnd(u);
  }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
  void OnTestStart(const ::testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const ::testing::TestInfo& t) override { inner_->OnTestDisabled(t); }

  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    // A skip part result is printed as a failure line in GoogleTest's file:line form, and the
    // inner printer never sees it.
    if (!r.skipped()) {
      inner_->OnTestPartResult(r);
      return;
    }
    // file_name can be null, in which case "unknown file" is printed.
    std::printf("%s:%d: Failure\nSkipped, and CI is set, where a skip is a failure: %s\n",
                r.file_name() ? r.file_name() : "unknown file", r.line_number(), r.message());
    std::fflush(stdout);
  }

  void OnTestEnd(const ::testing::TestInfo& t) override {
    // Tests that did not skip get the inner printer's usual OK or FAILED line.
    if (!t.result()->Skipped()) {
      inner_->OnTestEnd(t);
      return;
    }
    // Records the full Suite.Test name; only the newest entry is read here.
    skipped_.push_back(std::string(t.test_suite_name()) + "." + t.name());
    std::printf("[  FAILED  ] %s (skipped)\n", skipped_.back().c_str());
    std::fflush(stdout);
  }

  void OnTestSuiteEnd(const ::testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }

  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
    // An iteration without skips keeps GoogleTest's own summary.
    if (u.skipped_test_count() == 0) {
      inner_->OnTestIterationEnd(u, i);
      return;
    }
    // GoogleTest's summary would list the skips as skipped: write it without them.
    std::printf("[==========] %d tests from %d test suites ran.\n", u.test_to_run_count(),
                u.test_suite_to_run_count());
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    // Skips are added to the failures, so 3 failures and 2 skips print 5.
    std::printf("[  FAILED  ] %d tests, listed below:\n",
                u.failed_test_count() + u.skipped_test_count());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
      const ::testing::TestSuite& suite = *u.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const ::testing::TestInfo& info = *suite.GetTestInfo(t);
        // Tests filtered out of this run are not listed.
        if (!info.should_run()) continue;
        if (info.result()->Failed()) {
          std::printf("[  FAILED  ] %s.%s\n", suite.name(), info.name());
        } else if (info.result()->Skipped()) {
          std::printf("[  FAILED  ] %s.%s (skipped)\n", suite.name(), info.name());
        }
      }
    }
    std::fflush(stdout);
  }

  void OnTestProgramEnd(const ::testing::UnitTest& u) override { inner_->OnTestProgramEnd(u); }

 private:
  std::unique_ptr<::testing::TestEventListener> inner_;
  std::vector<std::string> skipped_;
};

}  // namespace

bool SkipsFail() {
  const char* ci = std::getenv("CI");
  // Any non-empty value other than exactly "0" or "false" counts, so "1", "true" and "FALSE" all
  // make skips fail.
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

int RunAllTests() {
  const bool skipsFail = SkipsFail();
  ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (skipsFail) {
    ::testing::TestEventListeners& listeners = unit.listeners();
    // If no default printer is installed, nothing is wrapped, but a skip still sets status 1
    // below.
    if (::testing::TestEventListener* printer = listeners.default_result_printer()) {
      // Released before appending, so the listener list neither calls nor deletes the original
      // printer; the wrapper now owns it.
      listeners.Release(printer);
      listeners.Append(new SkipAsFailurePrinter(printer));
    }
  }
  // RUN_ALL_TESTS returns 0 when no test failed; skips alone do not make it non-zero.
  int status = RUN_ALL_TESTS();
  const int skipped = unit.skipped_test_count();
  // Under CI any skip makes the exit status 1, even when nothing failed.
  if (skipped > 0 && skipsFail) {
    status = 1;
  } else if (skipped > 0 && status == 0) {
    std::printf("%s %d\n", kSkippedMarker, skipped);
    std::fflush(stdout);
  }
  return status;
}

}  // namespace zorvan::test
