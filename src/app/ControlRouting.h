#pragma once
// The validation, typed decoding and routing of the control records a host sends to the
// controller: the envelope check, the minimum length of each type the controller reads,
// the copy of the fixed part into its record structure, and the order in which a record
// is offered to the controller's steps (a Windows sign-out answer, the clipboard, the
// client-display mirror, then the handler of its type). The controller's own state stays
// behind the sink; this unit needs neither Qt nor the controller, so the fuzz build
// compiles it and drives it through the same routing.
//
// Thread contract: pure functions; any thread. The sink runs on the caller's thread.
#include <cstdint>
#include <optional>
#include <span>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::app {

using ControlBytes = std::span<const std::uint8_t>;

// The envelope of a record from the host: at least a header, magic "VNTR", version 1,
// fixed_size at least 24 and fixed_size + trailing_size equal to the record's length.
// Flags and sequence are not examined. Returns the header, or nothing.
std::optional<zorvan::protocol::RecordHeader> CheckEnvelope(ControlBytes record);

// The minimum length of a record type the controller reads, or 0 for a type without a
// handler of its own.
int MinimumRecordLength(std::uint16_t type);

// The controller's side of the routing. Each step sees only records that passed the
// envelope check; the typed handlers only records at least as long as their type's minimum.
class ControlRecordSink {
 public:
  virtual ~ControlRecordSink() = default;

  // MESSAGE_TYPE_RAIL_CONTROL: true when the record was taken (the answer to a pending
  // Windows sign-out of a desktop session); otherwise routing goes on and finds no handler.
  virtual bool TakeRailControl(ControlBytes /*record*/) { return false; }
  // The clipboard types (0x600 to 0x603); routing always stops after this step.
  virtual void ClipboardRecord(ControlBytes /*record*/) {}
  // Every other record before its handler: true when it was the answer the client-display
  // mirror waits for, which ends the routing.
  virtual bool TakeDisplayReply(ControlBytes /*record*/, std::uint16_t /*type*/) { return false; }

  virtual void CreateMonitorResult(const zorvan::protocol::CreateMonitorResult&) {}
  virtual void MonitorResult(const zorvan::protocol::MonitorResult&) {}
  virtual void InputMetrics(const zorvan::protocol::InputMetricsEvent&) {}
  // trailing: the bytes behind the record's fixed part (the cursor shape, if any).
  virtual void CursorState(const zorvan::protocol::CursorStateEvent&,
                           const zorvan::protocol::RecordHeader&, ControlBytes /*trailing*/) {}
  virtual void StreamConfiguration(const zorvan::protocol::StreamConfigurationEvent&) {}
  // record: the whole record (the statistics keep its first 196 bytes).
  virtual void EncoderControl(const zorvan::protocol::EncoderControlEvent&, ControlBytes /*record*/) {}
  virtual void AudioStreamConfiguration(const zorvan::protocol::AudioStreamConfigurationEvent&) {}
  virtual void MicrophoneState(const zorvan::protocol::MicrophoneStateEvent&) {}
  virtual void SessionStatus(const zorvan::protocol::SessionStatusEvent&) {}
};

// Where a record went.
enum class ControlRoute : std::uint8_t {
  BadEnvelope,   // dropped: the envelope check failed
  RailControl,   // taken by TakeRailControl
  Clipboard,     // handed to ClipboardRecord
  DisplayReply,  // taken by TakeDisplayReply
  TooShort,      // dropped: shorter than its type's minimum
  Unhandled,     // a type without a handler
  Handled,       // decoded and handed to its typed handler
};

// Routes one record through the sink in the controller's order.
ControlRoute RouteControlRecord(ControlBytes record, ControlRecordSink& sink);

}  // namespace zorvanesse::app
