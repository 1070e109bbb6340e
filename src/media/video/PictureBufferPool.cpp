/*
 * Lend reuses the most recently returned idle buffer of exactly the requested size, or else
 * allocates a zeroed, aligned one. Its Lease holds a shared_ptr to the pool, so Return can reach
 * Give after every other owner is gone. Give appends to idle_ and evicts the oldest from the front
 * until both bounds hold.
 */
#include "media/video/PictureBufferPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zorvanesse::media {

std::shared_ptr<PictureBufferPool> PictureBufferPool::Shared() {
  // The weak_ptr keeps no pool alive, so a fresh pool is built once every holder has let go.
  static std::mutex mutex;
  static std::weak_ptr<PictureBufferPool> current;
  std::lock_guard lock(mutex);
  if (auto pool = current.lock()) return pool;
  auto pool = std::make_shared<PictureBufferPool>();
  current = pool;
  return pool;
}

PictureBufferPool::PictureBufferPool(std::size_t maxIdleBytes, std::size_t maxIdleBuffers)
    : maxIdleBytes_(maxIdleBytes), maxIdleBuffers_(maxIdleBuffers) {}

PictureBufferPool::~PictureBufferPool() {
  for (const Idle& idle : idle_) std::free(idle.data);
}

PictureBufferPool::Lease* PictureBufferPool::Lend(std::size_t bytes) {
  // The upper check keeps the rounding below from overflowing.
  if (bytes == 0 || bytes > SIZE_MAX - kAlignment) return nullptr;
  uint8_t* data = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A reverse search finds the buffer given back most recently, and std::next(it).base() is the
    // forward iterator to that same element.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->bytes != bytes) continue;
      data = it->data;
      idleBytes_ -= bytes;
      idle_.erase(std::next(it).base());
      ++reused_;
      break;
    }
  }
  if (!data) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    data = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded));
    if (!data) return nullptr;
    std::memset(data, 0, rounded);
    std::lock_guard lock(mutex_);
    ++allocated_;
  }
  // shared_from_this needs the pool owned by a shared_ptr. Without a lease, the buffer goes back
  // to the idle list.
  auto* lease = new (std::nothrow) Lease{shared_from_this(), data, bytes};
  if (!lease) Give(data, bytes);
  return lease;
}

void PictureBufferPool::Return(void* lease) {
  // The Lease, and with it the pool reference, is deleted after Give returns; a null lease does
  // nothing.
  const std::unique_ptr<Lease> ended(static_cast<Lease*>(lease));
  if (ended) ended->pool->Give(ended->data, ended->bytes);
}

void PictureBufferPool::Give(uint8_t* data, std::size_t bytes) {
  // A buffer past the byte bound could never stay idle.
  if (bytes > maxIdleBytes_) {
    std::free(data);
    return;
  }
  std::vector<uint8_t*> freed;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(Idle{data, bytes});
    idleBytes_ += bytes;
    // Beyond the bounds the buffers given back longest ago go first: those of a size no
    // decoder asks for any more end up there.
    std::size_t evicted = 0;
    // With a bound of 64 buffers and 65 idle after the push, evicted ends at 1 and the oldest
    // buffer is freed, after the lock is released.
    while (evicted < idle_.size() &&
           (idleBytes_ > maxIdleBytes_ || idle_.size() - evicted > maxIdleBuffers_)) {
      freed.push_back(idle_[evicted].data);
      idleBytes_ -= idle_[evicted].bytes;
      ++evicted;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(evicted));
  }
  for (uint8_t* buffer : freed) std::free(buffer);
}

PictureBufferPool::Stats PictureBufferPool::Statistics() const {
  std::lock_guard lock(mutex_);
  return Stats{allocated_, reused_, idle_.size(), idleBytes_};
}

}  // namespace zorvanesse::media
