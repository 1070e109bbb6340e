/*
 * Runs the shared video depacketizer fuzz body with the H.264 depacketizer.
 */
#include <cstring>

#include "MediaVideoFuzz.h"
#include "rtc/H264RtpDepacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzVideoDepacketizer<rtc::H264RtpDepacketizer>(data, size);
}
