/*
 * Implements the application side of a data channel: send() turns a message into bytes plus a
 * payload protocol identifier, queues it under mutex_, and asks the SCTP transport to serve the
 * channel once per batch; the transport drains the queue. Network-thread triggers either call the
 * current callback directly or store the event when no callback is set, a delivery is already
 * posted, or messages are already kept. Setting a callback posts deliverPending() to the network
 * thread, which replays open, then kept messages, then closed, in that order. Callbacks are copied
 * under the lock and called without it, and silenced_ stops every callback.
 */
#include "rtc/DataChannel.h"

#include <stdexcept>

#include "rtc/impl/NetworkThread.h"
#include "rtc/impl/SctpTransport.h"

namespace rtc {
namespace {
// Received messages kept while no message callback is set.
constexpr size_t kPendingMessageLimit = 4096;
// With kPendingMessageLimit, whichever limit is reached first makes triggerMessage drop further
// messages and count them in dropped_.
constexpr size_t kPendingByteLimit = 4 * 1024 * 1024;
// RFC 8831 payload protocol identifiers: 51 and 53 for non-empty text and binary, 56 and 57 for
// zero-length ones, so the receiver can tell an empty string from empty bytes.
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;
}  // namespace

// Only the transport (a friend) builds channels. Holding it weakly lets a channel outlive its
// connection; close() and send() check that with lock().
DataChannel::DataChannel(std::weak_ptr<impl::SctpTransport> transport, std::string label,
                         std::string protocol, Reliability reliability, bool negotiated)
    : transport_(std::move(transport)),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(reliability),
      negotiated_(negotiated) {}

DataChannel::~DataChannel() = default;

// The state moves to Closing under the lock first, so a second or concurrent close() returns
// early. The lock is released before the transport is called, so that call can reach methods that
// lock mutex_ without deadlocking on the non-recursive mutex.
void DataChannel::close() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Closing || state_ == State::Closed) return;
    state_ = State::Closing;
  }
  if (auto transport = transport_.lock()) {
    transport->channelClose(shared_from_this());
  } else {
    std::lock_guard lock(mutex_);
    state_ = State::Closed;  // the connection is gone: nothing to reset, nobody to tell
  }
}

// Text is copied byte for byte and binary is moved. The conversion runs before the state and size
// checks, so a refused message has already been copied.
bool DataChannel::send(message_variant data) {
  uint32_t ppid;
  binary bytes;
  if (auto* text = std::get_if<std::string>(&data)) {
    ppid = text->empty() ? kPpidStringEmpty : kPpidString;
    auto* begin = reinterpret_cast<const byte*>(text->data());
    bytes.assign(begin, begin + text->size());
  } else {
    bytes = std::move(std::get<binary>(data));
    ppid = bytes.empty() ? kPpidBinaryEmpty : kPpidBinary;
  }
  size_t size = bytes.size();
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) throw std::runtime_error("DataChannel is not open");
    // With the default maxMessageSize_ of 65536, a 65536-byte message passes and a 65537-byte one
    // throws. Empty messages always pass this check.
    if (size > maxMessageSize_) throw std::invalid_argument("Message size exceeds limit");
    queue_.push_back(Outgoing{std::move(bytes), ppid});
    buffered_ += size;
    // Only the first send since the transport last took the channel posts channelReady; later
    // sends only append. Example: three sends in a row give one post, three queued entries, and
    // buffered_ grows by the sum of their sizes.
    if (!queuedForFlush_) {
      queuedForFlush_ = true;
      post = true;
    }
  }
  if (post) {
    // When the transport is gone, the message stays queued and true is still returned.
    if (auto transport = transport_.lock()) transport->channelReady(shared_from_this());
  }
  return true;
}

// Always sent as binary, even when the bytes hold text.
bool DataChannel::send(const byte* data, size_t size) {
  return send(message_variant(binary(data, data + size)));
}

bool DataChannel::isOpen() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Open;
}

