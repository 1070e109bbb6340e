#pragma once
// Shared by the rail fuzz targets: the input is one control payload, wrapped here in a
// well-formed record header so that mutations do not have to keep the header consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/records/RecordLayouts.h"

namespace zorvan::protocol::rail::fuzz {

inline std::vector<std::uint8_t> WrapInRecord(std::span<const std::uint8_t> payload) {
  const RecordHeader header =
      MakeRecordHeader(MESSAGE_TYPE_RAIL_CONTROL, 1, static_cast<std::uint32_t>(payload.size()));
  std::vector<std::uint8_t> record(kRecordHeaderSize + payload.size());
  StoreRecord(header, record.data());
  if (!payload.empty())
    std::copy(payload.begin(), payload.end(), record.begin() + kRecordHeaderSize);
  return record;
}

inline void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace zorvan::protocol::rail::fuzz
