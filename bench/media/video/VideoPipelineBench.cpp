// Cost per frame of the client's decode path against bare libavcodec decoding.
//
// 1080p60 H.264 streams made by libx264 as the test host makes them (low latency, one slice
// per encoder thread) go
// (a) through libavcodec alone: avcodec_send_packet and avcodec_receive_frame on two slice
//     threads;
// (b) through libavcodec and then libswscale on the same thread, into a small ring of RGBA
//     buffers with the decoder's conversion settings: the least any path that hands over
//     RGBA pictures can cost;
// (c) through the video pipeline: dispatch, admission, the decode thread, the software
//     decoder on two threads handing over the decoder's planes (held, not copied; the
//     presentation converts them) and publication into the latest-frame slot;
// (d) the same pipeline with the decoder made to convert every picture into a pooled RGBA
//     image (on its conversion thread with two swscale slice threads, overlapping the next
//     decode), as it did before planes were handed over.
// Two pictures: the test host's colour bars (one small square changes per frame, so
// decoding is nearly free and the fixed cost of writing 8 MB of RGBA per frame dominates)
// and a scrolling page under a moving window (every macroblock changes), each at 1080p60
// and 4K60 (half as many 4K frames). All run in the same process, one after the other,
// several rounds; the median and the best round of each are reported, in wall-clock time
// and in processor time of the whole process (the steadier figure on a loaded machine).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/RecoveryJournal.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoPipeline.h"
#include "support/TestVideoStreams.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 2;
constexpr int kMaxQueued = 8;

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The GUI thread sleeps between events, as in the client; the timer bounds each sleep so
// that the loop conditions are looked at even when no frame arrives.
void WaitForEvents() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

// Converts decoded pictures into a ring of RGBA buffers as the software decoder does
// (bilinear flags, the stream's matrix, limited range in, full range out).
class RgbaConverter {
 public:
  static constexpr int kRingSize = 4;

  ~RgbaConverter() {
    sws_freeContext(scaler_);
    for (AVFrame*& target : ring_) av_frame_free(&target);
  }

  void Convert(const AVFrame* decoded) {
    if (!scaler_) {
      scaler_ = sws_alloc_context();
      av_opt_set_int(scaler_, "srcw", decoded->width, 0);
      av_opt_set_int(scaler_, "srch", decoded->height, 0);
      av_opt_set_int(scaler_, "src_format", decoded->format, 0);
      av_opt_set_int(scaler_, "dstw", decoded->width, 0);
      av_opt_set_int(scaler_, "dsth", decoded->height, 0);
      av_opt_set_int(scaler_, "dst_format", AV_PIX_FMT_RGBA, 0);
      av_opt_set_int(scaler_, "sws_flags", SWS_BILINEAR, 0);
      if (sws_init_context(scaler_, nullptr, nullptr) < 0) std::abort();
      sws_setColorspaceDetails(scaler_, sws_getCoefficients(SWS_CS_ITU709), 0,
                               sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      for (AVFrame*& target : ring_) {
        target = av_frame_alloc();
        target->width = decoded->width;
        target->height = decoded->height;
        target->format = AV_PIX_FMT_RGBA;
        if (av_frame_get_buffer(target, 64) < 0) std::abort();
        std::memset(target->data[0], 0,
                    static_cast<size_t>(target->linesize[0]) * static_cast<size_t>(target->height));
      }
    }
    AVFrame* target = ring_[next_++ % kRingSize];
    sws_scale(scaler_, decoded->data, decoded->linesize, 0, decoded->height, target->data,
              target->linesize);
  }

 private:
  SwsContext* scaler_ = nullptr;
  AVFrame* ring_[kRingSize] = {};
  unsigned next_ = 0;
};

Cost BareDecode(const std::vector<zorvanesse::testing::TestAccessUnit>& units, bool convert) {
  RgbaConverter converter;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->thread_count = kThreads;
  context->thread_type = FF_THREAD_SLICE;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  const auto start = Clock::now();
  const double cpuStart = ProcessCpuSeconds();
  for (const auto& unit : units) {
    av_new_packet(packet, static_cast<int>(unit.bytes.size()));
    std::memcpy(packet->data, unit.bytes.data(), unit.bytes.size());
    packet->pts = static_cast<int64_t>(unit.ptsUs);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++frames;
      if (convert) converter.Convert(frame);
      av_frame_unref(frame);
    }
  }
  const Cost cost{std::chrono::duration<double>(Clock::now() - start).count(),
                  ProcessCpuSeconds() - cpuStart};
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (frames != static_cast<int>(units.size())) std::fprintf(stderr, "bare: %d frames\n", frames);
  return cost;
}

