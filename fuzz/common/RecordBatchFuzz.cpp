// A reassembled RecordBatch from a hostile peer: pre-scan, parse, convert. A batch
// that converts must convert back record by record to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/records/PacketFraming.h"
#include "common/records/RecordConversion.h"
#include "common/records/RecordLayouts.h"
#include "zorvanesse_protocol_v1.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pb = zorvanesse::protocol::v1;
  using namespace zorvan::protocol;
  const std::span<const std::uint8_t> input(data, size);
  // The pre-scan gates the protobuf parse; bytes it refuses are never parsed.
  if (!PrescanRecordBatch(input)) return 0;
  pb::RecordBatch batch;
  if (!batch.ParseFromArray(data, static_cast<int>(size))) return 0;
  // The sentinel byte lets the failure branch check that DecodeRecordBatch left the vector
  // unchanged.
  std::vector<std::uint8_t> stream = {0xAB};
  if (!DecodeRecordBatch(batch, stream)) {
    if (stream.size() != 1 || stream[0] != 0xAB) std::abort();  // untouched on failure
    return 0;
  }
  if (stream.size() > kMaxRecordStreamBytes) std::abort();
  std::size_t pos = 0;
  int index = 0;
  // The loop walks the stream one record at a time, using each header's fixed plus trailing size.
  // Each record must fit in what remains, convert to protobuf, and convert back to the same bytes.
  while (pos < stream.size()) {
    RecordHeader header{};
    if (!ReadRecordHeader(std::span(stream).subspan(pos), header)) std::abort();
    const std::size_t length = std::size_t{header.fixed_size} + header.trailing_size;
    if (length > stream.size() - pos) std::abort();
    const auto record = std::span(stream).subspan(pos, length);
    pb::Record encoded;
    if (!EncodeRecord(record, encoded)) std::abort();
    std::vector<std::uint8_t> again;
    if (!DecodeRecord(encoded, again)) std::abort();
    if (!std::equal(again.begin(), again.end(), record.begin(), record.end())) std::abort();
    pos += length;
    ++index;
  }
  // The number of records walked must equal the number in the batch.
  if (index != batch.records_size()) std::abort();
  return 0;
}
