#pragma once
// UTF-8 checks of protobuf string fields on the wire, run before the parser sees a peer's
// bytes. The protobuf runtime refuses a string field that is not valid UTF-8 too, but it
// writes a log line for each one first; a peer must not be able to make us write lines at
// will. The scan accepts whatever the parser accepts (unknown fields and well-formed groups
// at any depth up to the parser's recursion limit) and refuses what the parser would refuse
// with a line. Pure functions: no allocation, no logging, any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorvan::protocol {

// The parser's default nesting limit (messages and groups below the top level).
inline constexpr int kDefaultParseRecursionLimit = 100;

// Strict UTF-8, the rule the protobuf runtime applies to string fields: no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) noexcept;

// Where a message has string fields: its length-delimited fields that are strings
// (`message` null) or messages that hold strings (`message` names their fields).
struct StringFields;
struct StringField {
  std::uint32_t number;
  const StringFields* message;
};
struct StringFields {
  std::span<const StringField> fields;
};

// True when every string field that `paths` names holds valid UTF-8 wherever it occurs.
// False also for bytes the parser would refuse anyway (a truncated field, a stray end of
// group, nesting deeper than `recursionLimit`); never false for bytes it accepts with
// valid strings.
bool StringsOnWireAreUtf8(std::span<const std::uint8_t> message, const StringFields& paths,
                          int recursionLimit = kDefaultParseRecursionLimit) noexcept;

}  // namespace zorvan::protocol
