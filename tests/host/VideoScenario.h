#pragma once
// Video scenario of the local test host: a short H.264 stream made once with OpenH264
// (the testsrc2 pattern, drawn by ffmpeg in BT.601 limited range and described so in the
// stream's VUI; a key unit at the start of every group of `rate` units; an access-unit
// delimiter in every unit; one slice per picture), each unit given the host's
// "ZorvanesseRTC" frame-metadata SEI with its encoder's code and the unit's measured encode
// time, and sent as native video units at the stream's frame rate.
//
// Like a host, it sends while the session runs: after the moving pattern ("video-done",
// which tests wait for) the last picture stands still, sent as a key unit followed by
// units that repeat it, kStillRate a second for kStillSeconds; frame numbers and media
// times run on. With `loop` (the demo's endless picture) the moving pattern starts again
// from its first unit instead and the stream lasts as long as the session. A key-frame request from the client (a REQUEST_IDR or
// INVALIDATE_REFERENCE_FRAMES record on "zorvanesse/control/1", or a picture loss
// indication on the video track) is logged ("key-request") and answered at once by the next
// unit: the stream skips ahead to the start of its next group (from the still part, back
// to the still key unit), whose key unit restarts the reference chain, and goes on from
// there ("key-answer"), so that every unit after it decodes. Requests that arrive before
// that unit share its answer. Both lines carry the host's steady-clock milliseconds
// ("ms"). "video-stopped" ends the stream.
//
// Thread contract: construct before the peer answers (it registers the request handlers,
// which run on the peer layer's threads and only log, count and wake the sender); Run on
// the owner's thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

// The frame metadata's encoder codes: 5 for OpenH264, this host's software encoder; 0, none
// named, for the units its hostile scenarios make with libx264, which the codes do not name.
inline constexpr uint32_t kSoftwareEncoderCode = 5;
inline constexpr uint32_t kUnnamedEncoderCode = 0;

inline constexpr int kStillRate = 5;        // units per second while the picture stands still
inline constexpr int kStillSeconds = 120;  // then the stream ends

struct VideoOptions {
  int frames = 0;  // units of the moving pattern; 0: no video
  int width = 320;
  int height = 180;
  int rate = 30;
  bool loop = false;  // the moving pattern starts again instead of standing still
  uint32_t streamId = 0;
  uint32_t generation = 1;
  uint32_t displays = 1;  // streams streamId, streamId + 1, ... each carry the units
};

// The pattern's size from "<w>x<h>": even, kMinVideoSide to kMaxVideoSide pixels a side, and
// at most the largest picture OpenH264 codes, kOpenH264MaxMacroblocks macroblocks of 16x16
// pixels (level 5.2's limit: 4096x2304, or 3072x3072).
inline constexpr int kMinVideoSide = 16;
inline constexpr int kMaxVideoSide = 4096;
inline constexpr int kOpenH264MaxMacroblocks = 36864;
bool ParseVideoSize(VideoOptions& options, const std::string& text);

// One access unit of the stream, Annex B.
struct H264Unit {
  std::vector<uint8_t> bytes;
  bool key = false;
  uint32_t encodeUs = 0;  // the encoder's time for it, microseconds
};

// Runs ffmpeg (no shell) with `arguments` between its fixed options and an H.264 output
// and returns the stream's bytes; empty on failure (logged).
std::vector<uint8_t> RunFfmpeg(std::vector<std::string> arguments, HostLog& log);

// The access units of an H.264 stream whose units each start with an access-unit
// delimiter (x264's aud=1), with whether each holds an IDR picture.
std::vector<H264Unit> SplitH264Units(const std::vector<uint8_t>& stream);

// Draws the pattern with ffmpeg (no shell), encodes it in-process and returns the access
// units, the moving pattern's `frames` and then the still part's; empty on failure (logged).
std::vector<H264Unit> MakeH264Units(const VideoOptions& options, HostLog& log);

class VideoScenario {
 public:
  // Registers the key-frame request handlers: before the peer answers. `units` is the
  // stream, kept by the caller across the host's sessions (Run makes it when empty).
  VideoScenario(HostPeer& peer, const VideoOptions& options, std::vector<H264Unit>& units,
                HostLog& log);
  VideoScenario(const VideoScenario&) = delete;
  VideoScenario& operator=(const VideoScenario&) = delete;

  // Sends until the session closes or the still part has lasted kStillSeconds.
  void Run();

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
