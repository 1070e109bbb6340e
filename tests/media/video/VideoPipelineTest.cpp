// The video pipeline between the transport and the frame slots: decoding a real stream,
// the drop cases of dispatch, recovery requests and their pacing, and frame delivery.
#include "media/video/VideoPipeline.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/RecoveryJournal.h"
#include "common/wire/WindowPixelsFixtures.h"
#include "support/DecodedPicture.h"
#include "support/QtWait.h"
#include "support/TestVideoStreams.h"
#include "support/Wait.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvanesse::app {
namespace {

using media::VideoFrame;
using zorvan::FrameDiscardCounters;
using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::StreamConfigurationEvent;

using zorvan::test::ProcessEventsUntil;

uint64_t Discards(uint32_t row) {
  return FrameDiscardCounters::Instance().WindowTotals(FrameDiscardCounters::NowMs())[row];
}

// Holds the thread that passes it while it is shut: a decode that lasts as long as the
// test wants, whatever the machine.
struct Gate {
  void Shut() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex);
    ++passing;
    opened.wait(lock, [this] { return open; });
  }
  int Passing() {
    std::lock_guard lock(mutex);
    return passing;
  }

  std::mutex mutex;
  std::condition_variable opened;
  bool open = true;
  int passing = 0;  // threads that came to it, held or not
};

// A decoder that emits one frame per accepted unit, with the unit's pts. Key units pass
// its gate first.
struct ScriptedDecoder : media::VideoDecoder {
  ScriptedDecoder(uint32_t stream, media::VideoFrameCallback callback, bool invalidation)
      : stream(stream), callback(std::move(callback)), invalidation(invalidation) {}
  bool Configure(media::VideoCodec, QSize size, int, int) override {
    this->size = size;
    return size.width() > 0;  // a zero width stands for a configuration it refuses
  }
  bool Decode(media::AccessUnitBytes, uint64_t pts, bool key) override {
    if (key) keyGate.Pass();
    if (!key && clockUs) *clockUs += deltaDecodeUs;
    if (key && refuseKeys) return false;
    if (silent) return true;  // takes the unit, gives no picture
    auto frame = std::make_shared<VideoFrame>();
    frame->kind = media::VideoFrameKind::Image;
    frame->streamId = stream;
    frame->pts = pts;
    frame->textureSize = frame->contentSize = size;
    callback(std::move(frame));
    return true;
  }
  void Flush() override { ++flushes; }
  bool SupportsReferenceInvalidation() const override { return invalidation; }

  uint32_t stream;
  media::VideoFrameCallback callback;
  bool invalidation;
  QSize size;
  std::atomic<int> flushes{0};
  std::atomic<bool> silent{false};
  std::atomic<bool> refuseKeys{false};
  Gate keyGate;
  // The test's steady clock, which each unit that is not a key unit moves on as it decodes.
  std::atomic<uint64_t>* clockUs = nullptr;
  std::atomic<uint64_t> deltaDecodeUs{0};
};

struct Record {
  uint16_t type = 0;
  QByteArray bytes;
  template <typename T>
  T As() const {
    T value{};
    std::memcpy(&value, bytes.constData(), std::min<size_t>(sizeof(T), bytes.size()));
    return value;
  }
};

class VideoPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FrameDiscardCounters::Instance().Clear();
    qputenv("ZORVANESSE_VIDEO_BACKEND", "");
  }

  void Start(bool scripted, bool invalidation = false) {
    VideoPipelineHooks hooks;
    hooks.sendControl = [this](const QByteArray& bytes) {
      Record record;
      zorvan::protocol::RecordHeader header{};
      std::memcpy(&header, bytes.constData(), sizeof(header));
      record.type = header.type;
      record.bytes = bytes;
      records.push_back(record);
      return sendOk;
    };
    hooks.connected = [] { return true; };
    hooks.applicationsMode = [] { return false; };
    hooks.primaryStreamId = [] { return int64_t{0}; };
    hooks.steadyUs = [this] { return nowUs.load(); };
    hooks.setError = [this](const QString& text) { errors.push_back(text); };
    hooks.frameAvailable = [this](const std::shared_ptr<VideoFrame>& frame, const auto&) {
      available.push_back(frame);
    };
    if (scripted) {
      hooks.createDecoder = [this, invalidation](uint32_t stream, uint8_t,
                                                 std::shared_ptr<media::D3D11GraphicsContext>,
                                                 media::VideoFrameCallback callback) {
        auto decoder = std::make_shared<ScriptedDecoder>(stream, std::move(callback), invalidation);
        decoder->clockUs = &nowUs;
        decoders.push_back(decoder);
        return decoder;
      };
    }
    pipeline = std::make_unique<VideoPipeline>(journal, std::move(hooks));
    pipeline->RunOnDecodeThread([this] { decodeThread = QThread::currentThread(); });
  }

  void TearDown() override { Stop(); }

  // Lets every held key unit through, then ends the pipeline.
  void Stop() {
    for (const auto& decoder : decoders) decoder->keyGate.Open();
    for (const auto& gate : holds) gate->Open();
    pipeline.reset();
  }

  void Configure(uint32_t stream, uint32_t generation, uint8_t codec = 1, int width = 320,
                 int height = 240) {
    StreamConfigurationEvent event;
    event.stream_id = stream;
    event.generation = generation;
    event.configuration.width = static_cast<uint32_t>(width);
    event.configuration.height = static_cast<uint32_t>(height);
    event.configuration.frame_rate_numerator = 30;
    event.configuration.frame_rate_denominator = 1;
    event.configuration.codec = codec;
    ASSERT_TRUE(pipeline->ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>()));
    ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->generationsForTesting().IsCurrent(stream, generation); }));
    // Let the GUI-side result run too.
    QCoreApplication::processEvents();
  }

  static std::shared_ptr<CompletedAccessUnit> Unit(uint32_t stream, uint32_t generation,
                                                   uint64_t frame, bool key,
                                                   size_t payload = 64) {
    auto unit = std::make_shared<CompletedAccessUnit>();
    unit->streamId = stream;
    unit->generation = generation;
    unit->frameNumber = frame;
    unit->pts = frame * 33'333;
    unit->flags = key ? zorvan::protocol::AccessUnitFlags::Key : 0;
    unit->codec = 1;
    unit->payloadOffset = 4;
    unit->bytes.resize(4 + payload);
    return unit;
  }

  // Holds the decode thread, behind the work queued to it so far, until the gate returned
  // opens (Stop opens it too).
  std::shared_ptr<Gate> HoldDecodeThread() {
    auto gate = holds.emplace_back(std::make_shared<Gate>());
    gate->Shut();
    auto* anchor = new QObject;
    anchor->moveToThread(decodeThread);
    QMetaObject::invokeMethod(anchor, [gate] { gate->Pass(); }, Qt::QueuedConnection);
    QMetaObject::invokeMethod(anchor, [anchor] { delete anchor; }, Qt::QueuedConnection);
    return gate;
  }

  std::vector<Record> RecordsOf(uint16_t type) const {
    std::vector<Record> out;
    for (const auto& record : records) {
      if (record.type == type) out.push_back(record);
    }
    return out;
  }

  std::atomic<uint64_t> nowUs{10'000'000};
  diagnostics::RecoveryJournal journal;
  std::vector<Record> records;
  bool sendOk = true;
  std::vector<QString> errors;
  std::vector<std::shared_ptr<VideoFrame>> available;
  std::vector<std::shared_ptr<ScriptedDecoder>> decoders;
  std::vector<std::shared_ptr<Gate>> holds;
  std::unique_ptr<VideoPipeline> pipeline;
  QThread* decodeThread = nullptr;
};

