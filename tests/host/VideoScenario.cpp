#include "host/VideoScenario.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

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

}  // namespace

std::vector<std::vector<uint8_t>> MakeH264Units(const VideoOptions& o, HostLog& log) {
  char path[] = "/tmp/zv-test-host-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  const std::string output = std::string(path) + ".h264";
  const std::string source = "testsrc2=size=" + std::to_string(o.width) + "x" +
                             std::to_string(o.height) + ":rate=" + std::to_string(o.rate);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", source, "-frames:v", std::to_string(o.frames), "-c:v",
                                   "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                                   "-pix_fmt", "yuv420p", "-g", std::to_string(o.rate), "-bf", "0",
                                   "-x264-params", "aud=1", "-f", "h264", output};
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
  const auto offsets = DelimiterOffsets(stream);
  std::vector<std::vector<uint8_t>> units;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const size_t end = i + 1 < offsets.size() ? offsets[i + 1] : stream.size();
    units.emplace_back(stream.begin() + std::ptrdiff_t(offsets[i]), stream.begin() + std::ptrdiff_t(end));
  }
  log.Write("video-made", Field("units", units.size()) + ", " + Field("bytes", stream.size()));
  return units;
}

void RunVideoScenario(HostPeer& peer, const VideoOptions& o, HostLog& log) {
  if (o.frames <= 0) return;
  const auto units = MakeH264Units(o, log);
  const auto interval = std::chrono::microseconds(1000000 / std::max(1, o.rate));
  auto next = std::chrono::steady_clock::now();
  uint64_t frame = 0;
  for (const auto& raw : units) {
    if (peer.Closed()) break;
    ++frame;
    const bool key = IsIdr(raw);
    // The same picture on every display of the scenario (--monitors).
    for (uint32_t display = 0; display < o.displays; ++display) {
      zorvan::testing::SeiFrame meta;
      meta.streamId = o.streamId + display;
      meta.generation = o.generation;
      meta.frameNumber = frame;
      meta.codec = 1;
      meta.flags = key ? 0x10 : 0;
      meta.pts = frame * uint64_t(interval.count());
      meta.mediaTimeUs = meta.pts;
      const auto unit = zorvan::testing::WithFrameMetadata(raw, meta);
      peer.SendVideoUnit(unit, frame, key, meta.streamId, o.generation, meta.mediaTimeUs);
      if (display == 0)
        log.Write("video-unit", Field("frame", frame) + ", " + Field("size", unit.size()) + ", " +
                                    Field("key", uint64_t(key)));
    }
    next += interval;
    std::this_thread::sleep_until(next);
  }
  log.Write("video-done", Field("units", frame) + ", " + Field("dropped_packets", peer.DroppedPackets()));
}

}  // namespace zorvanesse::testhost
