#include "host/HostileScenario.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/records/RecordLayouts.h"
#include "support/FrameMetadataSei.h"

namespace zorvanesse::testhost {

using namespace zorvan::protocol;

namespace {

constexpr const char* kClipboardLabel = "zorvanesse/clipboard/1";
constexpr const char* kNames[] = {"stream-flood",    "unknown-streams", "record-flood",
                                  "cursor-burst",    "huge-keyframe",   "clipboard-bomb",
                                  "transfer-id-max", "cropped-picture", "slow-keyframes",
                                  "slow-keyframes-deltas"};

constexpr uint32_t kFloodConfigurations = 1000;
constexpr uint32_t kUnknownStreams = 10000;
constexpr uint32_t kFirstUnknownStream = 1000;
constexpr uint32_t kFirstUnannouncedStream = 4;  // past a desktop session's monitors
constexpr uint32_t kLastHostStream = 31;         // the highest stream id a host uses
constexpr uint32_t kUnknownBurst = 100;  // units, then 20 ms
constexpr size_t kFloodBatches = 400;      // of kMaxBatchRecords (256) records each
constexpr size_t kFloodBatchRecords = 256;
constexpr uint32_t kCursorBurst = 1000;  // messages of one record each
constexpr uint32_t kHugeSide = 8192;
constexpr uint32_t kHugeStream = 1;
constexpr uint64_t kHugeFrames = 3;  // key frames, 700 ms apart
constexpr int kCroppedFrames = 17;   // a key frame and 16 that stay referenced
constexpr uint32_t kSlowWidth = 3840, kSlowHeight = 2160;
constexpr int kSlowKeyFrames = 6;
constexpr int kSlowIntervalMs = 2500;  // longer than a loaded machine takes to decode one
// The quantizer that codes the noise in just under 8 MB: with its metadata the unit stays
// below the transport's 8 MiB (kMaxVideoUnitBytes).
constexpr int kSlowQuantizer = 27;
constexpr size_t kMaxUnitBytes = 8388608;
// slow-keyframes-deltas: a 30 fps stream whose every 75th unit (2.5 s apart) is a key
// frame of noise at a quantizer that codes it in about 3.3 MB (its decode still takes
// several frame intervals, a second on a loaded machine), the others small units that
// repeat its picture.
constexpr int kSlowDeltaKeyFrames = 4;
constexpr int kSlowDeltaQuantizer = 45;
constexpr int kSlowDeltaIntervalMs = 33;
constexpr int kSlowDeltasPerKeyFrame = kSlowIntervalMs / kSlowDeltaIntervalMs - 1;  // 74
constexpr uint32_t kBombSide = 4096;             // pixels each way, grey: 16 MiB of pixels
constexpr uint32_t kBombTextBytes = 16u << 20;   // the largest item a clipboard takes
constexpr size_t kChunkBytes = 32768;
constexpr uint32_t kClipboardText = 1, kClipboardImage = 2;
constexpr int kHelloWaitMs = 10000;
constexpr int kClipboardAnswerWaitMs = 60000;
constexpr uint64_t kBombImageId = 0x7001, kBombTextId = 0x7003;

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void PngChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(png, uint32_t(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutBe32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A grey 8-bit PNG of side x side pixels, every one black: a few KiB that inflate to the
// whole picture.
std::vector<uint8_t> PngBomb(uint32_t side) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBe32(header, side);
  PutBe32(header, side);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, no filter, no interlace
  PngChunk(png, "IHDR", header);
  const std::vector<uint8_t> raw(size_t(side) * (side + 1), 0);  // filter byte + row, per row
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> deflated(size);
  compress2(deflated.data(), &size, raw.data(), uLong(raw.size()), 9);
  deflated.resize(size);
  PngChunk(png, "IDAT", deflated);
  PngChunk(png, "IEND", {});
  return png;
}

template <typename T>
void Append(std::vector<uint8_t>& out, const T& record) {
  const size_t at = out.size();
  out.resize(at + sizeof(T));
  StoreRecord(record, out.data() + at);
}

}  // namespace

bool AddHostileScenario(HostileOptions& options, const std::string& name) {
  for (const char* known : kNames) {
    if (name == known) {
      options.scenarios.push_back(name);
      return true;
    }
  }
  return false;
}

HostileScenario::HostileScenario(HostPeer& peer, HostileOptions options,
                                 const HostilePictures& pictures, HostLog& log)
    : peer_(peer), options_(std::move(options)), pictures_(pictures), log_(log) {
  peer_.AddRecordHandler(kClipboardLabel, [seen = clipboardSeen_](std::vector<uint8_t> record) {
    if (record.size() < sizeof(RecordHeader)) return;
    const uint16_t type = LoadRecord<RecordHeader>(record.data()).type;
    if (type == MESSAGE_TYPE_CLIPBOARD_HELLO) seen->hello.store(true);
    if (type != MESSAGE_TYPE_CLIPBOARD_ACK || record.size() < sizeof(ClipboardRecord)) return;
    const auto ack = LoadRecord<ClipboardRecord>(record.data());
    {
      std::lock_guard lock(seen->mutex);
      seen->acks[ack.transfer_id] = {ack.offset, ack.format_or_status};
    }
    seen->acked.notify_all();
  });
}

void HostileScenario::Run(const std::vector<H264Unit>& units, const VideoOptions& video) {
  for (const std::string& name : options_.scenarios) {
    log_.Write("hostile", Field("name", name));
    if (name == "stream-flood") StreamFlood();
    else if (name == "unknown-streams") UnknownStreams(units, video);
    else if (name == "record-flood") RecordFlood();
    else if (name == "cursor-burst") CursorBurst();
    else if (name == "huge-keyframe") HugeKeyFrame(video);
    else if (name == "cropped-picture") CroppedPicture(video);
    else if (name == "slow-keyframes") SlowKeyFrames(video);
    else if (name == "slow-keyframes-deltas") SlowKeyFramesWithDeltas(video);
    else if (name == "clipboard-bomb") ClipboardBomb();
    else if (name == "transfer-id-max") TransferIdMax();
    log_.Write("hostile-done", Field("name", name));
  }
}

void HostileScenario::StreamFlood() {
  // In batches of the most records a packet may carry (a larger batch is never sent).
  std::vector<uint8_t> records;
  uint64_t batches = 0;
  for (uint32_t stream = 1; stream <= kFloodConfigurations; ++stream) {
    StreamConfigurationEvent event{};
    event.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, ++sequence_);
    event.stream_id = stream;
    event.generation = 1;
    event.configuration.desktop_x = int32_t(stream * 1920);
    event.configuration.width = 1920;
    event.configuration.height = 1080;
    event.configuration.frame_rate_numerator = 30;
    event.configuration.frame_rate_denominator = 1;
    event.configuration.codec = 1;  // H.264
    Append(records, event);
    if (stream % kFloodBatchRecords == 0 || stream == kFloodConfigurations) {
      if (!peer_.SendRecords(records)) break;  // the client ended the session
      records.clear();
      ++batches;
    }
  }
  log_.Write("hostile-batches", Field("sent", batches));
}

void HostileScenario::UnknownStreams(const std::vector<H264Unit>& units, const VideoOptions& video) {
  // The smallest unit of the stream (a skip of the still part) stands for every stream.
  const H264Unit* smallest = nullptr;
  for (const H264Unit& unit : units)
    if (!unit.key && (!smallest || unit.bytes.size() < smallest->bytes.size())) smallest = &unit;
  if (!smallest) return;
  // First the stream ids a host may use that this session never announced (a desktop
  // session's 4 to 31), then ids past that range; each unit with its frame metadata. In
  // bursts, as a host's encoder would produce them, not in one queue of 10,000.
  const auto send = [&](uint32_t stream) {
    zorvan::testing::SeiFrame meta;
    meta.streamId = stream;
    meta.generation = video.generation;
    meta.codec = 1;
    meta.hostTimeUs = smallest->encodeUs;
    meta.encoderBackend = kSoftwareEncoderCode;
    peer_.SendVideoUnit(zorvan::testing::WithFrameMetadata(smallest->bytes, meta), 1, false, stream,
                        video.generation, 0);
  };
  for (uint32_t stream = kFirstUnannouncedStream; stream <= kLastHostStream; ++stream) send(stream);
  for (uint32_t k = 0; k < kUnknownStreams; ++k) {
    send(kFirstUnknownStream + k);
    if (k % kUnknownBurst == kUnknownBurst - 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void HostileScenario::RecordFlood() {
  // A quality report: a record only clients send, which the client's controller ignores.
  QualityReport report{};
  std::vector<uint8_t> batch;
  for (size_t b = 0; b < kFloodBatches; ++b) {
    batch.clear();
    for (size_t r = 0; r < kFloodBatchRecords; ++r) {
      report.header = MakeRecordHeader(MESSAGE_TYPE_QUALITY_REPORT, ++sequence_);
      Append(batch, report);
    }
    if (!peer_.SendRecords(batch)) break;  // the client ended the session
  }
}

void HostileScenario::CursorBurst() {
  // The pointer moving across the primary monitor, one record per message as a host that
  // forwards each cursor change at once sends them.
  std::vector<uint8_t> record;
  for (uint32_t k = 0; k < kCursorBurst; ++k) {
    CursorStateEvent cursor{};
    cursor.header = MakeRecordHeader(MESSAGE_TYPE_CURSOR_STATE, ++sequence_);
    cursor.stream_id = 0;
    cursor.sequence = k + 1;
    cursor.x = int32_t(k % 1920);
    cursor.y = int32_t(k % 1080);
    cursor.visible = 1;
    cursor.position_valid = 1;
    record.clear();
    Append(record, cursor);
    if (!peer_.SendRecords(record)) break;  // the client ended the session
  }
}

namespace {

// The units each video scenario sends, in the order sent; empty when FFmpeg failed or
// coded something else than asked for (logged as "hostile-invalid").
std::vector<H264Unit> HugeKeyFrameUnits(HostLog& log) {
  const std::vector<uint8_t> picture = RunFfmpeg(
      {"-f", "lavfi", "-i", "color=c=gray:size=" + std::to_string(kHugeSide) + "x" + std::to_string(kHugeSide),
       "-frames:v", "1", "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       "-x264-params", "aud=1"},
      log);
  if (picture.empty()) return {};
  return std::vector<H264Unit>(kHugeFrames, H264Unit{picture, true});
}

std::vector<H264Unit> CroppedPictureUnits(HostLog& log) {
  // The parameter sets code 8192x8192 pictures, keep 16 of them as references and crop
  // them to 1920x1080: a picture as large as configured, on buffers 32 times as large.
  const std::string side = std::to_string(kHugeSide);
  const std::string crop = "crop-rect=0,0," + std::to_string(kHugeSide - 1920) + "," +
                           std::to_string(kHugeSide - 1080);
  std::vector<H264Unit> units = SplitH264Units(RunFfmpeg(
      {"-f", "lavfi", "-i", "color=c=gray:size=" + side + "x" + side, "-frames:v",
       std::to_string(kCroppedFrames), "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", "-x264-params", "aud=1:ref=16:log=-1:" + crop},
      log));
  if (units.size() != size_t(kCroppedFrames) || !units.front().key) {
    log.Write("hostile-invalid", Field("units", uint64_t(units.size())));
    return {};
  }
  return units;
}

std::vector<H264Unit> SlowKeyFrameUnits(HostLog& log) {
  // One picture of noise in every plane, twice: a key unit, then a unit that repeats it
  // (small). CABAC in one slice, which one decoder thread works through alone.
  const std::string size = std::to_string(kSlowWidth) + "x" + std::to_string(kSlowHeight);
  const std::vector<H264Unit> units = SplitH264Units(RunFfmpeg(
      {"-f", "lavfi", "-i",
       "nullsrc=s=" + size + ":r=1,geq=lum='random(1)*255':cb='random(1)*255':cr='random(1)*255',"
       "loop=loop=1:size=1",
       "-frames:v", "2", "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       "-qp", std::to_string(kSlowQuantizer), "-x264-params", "aud=1:cabac=1:log=-1"},
      log));
  if (units.size() != 2 || !units[0].key || units[1].key || units[0].bytes.size() + 1024 > kMaxUnitBytes) {
    log.Write("hostile-invalid", Field("units", uint64_t(units.size())));
    return {};
  }
  // The unit that is not a key unit first: the client has nothing to decode it against.
  std::vector<H264Unit> sent = {units[1]};
  sent.insert(sent.end(), kSlowKeyFrames, units[0]);
  return sent;
}

std::vector<H264Unit> SlowKeyFramesWithDeltasUnits(HostLog& log) {
  // One picture of noise, then the units that repeat it: the first a key unit, the rest
  // small units that reference it, as a desktop that does not change codes them.
  const std::string size = std::to_string(kSlowWidth) + "x" + std::to_string(kSlowHeight);
  const int frames = 1 + kSlowDeltasPerKeyFrame;
  const std::vector<H264Unit> units = SplitH264Units(RunFfmpeg(
      {"-f", "lavfi", "-i",
       "nullsrc=s=" + size + ":r=1,geq=lum='random(1)*255':cb='random(1)*255':cr='random(1)*255',"
       "loop=loop=" + std::to_string(frames - 1) + ":size=1",
       "-frames:v", std::to_string(frames), "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p", "-qp", std::to_string(kSlowDeltaQuantizer), "-g", std::to_string(frames + 1),
       "-x264-params", "aud=1:cabac=1:scenecut=0:log=-1"},
      log));
  const bool onlyTheFirstKey =
      !units.empty() && units[0].key &&
      std::none_of(units.begin() + 1, units.end(), [](const H264Unit& unit) { return unit.key; });
  if (units.size() != size_t(frames) || !onlyTheFirstKey || units[0].bytes.size() + 1024 > kMaxUnitBytes) {
    log.Write("hostile-invalid", Field("units", uint64_t(units.size())));
    return {};
  }
  // A unit that is not a key unit first: the client has nothing to decode it against.
  std::vector<H264Unit> sent = {units[1]};
  for (int key = 0; key < kSlowDeltaKeyFrames; ++key) sent.insert(sent.end(), units.begin(), units.end());
  return sent;
}

}  // namespace

HostilePictures PrepareHostilePictures(const HostileOptions& options, HostLog& log) {
  HostilePictures pictures;
  for (const std::string& name : options.scenarios) {
    if (pictures.units.count(name) != 0) continue;
    if (name == "huge-keyframe") pictures.units[name] = HugeKeyFrameUnits(log);
    else if (name == "cropped-picture") pictures.units[name] = CroppedPictureUnits(log);
    else if (name == "slow-keyframes") pictures.units[name] = SlowKeyFrameUnits(log);
    else if (name == "slow-keyframes-deltas") pictures.units[name] = SlowKeyFramesWithDeltasUnits(log);
  }
  return pictures;
}

const std::vector<H264Unit>& HostileScenario::Units(const std::string& name) const {
  static const std::vector<H264Unit> kNone;
  const auto it = pictures_.units.find(name);
  return it == pictures_.units.end() ? kNone : it->second;
}

void HostileScenario::HugeKeyFrame(const VideoOptions& video) {
  // A second display announced at 1920x1080, whose first picture is 8192x8192.
  if (const auto& units = Units("huge-keyframe"); !units.empty()) SendToSecondDisplay(units, video);
}

void HostileScenario::CroppedPicture(const VideoOptions& video) {
  if (const auto& units = Units("cropped-picture"); !units.empty()) SendToSecondDisplay(units, video);
}

void HostileScenario::SlowKeyFrames(const VideoOptions& video) {
  if (const auto& units = Units("slow-keyframes"); !units.empty())
    SendToSecondDisplay(units, video, kSlowWidth, kSlowHeight, kSlowIntervalMs);
}

void HostileScenario::SlowKeyFramesWithDeltas(const VideoOptions& video) {
  if (const auto& units = Units("slow-keyframes-deltas"); !units.empty())
    SendToSecondDisplay(units, video, kSlowWidth, kSlowHeight, kSlowIntervalMs, kSlowDeltaIntervalMs);
}

void HostileScenario::SendToSecondDisplay(const std::vector<H264Unit>& units,
                                          const VideoOptions& video, uint32_t width,
                                          uint32_t height, int intervalMs, int thenIntervalMs) {
  if (thenIntervalMs < 0) thenIntervalMs = intervalMs;
  StreamConfigurationEvent event{};
  event.header = MakeRecordHeader(MESSAGE_TYPE_STREAM_CONFIGURATION, ++sequence_);
  event.stream_id = kHugeStream;
  event.generation = video.generation;
  event.configuration.desktop_x = video.width;
  event.configuration.width = width;
  event.configuration.height = height;
  event.configuration.frame_rate_numerator = 30;
  event.configuration.frame_rate_denominator = 1;
  event.configuration.codec = 1;  // H.264
  std::vector<uint8_t> records;
  Append(records, event);
  peer_.SendRecords(records);
  // Each unit after the time a decoder set-up may take on a loaded machine. Each carries
  // its frame metadata, as every unit of a host does: without it the client drops the
  // unit before its stream is looked at.
  for (uint64_t frame = 1; frame <= units.size(); ++frame) {
    const H264Unit& raw = units[frame - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(frame == 1 ? intervalMs : thenIntervalMs));
    zorvan::testing::SeiFrame meta;
    meta.streamId = kHugeStream;
    meta.generation = video.generation;
    meta.frameNumber = frame;
    meta.codec = 1;
    meta.flags = raw.key ? 0x10 : 0;  // key unit
    meta.encoderBackend = kUnnamedEncoderCode;  // made by x264, which the codes do not name
    meta.pts = frame * 33333;
    meta.mediaTimeUs = meta.pts;
    const std::vector<uint8_t> unit = zorvan::testing::WithFrameMetadata(raw.bytes, meta);
    log_.Write("hostile-unit", Field("stream", uint64_t(kHugeStream)) + ", " + Field("frame", frame) + ", " +
                                   Field("bytes", uint64_t(unit.size())) + ", " + Field("key", uint64_t(raw.key)));
    peer_.SendVideoUnit(unit, frame, raw.key, kHugeStream, video.generation, meta.mediaTimeUs);
  }
}

bool HostileScenario::WaitForClipboardHello() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloWaitMs);
  while (!clipboardSeen_->hello.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HostileScenario::LogClipboardAnswers(
    const std::vector<std::pair<std::uint64_t, std::uint32_t>>& items) {
  // The last acknowledgement of an item covers all of it, or refuses a chunk.
  const auto answered = [this](std::uint64_t id, std::uint32_t size) {
    const auto found = clipboardSeen_->acks.find(id);
    return found != clipboardSeen_->acks.end() &&
           (found->second.first == size || found->second.second != 0);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipboardAnswerWaitMs);
  std::unique_lock lock(clipboardSeen_->mutex);
  clipboardSeen_->acked.wait_until(lock, deadline, [&] {
    for (const auto& [id, size] : items)
      if (!answered(id, size)) return false;
    return true;
  });
  for (const auto& [id, size] : items) {
    if (!answered(id, size)) continue;
    log_.Write("hostile-clipboard-answer",
               Field("id", id) + ", " + Field("status", uint64_t(clipboardSeen_->acks[id].second)));
  }
}

// Every chunk of one item at once, without waiting for the client's acknowledgements.
bool HostileScenario::SendClipboardItem(std::uint64_t transferId, std::uint32_t format,
                                        const std::vector<uint8_t>& item) {
  std::vector<uint8_t> records;
  for (size_t offset = 0; offset < item.size(); offset += kChunkBytes) {
    const size_t size = std::min(kChunkBytes, item.size() - offset);
    ClipboardRecord chunk{};
    chunk.header = MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_CHUNK, ++sequence_, uint32_t(size));
    chunk.transfer_id = transferId;
    chunk.total_size = uint32_t(item.size());
    chunk.offset = uint32_t(offset);
    chunk.format_or_status = format;
    Append(records, chunk);
    records.insert(records.end(), item.begin() + std::ptrdiff_t(offset),
                   item.begin() + std::ptrdiff_t(offset + size));
    if (records.size() >= 4 * kChunkBytes) {
      if (!peer_.SendChannelRecords(kClipboardLabel, records)) return false;
      records.clear();
    }
  }
  return records.empty() || peer_.SendChannelRecords(kClipboardLabel, records);
}

void HostileScenario::ClipboardBomb() {
  if (!WaitForClipboardHello()) return;
  const std::vector<uint8_t> png = PngBomb(kBombSide);
  log_.Write("hostile-png", Field("bytes", uint64_t(png.size())));
  if (!SendClipboardItem(kBombImageId, kClipboardImage, png)) return;
  if (!SendClipboardItem(kBombTextId, kClipboardText, std::vector<uint8_t>(kBombTextBytes, 'x'))) return;
  LogClipboardAnswers({{kBombImageId, uint32_t(png.size())}, {kBombTextId, kBombTextBytes}});
}

void HostileScenario::TransferIdMax() {
  if (!WaitForClipboardHello()) return;
  const std::string text = "last id";
  SendClipboardItem(~std::uint64_t{0}, kClipboardText, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace zorvanesse::testhost