// A stream made by libx264 goes through dispatch, the software decoder and the slot:
// every frame is delivered in order, at its size, with its colours, and counted once.
TEST_F(VideoPipelineTest, DecodesARealStreamIntoTheSlot) {
  Start(false);
  Configure(0, 1);
  testing::TestStreamOptions options;
  options.frames = 20;
  options.gop = 10;
  std::string error;
  const auto encoded = testing::EncodeTestStream(options, &error);
  ASSERT_EQ(encoded.size(), 20u) << error;
  for (const auto& unit : encoded) {
    auto access = Unit(0, 1, unit.frame, unit.key, 0);
    access->pts = unit.ptsUs;
    access->bytes.insert(access->bytes.end(), unit.bytes.begin(), unit.bytes.end());
    pipeline->DispatchAccessUnit(std::move(access));
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(0) == 20; }))
      << "presented " << pipeline->PresentedFrames(0) << " dropped " << pipeline->framesDropped();
  EXPECT_EQ(pipeline->framesDropped(), 0u);
  EXPECT_EQ(pipeline->Counters(0).decodedFrames, 20u);
  uint64_t lastPts = 0;
  for (const auto& frame : available) {
    EXPECT_GT(frame->pts, lastPts);
    lastPts = frame->pts;
    EXPECT_EQ(frame->generation, 1u);
    EXPECT_EQ(frame->textureSize, QSize(320, 240));
  }
  EXPECT_EQ(lastPts, encoded.back().ptsUs);
  auto slot = pipeline->Slot(0);
  ASSERT_TRUE(slot);
  std::shared_ptr<VideoFrame> newest;
  for (int i = 0; i < 4; ++i) newest = slot->TakeLatest().frame;
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->pts, encoded.back().ptsUs);
  const QColor red = testing::DecodedPicture(*newest).pixelColor(40, 60);
  EXPECT_NEAR(red.red(), testing::kTestBars[0].r, 8);
  EXPECT_NEAR(red.green(), testing::kTestBars[0].g, 8);
  EXPECT_NEAR(red.blue(), testing::kTestBars[0].b, 8);
}

struct DropRow {
  const char* name;
  uint32_t discardRow;
  uint16_t requestType;  // 0: no request
  uint32_t reason;
  uint64_t frame;
};

TEST_F(VideoPipelineTest, DispatchDropCases) {
  using namespace zorvan::protocol;
  const DropRow rows[] = {
      {"D1 stream not configured", zorvan::ClientAuMissingReference, 0, 0, 0},
      {"D2 chain broken", zorvan::ClientAuMissingReference, MESSAGE_TYPE_REQUEST_IDR, 1, 0},
      {"D3 budget refusal", zorvan::ClientAuDecodeAdmission, MESSAGE_TYPE_REQUEST_IDR, 2, 5},
      {"D4 decode thread gone", zorvan::ClientAuDispatchFailed, MESSAGE_TYPE_REQUEST_IDR, 2, 0},
  };
  for (size_t index = 0; index < std::size(rows); ++index) {
    const DropRow& row = rows[index];
    SetUp();
    records.clear();
    Start(true);
    if (index > 0) Configure(1, 1);
    if (index >= 2) {
      // Bring the chain up: a key unit decoded and presented ends the start-up outage.
      pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
      ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; })) << row.name;
      records.clear();
    }
    const uint64_t droppedBefore = pipeline->framesDropped();
    FrameDiscardCounters::Instance().Clear();
    switch (index) {
      case 0:
        pipeline->DispatchAccessUnit(Unit(9, 1, 5, false));
        break;
      case 1:
        pipeline->DispatchAccessUnit(Unit(1, 1, 5, false));
        break;
      case 2:
        pipeline->DispatchAccessUnit(Unit(1, 1, 5, false, DecodeAdmissionBudget::kMaxBytes + 1));
        break;
      case 3:
        pipeline->StopDecodeThreadForTesting();
        pipeline->DispatchAccessUnit(Unit(1, 1, 5, false));
        break;
    }
    EXPECT_EQ(pipeline->framesDropped(), droppedBefore + 1) << row.name;
    EXPECT_EQ(Discards(row.discardRow), 1u) << row.name;
    if (row.requestType == 0) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(records.empty()) << row.name;
      continue;
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return !RecordsOf(row.requestType).empty(); })) << row.name;
    const auto request = RecordsOf(row.requestType).front().As<RequestIdrFrame>();
    EXPECT_EQ(request.stream_id, 1u) << row.name;
    EXPECT_EQ(request.generation, 1u) << row.name;
    EXPECT_EQ(request.reason, row.reason) << row.name;
    EXPECT_EQ(request.frame_number, row.frame) << row.name;
    pipeline.reset();
  }
}

