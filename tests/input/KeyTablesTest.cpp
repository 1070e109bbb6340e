// X keycode and keysym translation, and the byte layout and arithmetic of the input records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "input/InputRecords.h"
#include "platform/X11InputPlatform.h"
#include "platform/X11KeyTables.h"

#include <xcb/xinput.h>

#include <vector>

namespace zorvanesse::input {
namespace {

using platform::Set1FromX11Keycode;
using platform::VirtualKeyFromKeysym;

// One translation case: keycode is the X keycode fed in, and extended is the prefix kind the table
// reports, 0 for none, 1 for most navigation and right-hand keys, 2 only for Pause here.
struct KeycodeCase {
  const char* name;
  std::uint32_t keycode;  // X keycode (evdev + 8)
  std::uint8_t scan;
  std::uint8_t extended;
};

// Keys that share a set-1 code are told apart only by the prefix: Home (110) and keypad 7 (79)
// both give 0x47, with prefix 1 and 0.
TEST(KeyTables, X11KeycodesBecomeSet1CodesWithTheirPrefix) {
  const KeycodeCase cases[] = {
      {"Escape", 9, 0x01, 0},        {"A", 38, 0x1E, 0},           {"Q", 24, 0x10, 0},
      {"V", 55, 0x2F, 0},            {"left Ctrl", 37, 0x1D, 0},   {"right Ctrl", 105, 0x1D, 1},
      {"left Shift", 50, 0x2A, 0},   {"right Shift", 62, 0x36, 0}, {"left Alt", 64, 0x38, 0},
      {"right Alt", 108, 0x38, 1},   {"left Super", 133, 0x5B, 1}, {"right Super", 134, 0x5C, 1},
      {"Menu", 135, 0x5D, 1},        {"Home", 110, 0x47, 1},       {"Up", 111, 0x48, 1},
      {"Page Up", 112, 0x49, 1},     {"Left", 113, 0x4B, 1},       {"Right", 114, 0x4D, 1},
      {"End", 115, 0x4F, 1},         {"Down", 116, 0x50, 1},       {"Page Down", 117, 0x51, 1},
      {"Insert", 118, 0x52, 1},      {"Delete", 119, 0x53, 1},     {"keypad 0/Ins", 90, 0x52, 0},
      {"keypad 7", 79, 0x47, 0},     {"keypad Enter", 104, 0x1C, 1}, {"keypad /", 106, 0x35, 1},
      {"keypad *", 63, 0x37, 0},     {"Print", 107, 0x37, 1},      {"Pause", 127, 0x45, 2},
      {"Num Lock", 77, 0x45, 0},     {"F1", 67, 0x3B, 0},          {"F11", 95, 0x57, 0},
      {"F12", 96, 0x58, 0},          {"102nd", 94, 0x56, 0},
  };
  for (const KeycodeCase& c : cases) {
    const platform::Set1Key key = Set1FromX11Keycode(c.keycode);
    EXPECT_EQ(key.scanCode, c.scan) << c.name;
    EXPECT_EQ(key.extended, c.extended) << c.name;
  }
  // Keycodes with no entry, at either end of the range, give scan code 0.
  EXPECT_EQ(Set1FromX11Keycode(0).scanCode, 0);
  EXPECT_EQ(Set1FromX11Keycode(8).scanCode, 0);
  EXPECT_EQ(Set1FromX11Keycode(255).scanCode, 0);
}

// Lower-case letter keysyms come out as upper-case virtual keys, two keysyms can share one virtual
// key (0xFE03 and 0xFFEA both give 0xA5), and an unknown keysym gives 0.
TEST(KeyTables, KeysymsBecomeVirtualKeysWithSides) {
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {'a', 'A'},      {'Z', 'Z'},      {'7', '7'},      {0xFFE1, 0xA0}, {0xFFE2, 0xA1}, {0xFFE3, 0xA2},
      {0xFFE4, 0xA3},  {0xFFE9, 0xA4},  {0xFFEA, 0xA5},  {0xFE03, 0xA5}, {0xFFEB, 0x5B}, {0xFFEC, 0x5C},
      {0xFF13, 0x13},  {0xFFC8, 0x7A},  {0xFF09, 0x09},  {0xFF63, 0x2D}, {0xFF9E, 0x2D}, {0xFFB0, 0x60},
      {0xFF50, 0x24},  {0xFF56, 0x22},  {0xFFFF, 0x2E},  {0xFF8D, 0x0D}, {0x002F, 0xBF}, {0x1234, 0},
  };
  for (const auto& [keysym, vk] : cases) EXPECT_EQ(VirtualKeyFromKeysym(keysym), vk) << std::hex << keysym;
}

// A raw-motion event as libxcb lays it out: fixed part, mask words, accelerated values,
// raw values (FP32.32 each).
std::vector<std::uint8_t> RawMotion(std::uint16_t maskWords, std::uint32_t mask, std::vector<std::int64_t> raw) {
  // The raw button event struct serves as the fixed part; only the response type, event type and
  // mask length matter to the decoder.
  xcb_input_raw_button_press_event_t head{};
  head.response_type = XCB_GE_GENERIC;
  head.event_type = XCB_INPUT_RAW_MOTION;
  head.valuators_len = maskWords;
  std::vector<std::uint8_t> bytes(sizeof head);
  std::memcpy(bytes.data(), &head, sizeof head);
  // Only the first mask word carries bits; any further words are zero padding that the decoder
  // must still step over.
  for (std::uint16_t w = 0; w < maskWords; ++w) {
    const std::uint32_t word = w == 0 ? mask : 0;
    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&word),
                 reinterpret_cast<const std::uint8_t*>(&word) + 4);
  }
  // The values are written twice, accelerated then raw, with equal numbers, so these tests show
  // the layout is walked but not which copy is read.
  for (int copy = 0; copy < 2; ++copy) {
    for (std::int64_t fixed : raw) {  // integral in the first word, fraction in the second
      // For 10 << 32 the integral word is 10 and the fraction 0; for 1 << 31 the integral is 0 and
      // the fraction 0x80000000.
      const std::int32_t integral = static_cast<std::int32_t>(fixed >> 32);
      const std::uint32_t frac = static_cast<std::uint32_t>(fixed);
      bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&integral),
                   reinterpret_cast<const std::uint8_t*>(&integral) + 4);
      bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&frac),
                   reinterpret_cast<const std::uint8_t*>(&frac) + 4);
    }
  }
  return bytes;
}

