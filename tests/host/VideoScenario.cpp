#include "host/VideoScenario.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include <wels/codec_api.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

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
  if (!fits(width) || !fits(height) ||
      ((width + 15) / 16) * ((height + 15) / 16) > kOpenH264MaxMacroblocks)
    return false;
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

namespace {

struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// ffmpeg (no shell) drawing `frames` pictures of testsrc2 as raw 8-bit 4:2:0 onto a pipe.
class PatternSource {
 public:
  PatternSource(const VideoOptions& o, HostLog& log) : log_(log) {
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc2=size=" + std::to_string(o.width) + "x" + std::to_string(o.height) +
            ":rate=" + std::to_string(o.rate),
        "-frames:v", std::to_string(o.frames), "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const bool spawned = posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!spawned) {
      close(fds[0]);
      pid_ = 0;
      return;
    }
    in_ = fdopen(fds[0], "rb");
    if (!in_) close(fds[0]);
  }
  PatternSource(const PatternSource&) = delete;
  PatternSource& operator=(const PatternSource&) = delete;

  // Reads the next picture into `frame`'s planes; false at the end or on failure.
  bool Read(AVFrame& frame) {
    if (!in_) return false;
    for (int plane = 0; plane < 3; ++plane) {
      const int width = plane == 0 ? frame.width : frame.width / 2;
      const int height = plane == 0 ? frame.height : frame.height / 2;
      for (int y = 0; y < height; ++y) {
        if (std::fread(frame.data[plane] + ptrdiff_t(y) * frame.linesize[plane], 1, size_t(width), in_) !=
            size_t(width))
          return false;
      }
    }
    return true;
  }

  // Waits for ffmpeg; true when it drew everything and exited cleanly.
  bool Finish() {
    if (in_) std::fclose(in_);
    in_ = nullptr;
    if (pid_ == 0) return false;
    int status = -1;
    waitpid(std::exchange(pid_, 0), &status, 0);
    if (status != 0) log_.Write("ffmpeg-failed", Field("status", uint64_t(status)));
    return status == 0;
  }

  ~PatternSource() { Finish(); }

 private:
  HostLog& log_;
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
};

// The stream's encoder, OpenH264 (constrained baseline): one access unit per picture, a key unit (an IDR picture after its
// parameter sets) when asked, one slice per picture, an access-unit delimiter first, and
// the VUI saying BT.601 at limited range (testsrc2 draws in YUV with that matrix and
// range). The still part's picture is coded at a constant quantizer: after its key unit
// and the one unit that refines it, its units are skips that all show one picture. One
// encoder thread: the stream is small, and threads cost more than they save here.
constexpr int kQuantizer = 20;

// The units of the stream: the moving pattern's and then the still part's.
int StreamUnits(const VideoOptions& o) { return o.frames + kStillRate * kStillSeconds; }

class OpenH264Encoder {
 public:
  OpenH264Encoder(const VideoOptions& o, HostLog& log) : rate_(o.rate) {
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      log.Write("video-encoder-missing", Field("encoder", std::string("openh264")));
      encoder_ = nullptr;
      return;
    }
    int trace = WELS_LOG_ERROR;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt params{};
    encoder_->GetDefaultParams(&params);
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = o.width;
    params.iPicHeight = o.height;
    params.fMaxFrameRate = float(o.rate);
    params.iRCMode = RC_OFF_MODE;  // the layer's constant quantizer
    params.iSpatialLayerNum = 1;
    params.iTemporalLayerNum = 1;
    params.uiIntraPeriod = 0;  // key units only where asked for
    params.iNumRefFrame = 1;
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.iEntropyCodingModeFlag = 0;  // CAVLC
    params.iMultipleThreadIdc = 1;
    params.bEnableFrameSkip = false;
    params.bEnableSceneChangeDetect = false;  // no key units of its own
    params.bEnableBackgroundDetection = false;
    params.bEnableAdaptiveQuant = false;
    params.bEnableDenoise = false;
    params.bEnableLongTermReference = false;
    params.bEnableFrameCroppingFlag = true;  // sizes that are no multiple of 16
    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = o.width;
    layer.iVideoHeight = o.height;
    layer.fFrameRate = float(o.rate);
    layer.iDLayerQp = kQuantizer;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;
    if (encoder_->InitializeExt(&params) != cmResultSuccess) {
      log.Write("video-encoder-failed", Field("encoder", std::string("openh264")));
      WelsDestroySVCEncoder(std::exchange(encoder_, nullptr));
    }
  }
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;
  ~OpenH264Encoder() {
    if (!encoder_) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  // False when the encoder could not be set up (logged).
  bool Open() const { return encoder_ != nullptr; }

  // Codes `picture` (8-bit 4:2:0, pts in units of the frame rate) as the next unit of the
  // stream into `unit` (Annex B); false on failure.
  bool Encode(AVFrame& picture, bool key, std::vector<uint8_t>& unit) {
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = picture.width;
    source.iPicHeight = picture.height;
    for (int plane = 0; plane < 3; ++plane) {
      source.iStride[plane] = picture.linesize[plane];
      source.pData[plane] = picture.data[plane];
    }
    source.uiTimeStamp = picture.pts * 1000 / rate_;  // milliseconds
    if (key && encoder_->ForceIntraFrame(true) != cmResultSuccess) return false;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&source, &info) != cmResultSuccess ||
        info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
      return false;
    // OpenH264 writes no access-unit delimiter: one before its NAL units, whose
    // primary_pic_type says which slice types follow (0: I; 1: I or P).
    unit = {0, 0, 0, 1, 0x09, uint8_t(key ? 0x10 : 0x30)};
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
      unit.insert(unit.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return true;
  }

 private:
  const int rate_;
  ISVCEncoder* encoder_ = nullptr;
};

}  // namespace

std::vector<H264Unit> MakeH264Units(const VideoOptions& o, HostLog& log) {
  // Key units start every group of `rate` units of the moving pattern and the still part,
  // which holds the last picture.
  const int total = StreamUnits(o);
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!frame) return {};
  OpenH264Encoder encoder(o, log);
  if (!encoder.Open()) return {};
  frame->width = o.width;
  frame->height = o.height;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_SMPTE170M;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};

  PatternSource source(o, log);
  std::vector<H264Unit> units;
  uint64_t bytes = 0;
  uint64_t encodeUs = 0;
  for (int n = 0; n < total; ++n) {
    // The still part sends the last picture again.
    if (n < o.frames && (av_frame_make_writable(frame.get()) < 0 || !source.Read(*frame))) break;
    frame->pts = n;
    const bool key = (n < o.frames && n % o.rate == 0) || n == o.frames;
    H264Unit unit;
    // The encoder's time for the unit: handing it the picture and taking the unit out.
    const auto start = std::chrono::steady_clock::now();
    if (!encoder.Encode(*frame, key, unit.bytes)) break;
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    unit.key = IsIdr(unit.bytes);
    unit.encodeUs = uint32_t(std::clamp<int64_t>(spent.count(), 1, UINT32_MAX));
    bytes += unit.bytes.size();
    encodeUs += unit.encodeUs;
    units.push_back(std::move(unit));
  }
  const bool drawn = source.Finish();
  if (!drawn || units.size() != size_t(total) || !units.front().key || !units[size_t(o.frames)].key) {
    log.Write("video-invalid", Field("units", units.size()));
    return {};
  }
  log.Write("video-made", Field("units", units.size()) + ", " + Field("bytes", bytes) + ", " +
                              Field("encode_us", encodeUs / units.size()));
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
      meta.hostTimeUs = raw.encodeUs;
      meta.encoderBackend = kSoftwareEncoderCode;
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
