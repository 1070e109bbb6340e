#pragma once
// For fuzz targets of codecs that must refuse a peer's bytes before the protobuf parser would
// write a line about them (invalid UTF-8 in a string field): any line the library writes
// stops the run.
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvan::fuzz {

inline void AbortOnProtobufLine(google::protobuf::LogLevel, const char* file, int line,
                                const std::string& message) {
  std::fprintf(stderr, "protobuf wrote a line: %s (%s:%d)\n", message.c_str(),
               file != nullptr ? file : "", line);
  std::abort();
}

// Call at the start of every input; installs the handler once.
inline void ForbidProtobufLines() {
  static const bool installed = (google::protobuf::SetLogHandler(&AbortOnProtobufLine), true);
  (void)installed;
}

}  // namespace zorvan::fuzz