TEST(RawPointerEvents, MotionCarriesFractionsAndRejectsShortEvents) {
  using platform::NativeInputEvent;
  using platform::X11InputPlatform;
  // The carries live across calls, so the fraction left by one event adds to the next.
  double carryX = 0, carryY = 0;
  NativeInputEvent out;
  const std::int64_t half = std::int64_t{1} << 31;
  auto event = RawMotion(1, 3, {(std::int64_t{10} << 32), (std::int64_t{-20} << 32)});
  ASSERT_TRUE(X11InputPlatform::DecodeRawEvent(event.data(), event.size(), carryX, carryY, out));
  EXPECT_EQ(out.dx, 10);
  EXPECT_EQ(out.dy, -20);
  // Two half pixels make one.
  event = RawMotion(1, 1, {half});
  EXPECT_FALSE(X11InputPlatform::DecodeRawEvent(event.data(), event.size(), carryX, carryY, out));
  EXPECT_TRUE(X11InputPlatform::DecodeRawEvent(event.data(), event.size(), carryX, carryY, out));
  EXPECT_EQ(out.dx, 1);
  // Only axis 1 present: it is y.
  event = RawMotion(1, 2, {std::int64_t{5} << 32});
  ASSERT_TRUE(X11InputPlatform::DecodeRawEvent(event.data(), event.size(), carryX, carryY, out));
  EXPECT_EQ(out.dx, 0);
  EXPECT_EQ(out.dy, 5);
  // Values or mask words beyond the event's bytes: refused, nothing read past the end.
  event = RawMotion(1, 3, {std::int64_t{1} << 32, std::int64_t{1} << 32});
  // Cuts fall inside the last value, before the second copy, and inside the fixed part; each must
  // be refused.
  for (std::size_t cut : {event.size() - 1, event.size() - 16, std::size_t{40}, std::size_t{20}}) {
    std::vector<std::uint8_t> shortEvent(event.begin(), event.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(X11InputPlatform::DecodeRawEvent(shortEvent.data(), shortEvent.size(), carryX, carryY, out)) << cut;
  }
  // Two hundred claimed mask words overrun a 40-byte buffer, so the mask length alone must cause
  // refusal.
  event = RawMotion(200, 3, {});
  EXPECT_FALSE(X11InputPlatform::DecodeRawEvent(event.data(), 40, carryX, carryY, out));
}

// ScaleAbsolute maps 0..max onto 0..65535: 50 of 100 gives 32767.5, rounded to 32768; values
// outside the range clamp, and NaN gives 0.
TEST(InputRecords, AbsoluteScalingRoundsHalfAwayFromZeroAndClamps) {
  EXPECT_EQ(ScaleAbsolute(100, 100), 65535);
  EXPECT_EQ(ScaleAbsolute(50, 100), 32768);  // 32767.5
  EXPECT_EQ(ScaleAbsolute(-3, 100), 0);
  EXPECT_EQ(ScaleAbsolute(0, 100), 0);
  EXPECT_EQ(ScaleAbsolute(250, 100), 65535);
  EXPECT_EQ(ScaleAbsolute(1, 1919), 34);  // 34.15
  EXPECT_EQ(ScaleAbsolute(std::nan(""), 100), 0);
}

// Wheel values clamp to the signed 16-bit range; values inside it pass unchanged.
TEST(InputRecords, WheelSaturatesToSixteenBits) {
  EXPECT_EQ(SaturateWheel(40000), 32767);
  EXPECT_EQ(SaturateWheel(-40000), -32768);
  EXPECT_EQ(SaturateWheel(-120), -120);
}

// Every multi-byte field is little-endian: the 64-bit first argument sits at bytes 16..23 and the
// last argument at 32..35.
TEST(InputRecords, KeyboardRecordBytes) {
  const KeyboardRecord record = BuildKeyboardRecord(0x0102030405060708, 0x45, 0x13, 0, true, 2, 0xAABBCCDD);
  const std::uint8_t expected[36] = {'V', 'N', 'T', 'R', 1, 0, 0x02, 0x02, 36, 0, 2, 0, 0, 0, 0, 0,
                                     8, 7, 6, 5, 4, 3, 2, 1, 0x45, 0, 0x13, 0, 0, 0, 1, 2,
                                     0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(std::memcmp(record.data(), expected, sizeof expected), 0);
}

TEST(InputRecords, PointerRecordBytes) {
  // Buttons 0xFF and changed 0x21 are kept to their low five bits, becoming 0x1F and 0x01, the
  // same mask the session window applies.
  const AbsolutePointerRecord absolute = BuildAbsolutePointerRecord(1, 7, 65535, 32768, -1, 2, 0xFF, 0x21, 9);
  const std::uint8_t head[12] = {'V', 'N', 'T', 'R', 1, 0, 0x01, 0x02, 44, 0, 2, 0};
  EXPECT_EQ(std::memcmp(absolute.data(), head, sizeof head), 0);
  // From byte 24: 7 as 32 bits, x 65535, y 32768, -1 as 0xFFFF, 2, the masked buttons, then 9 as
  // 32 bits.
  const std::uint8_t body[20] = {7, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x80, 0xFF, 0xFF, 2, 0, 0x1F, 0, 0x01, 0, 9, 0, 0, 0};
  EXPECT_EQ(std::memcmp(absolute.data() + 24, body, sizeof body), 0);

  const RelativePointerRecord relative = BuildRelativePointerRecord(2, 3, 4, -5, 6, 0, 0, 1, 1);
  EXPECT_EQ(relative[6], 0x00);
  EXPECT_EQ(relative[7], 0x02);
  EXPECT_EQ(relative[8], 64);
  EXPECT_EQ(relative[24], 3);  // epoch
  EXPECT_EQ(relative[32], 4);  // motion count
  // dx is read as a whole int64, so the test checks that -5 keeps its sign across all eight bytes.
  std::int64_t dx;
  std::memcpy(&dx, relative.data() + 40, 8);
  EXPECT_EQ(dx, -5);
  EXPECT_EQ(relative[60], 1);
  EXPECT_EQ(relative[62], 1);
}

}  // namespace
}  // namespace zorvanesse::input