// A unit lost between frames 2 and 4 breaks the chain at decode; the host is asked for a
// key frame after the last good frame (or, when the decoder supports it, to invalidate the
// lost range), and the next key unit restarts the picture.
TEST_F(VideoPipelineTest, SequenceGapAsksTheHostAndTheKeyUnitRecovers) {
  using namespace zorvan::protocol;
  for (const bool invalidation : {false, true}) {
    SetUp();
    records.clear();
    available.clear();
    Start(true, invalidation);
    Configure(2, 3);
    for (uint64_t frame : {1, 2, 4}) pipeline->DispatchAccessUnit(Unit(2, 3, frame, frame == 1));
    // Waits without running this (the owner) thread's events, so that frame 5 is known to
    // have arrived when the recovery task queued by the drop runs.
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return pipeline->Counters(2).droppedUnits == 1; }));
    EXPECT_EQ(Discards(zorvan::ClientAuMissingReference), 1u);
    // Frame 5 arrives behind the gap: not decodable, but it shows units still come in.
    pipeline->DispatchAccessUnit(Unit(2, 3, 5, false));
    const uint16_t type = invalidation ? MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES
                                       : MESSAGE_TYPE_REQUEST_IDR;
    ASSERT_TRUE(ProcessEventsUntil([&] { return !RecordsOf(type).empty(); })) << invalidation;
    if (invalidation) {
      const auto request = RecordsOf(type).front().As<InvalidateReferenceFramesRequest>();
      EXPECT_EQ(request.first_frame, 3u);
      EXPECT_EQ(request.last_frame, 5u);
    } else {
      const auto request = RecordsOf(type).front().As<RequestIdrFrame>();
      EXPECT_EQ(request.frame_number, 2u);
      EXPECT_EQ(request.reason, 1u);
    }
    const size_t presented = pipeline->PresentedFrames(2);
    pipeline->DispatchAccessUnit(Unit(2, 3, 6, true));
    pipeline->DispatchAccessUnit(Unit(2, 3, 7, false));
    ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(2) == presented + 2; }));
    EXPECT_EQ(available.back()->pts, 7u * 33'333);
    EXPECT_FALSE(pipeline->chainsForTesting().Contains(2, 3)) << "outage over";
    EXPECT_GE(decoders.back()->flushes.load(), 1) << "the arming key unit flushes first";
    pipeline.reset();
  }
}

// The unit after a gap was admitted before the decode thread noticed the gap, so it is
// dropped at decode rather than at dispatch. Whether the owner thread runs the request
// queued by the gap before that drop (and sends nothing: no unit had come since the loss)
// or after it, the host is asked for a key frame. Steps that hold the decode thread are
// queued between the units so that each order happens every time.
TEST_F(VideoPipelineTest, UnitAdmittedBeforeTheGapWasNoticedStillAsksTheHost) {
  using namespace zorvan::protocol;
  for (const bool ownerStepFirst : {false, true}) {
    SetUp();
    records.clear();
    Start(true);
    Configure(2, 3);
    for (uint64_t frame : {1, 2}) pipeline->DispatchAccessUnit(Unit(2, 3, frame, frame == 1));
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return pipeline->Counters(2).decodedFrames == 2; }));

    const auto first = HoldDecodeThread();
    pipeline->DispatchAccessUnit(Unit(2, 3, 4, false));
    std::shared_ptr<Gate> between;
    if (ownerStepFirst) between = HoldDecodeThread();
    // Admitted: as far as dispatch knows, the chain is intact.
    pipeline->DispatchAccessUnit(Unit(2, 3, 5, false));
    EXPECT_EQ(pipeline->Counters(2).droppedUnits, 0u);
    first->Open();
    if (ownerStepFirst) {
      // Frame 4's gap has been noticed; its request step runs before frame 5 is decoded.
      ASSERT_TRUE(zorvan::test::WaitFor([&] { return between->Passing() == 1; }));
      QCoreApplication::processEvents();
      EXPECT_TRUE(records.empty()) << "no unit had come since the loss";
      between->Open();
    }
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return pipeline->Counters(2).droppedUnits == 2; }));
    ASSERT_TRUE(ProcessEventsUntil([&] { return !RecordsOf(MESSAGE_TYPE_REQUEST_IDR).empty(); }))
        << "owner step first: " << ownerStepFirst;
    const auto request = RecordsOf(MESSAGE_TYPE_REQUEST_IDR).front().As<RequestIdrFrame>();
    EXPECT_EQ(request.frame_number, 2u);
    EXPECT_EQ(request.reason, 1u);
    // Resolve the rest of the posted work, then make sure the outage asked once.
    pipeline->RunOnDecodeThread([] {});
    QCoreApplication::processEvents();
    EXPECT_EQ(RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size(), 1u) << "one request per outage";
    pipeline.reset();
  }
}

// The progress watch, sampled by the 500 ms tick on the steady clock: when units keep
// arriving while the presented count stands still for 2 s after a first picture, a stream
// without an open outage asks for a key frame once, with reason 2, for the highest admitted
// frame. A shorter stuck period asks nothing, and a picture presented midway re-arms it.
TEST_F(VideoPipelineTest, ProgressWatchAsksOnceWhenUnitsArriveWithoutPictures) {
  using namespace zorvan::protocol;
  struct Row {
    const char* name;
    int stuckTicks;
    int presentAtTick;  // 0: none
    size_t keyRequests;
  };
  const Row rows[] = {
      {"stuck 1.5 s", 4, 0, 0},
      {"stuck 2 s", 5, 0, 1},
      {"stuck 4 s: one request per stuck period", 9, 0, 1},
      {"a picture at 1.5 s re-arms the watch", 7, 3, 0},
  };
  for (const Row& row : rows) {
    SetUp();
    records.clear();
    Start(true);
    Configure(1, 1);
    pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
    ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; })) << row.name;
    auto& decoder = *decoders.back();
    decoder.silent = true;
    pipeline->SessionTick();  // arms the watch
    uint64_t frame = 1;
    for (int tick = 1; tick <= row.stuckTicks; ++tick) {
      decoder.silent = tick != row.presentAtTick;
      pipeline->DispatchAccessUnit(Unit(1, 1, ++frame, false));
      ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->Counters(1).receivedUnits == frame; }));
      pipeline->RunOnDecodeThread([] {});
      ASSERT_TRUE(ProcessEventsUntil([&] {
        return pipeline->PresentedFrames(1) == (tick >= row.presentAtTick && row.presentAtTick != 0 ? 2u : 1u);
      })) << row.name;
      nowUs += 500'000;
      pipeline->SessionTick();
      QCoreApplication::processEvents();
    }
    pipeline->RunOnDecodeThread([] {});
    QCoreApplication::processEvents();
    std::vector<RequestIdrFrame> decodeSide;
    for (const auto& record : RecordsOf(MESSAGE_TYPE_REQUEST_IDR)) {
      const auto request = record.As<RequestIdrFrame>();
      if (request.reason == 2) decodeSide.push_back(request);
    }
    ASSERT_EQ(decodeSide.size(), row.keyRequests) << row.name;
    if (!decodeSide.empty()) {
      EXPECT_EQ(decodeSide.front().frame_number, 6u) << row.name << ": the highest frame at 2 s";
    }
    pipeline.reset();
  }
}

