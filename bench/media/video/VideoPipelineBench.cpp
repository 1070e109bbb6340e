// Cost per frame of the client's decode path against bare libavcodec decoding.
//
// 1080p60 H.264 streams made by libx264 as low-latency hosts make them (one slice per
// encoder thread) go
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
//     decode), as it did before planes were handed over;
// (e) as (a), keeping the last three pictures referenced as the pipeline's slot does when
//     nothing takes frames out of it (here): the decoder then writes each new picture into
//     a buffer that has been out of use longer, so colder in the caches. The difference
//     between (a) and (e) is the price of holding pictures, not of the pipeline's code.
// Two pictures: the test host's colour bars (one small square changes per frame, so
// decoding is nearly free and the fixed cost of writing 8 MB of RGBA per frame dominates)
// and a scrolling page under a moving window (every macroblock changes), each at 1080p60
// and 4K60 (half as many 4K frames). All run in the same process, one after the other,
// several rounds; the median and the best round of each are reported, in wall-clock time
// and in processor time of the whole process (the steadier figure on a loaded machine),
// with the median of the page faults per frame.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QTimer>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/RecoveryJournal.h"
#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/VideoPipeline.h"
#include "support/TestVideoStreams.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 2;
constexpr int kMaxQueued = 8;
// Pictures the latest-frame slot keeps queued when nothing takes them out, as here.
constexpr int kSlotPictures =
    static_cast<int>(zorvanesse::media::LatestVideoFrameSlot::kQueueCapacity);

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double callerCpuSeconds = 0;  // of the thread that feeds the units (the GUI thread)
  long minorFaults = 0;
  std::vector<std::pair<std::string, double>> threads;  // name, processor seconds
};

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Processor time of each thread of the process, in nanoseconds, by thread id (from the
// scheduler's statistics), with the thread's name.
std::map<int, std::pair<std::string, uint64_t>> ThreadTimes() {
  std::map<int, std::pair<std::string, uint64_t>> times;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return times;
  while (const dirent* entry = readdir(tasks)) {
    const int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream stat(dir + "/schedstat");
    std::ifstream comm(dir + "/comm");
    uint64_t ns = 0;
    std::string name;
    if (!(stat >> ns) || !std::getline(comm, name)) continue;
    times[tid] = {name, ns};
  }
  closedir(tasks);
  return times;
}

// Measures one run from its construction to Finish.
class Meter {
 public:
  Meter()
      : start_(Clock::now()),
        cpu_(ProcessCpuSeconds()),
        caller_(CpuSeconds(CLOCK_THREAD_CPUTIME_ID)),
        faults_(MinorFaults()) {}
  Cost Finish() const {
    Cost cost{std::chrono::duration<double>(Clock::now() - start_).count(),
              ProcessCpuSeconds() - cpu_, CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - caller_,
              MinorFaults() - faults_};
    for (const auto& [tid, now] : ThreadTimes()) {
      const auto before = threads_.find(tid);
      const uint64_t start = before == threads_.end() ? 0 : before->second.second;
      if (now.second > start) cost.threads.emplace_back(now.first, (now.second - start) * 1e-9);
    }
    return cost;
  }

 private:
  std::map<int, std::pair<std::string, uint64_t>> threads_ = ThreadTimes();
  Clock::time_point start_;
  double cpu_;
  double caller_;
  long faults_;
};

// The GUI thread sleeps between events, as in the client: each published frame wakes it.
// A timer bounds each sleep so that the loop conditions are looked at even when a unit
// brings no frame (a dropped unit, reported). It is no shorter: every wake-up costs the GUI
// thread tens of microseconds of processor time on this machine, and a 2 ms timer charged
// the pipeline 0.2 to 0.58 ms of it per 4K frame, work the client never does.
constexpr int kFallbackWakeMs = 50;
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

// `heldPictures`: the last that many pictures stay referenced, as presentation's latest-frame
// slot keeps its queue when nothing takes frames out of it.
Cost BareDecode(const std::vector<zorvanesse::testing::TestAccessUnit>& units, bool convert,
                int heldPictures = 0) {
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
  std::vector<AVFrame*> held(static_cast<size_t>(std::max(heldPictures, 0)));
  for (AVFrame*& picture : held) picture = av_frame_alloc();
  const Meter meter;
  for (const auto& unit : units) {
    av_new_packet(packet, static_cast<int>(unit.bytes.size()));
    std::memcpy(packet->data, unit.bytes.data(), unit.bytes.size());
    packet->pts = static_cast<int64_t>(unit.ptsUs);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) {
      ++frames;
      if (convert) converter.Convert(frame);
      if (!held.empty()) {
        AVFrame* slot = held[static_cast<size_t>(frames) % held.size()];
        av_frame_unref(slot);
        av_frame_move_ref(slot, frame);
      }
      av_frame_unref(frame);
    }
  }
  const Cost cost = meter.Finish();
  for (AVFrame*& picture : held) av_frame_free(&picture);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  if (frames != static_cast<int>(units.size())) std::fprintf(stderr, "bare: %d frames\n", frames);
  return cost;
}

