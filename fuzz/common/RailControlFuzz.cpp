// Decoding of remote-application control records from the host.
#include <cstdint>
#include <span>
#include <vector>

#include "RailFuzzSupport.h"
#include "common/rail/RailControl.h"

using namespace zorvan::protocol::rail;

namespace {

// What survives an encode: an update carries only its groups.
Control Normalised(Control control) {
  for (WindowChange& change : control.changes) {
    if (change.kind != WindowChangeKind::Updated) continue;
    WindowState kept;
    kept.id = change.state.id;
    ApplyWindowStateUpdate(kept, change.state, change.changed_mask);
    change.state = std::move(kept);
  }
  return control;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The raw bytes as a whole record: exercises the header checks.
  Control raw;
  const Control untouched = raw;
  if (!DecodeControl(input, raw)) fuzz::Require(raw == untouched);

  // The bytes as the payload of a well-formed record.
  const std::vector<std::uint8_t> record = fuzz::WrapInRecord(input);
  Control decoded;
  const bool accepted = DecodeControl(record, decoded);
  fuzz::Require(accepted == ValidateControlBytes(input));
  if (!accepted) {
    fuzz::Require(decoded == untouched);
    return 0;
  }

  // Whatever was accepted encodes again, and the encoding is stable.
  std::vector<std::uint8_t> encoded;
  fuzz::Require(EncodeControl(decoded, 1, encoded));
  Control again;
  fuzz::Require(DecodeControl(encoded, again));
  fuzz::Require(again == Normalised(decoded));
  std::vector<std::uint8_t> encoded_again;
  fuzz::Require(EncodeControl(again, 1, encoded_again));
  fuzz::Require(encoded_again == encoded);
  return 0;
}
