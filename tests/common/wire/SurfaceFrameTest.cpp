/*
 * Tests that pull a tagged surface description out of an SEI message inside an H.264 or H.265
 * access unit. The helpers build these units byte by byte: FF-run coded type and size, a 16-byte
 * tag before the serialized SurfaceFrame, emulation-prevention escaping, trailing bits and start
 * codes. ExtractSurfaceFrame must find exactly one tagged message, parse what follows the tag, and
 * return the other NAL units unchanged as video. ValidateSurfaceFrame and DecodeAlphaRle are
 * tested on their own with in-memory frames and run-length streams.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/wire/SurfaceFrame.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace {

using zorvan::protocol::rail::DecodeAlphaRle;
using zorvan::protocol::rail::ExtractSurfaceFrame;
using zorvan::protocol::rail::kSurfaceFrameTag;
using zorvan::protocol::rail::SurfaceAlpha;
using zorvan::protocol::rail::SurfaceFrame;
using zorvan::protocol::rail::ValidateSurfaceFrame;
using Bytes = std::vector<std::uint8_t>;
using WireSurface = zorvanesse::protocol::rail::v1::SurfaceFrame;

std::span<const std::uint8_t> Span(const Bytes& b) {
  return {b.data(), b.size()};
}
// Joins the parts in order, which is how the access units below are built from NAL units.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Inserts emulation-prevention bytes the way an encoder does.
Bytes Escape(const Bytes& raw) {
  // Whenever two zero bytes would be followed by a byte from 0 to 3, an 03 goes in first and the
  // zero count restarts. For example 00 00 00 00 01 becomes 00 00 03 00 00 03 01.
  Bytes out;
  int zeros = 0;
  for (std::uint8_t b : raw) {
    if (zeros == 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    // The zero count is kept only over bytes that were written, so the inserted 03 breaks a run of
    // zeros just as a non-zero input byte would.
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// One SEI message: type and size in the FF-run coding, then the payload.
Bytes SeiMessage(std::uint32_t type, const Bytes& payload) {
  Bytes out;
  // Each full 255 becomes an FF byte and the remainder becomes the last byte. Type 300 is written
  // as FF then 45, and a size of 255 as FF 00.
  for (; type >= 255; type -= 255) out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(type));
  std::size_t size = payload.size();
  for (; size >= 255; size -= 255) out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Tagged(const Bytes& message) {
  // Building from a pointer range needs kSurfaceFrameTag to hold at least 16 bytes. The tag always
  // comes before the message, inside a payload of type 5.
  Bytes out(kSurfaceFrameTag, kSurfaceFrameTag + 16);
  out.insert(out.end(), message.begin(), message.end());
  return SeiMessage(5, out);
}

Bytes Serialize(const WireSurface& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

WireSurface Surface(std::uint32_t w, std::uint32_t h, std::uint64_t frame) {
  WireSurface m;
  m.set_width(w);
  m.set_height(h);
  m.set_frame_number(frame);
  return m;
}

Bytes Opaque2x2() {
  WireSurface m = Surface(2, 2, 7);
  m.set_opaque(true);
  return Serialize(m);
}

// id is the codec argument given to ExtractSurfaceFrame. The slices already contain 00 00 03, so
// the exact comparisons of the video output show that video units are passed through without being
// unescaped.
struct Codec {
  std::uint32_t id;
  Bytes sps, pps, slice;
  // Id 1 gets a one-byte NAL header and any other id a two-byte one.
  Bytes SeiHeader() const { return id == 1 ? Bytes{0x06} : Bytes{39 << 1, 0x01}; }
};
const Codec kH264{1,
                  {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F},
                  {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80},
                  {0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0x20}};
const Codec kH265{2,
                  {0, 0, 0, 1, 0x42, 0x01, 0x01, 0x60},
                  {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72},
                  {0, 0, 1, 0x26, 0x01, 0xAF, 0x00, 0x00, 0x03, 0x02}};

// An SEI NAL unit with a 3-byte start code, escaped messages and trailing bits.
Bytes SeiUnit(const Codec& c, const Bytes& messages) {
  Bytes raw = messages;
  // The trailing 80 is added before escaping, so only the message bytes and the trailing byte get
  // escaped. The start code and NAL header do not.
  raw.push_back(0x80);
  return Cat({{0, 0, 1}, c.SeiHeader(), Escape(raw)});
}

TEST(SurfaceFrame, TaggedUnitBetweenParameterSetsAndSlice) {
  for (const Codec* c : {&kH264, &kH265}) {
    const Bytes sei = SeiUnit(*c, Tagged(Opaque2x2()));
    const Bytes au = Cat({c->sps, c->pps, sei, c->slice});
    SurfaceFrame f;
    ASSERT_TRUE(ExtractSurfaceFrame(c->id, Span(au), f)) << c->id;
    EXPECT_EQ(f.width, 2u);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(f.frame_number, 7u);
    EXPECT_EQ(f.alpha, SurfaceAlpha::Opaque);
    EXPECT_TRUE(f.alpha_rle.empty());
    // The video keeps the parameter sets and the slice byte for byte, start codes included, and
    // only the SEI unit is taken out.
    EXPECT_EQ(f.video, Cat({c->sps, c->pps, c->slice})) << c->id;
  }
}

TEST(SurfaceFrame, TagIsReadAfterRemovingEmulationPrevention) {
  // The tag ends in 00 00 00 00 01, so its escaped form holds 00 00 03 00 00 03 01.
  const Bytes sei = SeiUnit(kH264, Tagged(Opaque2x2()));
  const Bytes escaped_tag_end = {0, 0, 3, 0, 0, 3, 1};
  ASSERT_NE(std::search(sei.begin(), sei.end(), escaped_tag_end.begin(), escaped_tag_end.end()),
            sei.end());
  SurfaceFrame f;
  EXPECT_TRUE(ExtractSurfaceFrame(1, Span(Cat({sei, kH264.slice})), f));

  // Without escaping, the tag's 00 00 01 is a start code that cuts the unit short.
  Bytes raw = Tagged(Opaque2x2());
  raw.push_back(0x80);
  const Bytes unescaped = Cat({{0, 0, 1, 0x06}, raw, kH264.slice});
  // Here the SEI unit stops at the tag's own 00 00 01, so the tag is cut short and extraction
  // fails.
  EXPECT_FALSE(ExtractSurfaceFrame(1, Span(unescaped), f));
}

TEST(SurfaceFrame, AlphaForms) {
  WireSurface none = Surface(2, 2, 3);
  WireSurface rle = Surface(2, 2, 3);
  rle.set_alpha_rle(std::string("\x02\x00\x00\x00\x80\x01", 6));  // 00 00 00 gets escaped
  WireSurface opaque_false = Surface(2, 2, 3);
  opaque_false.set_opaque(false);
  WireSurface bad_rle = Surface(2, 2, 3);
  // 0x82 repeats FF three times, but the 2x2 surface needs four values.
  bad_rle.set_alpha_rle(std::string("\x82\xFF", 2));  // one pixel short
  WireSurface reserved = Surface(2, 2, 3);
  reserved.set_reserved("x");
  WireSurface zero_frame = Surface(2, 2, 0);
  WireSurface zero_width = Surface(0, 2, 1);
  struct Case {
    const char* name;
    Bytes message;
    bool ok;
    SurfaceAlpha alpha;
  };
  const Case cases[] = {
      {"neither opaque nor alpha", Serialize(none), true, SurfaceAlpha::None},
      {"run-length alpha", Serialize(rle), true, SurfaceAlpha::RunLength},
      {"opaque false", Serialize(opaque_false), false, {}},
      {"alpha one pixel short", Serialize(bad_rle), false, {}},
      {"reserved field set", Serialize(reserved), false, {}},
      {"frame number 0", Serialize(zero_frame), false, {}},
      {"width 0", Serialize(zero_width), false, {}},
      {"nothing after the tag", {}, false, {}},
      {"malformed message", {0x12, 0x05, 0x01}, false, {}},
  };
  for (const Case& c : cases) {
    SurfaceFrame f;
    const Bytes au = Cat({SeiUnit(kH264, Tagged(c.message)), kH264.slice});
    ASSERT_EQ(ExtractSurfaceFrame(1, Span(au), f), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(f.alpha, c.alpha) << c.name;
    } else {
      // A failed extraction must leave the fresh frame without a width and without video.
      EXPECT_EQ(f.width, 0u) << c.name;
      EXPECT_TRUE(f.video.empty()) << c.name;
    }
  }
  SurfaceFrame f;
  ASSERT_TRUE(
      ExtractSurfaceFrame(1, Span(Cat({SeiUnit(kH264, Tagged(Serialize(rle))), kH264.slice})), f));
  // The alpha bytes come back exactly as serialized. Their 00 00 00 was escaped inside the unit,
  // so extraction must remove the escaping before parsing.
  EXPECT_EQ(f.alpha_rle, (Bytes{0x02, 0x00, 0x00, 0x00, 0x80, 0x01}));
}

TEST(SurfaceFrame, AccessUnitStructure) {
  const Bytes tagged = Tagged(Opaque2x2());
  // This uses the same payload type as the tagged message but has no tag, so only the tag marks
  // the surface message.
  const Bytes other_sei = SeiUnit(kH264, SeiMessage(5, Bytes(20, 0x44)));
  // Type 300 is coded as FF 2D ahead of the tagged message. The walk must step over it and still
  // find the tag as the second message.
  const Bytes big_type = SeiUnit(kH264, Cat({SeiMessage(300, Bytes(3, 1)), tagged}));
  Bytes oversized = {0, 0, 1, 0x06, 0x05, 0x40, 0x11, 0x80};  // size 64, three bytes left
  struct Case {
    const char* name;
    Bytes au;
    bool ok;
  };
  const Case cases[] = {
      {"first start code 4 bytes",
       Cat({{0, 0, 0, 1, 0x06}, Escape(Cat({tagged, {0x80}})), kH264.slice}), true},
      {"starts with 00 00 02", Cat({{0, 0, 2}, SeiUnit(kH264, tagged)}), false},
      {"garbage before the first start code", Cat({{0x09}, SeiUnit(kH264, tagged)}), false},
      {"start code without a NAL header", Cat({SeiUnit(kH264, tagged), {0, 0, 1}}), false},
      {"no tag at all", Cat({kH264.sps, kH264.pps, other_sei, kH264.slice}), false},
      {"two tags in one unit", Cat({SeiUnit(kH264, Cat({tagged, tagged})), kH264.slice}), false},
      {"two tags in two units", Cat({SeiUnit(kH264, tagged), SeiUnit(kH264, tagged), kH264.slice}),
       false},
      {"message larger than its unit", Cat({oversized, SeiUnit(kH264, tagged), kH264.slice}),
       false},
      {"type coded with an FF run before the tag", Cat({big_type, kH264.slice}), true},
      {"only the tagged unit: no video left", SeiUnit(kH264, tagged), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SurfaceFrame f;
    EXPECT_EQ(ExtractSurfaceFrame(1, Span(c.au), f), c.ok) << c.name;
  }
  SurfaceFrame f;
  // Codec 3 is refused even though the unit is well formed.
  EXPECT_FALSE(ExtractSurfaceFrame(3, Span(Cat({SeiUnit(kH264, tagged), kH264.slice})), f));
  // Another SEI unit stays in the video; the tagged one goes whole, with the other
  // messages it carried.
  const Bytes mixed = SeiUnit(kH264, Cat({SeiMessage(4, {1, 2, 3}), tagged}));
  // The whole tagged unit is dropped, including the type-4 message that rode along with it, while
  // the untagged SEI unit stays in front of the slice.
  ASSERT_TRUE(ExtractSurfaceFrame(1, Span(Cat({other_sei, mixed, kH264.slice})), f));
  EXPECT_EQ(f.video, Cat({other_sei, kH264.slice}));
  // A unit that ends in the middle of a message header is walked no further.
  const Bytes cut = {0, 0, 1, 0x06, 0xFF, 0xFF};
  ASSERT_TRUE(ExtractSurfaceFrame(1, Span(Cat({SeiUnit(kH264, tagged), cut, kH264.slice})), f));
  // The cut unit is kept in the video, and extraction still succeeds because the tag was found
  // earlier.
  EXPECT_EQ(f.video, Cat({cut, kH264.slice}));
}

// The limits tested: each side from 1 to 4096, a non-zero frame number, and video that is not
// empty. Opaque and None carry no alpha bytes, and RunLength must decode to exactly width × height
// values, 4 here.
TEST(SurfaceFrame, Validate) {
  auto frame = [](std::uint32_t w, std::uint32_t h, SurfaceAlpha alpha, Bytes rle) {
    SurfaceFrame f;
    f.width = w, f.height = h, f.frame_number = 1, f.alpha = alpha;
    f.alpha_rle = std::move(rle);
    f.video = {0, 0, 1, 0x65};
    return f;
  };
  struct Case {
    const char* name;
    SurfaceFrame f;
    bool ok;
  };
  SurfaceFrame no_video = frame(2, 2, SurfaceAlpha::None, {});
  no_video.video.clear();
  SurfaceFrame zero_frame = frame(2, 2, SurfaceAlpha::None, {});
  zero_frame.frame_number = 0;
  const Case cases[] = {
      {"none", frame(2, 2, SurfaceAlpha::None, {}), true},
      {"largest surface", frame(4096, 4096, SurfaceAlpha::Opaque, {}), true},
      {"surface too large", frame(4097, 4096, SurfaceAlpha::Opaque, {}), false},
      {"height 0", frame(2, 0, SurfaceAlpha::None, {}), false},
      {"frame number 0", zero_frame, false},
      {"no video", no_video, false},
      {"opaque with alpha bytes", frame(2, 2, SurfaceAlpha::Opaque, {0x83, 0xFF}), false},
      {"run length", frame(2, 2, SurfaceAlpha::RunLength, {0x83, 0xFF}), true},
      {"run length without bytes", frame(2, 2, SurfaceAlpha::RunLength, {}), false},
      {"run length too long", frame(2, 2, SurfaceAlpha::RunLength, {0x84, 0xFF}), false},
      {"unknown alpha kind", frame(2, 2, static_cast<SurfaceAlpha>(3), {}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateSurfaceFrame(c.f), c.ok) << c.name;
}

// A control byte below 0x80 starts a literal of control+1 bytes. From 0x80 up it repeats the next
// byte control−0x7F times, so 0x83 gives 4, 0xFF gives 128 and 0x7F gives a 128-byte literal.
TEST(AlphaRle, Runs) {
  struct Case {
    const char* name;
    Bytes rle;
    std::uint64_t pixels;
    bool ok;
    Bytes expected;
  };
  Bytes long_literal = {0x7F};
  for (int i = 0; i < 128; ++i) long_literal.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      {"repeat of four", {0x83, 0xFF}, 4, true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"one pixel short", {0x82, 0xFF}, 4, false, {}},
      {"one pixel too many", {0x84, 0xFF}, 4, false, {}},
      {"literal then repeat", {0x01, 0x10, 0x20, 0x81, 0x30}, 4, true, {0x10, 0x20, 0x30, 0x30}},
      {"literal missing a byte", {0x02, 0x10, 0x20}, 3, false, {}},
      {"repeat missing its byte", {0x01, 0x10, 0x20, 0x81}, 4, false, {}},
      {"longest literal", long_literal, 128, true,
       Bytes(long_literal.begin() + 1, long_literal.end())},
      {"longest repeat", {0xFF, 0x07}, 128, true, Bytes(128, 0x07)},
      {"longer than twice the pixels", {0x80, 1, 0x80, 2, 0x80}, 2, false, {}},
      {"empty stream", {}, 4, false, {}},
      {"no pixels", {0x80, 0x01}, 0, false, {}},
      {"more pixels than a surface holds", {0xFF, 0}, 16777217, false, {}},
  };
  for (const Case& c : cases) {
    // The preset 9, 9 and the empty expected value on failure show that a failed decode clears out
    // rather than leaving it as it was.
    Bytes out = {9, 9};
    EXPECT_EQ(DecodeAlphaRle(Span(c.rle), c.pixels, out), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

}  // namespace
