// zorvanesse-test-host: the host's side of one session for local tests.
//   --control <unix-socket-path>  listen there; each connection sends one JSON line
//       {"offer": sdp, "session_mode": ..., "ice_servers": [...]} and reads one JSON line
//       {"answer": sdp} or {"error": text}; the host then runs that session.
//   --log <path>        one JSON line per event and per received record
//   --video <frames>    send that many H.264 units of a moving pattern (made with OpenH264)
//                       after the handshake, then its last picture standing still; key-frame
//                       requests are answered (VideoScenario.h)
//   --video-size <w>x<h>  the pattern's size (default 320x180; even, 16 to 4096, at most 4096x2304 in area)
//   --video-loop        the moving pattern starts again after its last unit for as long
//                       as the session lasts, instead of standing still
//   --loss <percent>    drop that share of the outgoing media packets
//   --delay <ms>        delay the outgoing video packets by that long
//   --relay-only        gather relay candidates only
//   --sessions <n>      serve n sessions, then exit (default 1)
//   --monitors <n>      n host displays side by side (1 to 4; display changes are accepted)
//   --clipboard         run the host's end of the clipboard channel (implied by the next ones)
//   --clipboard-text <text>, --clipboard-hex <hex bytes>, --clipboard-png <file>
//                       items the host offers once the client's clipboard is ready, in order
//   --clipboard-save <dir>  write the images received there
//   --applications      serve an applications session (catalog, windows, window pixels)
//   --applications-steps <file>  also make the host-side window changes added to <file>
//                       (ApplicationsScenario.h)
//   --audio             send the audio records and a 440 Hz tone on "playback", decode the
//                       microphone (implied by the next ones; AudioScenario.h)
//   --audio-tone <hz>, --audio-seconds <s>, --audio-marks <ms>, --audio-buffer-us <us>,
//   --microphone-format <rate>:<channels>:<frame us>
//   --hostile <scenario>  also run that attack on the client after the start records, before
//                       the video (repeatable, in order; HostileScenario.h)
#include <algorithm>
#include <memory>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/ApplicationsScenario.h"
#include "host/AudioScenario.h"
#include "host/ClipboardScenario.h"
#include "host/ControlScenario.h"
#include "host/HostJson.h"
#include "host/HostLog.h"
#include "host/HostPeer.h"
#include "host/HostileScenario.h"
#include "host/VideoScenario.h"

using namespace zorvanesse::testhost;

namespace {

bool ReadLine(int fd, std::string& line) {
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line.push_back(c);
    if (line.size() > (1u << 20)) return false;
  }
  return false;
}

void Reply(int fd, const std::string& key, const std::string& text) {
  const std::string line = "{" + JsonQuote(key) + ": " + JsonQuote(text) + "}\n";
  (void)!write(fd, line.data(), line.size());
}

