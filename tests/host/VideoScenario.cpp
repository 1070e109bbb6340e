#include "host/VideoScenario.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "common/records/RecordLayouts.h"
#include "host/ControlScenario.h"
#include "support/FrameMetadataSei.h"

extern char** environ;

namespace zorvanesse::testhost {

namespace {

// Start of every access-unit delimiter NAL (4-byte start code, type 9).
std::vector<size_t> DelimiterOffsets(const std::vector<uint8_t>& s) {
  std::vector<size_t> offsets;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9)
      offsets.push_back(i);
  return offsets;
}

bool IsIdr(const std::vector<uint8_t>& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i)
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) return true;
  return false;
}

// Beyond this lag behind the frame clock (a stalled host) the clock starts again from now
// instead of sending the missed units in a burst.
constexpr auto kMaxLag = std::chrono::seconds(1);

}  // namespace

bool ParseVideoSize(VideoOptions& options, const std::string& text) {
  int width = 0, height = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &end) != 2) return false;
  const auto fits = [](int side) {
    return side >= kMinVideoSide && side <= kMaxVideoSide && side % 2 == 0;
  };
  if (!fits(width) || !fits(height)) return false;
  options.width = width;
  options.height = height;
  return true;
}

std::vector<H264Unit> SplitH264Units(const std::vector<uint8_t>& stream) {
  const auto offsets = DelimiterOffsets(stream);
  std::vector<H264Unit> units;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : stream.size();
    H264Unit unit;
    unit.bytes.assign(stream.begin() + std::ptrdiff_t(offsets[i]), stream.begin() + std::ptrdiff_t(end));
    unit.key = IsIdr(unit.bytes);
    units.push_back(std::move(unit));
  }
  return units;
}

std::vector<uint8_t> RunFfmpeg(std::vector<std::string> arguments, HostLog& log) {
  char path[] = "/tmp/zv-test-host-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  const std::string output = std::string(path) + ".h264";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  args.insert(args.end(), {"-f", "h264", output});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0)
    waitpid(pid, &status, 0);
  unlink(path);
  if (status != 0) {
    log.Write("ffmpeg-failed", Field("status", uint64_t(status)));
    unlink(output.c_str());
    return {};
  }
  std::ifstream in(output, std::ios::binary);
  std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(output.c_str());
  return stream;
}

std::vector<H264Unit> MakeH264Units(const VideoOptions& o, HostLog& log) {
  const std::string source = "testsrc2=size=" + std::to_string(o.width) + "x" +
                             std::to_string(o.height) + ":rate=" + std::to_string(o.rate);
  // testsrc2 draws in YUV with the BT.601 matrix at limited range: the stream says so. Key
  // units start every group of `rate` units of the moving pattern and the still part, which
  // holds the last picture: at a constant quantizer the still part's units after its key
  // unit are skips that all show one picture. One encoder thread: the stream is small, and
  // threads cost more than they save here.
  const int still = kStillRate * kStillSeconds;
  const std::string keys = "expr:lt(n," + std::to_string(o.frames) + ")*not(mod(n," +
                           std::to_string(o.rate) + "))+eq(n," + std::to_string(o.frames) + ")";
  const std::vector<uint8_t> stream = RunFfmpeg(
      {"-f", "lavfi", "-i", source, "-vf",
       "trim=end_frame=" + std::to_string(o.frames) + ",tpad=stop_mode=clone:stop=" +
           std::to_string(still),
       "-frames:v", std::to_string(o.frames + still), "-c:v", "libx264", "-threads", "1", "-preset",
       "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-qp", "20", "-bf", "0", "-g",
       std::to_string(o.frames + still + 1), "-force_key_frames", keys, "-forced-idr", "1",
       "-x264-params", "aud=1:scenecut=0", "-color_range", "tv", "-colorspace", "smpte170m",
       "-color_primaries", "smpte170m", "-color_trc", "smpte170m"},
      log);
  if (stream.empty()) return {};
  std::vector<H264Unit> units = SplitH264Units(stream);
  if (units.size() != size_t(o.frames + still) || !units.front().key ||
      !units[size_t(o.frames)].key) {
    log.Write("video-invalid", Field("units", units.size()));
    return {};
  }
  log.Write("video-made", Field("units", units.size()) + ", " + Field("bytes", stream.size()));
  return units;
}

// The client's key-frame requests, counted until the sender answers them. The handlers
// run on the peer layer's threads and wake the sender.
struct VideoScenario::Requests {
  Requests(HostLog& log, const VideoOptions& options) : log(log), options(options) {}

