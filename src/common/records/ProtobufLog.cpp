/*
 * Forwards the protobuf library's diagnostics to the program's log. RouteProtobufLogging installs
 * ForwardProtobufLog as protobuf's process-wide handler, once. The handler maps each message to a
 * log level, prefixes it with "protobuf: ", adds the source file and line when a file is given,
 * and writes it under log::kNet.
 */
#include "common/records/ProtobufLog.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "common/Log.h"

namespace zorvan::protocol {
namespace {

void ForwardProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) try {
  log::Level ours = log::Level::Critical;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      ours = log::Level::Info;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      ours = log::Level::Warning;
      break;
    // Every level other than info and warning, including error and fatal, is logged as Critical.
    default:
      ours = log::Level::Critical;
      break;
  }
  std::string text = "protobuf: ";
  text += message;
  if (filename != nullptr) {
    text += " (";
    text += filename;
    text += ':';
    text += std::to_string(line);
    text += ')';
  }
  log::Write(ours, log::kNet, text);
} catch (...) {
  // Out of memory while formatting: the line is lost, the caller carries on.
}

}  // namespace

void RouteProtobufLogging() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&ForwardProtobufLog); });
}

}  // namespace zorvan::protocol