int Usage() {
  std::fprintf(stderr,
               "usage: zorvanesse-test-host --control <socket> [--log <path>] [--video <frames>] "
               "[--video-size <w>x<h>] [--video-loop] "
               "[--loss <percent>] [--delay <ms>] [--relay-only] [--sessions <n>] [--clipboard] "
               "[--clipboard-text <text>] [--clipboard-hex <hex>] [--clipboard-png <file>] "
               "[--clipboard-save <dir>] [--audio] [--audio-tone <hz>] [--audio-seconds <s>] "
               "[--audio-marks <ms>] [--audio-buffer-us <us>] "
               "[--microphone-format <rate>:<channels>:<frame us>] [--applications] "
               "[--applications-steps <file>] [--hostile <scenario>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string control, logPath;
  VideoOptions video;
  double loss = 0;
  bool relayOnly = false;
  int delayMs = 0;
  int sessions = 1;
  ClipboardOptions clipboard;
  AudioOptions audio;
  ApplicationsOptions applications;
  HostileOptions hostile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--control") control = next();
    else if (arg == "--log") logPath = next();
    else if (arg == "--video") video.frames = std::atoi(next().c_str());
    else if (arg == "--video-size") {
      if (!ParseVideoSize(video, next())) return Usage();
    }
    else if (arg == "--video-loop") video.loop = true;
    else if (arg == "--loss") loss = std::atof(next().c_str()) / 100.0;
    else if (arg == "--delay") delayMs = std::atoi(next().c_str());
    else if (arg == "--relay-only") relayOnly = true;
    else if (arg == "--sessions") sessions = std::atoi(next().c_str());
    else if (arg == "--monitors") ControlMonitors() = uint32_t(std::clamp(std::atoi(next().c_str()), 1, int(kMaxControlMonitors)));
    else if (arg == "--clipboard") clipboard.enabled = true;
    else if (arg == "--applications") applications.enabled = true;
    else if (arg == "--hostile") {
      const std::string name = next();
      if (name == "shape-checkerboard") {
        applications.checkerboard = true;  // the applications session's own windows
        applications.enabled = true;
      } else if (!AddHostileScenario(hostile, name)) {
        return Usage();
      }
    }
    else if (arg == "--applications-steps") {
      applications.stepsPath = next();
      applications.enabled = true;
    }
    else if (arg == "--clipboard-save") {
      clipboard.saveDirectory = next();
      clipboard.enabled = true;
    } else if (arg.rfind("--clipboard-", 0) == 0) {
      if (!AddClipboardOffer(clipboard, arg.substr(12), next())) return Usage();
    } else if (arg.rfind("--audio", 0) == 0 || arg.rfind("--microphone-", 0) == 0) {
      if (!ParseAudioOption(audio, arg, next)) return Usage();
    }
    else return Usage();
  }
  if (control.empty() || control.size() >= sizeof(sockaddr_un::sun_path)) return Usage();
  video.displays = ControlMonitors();
  HostLog log(logPath);
  std::vector<H264Unit> videoUnits;  // made by the first session, sent by every one
  const HostilePictures hostilePictures = PrepareHostilePictures(hostile, log);

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, control.c_str(), sizeof(address.sun_path) - 1);
  unlink(control.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("control socket");
    return 1;
  }
  log.Write("listening");

  for (int served = 0; served < sessions; ++served) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    std::string line;
    const bool read = ReadLine(fd, line);
    const auto request = read ? JsonReader::Parse(line) : std::nullopt;
    if (!request || request->type != Json::Type::Object || request->String("offer").empty()) {
      Reply(fd, "error", "The request must be one JSON object with an offer.");
      close(fd);
      continue;
    }
    HostOptions options;
    options.loss = loss;
    options.relayOnly = relayOnly;
    options.delayMs = delayMs;
    options.sessionMode = request->String("session_mode");
    if (const Json* servers = request->Get("ice_servers"); servers && servers->type == Json::Type::Array) {
      for (const Json& server : servers->array) {
        std::vector<std::string> urls;
        if (const Json* u = server.Get("urls")) {
          if (u->type == Json::Type::Array) {
            for (const Json& e : u->array) urls.push_back(e.string);
          } else {
            urls.push_back(u->string);
          }
        }
        for (auto& url : urls)
          options.iceServers.push_back({url, server.String("username"), server.String("credential")});
      }
    }
    try {
      HostPeer peer(options, log);
      std::unique_ptr<ClipboardScenario> clipboardScenario;
      std::unique_ptr<ApplicationsScenario> applicationsScenario;
      if (applications.enabled)
        applicationsScenario = std::make_unique<ApplicationsScenario>(peer, applications, log);
      if (clipboard.enabled) clipboardScenario = std::make_unique<ClipboardScenario>(peer, clipboard, log);
      std::unique_ptr<AudioScenario> audioScenario;
      if (audio.enabled) audioScenario = std::make_unique<AudioScenario>(peer, audio, log);
      AnswerDisplayRequests(peer, video.generation);
      VideoScenario videoScenario(peer, video, videoUnits, log);
      HostileScenario hostileScenario(peer, hostile, hostilePictures, log);
      const std::string answer = peer.Answer(request->String("offer"));
      Reply(fd, "answer", answer);
      close(fd);
      log.Write("answered", Field("session_mode", options.sessionMode));
      if (!peer.WaitReady(30000)) {
        log.Write("not-ready");
        continue;
      }
      if (applicationsScenario) {
        applicationsScenario->Run();
        log.Write("session-ended");
        continue;
      }
      RunControlScenario(peer, video.streamId, video.generation, uint32_t(video.width),
                         uint32_t(video.height), uint32_t(video.rate), log);
      if (audioScenario) audioScenario->Start();
      if (!hostile.scenarios.empty()) {
        if (videoUnits.empty() && video.frames > 0) videoUnits = MakeH264Units(video, log);
        hostileScenario.Run(videoUnits, video);
      }
      videoScenario.Run();
      peer.WaitClosed(120000);
      log.Write("session-ended");
    } catch (const std::exception& e) {
      Reply(fd, "error", e.what());
      close(fd);
      log.Write("session-failed", Field("error", e.what()));
    }
  }
  close(listener);
  unlink(control.c_str());
  return 0;
}
