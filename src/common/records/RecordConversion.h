#pragma once
// Conversion between one binary record (RecordLayouts.h) and its protobuf form,
// zorvanesse.protocol.v1.Record. Pure functions: they never throw, never log and
// keep no state; a failure is a plain `false`.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorvanesse::protocol::v1 {
class Record;
}  // namespace zorvanesse::protocol::v1

namespace zorvan::protocol {

// Converts one binary record, given as exactly fixed_size + trailing_size bytes,
// into `out`, which should be a fresh message. The envelope (magic, version, the
// header's own bounds) is the caller's to check; this checks the type, the fixed
// size, the flags and the trailing part of the type. On failure the content of
// `out` is unspecified and the caller discards it.
bool EncodeRecord(std::span<const std::uint8_t> record,
                  zorvanesse::protocol::v1::Record& out) noexcept;

// Appends the binary form of `record` to `stream`, after checking every value that
// has to be narrowed and that the stream stays within kMaxRecordStreamBytes. Local
// bytes and block padding are written as zero. On failure `stream` is unchanged.
bool DecodeRecord(const zorvanesse::protocol::v1::Record& record,
                  std::vector<std::uint8_t>& stream) noexcept;

// Number of bytes DecodeRecord would append for `record` if it succeeds (0 for a
// record without a known payload). Lets callers reserve a stream in one step.
std::size_t DecodedRecordSize(const zorvanesse::protocol::v1::Record& record) noexcept;

}  // namespace zorvan::protocol