// The stall watch: a stream with an outstanding request that has presented nothing for
// 250 ms (or never) gets a reason-4 request from the tick, at most once per 500 ms after
// the last sent request, on the steady clock.
TEST_F(VideoPipelineTest, StallWatchRepeatsTheRequestEveryHalfSecond) {
  using namespace zorvan::protocol;
  for (const bool presentedBefore : {true, false}) {
    SetUp();
    records.clear();
    Start(true);
    Configure(1, 1);
    if (presentedBefore) {
      pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
      ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; }));
      // Refused by the admission budget: a decode-side loss, asked for with reason 2.
      pipeline->DispatchAccessUnit(Unit(1, 1, 2, false, DecodeAdmissionBudget::kMaxBytes + 1));
    } else {
      // The chain waits for a key unit; a unit without one asks with reason 1.
      pipeline->DispatchAccessUnit(Unit(1, 1, 2, false));
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 1; }));
    EXPECT_EQ(RecordsOf(MESSAGE_TYPE_REQUEST_IDR).front().As<RequestIdrFrame>().reason,
              presentedBefore ? 2u : 1u);
    struct Step {
      uint64_t advanceMs;
      size_t stallRequests;  // reason-4 requests sent so far
    };
    const Step steps[] = {{200, 0}, {300, 1}, {250, 1}, {250, 2}, {100, 2}, {400, 3}};
    uint64_t elapsedMs = 0;
    for (const Step& step : steps) {
      elapsedMs += step.advanceMs;
      nowUs += step.advanceMs * 1000;
      pipeline->SessionTick();
      QCoreApplication::processEvents();
      size_t stalls = 0;
      for (const auto& record : RecordsOf(MESSAGE_TYPE_REQUEST_IDR)) {
        if (record.As<RequestIdrFrame>().reason == 4) ++stalls;
      }
      EXPECT_EQ(stalls, step.stallRequests)
          << "presented before: " << presentedBefore << ", " << elapsedMs << " ms after the request";
    }
    EXPECT_TRUE(pipeline->chainsForTesting().Contains(1, 1)) << "the outage stays open";
    pipeline.reset();
  }
}

// Retries are paced on the steady clock: an unanswered key-frame request is repeated with
// reason 4 once 500 ms have passed on it, and not before.
TEST_F(VideoPipelineTest, UnansweredRequestIsRetriedOnTheSteadyClock) {
  using namespace zorvan::protocol;
  Start(true);
  Configure(1, 1);
  pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; }));
  pipeline->DispatchAccessUnit(Unit(1, 1, 5, false, DecodeAdmissionBudget::kMaxBytes + 1));
  ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 1; }));
  nowUs += 499'000;
  // The timer fires after 500 ms; 499 ms on the pacing clock is too early: skipped.
  QElapsedTimer timer;
  timer.start();
  ProcessEventsUntil([&] { return timer.elapsed() > 700; }, 1000);
  EXPECT_EQ(RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size(), 1u);
}

TEST_F(VideoPipelineTest, UnansweredRequestRetryCarriesReasonFour) {
  using namespace zorvan::protocol;
  Start(true);
  Configure(1, 1);
  pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; }));
  pipeline->DispatchAccessUnit(Unit(1, 1, 5, false, DecodeAdmissionBudget::kMaxBytes + 1));
  ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 1; }));
  nowUs += 500'000;
  ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 2; }));
  const auto retry = RecordsOf(MESSAGE_TYPE_REQUEST_IDR)[1].As<RequestIdrFrame>();
  EXPECT_EQ(retry.reason, 4u);
  EXPECT_GT(retry.header.sequence, RecordsOf(MESSAGE_TYPE_REQUEST_IDR)[0].As<RequestIdrFrame>().header.sequence);
}

// "Recovery required" (warning level 2) is a network warning: it is held for 5 s after a
// request that follows a loss on the way, retries included. A new stream whose first unit
// is not a key unit asks for one with the same record, but raises no warning.
TEST_F(VideoPipelineTest, RecoveryRequiredOnlyAfterATransportLoss) {
  using namespace zorvan::protocol;
  const struct {
    const char* name;
    bool gap;
    int level;
  } rows[] = {
      {"a first unit that is not a key unit", false, 0},
      {"a unit the transport gave up", true, 2},
  };
  for (const auto& row : rows) {
    SetUp();
    records.clear();
    Start(true);
    Configure(1, 1);
    PushResult result;
    result.keyFrameNeeded = true;
    result.streamId = 1;
    result.generation = 1;
    if (row.gap) {
      pipeline->DispatchAccessUnit(Unit(1, 1, 1, true));
      ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 1; })) << row.name;
      result.kind = PushResultKind::Lost;
      result.loss.unit = 2;
      result.loss.unitsLost = 1;
      pipeline->HandlePushResult(result);
      // The next unit shows that units still arrive beyond the loss.
      pipeline->DispatchAccessUnit(Unit(1, 1, 3, false));
    } else {
      result.kind = PushResultKind::Delivered;
      pipeline->HandlePushResult(result);
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 1; }))
        << row.name;
    const auto request = RecordsOf(MESSAGE_TYPE_REQUEST_IDR).front().As<RequestIdrFrame>();
    EXPECT_EQ(request.stream_id, 1u) << row.name;
    EXPECT_EQ(request.generation, 1u) << row.name;
    EXPECT_EQ(request.frame_number, row.gap ? 1u : 0u) << row.name;
    EXPECT_EQ(request.reason, 1u) << row.name;
    EXPECT_EQ(pipeline->networkWarningLevel(1), row.level) << row.name;
    // The unanswered request is repeated (reason 4); the level stays, 5 s from the repeat.
    nowUs += 500'000;
    ASSERT_TRUE(ProcessEventsUntil([&] { return RecordsOf(MESSAGE_TYPE_REQUEST_IDR).size() == 2; }))
        << row.name;
    EXPECT_EQ(RecordsOf(MESSAGE_TYPE_REQUEST_IDR)[1].As<RequestIdrFrame>().reason, 4u) << row.name;
    EXPECT_EQ(pipeline->networkWarningLevel(1), row.level) << row.name;
    EXPECT_EQ(pipeline->networkWarningLevel(), row.level) << row.name;
    nowUs += 4'999'000;
    EXPECT_EQ(pipeline->networkWarningLevel(1), row.level) << row.name;
    nowUs += 1'000;
    EXPECT_EQ(pipeline->networkWarningLevel(1), 0) << row.name;
    pipeline.reset();
  }
}

// Frames published between two GUI wakes are all counted, and the GUI is woken once.
TEST_F(VideoPipelineTest, EveryFrameBetweenWakesIsCounted) {
  Start(true);
  Configure(1, 1);
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    pipeline->DispatchAccessUnit(Unit(1, 1, frame, frame == 1));
  }
  // Wait on the decode side without running the GUI thread's queue.
  QElapsedTimer timer;
  timer.start();
  while (pipeline->Counters(1).decodedFrames < 3 && timer.elapsed() < 20000) QThread::msleep(1);
  ASSERT_EQ(pipeline->Counters(1).decodedFrames, 3u);
  available.clear();
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 3; }));
  EXPECT_EQ(available.size(), 1u) << "one wake for the batch";
  EXPECT_EQ(available.front()->pts, 3u * 33'333) << "the wake shows the newest frame";
}

