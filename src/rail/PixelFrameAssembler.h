#pragma once
// PixelFrameAssembler: reassembles the window pixel frames that the host sends in pieces, one
// frame in assembly per window stream.
//
// Pieces must arrive in order. A piece at offset 0 starts (or restarts) its stream's frame; a
// later piece must continue exactly where the assembly ends and match its frame in every
// header field, or the frame is dropped. A piece that would carry the assembly past its
// declared total is refused and drops the frame, so an inconsistent peer can never grow an
// assembly. The frames in assembly across all streams hold at most kMaxPixelAssemblyBytes: a
// frame whose first piece would pass that bound is not started.
//
// Thread contract: none of its own; the owner (the applications controller) uses it on one
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/rail/RailControl.h"

namespace zorvanesse::rail {

inline constexpr std::uint64_t kMaxPixelAssemblyBytes = 16777216;

// One frame being reassembled.
struct PixelFrameAssembly {
  std::uint32_t streamId = 0;
  std::uint32_t generation = 0;
  std::uint32_t totalSize = 0;
  std::uint32_t offset = 0;  // of the piece that started it: always 0
  std::uint64_t frameNumber = 0;
  std::uint64_t pts = 0;
  bool keyFrame = false;
  std::vector<std::byte> bytes;  // capacity reserved to totalSize
};

// A frame whose every byte has arrived.
struct CompletePixelFrame {
  std::uint32_t streamId = 0;
  std::uint32_t generation = 0;
  std::uint64_t frameNumber = 0;
  std::uint64_t pts = 0;
  bool keyFrame = false;
  std::vector<std::byte> bytes;  // the assembly's own buffer, moved out (never copied)
};

// A complete frame's bytes as handed on by the applications controller: the assembly's own
// buffer, shared and never copied, so that a frame of many mebibytes costs the receiving
// thread no copy; the receiver that decodes it may move the bytes out.
using PixelFrameBytes = std::shared_ptr<std::vector<std::byte>>;

class PixelFrameAssembler {
 public:
  // Why a piece did not go into an assembly (counted; nothing is reported to the user).
  enum class Drop : std::uint8_t {
    None,
    OverBudget,       // a new frame would pass kMaxPixelAssemblyBytes across streams
    NoAssembly,       // a continuing piece without a frame in assembly
    Inconsistent,     // header fields, or the offset, do not continue the assembly
    PastTotal,        // offset plus length passes the declared total
  };

  // Takes one WindowPixels piece (the caller has checked that some window shows its stream
  // with its generation). Returns the frame when this piece completed it.
  std::optional<CompletePixelFrame> Push(const zorvan::protocol::rail::Control& piece);

  // Keeps only the assemblies for which `keep(streamId, generation)` holds.
  void RetainIf(const std::function<bool(std::uint32_t, std::uint32_t)>& keep);
  void Clear() { assemblies_.clear(); }

  std::size_t Count() const { return assemblies_.size(); }
  // Sum of the declared totals of every frame in assembly.
  std::uint64_t ReservedBytes() const;
  const PixelFrameAssembly* Find(std::uint32_t streamId) const;
  Drop LastDrop() const { return lastDrop_; }
  std::uint64_t DroppedPieces() const { return droppedPieces_; }

 private:
  void Note(Drop drop);

  std::unordered_map<std::uint32_t, PixelFrameAssembly> assemblies_;
  Drop lastDrop_ = Drop::None;
  std::uint64_t droppedPieces_ = 0;
};

}  // namespace zorvanesse::rail
