// Arbitrary rail records, answers to the controller's own requests, window commands, clock
// steps and resets against a live applications controller: nothing crashes and the pending
// requests, pixel assemblies and window list stay within their bounds
// (tests/support/RailControllerHarness.h has the input format).
#include <QCoreApplication>
#include <cstdlib>

#include "QtFuzzApplication.h"
#include "support/RailControllerHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorvan::fuzz::QtFuzzApplication application(
      "applications_controller_fuzz", QStringLiteral("zorvanesse.*=false\ndefault.warning=false"));
  {
    zorvan::test::RailControllerHarness harness;
    if (!harness.Run(data, size)) std::abort();
  }
  QCoreApplication::processEvents();
  return 0;
}
