#pragma once
// The decisions of the native window registry's reconciliation pass (NativeWindows), as pure
// functions of the host's window list and of what the registry knows of its local windows:
// which windows take a new state, which are destroyed and which are created; the transient
// parents, changed in an order that never makes a cycle of them (Qt walks transient parents
// without a bound); the stacking order; the window the local focus follows. Qt Core only, so
// the fuzz build has them; NativeWindows carries them out.
//
// Thread contract: any thread; no shared state.
#include <QHash>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/rail/WindowState.h"

namespace zorvanesse::rail {

using zorvan::protocol::rail::WindowState;

// What the pass knows of one local window (keyed by its remote window id).
struct LocalWindowFacts {
  std::uint32_t streamId = 0;  // the stream id of the state the window was last given
  bool shown = false;          // presentation ready and a frame presented
  std::uint64_t transientParent = 0;  // the remote id of its transient parent; 0 for none
};
using LocalWindowTable = std::map<std::uint64_t, LocalWindowFacts>;

// Stream id to the generation the session last reported configured for it.
using ConfiguredStreams = QHash<quint64, quint32>;

// Stores `generation` for `streamId` when it is a window stream's id; any other id can never
// show a window and takes no entry (the table stays within the window stream ids). True
// when stored.
bool RecordConfiguredStream(ConfiguredStreams& streams, quint64 streamId, quint32 generation);

// The windows a pass changes, from the list (positions into it) and the local windows: the
// states that go to the window of the same id and stream, the windows destroyed, and the
// states whose stream is configured at their generation that get a new window.
struct WindowsPlan {
  std::vector<std::size_t> update;    // states handed to the window of the same id and stream
  std::vector<std::uint64_t> remove;  // local windows whose id left the list or changed stream
  std::vector<std::size_t> create;    // states that get a new local window, in list order
};
WindowsPlan PlanWindows(const std::vector<WindowState>& list, const LocalWindowTable& local,
                        const ConfiguredStreams& streams);

// One transient-parent change: `parent` is a remote window id, 0 for none.
struct TransientParentChange {
  std::uint64_t window = 0;
  std::uint64_t parent = 0;
  friend bool operator==(const TransientParentChange&, const TransientParentChange&) = default;
};
// Each shown local window's wanted transient parent is its owner's local window when that is
// shown, else none. The changes come in the order to make them: first every window that
// changes lets go of its parent, then the new parents are set, so that no step links a
// window to one that still hangs below it.
std::vector<TransientParentChange> PlanTransientParents(const std::vector<WindowState>& list,
                                                        const LocalWindowTable& local);

// The positions of the states with a shown local window that are visible, not minimized
// and not hidden, by z order, top first (stable among equal values).
std::vector<std::size_t> StackingOrder(const std::vector<WindowState>& list,
                                       const LocalWindowTable& local);

// The first stacked state (a position from StackingOrder) when it is active on the host,
// activatable and enabled: the window the local focus follows.
std::optional<std::size_t> ActivationCandidate(const std::vector<WindowState>& list,
                                               const std::vector<std::size_t>& stacking);

}  // namespace zorvanesse::rail