// A frame of a decoder whose configuration was replaced is obsolete, even with the same
// generation number.
TEST_F(VideoPipelineTest, FramesOfAReplacedDecoderAreDiscarded) {
  Start(true);
  Configure(1, 1);
  auto first = decoders.back();
  Configure(1, 1);
  ASSERT_EQ(decoders.size(), 2u);
  pipeline->RunOnDecodeThread([&] {
    auto frame = std::make_shared<VideoFrame>();
    frame->streamId = 1;
    frame->pts = 5;
    first->callback(frame);
  });
  EXPECT_EQ(Discards(zorvan::ClientDecodedObsoleteGeneration), 1u);
  EXPECT_EQ(pipeline->Counters(1).decodedFrames, 0u);
}

TEST_F(VideoPipelineTest, ReleasedStreamCountsItsQueuedFramesAsAReset) {
  Start(true);
  Configure(1, 1);
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    pipeline->DispatchAccessUnit(Unit(1, 1, frame, frame == 1));
  }
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 3; }));
  FrameDiscardCounters::Instance().Clear();
  pipeline->ReleaseVideoStream(1);
  EXPECT_EQ(Discards(zorvan::ClientDecodedStreamReset), 3u);
  EXPECT_EQ(pipeline->Slot(1), nullptr);
  pipeline->DispatchAccessUnit(Unit(1, 1, 4, false));
  EXPECT_EQ(Discards(zorvan::ClientAuMissingReference), 1u) << "D1 after release";
}

// Window pixels go to the pixel-frame decoder, and each presented pixel frame is
// acknowledged to the host with its frame number.
TEST_F(VideoPipelineTest, PixelFramesAreDecodedAndAcknowledged) {
  using namespace zorvan::testing::pixels;
  Start(false);
  Configure(5, 2, 4, 64, 64);
  TileSpec spec;
  spec.frame_width = spec.frame_height = spec.width = spec.height = 64;
  spec.frame_number = 41;
  const Bytes tile = QoiTile(spec);
  auto unit = Unit(5, 2, 1, true, 0);
  unit->codec = 4;
  for (uint8_t byte : tile) unit->bytes.push_back(std::byte(byte));
  pipeline->DispatchAccessUnit(std::move(unit));
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(5) == 1; }));
  EXPECT_TRUE(available.back()->pixelFrame);
  EXPECT_EQ(available.back()->contentSize, QSize(64, 64));
  const auto acks = RecordsOf(zorvan::protocol::MESSAGE_TYPE_QUALITY_REPORT);
  ASSERT_EQ(acks.size(), 1u);
  const auto ack = acks[0].As<zorvan::protocol::QualityReport>();
  EXPECT_EQ(ack.stream_id, 5u);
  EXPECT_EQ(ack.generation, 2u);
  EXPECT_EQ(ack.value_3, 41u);
  EXPECT_EQ(ack.header.fixed_size, 132u);
  EXPECT_EQ(ack.header.flags, 2u);
}

// An H.264 access unit of an application window with its surface side data in front: an
// SEI NAL unit tagged "ZorvanAlpha" carrying the window's size, frame number and alpha.
std::vector<std::byte> WindowUnit(const std::vector<std::byte>& video, uint32_t width,
                                  uint32_t height, uint64_t surfaceFrame, bool withSideData) {
  std::vector<std::byte> out;
  if (withSideData) {
    zorvanesse::protocol::rail::v1::SurfaceFrame message;
    message.set_width(width);
    message.set_height(height);
    message.set_frame_number(surfaceFrame);
    message.set_opaque(true);
    const std::string body = message.SerializeAsString();
    std::vector<uint8_t> payload(zorvan::protocol::rail::kSurfaceFrameTag,
                                 zorvan::protocol::rail::kSurfaceFrameTag + 16);
    payload.insert(payload.end(), body.begin(), body.end());
    std::vector<uint8_t> sei = {5, static_cast<uint8_t>(payload.size())};
    sei.insert(sei.end(), payload.begin(), payload.end());
    sei.push_back(0x80);
    // Start code and SEI NAL header, then the message with emulation prevention.
    for (uint8_t byte : {0, 0, 1, 6}) out.push_back(std::byte(byte));
    int zeros = 0;
    for (uint8_t byte : sei) {
      if (zeros == 2 && byte <= 3) {
        out.push_back(std::byte(3));
        zeros = 0;
      }
      out.push_back(std::byte(byte));
      zeros = byte == 0 ? zeros + 1 : 0;
    }
  }
  out.insert(out.end(), video.begin(), video.end());
  return out;
}

// Application windows streamed as video: the alpha plane from each unit's side data
// travels to the decoded frame of the same pts; a unit without side data asks for a key
// frame, and a plane larger than the picture keeps the frame from being shown.
TEST_F(VideoPipelineTest, WindowStreamsCarryTheirSurfaceAlpha) {
  Start(false);
  Configure(4, 1);
  testing::TestStreamOptions options;
  options.frames = 6;
  std::string error;
  const auto encoded = testing::EncodeTestStream(options, &error);
  ASSERT_EQ(encoded.size(), 6u) << error;
  auto send = [&](size_t index, uint32_t width, bool sideData) {
    auto unit = Unit(4, 1, encoded[index].frame, encoded[index].key, 0);
    const auto bytes = WindowUnit(encoded[index].bytes, width, 240, encoded[index].frame, sideData);
    unit->bytes.insert(unit->bytes.end(), bytes.begin(), bytes.end());
    pipeline->DispatchAccessUnit(std::move(unit));
  };
  send(0, 320, true);
  send(1, 320, true);
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(4) == 2; }));
  ASSERT_TRUE(available.back()->alpha);
  EXPECT_EQ(available.back()->alpha->width, 320u);
  EXPECT_EQ(available.back()->alpha->frameNumber, encoded[1].frame);
  EXPECT_TRUE(available.back()->alpha->bytes.empty()) << "opaque";

  send(2, 400, true);  // plane wider than the 320-pixel picture: decoded, not shown
  ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->Counters(4).receivedUnits == 3 &&
                                   pipeline->decodeTasksInFlight() == 0; }));
  EXPECT_EQ(pipeline->PresentedFrames(4), 2u);

  send(3, 320, false);  // no side data: dropped, key frame asked for
  ASSERT_TRUE(ProcessEventsUntil([&] { return !RecordsOf(zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR).empty(); }));
  const auto request =
      RecordsOf(zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR).front().As<zorvan::protocol::RequestIdrFrame>();
  EXPECT_EQ(request.reason, 2u);
  EXPECT_EQ(request.stream_id, 4u);
  EXPECT_EQ(pipeline->PresentedFrames(4), 2u);
}

