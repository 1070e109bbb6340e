#pragma once
// Reading a fuzz target's script: a piece of the input behind a two-byte little-endian
// length (cut to what is left). Any thread.
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvan::fuzz {

// The piece at `pos` (advanced past it); empty, with `pos` at the end, when fewer than two
// bytes are left.
inline std::span<const std::uint8_t> TakeLengthPrefixed(const std::uint8_t* data,
                                                        std::size_t size, std::size_t& pos) {
  if (pos > size || size - pos < 2) {
    pos = size;
    return {};
  }
  std::size_t length = data[pos] | (std::size_t(data[pos + 1]) << 8);
  pos += 2;
  if (length > size - pos) length = size - pos;
  const std::span<const std::uint8_t> out(data + pos, length);
  pos += length;
  return out;
}

}  // namespace zorvan::fuzz