Cost Pipeline(const std::vector<zorvanesse::testing::TestAccessUnit>& units, QSize size,
              bool rgbaImages) {
  using namespace zorvanesse;
  media::SoftwareVideoDecoder::ForceRgbaImages(rgbaImages);
  diagnostics::RecoveryJournal journal;
  app::VideoPipelineHooks hooks;
  hooks.connected = [] { return true; };
  // Admission on a clock that stands still: the benchmark measures throughput, so the
  // whole stream is queued at once and no unit may miss its deadline.
  hooks.steadyUs = [] { return uint64_t{1'000'000}; };
  app::VideoPipeline pipeline(journal, std::move(hooks));
  zorvan::protocol::StreamConfigurationEvent event;
  event.stream_id = 0;
  event.generation = 1;
  event.configuration.width = static_cast<uint32_t>(size.width());
  event.configuration.height = static_cast<uint32_t>(size.height());
  event.configuration.frame_rate_numerator = 60;
  pipeline.ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>());
  while (!pipeline.generationsForTesting().IsCurrent(0, 1)) QCoreApplication::processEvents();
  std::vector<std::shared_ptr<zorvan::protocol::CompletedAccessUnit>> prepared;
  for (const auto& unit : units) {
    auto access = std::make_shared<zorvan::protocol::CompletedAccessUnit>();
    access->streamId = 0;
    access->generation = 1;
    access->frameNumber = unit.frame;
    access->pts = unit.ptsUs;
    access->flags = unit.key ? zorvan::protocol::AccessUnitFlags::Key : 0;
    access->codec = 1;
    access->bytes = unit.bytes;
    prepared.push_back(std::move(access));
  }
  QTimer tick;
  tick.start(2);
  const auto start = Clock::now();
  const double cpuStart = ProcessCpuSeconds();
  // Keep the decode thread busy without exceeding the admission budget's flight.
  for (auto& unit : prepared) {
    while (pipeline.decodeTasksInFlight() >= kMaxQueued) WaitForEvents();
    pipeline.DispatchAccessUnit(std::move(unit));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (pipeline.Counters(0).decodedFrames + pipeline.framesDropped() < units.size() &&
         Clock::now() < deadline) {
    WaitForEvents();
  }
  const Cost cost{std::chrono::duration<double>(Clock::now() - start).count(),
                  ProcessCpuSeconds() - cpuStart};
  media::SoftwareVideoDecoder::ForceRgbaImages(false);
  if (pipeline.framesDropped() != 0) {
    std::fprintf(stderr, "pipeline dropped %llu units\n",
                 static_cast<unsigned long long>(pipeline.framesDropped()));
  }
  return cost;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}


struct Figures {
  std::vector<double> wall;
  std::vector<double> cpu;

  void Add(const Cost& cost, int frames) {
    wall.push_back(cost.wallSeconds * 1000 / frames);
    cpu.push_back(cost.cpuSeconds * 1000 / frames);
  }
};

void Report(const std::string& name, const Figures& bare, const Figures& converted,
            const Figures& ours, const Figures& before) {
  std::printf("\n%s\n", name.c_str());
  std::printf("                          wall median   wall best   cpu median\n");
  auto row = [](const char* label, const Figures& figures) {
    std::printf("  %-24s %9.3f   %9.3f   %9.3f\n", label, Median(figures.wall),
                Best(figures.wall), Median(figures.cpu));
  };
  row("bare libavcodec decode", bare);
  row("decode + RGBA, 1 thread", converted);
  row("pipeline to the slot", ours);
  row("pipeline, RGBA images", before);
  std::printf("  pipeline fps (median)   : %9.1f\n", 1000 / Median(ours.wall));
  std::printf(
      "  pipeline / bare decode: wall median %.2fx, wall best %.2fx, cpu median %.2fx"
      " (goals at most 1.15x wall, 1.3x cpu)\n",
      Median(ours.wall) / Median(bare.wall), Best(ours.wall) / Best(bare.wall),
      Median(ours.cpu) / Median(bare.cpu));
  std::printf("  RGBA images / bare decode: wall median %.2fx, cpu median %.2fx\n",
              Median(before.wall) / Median(bare.wall), Median(before.cpu) / Median(bare.cpu));
  std::printf("  pipeline / decode + RGBA: wall median %.2fx, cpu median %.2fx\n",
              Median(ours.wall) / Median(converted.wall), Median(ours.cpu) / Median(converted.cpu));
}

}  // namespace

// Arguments: frames (300) and rounds (7); fewer of both suit an instruction count under
// valgrind --tool=callgrind --toggle-collect.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  zorvanesse::media::SoftwareVideoDecoder::OverrideThreadCount(kThreads);
  std::printf("H.264, %d frames at 1080p60 (%d at 4K60), %d decoder threads, %d rounds"
              " (ms per frame)\n",
              frames, std::max(1, frames / 2), kThreads, rounds);
  const struct {
    zorvanesse::testing::TestPattern pattern;
    const char* name;
  } kPictures[] = {
      {zorvanesse::testing::TestPattern::Bars, "colour bars, one moving square"},
      {zorvanesse::testing::TestPattern::Scrolling, "scrolling page under a moving window"},
  };
  const QSize kSizes[] = {QSize(1920, 1080), QSize(3840, 2160)};
  for (const QSize size : kSizes)
  for (const auto& picture : kPictures) {
    const int count = size.width() > 1920 ? std::max(1, frames / 2) : frames;
    zorvanesse::testing::TestStreamOptions options;
    options.width = size.width();
    options.height = size.height();
    options.fps = 60;
    options.frames = count;
    options.gop = 120;
    options.slicedThreads = true;
    options.pattern = picture.pattern;
    std::string error;
    const auto units = zorvanesse::testing::EncodeTestStream(options, &error);
    if (units.empty()) {
      std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
      return 1;
    }
    size_t bytes = 0;
    for (const auto& unit : units) bytes += unit.bytes.size();
    Figures bare, converted, ours, before;
    for (int round = 0; round < rounds; ++round) {
      bare.Add(BareDecode(units, false), count);
      converted.Add(BareDecode(units, true), count);
      ours.Add(Pipeline(units, size, false), count);
      before.Add(Pipeline(units, size, true), count);
    }
    char heading[160];
    std::snprintf(heading, sizeof heading, "%dx%d %s, %.1f Mbit/s", size.width(), size.height(),
                  picture.name, static_cast<double>(bytes) * 8 * options.fps / count / 1e6);
    Report(heading, bare, converted, ours, before);
  }
  return 0;
}
