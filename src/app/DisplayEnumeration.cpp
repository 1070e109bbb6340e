/*
 * Lists the client's displays. It first tries the RandR 1.5 monitor list over Qt's xcb connection,
 * taking each monitor's refresh rate from the mode of the first output whose CRTC reports one, or
 * else from QScreen. When RandR is unavailable it lists the QScreens instead. Both paths end in
 * FillFromScreen, which matches a QScreen by case-insensitive name to take the scale, the primary
 * flag and the work area. ModeRefreshFraction turns a RandR mode's timing into an exact reduced
 * fraction.
 */
#include "app/DisplayEnumeration.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

namespace zorvanesse::app {

namespace {

// RandR 1.5 is the version requested and required, because GetMonitors needs it.
constexpr uint32_t kRandrMajor = 1;
constexpr uint32_t kRandrMinorWithMonitors = 5;
constexpr double kMilliHertz = 1000.0;

// xcb replies are allocated with malloc, so Reply releases them with std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Returns the first screen whose name matches regardless of case, or nullptr when none matches.
QScreen* ScreenNamed(const QString& name) {
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->name().compare(name, Qt::CaseInsensitive) == 0) return screen;
  }
  return nullptr;
}

// Scale, primary flag and work area from the QScreen of that name.
void FillFromScreen(DisplayMode& mode) {
  QScreen* screen = ScreenNamed(mode.name);
  // Without a matching screen, the mode keeps its defaults: a scale of 1.0, not primary, and an
  // empty work area.
  if (!screen) return;
  mode.primary = screen == QGuiApplication::primaryScreen();
  mode.devicePixelRatio = screen->devicePixelRatio();
  const QRect logical = screen->geometry();
  const QRect available = screen->availableGeometry();
  if (available.isEmpty()) return;
  const double dpr = mode.devicePixelRatio;
  // The available area's offset from its screen's logical origin is scaled to device pixels and
  // added to the monitor's pixel origin. For example, with a scale of 1.5, a 32-unit top offset
  // and an available height of 1000, the work area starts 48 pixels below mode.y and is 1500
  // pixels tall.
  mode.workArea = QRect(mode.x + int(std::lround((available.x() - logical.x()) * dpr)),
                        mode.y + int(std::lround((available.y() - logical.y()) * dpr)),
                        int(std::lround(available.width() * dpr)),
                        int(std::lround(available.height() * dpr)));
}

// The refresh rate Qt reports for the screen, in thousandths of a hertz.
RefreshFraction ScreenRefresh(const QString& name) {
  QScreen* screen = ScreenNamed(name);
  if (!screen) return {};
  const double rate = screen->refreshRate();
  // Rejects rates that are not finite, not positive, or whose thousandths would overflow 32 bits.
  // For example, 59.94 Hz becomes {59940, 1000}, left unreduced.
  if (!std::isfinite(rate) || rate <= 0 || rate > std::numeric_limits<uint32_t>::max() / kMilliHertz) {
    return {};
  }
  return {static_cast<uint32_t>(std::lround(rate * kMilliHertz)), static_cast<uint32_t>(kMilliHertz)};
}

QString AtomName(xcb_connection_t* c, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  // A failed atom lookup gives an empty name.
  if (!reply) return {};
  return QString::fromUtf8(xcb_get_atom_name_name(reply.get()),
                           xcb_get_atom_name_name_length(reply.get()));
}

// The refresh fraction of the mode the output's CRTC runs, if it has one.
RefreshFraction OutputRefresh(xcb_connection_t* c, xcb_randr_output_t output,
                              const xcb_randr_get_screen_resources_current_reply_t* resources) {
  const xcb_timestamp_t stamp = resources->config_timestamp;
  Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, stamp), nullptr));
  // An output without a CRTC gives {0, 0}, so the caller tries the monitor's next output.
  if (!info || info->crtc == XCB_NONE) return {};
  Reply<xcb_randr_get_crtc_info_reply_t> crtc(
      xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, stamp), nullptr));
  if (!crtc || crtc->mode == XCB_NONE) return {};
  const xcb_randr_mode_info_t* modes =
      xcb_randr_get_screen_resources_current_modes(resources);
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources);
  // Looks for the CRTC's mode id in the resource list; if no entry matches, the result is {0, 0}.
  for (int i = 0; i < count; ++i) {
    const xcb_randr_mode_info_t& m = modes[i];
    if (m.id != crtc->mode) continue;
    return ModeRefreshFraction(m.dot_clock, m.htotal, m.vtotal,
                               (m.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) != 0,
                               (m.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) != 0);
  }
  return {};
}

