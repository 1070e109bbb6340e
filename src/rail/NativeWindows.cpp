/*
 * Keeps one local RemoteWindow for each remote window in the applications controller's current
 * list, and reconciles the two in SyncWindows. The whole pass reruns when the window list changes,
 * when the host configures an application stream, when a monitor window reports ready, or when a
 * window's opacity changes. Each pass first discards every window if the list is not ready or its
 * snapshot id changed. It then carries out the update, remove and create lists from PlanWindows,
 * sets transient parents, forwards activation to a dialog, and restacks visible neighbours through
 * X11 calls. Configured streams are recorded from the host's signal and forgotten once the
 * controller stops being ready.
 */
#include "rail/NativeWindows.h"

#include <QGuiApplication>
#include <optional>
#include <unordered_map>
#include <vector>

#include "diagnostics/Logging.h"
#include "rail/ApplicationsController.h"
#include "rail/RemoteWindow.h"
#include "rail/X11Windows.h"

namespace zorvanesse::rail {

NativeWindows::NativeWindows(RemoteWindowHost* host,
                             ApplicationsController* applications, input::InputController* input)
    : host_(host), applications_(applications), input_(input) {
  connect(applications_, &ApplicationsController::windowsChanged, this, [this] { SyncWindows(); });
  connect(host_, &RemoteWindowHost::applicationStreamConfigured, this,
          [this](qulonglong stream, uint generation) {
            RecordConfiguredStream(configuredStreams_, stream, generation);
            SyncWindows();
          });
  connect(
      host_, &RemoteWindowHost::monitorWindowReady, this,
      [this](QObject*, bool ready) {
        if (ready) SyncWindows();
      },
      Qt::QueuedConnection);
}

NativeWindows::~NativeWindows() {
  windows_.clear();
}

RemoteWindow* NativeWindows::Window(quint64 id) const {
  const auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

LocalWindowTable NativeWindows::LocalWindows() const {
  std::unordered_map<const QWindow*, std::uint64_t> ids;
  // This maps each window's address back to its remote id, so a transient parent is reported as an
  // id. A parent that is not one of these windows becomes 0.
  for (const auto& [id, window] : windows_) ids.emplace(window.get(), id);
  LocalWindowTable table;
  for (const auto& [id, window] : windows_) {
    const auto parent = ids.find(window->transientParent());
    table.emplace(id, LocalWindowFacts{window->State().stream_id, window->Shown(),
                                       parent == ids.end() ? 0 : parent->second});
  }
  return table;
}

void NativeWindows::SyncWindows() {
  if (!applications_->WindowsReady()) {
    windows_.clear();
    snapshotId_ = {};
    // Recorded streams survive a window list that is only temporarily unready. They are dropped
    // only when the controller itself is not ready.
    if (!applications_->ready()) configuredStreams_.clear();
    return;
  }
  // A new snapshot id means the ids in the list belong to a different snapshot, so every existing
  // window is destroyed and rebuilt from scratch.
  if (applications_->SnapshotId() != snapshotId_) {
    windows_.clear();
    snapshotId_ = applications_->SnapshotId();
  }
  QWindow* focus = QGuiApplication::focusWindow();
  // Activation is forwarded only while this application is active and its focused, active window
  // carries the railWindow property, i.e. the user is already inside a remote window.
  const bool remoteFocus = QGuiApplication::applicationState() == Qt::ApplicationActive && focus &&
                           focus->isActive() && focus->property("railWindow").toBool();

  const std::vector<WindowState>& list = applications_->Windows();
  const WindowsPlan plan = PlanWindows(list, LocalWindows(), configuredStreams_);
  // Updates index into list and look the window up with at(), which throws for an id not in the
  // map. Removes run before creates, because emplace does not replace an existing key: a window
  // whose stream changed must be gone before its replacement with the same id is added.
  for (const std::size_t i : plan.update) windows_.at(list[i].id)->ApplyState(list[i]);
  for (const std::uint64_t id : plan.remove) windows_.erase(id);
  for (const std::size_t i : plan.create) {
    const WindowState& state = list[i];
    qCInfo(diagnostics::VideoLogCategory).noquote()
        << "Creating RAIL window" << state.id << "stream" << state.stream_id;
    auto window = std::make_unique<RemoteWindow>(host_, applications_, input_, state);
    connect(
        window.get(), &QWindow::opacityChanged, this, [this] { SyncWindows(); },
        Qt::QueuedConnection);
    windows_.emplace(state.id, std::move(window));
  }

  // The table is rebuilt after creating windows, so newly created windows can take part as
  // transient parents and in stacking.
  const LocalWindowTable local = LocalWindows();
  for (const TransientParentChange& change : PlanTransientParents(list, local))
    Window(change.window)->setTransientParent(change.parent != 0 ? Window(change.parent) : nullptr);

  const std::vector<std::size_t> stacked = StackingOrder(list, local);
  const std::optional<std::size_t> candidate = ActivationCandidate(list, stacked);
  if (remoteFocus && candidate) {
    RemoteWindow* window = Window(list[*candidate].id);
    // Only an owned (transient) window that is not already active is asked to take focus.
    if (window->transientParent() && !window->isActive()) window->requestActivate();
  }

  // The loop walks adjacent pairs from top to bottom of the host's order. Pairs are skipped when
  // either window is hidden, has no native id yet, or has the stays-on-top hint. The lower window
  // is restacked only when the X11 query answers, and answers false.
  for (std::size_t i = 0; i + 1 < stacked.size(); ++i) {
    RemoteWindow* upper = Window(list[stacked[i]].id);
    RemoteWindow* lower = Window(list[stacked[i + 1]].id);
    if (!upper->isVisible() || !lower->isVisible()) continue;
    const WId u = upper->winId(), l = lower->winId();
    if (u == 0 || l == 0 || u == l) continue;
    // The stays-on-top windows keep their own layer (X11 has no per-window topmost style
    // that our windows could carry besides this hint).
    if ((upper->flags() | lower->flags()) & Qt::WindowStaysOnTopHint) continue;
    const std::optional<bool> above = x11::StackedAbove(u, l);
    if (!above || *above) continue;
    x11::RestackBelow(l, u);
  }
}

}  // namespace zorvanesse::rail
