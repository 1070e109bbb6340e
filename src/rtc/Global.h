#pragma once
// Process-wide settings of the peer layer.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace rtc {

enum class LogLevel { None, Fatal, Error, Warning, Info, Debug, Verbose };
using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Sets the level of the layer's own logging. Lines go to `callback` when given, else
// to the project's logging (category "zorvanesse.net"). Credentials are never logged.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

struct SctpSettings {
  // Socket buffers of every association (bytes); the send buffer is shared by all
  // channels of a connection.
  std::optional<size_t> recvBufferSize;
  std::optional<size_t> sendBufferSize;
};

// Applies to associations created afterwards.
void SetSctpSettings(SctpSettings settings);

}  // namespace rtc
