#pragma once
// Surface side data of remote application windows streamed as H.264 or H.265.
//
// Each access unit of such a stream carries, in a user-data-unregistered SEI
// message tagged "ZorvanAlpha" 00 00 00 00 01, the window surface's size, frame
// number and transparency (opaque, or a run-length coded alpha plane).
// ExtractSurfaceFrame takes that SEI unit out of the access unit and decodes it;
// DecodeAlphaRle expands the alpha plane to one byte per pixel. All input comes
// from the host; the functions never throw and never log.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvan::protocol::rail {

enum class SurfaceAlpha : std::uint32_t {
  None = 0,       // no alpha information
  Opaque = 1,     // fully opaque
  RunLength = 2,  // alpha plane in `alpha_rle`
};

struct SurfaceFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_number = 0;
  SurfaceAlpha alpha = SurfaceAlpha::None;
  std::vector<std::uint8_t> alpha_rle;  // only for RunLength
  std::vector<std::uint8_t> video;      // the access unit without the tagged SEI unit
};

inline constexpr std::uint8_t kSurfaceFrameTag[16] = {'Z', 'o', 'r', 'v', 'a', 'n', 'A', 'l',
                                                      'p', 'h', 'a', 0,   0,   0,   0,   1};
inline constexpr std::size_t kMaxSurfaceAccessUnitBytes = 8388608;
inline constexpr std::size_t kMaxSurfaceVideoBytes = 33554432;
inline constexpr std::uint64_t kMaxSurfacePixels = 16777216;

// `codec`: 1 H.264, 2 H.265. `frame` is cleared first and filled only on success.
bool ExtractSurfaceFrame(std::uint32_t codec, std::span<const std::uint8_t> access_unit,
                         SurfaceFrame& frame);

// Size, frame number, video size and alpha rules of a surface frame.
bool ValidateSurfaceFrame(const SurfaceFrame& frame);

// Expands a run-length alpha stream into `pixel_count` bytes. Runs: control byte c;
// c & 0x80 repeats the next byte (c & 0x7F) + 1 times, else the next (c & 0x7F) + 1
// bytes are copied. `alpha` is emptied first and filled only on success.
bool DecodeAlphaRle(std::span<const std::uint8_t> rle, std::uint64_t pixel_count,
                    std::vector<std::uint8_t>& alpha);

}  // namespace zorvan::protocol::rail
