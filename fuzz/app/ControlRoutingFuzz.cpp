// Control records from a host through the controller's routing (envelope, per-type
// minimum length, typed decoding, the order of the controller's steps) into a recording
// sink. The first byte chooses whether the sink takes a rail-control record (a pending
// Windows sign-out) and a display reply (the client-display mirror waiting); the rest is
// one record. Every route must agree with the record's bytes: a typed handler sees only a
// record that passed the envelope and is at least its type's minimum, with the header the
// envelope read; a cursor shape never reaches past the record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/ControlRouting.h"

namespace {

using namespace zorvan::protocol;
using zorvanesse::app::ControlBytes;
using zorvanesse::app::ControlRoute;

struct RecordingSink final : zorvanesse::app::ControlRecordSink {
  bool takeRail = false;
  bool takeReply = false;
  ControlBytes record;
  int calls = 0;
  uint16_t handledType = 0;
  uint32_t checksum = 0;

  bool TakeRailControl(ControlBytes r) override {
    Check(r);
    return takeRail;
  }
  void ClipboardRecord(ControlBytes r) override {
    Check(r);
    ++calls;
  }
  bool TakeDisplayReply(ControlBytes r, uint16_t) override {
    Check(r);
    return takeReply;
  }
  void CreateMonitorResult(const zorvan::protocol::CreateMonitorResult& e) override { Typed(e); }
  void MonitorResult(const zorvan::protocol::MonitorResult& e) override { Typed(e); }
  void InputMetrics(const InputMetricsEvent& e) override { Typed(e); }
  void CursorState(const CursorStateEvent& e, const RecordHeader& header, ControlBytes trailing) override {
    Typed(e);
    if (header.type != e.header.type) std::abort();
    if (trailing.data() != record.data() + header.fixed_size ||
        trailing.data() + trailing.size() != record.data() + record.size())
      std::abort();
    for (uint8_t b : trailing) checksum += b;  // every trailing byte must be readable
  }
  void StreamConfiguration(const StreamConfigurationEvent& e) override { Typed(e); }
  void EncoderControl(const EncoderControlEvent& e, ControlBytes r) override {
    Typed(e);
    Check(r);
  }
  void AudioStreamConfiguration(const AudioStreamConfigurationEvent& e) override { Typed(e); }
  void MicrophoneState(const MicrophoneStateEvent& e) override { Typed(e); }
  void SessionStatus(const SessionStatusEvent& e) override { Typed(e); }

  void Check(ControlBytes r) const {
    if (r.data() != record.data() || r.size() != record.size()) std::abort();
  }
  template <typename T>
  void Typed(const T& event) {
    ++calls;
    handledType = event.header.type;
    if (record.size() < sizeof(T) || event.header.type != T::kType) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  RecordingSink sink;
  sink.takeRail = (data[0] & 1) != 0;
  sink.takeReply = (data[0] & 2) != 0;
  sink.record = ControlBytes(data + 1, size - 1);
  const ControlRoute route = zorvanesse::app::RouteControlRecord(sink.record, sink);
  const auto header = zorvanesse::app::CheckEnvelope(sink.record);
  if ((route == ControlRoute::BadEnvelope) != !header.has_value()) std::abort();
  switch (route) {
    case ControlRoute::BadEnvelope:
    case ControlRoute::RailControl:
    case ControlRoute::DisplayReply:
    case ControlRoute::TooShort:
    case ControlRoute::Unhandled:
      if (sink.calls != 0) std::abort();
      break;
    case ControlRoute::Clipboard:
      if (sink.calls != 1 || !IsClipboardRecordType(header->type)) std::abort();
      break;
    case ControlRoute::Handled:
      if (sink.calls != 1 || sink.handledType != header->type ||
          sink.record.size() < size_t(zorvanesse::app::MinimumRecordLength(header->type)))
        std::abort();
      break;
  }
  if (route == ControlRoute::RailControl && (!sink.takeRail || header->type != MESSAGE_TYPE_RAIL_CONTROL))
    std::abort();
  if (route == ControlRoute::DisplayReply && !sink.takeReply) std::abort();
  return 0;
}