bool DataChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Closed;
}

std::optional<uint16_t> DataChannel::stream() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

size_t DataChannel::bufferedAmount() const {
  std::lock_guard lock(mutex_);
  return buffered_;
}

void DataChannel::setBufferedAmountLowThreshold(size_t amount) {
  std::lock_guard lock(mutex_);
  lowThreshold_ = amount;
}

size_t DataChannel::maxMessageSize() const {
  std::lock_guard lock(mutex_);
  return maxMessageSize_;
}

// A delivery is posted only when an open event is stored, the new callback is non-null, and no
// delivery is already posted. deliveryPosted_ keeps at most one deliverPending task in flight, and
// the weak pointer skips the task if the channel is destroyed first.
void DataChannel::onOpen(std::function<void()> callback) {
  bool post;
  {
    std::lock_guard lock(mutex_);
    openCallback_ = std::move(callback);
    post = openPending_ && openCallback_ && !deliveryPosted_;
    if (post) deliveryPosted_ = true;
  }
  if (post) {
    impl::NetworkThread::Instance().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverPending();
    });
  }
}

// Same scheme as onOpen for a stored closed event.
void DataChannel::onClosed(std::function<void()> callback) {
  bool post;
  {
    std::lock_guard lock(mutex_);
    closedCallback_ = std::move(callback);
    post = closedPending_ && closedCallback_ && !deliveryPosted_;
    if (post) deliveryPosted_ = true;
  }
  if (post) {
    impl::NetworkThread::Instance().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverPending();
    });
  }
}

// Errors are never stored: one raised before a callback is set is lost.
void DataChannel::onError(std::function<void(std::string)> callback) {
  std::lock_guard lock(mutex_);
  errorCallback_ = std::move(callback);
}

void DataChannel::onMessage(std::function<void(message_variant)> callback) {
  // A null callback is forwarded as null. Wrapping it would give a non-null function that
  // onMessageWithCredit would take as a real receiver.
  if (!callback) {
    onMessageWithCredit(nullptr);
    return;
  }
  // The credit parameter is destroyed when the wrapper returns, so the receive window slot frees
  // then.
  onMessageWithCredit([callback = std::move(callback)](message_variant message, ReceiveCredit) {
    callback(std::move(message));
  });
}

void DataChannel::onMessageWithCredit(
    std::function<void(message_variant, ReceiveCredit)> callback) {
  bool post;
  {
    std::lock_guard lock(mutex_);
    messageCallback_ = std::move(callback);
    // Setting a callback ends the dropping state left by resetCallbacks(). A null callback leaves
    // that state as it is.
    if (messageCallback_) messagesDetached_ = false;
    post = !pendingMessages_.empty() && messageCallback_ && !deliveryPosted_;
    if (post) deliveryPosted_ = true;
  }
  if (post) {
    impl::NetworkThread::Instance().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliverPending();
    });
  }
}

// A message whose matching callback is null is consumed and discarded; it is not counted in
// dropped_.
void DataChannel::onMessage(std::function<void(binary)> binaryCallback,
                            std::function<void(std::string)> stringCallback) {
  onMessage([binaryCallback = std::move(binaryCallback),
             stringCallback = std::move(stringCallback)](message_variant message) {
    if (auto* bytes = std::get_if<binary>(&message)) {
      if (binaryCallback) binaryCallback(std::move(*bytes));
    } else if (stringCallback) {
      stringCallback(std::move(std::get<std::string>(message)));
    }
  });
}

// lowCallback_ is only stored here; nothing in this file calls it.
void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  lowCallback_ = std::move(callback);
}