// Every tick reports each stream that has a decoder, and no other.
TEST_F(VideoPipelineTest, QualityReportsOnlyForStreamsWithADecoder) {
  Start(true);
  Configure(1, 1);
  StreamConfigurationEvent refused;
  refused.stream_id = 2;
  refused.generation = 1;
  refused.configuration.width = 0;
  ASSERT_TRUE(pipeline->ConfigureDecoder(refused, std::make_shared<media::D3D11GraphicsContext>()));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !errors.empty(); }));
  records.clear();
  for (int tick = 0; tick < 2; ++tick) {
    nowUs += 500'000;
    pipeline->SessionTick();
  }
  const auto reports = RecordsOf(zorvan::protocol::MESSAGE_TYPE_QUALITY_REPORT);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) EXPECT_EQ(report.As<zorvan::protocol::QualityReport>().stream_id, 1u);
  // Units of a stream that was never set up leave no counters behind.
  const uint64_t before = pipeline->unconfiguredUnits();
  pipeline->DispatchAccessUnit(Unit(40, 1, 1, true));
  EXPECT_EQ(pipeline->unconfiguredUnits(), before + 1);
  EXPECT_EQ(pipeline->Counters(40).receivedUnits, 0u);
}

TEST_F(VideoPipelineTest, FailedConfigurationIsReported) {
  Start(false);
  StreamConfigurationEvent event;
  event.stream_id = 6;
  event.generation = 1;
  event.configuration.codec = 3;  // AV1: refused by the hardware-first decoder
  ASSERT_TRUE(pipeline->ConfigureDecoder(event, std::make_shared<media::D3D11GraphicsContext>()));
  ASSERT_TRUE(ProcessEventsUntil([&] { return !errors.empty(); }));
  EXPECT_EQ(errors.front(), "Video decoder configuration failed for stream 6");
  EXPECT_FALSE(pipeline->ConfigureDecoder(event, nullptr));
}


// Outages with a key unit under way.
class KeyUnitUnderWayTest : public VideoPipelineTest {
 protected:
  static uint64_t PtsOf(uint64_t frame) { return frame * 33'333; }

  // The chain of `stream` is up: a key unit presented.
  void ChainUp(uint32_t stream, bool window = false) {
    pipeline->DispatchAccessUnit(window ? WindowKeyUnit(stream, 1, 320) : Unit(stream, 1, 1, true));
    ASSERT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(stream) == 1; }));
  }

  // A fresh pipeline for one row of a table: `stream` configured and its chain up.
  void StartRow(uint32_t stream = 1, bool window = false) {
    SetUp();
    records.clear();
    available.clear();
    Start(true);
    Configure(stream, 1);
    ChainUp(stream, window);
  }

  // Breaks the chain of `stream` with a unit the admission budget refuses or one the
  // transport gave up (with a unit after it, which shows that units still come); the host
  // is asked for a key frame once.
  void Break(uint32_t stream, bool transportLoss) {
    using namespace zorvan::protocol;
    if (transportLoss) {
      PushResult result;
      result.keyFrameNeeded = true;
      result.streamId = stream;
      result.generation = 1;
      result.kind = PushResultKind::Lost;
      result.loss.unit = 2;
      result.loss.unitsLost = 1;
      pipeline->HandlePushResult(result);
      pipeline->DispatchAccessUnit(Unit(stream, 1, 3, false));
    } else {
      pipeline->DispatchAccessUnit(Unit(stream, 1, 2, false, DecodeAdmissionBudget::kMaxBytes + 1));
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return Asks().size() == 1; }));
    ASSERT_EQ(Asks().front().reason, transportLoss ? 1u : 2u);
  }

  // A key unit of a window stream whose surface side data says `width` x 240.
  static std::shared_ptr<CompletedAccessUnit> WindowKeyUnit(uint32_t stream, uint64_t frame,
                                                             uint32_t width);

  std::vector<zorvan::protocol::RequestIdrFrame> Asks() const {
    std::vector<zorvan::protocol::RequestIdrFrame> asks;
    for (const auto& record : RecordsOf(zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR)) {
      asks.push_back(record.As<zorvan::protocol::RequestIdrFrame>());
    }
    return asks;
  }

  bool Pictured(uint64_t frame) const {
    for (const auto& shown : available) {
      if (shown->pts == PtsOf(frame)) return true;
    }
    return false;
  }
};

std::shared_ptr<CompletedAccessUnit> KeyUnitUnderWayTest::WindowKeyUnit(uint32_t stream,
                                                                          uint64_t frame,
                                                                          uint32_t width) {
  auto unit = Unit(stream, 1, frame, true, 0);
  // The scripted decoder reads nothing of the video: one slice NAL unit stands for it.
  const std::vector<std::byte> video = {std::byte(0), std::byte(0), std::byte(0), std::byte(1),
                                        std::byte(0x65), std::byte(0x88)};
  const auto bytes = WindowUnit(video, width, 240, frame, true);
  unit->bytes.insert(unit->bytes.end(), bytes.begin(), bytes.end());
  return unit;
}

// A key unit that takes long from its arrival to its picture ends the outage with that
// picture, and the host is asked nothing while it is under way. The decoder holds the key
// unit while the test walks the steady clock through its decode (0.3, 0.6 and 1.5 s) with a
// session tick every 100 ms, so that the stall watch has its turns, and then gives the
// real-time timer that repeats an unanswered request its turn too. The key unit arrives
// 400 ms after the request, or just before the loss is noticed (queued behind other work).
TEST_F(KeyUnitUnderWayTest, EndsTheOutageWithItsPictureAndNothingIsAskedMeanwhile) {
  struct Row {
    const char* name;
    bool transportLoss;
    bool keyFirst;
    uint64_t decodeMs;
  };
  const Row rows[] = {
      {"refused by the budget, 0.3 s", false, false, 300},
      {"refused by the budget, 0.6 s", false, false, 600},
      {"refused by the budget, 1.5 s", false, false, 1500},
      {"a unit the transport gave up, 0.3 s", true, false, 300},
      {"a unit the transport gave up, 1.5 s", true, false, 1500},
      {"a unit the transport gave up, noticed after the key unit came, 0.6 s", true, true, 600},
  };
  constexpr uint64_t kKey = 4;
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(StartRow()) << row.name;
    ScriptedDecoder& decoder = *decoders.back();
    decoder.keyGate.Shut();
    const int passed = decoder.keyGate.Passing();
    if (row.keyFirst) {
      const auto hold = HoldDecodeThread();
      pipeline->DispatchAccessUnit(Unit(1, 1, kKey, true));
      ASSERT_NO_FATAL_FAILURE(Break(1, row.transportLoss)) << row.name;
      hold->Open();
    } else {
      ASSERT_NO_FATAL_FAILURE(Break(1, row.transportLoss)) << row.name;
      nowUs += 400'000;
      pipeline->DispatchAccessUnit(Unit(1, 1, kKey, true));
    }
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return decoder.keyGate.Passing() == passed + 1; }))
        << row.name;
    int ticks = 0;
    for (uint64_t ms = 100; ms <= row.decodeMs; ms += 100) {
      nowUs += 100'000;
      pipeline->SessionTick();
      QCoreApplication::processEvents();
      ++ticks;
    }
    QElapsedTimer timer;
    timer.start();
    ProcessEventsUntil([&] { return timer.elapsed() > 700; }, 1000);
    const size_t asksWhileDecoding = Asks().size() - 1;
    decoder.keyGate.Open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return Pictured(kKey); }, 5000))
        << row.name << ": the key unit's picture was not shown";
    EXPECT_EQ(asksWhileDecoding, 0u) << row.name << " (" << ticks << " ticks while decoding)";
    EXPECT_FALSE(pipeline->chainsForTesting().Contains(1, 1)) << row.name << ": outage over";
    nowUs += 1'000'000;
    pipeline->SessionTick();
    QCoreApplication::processEvents();
    EXPECT_EQ(Asks().size(), 1 + asksWhileDecoding) << row.name << ": nothing asked after it";
    Stop();
  }
}

