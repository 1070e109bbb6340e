#pragma once
// The test host's event log: one JSON object per line, flushed at once, so that tests can
// read it while the host runs. Thread-safe.
#include <cstdio>
#include <mutex>
#include <string>

#include "host/HostJson.h"

namespace zorvanesse::testhost {

class HostLog {
 public:
  explicit HostLog(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  }
  ~HostLog() {
    if (file_) std::fclose(file_);
  }
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // Writes {"event": event, <fields>} where `fields` is a list of already encoded
  // "key": value members (may be empty).
  void Write(const std::string& event, const std::string& fields = {}) {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    std::string line = "{\"event\": " + JsonQuote(event);
    if (!fields.empty()) line += ", " + fields;
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

inline std::string Field(const std::string& key, const std::string& text) {
  return JsonQuote(key) + ": " + JsonQuote(text);
}
inline std::string Field(const std::string& key, uint64_t value) {
  return JsonQuote(key) + ": " + std::to_string(value);
}

}  // namespace zorvanesse::testhost