void DataChannel::resetCallbacks() {
  // `dropped` is declared before the lock_guard, so it is destroyed after the lock is released.
  // The credits' release therefore runs without mutex_ held. openPending_ and closedPending_ are
  // left set, so a stored open or closed event is still delivered if callbacks are set again.
  std::deque<Received> dropped;  // their credits return outside the lock
  std::lock_guard lock(mutex_);
  openCallback_ = nullptr;
  closedCallback_ = nullptr;
  errorCallback_ = nullptr;
  messageCallback_ = nullptr;
  lowCallback_ = nullptr;
  messagesDetached_ = true;
  dropped.swap(pendingMessages_);
  pendingBytes_ = 0;
}

void DataChannel::triggerOpen() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    if (silenced_) return;
    // The event is stored when a posted delivery or kept messages exist, so an event from this
    // call cannot overtake events that are already queued.
    if (!openCallback_ || deliveryPosted_ || !pendingMessages_.empty()) {
      openPending_ = true;
      return;
    }
    callback = openCallback_;
  }
  callback();
}

void DataChannel::triggerClosed() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    // The state and the outgoing queue are reset even when silenced, so send() throws afterwards
    // and bufferedAmount() reads 0.
    state_ = State::Closed;
    queue_.clear();
    buffered_ = 0;
    if (silenced_) return;
    if (!closedCallback_ || deliveryPosted_ || !pendingMessages_.empty()) {
      closedPending_ = true;
      return;
    }
    callback = closedCallback_;
  }
  callback();
}

void DataChannel::triggerError(std::string error) {
  std::function<void(std::string)> callback;
  {
    std::lock_guard lock(mutex_);
    if (silenced_) return;
    callback = errorCallback_;
  }
  if (callback) callback(std::move(error));
}

void DataChannel::triggerMessage(message_variant message, ReceiveCredit credit) {
  std::function<void(message_variant, ReceiveCredit)> callback;
  {
    std::lock_guard lock(mutex_);
    if (silenced_) return;
    // The same ordering rule as triggerOpen applies. Example: with pendingBytes_ at 4 MiB minus
    // 10, a 20-byte message exceeds kPendingByteLimit, is counted in dropped_, and its credit is
    // released on return. While detached, every message that would be kept is dropped.
    if (!messageCallback_ || deliveryPosted_ || !pendingMessages_.empty()) {
      // Byte count for binary, character count for string.
      size_t size = std::visit([](const auto& m) { return m.size(); }, message);
      if (messagesDetached_ || pendingMessages_.size() >= kPendingMessageLimit ||
          pendingBytes_ + size > kPendingByteLimit) {
        ++dropped_;
        return;
      }
      pendingBytes_ += size;
      pendingMessages_.push_back(Received{std::move(message), std::move(credit)});
      return;
    }
    callback = messageCallback_;
  }
  callback(std::move(message), std::move(credit));
}

void DataChannel::deliverPending() {
  // Events in their order: open, then kept messages, then closed.
  std::unique_lock lock(mutex_);
  // Cleared first, so triggers arriving while the lock is released below append to
  // pendingMessages_ and are picked up by this same loop.
  deliveryPosted_ = false;
  if (silenced_) return;
  // Without a callback the open event stays stored for the next onOpen().
  if (openPending_ && openCallback_) {
    openPending_ = false;
    auto callback = openCallback_;
    lock.unlock();
    callback();
    lock.lock();
  }
  // Rechecked after each relock, because a callback may reset callbacks, or the channel may be
  // silenced, while the lock is released.
  while (!pendingMessages_.empty() && messageCallback_ && !silenced_) {
    Received received = std::move(pendingMessages_.front());
    pendingMessages_.pop_front();
    pendingBytes_ -= std::visit([](const auto& m) { return m.size(); }, received.message);
    auto callback = messageCallback_;
    lock.unlock();
    callback(std::move(received.message), std::move(received.credit));
    lock.lock();
  }
  // Closed is delivered only after every kept message; while a message callback is missing, it
  // waits with them.
  if (closedPending_ && pendingMessages_.empty() && closedCallback_ && !silenced_) {
    closedPending_ = false;
    auto callback = closedCallback_;
    lock.unlock();
    callback();
  }
}

}  // namespace rtc
