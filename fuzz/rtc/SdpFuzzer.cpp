// Session descriptions from the service and the peer: parsing either throws
// std::invalid_argument or gives a model whose text parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Log.h"
#include "rtc/Description.h"

namespace {
void Quiet(zorvan::log::Level, const char*, std::string_view) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (zorvan::log::SetSink(&Quiet), true);
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    rtc::Description description(text, rtc::Description::Type::Offer);
    std::string generated = description.generateSdp();
    // Exercise the editing paths the session uses.
    for (unsigned i = 0; i < description.mediaCount(); ++i) {
      auto section = description.media(i);
      if (auto* media = std::get_if<rtc::Description::Media*>(&section)) {
        auto reciprocal = (*media)->reciprocate();
        reciprocal.clearSSRCs();
        for (int pt : reciprocal.payloadTypes()) {
          if (auto* map = reciprocal.rtpMap(pt)) map->addFeedback("nack");
        }
        reciprocal.removeFormat("h264");
      }
    }
    auto candidates = description.extractCandidates();
    description.addCandidates(candidates);
    rtc::Description again(generated, rtc::Description::Type::Offer);
    if (again.generateSdp() != generated) abort();  // generation must be stable
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
