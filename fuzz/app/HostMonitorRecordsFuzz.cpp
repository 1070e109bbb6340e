// Host records that reach the display mirror and the discard statistics (stream
// configurations of monitors, monitor results, encoder-control records) interleaved with
// changes of the local displays and of the HDR request: arbitrary bytes never crash and never
// break the mirror's invariants (tests/support/HostMonitorRecordsHarness.h has the format).
#include <QCoreApplication>
#include <QLoggingCategory>
#include <cstdlib>

#include "support/HostMonitorRecordsHarness.h"

namespace {
struct Harness {
  Harness() : app(argc, argv) {
    QLoggingCategory::setFilterRules(QStringLiteral("zorvanesse.*=false"));
  }
  int argc = 1;
  char name[32] = "host_monitor_records_fuzz";
  char* argv[2] = {name, nullptr};
  QCoreApplication app;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (!zorvan::test::HostMonitorRecordsHold(data, size)) std::abort();
  return 0;
}
