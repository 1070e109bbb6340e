#pragma once
// Basic types shared by the peer layer's public headers.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
// A data-channel message: bytes (binary) or a string (text).
using message_variant = std::variant<binary, std::string>;

}  // namespace rtc
