/*
 * Runs the shared video depacketizer fuzz body with the H.265 depacketizer.
 */
#include <cstring>

#include "MediaVideoFuzz.h"
#include "rtc/H265RtpDepacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzVideoDepacketizer<rtc::H265RtpDepacketizer>(data, size);
}
