// Cost of a peer's session description:
//   - parse time of descriptions made of many repeated attribute, SSRC, feedback and
//     candidate lines, at doubling sizes (the time per line should stay flat);
//   - how long applying an answer with the largest number of candidates accepted holds the
//     network thread, seen as the delay of a call another connection makes meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rtc/PeerConnection.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Builds a minimal offer with one video section followed by count lines of the chosen kind;
// "repeated" writes the same line count times.
std::string Lines(const char* kind, size_t count) {
  std::string text = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n";
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (std::string(kind) == "attribute") text += "a=x-" + n + "\r\n";
    if (std::string(kind) == "ssrc") text += "a=ssrc:" + n + " cname:c" + n + "\r\n";
    if (std::string(kind) == "feedback") text += "a=rtcp-fb:96 fb-" + n + "\r\n";
    if (std::string(kind) == "repeated") text += "a=x-same\r\n";
  }
  return text;
}

std::string Candidates(size_t count) {
  std::string lines;
  for (size_t i = 0; i < count; ++i)
    lines += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.0." +
             std::to_string(i / 250 % 250) + '.' + std::to_string(i % 250 + 1) + ' ' +
             std::to_string(10000 + i) + " typ host\r\n";
  return lines;
}

bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main() {
  std::printf("parse time per line (ns) at 5000 / 10000 / 20000 lines\n");
  for (const char* kind : {"attribute", "ssrc", "feedback", "repeated"}) {
    std::printf("  %-10s", kind);
    for (size_t count : {5000u, 10000u, 20000u}) {
      const std::string text = Lines(kind, count);
      const auto start = Clock::now();
      rtc::Description description(text, rtc::Description::Type::Offer);
      // Only the parse inside the Description constructor is timed, and the result is reported per
      // line in nanoseconds.
      std::printf(" %8.1f", Ms(Clock::now() - start) * 1e6 / double(count));
    }
    std::printf("\n");
  }

  rtc::Configuration config;
  config.bindAddress = "127.0.0.1";
  rtc::PeerConnection offerer(config), answerer(config), bystander(config);
  offerer.createDataChannel("bench");
  offerer.setLocalDescription(rtc::Description::Type::Offer);
  // The descriptions are exchanged only after gathering is complete, so each one carries its
  // candidates.
  if (!WaitFor([&] { return offerer.gatheringState() == rtc::PeerConnection::GatheringState::Complete; }))
    return 1;
  answerer.setRemoteDescription(rtc::Description(offerer.localDescription()->generateSdp(), "offer"));
  if (!WaitFor([&] { return answerer.gatheringState() == rtc::PeerConnection::GatheringState::Complete; }))
    return 1;
  std::string answer = answerer.localDescription()->generateSdp();
  // Tops the answer up to kMaxCandidates candidates, inserted in front of its first media line.
  const size_t extra = rtc::Description::kMaxCandidates - answerer.localDescription()->candidateCount();
  answer.insert(answer.find("m="), Candidates(extra));

  std::atomic<bool> applying{true};
  std::atomic<double> worstMs{0};
  // Each call from the probe goes through the network thread, so its longest delay shows how long
  // applying the answer blocked that thread.
  std::thread probe([&] {
    while (applying) {
      const auto start = Clock::now();
      (void)bystander.remoteMaxMessageSize();  // one call through the network thread
      const double ms = Ms(Clock::now() - start);
      // Only the probe thread writes worstMs, so the separate comparison and store cannot lose an
      // update.
      if (ms > worstMs) worstMs = ms;
    }
  });
  const auto start = Clock::now();
  // Parsing and applying are timed separately: the Description constructor parses, and
  // setRemoteDescription applies.
  rtc::Description description(answer, "answer");
  const auto parsed = Clock::now();
  offerer.setRemoteDescription(std::move(description));
  const auto applied = Clock::now();
  // The probe stops only after the apply returns, so every wait that overlaps the apply is
  // counted.
  applying = false;
  probe.join();
  std::printf("answer with %zu candidates: parse %.2f ms, apply %.2f ms, "
              "longest wait of another connection %.2f ms\n",
              rtc::Description::kMaxCandidates, Ms(parsed - start), Ms(applied - parsed),
              worstMs.load());
  offerer.close();
  answerer.close();
  bystander.close();
  return 0;
}
