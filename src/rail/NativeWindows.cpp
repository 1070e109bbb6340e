#include "rail/NativeWindows.h"

#include <QGuiApplication>
#include <algorithm>
#include <vector>

#include "diagnostics/Logging.h"
#include "rail/ApplicationsController.h"
#include "rail/RemoteWindow.h"
#include "rail/X11Windows.h"

namespace zorvanesse::rail {
namespace {

using Flags = zorvan::protocol::rail::WindowStateFlags;
constexpr std::uint32_t kShownMask = Flags::Visible | Flags::Minimized | Flags::Hidden;
constexpr std::uint32_t kActivationMask = Flags::Foreground | Flags::NoActivate | Flags::Disabled;

}  // namespace

NativeWindows::NativeWindows(RemoteWindowHost* host,
                             ApplicationsController* applications, input::InputController* input)
    : host_(host), applications_(applications), input_(input) {
  connect(applications_, &ApplicationsController::windowsChanged, this, [this] { SyncWindows(); });
  connect(host_, &RemoteWindowHost::applicationStreamConfigured, this,
          [this](qulonglong stream, uint generation) {
            configuredStreams_.insert(stream, generation);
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

void NativeWindows::SyncWindows() {
  if (!applications_->WindowsReady()) {
    windows_.clear();
    snapshotId_ = {};
    if (!applications_->ready()) configuredStreams_.clear();
    return;
  }
  if (applications_->SnapshotId() != snapshotId_) {
    windows_.clear();
    snapshotId_ = applications_->SnapshotId();
  }
  QWindow* focus = QGuiApplication::focusWindow();
  const bool remoteFocus = QGuiApplication::applicationState() == Qt::ApplicationActive && focus &&
                           focus->isActive() && focus->property("railWindow").toBool();

  const std::vector<WindowState>& list = applications_->Windows();
  for (const WindowState& state : list) {
    const auto it = windows_.find(state.id);
    if (it != windows_.end() && it->second->State().stream_id == state.stream_id)
      it->second->ApplyState(state);
  }
  for (auto it = windows_.begin(); it != windows_.end();) {
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&](const WindowState& s) { return s.id == it->first; });
    if (entry == list.end() || entry->stream_id != it->second->State().stream_id) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  for (const WindowState& state : list) {
    if (windows_.count(state.id) != 0 || state.stream_id == 0 || state.stream_generation == 0)
      continue;
    const auto configured = configuredStreams_.constFind(state.stream_id);
    if (configured == configuredStreams_.cend() || configured.value() != state.stream_generation)
      continue;
    qCInfo(diagnostics::VideoLogCategory).noquote()
        << "Creating RAIL window" << state.id << "stream" << state.stream_id;
    auto window = std::make_unique<RemoteWindow>(host_, applications_, input_, state);
    connect(
        window.get(), &QWindow::opacityChanged, this, [this] { SyncWindows(); },
        Qt::QueuedConnection);
    windows_.emplace(state.id, std::move(window));
  }

  for (const WindowState& state : list) {
    RemoteWindow* window = Window(state.id);
    if (!window || !window->Shown()) continue;
    RemoteWindow* owner = state.owner_id != 0 ? Window(state.owner_id) : nullptr;
    QWindow* wanted = owner && owner->Shown() ? owner : nullptr;
    if (window->transientParent() != wanted) window->setTransientParent(wanted);
  }

  std::vector<const WindowState*> stacked;
  for (const WindowState& state : list) {
    RemoteWindow* window = Window(state.id);
    if (window && window->Shown() && (state.flags & kShownMask) == Flags::Visible)
      stacked.push_back(&state);
  }
  std::stable_sort(stacked.begin(), stacked.end(), [](const WindowState* a, const WindowState* b) {
    return a->z_order < b->z_order;
  });

  if (remoteFocus && !stacked.empty() &&
      (stacked.front()->flags & kActivationMask) == Flags::Foreground) {
    RemoteWindow* window = Window(stacked.front()->id);
    if (window->transientParent() && !window->isActive()) window->requestActivate();
  }

  for (std::size_t i = 0; i + 1 < stacked.size(); ++i) {
    RemoteWindow* upper = Window(stacked[i]->id);
    RemoteWindow* lower = Window(stacked[i + 1]->id);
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
