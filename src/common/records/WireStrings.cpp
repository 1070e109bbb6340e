#include "common/records/WireStrings.h"

#include <vector>

namespace zorvan::protocol {
namespace {

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kStartGroup = 3;
constexpr std::uint32_t kEndGroup = 4;
constexpr std::uint32_t kFixed32 = 5;

class Reader {
 public:
  Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
  bool AtEnd() const { return p_ == end_; }

  // A tag as the parser reads it: at most five bytes, the value kept modulo 2^32.
  bool ReadTag(std::uint32_t& tag) {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      value += static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) {
        tag = value;
        return true;
      }
    }
    return false;
  }

  bool ReadVarint(std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return false;
      const std::uint8_t byte = *p_++;
      if (shift < 64) result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return false;
  }

  bool Skip(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  // The content of a length-delimited field.
  bool ReadLengthDelimited(std::span<const std::uint8_t>& content) {
    std::uint64_t length = 0;
    if (!ReadVarint(length) || length > static_cast<std::uint64_t>(end_ - p_)) return false;
    content = {p_, static_cast<std::size_t>(length)};
    p_ += length;
    return true;
  }

  // Skips the value of a field that is not a group.
  bool SkipValue(std::uint32_t wireType) {
    std::uint64_t ignored = 0;
    std::span<const std::uint8_t> content;
    switch (wireType) {
      case kVarint:
        return ReadVarint(ignored);
      case kFixed64:
        return Skip(8);
      case kLengthDelimited:
        return ReadLengthDelimited(content);
      case kFixed32:
        return Skip(4);
      default:
        return false;
    }
  }

  // Skips the rest of a group opened by `field` (its contents are unknown fields, whose
  // strings the parser does not check), up to and with its end tag. Each nested group
  // takes one level of `depth`, as in the parser; iterative, so deep nesting costs no stack.
  bool SkipGroup(std::uint32_t field, int& depth) {
    std::vector<std::uint32_t> open{field};
    while (!open.empty()) {
      std::uint32_t tag = 0;
      if (!ReadTag(tag) || (tag >> 3) == 0) return false;
      const std::uint32_t wireType = tag & 7;
      if (wireType == kStartGroup) {
        if (--depth < 0) return false;
        open.push_back(tag >> 3);
      } else if (wireType == kEndGroup) {
        if ((tag >> 3) != open.back()) return false;
        open.pop_back();
        ++depth;
      } else if (!SkipValue(wireType)) {
        return false;
      }
    }
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// `depth` is the number of nesting levels still allowed below this message.
bool ScanMessage(std::span<const std::uint8_t> message, const StringFields& paths, int depth) {
  Reader reader(message.data(), message.data() + message.size());
  while (!reader.AtEnd()) {
    std::uint32_t tag = 0;
    // A zero field number, a tag of 0 or a stray end of group all end the parse in failure.
    if (!reader.ReadTag(tag) || (tag >> 3) == 0) return false;
    const std::uint32_t field = tag >> 3;
    const std::uint32_t wireType = tag & 7;
    if (wireType == kStartGroup) {
      if (--depth < 0 || !reader.SkipGroup(field, depth)) return false;
      ++depth;
      continue;
    }
    const StringField* match = nullptr;
    if (wireType == kLengthDelimited) {
      for (const StringField& candidate : paths.fields) {
        if (candidate.number == field) match = &candidate;
      }
    }
    if (match == nullptr) {
      if (!reader.SkipValue(wireType)) return false;
      continue;
    }
    std::span<const std::uint8_t> content;
    if (!reader.ReadLengthDelimited(content)) return false;
    const bool valid =
        match->message == nullptr
            ? IsUtf8({reinterpret_cast<const char*>(content.data()), content.size()})
            : depth >= 1 && ScanMessage(content, *match->message, depth - 1);
    if (!valid) return false;
  }
  return true;
}

}  // namespace

bool IsUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

bool StringsOnWireAreUtf8(std::span<const std::uint8_t> message, const StringFields& paths,
                          int recursionLimit) noexcept {
  try {
    return ScanMessage(message, paths, recursionLimit);
  } catch (...) {  // out of memory for the group stack
    return false;
  }
}

}  // namespace zorvan::protocol