// One video pipeline, and so one decode thread, for every round of a case, as a session
// keeps one: each round configures a new decoder generation, as a new stream does, so that
// the pipeline's decoders take their buffers from memory the process already uses, as the
// bare decoder on the main thread does. (With a new pipeline and decode thread per round,
// each round's decoder allocated from another thread's malloc arena: 0.3 to 17 page faults
// a frame against none for the bare decoder, a start-up cost a running session does not
// pay.)
class PipelineRig {
 public:
  PipelineRig() : pipeline_(journal_, Hooks()) {}

  Cost Run(const std::vector<zorvanesse::testing::TestAccessUnit>& units, QSize size,
           bool rgbaImages) {
    using namespace zorvanesse;
    media::SoftwareVideoDecoder::ForceRgbaImages(rgbaImages);
    const uint32_t generation = ++generation_;
    zorvan::protocol::StreamConfigurationEvent event;
    event.stream_id = 0;
    event.generation = generation;
    event.configuration.width = static_cast<uint32_t>(size.width());
    event.configuration.height = static_cast<uint32_t>(size.height());
    event.configuration.frame_rate_numerator = 60;
    pipeline_.ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>());
    while (!pipeline_.generationsForTesting().IsCurrent(0, generation)) {
      QCoreApplication::processEvents();
    }
    // The previous generation's decoder is gone once the configuration step has returned.
    pipeline_.RunOnDecodeThread([] {});
    std::vector<std::shared_ptr<zorvan::protocol::CompletedAccessUnit>> prepared;
    for (const auto& unit : units) {
      auto access = std::make_shared<zorvan::protocol::CompletedAccessUnit>();
      access->streamId = 0;
      access->generation = generation;
      access->frameNumber = unit.frame;
      access->pts = unit.ptsUs;
      access->flags = unit.key ? zorvan::protocol::AccessUnitFlags::Key : 0;
      access->codec = 1;
      access->bytes = unit.bytes;
      prepared.push_back(std::move(access));
    }
    const uint64_t decodedBefore = pipeline_.Counters(0).decodedFrames;
    const uint64_t droppedBefore = pipeline_.framesDropped();
    auto finished = [&] {
      return pipeline_.Counters(0).decodedFrames - decodedBefore + pipeline_.framesDropped() -
                 droppedBefore >=
             units.size();
    };
    QTimer tick;
    tick.start(kFallbackWakeMs);
    const Meter meter;
    // Keep the decode thread busy without exceeding the admission budget's flight.
    for (auto& unit : prepared) {
      while (pipeline_.decodeTasksInFlight() >= kMaxQueued) WaitForEvents();
      pipeline_.DispatchAccessUnit(std::move(unit));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!finished() && Clock::now() < deadline) WaitForEvents();
    const Cost cost = meter.Finish();
    media::SoftwareVideoDecoder::ForceRgbaImages(false);
    if (pipeline_.framesDropped() != droppedBefore) {
      std::fprintf(stderr, "pipeline dropped %llu units\n",
                   static_cast<unsigned long long>(pipeline_.framesDropped() - droppedBefore));
    }
    return cost;
  }

 private:
  static zorvanesse::app::VideoPipelineHooks Hooks() {
    zorvanesse::app::VideoPipelineHooks hooks;
    hooks.connected = [] { return true; };
    // Admission on a clock that stands still: the benchmark measures throughput, so the
    // whole stream is queued at once and no unit may miss its deadline.
    hooks.steadyUs = [] { return uint64_t{1'000'000}; };
    return hooks;
  }

  zorvanesse::diagnostics::RecoveryJournal journal_;
  zorvanesse::app::VideoPipeline pipeline_;
  uint32_t generation_ = 0;
};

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
  std::vector<double> callerCpu;
  std::vector<double> faults;

  void Add(const Cost& cost, int frames) {
    wall.push_back(cost.wallSeconds * 1000 / frames);
    cpu.push_back(cost.cpuSeconds * 1000 / frames);
    callerCpu.push_back(cost.callerCpuSeconds * 1000 / frames);
    faults.push_back(static_cast<double>(cost.minorFaults) / frames);
  }
};

