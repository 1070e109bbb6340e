#include "media/video/HdrOutput.h"

namespace zorvanesse::media {

// No window carries HDR output state on this platform: the graphics provider binds
// windows to OpenGL with SDR swap chains only.
HdrOutputValues ReadHdrOutput(const QObject*) { return {}; }

}  // namespace zorvanesse::media
