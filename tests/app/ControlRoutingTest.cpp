// The routing of host control records, per record type: each type reaches its handler at
// exactly its minimum length and is dropped one byte shorter; envelope faults drop a record
// before any step; the rail-control, clipboard and display-reply steps come first in the
// controller's order; a cursor's trailing bytes are the shape behind the fixed part.
#include <gtest/gtest.h>

#include <vector>

#include "app/ControlRouting.h"

namespace zorvanesse::app {
namespace {

using namespace zorvan::protocol;

struct Recorder final : ControlRecordSink {
  bool takeRail = false;
  bool takeReply = false;
  std::vector<std::uint16_t> handled;
  size_t trailing = 0;

  bool TakeRailControl(ControlBytes) override { return takeRail; }
  void ClipboardRecord(ControlBytes) override { handled.push_back(MESSAGE_TYPE_CLIPBOARD_HELLO); }
  bool TakeDisplayReply(ControlBytes, std::uint16_t) override { return takeReply; }
  void CreateMonitorResult(const zorvan::protocol::CreateMonitorResult& e) override { handled.push_back(e.header.type); }
  void MonitorResult(const zorvan::protocol::MonitorResult& e) override { handled.push_back(e.header.type); }
  void InputMetrics(const InputMetricsEvent& e) override { handled.push_back(e.header.type); }
  void CursorState(const CursorStateEvent& e, const RecordHeader&, ControlBytes shape) override {
    handled.push_back(e.header.type);
    trailing = shape.size();
  }
  void StreamConfiguration(const StreamConfigurationEvent& e) override { handled.push_back(e.header.type); }
  void EncoderControl(const EncoderControlEvent& e, ControlBytes) override { handled.push_back(e.header.type); }
  void AudioStreamConfiguration(const AudioStreamConfigurationEvent& e) override { handled.push_back(e.header.type); }
  void MicrophoneState(const MicrophoneStateEvent& e) override { handled.push_back(e.header.type); }
  void SessionStatus(const SessionStatusEvent& e) override { handled.push_back(e.header.type); }
};

// A record of `size` bytes with a consistent envelope (fixed part = the whole record).
std::vector<std::uint8_t> RecordOf(std::uint16_t type, size_t size, std::uint32_t trailing = 0) {
  std::vector<std::uint8_t> bytes(size + trailing, 0);
  const RecordHeader header = MakeRecordHeader(static_cast<MessageType>(type), 1, trailing);
  StoreRecord(header, bytes.data());
  bytes[8] = std::uint8_t(size & 0xff);
  bytes[9] = std::uint8_t(size >> 8);
  return bytes;
}

TEST(ControlRouting, EachTypeAtItsMinimumAndOneByteShort) {
  const std::pair<std::uint16_t, size_t> types[] = {
      {MESSAGE_TYPE_CREATE_MONITOR_RESULT, 48}, {MESSAGE_TYPE_MONITOR_RESULT, 48},
      {MESSAGE_TYPE_INPUT_METRICS, 80},         {MESSAGE_TYPE_CURSOR_STATE, 80},
      {MESSAGE_TYPE_STREAM_CONFIGURATION, 92},  {MESSAGE_TYPE_ENCODER_CONTROL, 196},
      {MESSAGE_TYPE_AUDIO_STREAM_CONFIGURATION, 112}, {MESSAGE_TYPE_MICROPHONE_STATE, 64},
      {MESSAGE_TYPE_SESSION_STATUS, 40}};
  for (const auto& [type, minimum] : types) {
    SCOPED_TRACE(type);
    EXPECT_EQ(MinimumRecordLength(type), int(minimum));
    Recorder sink;
    EXPECT_EQ(RouteControlRecord(RecordOf(type, minimum - 1), sink), ControlRoute::TooShort);
    EXPECT_TRUE(sink.handled.empty());
    EXPECT_EQ(RouteControlRecord(RecordOf(type, minimum), sink), ControlRoute::Handled);
    EXPECT_EQ(sink.handled, std::vector<std::uint16_t>{type});
    // Longer records (newer hosts) are read by their known prefix.
    EXPECT_EQ(RouteControlRecord(RecordOf(type, minimum + 8), sink), ControlRoute::Handled);
  }
}

TEST(ControlRouting, EnvelopeFaultsAndTheEarlySteps) {
  Recorder sink;
  auto good = RecordOf(MESSAGE_TYPE_SESSION_STATUS, 40);
  struct Row {
    const char* name;
    size_t offset;
    std::uint8_t value;
  };
  const Row faults[] = {{"magic", 0, 'X'}, {"version", 4, 2}, {"fixed below header", 8, 23}, {"fixed past end", 8, 41}};
  for (const Row& row : faults) {
    auto bad = good;
    bad[row.offset] = row.value;
    EXPECT_EQ(RouteControlRecord(bad, sink), ControlRoute::BadEnvelope) << row.name;
  }
  EXPECT_EQ(RouteControlRecord(ControlBytes(good.data(), 23), sink), ControlRoute::BadEnvelope);
  EXPECT_EQ(RouteControlRecord(ControlBytes(), sink), ControlRoute::BadEnvelope);
  EXPECT_TRUE(sink.handled.empty());

  // Rail control: taken when the sink waits for it, otherwise a type without a handler.
  const auto rail = RecordOf(MESSAGE_TYPE_RAIL_CONTROL, 48);
  EXPECT_EQ(RouteControlRecord(rail, sink), ControlRoute::Unhandled);
  sink.takeRail = true;
  EXPECT_EQ(RouteControlRecord(rail, sink), ControlRoute::RailControl);
  // Clipboard records always stop at the clipboard, whatever their length.
  EXPECT_EQ(RouteControlRecord(RecordOf(MESSAGE_TYPE_CLIPBOARD_HELLO, 24), sink), ControlRoute::Clipboard);
  // A display reply ends the routing before the typed handler.
  sink.handled.clear();
  sink.takeReply = true;
  EXPECT_EQ(RouteControlRecord(RecordOf(MESSAGE_TYPE_MONITOR_RESULT, 48), sink), ControlRoute::DisplayReply);
  EXPECT_TRUE(sink.handled.empty());

  // A cursor's shape is what follows its fixed part.
  sink.takeReply = false;
  EXPECT_EQ(RouteControlRecord(RecordOf(MESSAGE_TYPE_CURSOR_STATE, 80, 64), sink), ControlRoute::Handled);
  EXPECT_EQ(sink.trailing, 64u);
}

}  // namespace
}  // namespace zorvanesse::app
