#pragma once
// Helpers for tests of the record codec: building binary records and rail control
// payloads, and reading values at byte offsets.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/records/RecordLayouts.h"
#include "zorvanesse_protocol_rail_v1.pb.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace zorvan::protocol::record_test {

using ByteVector = std::vector<std::uint8_t>;

// The bytes of a fixed layout followed by `trailing`; the header is filled for the
// layout's type unless the caller filled it already (magic set).
template <typename T>
ByteVector RecordBytes(T record, std::span<const std::uint8_t> trailing = {},
                       std::uint16_t flags = RecordFlags::Standard, std::uint64_t sequence = 1) {
  if constexpr (requires { T::kType; }) {
    if (record.header.magic == 0) {
      record.header =
          MakeRecordHeader(T::kType, sequence, static_cast<std::uint32_t>(trailing.size()), flags);
      record.header.flags = flags;
    }
  }
  ByteVector bytes(sizeof(T) + trailing.size());
  StoreRecord(record, bytes.data());
  if (!trailing.empty()) std::memcpy(bytes.data() + sizeof(T), trailing.data(), trailing.size());
  return bytes;
}

inline ByteVector Concat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline ByteVector Filled(std::size_t size, std::uint8_t seed = 1) {
  ByteVector out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

template <typename V>
V ReadAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  V value;
  std::memcpy(&value, bytes.data() + offset, sizeof(V));
  return value;
}

template <typename V>
void WriteAt(ByteVector& bytes, std::size_t offset, V value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(V));
}

inline std::span<const std::uint8_t> AsSpan(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A small acceptable remote-application control message: a catalog request.
inline ByteVector ValidRailControlBytes() {
  zorvanesse::protocol::rail::v1::Control control;
  control.set_request_id(7);
  control.mutable_catalog_request();
  const std::string bytes = control.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

inline ByteVector RailControlRecord(std::span<const std::uint8_t> payload,
                                    std::uint16_t flags = RecordFlags::Standard,
                                    std::uint16_t fixed_size = 24) {
  RecordHeader header =
      MakeRecordHeader(MESSAGE_TYPE_RAIL_CONTROL, 3, static_cast<std::uint32_t>(payload.size()));
  header.flags = flags;
  header.fixed_size = fixed_size;
  ByteVector bytes(fixed_size + payload.size());
  StoreRecord(header, bytes.data());
  if (!payload.empty()) std::memcpy(bytes.data() + fixed_size, payload.data(), payload.size());
  return bytes;
}

}  // namespace zorvan::protocol::record_test
