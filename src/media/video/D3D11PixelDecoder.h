#pragma once
// Decodes window-pixel streams (codec 4) of remote-application windows: each unit is a
// batch of RGBA tiles that redraw the whole window (a key frame) or only what changed
// since the previous frame. The decoder keeps the window picture in a pool of six images
// of the configured size, copies the previous picture into the next free image (only the
// rectangles changed since that image's own frame when the history links them) and draws
// the tiles on top. Each frame is delivered as a pixel frame: the window's alpha is in the
// image's own alpha channel, and the window's alpha plane, merged from the tiles, rides
// along for the window's shape, and so do the rectangles changed since each of the last few
// frames.
//
// Threads: video-decode thread only. An image held by a frame is never written: a pool
// image is free only when the pool alone refers to it.
#include <QImage>
#include <array>
#include <deque>
#include <memory>
#include <vector>

#include "media/video/AlphaPlane.h"
#include "media/video/VideoDecoder.h"

namespace zorvan {

class D3D11PixelDecoder : public zorvanesse::media::VideoDecoder {
 public:
  static constexpr size_t kPoolSize = 6;
  static constexpr size_t kHistoryLength = 64;
  static constexpr size_t kMaxPartialBoxes = 128;
  // Earlier frames a frame lists its changes against (presentation may have skipped some).
  static constexpr size_t kMaxChangeDepth = 8;
  static constexpr int kMaxSide = 8192;
  static constexpr int64_t kMaxArea = 16'842'752;
  // The pool images of all window-pixel streams together take at most this many bytes (a
  // host can configure many streams of the largest size, each with six images of 64 MiB).
  // A stream that would need a new image beyond it fails its unit, as when all of its
  // images are busy; images dropped by a reset count until their last frame lets go.
  static constexpr size_t kPoolBudgetBytes = size_t{1} << 30;
  // Bytes of pool images alive now, across decoders.
  static size_t PooledBytes();
  // Replaces the budget (0 restores kPoolBudgetBytes); for tests.
  static void OverridePoolBudget(size_t bytes);

  D3D11PixelDecoder(uint32_t streamId,
                    std::shared_ptr<zorvanesse::media::D3D11GraphicsContext> context,
                    zorvanesse::media::VideoFrameCallback callback);

  bool Configure(zorvanesse::media::VideoCodec codec, QSize size, int bitDepth,
                 int frameRate) override;
  bool Decode(zorvanesse::media::AccessUnitBytes unit, uint64_t ptsUs, bool keyFrame) override;
  void Flush() override;
  bool SupportsReferenceInvalidation() const override { return false; }

  // How the last frame was built from the previous picture (tests and benchmarks).
  enum class CopyKind { Cleared, Full, Partial };
  CopyKind lastCopy() const { return lastCopy_; }
  size_t lastCopiedBoxes() const { return lastCopiedBoxes_; }

 private:
  struct Box {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
  };
  struct Surface {
    Surface() = default;
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    ~Surface();
    QImage image;
    uint64_t frameNumber = 0;
    size_t budgetBytes = 0;  // taken from the shared budget, given back on destruction
  };
  struct HistoryEntry {
    uint64_t from = 0;
    uint64_t to = 0;
    std::vector<Box> boxes;
  };
  void Reset();
  std::vector<zorvanesse::media::PixelFrameChange> RecentChanges() const;

  uint32_t streamId_;
  std::shared_ptr<zorvanesse::media::D3D11GraphicsContext> context_;
  zorvanesse::media::VideoFrameCallback callback_;
  uint64_t lastFrameNumber_ = 0;
  QSize configuredSize_;
  QSize frameSize_;
  std::array<std::shared_ptr<Surface>, kPoolSize> surfaces_;
  std::shared_ptr<Surface> current_;
  std::deque<HistoryEntry> history_;
  zorvanesse::media::AlphaMergeState alphaState_;
  CopyKind lastCopy_ = CopyKind::Cleared;
  size_t lastCopiedBoxes_ = 0;
};

}  // namespace zorvan
