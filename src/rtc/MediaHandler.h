#pragma once
// A media handler processes the messages of one track. Handlers form a chain:
//
//   track -> head -> ... -> last -> network        (outgoing)
//   track <- head <- ... <- last <- network        (incoming)
//
// Outgoing, each handler runs its own `outgoing` first and then passes the batch to
// the next one; incoming, each handler first lets the rest of the chain run and then
// runs its own `incoming`, so the last handler of the chain sees input first. A handler
// edits the batch in place: it may remove, replace or add messages. Control messages
// carry RTCP, binary messages RTP packets or whole frames.
//
// The `send` callback sends one message straight to the network (after SRTP
// protection); handlers use it to answer from `incoming` (feedback, retransmissions).
// An exception thrown by a handler drops the batch being processed.
#include <memory>
#include <mutex>

#include "rtc/Description.h"
#include "rtc/Message.h"

namespace rtc {

class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
 public:
  MediaHandler() = default;
  MediaHandler(const MediaHandler&) = delete;
  MediaHandler& operator=(const MediaHandler&) = delete;
  virtual ~MediaHandler();

  // Hooks of one handler. The defaults do nothing.
  // The track's media section, when the handler is installed and when it changes.
  virtual void media(const Description::Media& description);
  virtual void incoming(message_vector& messages, const message_callback& send);
  virtual void outgoing(message_vector& messages, const message_callback& send);
  // Asks the chain for a key frame / a bit rate. The defaults pass the request to the
  // next handler and answer false at the end of the chain.
  virtual bool requestKeyframe(const message_callback& send);
  virtual bool requestBitrate(unsigned int bitrate, const message_callback& send);

  // Appends `handler` (with whatever follows it) at the end of this chain.
  void addToChain(std::shared_ptr<MediaHandler> handler);
  // Replaces what follows this handler.
  void setNext(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> next();
  std::shared_ptr<const MediaHandler> next() const;
  // The last handler of the chain that starts here (this one when it has no next).
  std::shared_ptr<MediaHandler> last();

  // Runs the whole chain starting at this handler, in the order described above.
  void mediaChain(const Description::Media& description);
  void incomingChain(message_vector& messages, const message_callback& send);
  void outgoingChain(message_vector& messages, const message_callback& send);

 private:
  mutable std::mutex mNextMutex;
  std::shared_ptr<MediaHandler> mNext;
};

}  // namespace rtc
