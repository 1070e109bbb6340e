// Pointer input from X event to the record sink: XInput2 raw-motion events at 1 kHz go
// through the controller's native event filter (decode, relative sums, record, sink) on
// the GUI thread. Reports records per second reaching the sink, the time each event adds
// on the GUI thread (p50/p99/max) and heap allocations per event, immediate and paced at
// 500 Hz. Needs an X display (run under Xvfb, e.g. tests/support/own-display).
#include <QGuiApplication>
#include <QRasterWindow>

#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "input/InputController.h"
#include "support/Allocations.h"

namespace {

using Clock = std::chrono::steady_clock;
using zorvanesse::input::InputController;
using zorvanesse::input::InputRecordSink;

// Counts records; keeps nothing, like a transport queue that has sent the record.
class CountingSink : public InputRecordSink {
 public:
  long records = 0;
  bool IsConnected() const override { return true; }
  bool SendKeyboard(const QByteArray& r) override { return Count(r); }
  bool SendMouse(const QByteArray& r, bool) override { return Count(r); }

 private:
  bool Count(const QByteArray& r) {
    records += r.size() / 64;
    return true;
  }
};

// One raw-motion event as libxcb delivers it: the fixed part, one mask word with axes 0
// and 1, two accelerated and two raw FP32.32 values.
struct RawMotion {
  xcb_input_raw_button_press_event_t head{};
  std::uint32_t mask = 3;
  std::int32_t values[8] = {};
};

RawMotion MakeMotion(std::uint8_t opcode, int dx, int dy) {
  RawMotion e;
  e.head.response_type = XCB_GE_GENERIC;
  e.head.extension = opcode;
  e.head.event_type = XCB_INPUT_RAW_MOTION;
  e.head.deviceid = 2;
  e.head.valuators_len = 1;
  e.head.length = (sizeof(RawMotion) - 32) / 4;
  const std::int32_t v[8] = {dx, 0, dy, 0, dx, 0, dy, 0};
  std::memcpy(e.values, v, sizeof v);
  return e;
}

void Run(InputController& input, CountingSink& sink, std::uint8_t opcode, int rate, int events) {
  input.setSendRateHz(rate);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(events));
  RawMotion event = MakeMotion(opcode, 3, -2);
  const long recordsBefore = sink.records;
  const auto start = Clock::now();
  auto next = start;
  long allocations = 0;
  for (int i = 0; i < events; ++i) {
    next += std::chrono::milliseconds(1);
    while (Clock::now() < next) QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
    const long allocationsBefore = zorvan::test::AllocationCount();
    const auto t0 = Clock::now();
    input.nativeEventFilter("xcb_generic_event_t", &event, nullptr);
    const auto t1 = Clock::now();
    allocations += zorvan::test::AllocationCount() - allocationsBefore;
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Let the last paced batch go.
  const auto drain = Clock::now() + std::chrono::milliseconds(20);
  while (Clock::now() < drain) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(samples.begin(), samples.end());
  std::printf("rate %3d Hz: %6.0f records/s at the sink from %d events/s; per event p50 %.2f us, p99 %.2f us, "
              "max %.2f us; %.3f allocations per event\n",
              rate, static_cast<double>(sink.records - recordsBefore) / seconds, 1000, samples[samples.size() / 2],
              samples[samples.size() * 99 / 100], samples.back(), static_cast<double>(allocations) / events);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  const int events = argc > 1 ? std::atoi(argv[1]) : 3000;
  auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) {
    std::fprintf(stderr, "input_bench needs an X display\n");
    return 1;
  }
  const auto* ext = xcb_get_extension_data(x11->connection(), &xcb_input_id);
  if (!ext || !ext->present) {
    std::fprintf(stderr, "input_bench needs XInput2\n");
    return 1;
  }
  CountingSink sink;
  InputController input(&sink);
  QRasterWindow window;
  window.setProperty("streamId", 1ULL);
  window.resize(640, 480);
  window.show();
  window.requestActivate();
  input.SetCaptureWindow(&window);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (QGuiApplication::focusWindow() != &window && Clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  if (QGuiApplication::focusWindow() != &window) {
    std::fprintf(stderr, "the window did not get the focus\n");
    return 1;
  }
  input.setRelativeMode(true);
  Run(input, sink, ext->major_opcode, 0, events);
  Run(input, sink, ext->major_opcode, 500, events);
  input.setRelativeMode(false);
  return 0;
}
