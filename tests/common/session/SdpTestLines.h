#pragma once
// SDP lines the media-section tests expect, built the way the session writes them.
#include <string>

namespace zorvan::test {

// The rtpmap, the four feedback lines and (with `fmtp`) the fmtp line of one video payload
// type.
inline std::string VideoPayload(int pt, const char* format, const char* fmtp) {
  const std::string p = std::to_string(pt);
  std::string out = "a=rtpmap:" + p + " " + format + "/90000\r\n" +  //
                    "a=rtcp-fb:" + p + " nack\r\n" +                 //
                    "a=rtcp-fb:" + p + " nack pli\r\n" +             //
                    "a=rtcp-fb:" + p + " goog-remb\r\n" +            //
                    "a=rtcp-fb:" + p + " ccm fir\r\n";
  if (fmtp) out += "a=fmtp:" + p + " " + fmtp + "\r\n";
  return out;
}

}  // namespace zorvan::test
