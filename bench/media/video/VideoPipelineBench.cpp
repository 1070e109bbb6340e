// Cost per frame of the client's decode path against bare libavcodec decoding.
//
// A 1080p60 H.264 stream made by libx264 (low latency, one slice per encoder thread, as a
// host sends) goes (a) through libavcodec alone, avcodec_send_packet and
// avcodec_receive_frame on two slice threads, and (b) through the video pipeline:
// dispatch, admission, the decode thread, the software decoder on two threads, colour
// conversion into an RGBA image (the one copy after the decoder) and publication into
// the latest-frame slot. Both run in the same process, one after the other, several
// rounds; the best round of each is reported.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <memory>

#include "diagnostics/RecoveryJournal.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoPipeline.h"
#include "support/TestVideoStreams.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 300;
constexpr int kThreads = 2;
constexpr int kRounds = 3;
constexpr int kMaxQueued = 8;

double BareDecodeSeconds(const std::vector<zorvanesse::testing::TestAccessUnit>& units) {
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (frames != static_cast<int>(units.size())) std::fprintf(stderr, "bare: %d frames\n", frames);
  return seconds;
}

double PipelineSeconds(const std::vector<zorvanesse::testing::TestAccessUnit>& units) {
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
  const auto start = Clock::now();
  // Keep the decode thread busy without exceeding the admission budget's flight.
  for (auto& unit : prepared) {
    while (pipeline.decodeTasksInFlight() >= kMaxQueued) QCoreApplication::processEvents();
    pipeline.DispatchAccessUnit(std::move(unit));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (pipeline.Counters(0).decodedFrames + pipeline.framesDropped() < units.size() &&
         Clock::now() < deadline) {
    QCoreApplication::processEvents();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (pipeline.framesDropped() != 0) {
    std::fprintf(stderr, "pipeline dropped %llu units\n",
                 static_cast<unsigned long long>(pipeline.framesDropped()));
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zorvanesse::testing::TestStreamOptions options;
  options.width = 1920;
  options.height = 1080;
  options.fps = 60;
  options.frames = kFrames;
  options.gop = 120;
  options.slicedThreads = true;
  std::string error;
  const auto units = zorvanesse::testing::EncodeTestStream(options, &error);
  if (units.empty()) {
    std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
    return 1;
  }
  zorvanesse::media::SoftwareVideoDecoder::OverrideThreadCount(kThreads);
  double bare = 1e9;
  double ours = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    bare = std::min(bare, BareDecodeSeconds(units));
    ours = std::min(ours, PipelineSeconds(units));
  }
  std::printf("1080p60 H.264, %d frames, %d decoder threads\n", kFrames, kThreads);
  std::printf("bare libavcodec decode : %7.1f fps  %6.3f ms/frame\n", kFrames / bare,
              bare * 1000 / kFrames);
  std::printf("pipeline to the slot   : %7.1f fps  %6.3f ms/frame\n", kFrames / ours,
              ours * 1000 / kFrames);
  std::printf("cost ratio             : %.2fx (goal at most 1.3x)\n", ours / bare);
  return 0;
}
