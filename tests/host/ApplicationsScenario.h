#pragma once
// Applications scenario of the local test host: the host's side of an "applications"
// session over RAIL control records. It answers the catalog request with two published
// applications (each with a QOI tile icon), the window subscription with a snapshot, and
// launches by opening a window whose pixels it streams as QOI tiles with a transparent
// top-left corner (window pixel frames on stream 4 and up, a stream configuration each).
// Window commands are answered with a result and a window-list delta: ACTIVATE makes the
// window the active one, MOVE_RESIZE (or its outer-rectangle form) moves it (a new size is a
// new stream generation, and its pixels are sent again at that size), MINIMIZE, MAXIMIZE and
// RESTORE change its state (a minimized window is restored to the state it was minimized
// from), CLOSE removes it. Launching the second application opens a window above the first. Every command received is logged as
// {"event": "rail-command", "window", "action", "x", "y", "width", "height"}.
//
// Host-side changes (ApplicationsOptions::stepsPath): lines appended to that file while the
// session runs, each one change the host makes to a window by itself, sent as a window-list
// delta like the answer to the matching command: "<window> move <x> <y> <width> <height>"
// (client rectangle in host pixels), "<window> glide <x> <y> <count>" (moves it there in
// <count> deltas 8 ms apart, as a drag on the host would), "<window> minimize",
// "<window> maximize", "<window> restore", "<window> movesize <kind>" (asks the client to
// start a move, kind 9, or a resize along an edge, 1 to 8, while its left button is down). Each is logged as
// {"event": "rail-step", "window", "step"} once sent, a line that does not parse or names
// no window as {"event": "rail-step-invalid", "line"}.
//
// Thread contract: Run is called once on the session's thread and returns when the peer
// closes; the record handler only queues the client's records for that thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ios>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostLog.h"
#include "host/HostPeer.h"

namespace zorvanesse::testhost {

struct ApplicationsOptions {
  bool enabled = false;
  std::string stepsPath;  // host-side changes, read as lines are added; empty for none
  // The launched windows are 2048x2048 with every second pixel fully transparent
  // (--hostile shape-checkerboard).
  bool checkerboard = false;
};

class ApplicationsScenario {
 public:
  // Registers the record handler; construct before HostPeer::Answer.
  ApplicationsScenario(HostPeer& peer, ApplicationsOptions options, HostLog& log);
  // Opens the host's record channel and serves the session until the peer closes.
  void Run();

 private:
  std::vector<std::vector<uint8_t>> TakeRecords(int timeoutMs);
  // The whole lines added to the steps file since `read` (advanced past them).
  std::vector<std::string> TakeSteps(std::streamoff& read) const;

  HostPeer& peer_;
  ApplicationsOptions options_;
  HostLog& log_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::vector<uint8_t>> records_;
};

}  // namespace zorvanesse::testhost
