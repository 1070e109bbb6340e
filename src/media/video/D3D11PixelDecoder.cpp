/*
 * Rebuilds each remote window's picture from batches of tiles in pooled RGBA images and delivers
 * each result as a frame. Decode parses a unit and checks that it continues the last frame. It
 * then picks a pool image that no frame holds, refreshes it from the current picture (cleared, a
 * whole copy, or only the changed rectangles) and draws the tiles over it. A history of the boxes
 * changed in each frame drives both the partial copy and the change lists attached to each frame.
 * A byte budget shared by all decoders limits the pool images alive across all streams.
 */
#include "media/video/D3D11PixelDecoder.h"

#include <atomic>
#include <cstring>
#include <span>

#include "common/wire/WindowPixels.h"

namespace zorvan {

using zorvanesse::media::AccessUnitBytes;
using zorvanesse::media::VideoCodec;
using zorvanesse::media::VideoFrame;

namespace {
constexpr int kBytesPerPixel = 4;

// Shared by every decoder in the process: a Surface's bytes are added by TakeBudget before it is
// made and taken off in its destructor, so images that frames still hold after a reset keep
// counting.
std::atomic<size_t> gPooledBytes{0};
// Zero means no override is set.
std::atomic<size_t> gBudgetOverride{0};

// Takes `bytes` from the shared budget; false (nothing taken) when they do not fit.
bool TakeBudget(size_t bytes) {
  const size_t overridden = gBudgetOverride.load(std::memory_order_relaxed);
  const size_t budget = overridden > 0 ? overridden : D3D11PixelDecoder::kPoolBudgetBytes;
  size_t used = gPooledBytes.load(std::memory_order_relaxed);
  do {
    // The check is written as a subtraction so that used + bytes cannot overflow. When another
    // decoder changed the total, compare_exchange_weak reloads used and the check runs again on
    // the new value.
    if (bytes > budget || used > budget - bytes) return false;
  } while (!gPooledBytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}
}  // namespace

// Runs when the last holder lets go, whether that is the pool slot, current_ or a delivered frame,
// so the bytes return to the budget only once nothing can use the image.
D3D11PixelDecoder::Surface::~Surface() {
  gPooledBytes.fetch_sub(budgetBytes, std::memory_order_relaxed);
}

size_t D3D11PixelDecoder::PooledBytes() {
  return gPooledBytes.load(std::memory_order_relaxed);
}

void D3D11PixelDecoder::OverridePoolBudget(size_t bytes) {
  gBudgetOverride.store(bytes, std::memory_order_relaxed);
}

D3D11PixelDecoder::D3D11PixelDecoder(
    uint32_t streamId, std::shared_ptr<zorvanesse::media::D3D11GraphicsContext> context,
    zorvanesse::media::VideoFrameCallback callback)
    : streamId_(streamId), context_(std::move(context)), callback_(std::move(callback)) {}

void D3D11PixelDecoder::Reset() {
  // After a reset, lastFrameNumber_ is 0 and no delta may reference frame 0, so the next unit
  // accepted must be a key frame.
  current_.reset();
  for (auto& slot : surfaces_) slot.reset();  // images held by frames live on with them
  history_.clear();
  alphaState_.Reset();
  lastFrameNumber_ = 0;
  frameSize_ = QSize();
}

bool D3D11PixelDecoder::Configure(VideoCodec /*codec*/, QSize size, int /*bitDepth*/,
                                  int /*frameRate*/) {
  // Here a context carries no device: images live in memory, so only the context itself
  // is required.
  if (!context_ || size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide ||
      int64_t{size.width()} * size.height() > kMaxArea) {
    return false;
  }
  // The old pool is dropped here, so every new image, and each copy between images, uses
  // configuredSize_.
  Reset();
  configuredSize_ = size;
  return true;
}

void D3D11PixelDecoder::Flush() { Reset(); }

bool D3D11PixelDecoder::Decode(AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) {
  // Every unit fails until Configure succeeds.
  if (configuredSize_.isEmpty() || !unit.data) return false;
  std::vector<protocol::rail::PixelTile> tiles;
  if (!protocol::rail::DecodeWindowPixels(
          std::span(reinterpret_cast<const uint8_t*>(unit.data), unit.size), tiles) ||
      tiles.empty()) {
    return false;
  }
  unit.owner.reset();
  const protocol::rail::PixelTile& first = tiles.front();
  // A key frame must reference frame 0 and any other frame must not; a failing unit leaves the
  // decoder's state as it was.
  if (keyFrame != (first.reference_frame == 0)) return false;
  if (first.frame_width > static_cast<uint32_t>(configuredSize_.width()) ||
      first.frame_height > static_cast<uint32_t>(configuredSize_.height())) {
    return false;
  }
  const QSize frameSize(static_cast<int>(first.frame_width), static_cast<int>(first.frame_height));
  // A delta must build on the last decoded frame and keep the same content size.
  if (!keyFrame && (first.reference_frame != lastFrameNumber_ || frameSize != frameSize_)) {
    return false;
  }

  // A free pool image: the pool is its only holder.
  std::shared_ptr<Surface> surface;
  // Slots fill in order and are emptied only all at once by Reset, so a new image is made only
  // when every existing one is busy. current_ also holds the newest image, so its use count stays
  // above 1 and it is never chosen as the target it is copied from.
  for (auto& slot : surfaces_) {
    if (!slot) {
      // Sized by the configuration, not the frame: 1920x1080 takes 1920*1080*4 = 8,294,400 bytes
      // per image.
      const size_t bytes = size_t(configuredSize_.width()) * configuredSize_.height() *
                           kBytesPerPixel;
      if (!TakeBudget(bytes)) return false;
      auto fresh = std::make_shared<Surface>();
      fresh->budgetBytes = bytes;
      fresh->image = QImage(configuredSize_, QImage::Format_RGBA8888);
      // On a failed allocation, fresh is destroyed here and its destructor gives the bytes back.
      if (fresh->image.isNull()) return false;
      slot = std::move(fresh);
    }
    if (slot.use_count() == 1) {
      surface = slot;
      break;
    }
  }
  if (!surface) return false;

  std::vector<Box> boxes;
  boxes.reserve(tiles.size());
  for (const auto& tile : tiles) {
    boxes.push_back(Box{tile.x, tile.y, tile.x + tile.width, tile.y + tile.height});
  }

  // Rectangles changed since the chosen image's own frame, when the history links it to
  // the newest frame.
  std::vector<Box> stale;
  uint64_t staleArea = 0;
  // Follows the history from the frame this image last showed. With entries 5→6 and 6→7 and an
  // image last holding frame 5, stale gets the boxes of both entries and reached becomes 7. A new
  // image has frame 0 and links to the key frame's entry, which starts at 0.
  uint64_t reached = surface->frameNumber;
  for (const auto& entry : history_) {
    if (entry.from != reached) continue;
    for (const Box& box : entry.boxes) {
      stale.push_back(box);
      staleArea += uint64_t{box.right - box.left} * (box.bottom - box.top);
    }
    reached = entry.to;
  }
  const uint64_t configuredArea = uint64_t(configuredSize_.width()) * configuredSize_.height();
  // The partial copy is chosen only when the chain reaches the newest frame, holds at most
  // kMaxPartialBoxes boxes and covers at most half the configured area; otherwise the whole image
  // is copied.
  const bool partial = reached == lastFrameNumber_ && stale.size() <= kMaxPartialBoxes &&
                       staleArea <= configuredArea / 2;

  std::shared_ptr<const zorvanesse::media::AlphaPlane> alpha =
      zorvanesse::media::MergeAlphaTiles(alphaState_, tiles);

  QImage& target = surface->image;
  // A key frame starts from a transparent image, so nothing of the previous picture shows through.
  if (keyFrame) {
    target.fill(Qt::transparent);
    lastCopy_ = CopyKind::Cleared;
    lastCopiedBoxes_ = 0;
  } else if (!partial) {
    // A delta gets here only after a frame has been decoded since the last reset, so current_ is
    // set, and both images have the configured size, so their byte counts match.
    std::memcpy(target.bits(), current_->image.constBits(),
                static_cast<size_t>(target.sizeInBytes()));
    lastCopy_ = CopyKind::Full;
    lastCopiedBoxes_ = 0;
  } else {
    // Only the rows inside each stale box are copied; overlapping boxes just copy some pixels
    // twice.
    for (const Box& box : stale) {
      const size_t rowBytes = size_t{box.right - box.left} * kBytesPerPixel;
      for (uint32_t y = box.top; y < box.bottom; ++y) {
        std::memcpy(target.scanLine(static_cast<int>(y)) + size_t{box.left} * kBytesPerPixel,
                    current_->image.constScanLine(static_cast<int>(y)) +
                        size_t{box.left} * kBytesPerPixel,
                    rowBytes);
      }
    }
    lastCopy_ = CopyKind::Partial;
    lastCopiedBoxes_ = stale.size();
  }
  // Each tile's pixels are packed rows of width*4 bytes, drawn at the tile's offset within the
  // image.
  for (const auto& tile : tiles) {
    const size_t rowBytes = size_t{tile.width} * kBytesPerPixel;
    for (uint32_t row = 0; row < tile.height; ++row) {
      std::memcpy(target.scanLine(static_cast<int>(tile.y + row)) + size_t{tile.x} * kBytesPerPixel,
                  tile.pixels.data() + row * rowBytes, rowBytes);
    }
  }

  current_ = surface;
  surface->frameNumber = first.frame_number;
  // A key frame restarts the chain of history entries.
  if (keyFrame) history_.clear();
  history_.push_back(HistoryEntry{first.reference_frame, first.frame_number, std::move(boxes)});
  while (history_.size() > kHistoryLength) history_.pop_front();
  lastFrameNumber_ = first.frame_number;
  frameSize_ = frameSize;

  auto frame = std::make_shared<VideoFrame>();
  frame->kind = zorvanesse::media::VideoFrameKind::Image;
  frame->pixelFrame = true;
  frame->frameNumber = first.frame_number;
  frame->changes = RecentChanges();
  frame->textureSize = configuredSize_;
  frame->contentSize = frameSize;
  // The frame's image and surface both keep the pool image busy.
  frame->image = std::shared_ptr<QImage>(surface, &surface->image);
  frame->surface = surface;
  frame->alpha = std::move(alpha);
  frame->streamId = streamId_;
  frame->pts = ptsUs;
  frame->deliveredAtUs = zorvanesse::media::SteadyNowUs();
  if (callback_) callback_(std::move(frame));
  return true;
}

std::vector<zorvanesse::media::PixelFrameChange> D3D11PixelDecoder::RecentChanges() const {
  // Walks the history back from the newest frame while it links frame to frame, adding
  // each step's boxes to the rectangles changed since the step's reference.
  std::vector<zorvanesse::media::PixelFrameChange> changes;
  std::vector<QRect> rects;
  uint64_t reached = lastFrameNumber_;
  for (auto entry = history_.rbegin(); entry != history_.rend(); ++entry) {
    // Stops at a broken link, at the key frame's entry (from 0), after kMaxChangeDepth steps, or
    // before a step would push the rectangles past kMaxPartialBoxes.
    if (entry->to != reached || entry->from == 0 || changes.size() >= kMaxChangeDepth ||
        rects.size() + entry->boxes.size() > kMaxPartialBoxes) {
      break;
    }
    for (const Box& box : entry->boxes) {
      rects.emplace_back(static_cast<int>(box.left), static_cast<int>(box.top),
                         static_cast<int>(box.right - box.left),
                         static_cast<int>(box.bottom - box.top));
    }
    // The rectangles accumulate, so each change lists everything altered since its from frame:
    // entries 5→6 with A and 6→7 with B give {6: B}, then {5: B, A}.
    changes.push_back(zorvanesse::media::PixelFrameChange{entry->from, rects});
    reached = entry->from;
  }
  return changes;
}

}  // namespace zorvan
