/*
 * Reassembles pixel frames piece by piece, keeping one assembly per stream id. Push either starts
 * a fresh assembly from an offset-0 piece or appends a continuing piece after checking it against
 * the stored header. When the last byte arrives, Push moves the buffer out and erases the entry.
 * Each outcome of Push passes through Note, which keeps the last outcome and counts drops;
 * RetainIf and Clear prune assemblies from outside.
 */
#include "rail/PixelFrameAssembler.h"

#include <utility>

namespace zorvanesse::rail {

void PixelFrameAssembler::Note(Drop drop) {
  lastDrop_ = drop;
  // Only refusals are counted. A successful piece resets LastDrop to None but leaves the counter
  // unchanged.
  if (drop != Drop::None) ++droppedPieces_;
}

std::uint64_t PixelFrameAssembler::ReservedBytes() const {
  std::uint64_t sum = 0;
  for (const auto& [stream, assembly] : assemblies_) sum += assembly.totalSize;
  return sum;
}

const PixelFrameAssembly* PixelFrameAssembler::Find(std::uint32_t streamId) const {
  const auto it = assemblies_.find(streamId);
  return it == assemblies_.end() ? nullptr : &it->second;
}

void PixelFrameAssembler::RetainIf(const std::function<bool(std::uint32_t, std::uint32_t)>& keep) {
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    if (keep(it->second.streamId, it->second.generation)) {
      ++it;
    } else {
      it = assemblies_.erase(it);
    }
  }
}

std::optional<CompletePixelFrame> PixelFrameAssembler::Push(
    const zorvan::protocol::rail::Control& piece) {
  const std::uint64_t length = piece.data.size();
  auto it = assemblies_.find(piece.stream_id);
  if (piece.offset == 0) {
    // The budget leaves out this stream's own assembly, because the new frame replaces it.
    // Example: if other streams reserve A bytes, a first piece declaring total T is refused when A
    // + T exceeds kMaxPixelAssemblyBytes.
    std::uint64_t others = 0;
    for (const auto& [stream, assembly] : assemblies_) {
      if (stream != piece.stream_id) others += assembly.totalSize;
    }
    if (others + piece.total_size > kMaxPixelAssemblyBytes) {
      Note(Drop::OverBudget);  // any assembly of this stream stays as it was
      return std::nullopt;
    }
    // A first piece longer than its own declared total also discards any older frame this stream
    // had in assembly.
    if (length > piece.total_size) {
      if (it != assemblies_.end()) assemblies_.erase(it);
      Note(Drop::PastTotal);
      return std::nullopt;
    }
    PixelFrameAssembly assembly;
    assembly.streamId = piece.stream_id;
    assembly.generation = piece.generation;
    assembly.totalSize = piece.total_size;
    assembly.offset = 0;
    assembly.frameNumber = piece.frame_number;
    assembly.pts = piece.pts;
    assembly.keyFrame = piece.key_frame;
    assembly.bytes.reserve(piece.total_size);
    const auto* data = reinterpret_cast<const std::byte*>(piece.data.data());
    assembly.bytes.assign(data, data + piece.data.size());
    // insert_or_assign replaces an unfinished frame of the same stream, so an offset-0 piece
    // restarts assembly.
    it = assemblies_.insert_or_assign(piece.stream_id, std::move(assembly)).first;
  } else {
    if (it == assemblies_.end()) {
      Note(Drop::NoAssembly);
      return std::nullopt;
    }
    PixelFrameAssembly& assembly = it->second;
    // The expected offset is the number of bytes already held, so pieces must be contiguous and in
    // order. Any header field that differs discards the whole frame.
    if (assembly.generation != piece.generation || assembly.frameNumber != piece.frame_number ||
        assembly.pts != piece.pts || assembly.keyFrame != piece.key_frame ||
        assembly.totalSize != piece.total_size || assembly.bytes.size() != piece.offset) {
      assemblies_.erase(it);
      Note(Drop::Inconsistent);
      return std::nullopt;
    }
    // offset is widened to 64 bits before adding the length, so the sum cannot wrap around below
    // the total.
    if (std::uint64_t(piece.offset) + length > assembly.totalSize) {
      assemblies_.erase(it);
      Note(Drop::PastTotal);
      return std::nullopt;
    }
    const auto* data = reinterpret_cast<const std::byte*>(piece.data.data());
    assembly.bytes.insert(assembly.bytes.end(), data, data + piece.data.size());
  }
  Note(Drop::None);
  // Example: total 100 with pieces of 60 then 40 bytes. The first returns nullopt; the second
  // makes the size 100 and completes the frame.
  if (it->second.bytes.size() != it->second.totalSize) return std::nullopt;
  // The buffer is moved into the result and the map entry erased, so the stream's next frame
  // starts from an empty slot.
  PixelFrameAssembly done = std::move(it->second);
  assemblies_.erase(it);
  return CompletePixelFrame{done.streamId, done.generation, done.frameNumber, done.pts,
                            done.keyFrame, std::move(done.bytes)};
}

}  // namespace zorvanesse::rail
