#pragma once
// What presentation reads of a window's HDR output: whether its swap chain is HDR, the
// brightness of SDR white in it, and a generation that advances with every change.
// Qt Quick renders SDR here (OpenGL has no scRGB swap chain in Qt 6.4), so a window
// without HDR output state reads as SDR with white scale 1.0.
//
// Thread contract: read on the render thread; values are a snapshot.
#include <cstdint>

class QObject;

namespace zorvanesse::media {

struct HdrOutputValues {
  bool found = false;  // the window has HDR output state
  bool hdrActive = false;
  float sdrWhiteScale = 1.0f;
  std::uint64_t generation = 0;
};

HdrOutputValues ReadHdrOutput(const QObject* window);

}  // namespace zorvanesse::media
