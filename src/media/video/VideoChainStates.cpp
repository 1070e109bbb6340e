/*
 * Keeps per-stream outage records in a map keyed by stream id, each tied to one decoder
 * generation. A call with a generation other than the record's finds nothing and changes nothing.
 * MarkLoss opens or updates a record, and NoteKeyUnit and NoteRecoveryUnit record units admitted
 * beyond the loss. Callers set armed and armedPts through the mutable Find. FinishRecovery erases
 * the record once a picture at or after armedPts arrives. Key-frame and invalidation requests are
 * noted here so that later admission and invalidation checks follow them.
 */
#include "media/video/VideoChainStates.h"

#include <algorithm>

namespace zorvanesse::app {

// Any generation: callers use it to tell an intact chain (null) from a record of another
// generation.
const VideoChainState* VideoChainStates::Find(uint32_t streamId) const {
  const auto it = states_.find(streamId);
  return it == states_.end() ? nullptr : &it->second;
}

VideoChainState* VideoChainStates::Find(uint32_t streamId, uint32_t generation) {
  const auto it = states_.find(streamId);
  return it == states_.end() || it->second.generation != generation ? nullptr : &it->second;
}

const VideoChainState* VideoChainStates::Find(uint32_t streamId, uint32_t generation) const {
  const auto it = states_.find(streamId);
  return it == states_.end() || it->second.generation != generation ? nullptr : &it->second;
}

// Refuses when this generation already has a record, so an outage under way keeps its serial; a
// record of another generation is overwritten. Serials start at 1, so OutageSerial's 0 means no
// record.
bool VideoChainStates::Begin(uint32_t streamId, uint32_t generation) {
  if (Find(streamId, generation)) return false;
  VideoChainState state;
  state.generation = generation;
  state.outageSerial = ++counter_;
  states_[streamId] = state;
  return true;
}

// No record means an intact chain. A record of another generation blocks decoding, and one of this
// generation allows it only once armed.
bool VideoChainStates::CanDecode(uint32_t streamId, uint32_t generation) const {
  const auto* any = Find(streamId);
  if (!any) return true;
  return any->generation == generation && any->armed;
}

bool VideoChainStates::IsRecovering(uint32_t streamId, uint32_t generation) const {
  const auto* state = Find(streamId, generation);
  return state && !state->armed;
}

bool VideoChainStates::Contains(uint32_t streamId, uint32_t generation) const {
  return Find(streamId, generation) != nullptr;
}

bool VideoChainStates::AcceptsRecoveryUnit(uint32_t streamId, uint32_t generation,
                                           uint64_t frame) const {
  const auto* state = Find(streamId, generation);
  // Recovery units count only after at least one invalidation request, while no key unit is
  // required, and only beyond the loss.
  return state && !state->keyRequired && state->invalidations != 0 && state->lossFrame < frame;
}

void VideoChainStates::NoteUnitReceived(uint32_t streamId, uint32_t generation) {
  if (auto* state = Find(streamId, generation)) state->unitSinceLoss = true;
}

void VideoChainStates::NoteRecoveryUnit(uint32_t streamId, uint32_t generation, uint64_t frame) {
  auto* state = Find(streamId, generation);
  if (state && frame > state->lossFrame) state->recoveryUnitFrame = frame;
}

void VideoChainStates::NoteKeyUnit(uint32_t streamId, uint32_t generation, uint64_t frame,
                                   uint64_t pts, uint64_t nowMs) {
  auto* state = Find(streamId, generation);
  // Units at or below the loss can't restart the chain, so they are not recorded.
  if (!state || frame <= state->lossFrame) return;
  state->recoveryUnitFrame = frame;
  state->keyUnitFrame = frame;
  state->keyUnitPts = pts;
  state->keyUnitSinceMs = nowMs;
}

bool VideoChainStates::AwaitsKeyUnit(uint32_t streamId, uint32_t generation) const {
  const auto* state = Find(streamId, generation);
  return state && state->keyUnitFrame > state->lossFrame;
}

bool VideoChainStates::MarkLoss(uint32_t streamId, uint32_t generation, uint64_t frame,
                                bool allowInvalidation) {
  auto* state = Find(streamId, generation);
  // A first loss opens the record directly; a transport loss leaves the key requirement off, so
  // reference invalidation stays possible.
  if (!state) {
    Begin(streamId, generation);
    state = Find(streamId, generation);
    state->lossFrame = frame;
    state->keyRequired = !allowInvalidation;
    state->transportLoss = allowInvalidation;
    return true;
  }
  if (allowInvalidation) state->transportLoss = true;
  if (frame == state->overtakenKeyFrame) state->overtakenKeyFrame = 0;  // lost after all
  const uint64_t oldLoss = state->lossFrame;
  const bool wasArmed = state->armed;
  // Whether a key unit admitted beyond the old loss is still on its way.
  const bool keyUnderWay = state->keyUnitFrame > oldLoss;
  bool newlyKeyRequired = false;
  if (!allowInvalidation) {
    newlyKeyRequired = !state->keyRequired;
    state->keyRequired = true;
  }
  // Example: loss at 10 with key unit 15 under way. A loss at 12 only moves lossFrame to 12 and
  // returns false. A loss at 15 falls through and ends the key unit, and one at 20 overtakes it.
  if (keyUnderWay && frame < state->keyUnitFrame) {
    // The key unit under way is newer than the loss: it still restarts the chain, and an
    // arming by an older unit moves to it. Nothing needs asking.
    if (frame > oldLoss) {
      state->unitSinceLoss = false;
      state->lossFrame = frame;
    }
    // An arming by an older unit would finish at that unit's pts; raising armedPts to the key's
    // pts makes FinishRecovery wait for the key unit's picture.
    if (state->armed) state->armedPts = std::max(state->armedPts, state->keyUnitPts);
    return false;
  }
  // A newer loss drops the arming and any admitted key or recovery unit. It asks for recovery when
  // it cancels an arming or a key under way, newly requires a key, or leaves invalidation
  // possible.
  if (frame > oldLoss) {
    if (keyUnderWay && frame > state->keyUnitFrame) {
      // A loss exactly at the key unit does not overtake it; only a loss beyond it keeps its
      // picture showable.
      state->overtakenKeyFrame = state->keyUnitFrame;
      state->overtakenKeyPts = state->keyUnitPts;
    }
    state->unitSinceLoss = false;
    state->recoveryUnitFrame = 0;
    state->keyUnitFrame = 0;
    state->lossFrame = frame;
    state->armed = false;
    return wasArmed || keyUnderWay || newlyKeyRequired || !state->keyRequired;
  }
  // A loss at or below the old one matters only if it disarms the record or newly requires a key.
  if (!wasArmed && !newlyKeyRequired) return false;
  state->recoveryUnitFrame = 0;
  state->keyUnitFrame = 0;
  state->armed = false;
  return true;
}

bool VideoChainStates::FinishRecovery(uint32_t streamId, uint32_t generation, uint64_t pts) {
  const auto* state = Find(streamId, generation);
  // The record goes only once armed and a picture at or after armedPts arrives; erasing it makes
  // CanDecode true again.
  if (!state || !state->armed || state->armedPts > pts) return false;
  states_.erase(streamId);
  return true;
}

bool VideoChainStates::IsOvertakenKeyUnit(uint32_t streamId, uint32_t generation,
                                          uint64_t frame) const {
  const auto* state = Find(streamId, generation);
  return state && frame != 0 && state->overtakenKeyFrame == frame;
}

bool VideoChainStates::TakeOvertakenKeyPicture(uint32_t streamId, uint32_t generation,
                                               uint64_t pts) {
  auto* state = Find(streamId, generation);
  // One picture at or after the overtaken key's pts is taken as its picture; clearing the frame
  // puts later pictures back under the normal rules.
  if (!state || state->overtakenKeyFrame == 0 || pts < state->overtakenKeyPts) return false;
  state->overtakenKeyFrame = 0;
  return true;
}

bool VideoChainStates::KeyUnitLost(uint32_t streamId, uint32_t generation, uint64_t frame) {
  auto* state = Find(streamId, generation);
  if (!state || frame == 0) return false;
  if (state->overtakenKeyFrame == frame) {
    state->overtakenKeyFrame = 0;
    return false;
  }
  // True only for the awaited key unit, one still beyond the loss.
  return state->keyUnitFrame == frame && state->keyUnitFrame > state->lossFrame;
}

uint64_t VideoChainStates::OutageSerial(uint32_t streamId, uint32_t generation) const {
  const auto* state = Find(streamId, generation);
  return state ? state->outageSerial : 0;
}

bool VideoChainStates::CanInvalidate(uint32_t streamId, uint32_t generation,
                                     uint64_t lastGoodFrame) const {
  const auto* state = Find(streamId, generation);
  // Invalidation needs a known last good frame below the loss, no key requirement and no arming in
  // progress.
  return state && !state->keyRequired && !state->armed && lastGoodFrame != 0 &&
         lastGoodFrame < state->lossFrame;
}

void VideoChainStates::NoteKeyRequested(uint32_t streamId, uint32_t generation) {
  auto* state = Find(streamId, generation);
  if (!state) return;
  state->keyRequired = true;
  // A key request drops any invalidated range.
  state->invalidatedThrough = 0;
  // A key unit under way is what was asked for: its admission and its arming stay.
  if (state->keyUnitFrame > state->lossFrame) return;
  state->armed = false;
  state->recoveryUnitFrame = 0;
}

void VideoChainStates::NoteInvalidationRequested(uint32_t streamId, uint32_t generation,
                                                 uint64_t highestFrame) {
  if (auto* state = Find(streamId, generation)) {
    // The invalidated range reaches at least the loss frame, and the count is what lets
    // AcceptsRecoveryUnit pass.
    state->invalidatedThrough = std::max(highestFrame, state->lossFrame);
    ++state->invalidations;
  }
}

uint64_t VideoChainStates::InvalidationAge(uint32_t streamId, uint32_t generation,
                                           uint64_t nowMs) {
  auto* state = Find(streamId, generation);
  if (!state) return 0;
  // The first call for a record opens the window, and it stays open until the record is erased, so
  // the age counts from the first time this outage was asked.
  if (!state->invalidationWindowOpen) {
    state->invalidationWindowOpen = true;
    state->invalidationStartMs = nowMs;
  }
  // A clock reading before the start gives 0 rather than wrapping.
  return nowMs >= state->invalidationStartMs ? nowMs - state->invalidationStartMs : 0;
}

}  // namespace zorvanesse::app
