#pragma once
// Applications scenario of the local test host: the host's side of an "applications"
// session over RAIL control records. It answers the catalog request with two published
// applications (each with a QOI tile icon), the window subscription with a snapshot, and
// launches by opening a window whose pixels it streams as QOI tiles with a transparent
// top-left corner (window pixel frames on stream 4 and up, a stream configuration each).
// Window commands are answered with a result and a window-list delta: ACTIVATE makes the
// window the active one, MOVE_RESIZE (or its outer-rectangle form) moves it (a new size is a
// new stream generation, and its pixels are sent again at that size), MINIMIZE, MAXIMIZE and
// RESTORE change its state, CLOSE removes it. Launching the second
// application opens a window above the first. Every command received is logged as
// {"event": "rail-command", "window", "action", "x", "y", "width", "height"}.
//
// Thread contract: Run is called once on the session's thread and returns when the peer
// closes; the record handler only queues the client's records for that thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

struct ApplicationsOptions {
  bool enabled = false;
};

class ApplicationsScenario {
 public:
  // Registers the record handler; construct before HostPeer::Answer.
  ApplicationsScenario(HostPeer& peer, HostLog& log);
  // Opens the host's record channel and serves the session until the peer closes.
  void Run();

 private:
  std::vector<std::vector<uint8_t>> TakeRecords(int timeoutMs);

  HostPeer& peer_;
  HostLog& log_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> records_;
};

}  // namespace zorvanesse::testhost
