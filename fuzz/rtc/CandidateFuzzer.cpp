// ICE candidates from the peer's SDP and signalling: parsing either throws
// std::invalid_argument or gives a candidate whose written form parses to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rtc/Candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    rtc::Candidate candidate(text);
    (void)candidate.family();
    std::string written = candidate.candidate();
    rtc::Candidate again(written);
    if (!(again == candidate) || again.candidate() != written) abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
