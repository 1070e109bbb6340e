// The host's answer to the session hello.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/wire/SessionHello.h"
#include "NoProtobufLines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any protobuf log line written during decoding aborts the run.
  zorvan::fuzz::ForbidProtobufLines();
  zorvan::protocol::SessionHelloAck ack;
  // An accepted acknowledgement must have mode 0 or 1 and a message no longer than
  // kMaxHelloAckMessageBytes.
  if (zorvan::protocol::DecodeSessionHelloAck({data, size}, ack)) {
    if (ack.mode > 1 || ack.message.size() > zorvan::protocol::kMaxHelloAckMessageBytes) {
      std::abort();
    }
  }
  return 0;
}
