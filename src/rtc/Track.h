#pragma once
// A media track: one RTP media section of a peer connection, with its handler chain.
//
// Incoming RTP and RTCP (already decrypted and routed by the transport) run through the
// handler chain; what the chain leaves is delivered on the transport's receiving
// thread: whole frames (messages with frame information) to the frame callback, other
// messages to the message callback. An exception thrown by a handler drops that batch.
// Outgoing messages run through the chain and are then encrypted and sent.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/Description.h"
#include "rtc/FrameInfo.h"
#include "rtc/MediaHandler.h"
#include "rtc/Message.h"

namespace rtc {

namespace impl {
// What a track needs of the transport that carries it.
class TrackTransport {
 public:
  virtual ~TrackTransport() = default;
  // Keys are known and the transport is not closed.
  virtual bool transportOpen() const = 0;
  // Encrypts and sends one RTP packet (binary) or RTCP compound packet (control).
  virtual bool sendMedia(const message_ptr& message) = 0;
};
}  // namespace impl

class Track final : public std::enable_shared_from_this<Track> {
 public:
  using FrameCallback = std::function<void(binary data, FrameInfo info)>;
  using MessageCallback = std::function<void(message_ptr message)>;

  // Made by the media transport; tests may give any transport.
  Track(Description::Media description, std::weak_ptr<impl::TrackTransport> transport);
  ~Track();
  Track(const Track&) = delete;
  Track& operator=(const Track&) = delete;

  std::string mid() const;
  Description::Direction direction() const;
  // A copy of the track's media section.
  Description::Media description() const;
  // Replaces the media section; the mid must stay the same (std::invalid_argument
  // otherwise). The handler chain is told of the change.
  void setDescription(Description::Media description);

  // Not closed and the transport is up.
  bool isOpen() const;
  bool isClosed() const;
  // Closes the track: nothing more is delivered or sent. Calls the closed callback once.
  void close();

  void onOpen(std::function<void()> callback);
  void onClosed(std::function<void()> callback);
  void onFrame(FrameCallback callback);
  void onMessage(MessageCallback callback);
  void resetCallbacks();

  // Installs the head of the handler chain (or none).
  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> getMediaHandler() const;

  // Sends one whole frame through the outgoing chain. Throws std::runtime_error when
  // the track is not open; exceptions of the chain reach the caller.
  void sendFrame(binary data, FrameInfo info);
  // Sends one message (an RTP packet, or RTCP as a control message) through the
  // outgoing chain. Returns false when the track is not open or nothing was sent.
  bool send(message_ptr message);

  // Asks the chain for a key frame or a bit rate; false when no handler answers.
  bool requestKeyframe();
  bool requestBitrate(unsigned int bitrate);

  // Used by the transport: one received message (RTP as binary, RTCP as control).
  void incoming(message_ptr message);
  // Used by the transport when the keys become known or the transport closes.
  void transportOpened();
  void transportClosed();

  // Batches dropped because a handler threw, and messages dropped because the frame or
  // message callback threw (out of memory, say).
  uint64_t droppedBatches() const { return droppedBatches_.load(std::memory_order_relaxed); }

 private:
  bool sendToTransport(const message_ptr& message);
  const message_callback& sendCallback();

  mutable std::mutex mutex_;  // description, handler and callbacks
  Description::Media description_;
  const std::string mid_;
  std::shared_ptr<MediaHandler> handler_;
  std::function<void()> openCallback_;
  std::function<void()> closedCallback_;
  FrameCallback frameCallback_;
  MessageCallback messageCallback_;

  std::mutex outgoingMutex_;  // one outgoing chain run at a time
  const std::weak_ptr<impl::TrackTransport> transport_;
  std::once_flag sendCallbackOnce_;
  message_callback sendCallback_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> droppedBatches_{0};
};

}  // namespace rtc
