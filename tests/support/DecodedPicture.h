#pragma once
// The picture of a decoded frame as an image whichever way the decoder handed it over:
// its image, or its planes converted to 8-bit RGBA with libswscale by the frame's own
// colour description (so a frame that names the wrong matrix or range reads wrong).
// Null for a frame with neither.
#include <QImage>

#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoFrame.h"

namespace zorvanesse::testing {

inline QImage DecodedPicture(const media::VideoFrame& frame) {
  if (frame.kind == media::VideoFrameKind::Planes && frame.planes) {
    return media::ConvertPlanesToRgba(*frame.planes);
  }
  return frame.image ? *frame.image : QImage();
}

}  // namespace zorvanesse::testing