void Report(const std::string& name, const Figures& bare, const Figures& held,
            const Figures& converted, const Figures& ours, const Figures& before) {
  std::printf("\n%s\n", name.c_str());
  std::printf("                          wall median   wall best   cpu median   page faults\n");
  auto row = [](const char* label, const Figures& figures) {
    std::printf("  %-24s %9.3f   %9.3f   %9.3f   %9.1f\n", label, Median(figures.wall),
                Best(figures.wall), Median(figures.cpu), Median(figures.faults));
  };
  row("bare libavcodec decode", bare);
  row("bare, 3 pictures held", held);
  row("decode + RGBA, 1 thread", converted);
  row("pipeline to the slot", ours);
  row("pipeline, RGBA images", before);
  std::printf("  pipeline fps (median)   : %9.1f\n", 1000 / Median(ours.wall));
  std::printf(
      "  pipeline / bare decode: wall median %.2fx, wall best %.2fx, cpu median %.2fx"
      " (goals at most 1.15x wall, 1.3x cpu)\n",
      Median(ours.wall) / Median(bare.wall), Best(ours.wall) / Best(bare.wall),
      Median(ours.cpu) / Median(bare.cpu));
  std::printf("  pipeline / bare with 3 pictures held: wall median %.2fx, cpu median %.2fx;"
              " the feeding (GUI) thread %.3f ms per frame\n",
              Median(ours.wall) / Median(held.wall), Median(ours.cpu) / Median(held.cpu),
              Median(ours.callerCpu));
  std::printf("  RGBA images / bare decode: wall median %.2fx, cpu median %.2fx\n",
              Median(before.wall) / Median(bare.wall), Median(before.cpu) / Median(bare.cpu));
  std::printf("  pipeline / decode + RGBA: wall median %.2fx, cpu median %.2fx\n",
              Median(ours.wall) / Median(converted.wall), Median(ours.cpu) / Median(converted.cpu));
}

std::vector<zorvanesse::testing::TestAccessUnit> MakeStream(zorvanesse::testing::TestPattern pattern,
                                                          QSize size, int count) {
  zorvanesse::testing::TestStreamOptions options;
  options.width = size.width();
  options.height = size.height();
  options.fps = 60;
  options.frames = count;
  options.gop = 120;
  options.slicedThreads = true;
  options.pattern = pattern;
  std::string error;
  auto units = zorvanesse::testing::EncodeTestStream(options, &error);
  if (units.empty()) std::fprintf(stderr, "cannot make the stream: %s\n", error.c_str());
  return units;
}

