// Arbitrary rail records, answers to the controller's own requests, window commands, clock
// steps and resets against a live applications controller: nothing crashes and the pending
// requests, pixel assemblies and window list stay within their bounds
// (tests/support/RailControllerHarness.h has the input format).
#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstdlib>

#include "support/RailControllerHarness.h"

namespace {
struct Application {
  Application() : app(argc, argv) {
    QLoggingCategory::setFilterRules(QStringLiteral("zorvanesse.*=false\ndefault.warning=false"));
  }
  int argc = 1;
  char name[40] = "applications_controller_fuzz";
  char* argv[2] = {name, nullptr};
  QCoreApplication app;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Application application;
  {
    zorvan::test::RailControllerHarness harness;
    if (!harness.Run(data, size)) std::abort();
  }
  QCoreApplication::processEvents();
  return 0;
}
