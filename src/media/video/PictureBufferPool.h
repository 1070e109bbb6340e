#pragma once
// The large buffers decoded pictures live in (the software decoder's planes and the images
// it converts into), kept for the next picture of the same size instead of freed.
//
// A freed buffer of megabytes goes back to the system (glibc maps such blocks apart or
// trims them off its heap), so allocating it again costs a page fault per 4 KiB page
// touched, and libavcodec's own pool of picture buffers lives and dies with one codec
// context: every reconfiguration of a stream paid the faults of a whole new set of
// pictures again. One pool is shared by every decoder alive (Shared). Buffers nobody holds
// are kept, the most recently given back first to be lent again, up to kMaxIdleBuffers
// and kMaxIdleBytes; beyond that those given back longest ago are freed (and a buffer
// larger than the byte bound at once). The pool, and all it keeps, goes when the last
// decoder and the last picture that hold it have gone.
//
// A pool is always held by std::shared_ptr: each lease holds it too.
//
// Threads: any thread may lend and return buffers (one mutex); a buffer comes back on
// whichever thread drops the last picture that holds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zorvanesse::media {

class PictureBufferPool : public std::enable_shared_from_this<PictureBufferPool> {
 public:
  static constexpr std::size_t kAlignment = 64;  // bytes, for vector code
  // Idle buffers kept: about the working set of one 4K stream's decoder (its references,
  // the pictures queued for presentation and the one drawn), so that a reconfigured stream
  // finds its buffers again.
  static constexpr std::size_t kMaxIdleBytes = std::size_t{160} << 20;
  static constexpr std::size_t kMaxIdleBuffers = 64;

  // One lent buffer. `pool` keeps the pool alive while the buffer is out.
  struct Lease {
    std::shared_ptr<PictureBufferPool> pool;
    uint8_t* data = nullptr;
    std::size_t bytes = 0;
  };

  // The pool the decoders alive now share; a new one when none is alive.
  static std::shared_ptr<PictureBufferPool> Shared();

  explicit PictureBufferPool(std::size_t maxIdleBytes = kMaxIdleBytes,
                             std::size_t maxIdleBuffers = kMaxIdleBuffers);
  ~PictureBufferPool();
  PictureBufferPool(const PictureBufferPool&) = delete;
  PictureBufferPool& operator=(const PictureBufferPool&) = delete;

  // A buffer of `bytes` (at least 1) aligned to kAlignment: the idle one of that size given
  // back last, or a new one filled with zeros (a picture a damaged unit leaves unwritten
  // shows no stale memory). Null when memory is short. End the lease with Return.
  Lease* Lend(std::size_t bytes);
  // Ends a lease made by Lend (the signature of QImage's cleanup function and, with the
  // lease as opaque pointer, of libavcodec's buffer free callback).
  static void Return(void* lease);

  struct Stats {
    uint64_t allocated = 0;  // buffers allocated
    uint64_t reused = 0;     // leases served by an idle buffer
    std::size_t idleBuffers = 0;
    std::size_t idleBytes = 0;
  };
  Stats Statistics() const;

 private:
  struct Idle {
    uint8_t* data = nullptr;
    std::size_t bytes = 0;
  };
  void Give(uint8_t* data, std::size_t bytes);

  const std::size_t maxIdleBytes_;
  const std::size_t maxIdleBuffers_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first; guarded by mutex_, as are the figures below
  std::size_t idleBytes_ = 0;
  uint64_t allocated_ = 0;
  uint64_t reused_ = 0;
};

}  // namespace zorvanesse::media
