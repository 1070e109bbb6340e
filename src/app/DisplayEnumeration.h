#pragma once
// The client's active displays as the display mirror needs them: the name QScreen reports,
// the pixel geometry on the desktop, the exact refresh fraction, the scale factor, the
// primary flag and the work area. On X11 the figures come from the RandR monitors and the
// mode of each monitor's CRTC (read through Qt's xcb connection); QScreen supplies the
// scale, the primary screen and the work area. Where RandR has no figure (no RandR 1.5, a
// monitor without an output, a mode without a pixel clock) the QScreen figure stands in,
// its refresh rate taken in thousandths of a hertz.
//
// Thread contract: GUI thread only (reads QGuiApplication's screens and its X connection).
#include <QList>
#include <QRect>
#include <QString>
#include <cstdint>

namespace zorvanesse::app {

struct DisplayMode {
  QString name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t refreshNumerator = 0;
  uint32_t refreshDenominator = 0;
  bool primary = false;
  double devicePixelRatio = 1.0;  // 1.0 when no QScreen has the name
  QRect workArea;                 // desktop pixels; empty when unknown
};

// Every active display, in the order the system lists them; nothing without a
// QGuiApplication.
QList<DisplayMode> EnumerateDisplayModes();

// The refresh fraction of a RandR mode: pixel clock over the pixels of a frame, doubled
// for interlaced modes and halved for double-scan ones, reduced and kept within 32 bits.
// {0, 0} when the mode has no pixel clock or no frame size.
struct RefreshFraction {
  uint32_t numerator = 0;
  uint32_t denominator = 0;
};
RefreshFraction ModeRefreshFraction(uint32_t dotClock, uint16_t htotal, uint16_t vtotal,
                                    bool interlaced, bool doubleScan);

}  // namespace zorvanesse::app