// The RandR 1.5 monitors; nothing when the server or the platform has none.
std::optional<QList<DisplayMode>> RandrMonitors() {
  // The X11 native interface is absent on other platforms, and then the QScreen path is used.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return std::nullopt;
  xcb_connection_t* c = x11->connection();
  Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      c, xcb_randr_query_version(c, kRandrMajor, kRandrMinorWithMonitors), nullptr));
  // Requires major version 1 and a minor version of at least 5.
  if (!version || version->major_version != kRandrMajor ||
      version->minor_version < kRandrMinorWithMonitors) {
    return std::nullopt;
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t roots = xcb_setup_roots_iterator(setup);
  // Only the first root screen is used.
  if (!roots.rem) return std::nullopt;
  const xcb_window_t root = roots.data->root;
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  Reply<xcb_randr_get_monitors_reply_t> monitors(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!resources || !monitors) return std::nullopt;

  QList<DisplayMode> list;
  for (xcb_randr_monitor_info_iterator_t it =
           xcb_randr_get_monitors_monitors_iterator(monitors.get());
       it.rem; xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* info = it.data;
    DisplayMode mode;
    mode.name = AtomName(c, info->name);
    mode.x = info->x;
    mode.y = info->y;
    mode.width = info->width;
    mode.height = info->height;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(info);
    const int outputCount = xcb_randr_monitor_info_outputs_length(info);
    RefreshFraction refresh;
    // Stops at the first output whose refresh fraction has a nonzero denominator; outputs of
    // XCB_NONE are skipped.
    for (int i = 0; i < outputCount && refresh.denominator == 0; ++i) {
      if (outputs[i] != XCB_NONE) refresh = OutputRefresh(c, outputs[i], resources.get());
    }
    if (refresh.denominator == 0) refresh = ScreenRefresh(mode.name);
    mode.refreshNumerator = refresh.numerator;
    mode.refreshDenominator = refresh.denominator;
    // This runs after x and y are set, because the work area is placed relative to them.
    FillFromScreen(mode);
    list.append(mode);
  }
  return list;
}

// Every QScreen with its native pixel figures as Qt reports them.
QList<DisplayMode> QtScreens() {
  QList<DisplayMode> list;
  for (QScreen* screen : QGuiApplication::screens()) {
    DisplayMode mode;
    mode.name = screen->name();
    const double dpr = screen->devicePixelRatio();
    const QRect g = screen->geometry();
    // Qt's geometry is in logical units, so it is scaled by the device pixel ratio and rounded.
    // Negative sizes are clamped to 0 before the unsigned cast.
    mode.x = int32_t(std::lround(g.x() * dpr));
    mode.y = int32_t(std::lround(g.y() * dpr));
    mode.width = uint32_t(std::max(0L, std::lround(g.width() * dpr)));
    mode.height = uint32_t(std::max(0L, std::lround(g.height() * dpr)));
    const RefreshFraction refresh = ScreenRefresh(mode.name);
    mode.refreshNumerator = refresh.numerator;
    mode.refreshDenominator = refresh.denominator;
    FillFromScreen(mode);
    list.append(mode);
  }
  return list;
}

}  // namespace

RefreshFraction ModeRefreshFraction(uint32_t dotClock, uint16_t htotal, uint16_t vtotal,
                                    bool interlaced, bool doubleScan) {
  uint64_t numerator = dotClock;
  uint64_t denominator = uint64_t(htotal) * vtotal;
  // A zero pixel clock or a zero frame size gives {0, 0}, which callers treat as "no figure".
  if (numerator == 0 || denominator == 0) return {};
  if (interlaced) numerator *= 2;
  if (doubleScan) denominator *= 2;
  // For example, a clock of 148500000 over 2200×1125 reduces to exactly {60, 1}.
  const uint64_t g = std::gcd(numerator, denominator);
  numerator /= g;
  denominator /= g;
  // Doubling can push either term past 32 bits. Both are then halved, rounding up, until they fit;
  // this keeps the ratio close and neither term reaches 0.
  while (numerator > std::numeric_limits<uint32_t>::max() ||
         denominator > std::numeric_limits<uint32_t>::max()) {
    numerator = (numerator + 1) / 2;
    denominator = (denominator + 1) / 2;
  }
  return {static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator)};
}

QList<DisplayMode> EnumerateDisplayModes() {
  if (!qGuiApp) return {};
  // An engaged but empty RandR list is still returned; only an absent result falls back to
  // QScreen.
  if (std::optional<QList<DisplayMode>> randr = RandrMonitors()) return *randr;
  return QtScreens();
}

}  // namespace zorvanesse::app
