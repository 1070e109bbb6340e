#include "common/Log.h"

#include <atomic>
#include <cstdio>

namespace zorvan::log {
namespace {

void DefaultSink(Level level, const char* category, std::string_view message) {
  if (level < Level::Warning) return;
  std::fprintf(stderr, "%s %s %.*s\n", level == Level::Warning ? "warning" : "critical",
               category, static_cast<int>(message.size()), message.data());
}

std::atomic<Sink> g_sink{&DefaultSink};

}  // namespace

void SetSink(Sink sink) noexcept { g_sink.store(sink ? sink : &DefaultSink); }

void Write(Level level, const char* category, std::string_view message) noexcept {
  g_sink.load()(level, category, message);
}

}  // namespace zorvan::log
