#pragma once
// Per stream, the record of one outage of the video reference chain: from a noticed loss
// (or the start of a decoder generation) until a key unit, or a unit the host encoded
// against references older than an invalidated range, has been submitted and a frame at or
// after it delivered. A stream without a record has an intact chain.
//
// A key unit admitted beyond the loss is under way until its picture comes, however long
// it waits and decodes: a key-frame request made meanwhile keeps its admission and its
// arming, and so does a loss older than it; a loss at it ends it. A loss beyond it
// overtakes it: the chain stays broken from that loss on, but the key unit's picture is
// right whatever is lost after it, so it is still decoded and shown, and it ends the
// outage the key unit answered.
//
// Threads: none of its own; every call is made under the pipeline's decode mutex.
#include <cstdint>
#include <unordered_map>

namespace zorvanesse::app {

struct VideoChainState {
  uint32_t generation = 0;
  uint64_t armedPts = 0;
  bool armed = false;
  uint64_t lossFrame = 0;          // units at or below it cannot restart the chain
  uint64_t recoveryUnitFrame = 0;  // newest key or recovery unit admitted beyond lossFrame
  // The newest key unit admitted beyond lossFrame, under way to its picture while it is
  // beyond lossFrame (0: none); its pts and when it was admitted (steady-clock ms).
  uint64_t keyUnitFrame = 0;
  uint64_t keyUnitPts = 0;
  uint64_t keyUnitSinceMs = 0;
  // A key unit under way that a later loss overtook, and its pts (0: none): its picture is
  // still shown.
  uint64_t overtakenKeyFrame = 0;
  uint64_t overtakenKeyPts = 0;
  uint64_t outageSerial = 0;
  bool keyRequired = true;
  uint32_t invalidations = 0;
  uint64_t invalidationStartMs = 0;  // steady-clock milliseconds
  bool invalidationWindowOpen = false;
  uint64_t invalidatedThrough = 0;
  bool unitSinceLoss = false;
  // A loss the transport saw (a unit given up, refused or overflowed, or a gap in the unit
  // sequence) is part of this outage: not only a start without a key unit or a decode-side
  // drop.
  bool transportLoss = false;
};

class VideoChainStates {
 public:
  bool Begin(uint32_t streamId, uint32_t generation);
  bool CanDecode(uint32_t streamId, uint32_t generation) const;
  bool IsRecovering(uint32_t streamId, uint32_t generation) const;
  bool Contains(uint32_t streamId, uint32_t generation) const;
  bool AcceptsRecoveryUnit(uint32_t streamId, uint32_t generation, uint64_t frame) const;
  void NoteUnitReceived(uint32_t streamId, uint32_t generation);
  void NoteRecoveryUnit(uint32_t streamId, uint32_t generation, uint64_t frame);
  // A key unit admitted for decoding at `nowMs` (steady-clock milliseconds).
  void NoteKeyUnit(uint32_t streamId, uint32_t generation, uint64_t frame, uint64_t pts,
                   uint64_t nowMs);
  // A key unit admitted beyond the loss is on its way to its picture.
  bool AwaitsKeyUnit(uint32_t streamId, uint32_t generation) const;
  // True when a recovery request should follow. allowInvalidation is given for transport
  // losses, which the host may repair by invalidating references; decode-side losses need
  // a key unit.
  bool MarkLoss(uint32_t streamId, uint32_t generation, uint64_t frame, bool allowInvalidation);
  bool FinishRecovery(uint32_t streamId, uint32_t generation, uint64_t pts);
  // `frame` is a key unit that a later loss overtook: it is decoded although it cannot
  // restart the chain.
  bool IsOvertakenKeyUnit(uint32_t streamId, uint32_t generation, uint64_t frame) const;
  // A picture at or after the overtaken key unit is its picture, shown although the chain
  // stays broken; true once, then the key unit is forgotten.
  bool TakeOvertakenKeyPicture(uint32_t streamId, uint32_t generation, uint64_t pts);
  // The key unit `frame` is lost without a picture (cancelled with its batch). True when it
  // is the key unit the outage waits for, whose loss is then to be marked; a key unit that
  // a later loss overtook is forgotten (that loss asked already).
  bool KeyUnitLost(uint32_t streamId, uint32_t generation, uint64_t frame);
  uint64_t OutageSerial(uint32_t streamId, uint32_t generation) const;
  bool CanInvalidate(uint32_t streamId, uint32_t generation, uint64_t lastGoodFrame) const;
  void NoteKeyRequested(uint32_t streamId, uint32_t generation);
  void NoteInvalidationRequested(uint32_t streamId, uint32_t generation, uint64_t highestFrame);
  uint64_t InvalidationAge(uint32_t streamId, uint32_t generation, uint64_t nowMs);
  void Remove(uint32_t streamId) { states_.erase(streamId); }
  void Clear() { states_.clear(); }

  // The record of a stream whatever its generation, or null.
  const VideoChainState* Find(uint32_t streamId) const;
  // The record of a stream when it has this generation, or null.
  VideoChainState* Find(uint32_t streamId, uint32_t generation);
  const VideoChainState* Find(uint32_t streamId, uint32_t generation) const;

 private:
  std::unordered_map<uint32_t, VideoChainState> states_;
  uint64_t counter_ = 0;
};

}  // namespace zorvanesse::app