// Units keep coming at 30 frames a second (a deadline of 100 ms) while the key unit that
// ends the outage decodes for 0.3, 0.6 and 1.5 s: the decoder is busy with one unit, not
// behind, so they are kept and decoded after it, 10 ms each. Its picture ends the outage,
// every unit behind it is shown, and nothing is asked while it decodes or after. The test
// walks the steady clock a frame interval per unit, with a session tick every third, and
// then gives the timer that repeats an unanswered request its turn; a step held on the
// decode thread behind the key unit shows the state at its picture.
TEST_F(KeyUnitUnderWayTest, UnitsComingWhileItDecodesAreKeptAndShownAfterIt) {
  struct Row {
    const char* name;
    bool transportLoss;
    uint64_t decodeMs;
  };
  const Row rows[] = {
      {"refused by the budget, 0.3 s", false, 300},
      {"refused by the budget, 0.6 s", false, 600},
      {"refused by the budget, 1.5 s", false, 1500},
      {"a unit the transport gave up, 0.6 s", true, 600},
  };
  constexpr uint64_t kKey = 4;
  constexpr uint64_t kFrameUs = 33'333;
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(StartRow()) << row.name;
    ASSERT_NO_FATAL_FAILURE(Break(1, row.transportLoss)) << row.name;
    ScriptedDecoder& decoder = *decoders.back();
    decoder.keyGate.Shut();
    decoder.deltaDecodeUs = 10'000;
    const int passed = decoder.keyGate.Passing();
    nowUs += 400'000;
    pipeline->DispatchAccessUnit(Unit(1, 1, kKey, true));
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return decoder.keyGate.Passing() == passed + 1; }))
        << row.name;
    const auto atPicture = HoldDecodeThread();
    const uint64_t droppedBefore = pipeline->Counters(1).droppedUnits;
    uint64_t frame = kKey;
    for (uint64_t us = kFrameUs; us <= row.decodeMs * 1000; us += kFrameUs) {
      nowUs += kFrameUs;
      pipeline->DispatchAccessUnit(Unit(1, 1, ++frame, false));
      if (frame % 3 == 0) {
        pipeline->SessionTick();
        QCoreApplication::processEvents();
      }
    }
    const uint64_t behind = frame - kKey;
    QElapsedTimer timer;
    timer.start();
    ProcessEventsUntil([&] { return timer.elapsed() > 700; }, 1000);
    const size_t asksWhileDecoding = Asks().size() - 1;
    const uint64_t dropped = pipeline->Counters(1).droppedUnits - droppedBefore;
    decoder.keyGate.Open();
    ASSERT_TRUE(zorvan::test::WaitFor([&] { return atPicture->Passing() == 1; })) << row.name;
    EXPECT_TRUE(ProcessEventsUntil([&] { return Pictured(kKey); }, 5000))
        << row.name << ": the key unit's picture was not shown";
    EXPECT_FALSE(pipeline->chainsForTesting().Contains(1, 1)) << row.name << ": the outage ends with it";
    atPicture->Open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return pipeline->PresentedFrames(1) == 2 + behind; }, 5000))
        << row.name << ": " << pipeline->PresentedFrames(1) << " pictures, " << behind
        << " units behind the key unit";
    EXPECT_EQ(pipeline->Counters(1).droppedUnits - droppedBefore, 0u)
        << row.name << ": units refused or cancelled, " << dropped << " of them while it decoded";
    EXPECT_FALSE(pipeline->chainsForTesting().Contains(1, 1)) << row.name << ": the backlog went without a loss";
    EXPECT_EQ(asksWhileDecoding, 0u) << row.name;
    nowUs += 1'000'000;
    pipeline->SessionTick();
    QCoreApplication::processEvents();
    EXPECT_EQ(Asks().size(), 1 + asksWhileDecoding) << row.name << ": nothing asked after it";
    Stop();
  }
}

