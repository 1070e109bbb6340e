#pragma once
// NativeWindows: the registry of the local windows of an applications session. One
// reconciliation pass (SyncWindows) makes the local windows agree with the applications
// controller's window list: it applies each state to its window, destroys the windows that
// disappeared or changed stream, creates a window for each remote window whose stream the
// controller has configured with the listed generation, sets owned windows' transient
// parents, moves the local focus to a dialog the host activated, and restacks the shown
// windows in the host's z order (X11: _NET_RESTACK_WINDOW under a window manager, a sibling
// configure without one). Every trigger simply runs the whole pass again. The pass's
// decisions are WindowRegistryPass's; this class carries them out on the windows.
//
// Thread contract: GUI thread only.
#include <QHash>
#include <QObject>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include "rail/RemoteWindowHost.h"
#include "rail/WindowRegistryPass.h"

namespace zorvanesse::input {
class InputController;
}

namespace zorvanesse::rail {

class ApplicationsController;
class RemoteWindow;

class NativeWindows : public QObject {
 public:
  NativeWindows(RemoteWindowHost* host, ApplicationsController* applications,
                input::InputController* input);
  ~NativeWindows() override;

  void SyncWindows();

  // Read access for tests.
  RemoteWindow* Window(quint64 id) const;
  std::size_t Count() const { return windows_.size(); }

 private:
  // What the pass needs to know of the local windows now.
  LocalWindowTable LocalWindows() const;

  RemoteWindowHost* host_;
  ApplicationsController* applications_;
  input::InputController* input_;
  ConfiguredStreams configuredStreams_;
  std::array<std::uint8_t, 16> snapshotId_{};
  std::map<quint64, std::unique_ptr<RemoteWindow>> windows_;
};

}  // namespace zorvanesse::rail
