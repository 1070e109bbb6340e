// Cost per frame of the client's decode path against bare libavcodec decoding.
//
// A 1080p60 H.264 stream made by libx264 (low latency, one slice per encoder thread, as a
// host sends) goes (a) through libavcodec alone, avcodec_send_packet and
// avcodec_receive_frame on two slice threads, and (b) through the video pipeline:
// dispatch, admission, the decode thread, the software decoder on two threads, colour
// conversion into a pooled RGBA image (the one copy after the decoder, on the decoder's
// conversion thread with two swscale slice threads, overlapping the next decode) and
// publication into the latest-frame slot. Both run in the same process, one after the other, several
// rounds; the median and the best round of each are reported, in wall-clock time and in
// processor time of the whole process (the steadier figure on a loaded machine).
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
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

Cost BareDecode(const std::vector<zorvanesse::testing::TestAccessUnit>& units) {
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

Cost Pipeline(const std::vector<zorvanesse::testing::TestAccessUnit>& units) {
  using namespace zorvanesse;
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
  event.configuration.width = 1920;
  event.configuration.height = 1080;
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

}  // namespace

// Arguments: frames (300) and rounds (7); fewer of both suit an instruction count under
// valgrind --tool=callgrind --toggle-collect.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  zorvanesse::testing::TestStreamOptions options;
  options.width = 1920;
  options.height = 1080;
  options.fps = 60;
  options.frames = frames;
  options.gop = 120;
  options.slicedThreads = true;
  std::string error;
  const auto units = zorvanesse::testing::EncodeTestStream(options, &error);
  if (units.empty()) {
    std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
    return 1;
  }
  zorvanesse::media::SoftwareVideoDecoder::OverrideThreadCount(kThreads);
  std::vector<double> bareWall, bareCpu, oursWall, oursCpu;
  for (int round = 0; round < rounds; ++round) {
    const Cost bare = BareDecode(units);
    const Cost ours = Pipeline(units);
    bareWall.push_back(bare.wallSeconds * 1000 / frames);
    bareCpu.push_back(bare.cpuSeconds * 1000 / frames);
    oursWall.push_back(ours.wallSeconds * 1000 / frames);
    oursCpu.push_back(ours.cpuSeconds * 1000 / frames);
  }
  std::printf("1080p60 H.264, %d frames, %d decoder threads, %d rounds (ms per frame)\n", frames,
              kThreads, rounds);
  std::printf("                        wall median   wall best   cpu median\n");
  std::printf("bare libavcodec decode : %9.3f   %9.3f   %9.3f\n", Median(bareWall), Best(bareWall),
              Median(bareCpu));
  std::printf("pipeline to the slot   : %9.3f   %9.3f   %9.3f\n", Median(oursWall), Best(oursWall),
              Median(oursCpu));
  std::printf("pipeline fps (median)  : %9.1f\n", 1000 / Median(oursWall));
  std::printf("cost ratio (wall median %.2fx, wall best %.2fx, cpu median %.2fx; goal at most 1.3x)\n",
              Median(oursWall) / Median(bareWall), Best(oursWall) / Best(bareWall),
              Median(oursCpu) / Median(bareCpu));
  return 0;
}
