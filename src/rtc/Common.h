#pragma once
// Basic types shared by the peer layer's public headers.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
// A data-channel message: bytes (binary) or a string (text).
using message_variant = std::variant<binary, std::string>;
// A received message's place in its connection's receive window
// (PeerConnection::setReceiveWindow): taken while any copy is held, free once the last
// copy is dropped, on any thread. Empty when the connection has no window.
using ReceiveCredit = std::shared_ptr<const void>;

}  // namespace rtc
