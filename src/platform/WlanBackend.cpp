#include "platform/WlanBackend.h"

namespace zorvanesse::platform {

std::unique_ptr<WlanBackend> CreateWlanBackend() {
  // Linux has no WLAN media-streaming service: behave as if the library were missing.
  return nullptr;
}

}  // namespace zorvanesse::platform
