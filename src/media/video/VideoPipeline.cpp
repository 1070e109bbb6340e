/*
 * Moves video access units from the transport to per-stream decoders and decoded frames to
 * presentation. It keeps each stream's reference chain repaired by asking the host for key frames
 * or reference invalidation. DispatchAccessUnit admits a unit under decodeMutex_ against the
 * stream's decoder serial, generation, outage record and admission budget, then posts a DecodeTask
 * to the decode thread. There RunDecodeTask cancels, expires or decodes it, and the decoder
 * callback's DeliverDecodedFrame publishes into the stream's slot under frameMutex_ and wakes
 * presentation on the owner thread. Configuration bumps a per-stream serial that later steps
 * compare, so results of a replaced decoder drop out. Recovery requests are queued at most once
 * per stream, sent and retried on the owner thread, and SessionTick adds rates, health, quality
 * reports and stall recovery.
 */
#include "media/video/VideoPipeline.h"

#include <QMutexLocker>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <span>

#include "common/video/FrameDiscardCounters.h"
#include "diagnostics/Logging.h"
#include "diagnostics/RecoveryJournal.h"
#include "media/video/D3D11PixelDecoder.h"
#include "media/video/VideoBackendSelection.h"

namespace zorvanesse::app {

using diagnostics::RecoveryCause;
using media::LatestVideoFrameSlot;
using media::VideoCodec;
using media::VideoDecoder;
using media::VideoFrame;
using zorvan::CountFrameDiscard;
using zorvan::protocol::AccessUnitFlags;
using zorvan::protocol::CompletedAccessUnit;
using zorvan::protocol::MediaKind;
using zorvan::protocol::PushResult;
using zorvan::protocol::PushResultKind;
using zorvan::protocol::StreamConfigurationEvent;

namespace {

// Audio units with this codec number go to the audio hook; any other audio is dropped.
constexpr uint8_t kOpusCodec = 16;
// Largest 32-bit value, the ceiling for report fields.
constexpr uint64_t kSaturated32 = 0xFFFFFFFFu;
constexpr int64_t kTelemetryIntervalMs = 1000;
constexpr uint64_t kCadenceIntervalMs = 2000;
// Length of a delivery-health window; a stream's first window is warm-up and not judged.
constexpr int64_t kDeliveryWindowMs = 3000;
// Length of a shard-loss window for the network warning.
constexpr int64_t kNetworkWindowMs = 1000;
// How long newer units may arrive without a newly presented frame before the progress watch marks
// a loss.
constexpr uint64_t kProgressStallMs = 2000;
// A stalled stream restarts recovery only after this long without a presented frame...
constexpr uint64_t kStallPresentationUs = 250'000;
// ...and at least this long after its last sent request.
constexpr uint64_t kStallRequestSpacingMs = 500;

// Clamps instead of truncating: 5,000,000,000 becomes 4,294,967,295 rather than its low 32 bits.
uint32_t Saturate32(uint64_t value) { return static_cast<uint32_t>(std::min(value, kSaturated32)); }

// A payload offset past the end gives 0 bytes instead of an unsigned wrap.
uint64_t PayloadBytes(const CompletedAccessUnit& unit) {
  return unit.payloadOffset > unit.bytes.size() ? 0 : unit.bytes.size() - unit.payloadOffset;
}

uint64_t SteadyClockUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Frames per second from a configuration: numerator / denominator, at least 1; a
// denominator of 0 gives 120.
int FrameRate(const StreamConfigurationEvent& event) {
  const auto& c = event.configuration;
  if (c.frame_rate_denominator == 0) return 120;
  // Integer division: 30000/1001 gives 29, and 1/2 gives 0, raised to 1.
  return static_cast<int>(std::max<uint32_t>(c.frame_rate_numerator / c.frame_rate_denominator, 1));
}

template <typename Record>
QByteArray RecordBytes(const Record& record) {
  // Sized exactly to the record struct; Qt::Uninitialized skips zero filling before StoreRecord
  // writes the record into it.
  QByteArray bytes(static_cast<qsizetype>(sizeof(Record)), Qt::Uninitialized);
  zorvan::protocol::StoreRecord(record, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Push-result queue

bool PushResultQueue::Add(const PushResult& result, bool requestRecovery) {
  // Keeps one digest per stream in a fixed array; a result for a new stream when every slot is
  // used is dropped and Add returns false.
  std::lock_guard lock(mutex_);
  PushResultDigest* digest = nullptr;
  for (auto& entry : digests_) {
    if (entry.used && entry.latest.streamId == result.streamId) {
      digest = &entry;
      break;
    }
  }
  if (!digest) {
    for (auto& entry : digests_) {
      if (!entry.used) {
        entry = PushResultDigest{};
        entry.used = true;
        digest = &entry;
        break;
      }
    }
  }
  if (!digest) return false;
  // Overwritten each time, so TakeAll reports the stream's newest result.
  digest->latest = result;
  digest->lostUnits += result.loss.unitsIncomplete;
  switch (result.kind) {
    case PushResultKind::Invalid:
      ++digest->invalidCount;
      break;
    case PushResultKind::Lost:
      // A Lost result counts at least one gap unit even when unitsLost is 0; earliestGap keeps the
      // Lost result with the lowest unit.
      digest->gapUnits += std::max<uint64_t>(result.loss.unitsLost, 1);
      if (digest->earliestGap.kind != PushResultKind::Lost ||
          result.loss.unit < digest->earliestGap.loss.unit) {
        digest->earliestGap = result;
      }
      break;
    case PushResultKind::Overflow:
      ++digest->backpressureCount;
      break;
    default:
      break;
  }
  // Once set, requestRecovery stays until TakeAll; the trigger is the newest result that asked.
  if (requestRecovery) {
    digest->trigger = result;
    digest->requestRecovery = true;
  }
  // True only for the first Add since the last TakeAll, so the caller posts one ProcessPushResults
  // for any number of results.
  const bool post = !posted_;
  posted_ = true;
  return post;
}

void PushResultQueue::Clear() {
  std::lock_guard lock(mutex_);
  digests_.fill(PushResultDigest{});
}

std::vector<PushResultDigest> PushResultQueue::TakeAll() {
  std::lock_guard lock(mutex_);
  std::vector<PushResultDigest> taken;
  for (auto& entry : digests_) {
    if (!entry.used) continue;
    taken.push_back(entry);
    entry = PushResultDigest{};
  }
  // Reopens posting: the next Add returns true again.
  posted_ = false;
  return taken;
}

// ---------------------------------------------------------------------------------------
// Surface alpha

bool SurfaceAlphaState::Register(uint32_t generation, uint64_t pts,
                                 const zorvan::protocol::rail::SurfaceFrame& frame,
                                 bool keyUnit) {
  using zorvan::protocol::rail::SurfaceAlpha;
  // A new generation drops every plane and current_; a key unit of the same generation drops only
  // the queued planes.
  if (generation != generation_) {
    planes_.clear();
    current_.reset();
    generation_ = generation;
  } else if (keyUnit) {
    planes_.clear();
  }
  // Refuses empty sizes, frame number 0, sizes over the pixel limit, and a key unit without its
  // own alpha, since a key unit can't reuse an earlier plane.
  if (generation == 0 || frame.width == 0 || frame.height == 0 || frame.frame_number == 0 ||
      uint64_t{frame.width} * frame.height > zorvan::protocol::rail::kMaxSurfacePixels ||
      (keyUnit && frame.alpha == SurfaceAlpha::None)) {
    return false;
  }
  std::shared_ptr<const media::AlphaPlane> plane;
  if (frame.alpha == SurfaceAlpha::RunLength) {
    auto made = std::make_shared<media::AlphaPlane>();
    made->width = frame.width;
    made->height = frame.height;
    made->frameNumber = frame.frame_number;
    // The run-length data is decoded for width × height pixels; a decode failure refuses the
    // frame.
    if (!zorvan::protocol::rail::DecodeAlphaRle(frame.alpha_rle,
                                                uint64_t{frame.width} * frame.height,
                                                made->bytes)) {
      return false;
    }
    plane = std::move(made);
  } else if (frame.alpha == SurfaceAlpha::Opaque) {
    auto made = std::make_shared<media::AlphaPlane>();
    made->width = frame.width;
    made->height = frame.height;
    made->frameNumber = frame.frame_number;
    plane = std::move(made);
  } else if (frame.alpha == SurfaceAlpha::None) {
    if (!current_ || current_->frameNumber != frame.frame_number ||
        current_->width != frame.width || current_->height != frame.height) {
      return false;
    }
    plane = current_;
  } else {
    return false;
  }
  auto bytesHeld = [this] {
    uint64_t total = current_ ? current_->bytes.size() : 0;
    for (const auto& [key, held] : planes_) total += held->bytes.size();
    return total;
  };
  // Evicts from the front of planes_ until under kMaxPlanes and within kMaxBytes, counting
  // current_ as held; the new plane is stored even when it alone exceeds kMaxBytes.
  while (!planes_.empty() &&
         (planes_.size() >= kMaxPlanes || bytesHeld() + plane->bytes.size() > kMaxBytes)) {
    planes_.erase(planes_.begin());
  }
  planes_[pts] = plane;
  current_ = std::move(plane);
  return true;
}

// Hands out the plane for this exact pts once; another generation or an unmatched pts gives null.
std::shared_ptr<const media::AlphaPlane> SurfaceAlphaState::Take(uint32_t generation,
                                                                 uint64_t pts) {
  if (generation != generation_) return nullptr;
  const auto it = planes_.find(pts);
  if (it == planes_.end()) return nullptr;
  auto plane = std::move(it->second);
  planes_.erase(it);
  return plane;
}

// ---------------------------------------------------------------------------------------
// Construction and threads

VideoPipeline::VideoPipeline(diagnostics::RecoveryJournal& journal, VideoPipelineHooks hooks,
                             QObject* parent)
    : QObject(parent), journal_(journal), hooks_(std::move(hooks)) {
  // Missing hooks get defaults, so later code calls steadyUs, nextRecordSequence and createDecoder
  // without checks.
  if (!hooks_.steadyUs) hooks_.steadyUs = &SteadyClockUs;
  if (!hooks_.nextRecordSequence) {
    hooks_.nextRecordSequence = [this] { return ++ownRecordSequence_; };
  }
  if (!hooks_.createDecoder) {
    // Pixel-frame streams get the pixel decoder; every other codec goes through backend selection,
    // which may return null and so fail configuration.
    hooks_.createDecoder = [](uint32_t streamId, uint8_t codec,
                              std::shared_ptr<media::D3D11GraphicsContext> context,
                              media::VideoFrameCallback callback)
        -> std::shared_ptr<media::VideoDecoder> {
      if (codec == static_cast<uint8_t>(VideoCodec::PixelFrames)) {
        return std::make_shared<zorvan::D3D11PixelDecoder>(streamId, std::move(context),
                                                           std::move(callback));
      }
      return media::windows::CreateVideoDecoder(streamId, std::move(context),
                                                std::move(callback));
    };
  }
  decodeThread_.setObjectName(QStringLiteral("Zorvanesse video decode"));
  // Queued calls target the worker, so moving it to decodeThread_ makes PostToDecodeThread steps
  // run there in posting order.
  decodeWorker_ = new QObject;
  decodeWorker_->moveToThread(&decodeThread_);
  decodeThread_.start(QThread::HighestPriority);
  // Both timers start now, so the first telemetry and cadence ticks come one interval after
  // construction.
  telemetryAtMs_ = NowMs();
  lastCadenceMs_ = NowMs();
}

VideoPipeline::~VideoPipeline() {
  // Clearing the serials first makes frames still coming from decoders fail their serial check and
  // drop.
  ResetVideoPipeline();
  // Decoders go on the decode thread, after every step queued before this one.
  if (DecodeThreadRunning()) {
    // Waits for the decode thread to clear the decoders, since a decoder must be destroyed on that
    // thread; if the thread isn't running nothing is cleared here.
    RunOnDecodeThread([this] {
      decoders_.clear();
      lastSubmittedFrame_.clear();
    });
  }
  decodeThread_.quit();
  decodeThread_.wait();
  // The worker is deleted only after the thread has stopped.
  delete decodeWorker_;
}

bool VideoPipeline::DecodeThreadRunning() const {
  return decodeWorker_ && decodeThread_.isRunning();
}

bool VideoPipeline::PostToDecodeThread(std::function<void()> step) {
  // Returns false once the thread has stopped, so callers can undo what they prepared for the
  // step.
  if (!DecodeThreadRunning()) return false;
  return QMetaObject::invokeMethod(decodeWorker_, std::move(step), Qt::QueuedConnection);
}

bool VideoPipeline::PostToOwnerThread(std::function<void()> step) {
  // The QPointer check skips the step when the pipeline is destroyed before the queued call runs.
  QPointer<VideoPipeline> self(this);
  return QMetaObject::invokeMethod(
      this,
      [self, step = std::move(step)] {
        if (self) step();
      },
      Qt::QueuedConnection);
}

void VideoPipeline::RunOnDecodeThread(const std::function<void()>& step) {
  // On the decode thread itself the step runs inline: posting it and waiting would block that
  // thread on itself.
  if (QThread::currentThread() == &decodeThread_) {
    step();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // The step and promise are captured by reference; the wait below keeps them alive until the step
  // has run.
  if (!PostToDecodeThread([&] {
        step();
        done.set_value();
      })) {
    // If posting fails the step never runs and the call returns without waiting.
    return;
  }
  future.wait();
}

void VideoPipeline::StopDecodeThreadForTesting() {
  RunOnDecodeThread([this] {
    decoders_.clear();
    lastSubmittedFrame_.clear();
  });
  decodeThread_.quit();
  decodeThread_.wait();
}

VideoPipeline::StreamCounters VideoPipeline::Counters(uint32_t streamId) {
  QMutexLocker lock(&decodeMutex_);
  // Returns a copy; an unknown stream gives zero counters without adding an entry.
  const auto it = counters_.find(streamId);
  return it == counters_.end() ? StreamCounters{} : it->second;
}

std::shared_ptr<LatestVideoFrameSlot> VideoPipeline::Slot(uint32_t streamId) {
  std::lock_guard lock(frameMutex_);
  const auto it = slots_.find(streamId);
  return it == slots_.end() ? nullptr : it->second;
}

uint64_t VideoPipeline::PresentedFrames(uint32_t streamId) const {
  const auto it = presentedFrames_.find(streamId);
  return it == presentedFrames_.end() ? 0 : it->second;
}

void VideoPipeline::CountDroppedUnits(uint32_t streamId, uint64_t count) {
  // Adds to the pipeline-wide atomic first, then to the stream's counter under decodeMutex_.
  if (count == 0) return;
  framesDropped_.fetch_add(count);
  QMutexLocker lock(&decodeMutex_);
  CountersLocked(streamId).droppedUnits += count;
}

// ---------------------------------------------------------------------------------------
// Dispatch

void VideoPipeline::DispatchAccessUnit(std::shared_ptr<CompletedAccessUnit> unit) {
  if (!unit) return;
  if (unit->kind == MediaKind::Audio && unit->codec == kOpusCodec) {
    if (hooks_.pushAudio) hooks_.pushAudio(std::move(unit));
    return;
  }
  // Any other kind is ignored without counting.
  if (unit->kind != MediaKind::Video) return;
  const uint32_t stream = unit->streamId;
  const uint32_t generation = unit->generation;
  const uint64_t frame = unit->frameNumber;
  const bool key = (unit->flags & AccessUnitFlags::Key) != 0;
  const uint64_t nowUs = NowUs();
  const uint64_t bytes = PayloadBytes(*unit);

  // NotBound: not the current generation; ChainBroken: a delta unit during an outage; Budget:
  // refused by the admission budget.
  enum class Drop { None, NotBound, ChainBroken, Budget };
  Drop drop = Drop::None;
  bool wasRecovering = false;
  bool lossMarked = false;
  std::shared_ptr<DecodeAdmissionBudget> budget;
  uint64_t epoch = 0;
  {
    QMutexLocker lock(&decodeMutex_);
    if (decoderSerials_.count(stream) == 0) {
      // A stream the controller never set up: no table gains an entry for its id.
      lock.unlock();
      unconfiguredUnits_.fetch_add(1);
      framesDropped_.fetch_add(1);
      CountFrameDiscard(zorvan::ClientAuMissingReference, 1);
      return;
    }
    // Receive counters include units dropped below, so received and decoded totals can be
    // compared.
    auto& counters = CountersLocked(stream);
    counters.receivedBytes += bytes;
    ++counters.receivedUnits;
    // A recovery-flagged unit counts as one only where the outage accepts it.
    const bool recoveryUnit = (unit->flags & AccessUnitFlags::Recovery) != 0 &&
                              chains_.AcceptsRecoveryUnit(stream, generation, frame);
    if (!generations_.IsCurrent(stream, generation)) {
      drop = Drop::NotBound;
    } else {
      // Noted before the outage check, so the stream's highest frame also advances through dropped
      // units.
      generations_.NoteFrame(stream, generation, frame);
      chains_.NoteUnitReceived(stream, generation);
      // Example: loss at 10 and key unit 12 already admitted; units 13 and 14 are admitted too,
      // since they build on that key unit. Without an admitted key or recovery unit beyond the
      // loss they are dropped.
      if (!key && !recoveryUnit && !chains_.CanDecode(stream, generation)) {
        const auto* state = chains_.Find(stream, generation);
        if (!(state && state->recoveryUnitFrame > state->lossFrame)) {
          drop = Drop::ChainBroken;
          // Only an unarmed record of this generation asks again from here.
          wasRecovering = chains_.IsRecovering(stream, generation);
        }
      }
      if (drop == Drop::None) {
        const auto it = budgets_.find(stream);
        // No budget means no decoder bound for the stream yet. A refused unit breaks the chain for
        // every later unit, so the loss requires a key unit.
        if (it == budgets_.end() || !it->second->TryAdmit(nowUs, bytes, key)) {
          drop = Drop::Budget;
          lossMarked = chains_.MarkLoss(stream, generation, frame, false);
          // Clearing the outstanding mark lets the request below go out.
          if (lossMarked) outstandingRecoveryRequests_.erase(stream);
        } else {
          budget = it->second;
          // The epoch is compared again in RunDecodeTask; a change in between cancels the task.
          epoch = budget->epoch();
          if (key) {
            // The admission time is kept in milliseconds for the key-unit wait.
            chains_.NoteKeyUnit(stream, generation, frame, unit->pts, nowUs / 1000);
          } else if (recoveryUnit) {
            chains_.NoteRecoveryUnit(stream, generation, frame);
          }
        }
      }
    }
  }
  switch (drop) {
    case Drop::NotBound:
      CountDroppedUnits(stream, 1);
      journal_.UnitDiscarded(stream, RecoveryCause::DepacketizerLoss);
      return;
    case Drop::ChainBroken:
      CountDroppedUnits(stream, 1);
      journal_.UnitDiscarded(stream, RecoveryCause::DepacketizerLoss);
      // Reason 1 without a frame; SendRecoveryRequest fills in the last submitted frame.
      if (wasRecovering) RequestRecovery(stream, generation, 0, 1);
      return;
    case Drop::Budget:
      CountDroppedUnits(stream, 1);
      journal_.ChainBroken(stream, RecoveryCause::DecodeBacklog, frame);
      journal_.UnitDiscarded(stream, RecoveryCause::DecodeBacklog);
      // Reason 2 with the dropped frame, which SendRecoveryRequest sends as the key request's
      // frame number.
      if (lossMarked) RequestRecovery(stream, generation, frame, 2);
      return;
    case Drop::None:
      break;
  }

  // Counted before posting, so the decode thread can't decrement first; the failure path below
  // undoes it.
  ++tasksInFlight_;
  auto task = std::make_shared<DecodeTask>();
  task->streamId = stream;
  task->budget = budget;
  task->admissionEpoch = epoch;
  task->admittedAtUs = nowUs;
  task->bytes = bytes;
  task->unit = std::move(unit);
  if (PostToDecodeThread([this, task] { RunDecodeTask(*task); })) return;

  // D4: the decode thread cannot take the task.
  CountFrameDiscard(zorvan::ClientAuDispatchFailed, 1);
  --tasksInFlight_;
  bool hasRecord = false;
  {
    QMutexLocker lock(&decodeMutex_);
    // budget is set on this path, since no drop means the budget admitted the unit. Releasing with
    // a completion time of 0 returns its bytes without a decode.
    budget->Release(nowUs, bytes, 0);
    if (generations_.IsCurrent(stream, generation)) {
      if (chains_.MarkLoss(stream, generation, frame, false)) {
        outstandingRecoveryRequests_.erase(stream);
      }
      // A loss of this generation leaves a record; only then is a request worth queuing.
      hasRecord = chains_.Contains(stream, generation);
    }
  }
  CountDroppedUnits(stream, 1);
  journal_.ChainBroken(stream, RecoveryCause::DecodeDispatchFailed, frame);
  if (hasRecord) RequestRecovery(stream, generation, 0, 2);
}

void VideoPipeline::RunDecodeTask(DecodeTask& task) {
  // Cancellation, deadline and key-unit hold are decided together under decodeMutex_, so a
  // reconfiguration can't slip between them.
  const uint64_t nowUs = NowUs();
  bool cancelled = false;
  bool expired = false;
  bool holding = false;
  {
    QMutexLocker lock(&decodeMutex_);
    const auto it = budgets_.find(task.streamId);
    // Cancelled when the stream's budget was replaced or removed (reconfiguration or release) or
    // its epoch moved since admission.
    cancelled = task.admissionEpoch != task.budget->epoch() || it == budgets_.end() ||
                it->second != task.budget;
    if (!cancelled) {
      // A unit that waited past its deadline is discarded, and the budget is told through Expire.
      expired = task.budget->IsOverdue(task.admittedAtUs, nowUs);
      if (expired) task.budget->Expire();
    }
    // A key unit may take far longer than the deadline to decode: the units that come
    // meanwhile wait for it, they are no backlog.
    if (!cancelled && !expired && (task.unit->flags & AccessUnitFlags::Key) != 0) {
      holding = task.budget->BeginHold(task.admittedAtUs, nowUs);
    }
  }
  // The unit leaves the task here, so its bytes go when this call ends rather than with the posted
  // task.
  const auto unit = std::move(task.unit);
  uint64_t completedUs = 0;
  if (expired) {
    CountFrameDiscard(zorvan::ClientAuDecodeWorkerDeadline, 1);
    CountDroppedUnits(task.streamId, 1);
    journal_.ChainBroken(task.streamId, RecoveryCause::DecodeBacklog, unit->frameNumber);
    // The overdue unit breaks the chain, and the loss requires a key unit.
    if (MarkReferenceLoss(task.streamId, unit->generation, unit->frameNumber, false)) {
      RequestRecovery(task.streamId, unit->generation, unit->frameNumber, 2);
    }
  } else if (cancelled) {
    CountFrameDiscard(zorvan::ClientAuCancelledDecodeJob, 1);
    CountDroppedUnits(task.streamId, 1);
    // The key unit the outage waits for is lost with its batch.
    bool awaited;
    {
      QMutexLocker lock(&decodeMutex_);
      // Only the key unit the outage waits for matters; other cancelled units are just counted.
      awaited = chains_.KeyUnitLost(task.streamId, unit->generation, unit->frameNumber);
    }
    if (awaited) {
      journal_.ChainBroken(task.streamId, RecoveryCause::DecodeBacklog, unit->frameNumber);
      if (MarkReferenceLoss(task.streamId, unit->generation, unit->frameNumber, false)) {
        RequestRecovery(task.streamId, unit->generation, unit->frameNumber, 2);
      }
    }
  } else {
    DecodeAccessUnit(unit);
    completedUs = NowUs();
  }
  {
    QMutexLocker lock(&decodeMutex_);
    // holding is only set for a unit that went on to decode, so completedUs is its real end time
    // here.
    if (holding) task.budget->EndHold(completedUs);
    // Every task releases its admission, whatever happened to it.
    task.budget->Release(task.admittedAtUs, task.bytes, completedUs);
  }
  --tasksInFlight_;
}

void VideoPipeline::DecodeAccessUnit(std::shared_ptr<CompletedAccessUnit> unit) {
  if (!unit || unit->kind != MediaKind::Video) return;
  const uint32_t stream = unit->streamId;
  const uint32_t generation = unit->generation;
  const uint64_t frame = unit->frameNumber;
  const uint64_t pts = unit->pts;
  const bool key = (unit->flags & AccessUnitFlags::Key) != 0;
  const bool recoveryFlag = (unit->flags & AccessUnitFlags::Recovery) != 0;
  // Reconfigured between dispatch and decode: the unit belongs to a superseded generation.
  if (!generations_.IsCurrent(stream, generation)) {
    CountFrameDiscard(zorvan::ClientAuCancelledDecodeJob, 1);
    CountDroppedUnits(stream, 1);
    return;
  }
  bool canDecode;
  bool recoveryUnit;
  {
    QMutexLocker lock(&decodeMutex_);
    // The chain may have broken after dispatch admitted this unit, so admission is checked again.
    canDecode = chains_.CanDecode(stream, generation);
    recoveryUnit = recoveryFlag && chains_.AcceptsRecoveryUnit(stream, generation, frame);
  }
  if (!key && !canDecode && !recoveryUnit) {
    CountDroppedUnits(stream, 1);
    journal_.UnitDiscarded(stream, RecoveryCause::DepacketizerLoss);
    // The unit was admitted before the loss in front of it was noticed, so dispatch did not
    // drop it. It still shows that units arrive beyond the loss, and it asks again as a unit
    // dropped at dispatch does: the request queued by the loss may already have run on the
    // owner thread and sent nothing, and no later unit may come to ask.
    bool recovering;
    {
      QMutexLocker lock(&decodeMutex_);
      const auto* state = chains_.Find(stream, generation);
      // Only a unit beyond the loss shows that the stream moved past it.
      if (state && frame > state->lossFrame) chains_.NoteUnitReceived(stream, generation);
      recovering = chains_.IsRecovering(stream, generation);
    }
    if (recovering) RequestRecovery(stream, generation, 0, 1);
    return;
  }
  // operator[] makes an entry of 0 for a stream without one, and 0 turns the gap check off.
  const uint64_t last = lastSubmittedFrame_[stream];
  // Example: last submitted 7 and unit 9 arrives, so 8 is missing and 9 can't decode. Key and
  // accepted recovery units need no predecessor.
  if (!key && !recoveryUnit && last != 0 && frame != last + 1) {
    CountFrameDiscard(zorvan::ClientAuMissingReference, 1);
    CountDroppedUnits(stream, 1);
    journal_.ChainBroken(stream, RecoveryCause::UnitSequenceGap, last);
    // A sequence gap is a transport loss, so reference invalidation is allowed; the request
    // carries the last good frame.
    if (MarkReferenceLoss(stream, generation, frame, true)) {
      RequestRecovery(stream, generation, last, 1);
    }
    return;
  }
  const uint64_t payloadBytes = PayloadBytes(*unit);
  // exchange logs the first unit once per pipeline, across all streams.
  if (!firstUnitLogged_.exchange(true)) {
    qCInfo(diagnostics::VideoLogCategory)
        << "Depacketizer completed its first video access unit: stream" << stream << "unit"
        << frame << "bytes" << payloadBytes << "key" << key;
  }
  const auto decoderIt = decoders_.find(stream);
  // A stream without a decoder, as while its configuration still runs, drops units; the warning is
  // logged once until a configuration succeeds.
  if (decoderIt == decoders_.end() || !decoderIt->second) {
    CountFrameDiscard(zorvan::ClientAuDispatchFailed, 1);
    if (!missingDecoderWarned_.exchange(true)) {
      qCWarning(diagnostics::VideoLogCategory)
          << "Dropping video access units: stream" << stream << "has no configured decoder";
    }
    CountDroppedUnits(stream, 1);
    return;
  }
  const std::shared_ptr<VideoDecoder> decoder = decoderIt->second;
  bool armed = false;
  if (key) {
    // A key unit arms the outage when it is beyond the loss and nothing is armed yet. A recovery
    // unit that fails to arm is dropped, since it is only useful as a restart.
    armed = ArmRecovery(stream, generation, frame, pts, false);
  } else if (recoveryUnit) {
    armed = ArmRecovery(stream, generation, frame, pts, true);
    if (!armed) {
      CountFrameDiscard(zorvan::ClientAuMissingReference, 1);
      CountDroppedUnits(stream, 1);
      return;
    }
  }
  if (key) {
    bool recovering = false;
    bool overtaken = false;  // by a later loss: it does not restart the chain, but is shown
    // An unarmed key unit is dropped only while its outage is unarmed and no later loss overtook
    // it; with an armed outage or no outage it is decoded.
    if (!armed) {
      QMutexLocker lock(&decodeMutex_);
      recovering = chains_.IsRecovering(stream, generation);
      overtaken = recovering && chains_.IsOvertakenKeyUnit(stream, generation, frame);
    }
    journal_.KeyUnitArrived(stream, frame, payloadBytes, unit->fecRepaired, armed || overtaken);
    if (recovering && !overtaken) {
      CountDroppedUnits(stream, 1);
      journal_.UnitDiscarded(stream, RecoveryCause::DepacketizerLoss);
      return;
    }
    // A restarting key unit flushes the decoder first, dropping the broken chain's queued input
    // and output and any failed state.
    if (armed || overtaken) decoder->Flush();
  }
  const uint64_t startUs = NowUs();
  const uint32_t hostTimeUs = unit->hostTimeUs;
  const uint8_t backend = unit->encoderBackend;
  const uint8_t conversion = unit->conversionPath;
  media::AccessUnitBytes input;
  // An empty payload is passed with null data and size 0.
  if (payloadBytes != 0) {
    input.data = unit->bytes.data() + unit->payloadOffset;
    input.size = payloadBytes;
  }
  // Window streams from kFirstWindowStreamId on, except pixel-frame ones, carry a surface frame in
  // the payload.
  if (stream >= kFirstWindowStreamId && unit->codec != static_cast<uint8_t>(VideoCodec::PixelFrames)) {
    // Application windows carry their alpha in the unit's side data; the decoder gets the
    // video without it.
    auto surface = std::make_shared<zorvan::protocol::rail::SurfaceFrame>();
    bool registered = zorvan::protocol::rail::ExtractSurfaceFrame(
        unit->codec,
        std::span(reinterpret_cast<const uint8_t*>(input.data), input.size), *surface);
    if (registered) {
      QMutexLocker lock(&decodeMutex_);
      // Registered under the pts that the decoded frame will carry, so DeliverDecodedFrame can
      // take it back.
      registered = surfaceAlpha_[stream].Register(generation, pts, *surface, key);
    }
    // A unit whose alpha can't be read or registered is not decoded, and its loss requires a key
    // unit.
    if (!registered) {
      CountDroppedUnits(stream, 1);
      if (MarkReferenceLoss(stream, generation, frame, false)) {
        RequestRecovery(stream, generation, lastSubmittedFrame_[stream], 2);
      }
      return;
    }
    // The decoder now reads surface->video, and input.owner keeps that buffer alive; the original
    // unit is no longer needed.
    input.data = reinterpret_cast<const std::byte*>(surface->video.data());
    input.size = surface->video.size();
    input.owner = std::move(surface);
    unit.reset();
  } else {
    input.owner = std::move(unit);
  }
  // Frames may be delivered through the callback before Decode returns, or later from a conversion
  // thread.
  const bool ok = decoder->Decode(std::move(input), pts, key);
  if (ok) {
    // lastSubmittedFrame_ is only touched on the decode thread; lastSubmittedUnits_ is shared and
    // gives SendRecoveryRequest the last good frame with its generation.
    lastSubmittedFrame_[stream] = frame;
    QMutexLocker lock(&decodeMutex_);
    lastSubmittedUnits_[stream] = LastSubmitted{generation, frame};
  } else {
    // A rejected unit breaks the chain; the request carries the last frame submitted before it.
    CountFrameDiscard(zorvan::ClientAuDecoderRejected, 1);
    CountDroppedUnits(stream, 1);
    journal_.ChainBroken(stream, RecoveryCause::DecodeSubmitFailed, frame);
    if (MarkReferenceLoss(stream, generation, frame, false)) {
      RequestRecovery(stream, generation, lastSubmittedFrame_[stream], 2);
    }
  }
  // Telemetry from the latest unit, replaced on each decode.
  decodeMs_ = static_cast<double>(NowUs() - startUs) / 1000.0;
  encodeMs_ = hostTimeUs / 1000.0;
  encoderBackend_ = backend;
  conversionPath_ = conversion;
}

// ---------------------------------------------------------------------------------------
// Configuration and teardown

bool VideoPipeline::ConfigureDecoder(const StreamConfigurationEvent& event,
                                     std::shared_ptr<media::D3D11GraphicsContext> context) {
  // Without a context or a running decode thread nothing changes and false is returned.
  if (!context || !DecodeThreadRunning()) return false;
  uint64_t serial;
  {
    QMutexLocker lock(&decodeMutex_);
    // The new serial retires the previous decoder: its pending configuration, its frames and its
    // configuration result all compare serials and stop.
    serial = ++serialCounter_;
    decoderSerials_[event.stream_id] = serial;
    // With the generation unbound and the budget gone, units dispatch as NotBound and queued tasks
    // cancel until the new decoder binds.
    generations_.Remove(event.stream_id);
    budgets_.erase(event.stream_id);
  }
  configurations_[event.stream_id] = event;
  decodingStreams_.erase(event.stream_id);
  deliveryHealth_.erase(event.stream_id);
  networkHealth_.erase(event.stream_id);
  // The return value says only whether the step was posted.
  return PostToDecodeThread([this, event, serial, context = std::move(context)] {
    ConfigureOnDecodeThread(event, serial, context);
  });
}

void VideoPipeline::ConfigureOnDecodeThread(const StreamConfigurationEvent& event,
                                            uint64_t serial,
                                            std::shared_ptr<media::D3D11GraphicsContext> context) {
  const uint32_t stream = event.stream_id;
  const uint32_t generation = event.generation;
  {
    QMutexLocker lock(&decodeMutex_);
    const auto it = decoderSerials_.find(stream);
    // A newer ConfigureDecoder or a release made this step stale before it began.
    if (it == decoderSerials_.end() || it->second != serial) return;
  }
  QPointer<VideoPipeline> self(this);
  // The callback carries this configuration's serial and generation; frames from a replaced
  // decoder fail the serial check on delivery.
  media::VideoFrameCallback callback = [this, serial, generation](std::shared_ptr<VideoFrame> frame) {
    if (!frame) return;
    frame->generation = generation;
    DeliverDecodedFrame(std::move(frame), serial);
  };
  const uint8_t codec = event.configuration.codec;
  std::shared_ptr<VideoDecoder> decoder =
      hooks_.createDecoder(stream, codec, std::move(context), std::move(callback));
  const int frameRate = FrameRate(event);
  // Codec 2 gives H.265 and 3 gives AV1; anything else, pixel frames included, is passed as H.264.
  const VideoCodec configured = codec == 2 ? VideoCodec::H265
                                : codec == 3 ? VideoCodec::AV1
                                             : VideoCodec::H264;
  // Configure runs outside the lock, since building a decoder can be slow.
  bool ok = decoder &&
            decoder->Configure(configured,
                               QSize(static_cast<int>(event.configuration.width),
                                     static_cast<int>(event.configuration.height)),
                               event.configuration.bit_depth, frameRate);
  {
    QMutexLocker lock(&decodeMutex_);
    const auto it = decoderSerials_.find(stream);
    if (it == decoderSerials_.end() || it->second != serial) return;  // decoder destroyed here
    // A failed Bind also counts as a failed configuration.
    if (ok && !generations_.Bind(stream, generation)) ok = false;
    if (ok) {
      // A fresh budget per configuration, sized from the frame rate; tasks holding the old one
      // cancel.
      budgets_[stream] = std::make_shared<DecodeAdmissionBudget>(static_cast<uint32_t>(frameRate));
      lastSubmittedUnits_.erase(stream);
      if (decoder->SupportsReferenceInvalidation()) {
        referenceInvalidationStreams_.insert(stream);
      } else {
        referenceInvalidationStreams_.erase(stream);
      }
      // A new decoder starts in an outage until a key unit arms and delivers, and the previous
      // request state is forgotten.
      chains_.Begin(stream, generation);
      outstandingRecoveryRequests_.erase(stream);
      queuedRecoveryRequests_.erase(stream);
    }
  }
  if (ok) {
    missingDecoderWarned_ = false;
    // Replacing the entry destroys the previous decoder here, on the decode thread.
    decoders_[stream] = std::move(decoder);
    lastSubmittedFrame_.erase(stream);
    if (hooks_.forgetStream) hooks_.forgetStream(stream);
  } else {
    // A failed decoder is destroyed here, on the decode thread.
    decoder.reset();
  }
  // The result goes back to the owner thread with the serial it was made for.
  PostToOwnerThread([this, result = ConfigurationResult{event, serial, ok}] {
    OnDecoderConfigured(result);
  });
}

void VideoPipeline::OnDecoderConfigured(const ConfigurationResult& result) {
  const uint32_t stream = result.event.stream_id;
  const uint32_t generation = result.event.generation;
  {
    QMutexLocker lock(&decodeMutex_);
    const auto it = decoderSerials_.find(stream);
    // A later configuration or release makes this result stale.
    if (it == decoderSerials_.end() || it->second != result.serial) return;
  }
  if (!result.ok) {
    if (hooks_.setError) {
      hooks_.setError(QStringLiteral("Video decoder configuration failed for stream %1").arg(stream));
    }
    return;
  }
  // From here on the stream is reported to the host in SessionTick.
  decodingStreams_.insert(stream);
  qCInfo(diagnostics::VideoLogCategory) << "Surface decoder configured for stream" << stream;
  journal_.ChainBroken(stream, RecoveryCause::DecoderConfigured, 0);
  // Only in applications mode does a new decoder ask for a key unit at once; otherwise a request
  // waits for a reason from the stream.
  if (!hooks_.applicationsMode || !hooks_.applicationsMode()) return;
  bool needKey = false;
  {
    QMutexLocker lock(&decodeMutex_);
    const auto* state = chains_.Find(stream, generation);
    // A key is needed when the outage is unarmed and no key or recovery unit has been admitted
    // beyond its loss yet.
    needKey = state && !state->armed && !chains_.CanDecode(stream, generation) &&
              state->recoveryUnitFrame <= state->lossFrame;
  }
  if (needKey) SendRecoveryRequest(stream, generation, 0, 2);
}

void VideoPipeline::ResetVideoPipeline() {
  encoderBackend_ = 0;
  conversionPath_ = 0;
  {
    // The shared tables are cleared under one lock, so a dispatch or delivery sees either all old
    // entries or none.
    QMutexLocker lock(&decodeMutex_);
    decoderSerials_.clear();
    generations_.Clear();
    surfaceAlpha_.clear();
    chains_.Clear();
    budgets_.clear();
    lastSubmittedUnits_.clear();
    referenceInvalidationStreams_.clear();
    outstandingRecoveryRequests_.clear();
    queuedRecoveryRequests_.clear();
    counters_.clear();
  }
  configurations_.clear();
  decodingStreams_.clear();
  deliveryHealth_.clear();
  networkHealth_.clear();
  progress_.clear();
  // The session's frames and counts: the next session's frames (of the same generation,
  // timestamps from 0 again) must not be measured against the old ones, nor its surfaces
  // woken with the old picture.
  std::vector<std::shared_ptr<VideoFrame>> released;
  {
    // Frames are moved out under frameMutex_ and destroyed after it, so decoder surfaces return to
    // their pools without the lock held.
    std::lock_guard lock(frameMutex_);
    for (auto& [stream, slot] : slots_) {
      auto frames = slot->Reset();
      std::move(frames.begin(), frames.end(), std::back_inserter(released));
    }
    slots_.clear();
    pendingWake_.clear();
    wakePosted_ = false;
  }
  released.clear();
  // Drops digests not yet processed.
  pushResults_.Clear();
  presentedFrames_.clear();
  lastPresentedUs_.clear();
  lastRecoveryRequestMs_.clear();
  telemetryStream_ = -1;
  baselinePresented_ = baselineReceived_ = baselineDecoded_ = 0;
  fps_ = serverFps_ = decodedFps_ = 0;
  // Decoders are destroyed on the decode thread, after steps already queued there.
  PostToDecodeThread([this] {
    decoders_.clear();
    lastSubmittedFrame_.clear();
  });
}

void VideoPipeline::ReleaseVideoStream(uint32_t streamId) {
  // Removes one stream from every table, in the same lock order as a reset.
  journal_.ForgetStream(streamId);
  {
    QMutexLocker lock(&decodeMutex_);
    decoderSerials_.erase(streamId);
    surfaceAlpha_.erase(streamId);
    generations_.Remove(streamId);
    chains_.Remove(streamId);
    lastSubmittedUnits_.erase(streamId);
    budgets_.erase(streamId);
    outstandingRecoveryRequests_.erase(streamId);
    queuedRecoveryRequests_.erase(streamId);
  }
  std::shared_ptr<LatestVideoFrameSlot> slot;
  std::vector<std::shared_ptr<VideoFrame>> released;
  {
    std::lock_guard lock(frameMutex_);
    const auto it = slots_.find(streamId);
    if (it != slots_.end()) {
      slot = std::move(it->second);
      slots_.erase(it);
      // Released after the lock, as in ResetVideoPipeline.
      released = slot->Reset();
    }
    pendingWake_.erase(streamId);
  }
  released.clear();
  lastRecoveryRequestMs_.erase(streamId);
  configurations_.erase(streamId);
  decodingStreams_.erase(streamId);
  deliveryHealth_.erase(streamId);
  networkHealth_.erase(streamId);
  progress_.erase(streamId);
  // The decoder goes on the decode thread, after steps already queued there.
  PostToDecodeThread([this, streamId] {
    decoders_.erase(streamId);
    lastSubmittedFrame_.erase(streamId);
  });
}

// ---------------------------------------------------------------------------------------
// Reference chain

bool VideoPipeline::ArmRecovery(uint32_t streamId, uint32_t generation, uint64_t frame,
                                uint64_t pts, bool recoveryUnit) {
  QMutexLocker lock(&decodeMutex_);
  // Arms only for the current generation, a record of it not yet armed, and a unit beyond the
  // loss; a recovery unit must also be accepted.
  if (!generations_.IsCurrent(streamId, generation)) return false;
  if (recoveryUnit && !chains_.AcceptsRecoveryUnit(streamId, generation, frame)) return false;
  auto* state = chains_.Find(streamId, generation);
  if (!state || state->armed || state->lossFrame >= frame) return false;
  state->armed = true;
  // The outage ends with the first picture at or after this pts.
  state->armedPts = pts;
  // A key unit admitted before the outage began is under way from here on.
  if (!recoveryUnit && state->keyUnitFrame < frame) {
    chains_.NoteKeyUnit(streamId, generation, frame, pts, NowMs());
  }
  return true;
}

bool VideoPipeline::MarkReferenceLoss(uint32_t streamId, uint32_t generation, uint64_t frame,
                                      bool allowInvalidation) {
  QMutexLocker lock(&decodeMutex_);
  if (!generations_.IsCurrent(streamId, generation)) return false;
  // A loss that warrants a request clears the outstanding mark, so RequestRecovery isn't held back
  // by an older request.
  if (chains_.MarkLoss(streamId, generation, frame, allowInvalidation)) {
    outstandingRecoveryRequests_.erase(streamId);
  }
  generations_.NoteFrame(streamId, generation, frame);
  // Returns whether an outage record exists, not whether MarkLoss asked; RequestRecovery drops
  // duplicates itself.
  return chains_.Contains(streamId, generation);
}

bool VideoPipeline::BeginStallRecovery(uint32_t streamId, uint32_t generation) {
  {
    QMutexLocker lock(&decodeMutex_);
    // Begin succeeds only when this generation has no record, starting a new outage with a new
    // serial.
    if (!generations_.IsCurrent(streamId, generation) || !chains_.Begin(streamId, generation)) {
      return false;
    }
    outstandingRecoveryRequests_.erase(streamId);
    queuedRecoveryRequests_.erase(streamId);
  }
  journal_.ChainBroken(streamId, RecoveryCause::PresentationStalled, 0);
  return true;
}

// ---------------------------------------------------------------------------------------
// Frame delivery

void VideoPipeline::DeliverDecodedFrame(std::shared_ptr<VideoFrame> frame,
                                        uint64_t decoderSerial) {
  if (!frame) return;
  // Stamped on delivery, overwriting the build time.
  frame->deliveredAtUs = NowUs();
  const uint32_t stream = frame->streamId;
  const uint64_t pts = frame->pts;
  const uint32_t generation = frame->generation;
  bool outageEnded = false;
  bool overtakenKey = false;  // the picture ends the outage its key unit answered, not the chain's
  bool needWake = false;
  std::shared_ptr<VideoFrame> release;  // a refused frame goes after the locks
  {
    QMutexLocker lock(&decodeMutex_);
    const auto serialIt = decoderSerials_.find(stream);
    // Frames from a replaced decoder or an old generation are discarded.
    if (serialIt == decoderSerials_.end() || serialIt->second != decoderSerial ||
        !generations_.IsCurrent(stream, generation)) {
      lock.unlock();
      CountFrameDiscard(zorvan::ClientDecodedObsoleteGeneration, 1);
      return;
    }
    if (stream >= kFirstWindowStreamId && !frame->alpha) {
      // A window frame without its own alpha takes the plane registered for its pts.
      frame->alpha = surfaceAlpha_[stream].Take(generation, pts);
      const auto& alpha = frame->alpha;
      // The plane may not be larger than the texture holding the picture.
      if (!alpha || alpha->width > static_cast<uint32_t>(frame->textureSize.width()) ||
          alpha->height > static_cast<uint32_t>(frame->textureSize.height())) {
        // A window frame without a usable alpha plane is not shown. When it is the picture
        // of the key unit the outage waits for, that key unit failed: ask for another.
        const auto* state = chains_.Find(stream, generation);
        uint64_t keyFrame = 0;
        // A picture at or after the awaited key unit's pts counts as that key's picture, so the
        // loss is marked at the key's frame. Example: key 30 at pts 1,000,000 is awaited; a frame
        // at that pts without alpha marks a loss at 30.
        if (state && chains_.AwaitsKeyUnit(stream, generation) && pts >= state->keyUnitPts) {
          keyFrame = state->keyUnitFrame;
          if (chains_.MarkLoss(stream, generation, keyFrame, false)) {
            outstandingRecoveryRequests_.erase(stream);
          }
        } else {
          // Nor is the picture of a key unit that a later loss overtook (that loss asked).
          chains_.TakeOvertakenKeyPicture(stream, generation, pts);
        }
        lock.unlock();
        if (keyFrame != 0) RequestRecovery(stream, generation, keyFrame, 2);
        return;
      }
    }
    // While any record exists, a frame is published only if it ends this generation's outage or is
    // the overtaken key unit's picture.
    if (chains_.Find(stream)) {
      if (chains_.FinishRecovery(stream, generation, pts)) {
        outstandingRecoveryRequests_.erase(stream);
        queuedRecoveryRequests_.erase(stream);
        outageEnded = true;
      } else if (chains_.TakeOvertakenKeyPicture(stream, generation, pts)) {
        overtakenKey = true;
      } else {
        lock.unlock();
        CountFrameDiscard(zorvan::ClientDecodedRecoveryBoundary, 1);
        return;
      }
    }
    // The budget hears of every published frame.
    if (const auto budget = budgets_.find(stream); budget != budgets_.end()) {
      budget->second->MarkDelivered();
    }
    ++CountersLocked(stream).decodedFrames;
    std::lock_guard frames(frameMutex_);
    auto& slot = slots_[stream];
    if (!slot) slot = std::make_shared<LatestVideoFrameSlot>();
    slot->Publish(std::move(frame));
    // Counted per frame, so that presented and decoded totals see every frame published
    // between two wakes.
    ++pendingWake_[stream];
    // Only the first frame since the last wake posts one; WakePresentation takes all pending
    // counts.
    needWake = !wakePosted_;
    wakePosted_ = true;
  }
  // Journal calls run after both locks are released.
  if (outageEnded || overtakenKey) journal_.PictureRecovered(stream, pts, overtakenKey);
  if (needWake) PostToOwnerThread([this] { WakePresentation(); });
}

void VideoPipeline::WakePresentation() {
  std::map<uint32_t, uint64_t> pending;
  {
    std::lock_guard lock(frameMutex_);
    // Swapped out under the lock, and wakePosted_ goes false, so frames published during the loop
    // post a new wake.
    pending.swap(pendingWake_);
    wakePosted_ = false;
  }
  for (const auto& [stream, count] : pending) {
    std::shared_ptr<LatestVideoFrameSlot> slot;
    {
      std::lock_guard lock(frameMutex_);
      const auto it = slots_.find(stream);
      if (it != slots_.end()) slot = it->second;
    }
    std::shared_ptr<VideoFrame> latest;
    // Only the newest frame is passed on, with the count of frames published since the last wake.
    if (slot) latest = slot->Latest();
    OnFramePublished(std::move(latest), std::move(slot), count);
  }
  std::lock_guard lock(frameMutex_);
  // Entries left pending with no wake posted get one more wake.
  if (!pendingWake_.empty() && !wakePosted_) {
    wakePosted_ = true;
    PostToOwnerThread([this] { WakePresentation(); });
  }
}

void VideoPipeline::OnFramePublished(std::shared_ptr<VideoFrame> frame,
                                     std::shared_ptr<LatestVideoFrameSlot> slot,
                                     uint64_t frames) {
  if (!frame || !slot) return;
  const uint32_t stream = frame->streamId;
  // A pixel frame with a host frame number is acknowledged to the host with a quality report
  // carrying that number.
  if (frame->pixelFrame && frame->frameNumber != 0 && hooks_.sendControl) {
    zorvan::protocol::QualityReport ack;
    ack.header = zorvan::protocol::MakeRecordHeader(zorvan::protocol::MESSAGE_TYPE_QUALITY_REPORT,
                                                    NextRecordSequence());
    ack.stream_id = stream;
    ack.generation = frame->generation;
    ack.value_3 = frame->frameNumber;
    hooks_.sendControl(RecordBytes(ack));
  }
  if (!firstFrameLogged_) {
    firstFrameLogged_ = true;
    qCInfo(diagnostics::VideoLogCategory)
        << "Presenting the first decoded GPU frame: stream" << stream << "size"
        << frame->textureSize;
  }
  // Counts every frame published since the last wake, not only the one presented.
  presentedFrames_[stream] += frames;
  for (uint64_t i = 0; i < frames; ++i) journal_.CountDecodedFrame(stream);
  lastPresentedUs_[stream] = NowUs();
  if (hooks_.frameAvailable) hooks_.frameAvailable(frame, slot);
}

// ---------------------------------------------------------------------------------------
// Recovery

void VideoPipeline::HandlePushResult(const PushResult& result) {
  // Only these kinds carry a loss unit; the others report no loss frame.
  const bool lossKind = result.kind == PushResultKind::Invalid ||
                        result.kind == PushResultKind::Lost ||
                        result.kind == PushResultKind::Overflow;
  const uint64_t lossFrame = lossKind ? result.loss.unit : 0;
  bool requestNow = false;
  // Only results flagged as needing a key frame can start a request.
  if (result.keyFrameNeeded) {
    if (lossFrame != 0) {
      // A loss with a known unit is a transport loss, so invalidation is allowed.
      requestNow = MarkReferenceLoss(result.streamId, result.generation, lossFrame, true);
    } else {
      QMutexLocker lock(&decodeMutex_);
      requestNow = chains_.Contains(result.streamId, result.generation);
      // A delivered unit counts as one received since the loss, which lets a reason-1 request ask
      // for a key.
      if (result.kind == PushResultKind::Delivered) {
        chains_.NoteUnitReceived(result.streamId, result.generation);
      }
    }
  }
  // Every result goes to the journal digest; only the first since the last TakeAll posts
  // processing.
  if (pushResults_.Add(result, requestNow)) PostToOwnerThread([this] { ProcessPushResults(); });
}

void VideoPipeline::ProcessPushResults() {
  // Read once per batch and passed to the journal for every digest.
  const bool negotiated = hooks_.nativeMediaNegotiated && hooks_.nativeMediaNegotiated();
  for (const PushResultDigest& digest : pushResults_.TakeAll()) {
    const uint32_t stream = digest.latest.streamId;
    journal_.AssemblyLoss(stream, digest.earliestGap, digest.invalidCount, digest.gapUnits,
                          digest.backpressureCount, digest.lostUnits, !negotiated);
    // Gap and overflow units count as dropped.
    CountDroppedUnits(stream, digest.gapUnits + digest.backpressureCount);
    if (!digest.requestRecovery) continue;
    const PushResult& trigger = digest.trigger;
    // A delivered trigger asked without a loss, so no chain break is journalled for it.
    if (trigger.kind != PushResultKind::Delivered) {
      const RecoveryCause cause = trigger.kind == PushResultKind::Overflow ? RecoveryCause::Backpressure
                                  : trigger.kind == PushResultKind::Invalid
                                      ? RecoveryCause::DepacketizerInvalid
                                      : RecoveryCause::DepacketizerLoss;
      journal_.ChainBroken(trigger.streamId, cause, trigger.loss.unit);
    }
    // Reason 1 without a frame; SendRecoveryRequest picks the last submitted frame.
    RequestRecovery(trigger.streamId, trigger.generation, 0, 1);
  }
}

void VideoPipeline::RequestRecovery(uint32_t streamId, uint32_t generation, uint64_t frame,
                                    int reason) {
  {
    QMutexLocker lock(&decodeMutex_);
    // Nothing is queued for an old generation, a stream without an outage, or while a request is
    // outstanding or already queued.
    if (!generations_.IsCurrent(streamId, generation) ||
        !chains_.Contains(streamId, generation) ||
        outstandingRecoveryRequests_.count(streamId) != 0 ||
        queuedRecoveryRequests_.count(streamId) != 0) {
      return;
    }
    // The mark keeps the generation it was queued for; if a configuration or release erases it
    // first, the queued step does nothing.
    queuedRecoveryRequests_[streamId] = generation;
  }
  // Removes the mark only while it is still this generation's.
  auto dropQueued = [this, streamId, generation] {
    QMutexLocker lock(&decodeMutex_);
    const auto it = queuedRecoveryRequests_.find(streamId);
    if (it != queuedRecoveryRequests_.end() && it->second == generation) {
      queuedRecoveryRequests_.erase(it);
    }
  };
  const bool posted = PostToOwnerThread([this, streamId, generation, frame, reason, dropQueued] {
    {
      QMutexLocker lock(&decodeMutex_);
      const auto it = queuedRecoveryRequests_.find(streamId);
      // The mark was cleared since queuing (outage ended, reconfigured or released).
      if (it == queuedRecoveryRequests_.end() || it->second != generation) return;
    }
    SendRecoveryRequest(streamId, generation, frame, reason);
    dropQueued();
  });
  // A failed post removes the mark, so the next loss can queue again.
  if (!posted) dropQueued();
}

void VideoPipeline::SendRecoveryRequest(uint32_t streamId, uint32_t generation, uint64_t frame,
                                        int reason) {
  // Pacing uses the steady clock: a wall clock stepped back would hold every retry.
  const uint64_t nowMs = NowMs();
  uint64_t serial;
  uint64_t lastGood = frame;
  uint64_t highest;
  bool invalidation;
  bool transportLoss;
  {
    QMutexLocker lock(&decodeMutex_);
    serial = chains_.OutageSerial(streamId, generation);
    // Serial 0 means no outage record, so there is nothing to ask for.
    if (serial == 0 || !generations_.IsCurrent(streamId, generation)) return;
    const bool outstanding = outstandingRecoveryRequests_.count(streamId) != 0;
    // Reasons 1 and 2 yield to an outstanding request; reason 4, from retries and stalls, goes on
    // only while one is outstanding.
    if ((reason == 1 || reason == 2) && outstanding) return;
    if (reason == 4) {
      if (!outstanding) return;
      // During the budget's startup window, a retry is skipped while the chain still decodes.
      const auto budget = budgets_.find(streamId);
      if (budget != budgets_.end() && budget->second->startupMode() &&
          budget->second->startupWindowEndUs() != 0 &&
          NowUs() < budget->second->startupWindowEndUs() &&
          chains_.CanDecode(streamId, generation)) {
        return;
      }
    }
    if (AwaitingKeyUnitLocked(streamId, generation, nowMs)) {
      // A key unit on its way restarts the chain: the request waits for it. The wait is
      // looked at again on the key-frame interval, so that a key unit which fails without a
      // loss being marked, or outlasts its wait, does not leave the stream unasked.
      if (reason == 1 || reason == 2) outstandingRecoveryRequests_.insert(streamId);
      lock.unlock();
      ScheduleRetry(streamId, generation, serial, true, reason, kKeyFrameRetryMs);
      return;
    }
    // Reasons 1 and 4 take the last good frame from the last submitted unit of this generation;
    // reason 2 keeps the caller's frame.
    if (reason == 1 || reason == 4) {
      const auto last = lastSubmittedUnits_.find(streamId);
      if (last != lastSubmittedUnits_.end() && last->second.generation == generation) {
        lastGood = last->second.frame;
      }
    }
    highest = generations_.HighestFrame(streamId, generation);
    const auto* state = chains_.Find(streamId, generation);
    transportLoss = state && state->transportLoss;
    // Invalidation needs decoder support, a window younger than kInvalidationWindowMs, frames
    // beyond the last good one and CanInvalidate. Example: last good 40, loss 42 and highest 45
    // ask the host to invalidate 41 to 45.
    const bool possible = referenceInvalidationStreams_.count(streamId) != 0 && state &&
                          chains_.InvalidationAge(streamId, generation, nowMs) <
                              kInvalidationWindowMs &&
                          highest > lastGood && chains_.CanInvalidate(streamId, generation, lastGood);
    if (reason == 1) {
      invalidation = possible;
      // A reason-1 call that can't invalidate asks for a key only once a unit has arrived since
      // the loss.
      if (!possible && !(state && state->unitSinceLoss)) return;
    } else if (reason == 4) {
      invalidation = possible;
    } else {
      // Reason 2 always asks for a key unit.
      invalidation = false;
    }
    const uint64_t retryMs = invalidation ? kInvalidationRetryMs : kKeyFrameRetryMs;
    if (reason == 4) {
      const auto last = lastRecoveryRequestMs_.find(streamId);
      const uint64_t lastMs = last == lastRecoveryRequestMs_.end() ? 0 : last->second;
      // A retry within retryMs of the last sent request is dropped.
      if (nowMs - lastMs < retryMs) return;
    }
    if (invalidation) {
      chains_.NoteInvalidationRequested(streamId, generation, highest);
    } else {
      chains_.NoteKeyRequested(streamId, generation);
    }
    // Marked outstanding before sending; a failed send removes the mark below.
    if (reason == 1 || reason == 2) outstandingRecoveryRequests_.insert(streamId);
  }
  QByteArray record;
  if (invalidation) {
    zorvan::protocol::InvalidateReferenceFramesRequest request;
    request.header = zorvan::protocol::MakeRecordHeader(
        zorvan::protocol::MESSAGE_TYPE_INVALIDATE_REFERENCE_FRAMES, NextRecordSequence());
    request.stream_id = streamId;
    request.generation = generation;
    // The host is told to invalidate from the frame after the last good one through the highest
    // seen.
    request.first_frame = lastGood + 1;
    request.last_frame = highest;
    record = RecordBytes(request);
  } else {
    zorvan::protocol::RequestIdrFrame request;
    request.header = zorvan::protocol::MakeRecordHeader(zorvan::protocol::MESSAGE_TYPE_REQUEST_IDR,
                                                        NextRecordSequence());
    request.stream_id = streamId;
    request.generation = generation;
    request.frame_number = lastGood;
    request.reason = static_cast<uint32_t>(reason);
    record = RecordBytes(request);
  }
  // A missing sendControl counts as not sent.
  const bool sent = hooks_.sendControl && hooks_.sendControl(record);
  journal_.DamageReported(streamId, static_cast<uint32_t>(reason), invalidation ? 1 : 0, lastGood,
                          highest, sent);
  const uint64_t retryMs = invalidation ? kInvalidationRetryMs : kKeyFrameRetryMs;
  if (sent) {
    lastRecoveryRequestMs_[streamId] = nowMs;
    NetworkHealth& health = networkHealth_[streamId];
    // The reason memory restarts with each outage.
    if (health.generation != generation || health.outageSerial != serial) {
      health.generation = generation;
      health.outageSerial = serial;
      health.lastRequestReason = 0;
    }
    // Retries keep the reason of the request they repeat.
    if (reason != 4) health.lastRequestReason = static_cast<uint32_t>(reason);
    // Recovery required is a network warning: a stream that only waits for its first key
    // unit (a new decoder fed a unit that is not one) asks with the same reason, but
    // nothing was lost on the way.
    if (health.lastRequestReason == 1 && transportLoss) {
      health.criticalUntilMs = static_cast<int64_t>(nowMs) + kWarningHoldMs;
    }
    emit networkHealthChanged();
  } else {
    QMutexLocker lock(&decodeMutex_);
    outstandingRecoveryRequests_.erase(streamId);
  }
  // Sent requests are retried after the invalidation or key-frame interval, unsent ones after
  // kUnsentRetryMs.
  ScheduleRetry(streamId, generation, serial, sent, reason, sent ? retryMs : kUnsentRetryMs);
}

void VideoPipeline::ScheduleRetry(uint32_t streamId, uint32_t generation, uint64_t serial,
                                  bool sent, int reason, uint64_t delayMs) {
  const auto lastIt = lastRecoveryRequestMs_.find(streamId);
  // The last-sent time at scheduling goes with the timer; a request sent meanwhile makes this
  // retry stop.
  const uint64_t carriedMs = lastIt == lastRecoveryRequestMs_.end() ? 0 : lastIt->second;
  // The timer has this as its context, so it is dropped when the pipeline is destroyed.
  QTimer::singleShot(std::chrono::milliseconds(delayMs), this,
                     [this, streamId, generation, serial, carriedMs, sent, reason] {
                       RetryRecoveryRequest(streamId, generation, serial, carriedMs, sent, reason);
                     });
}

bool VideoPipeline::AwaitingKeyUnitLocked(uint32_t streamId, uint32_t generation,
                                          uint64_t nowMs) const {
  const auto* state = chains_.Find(streamId, generation);
  if (!state || !chains_.AwaitsKeyUnit(streamId, generation)) return false;
  // The wait lasts kKeyUnitWaitMs from admission; a clock reading before the admission time counts
  // as still waiting.
  return nowMs < state->keyUnitSinceMs || nowMs - state->keyUnitSinceMs < kKeyUnitWaitMs;
}

void VideoPipeline::RetryRecoveryRequest(uint32_t streamId, uint32_t generation, uint64_t serial,
                                         uint64_t lastRequestMs, bool sent, int reason) {
  // Retries stop while disconnected.
  if (!hooks_.connected || !hooks_.connected()) return;
  const auto lastIt = lastRecoveryRequestMs_.find(streamId);
  const uint64_t currentMs = lastIt == lastRecoveryRequestMs_.end() ? 0 : lastIt->second;
  if (currentMs != lastRequestMs) return;
  {
    QMutexLocker lock(&decodeMutex_);
    // The outage ended or a new one started, so this retry chain ends.
    if (chains_.OutageSerial(streamId, generation) != serial) return;
  }
  // A sent request is repeated as reason 4; an unsent one is tried again with its own reason.
  SendRecoveryRequest(streamId, generation, 0, sent ? 4 : reason);
}

// ---------------------------------------------------------------------------------------
// Session tick

bool VideoPipeline::networkPoor() const {
  for (const auto& [stream, health] : deliveryHealth_) {
    if (health.degraded) return true;
  }
  return false;
}

int VideoPipeline::networkWarningLevel() const {
  const auto now = static_cast<int64_t>(NowMs());
  int level = 0;
  for (const auto& [stream, health] : networkHealth_) {
    // Any stream in critical state makes the level 2 at once; otherwise any stream in warning
    // makes it 1.
    if (now < health.criticalUntilMs) return 2;
    if (now < health.warningUntilMs) level = 1;
  }
  return level;
}

bool VideoPipeline::networkPoor(uint32_t streamId) const {
  const auto it = deliveryHealth_.find(streamId);
  return it != deliveryHealth_.end() && it->second.degraded;
}

int VideoPipeline::networkWarningLevel(uint32_t streamId) const {
  const auto it = networkHealth_.find(streamId);
  if (it == networkHealth_.end()) return 0;
  const auto now = static_cast<int64_t>(NowMs());
  if (now < it->second.criticalUntilMs) return 2;
  return now < it->second.warningUntilMs ? 1 : 0;
}

void VideoPipeline::SessionTick() {
  if (!hooks_.connected || !hooks_.connected()) return;
  const uint64_t nowMs = NowMs();
  if (nowMs - lastCadenceMs_ >= kCadenceIntervalMs) {
    lastCadenceMs_ = nowMs;
    if (hooks_.logCadence) hooks_.logCadence();
  }
  if (nowMs - telemetryAtMs_ >= static_cast<uint64_t>(kTelemetryIntervalMs)) {
    const double elapsed = static_cast<double>(nowMs - telemetryAtMs_);
    // Rates follow one primary stream; -1 means none and leaves received and decoded at 0.
    const int64_t primary = hooks_.primaryStreamId ? hooks_.primaryStreamId() : -1;
    uint64_t presented = baselinePresented_;
    uint64_t received = 0;
    uint64_t decoded = 0;
    if (primary >= 0) {
      // Presented counts come from the surface hook when set, else from this pipeline's own count.
      presented = hooks_.surfacePresentedFrames
                      ? hooks_.surfacePresentedFrames(static_cast<uint32_t>(primary))
                      : PresentedFrames(static_cast<uint32_t>(primary));
      const StreamCounters counters = Counters(static_cast<uint32_t>(primary));
      received = counters.receivedUnits;
      decoded = counters.decodedFrames;
    }
    // On a change of primary stream the baselines jump to its current counts, so the first rate
    // after the change is 0 instead of its whole history.
    if (primary != telemetryStream_) {
      telemetryStream_ = primary;
      baselinePresented_ = presented;
      baselineReceived_ = received;
      baselineDecoded_ = decoded;
    }
    auto rate = [elapsed](uint64_t now, uint64_t base) {
      // Example: 60 more frames over 1000 ms give 60 fps; a count below its baseline gives 0.
      return now < base ? 0.0 : static_cast<double>(now - base) * 1000.0 / elapsed;
    };
    fps_ = rate(presented, baselinePresented_);
    serverFps_ = rate(received, baselineReceived_);
    decodedFps_ = rate(decoded, baselineDecoded_);
    baselinePresented_ = presented;
    baselineReceived_ = received;
    baselineDecoded_ = decoded;
    telemetryAtMs_ = nowMs;
    emit TelemetryChanged();
  }
  const uint32_t rttUs = hooks_.roundTripUs ? hooks_.roundTripUs() : 0;
  emit SessionStatusChanged();

  const auto configurations = configurations_;
  for (const auto& [stream, event] : configurations) {
    const uint32_t generation = event.generation;
    zorvan::protocol::QualityReport report;
    // Sequence 0 for now; a sequence is taken only when the report is actually sent.
    report.header = zorvan::protocol::MakeRecordHeader(zorvan::protocol::MESSAGE_TYPE_QUALITY_REPORT, 0);
    report.stream_id = stream;
    report.generation = generation;
    report.value_5 = rttUs;
    // Taken for every configured stream each tick, whether or not the stream is reported.
    const diagnostics::StreamRecoveryMetrics metrics = journal_.TakeMetrics(stream);
    // The journal counts shards: expected data shards, the data shards received and the
    // parity shards received stand for the first, second and fourth reassembly counters.
    const uint64_t counter1 = metrics.dataShards;
    const uint64_t counter2 = metrics.dataShardsReceived;
    const uint64_t counter4 = metrics.parityShardsReceived;
    // Missing data shards, never below 0.
    const uint64_t missing = counter1 > counter2 ? counter1 - counter2 : 0;

    DeliveryHealth& d = deliveryHealth_[stream];
    const bool degradedBefore = d.degraded;
    if (metrics.intervalMs > 0) {
      d.windowMs += metrics.intervalMs;
      // The first kDeliveryWindowMs of a stream's delivery record are warm-up and not judged.
      if (d.warmUp) {
        if (d.windowMs >= kDeliveryWindowMs) {
          d.warmUp = false;
          d.windowMs = 0;
        }
      } else {
        d.completedUnits += metrics.completedUnits;
        d.lostUnits += metrics.unitsLost;
        if (d.windowMs >= kDeliveryWindowMs) {
          const uint64_t total = d.completedUnits + d.lostUnits;
          // Judged only with at least 10 units. 30% loss marks degraded at once, 15% only in a
          // second high window running, and 5% or less clears it. Example: 20 lost of 100 is 20%,
          // degraded only if the previous window also had 15% or more.
          if (total >= 10) {
            const uint64_t loss = d.lostUnits * 100 / total;
            if (loss >= 30 || (loss >= 15 && d.highLoss)) {
              d.degraded = true;
            } else if (loss <= 5) {
              d.degraded = false;
            }
            d.highLoss = loss >= 15;
          } else {
            d.highLoss = false;
          }
          d.windowMs = 0;
          d.completedUnits = 0;
          d.lostUnits = 0;
        }
      }
    }
    if (d.degraded != degradedBefore) {
      if (d.degraded) {
        qCInfo(diagnostics::VideoLogCategory)
            << "stream" << stream << "video delivery degraded: unrecoverable frame loss";
      } else {
        qCInfo(diagnostics::VideoLogCategory) << "stream" << stream << "video delivery recovered";
      }
      emit networkHealthChanged();
    }

    NetworkHealth& h = networkHealth_[stream];
    const auto now = static_cast<int64_t>(NowMs());
    // Losses extend a warning or critical state already in force; they don't start one.
    if (missing != 0 || metrics.unitsLost != 0) {
      if (now < h.criticalUntilMs) {
        h.criticalUntilMs = now + kWarningHoldMs;
      } else if (now < h.warningUntilMs) {
        h.warningUntilMs = now + kWarningHoldMs;
      }
    }
    h.windowMs += std::max<int64_t>(metrics.intervalMs, 0);
    h.expectedShards += counter1;
    h.missingShards += missing;
    h.repairedUnits += metrics.repairedUnits;
    if (h.windowMs >= kNetworkWindowMs) {
      // Judged only with at least 100 expected shards. Poor needs 0.5% missing and 2 repaired
      // units, severe also 5% missing, and each must hold two windows running before its state is
      // raised. Example: 8 missing of 1000 is 0.8%, poor with 3 repairs.
      if (h.expectedShards >= 100) {
        const double rate = static_cast<double>(h.missingShards) * 100.0 /
                            static_cast<double>(h.expectedShards);
        const bool poor = rate >= 0.5 && h.repairedUnits >= 2;
        const bool severe = poor && rate >= 5;
        if (severe && h.severe) {
          h.criticalUntilMs = now + kWarningHoldMs;
        } else if (poor && h.poor) {
          h.warningUntilMs = now + kWarningHoldMs;
        }
        h.poor = poor;
        h.severe = severe;
      } else {
        h.poor = false;
        h.severe = false;
      }
      h.windowMs = 0;
      h.expectedShards = 0;
      h.missingShards = 0;
      h.repairedUnits = 0;
    }
    // Emitted on every tick for every configured stream.
    emit networkHealthChanged();

    const auto& c = event.configuration;
    // Frame interval with both rate terms at least 1: 60/1 gives 16,666 µs and 30000/1001 gives
    // 33,366 µs.
    const uint64_t frameIntervalUs = std::max<uint64_t>(
        1, (uint64_t{std::max<uint32_t>(c.frame_rate_denominator, 1)} * 1'000'000) /
               std::max<uint32_t>(c.frame_rate_numerator, 1));
    const StreamCounters counters = Counters(stream);
    const int inFlight = tasksInFlight_.load();
    bool waking;
    {
      std::lock_guard lock(frameMutex_);
      waking = pendingWake_.count(stream) != 0;
    }
    const uint64_t presented = PresentedFrames(stream);
    report.value_7 = Saturate32(counter2 + counter4);
    report.value_8 = Saturate32(missing);
    report.value_9 = Saturate32(metrics.repairedUnits);
    report.value_10 = Saturate32(counters.droppedUnits);
    // Tasks in flight beyond one, counted as frame intervals of queueing.
    report.value_11 = Saturate32(static_cast<uint64_t>(std::max(inFlight - 1, 0)) * frameIntervalUs);
    // One frame interval while a wake is pending for the stream, else 0.
    report.value_12 = waking ? Saturate32(frameIntervalUs) : 0;
    report.value_13 = counters.receivedBytes;
    report.value_14 = Saturate32(presented);
    report.value_16 = metrics.delayAboveFloorUs;
    report.value_17 = metrics.delayChangeUs;
    report.value_18 = Saturate32(counter1);
    report.value_19 = Saturate32(counter2);
    report.value_20 = Saturate32(metrics.repairedUnits);
    report.value_21 = Saturate32(metrics.unitsLost);
    report.value_22 = metrics.recoveries;
    report.value_23 = Saturate32(uint64_t{metrics.recoveryMsMax} * 1000);
    report.value_24 = Saturate32(static_cast<uint64_t>(std::max<int64_t>(metrics.intervalMs, 0)) * 1000);

    // Progress watch: units keep arriving while nothing new is presented.
    const uint64_t highest = generations_.HighestFrame(stream, generation);
    const uint64_t steadyMs = NowMs();
    ProgressWatch& w = progress_[stream];
    // The watch restarts on a new generation, any newly presented frame, a lower highest frame or
    // a clock stepped back.
    if (!w.valid || w.generation != generation || w.presentedCount != presented ||
        highest < w.highestFrame || steadyMs < w.sampledAtMs) {
      w = ProgressWatch{true, false, false, generation, presented, highest, steadyMs, 0};
    } else if (presented != 0 && highest > w.highestFrame && !w.requested) {
      if (!w.windowOpen) {
        w.windowOpen = true;
        w.windowStartMs = steadyMs;
      } else if (steadyMs - w.windowStartMs >= kProgressStallMs) {
        w.requested = true;
        bool hasRecord;
        {
          QMutexLocker lock(&decodeMutex_);
          hasRecord = chains_.Find(stream) != nullptr;
        }
        // Only when no outage record exists; a stream already recovering is left to its own
        // requests.
        if (!hasRecord && MarkReferenceLoss(stream, generation, highest, false)) {
          qCWarning(diagnostics::RecoveryLogCategory)
              << "stream" << stream
              << "received newer access units without decoded output; requesting recovery";
          RequestRecovery(stream, generation, highest, 2);
        }
      }
    }

    const auto lastPresented = lastPresentedUs_.find(stream);
    // 0 for a stream that has never presented.
    const uint64_t sincePresentedUs =
        lastPresented == lastPresentedUs_.end() ? 0 : NowUs() - lastPresented->second;
    report.value_15 = Saturate32(sincePresentedUs);
    // The host hears only of streams that have a decoder.
    if (hooks_.sendControl && decodingStreams_.count(stream) != 0) {
      report.header.sequence = NextRecordSequence();
      hooks_.sendControl(RecordBytes(report));
    }

    // Stalled means an outage with a request outstanding and no key unit within its wait.
    bool stalled;
    {
      QMutexLocker lock(&decodeMutex_);
      // A key unit on its way to its picture is no stall.
      stalled = chains_.Find(stream) != nullptr &&
                outstandingRecoveryRequests_.count(stream) != 0 &&
                !AwaitingKeyUnitLocked(stream, generation, NowMs());
    }
    const auto lastRequest = lastRecoveryRequestMs_.find(stream);
    const uint64_t lastRequestMs = lastRequest == lastRecoveryRequestMs_.end() ? 0 : lastRequest->second;
    // Example: nothing presented for 300 ms and the last request 600 ms ago restarts recovery;
    // with the last request 400 ms ago it waits for a later tick.
    if (stalled &&
        (lastPresented == lastPresentedUs_.end() || sincePresentedUs >= kStallPresentationUs) &&
        NowMs() >= lastRequestMs + kStallRequestSpacingMs) {
      qCWarning(diagnostics::RecoveryLogCategory).nospace()
          << "stream " << stream << " is stalled: nothing presented for "
          << sincePresentedUs / 1000 << " ms while recovering";
      // SendRecoveryRequest is called whatever BeginStallRecovery returns.
      BeginStallRecovery(stream, generation);
      SendRecoveryRequest(stream, generation, 0, 4);
    }
  }
}

}  // namespace zorvanesse::app