  // Steady-clock milliseconds: one clock for every session of the host.
  static uint64_t Ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  }

  void Note(const std::string& source, uint32_t stream, uint32_t generation, uint64_t frame,
            uint32_t reason) {
    const std::string fields = Field("source", source) + ", " + Field("stream", stream) + ", " +
                               Field("generation", generation) + ", " + Field("frame", frame) +
                               ", " + Field("reason", reason) + ", " + Field("ms", Ms());
    if (stream < options.streamId || stream - options.streamId >= options.displays) {
      log.Write("key-request-ignored", fields);  // not a stream of this host
      return;
    }
    log.Write("key-request", fields);
    {
      std::lock_guard lock(mutex);
      ++pending;
    }
    wake.notify_all();
  }

  void OnControlRecord(const std::vector<uint8_t>& record) {
    using namespace zorvan::protocol;
    if (record.size() < sizeof(RecordHeader)) return;
    const auto header = LoadRecord<RecordHeader>(record.data());
    if (header.type == MESSAGE_TYPE_REQUEST_IDR && record.size() == sizeof(RequestIdrFrame)) {
      const auto request = LoadRecord<RequestIdrFrame>(record.data());
      Note("request-idr", request.stream_id, request.generation, request.frame_number,
           request.reason);
    } else if (header.type == MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES &&
               record.size() == sizeof(InvalidateReferenceFramesRequest)) {
      // Answered with a key unit too: this host keeps no older references to code against.
      const auto request = LoadRecord<InvalidateReferenceFramesRequest>(record.data());
      Note("invalidate", request.stream_id, request.generation, request.first_frame, 0);
    }
  }

  // Waits until `until` or a request; returns the requests pending and clears them.
  uint64_t Wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    wake.wait_until(lock, until, [this] { return pending > 0; });
    return std::exchange(pending, 0);
  }

  HostLog& log;
  const VideoOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t pending = 0;  // under the mutex
};

VideoScenario::VideoScenario(HostPeer& peer, const VideoOptions& options,
                             std::vector<H264Unit>& units, HostLog& log)
    : peer_(peer),
      options_(options),
      units_(units),
      log_(log),
      requests_(std::make_shared<Requests>(log, options)) {
  peer_.AddRecordHandler(kClientControlLabel, [requests = requests_](std::vector<uint8_t> record) {
    requests->OnControlRecord(record);
  });
  peer_.SetKeyframeRequestHandler(
      [requests = requests_, stream = options.streamId, generation = options.generation] {
        requests->Note("pli", stream, generation, 0, 0);
      });
}

void VideoScenario::Run() {
  using Clock = std::chrono::steady_clock;
  if (options_.frames <= 0) return;
  if (units_.empty()) units_ = MakeH264Units(options_, log_);
  if (units_.empty()) return;
  const size_t moving = size_t(options_.frames);  // the still part starts here
  const auto interval = std::chrono::microseconds(1000000 / std::max(1, options_.rate));
  const auto stillInterval = std::chrono::microseconds(1000000 / kStillRate);
  const auto start = Clock::now();
  auto next = start;
  std::optional<Clock::time_point> deadline;  // set when the picture stands still
  uint64_t frame = 0;
  uint64_t answers = 0;
  size_t index = 0;
  // After the moving pattern: its first (key) unit again with --video-loop, else the still
  // part, whose last unit is followed by its first.
  const auto advance = [&](size_t i) {
    if (options_.loop && i + 1 == moving) return size_t(0);
    return i + 1 == units_.size() ? moving : i + 1;
  };
  for (;;) {
    const uint64_t asked = requests_->Wait(next);
    if (peer_.Closed() || (deadline && Clock::now() >= *deadline)) break;
    if (asked > 0) {
      while (!units_[index].key) index = advance(index);
      ++answers;
      log_.Write("key-answer", Field("frame", frame + 1) + ", " + Field("unit", index + 1) + ", " +
                                   Field("requests", asked) + ", " + Field("ms", Requests::Ms()));
    }
    ++frame;
    const H264Unit& raw = units_[index];
    const uint64_t mediaTimeUs = uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    // The same picture on every display of the scenario (--monitors).
    for (uint32_t display = 0; display < options_.displays; ++display) {
      zorvan::testing::SeiFrame meta;
      meta.streamId = options_.streamId + display;
      meta.generation = options_.generation;
      meta.frameNumber = frame;
      meta.codec = 1;
      meta.flags = raw.key ? 0x10 : 0;
      meta.pts = mediaTimeUs;
      meta.mediaTimeUs = mediaTimeUs;
      const auto unit = zorvan::testing::WithFrameMetadata(raw.bytes, meta);
      peer_.SendVideoUnit(unit, frame, raw.key, meta.streamId, options_.generation, mediaTimeUs);
      // Every unit of the moving pattern; afterwards only the answers are logged.
      if (display == 0 && !deadline)
        log_.Write("video-unit", Field("frame", frame) + ", " + Field("size", unit.size()) +
                                     ", " + Field("key", uint64_t(raw.key)));
    }
    index = advance(index);
    if (!deadline && index >= moving) {
      deadline = Clock::now() + std::chrono::seconds(kStillSeconds);
      log_.Write("video-done", Field("units", frame) + ", " +
                                   Field("dropped_packets", peer_.DroppedPackets()));
    }
    next += index >= moving ? stillInterval : interval;
    if (Clock::now() - next > kMaxLag) next = Clock::now();
  }
  log_.Write("video-stopped", Field("units", frame) + ", " + Field("key_answers", answers) +
                                  ", " + Field("dropped_packets", peer_.DroppedPackets()));
}

}  // namespace zorvanesse::testhost
