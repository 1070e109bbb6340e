#pragma once
// A WebRTC data channel (RFC 8831) opened with the data-channel establishment protocol
// (RFC 8832). Messages are sent in order of send() calls per channel; the channels of a
// connection share the SCTP association and are served round-robin, one message at a
// time, so a bulk transfer on one channel does not hold back the others.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rtc/Common.h"

namespace rtc {

namespace impl {
class SctpTransport;
}

struct Reliability {
  // The largest values a channel can announce: the open message carries the lifetime in a
  // 32-bit field, the retransmission count is at most 65535 (RFC 8832 section 5.1).
  static constexpr std::chrono::milliseconds kMaxPacketLifeTime{0xFFFFFFFFll};
  static constexpr unsigned int kMaxRetransmits = 65535;

  bool unordered = false;
  // At most one of the two limits; neither means fully reliable.
  std::optional<std::chrono::milliseconds> maxPacketLifeTime;  // 0..kMaxPacketLifeTime
  std::optional<unsigned int> maxRetransmits;                  // 0..kMaxRetransmits
};

struct DataChannelInit {
  Reliability reliability;
  // Pre-negotiated channel: no open message; `id` is required.
  bool negotiated = false;
  std::optional<uint16_t> id;
  std::string protocol;
};

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Starts closing: the stream is reset (RFC 8831 section 6.7) once queued messages are
  // handed over; onClosed follows. Does nothing when closing or closed already.
  void close();

  // Queues one message. Returns true when queued; throws std::runtime_error when the
  // channel is not open and std::invalid_argument when the message is larger than the
  // peer accepts. A string goes as text, bytes as binary.
  bool send(message_variant data);
  bool send(const byte* data, size_t size);

  bool isOpen() const;
  bool isClosed() const;
  std::string label() const { return label_; }
  std::string protocol() const { return protocol_; }
  Reliability reliability() const { return reliability_; }
  // The SCTP stream id, known once the DTLS role is known.
  std::optional<uint16_t> stream() const;
  std::optional<uint16_t> id() const { return stream(); }

  // Bytes queued by send() and not yet taken by the SCTP association.
  size_t bufferedAmount() const;
  void setBufferedAmountLowThreshold(size_t amount);
  // The largest message the peer accepts.
  size_t maxMessageSize() const;

  // Callbacks run on the peer layer's network thread. An open or closed event that
  // happened before its callback was set is delivered (later, on that thread) once it is
  // set; messages received before a message callback is set are kept and delivered then.
  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onError(std::function<void(std::string error)> callback);
  void onMessage(std::function<void(message_variant data)> callback);
  void onMessage(std::function<void(binary data)> binaryCallback,
                 std::function<void(std::string data)> stringCallback);
  // As onMessage, with the message's receive credit, which the application keeps while it
  // handles the message (PeerConnection::setReceiveWindow). The other forms let go of it
  // when their callback returns.
  void onMessageWithCredit(std::function<void(message_variant data, ReceiveCredit credit)> callback);
  void onBufferedAmountLow(std::function<void()> callback);
  // Drops every callback; messages kept for a message callback and those received later
  // are dropped too, until a message callback is set again.
  void resetCallbacks();

  // Statistics: received messages dropped because they were too large or because no
  // callback took them within the pending limit.
  uint64_t droppedMessages() const { return dropped_.load(); }

 private:
  friend class impl::SctpTransport;
  enum class State { Connecting, Open, Closing, Closed };
  struct Outgoing {
    binary data;
    uint32_t ppid;
  };

  DataChannel(std::weak_ptr<impl::SctpTransport> transport, std::string label, std::string protocol,
              Reliability reliability, bool negotiated);

  // Network-thread side, called by the transport.
  void triggerOpen();
  void triggerClosed();
  void triggerError(std::string error);
  void triggerMessage(message_variant message, ReceiveCredit credit);
  void deliverPending();

  const std::weak_ptr<impl::SctpTransport> transport_;
  const std::string label_;
  const std::string protocol_;
  const Reliability reliability_;
  const bool negotiated_;
  bool remoteOrigin_ = false;

  mutable std::mutex mutex_;
  State state_ = State::Connecting;
  std::optional<uint16_t> stream_;
  std::deque<Outgoing> queue_;
  size_t buffered_ = 0;
  size_t lowThreshold_ = 0;
  size_t maxMessageSize_ = 65536;
  bool queuedForFlush_ = false;  // in the transport's round-robin list
  bool resetRequested_ = false;  // our outgoing stream reset was asked for

  // Callbacks and stored events (guarded by mutex_, invoked without it).
  std::function<void()> openCallback_;
  std::function<void()> closedCallback_;
  std::function<void(std::string)> errorCallback_;
  std::function<void(message_variant, ReceiveCredit)> messageCallback_;
  std::function<void()> lowCallback_;
  bool openPending_ = false;
  bool closedPending_ = false;
  bool messagesDetached_ = false;  // resetCallbacks(): drop messages, keep none
  struct Received {
    message_variant message;
    ReceiveCredit credit;
  };
  std::deque<Received> pendingMessages_;
  size_t pendingBytes_ = 0;
  bool deliveryPosted_ = false;
  bool silenced_ = false;  // the connection was closed: no more callbacks

  // Receive reassembly (network thread only).
  binary partial_;
  bool partialOverflow_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace rtc
