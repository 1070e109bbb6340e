// The local test host's video as a client receives it: after the moving pattern the last
// picture stands still, sent on with frame numbers running on; a key-frame request for
// one of its streams is answered at once by a key unit, one for another stream is not;
// every unit received, across the answers, decodes without error into the picture its
// place in the stream gives; the stream describes its colours as they were coded (BT.601,
// limited range); and each unit's frame metadata gives the encoder that made it and its
// encode time.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QTest>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "support/TestHostSession.h"
#include "support/TimeBound.h"

namespace {

using zorvan::protocol::CompletedAccessUnit;

constexpr int kStreamUnits = 20;  // the host's moving pattern; then its still part
constexpr qint64 kAnswerWithinMs = 1000;  // in the optimised build (support/TimeBound.h)

// The received units, in arrival order.
class Units {
 public:
  void Add(std::shared_ptr<CompletedAccessUnit> unit) {
    std::lock_guard lock(mutex_);
    units_.push_back(std::move(unit));
  }
  std::vector<std::shared_ptr<CompletedAccessUnit>> Copy() const {
    std::lock_guard lock(mutex_);
    return units_;
  }
  uint64_t Highest() const {
    std::lock_guard lock(mutex_);
    return units_.empty() ? 0 : units_.back()->frameNumber;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CompletedAccessUnit>> units_;
};

QByteArray KeyRequest(zorvan::protocol::MessageType type, uint32_t stream, uint64_t frame,
                      uint64_t sequence) {
  using namespace zorvan::protocol;
  QByteArray out(48, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  if (type == MESSAGE_TYPE_REQUEST_IDR) {
    RequestIdrFrame request;
    request.header = MakeRecordHeader(type, sequence);
    request.stream_id = stream;
    request.generation = 1;
    request.frame_number = frame;
    request.reason = 2;
    StoreRecord(request, bytes);
  } else {
    InvalidateReferenceFramesRequest request;
    request.header = MakeRecordHeader(type, sequence);
    request.stream_id = stream;
    request.generation = 1;
    request.first_frame = frame;
    request.last_frame = frame + 1;
    StoreRecord(request, bytes);
  }
  return out;
}

struct Picture {
  uint64_t digest = 0;  // of the decoded planes
  bool clean = false;   // no decode error flagged
  bool bt601Limited = false;
};

uint64_t Digest(const AVFrame* frame) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the visible samples of the planes
  for (int plane = 0; plane < 3; ++plane) {
    const int width = plane == 0 ? frame->width : (frame->width + 1) / 2;
    const int height = plane == 0 ? frame->height : (frame->height + 1) / 2;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = frame->data[plane] + ptrdiff_t(y) * frame->linesize[plane];
      for (int x = 0; x < width; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
  }
  return h;
}

// Decodes the H.264 units in order with FFmpeg; one picture per unit that decoded.
std::vector<Picture> DecodeAll(const std::vector<std::shared_ptr<CompletedAccessUnit>>& units) {
  std::vector<Picture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return pictures;
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  decoder->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
  decoder->thread_count = 1;
  const auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      pictures.push_back({Digest(frame), frame->decode_error_flags == 0,
                          frame->colorspace == AVCOL_SPC_SMPTE170M &&
                              frame->color_primaries == AVCOL_PRI_SMPTE170M &&
                              frame->color_trc == AVCOL_TRC_SMPTE170M &&
                              frame->color_range == AVCOL_RANGE_MPEG});
      av_frame_unref(frame);
    }
  };
  if (avcodec_open2(decoder, codec, nullptr) == 0) {
    for (const auto& unit : units) {
      packet->data = reinterpret_cast<uint8_t*>(unit->bytes.data()) + unit->payloadOffset;
      packet->size = int(unit->bytes.size() - unit->payloadOffset);
      if (avcodec_send_packet(decoder, packet) != 0) break;
      drain();
    }
    avcodec_send_packet(decoder, nullptr);
    drain();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  return pictures;
}

TEST(TestHostVideo, GoesOnAndAnswersKeyFrameRequestsWithUnitsThatDecode) {
  zorvan::test::TestHostSession session("video", {"--video", std::to_string(kStreamUnits)},
                                        ZV_TEST_HOST_PATH);
  Units received;
  session.transport()->SetMediaSinks(
      [&](std::shared_ptr<CompletedAccessUnit> unit) {
        if (unit->kind == zorvan::protocol::MediaKind::Video) received.Add(std::move(unit));
      },
      nullptr, nullptr);
  ASSERT_EQ(session.Connect(), "");

  // The moving pattern and then the still part.
  ASSERT_TRUE(QTest::qWaitFor([&] { return received.Highest() > kStreamUnits + 3; },
                              zorvan::test::TestHostSession::kTimeoutMs))
      << "units received: " << received.Copy().size();
  ASSERT_FALSE(session.Events("video-done").empty());

  // Requests: one for a stream the host does not send (ignored), then a key frame and a
  // reference invalidation for its stream, each once the answer to the one before is in.
  struct Request {
    zorvan::protocol::MessageType type;
    uint32_t stream;
    bool answered;
    const char* source;
  } requests[] = {
      {zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR, 7, false, "request-idr"},
      {zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR, 0, true, "request-idr"},
      {zorvan::protocol::MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES, 0, true, "invalidate"},
  };
  uint64_t sequence = 1000;
  size_t answers = 0;
  for (const Request& r : requests) {
    SCOPED_TRACE(std::string(r.source) + " for stream " + std::to_string(r.stream));
    const size_t logged = session.Events("key-request").size() + session.Events("key-request-ignored").size();
    ASSERT_TRUE(session.transport()->SendControl(KeyRequest(r.type, r.stream, received.Highest(), ++sequence)));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return session.Events("key-request").size() + session.Events("key-request-ignored").size() > logged;
        },
        zorvan::test::TestHostSession::kTimeoutMs));
    const QJsonObject request = r.answered ? session.Events("key-request").back()
                                           : session.Events("key-request-ignored").back();
    EXPECT_EQ(request.value("source").toString().toStdString(), r.source);
    EXPECT_EQ(request.value("stream").toInt(), int(r.stream));
    if (!r.answered) continue;
    ++answers;
    ASSERT_TRUE(QTest::qWaitFor([&] { return session.Events("key-answer").size() == answers; },
                                zorvan::test::TestHostSession::kTimeoutMs));
    const uint64_t answer = uint64_t(session.Events("key-answer").back().value("frame").toInteger());
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.Highest() > answer; },
                                zorvan::test::TestHostSession::kTimeoutMs));
    const auto units = received.Copy();
    const auto found = std::find_if(units.begin(), units.end(),
                                    [&](const auto& u) { return u->frameNumber == answer; });
    ASSERT_NE(found, units.end()) << "frame " << answer;
    EXPECT_TRUE((*found)->IsKey()) << "frame " << answer;
    // Sent as the next unit, at once: the delay on the host's clock.
    const qint64 delayMs = session.Events("key-answer").back().value("ms").toInteger() -
                           request.value("ms").toInteger();
    std::printf("[test host] %s for stream %u answered after %lld ms\n", r.source, r.stream, delayMs);
    EXPECT_GE(delayMs, 0);
    EXPECT_TRUE(zorvan::test::WithinTimeBound(delayMs, kAnswerWithinMs)) << "the answer came late";
  }
  // The ignored request got no answer of its own.
  EXPECT_EQ(session.Events("key-answer").size(), answers);

  // Every unit, in order, decodes without error into the very picture its place in the
  // stream gives in the first pass (after a bad splice the decoder would conceal quietly),
  // and the stream says how it was coded.
  const auto units = received.Copy();
  const auto pictures = DecodeAll(units);
  ASSERT_EQ(pictures.size(), units.size()) << "a picture for every unit";
  std::map<uint64_t, uint64_t> answered;  // frame -> unit of the stream, 1-based
  for (const QJsonObject& e : session.Events("key-answer"))
    answered[uint64_t(e.value("frame").toInteger())] = uint64_t(e.value("unit").toInteger());
  uint64_t place = 0;  // of the stream, 0-based
  for (size_t i = 0; i < units.size(); ++i) {
    const uint64_t frame = units[i]->frameNumber;
    ASSERT_EQ(frame, i + 1) << "frames numbered on, in order";
    if (i > 0) ++place;
    if (const auto a = answered.find(frame); a != answered.end()) place = a->second - 1;
    EXPECT_EQ(units[i]->IsKey(), place == 0 || place == kStreamUnits) << "frame " << frame;
    // The first time a place of the stream is sent sets its picture; after its key unit
    // the still part repeats one picture (the key unit's own differs by coding loss).
    const size_t first = place <= kStreamUnits ? place : kStreamUnits + 1;
    if (i != first)
      EXPECT_EQ(pictures[i].digest, pictures[first].digest) << "frame " << frame << " shows unit " << place + 1;
    EXPECT_TRUE(pictures[i].clean) << "frame " << frame;
    EXPECT_TRUE(pictures[i].bt601Limited) << "frame " << frame;
    // The metadata names the host's software encoder and its time for the unit; the code,
    // OpenH264's, is the encoder that made it (x264 signs its first unit with its name).
    EXPECT_EQ(units[i]->encoderBackend, 5u) << "frame " << frame;
    EXPECT_GT(units[i]->hostTimeUs, 0u) << "frame " << frame;
    const std::string_view bytes(reinterpret_cast<const char*>(units[i]->bytes.data()), units[i]->bytes.size());
    EXPECT_EQ(bytes.find("x264"), std::string_view::npos) << "frame " << frame;
  }
}

}  // namespace
