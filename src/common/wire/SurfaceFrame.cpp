/*
 * Takes the surface frame out of an H.264 or H.265 Annex B access unit. Extract walks the NAL
 * units from start code to start code and unescapes each SEI unit. ScanSeiUnit then looks for a
 * user-data-unregistered message that begins with kSurfaceFrameTag and parses the protobuf after
 * the tag. An SEI unit holding that message is left out of the video whole, and every other unit
 * is copied into the frame's video bytes. ValidateSurfaceFrame checks the result before it
 * replaces the caller's frame. WalkRuns checks the alpha run-length stream and DecodeAlphaRle
 * expands it.
 */
#include "common/wire/SurfaceFrame.h"

#include <cstring>
#include <utility>

#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvan::protocol::rail {
namespace {

constexpr std::uint32_t kCodecH264 = 1;
constexpr std::uint32_t kCodecH265 = 2;
constexpr std::uint8_t kSeiNalH264 = 6;
constexpr std::uint8_t kSeiNalH265 = 39;
constexpr std::uint64_t kUserDataUnregistered = 5;

// Length of the start code at `pos` (3 or 4), or 0 when there is none.
std::size_t StartCodeAt(std::span<const std::uint8_t> au, std::size_t pos) {
  // Callers pass pos below au.size(), so left is at least 1.
  const std::size_t left = au.size() - pos;
  const std::uint8_t* p = au.data() + pos;
  // 00 00 00 01 fails the 3-byte test because p[2] is 0, and falls through to the 4-byte one.
  if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
  if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
  return 0;
}

// Where the next 3- or 4-byte start code at or after `from` begins, or the end.
std::size_t NextStartCode(std::span<const std::uint8_t> au, std::size_t from) {
  const std::uint8_t* d = au.data();
  const std::size_t n = au.size();
  std::size_t i = from;
  while (i + 2 < n) {
    const std::uint8_t third = d[i + 2];
    if (third > 1) {
      i += 3;  // no 00 00 01 can start at i, i + 1 or i + 2
    } else if (third == 1) {
      // A zero just before 00 00 01 makes it a 4-byte start code, so its position is one earlier;
      // the i > from guard keeps a zero NAL header byte from being taken as part of it.
      if (d[i] == 0 && d[i + 1] == 0) return (i > from && d[i - 1] == 0) ? i - 1 : i;
      // Starting at i + 1 or i + 2 would need byte i + 2 to be 0, so skipping three misses no
      // start code.
      i += 3;
    } else {
      // A zero third byte may begin a start code further on, so the search advances by one only.
      ++i;
    }
  }
  // With no further start code, the unit runs to the end of the access unit.
  return n;
}

// Copies an SEI payload without its emulation-prevention bytes.
void Unescape(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // The output is never longer than the input, so it is sized up front and trimmed at the end.
  out.resize(in.size());
  std::size_t k = 0;
  int zeros = 0;
  for (const std::uint8_t b : in) {
    // For 00 00 03 the 03 is dropped and the zero count restarts, so 00 00 03 00 00 03 yields four
    // zeros.
    if (zeros == 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out[k++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  out.resize(k);
}

// Reads one SEI varying-length value (a run of FF bytes and a final byte).
bool ReadSeiValue(const std::vector<std::uint8_t>& rbsp, std::size_t& i, std::uint64_t& value) {
  value = 0;
  // Each FF adds 255, and the first other byte ends the value: FF FF 10 gives 255 + 255 + 16 =
  // 526.
  while (i < rbsp.size() && rbsp[i] == 0xFF) {
    value += 255;
    ++i;
  }
  if (i >= rbsp.size()) return false;
  value += rbsp[i++];
  return true;
}

bool ParseSurfaceMessage(const std::uint8_t* data, std::size_t size, SurfaceFrame& frame) {
  zorvanesse::protocol::rail::v1::SurfaceFrame message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) return false;
  // A message with anything in its reserved field is refused.
  if (!message.reserved().empty()) return false;
  frame.width = message.width();
  frame.height = message.height();
  frame.frame_number = message.frame_number();
  switch (message.alpha_case()) {
    case zorvanesse::protocol::rail::v1::SurfaceFrame::kOpaque:
      // The opaque case must carry true; false is refused rather than read as no alpha.
      if (!message.opaque()) return false;
      frame.alpha = SurfaceAlpha::Opaque;
      break;
    case zorvanesse::protocol::rail::v1::SurfaceFrame::kAlphaRle: {
      const std::string& rle = message.alpha_rle();
      frame.alpha = SurfaceAlpha::RunLength;
      frame.alpha_rle.assign(rle.begin(), rle.end());
      break;
    }
    default:
      frame.alpha = SurfaceAlpha::None;
      break;
  }
  return true;
}

enum class SeiScan { Kept, Tagged, Invalid };

// Walks the SEI messages of one unit. Tagged: the unit held the surface frame,
// which is now in `frame`.
SeiScan ScanSeiUnit(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& rbsp,
                    bool& found, SurfaceFrame& frame) {
  Unescape(payload, rbsp);
  bool tagged = false;
  std::size_t i = 0;
  while (i < rbsp.size()) {
    if (rbsp[i] == 0x80) break;  // trailing bits
    std::uint64_t type = 0, size = 0;
    // A type or size cut off by the end of the data ends the walk without failing the unit.
    if (!ReadSeiValue(rbsp, i, type) || !ReadSeiValue(rbsp, i, size)) break;
    // After a successful read i is at most rbsp.size(), so the subtraction cannot wrap; a size
    // past the data fails the unit.
    if (size > rbsp.size() - i) return SeiScan::Invalid;
    const std::uint8_t* body = rbsp.data() + i;
    if (type == kUserDataUnregistered && size >= sizeof(kSurfaceFrameTag) &&
        std::memcmp(body, kSurfaceFrameTag, sizeof(kSurfaceFrameTag)) == 0) {
      // A second tagged message, in this unit or an earlier one, fails the whole access unit.
      if (found) return SeiScan::Invalid;
      found = true;
      tagged = true;
      if (!ParseSurfaceMessage(body + sizeof(kSurfaceFrameTag), size - sizeof(kSurfaceFrameTag),
                               frame)) {
        return SeiScan::Invalid;
      }
    }
    i += size;
  }
  return tagged ? SeiScan::Tagged : SeiScan::Kept;
}

// Walks the runs without writing; true when they cover exactly `pixel_count`.
bool WalkRuns(std::span<const std::uint8_t> rle, std::uint64_t pixel_count) {
  std::size_t pos = 0;
  std::uint64_t covered = 0;
  while (pos < rle.size()) {
    const std::uint8_t c = rle[pos];
    // Bit 7 set means one value repeated (2 bytes), clear means run literal bytes follow (run + 1
    // bytes); 0x83 00 is four zero pixels, 01 a b two literal pixels.
    const std::uint32_t run = (c & 0x7Fu) + 1;
    const std::size_t bytes = (c & 0x80) ? 2 : run + 1;
    // covered never exceeds pixel_count, so the subtraction cannot wrap; a run that passes the end
    // of the stream or the pixel count fails.
    if (bytes > rle.size() - pos || run > pixel_count - covered) return false;
    pos += bytes;
    covered += run;
  }
  return covered == pixel_count;
}

bool Extract(std::uint32_t codec, std::span<const std::uint8_t> au, SurfaceFrame& out) {
  if (codec != kCodecH264 && codec != kCodecH265) return false;
  if (au.empty() || au.size() > kMaxSurfaceAccessUnitBytes) return false;
  // The NAL header is one byte in H.264 and two in H.265.
  const std::size_t header_bytes = codec == kCodecH264 ? 1 : 2;

  SurfaceFrame result;
  // The video never grows past the access unit, so one reservation covers every insert.
  result.video.reserve(au.size());
  std::vector<std::uint8_t> rbsp;
  bool found = false;
  std::size_t pos = 0;
  while (pos < au.size()) {
    const std::size_t start_code = StartCodeAt(au, pos);
    // Each unit ends where the next start code begins, so only bytes before the first start code
    // can fail here.
    if (start_code == 0) return false;
    const std::size_t header = pos + start_code;
    if (au.size() - header < header_bytes) return false;
    const std::size_t body = header + header_bytes;
    const std::size_t end = NextStartCode(au, body);
    // H.264 keeps the unit type in the low five bits of the header byte, H.265 in bits 1 to 6 of
    // its first byte.
    const std::uint8_t type =
        codec == kCodecH264 ? (au[header] & 0x1F) : ((au[header] >> 1) & 0x3F);
    bool keep = true;
    if (type == (codec == kCodecH264 ? kSeiNalH264 : kSeiNalH265)) {
      const SeiScan scan = ScanSeiUnit(au.subspan(body, end - body), rbsp, found, result);
      if (scan == SeiScan::Invalid) return false;
      keep = scan == SeiScan::Kept;
    }
    // Kept units are copied from their own start code up to the next one.
    if (keep) result.video.insert(result.video.end(), au.begin() + pos, au.begin() + end);
    pos = end;
  }
  if (!found || !ValidateSurfaceFrame(result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace

bool ValidateSurfaceFrame(const SurfaceFrame& frame) {
  const std::uint64_t pixels = std::uint64_t{frame.width} * frame.height;
  // The product is formed in 64 bits.
  if (frame.width == 0 || frame.height == 0 || pixels > kMaxSurfacePixels ||
      frame.frame_number == 0) {
    return false;
  }
  if (frame.video.empty() || frame.video.size() > kMaxSurfaceVideoBytes) return false;
  switch (frame.alpha) {
    case SurfaceAlpha::None:
    case SurfaceAlpha::Opaque:
      return frame.alpha_rle.empty();
    case SurfaceAlpha::RunLength:
      // A valid stream spends at most two bytes per pixel, so longer ones fail before the walk.
      return !frame.alpha_rle.empty() && frame.alpha_rle.size() <= 2 * pixels &&
             WalkRuns(frame.alpha_rle, pixels);
  }
  return false;
}

bool ExtractSurfaceFrame(std::uint32_t codec, std::span<const std::uint8_t> access_unit,
                         SurfaceFrame& frame) {
  // frame is reset first, so it is empty after any failure, including an exception.
  frame = SurfaceFrame{};
  try {
    return Extract(codec, access_unit, frame);
  } catch (...) {  // out of memory: refuse the unit
    return false;
  }
}

bool DecodeAlphaRle(std::span<const std::uint8_t> rle, std::uint64_t pixel_count,
                    std::vector<std::uint8_t>& alpha) {
  alpha.clear();
  if (pixel_count == 0 || pixel_count > kMaxSurfacePixels) return false;
  // The same two-bytes-per-pixel bound as ValidateSurfaceFrame.
  if (rle.empty() || rle.size() > 2 * pixel_count) return false;
  // Walking first means a bad stream allocates nothing; the fill below then
  // needs no checks.
  if (!WalkRuns(rle, pixel_count)) return false;
  try {
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(pixel_count));
    std::uint8_t* o = plane.data();
    std::size_t pos = 0;
    while (pos < rle.size()) {
      const std::uint8_t c = rle[pos];
      const std::size_t run = (c & 0x7Fu) + 1;
      if (c & 0x80) {
        // A repeat run fills run pixels from its single value byte.
        std::memset(o, rle[pos + 1], run);
        pos += 2;
      } else {
        std::memcpy(o, rle.data() + pos + 1, run);
        pos += run + 1;
      }
      o += run;
    }
    alpha = std::move(plane);
    return true;
  } catch (...) {  // out of memory
    return false;
  }
}

}  // namespace zorvan::protocol::rail
