/*
 * Track keeps its description, handler and callbacks under mutex_. It invokes handlers and
 * callbacks on copies outside the lock, so they may call back into the track. Incoming messages
 * run through incomingChain and are then delivered to the frame or message callback. send
 * serialises outgoingChain runs under outgoingMutex_ and passes what remains to the weakly held
 * transport. closed_ gates every delivery and send.
 */
#include "rtc/Track.h"

#include <stdexcept>
#include <string>

#include "common/Log.h"
#include "rtc/Rtp.h"

namespace rtc {

Track::Track(Description::Media description, std::weak_ptr<impl::TrackTransport> transport)
    : description_(std::move(description)),
      mid_(description_.mid()),
      transport_(std::move(transport)) {}

Track::~Track() = default;

std::string Track::mid() const {
  return mid_;
}

Description::Direction Track::direction() const {
  std::lock_guard lock(mutex_);
  return description_.direction();
}

Description::Media Track::description() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void Track::setDescription(Description::Media description) {
  if (description.mid() != mid_)
    throw std::invalid_argument("media section mid \"" + description.mid() +
                                "\" does not match the track's \"" + mid_ + "\"");
  std::shared_ptr<MediaHandler> handler;
  {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
    handler = handler_;
  }
  // The handler is notified outside the lock, with a fresh copy of the description.
  if (handler) handler->mediaChain(this->description());
}

bool Track::isClosed() const {
  return closed_.load();
}

bool Track::isOpen() const {
  if (closed_.load()) return false;
  auto transport = transport_.lock();
  return transport && transport->transportOpen();
}

void Track::close() {
  // exchange makes close idempotent. The callback is moved out under the lock, so it runs at most
  // once.
  if (closed_.exchange(true)) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = std::move(closedCallback_);
    closedCallback_ = nullptr;
  }
  if (callback) callback();
}

void Track::onOpen(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  openCallback_ = std::move(callback);
}

void Track::onClosed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  closedCallback_ = std::move(callback);
}

void Track::onFrame(FrameCallback callback) {
  std::lock_guard lock(mutex_);
  frameCallback_ = std::move(callback);
}

void Track::onMessage(MessageCallback callback) {
  std::lock_guard lock(mutex_);
  messageCallback_ = std::move(callback);
}

void Track::resetCallbacks() {
  std::lock_guard lock(mutex_);
  openCallback_ = nullptr;
  closedCallback_ = nullptr;
  frameCallback_ = nullptr;
  messageCallback_ = nullptr;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  Description::Media description = this->description();
  // The handler learns the media section before it is installed, and so before it sees any
  // message.
  if (handler) handler->mediaChain(description);
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

bool Track::sendToTransport(const message_ptr& message) {
  if (!message || closed_.load()) return false;
  auto transport = transport_.lock();
  return transport && transport->sendMedia(message);
}

const message_callback& Track::sendCallback() {
  // Made once: handlers get it for every batch, and some keep a copy.
  std::call_once(sendCallbackOnce_, [this] {
    // The lambda holds only a weak pointer, so handlers that keep a copy do not keep the track
    // alive. Once the track is gone, sends are silently dropped. weak_from_this is empty unless a
    // shared_ptr owns the track.
    sendCallback_ = [weak = weak_from_this()](message_ptr message) {
      if (auto self = weak.lock()) self->sendToTransport(message);
    };
  });
  return sendCallback_;
}

void Track::sendFrame(binary data, FrameInfo info) {
  // Unlike send, which returns false, this throws when the track is not open.
  if (!isOpen()) throw std::runtime_error("Track is not open");
  auto message = make_message(std::move(data), Message::Binary, 0,
                              std::make_shared<FrameInfo>(std::move(info)));
  send(std::move(message));
}

bool Track::send(message_ptr message) {
  if (!message || !isOpen()) return false;
  // The lock spans the chain run and the transport sends. Batches therefore leave in order, and
  // the stream's shared sequence counter is never advanced concurrently.
  std::lock_guard lock(outgoingMutex_);
  message_vector batch{std::move(message)};
  if (auto handler = getMediaHandler()) handler->outgoingChain(batch, sendCallback());
  bool sent = false;
  // Every message is tried. Calling sendToTransport before `||` ensures that an earlier success
  // does not skip the rest. The result is true if any message went out.
  for (const auto& m : batch) sent = sendToTransport(m) || sent;
  return sent;
}

bool Track::requestKeyframe() {
  auto handler = getMediaHandler();
  return handler && handler->requestKeyframe(sendCallback());
}

bool Track::requestBitrate(unsigned int bitrate) {
  auto handler = getMediaHandler();
  return handler && handler->requestBitrate(bitrate, sendCallback());
}

void Track::incoming(message_ptr message) {
  if (!message || closed_.load()) return;
  message_vector batch{std::move(message)};
  if (auto handler = getMediaHandler()) {
    try {
      // Only exceptions derived from std::exception are caught. The whole batch is dropped and
      // counted.
      handler->incomingChain(batch, sendCallback());
    } catch (const std::exception& error) {
      droppedBatches_.fetch_add(1, std::memory_order_relaxed);
      zorvan::log::Debug(zorvan::log::kNet, std::string("media handler dropped a batch on track ") +
                                                mid_ + ": " + error.what());
      return;
    }
  }
  // closed_ is checked again because close may have run during the chain.
  if (batch.empty() || closed_.load()) return;
  FrameCallback onFrame;
  MessageCallback onMessage;
  {
    std::lock_guard lock(mutex_);
    onFrame = frameCallback_;
    onMessage = messageCallback_;
  }
  for (auto& m : batch) {
    if (!m) continue;
    // A callback that runs out of memory (or throws otherwise) loses this one message;
    // the exception must not climb into the network thread's loop.
    try {
      if (m->frameInfo && m->type == Message::Binary && onFrame) {
        FrameInfo info = *m->frameInfo;
        // The message's bytes are moved into the callback's argument, and the frame information is
        // copied first.
        onFrame(std::move(static_cast<binary&>(*m)), std::move(info));
      } else if (onMessage) {
        onMessage(std::move(m));
      }
    } catch (const std::exception& error) {
      droppedBatches_.fetch_add(1, std::memory_order_relaxed);
      zorvan::log::Debug(zorvan::log::kNet, std::string("a callback dropped a message on track ") +
                                                mid_ + ": " + error.what());
    }
  }
}

void Track::transportOpened() {
  if (closed_.load()) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // The open callback is copied, not moved, so it fires again on every later transportOpened.
    callback = openCallback_;
  }
  if (callback) callback();
}

void Track::transportClosed() {
  close();
}

}  // namespace rtc
