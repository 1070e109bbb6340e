// Host records that reach the display mirror and the discard statistics (stream
// configurations of monitors, monitor results, encoder-control records) interleaved with
// changes of the local displays and of the HDR request: arbitrary bytes never crash and never
// break the mirror's invariants (tests/support/HostMonitorRecordsHarness.h has the format).
#include <cstdlib>

#include "QtFuzzApplication.h"
#include "support/HostMonitorRecordsHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorvan::fuzz::QtFuzzApplication application("host_monitor_records_fuzz",
                                                     QStringLiteral("zorvanesse.*=false"));
  if (!zorvan::test::HostMonitorRecordsHold(data, size)) std::abort();
  return 0;
}
