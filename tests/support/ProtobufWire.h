#pragma once
// Hand-made protobuf wire bytes, for tests of what a parser or a pre-parse scan does with
// bytes no serializer writes (groups, unknown fields, bad tags, truncation). Chained:
// ProtobufWire().Field(10, "").Tag(5, 3).bytes.
#include <cstdint>
#include <string>

namespace zorvan::test {

struct ProtobufWire {
  std::string bytes;

  ProtobufWire& Varint(std::uint64_t v) {
    do {
      bytes += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v != 0);
    return *this;
  }
  ProtobufWire& Tag(std::uint32_t field, std::uint32_t wireType) {
    return Varint(field << 3 | wireType);
  }
  // A length-delimited field (string, bytes or sub-message).
  ProtobufWire& Field(std::uint32_t field, const std::string& body) {
    Tag(field, 2).Varint(body.size());
    bytes += body;
    return *this;
  }
  ProtobufWire& Raw(const std::string& raw) {
    bytes += raw;
    return *this;
  }
};

}  // namespace zorvan::test