// A loss after the key unit under way, while it decodes or while it waits behind other
// work, does not take its picture: a complete key unit's picture is right whatever is lost
// after it. The picture is shown and ends the outage the key unit answered; the later loss
// keeps the chain broken and is asked for once; the next key unit ends that outage. The
// steady clock stands still, so that no retry asks.
TEST_F(KeyUnitUnderWayTest, ALaterLossLeavesItsPictureToBeShown) {
  enum class Loss { OnTheWay, RefusedByTheCaps };
  struct Row {
    const char* name;
    bool queued;  // the key unit waits behind other work when the loss comes
    Loss loss;
    uint32_t reason;  // of the request for the later loss
  };
  const Row rows[] = {
      {"decoding, a later unit lost on the way", false, Loss::OnTheWay, 1},
      {"decoding, a later unit refused by the caps", false, Loss::RefusedByTheCaps, 2},
      {"queued, a later unit lost on the way", true, Loss::OnTheWay, 1},
  };
  using namespace zorvan::protocol;
  constexpr uint64_t kKey = 4;
  for (const Row& row : rows) {
    ASSERT_NO_FATAL_FAILURE(StartRow()) << row.name;
    ASSERT_NO_FATAL_FAILURE(Break(1, false)) << row.name;
    ScriptedDecoder& decoder = *decoders.back();
    decoder.keyGate.Shut();
    const int passed = decoder.keyGate.Passing();
    std::shared_ptr<Gate> queue;
    if (row.queued) queue = HoldDecodeThread();
    pipeline->DispatchAccessUnit(Unit(1, 1, kKey, true));
    if (!row.queued) {
      ASSERT_TRUE(zorvan::test::WaitFor([&] { return decoder.keyGate.Passing() == passed + 1; }))
          << row.name;
    }
    if (row.loss == Loss::OnTheWay) {
      PushResult result;
      result.keyFrameNeeded = true;
      result.streamId = 1;
      result.generation = 1;
      result.kind = PushResultKind::Lost;
      result.loss.unit = 6;
      result.loss.unitsLost = 1;
      pipeline->HandlePushResult(result);
      pipeline->DispatchAccessUnit(Unit(1, 1, 7, false));
    } else {
      pipeline->DispatchAccessUnit(Unit(1, 1, 6, false, DecodeAdmissionBudget::kMaxBytes + 1));
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return Asks().size() == 2; })) << row.name;
    EXPECT_EQ(Asks().back().reason, row.reason) << row.name;
    if (queue) queue->Open();
    decoder.keyGate.Open();
    EXPECT_TRUE(ProcessEventsUntil([&] { return Pictured(kKey); }, 5000))
        << row.name << ": the key unit's picture was not shown";
    pipeline->RunOnDecodeThread([] {});
    QCoreApplication::processEvents();
    EXPECT_EQ(pipeline->PresentedFrames(1), 2u) << row.name;
    EXPECT_TRUE(pipeline->chainsForTesting().Contains(1, 1)) << row.name << ": the later loss's outage goes on";
    EXPECT_EQ(Asks().size(), 2u) << row.name;
    pipeline->DispatchAccessUnit(Unit(1, 1, 8, true));
    EXPECT_TRUE(ProcessEventsUntil([&] { return Pictured(8); }, 5000)) << row.name;
    EXPECT_FALSE(pipeline->chainsForTesting().Contains(1, 1)) << row.name << ": outage over";
    const diagnostics::StreamRecoveryMetrics metrics = journal.TakeMetrics(1);
    EXPECT_EQ(metrics.recoveries, 3u) << row.name << ": the start, the key unit's outage and the later loss's";
    Stop();
  }
}

// When the key unit under way fails without a picture, the host is asked for another key
// frame at once (a decode-side request after the transport loss's, not a later retry):
// the decoder refuses it, it
// misses its deadline in the queue, its batch is cancelled when the unit before it missed
// its deadline, or its picture (a window's) has no alpha plane that fits. The steady clock
// stays within the retry interval of the first request, so no retry could ask.
TEST_F(KeyUnitUnderWayTest, AFailedKeyUnitAsksAgainAtOnce) {
  enum class Failure { Refused, Expired, Cancelled, NoAlpha };
  struct Row {
    const char* name;
    Failure failure;
  };
  const Row rows[] = {
      {"refused by the decoder", Failure::Refused},
      {"past its deadline in the queue", Failure::Expired},
      {"its batch cancelled", Failure::Cancelled},
      {"a window picture without a fitting alpha plane", Failure::NoAlpha},
  };
  for (const Row& row : rows) {
    const uint32_t stream = row.failure == Failure::NoAlpha ? 4 : 1;
    ASSERT_NO_FATAL_FAILURE(StartRow(stream, row.failure == Failure::NoAlpha)) << row.name;
    ASSERT_NO_FATAL_FAILURE(Break(stream, true)) << row.name;
    ScriptedDecoder& decoder = *decoders.back();
    nowUs += 200'000;
    switch (row.failure) {
      case Failure::Refused:
        decoder.refuseKeys = true;
        pipeline->DispatchAccessUnit(Unit(stream, 1, 4, true));
        break;
      case Failure::Expired:
      case Failure::Cancelled: {
        const auto hold = HoldDecodeThread();
        if (row.failure == Failure::Cancelled) pipeline->DispatchAccessUnit(Unit(stream, 1, 4, true));
        pipeline->DispatchAccessUnit(Unit(stream, 1, 5, true));
        QCoreApplication::processEvents();
        EXPECT_EQ(Asks().size(), 1u) << row.name << ": asked while the key unit waits";
        nowUs += DecodeAdmissionBudget::kMaxDeadlineUs + 50'000;
        hold->Open();
        break;
      }
      case Failure::NoAlpha:
        // Side data for a picture wider than the stream's 320 pixels.
        pipeline->DispatchAccessUnit(WindowKeyUnit(stream, 4, 400));
        break;
    }
    EXPECT_TRUE(ProcessEventsUntil([&] { return Asks().size() > 1; }, 5000)) << row.name;
    EXPECT_EQ(Asks().size(), 2u) << row.name;
    EXPECT_EQ(Asks().back().reason, 2u) << row.name;
    EXPECT_TRUE(pipeline->chainsForTesting().Contains(stream, 1)) << row.name;
    EXPECT_EQ(pipeline->PresentedFrames(stream), 1u) << row.name;
    Stop();
  }
}

// A key unit under way holds the requests back for kKeyUnitWaitMs from its arrival, no
// longer: a decoder that keeps a key unit without a picture gets the host asked again then.
// That request keeps the key unit, whose picture, when it comes after all, ends the outage.
TEST_F(KeyUnitUnderWayTest, ADecoderThatKeepsTheKeyUnitIsAskedAgainLater) {
  Start(true);
  Configure(1, 1);
  ASSERT_NO_FATAL_FAILURE(ChainUp(1));
  ASSERT_NO_FATAL_FAILURE(Break(1, false));
  ScriptedDecoder& decoder = *decoders.back();
  decoder.keyGate.Shut();
  const int passed = decoder.keyGate.Passing();
  nowUs += 400'000;
  const uint64_t arrivedMs = nowUs / 1000;
  pipeline->DispatchAccessUnit(Unit(1, 1, 4, true));
  ASSERT_TRUE(zorvan::test::WaitFor([&] { return decoder.keyGate.Passing() == passed + 1; }));
  uint64_t askedAfterMs = 0;
  while (askedAfterMs == 0 && nowUs / 1000 < arrivedMs + 2 * VideoPipeline::kKeyUnitWaitMs) {
    nowUs += 100'000;
    pipeline->SessionTick();
    QCoreApplication::processEvents();
    if (Asks().size() > 1) askedAfterMs = nowUs / 1000 - arrivedMs;
  }
  EXPECT_GE(askedAfterMs, VideoPipeline::kKeyUnitWaitMs);
  EXPECT_LT(askedAfterMs, VideoPipeline::kKeyUnitWaitMs + VideoPipeline::kKeyFrameRetryMs);
  ASSERT_EQ(Asks().size(), 2u);
  EXPECT_EQ(Asks().back().reason, 4u);
  decoder.keyGate.Open();
  EXPECT_TRUE(ProcessEventsUntil([&] { return Pictured(4); }, 5000));
  EXPECT_FALSE(pipeline->chainsForTesting().Contains(1, 1)) << "outage over";
}

}  // namespace
}  // namespace zorvanesse::app