int Profile(const std::string& pattern, const std::string& side, const std::string& path,
            int rounds, int frames) {
  using zorvanesse::testing::TestPattern;
  if ((pattern != "bars" && pattern != "scrolling") || (side != "1080" && side != "4k") ||
      (path != "bare" && path != "held" && path != "pipeline" && path != "rgba")) {
    std::fprintf(stderr,
                 "--profile <bars|scrolling> <1080|4k> <bare|held|pipeline|rgba> [rounds]"
                 " [frames]\n");
    return 2;
  }
  const QSize size = side == "4k" ? QSize(3840, 2160) : QSize(1920, 1080);
  const int count = frames > 0 ? frames : side == "4k" ? 150 : 300;
  const auto units =
      MakeStream(pattern == "bars" ? TestPattern::Bars : TestPattern::Scrolling, size, count);
  if (units.empty()) return 1;
  // A profiler attached now (perf record -p) sees the rounds without the encoding.
  std::printf("stream made, process %d; rounds start in a second\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Figures figures;
  PipelineRig rig;
  for (int round = 0; round < rounds; ++round) {
    const Cost cost = path == "bare"   ? BareDecode(units, false)
                      : path == "held" ? BareDecode(units, false, kSlotPictures)
                                       : rig.Run(units, size, path == "rgba");
    figures.Add(cost, count);
    std::printf("  round %d, %ld page faults; threads (ms per frame):", round + 1,
                cost.minorFaults);
    for (const auto& [name, seconds] : cost.threads) {
      std::printf(" %s %.3f,", name.c_str(), seconds * 1000 / count);
    }
    std::printf("\n");
  }
  std::printf(
      "%s %s %s, medians per frame of %d rounds: wall %.3f ms, processor %.3f ms (of it the"
      " feeding thread %.3f ms), %.1f page faults\n",
      pattern.c_str(), side.c_str(), path.c_str(), rounds, Median(figures.wall),
      Median(figures.cpu), Median(figures.callerCpu), Median(figures.faults));
  return 0;
}

}  // namespace

// Arguments: frames (300) and rounds (7).
// `--profile <bars|scrolling> <1080|4k> <bare|held|pipeline|rgba> [rounds] [frames]`: one
// case alone (300 frames, 150 at 4K, per round), with each thread's processor time per
// frame, for a profiler attached after the stream is made (perf record -p) or for
// before-and-after runs pinned with taskset. (valgrind cannot run this program on this
// machine: libhwy, loaded through libavcodec, runs an instruction its processor model lacks.)
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zorvanesse::media::SoftwareVideoDecoder::OverrideThreadCount(kThreads);
  if (argc >= 5 && argc <= 7 && std::string(argv[1]) == "--profile") {
    return Profile(argv[2], argv[3], argv[4], argc >= 6 ? std::max(1, std::atoi(argv[5])) : 1,
                   argc >= 7 ? std::max(1, std::atoi(argv[6])) : 0);
  }
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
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
    const auto units = MakeStream(picture.pattern, size, count);
    if (units.empty()) return 1;
    size_t bytes = 0;
    for (const auto& unit : units) bytes += unit.bytes.size();
    Figures bare, held, converted, ours, before;
    PipelineRig rig;
    for (int round = 0; round < rounds; ++round) {
      bare.Add(BareDecode(units, false), count);
      held.Add(BareDecode(units, false, kSlotPictures), count);
      converted.Add(BareDecode(units, true), count);
      ours.Add(rig.Run(units, size, false), count);
      before.Add(rig.Run(units, size, true), count);
    }
    char heading[160];
    std::snprintf(heading, sizeof heading, "%dx%d %s, %.1f Mbit/s", size.width(), size.height(),
                  picture.name, static_cast<double>(bytes) * 8 * 60 / count / 1e6);
    Report(heading, bare, held, converted, ours, before);
  }
  return 0;
}
