/*
 * Builds messages in a shared_ptr and sets the stream and frame information, which the Message
 * constructors leave at their defaults. The last overload takes the type, the stream and the same
 * FrameInfo pointer from another message.
 */
#include "rtc/Message.h"

#include <cstring>

namespace rtc {

message_ptr make_message(size_t size, Message::Type type, unsigned int stream,
                         std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(size, type);
  message->stream = stream;
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(binary&& data, Message::Type type, unsigned int stream,
                         std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(std::move(data), type);
  message->stream = stream;
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(const void* data, size_t size, Message::Type type, unsigned int stream,
                         std::shared_ptr<FrameInfo> frameInfo) {
  auto message = std::make_shared<Message>(size, type);
  // The copy is skipped for size 0, so a null data pointer with size 0 yields an empty message.
  if (size > 0) std::memcpy(message->data(), data, size);
  message->stream = stream;
  message->frameInfo = std::move(frameInfo);
  return message;
}

message_ptr make_message(size_t size, const message_ptr& original) {
  // Without an original, the result is a plain Binary message on stream 0 with no frame
  // information.
  if (!original) return make_message(size);
  return make_message(size, original->type, original->stream, original->frameInfo);
}

}  // namespace rtc
