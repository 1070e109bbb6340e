#pragma once
// Hostile scenarios of the local test host (--hostile <name>, one or more): short scripted
// attacks a compromised or broken host could make, run once per session after the start
// records and before the video, so that the session's own video and clipboard show
// afterwards whether the client still works. Each is logged as "hostile" with its name
// when it starts and "hostile-done" when its last byte was handed to the peer.
//   stream-flood     1000 stream configurations (stream ids 1 to 1000, 1920x1080)
//   unknown-streams  one video unit each for the stream ids 4 to 31 and for 10,000 ids
//                    past them, none of them configured
//   record-flood     102,400 records of a type the client ignores, back to back
//   cursor-burst     1000 cursor states of the session's stream, each in a message of its
//                    own, back to back: a burst a healthy host may send, which the client
//                    must take without ending the session
//   huge-keyframe    8192x8192 H.264 key frames (three) on a stream configured as 1920x1080
//   slow-keyframes   a 3840x2160 display whose first unit is not a key unit (the client asks
//                    for one), then six key frames of noise, 8 MB of CABAC each (the largest
//                    a unit may be: each takes long to decode), 2.5 s apart; the host does not
//                    answer the client's requests for it
//   slow-keyframes-deltas  the same display, first a unit that is not a key unit, then a
//                    30 fps stream of four key frames of noise (3.3 MB each, several frame
//                    intervals to decode), 2.5 s apart, each followed by the small units
//                    that repeat its picture until the next; requests are not answered
//   cropped-picture  H.264 coded at 8192x8192 with 16 reference frames and cropped to
//                    1920x1080 (17 units) on a stream configured as 1920x1080
//   clipboard-bomb   a 4096x4096 PNG of 16 KiB and 16 MiB of text, chunks back to back;
//                    then the client's answer to each is awaited (up to 60 s) and logged
//                    as "hostile-clipboard-answer" with its id and status, so that the text
//                    is taken up before the client copies anything itself
//   transfer-id-max  one clipboard chunk with transfer id 2^64-1
// (shape-checkerboard, 2048x2048 application windows with every second pixel transparent,
// is an option of the applications scenario: ApplicationsOptions::checkerboard.)
//
// Thread contract: construct before the peer answers (it registers a record handler that
// runs on the peer layer's threads and only notes the client's clipboard hello and
// acknowledgements); Run on the owner's thread, which sends nothing else meanwhile.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"
#include "host/VideoScenario.h"

namespace zorvanesse::testhost {

struct HostileOptions {
  std::vector<std::string> scenarios;  // in the order given
};

// Adds one scenario by name; false for a name this host does not know.
bool AddHostileScenario(HostileOptions& options, const std::string& name);

// The units of the video scenarios, by scenario name, in the order each sends them (empty:
// FFmpeg failed, logged). FFmpeg codes them once per host, before it listens: a picture of
// 8192x8192 or of 4K noise takes from seconds to over a minute on a loaded machine, which
// no session may wait for (the client gives a host 45 s to show its own first picture).
struct HostilePictures {
  std::map<std::string, std::vector<H264Unit>> units;
};
HostilePictures PrepareHostilePictures(const HostileOptions& options, HostLog& log);

class HostileScenario {
 public:
  // `pictures` outlives the scenario.
  HostileScenario(HostPeer& peer, HostileOptions options, const HostilePictures& pictures,
                  HostLog& log);
  HostileScenario(const HostileScenario&) = delete;
  HostileScenario& operator=(const HostileScenario&) = delete;

  // Runs every scenario in order. `units` is the session's H.264 stream (its small units
  // carry the unknown streams' video).
  void Run(const std::vector<H264Unit>& units, const VideoOptions& video);

 private:
  void StreamFlood();
  void UnknownStreams(const std::vector<H264Unit>& units, const VideoOptions& video);
  void RecordFlood();
  void CursorBurst();
  void HugeKeyFrame(const VideoOptions& video);
  void CroppedPicture(const VideoOptions& video);
  void SlowKeyFrames(const VideoOptions& video);
  void SlowKeyFramesWithDeltas(const VideoOptions& video);
  // The prepared units of a scenario; empty when there are none.
  const std::vector<H264Unit>& Units(const std::string& name) const;
  // Announces a second display of `width` x `height` and sends it `units`, each with its
  // frame metadata: the first `intervalMs` after the announcement, each later one
  // `thenIntervalMs` after the one before (-1: `intervalMs`).
  void SendToSecondDisplay(const std::vector<H264Unit>& units, const VideoOptions& video,
                           uint32_t width = 1920, uint32_t height = 1080, int intervalMs = 700,
                           int thenIntervalMs = -1);
  void ClipboardBomb();
  void TransferIdMax();
  bool SendClipboardItem(std::uint64_t transferId, std::uint32_t format,
                         const std::vector<uint8_t>& item);
  bool WaitForClipboardHello();
  // Waits for the client's last acknowledgement of each item (id, size), up to
  // kClipboardAnswerWaitMs in all, and logs each one seen.
  void LogClipboardAnswers(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& items);

  HostPeer& peer_;
  const HostileOptions options_;
  const HostilePictures& pictures_;
  HostLog& log_;
  uint64_t sequence_ = 1000;
  // What the record handler notes of the client's clipboard records: its hello, and per
  // transfer id the offset and status of the latest acknowledgement.
  struct ClipboardSeen {
    std::atomic<bool> hello{false};
    std::mutex mutex;
    std::condition_variable acked;
    std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> acks;
  };
  std::shared_ptr<ClipboardSeen> clipboardSeen_ = std::make_shared<ClipboardSeen>();
};

}  // namespace zorvanesse::testhost
