/*
 * Links handlers into a chain, where each handler holds a shared pointer to the next one and a
 * mutex guards that link. The *Chain methods recurse down the links. The media and outgoing chains
 * run this handler before the rest, and the incoming chain runs the rest first, so batches pass
 * through the handlers in opposite orders. The request calls are forwarded down the chain until
 * some handler answers.
 */
#include "rtc/MediaHandler.h"

namespace rtc {

MediaHandler::~MediaHandler() = default;

void MediaHandler::media(const Description::Media&) {}

void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

bool MediaHandler::requestKeyframe(const message_callback& send) {
  auto following = next();
  return following ? following->requestKeyframe(send) : false;
}

bool MediaHandler::requestBitrate(unsigned int bitrate, const message_callback& send) {
  auto following = next();
  return following ? following->requestBitrate(bitrate, send) : false;
}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
  // A null handler leaves the chain unchanged.
  if (!handler) return;
  std::shared_ptr<MediaHandler> tail = last();
  tail->setNext(std::move(handler));
}

void MediaHandler::setNext(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard lock(mNextMutex);
  mNext = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() {
  std::lock_guard lock(mNextMutex);
  return mNext;
}

std::shared_ptr<const MediaHandler> MediaHandler::next() const {
  std::lock_guard lock(mNextMutex);
  return mNext;
}

std::shared_ptr<MediaHandler> MediaHandler::last() {
  // shared_from_this needs this handler to be owned by a shared_ptr, otherwise it throws
  // std::bad_weak_ptr; addToChain depends on this too.
  std::shared_ptr<MediaHandler> current = shared_from_this();
  // A chain that loops back on itself would make every traversal endless; the walk
  // stops after a generous bound instead.
  for (int depth = 0; depth < 1024; ++depth) {
    auto following = current->next();
    if (!following) break;
    current = std::move(following);
  }
  return current;
}

void MediaHandler::mediaChain(const Description::Media& description) {
  media(description);
  if (auto following = next()) following->mediaChain(description);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& send) {
  // The recursion reaches the end of the chain before any incoming hook runs, so with head -> A ->
  // B the hooks run in the order B, A, head.
  if (auto following = next()) following->incomingChain(messages, send);
  incoming(messages, send);
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& send) {
  outgoing(messages, send);
  if (auto following = next()) following->outgoingChain(messages, send);
}

}  // namespace rtc
