#pragma once
// The unit that flows through tracks and media-handler chains: a byte buffer with a
// type and, for media frames, the frame's information.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtc/Common.h"
#include "rtc/FrameInfo.h"

namespace rtc {

struct Message : binary {
  enum Type : uint8_t {
    Binary,   // media payload (RTP packets, frames) or binary channel data
    String,   // text channel data
    Control,  // RTCP on media tracks, protocol control elsewhere
    Reset,    // a stream reset marker
  };

  explicit Message(size_t size, Type t = Binary) : binary(size), type(t) {}
  explicit Message(binary&& data, Type t = Binary) : binary(std::move(data)), type(t) {}
  template <typename Iterator>
  Message(Iterator first, Iterator last, Type t = Binary) : binary(first, last), type(t) {}

  Type type = Binary;
  // Stream identifier (data-channel stream); unused on media tracks.
  unsigned int stream = 0;
  // Frame information of a whole media frame; null for single packets.
  std::shared_ptr<FrameInfo> frameInfo;
};

using message_ptr = std::shared_ptr<Message>;
using message_vector = std::vector<message_ptr>;
// The send callback given to handlers: sends one message on towards the network
// (from incoming code, e.g. RTCP feedback) and never re-enters the outgoing chain.
using message_callback = std::function<void(message_ptr)>;

// A zero-filled message of `size` bytes.
message_ptr make_message(size_t size, Message::Type type = Message::Binary, unsigned int stream = 0,
                         std::shared_ptr<FrameInfo> frameInfo = nullptr);
// A message that takes over `data`.
message_ptr make_message(binary&& data, Message::Type type = Message::Binary,
                         unsigned int stream = 0, std::shared_ptr<FrameInfo> frameInfo = nullptr);
// A message copied from a byte range.
message_ptr make_message(const void* data, size_t size, Message::Type type = Message::Binary,
                         unsigned int stream = 0, std::shared_ptr<FrameInfo> frameInfo = nullptr);
// A zero-filled message of `size` bytes that takes type, stream and frame information
// from `original`.
message_ptr make_message(size_t size, const message_ptr& original);

template <typename Iterator>
message_ptr make_message(Iterator first, Iterator last, Message::Type type = Message::Binary,
                         unsigned int stream = 0, std::shared_ptr<FrameInfo> frameInfo = nullptr) {
  auto message = std::make_shared<Message>(first, last, type);
  message->stream = stream;
  message->frameInfo = std::move(frameInfo);
  return message;
}

}  // namespace rtc
