#pragma once
// Video scenario of the local test host: a short H.264 stream made with FFmpeg's libx264
// (the testsrc2 pattern, an access-unit delimiter in every unit), cut into access units,
// each given the host's "ZorvanesseRTC" frame-metadata SEI, and sent as native video
// units at the stream's frame rate.
#include <cstdint>
#include <string>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

struct VideoOptions {
  int frames = 0;  // 0: no video
  int width = 320;
  int height = 180;
  int rate = 30;
  uint32_t streamId = 0;
  uint32_t generation = 1;
  uint32_t displays = 1;  // streams streamId, streamId + 1, ... each carry the units
};

// Runs ffmpeg (no shell) and returns the Annex B access units; empty on failure.
std::vector<std::vector<uint8_t>> MakeH264Units(const VideoOptions& options, HostLog& log);

// Sends the units with their metadata, one every frame interval.
void RunVideoScenario(HostPeer& peer, const VideoOptions& options, HostLog& log);

}  // namespace zorvanesse::testhost
