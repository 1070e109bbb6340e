#include "common/session/NativeThread.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zorvan {

std::string NativeThread::ShortName(std::string_view name) {
  size_t length = std::min(name.size(), kMaxNameBytes);
  // Do not cut a UTF-8 sequence: step back over continuation bytes.
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  while (length > 0 && name[length - 1] == ' ') --length;
  return std::string(name.substr(0, length));
}

void NativeThread::Start(std::string_view name, std::function<void(std::stop_token)> body) {
  if (thread_.joinable()) throw std::logic_error("thread is running already");
  auto stop = std::make_shared<std::stop_source>();
  // The running thread keeps its own reference to the stop state and its name.
  thread_ = std::thread([stop, shortName = ShortName(name), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), shortName.c_str());
    body(stop->get_token());
  });
  id_ = thread_.get_id();
  stop_ = std::move(stop);
}

void NativeThread::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  id_ = std::thread::id();
}

void NativeThread::Close() {
  if (thread_.joinable()) {
    RequestStop();
    if (IsCurrent()) {
      // Joining itself would never return; the thread ends on its own.
      thread_.detach();
    } else {
      thread_.join();
    }
    id_ = std::thread::id();
  }
  stop_.reset();
}

}  // namespace zorvan
