#pragma once
// Video scenario of the local test host: a short H.264 stream made once with FFmpeg's
// libx264 (the testsrc2 pattern, drawn in BT.601 limited range and described so in the
// stream's VUI; a key unit at the start of every group of `rate` units; an access-unit
// delimiter in every unit), cut into access units, each given the host's "ZorvanesseRTC"
// frame-metadata SEI, and sent as native video units at the stream's frame rate.
//
// Like a host, it sends while the session runs: after the last unit ("video-done", which
// tests wait for) it starts over at the first, a key unit, with frame numbers and media
// times running on. A key-frame request from the client (a REQUEST_IDR or
// INVALIDATE_REFERENCE_FRAMES record on "zorvanesse/control/1", or a picture loss
// indication on the video track) is logged ("key-request") and answered by the next unit
// sent: the stream skips ahead to the start of its next group, whose key unit restarts
// the reference chain, and goes on from there ("key-answer"), so that every unit after it
// decodes. Requests that arrive before that unit share its answer. "video-stopped" ends it.
//
// Thread contract: construct before the peer answers (it registers the request handlers,
// which run on the peer layer's threads and only log and count); Run on the owner's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

struct VideoOptions {
  int frames = 0;  // units in the stream; 0: no video
  int width = 320;
  int height = 180;
  int rate = 30;
  uint32_t streamId = 0;
  uint32_t generation = 1;
  uint32_t displays = 1;  // streams streamId, streamId + 1, ... each carry the units
};

// One access unit of the stream, Annex B.
struct H264Unit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// Runs ffmpeg (no shell) and returns the access units; empty on failure (logged).
std::vector<H264Unit> MakeH264Units(const VideoOptions& options, HostLog& log);

class VideoScenario {
 public:
  // Registers the key-frame request handlers: before the peer answers. `units` is the
  // stream, kept by the caller across the host's sessions (Run makes it when empty).
  VideoScenario(HostPeer& peer, const VideoOptions& options, std::vector<H264Unit>& units,
                HostLog& log);
  VideoScenario(const VideoScenario&) = delete;
  VideoScenario& operator=(const VideoScenario&) = delete;

  // Sends until the session closes or `limitMs` after the stream's first pass.
  void Run(int limitMs);

 private:
  struct Requests;

  HostPeer& peer_;
  const VideoOptions options_;
  std::vector<H264Unit>& units_;
  HostLog& log_;
  // Shared with the handlers, which the peer may call until it is destroyed.
  std::shared_ptr<Requests> requests_;
};

}  // namespace zorvanesse::testhost
