// Both directions of the record conversion on hostile input: the bytes as a
// protobuf Record (DecodeRecord), and the same bytes as a binary record
// (EncodeRecord). Whatever DecodeRecord produces, EncodeRecord must take back
// without loss, and the other way round for values both accept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/records/RecordConversion.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace {

namespace pb = zorvanesse::protocol::v1;
using zorvan::protocol::DecodeRecord;
using zorvan::protocol::EncodeRecord;

void FromProtobuf(std::span<const std::uint8_t> input) {
  pb::Record record;
  if (!record.ParseFromArray(input.data(), static_cast<int>(input.size()))) return;
  std::vector<std::uint8_t> stream = {0x11, 0x22};
  if (!DecodeRecord(record, stream)) {
    if (stream.size() != 2) std::abort();
    return;
  }
  const auto binary = std::span(stream).subspan(2);
  pb::Record encoded;
  if (!EncodeRecord(binary, encoded)) std::abort();
  std::vector<std::uint8_t> again;
  if (!DecodeRecord(encoded, again)) std::abort();
  if (!std::equal(again.begin(), again.end(), binary.begin(), binary.end())) std::abort();
}

void FromBinary(std::span<const std::uint8_t> input) {
  pb::Record encoded;
  if (!EncodeRecord(input, encoded)) return;
  // The binary side never fails on a value, the protobuf side checks enum ranges:
  // only what passes both must come back unchanged.
  std::vector<std::uint8_t> decoded;
  if (!DecodeRecord(encoded, decoded)) return;
  if (decoded.size() != input.size()) std::abort();
  pb::Record again;
  if (!EncodeRecord(decoded, again)) std::abort();
  if (again.SerializeAsString() != encoded.SerializeAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  FromProtobuf(input);
  FromBinary(input);
  return 0;
}
