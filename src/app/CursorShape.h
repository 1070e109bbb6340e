#pragma once
// The host's cursor shape (a MESSAGE_TYPE_CURSOR_STATE record's figures and the bytes
// behind its fixed part) as images: checked against the record first (sides 1..512, a
// pitch of at least four bytes a pixel, a shape inside the record, type 1 colour or type 2
// masked colour). The controller makes its cursor of them; this unit needs no display, so
// the fuzz build compiles it.
//
// Thread contract: pure functions; any thread.
#include <QImage>
#include <QPoint>
#include <cstdint>
#include <optional>
#include <span>

#include "common/records/RecordLayouts.h"

namespace zorvanesse::app {

inline constexpr std::uint32_t kMaxCursorSide = 512;

struct CursorShapeImages {
  // Type 1: premultiplied ARGB, `mask` null. Type 2: one-bit colour (1 = black) and mask
  // (1 = transparent), each with the table {white, black}.
  QImage colour;
  QImage mask;
  QPoint hotspot;  // inside the picture
};

// The images of the shape, or nothing when the figures do not hold together.
std::optional<CursorShapeImages> CursorShapeFromRecord(const zorvan::protocol::CursorStateEvent& event,
                                                       std::span<const std::uint8_t> trailing);

}  // namespace zorvanesse::app
