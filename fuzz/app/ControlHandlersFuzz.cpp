// Control records from a host through the controller's routing into the handlers' work
// that needs no controller state: cursor shapes become images, stream configurations are
// checked, session-status reports become the texts the user sees. The first byte chooses
// the session mode (bit 0: applications); the rest is one record. Checked: a shape image
// has the record's sides and its hotspot inside; an accepted configuration lies in the
// session's stream ids and the size and rate bounds; every text is short and plain.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "QtFuzzApplication.h"
#include "app/ControlRecords.h"
#include "app/ControlRouting.h"
#include "app/CursorShape.h"

namespace {

using namespace zorvan::protocol;
using zorvanesse::app::ControlBytes;

void CheckText(const QString& text) {
  if (text.size() > 400) std::abort();
  for (const QChar ch : text)
    if (ch.unicode() < 0x20) std::abort();
}

struct HandlerSink final : zorvanesse::app::ControlRecordSink {
  bool applications = false;

  void CursorState(const CursorStateEvent& e, const RecordHeader&, ControlBytes trailing) override {
    const auto shape = zorvanesse::app::CursorShapeFromRecord(e, trailing);
    if (!shape) return;
    if (shape->colour.width() != int(e.width) || shape->colour.height() != int(e.height)) std::abort();
    if (!shape->mask.isNull() && shape->mask.size() != shape->colour.size()) std::abort();
    if (!shape->colour.rect().contains(shape->hotspot)) std::abort();
  }
  void StreamConfiguration(const StreamConfigurationEvent& e) override {
    if (!zorvanesse::app::IsValidStreamConfiguration(e, applications)) return;
    const auto& c = e.configuration;
    if (e.stream_id > (applications ? 31u : 3u)) std::abort();
    if (c.width < 64 || c.width > 16384 || c.height < 64 || c.height > 16384) std::abort();
    if (c.frame_rate_denominator == 0) std::abort();
    CheckText(zorvanesse::app::CodecLabel(c.codec));
  }
  void SessionStatus(const SessionStatusEvent& e) override {
    CheckText(zorvanesse::app::RdshReasonText(e.detail));
    CheckText(zorvanesse::app::SessionEndedText(e.error_code));
    CheckText(zorvanesse::app::InitializationFailureText(e.detail, e.error_code));
    CheckText(zorvanesse::app::MediaFailureText(e.detail, e.error_code));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorvan::fuzz::QtFuzzApplication application("control_handlers_fuzz",
                                                     QStringLiteral("zorvanesse.*=false"));
  if (size < 1) return 0;
  HandlerSink sink;
  sink.applications = (data[0] & 1) != 0;
  zorvanesse::app::RouteControlRecord(ControlBytes(data + 1, size - 1), sink);
  return 0;
}
