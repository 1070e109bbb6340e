/*
 * Plans one pass of the native window registry from the host's window list and a table of facts
 * about local windows. The functions return positions into the list or remote ids, and the caller
 * carries them out. They share no state. The stacking positions returned by StackingOrder are the
 * input that ActivationCandidate reads, and its candidate is always the first of them.
 */
#include "rail/WindowRegistryPass.h"

#include <algorithm>
#include <unordered_set>

namespace zorvanesse::rail {
namespace {

using Flags = zorvan::protocol::rail::WindowStateFlags;
// StackingOrder requires exactly the Visible bit among these three, so a window that is visible
// but also minimized or hidden is left out.
constexpr std::uint32_t kShownMask = Flags::Visible | Flags::Minimized | Flags::Hidden;
// ActivationCandidate requires Foreground to be set and both NoActivate and Disabled to be clear.
constexpr std::uint32_t kActivationMask = Flags::Foreground | Flags::NoActivate | Flags::Disabled;

const LocalWindowFacts* Find(const LocalWindowTable& local, std::uint64_t id) {
  const auto it = local.find(id);
  return it == local.end() ? nullptr : &it->second;
}

bool Shown(const LocalWindowTable& local, std::uint64_t id) {
  const LocalWindowFacts* facts = Find(local, id);
  return facts && facts->shown;
}

}  // namespace

// Ids outside the window stream range are rejected, so the table only holds ids that a state could
// match. A repeated id overwrites its stored generation.
bool RecordConfiguredStream(ConfiguredStreams& streams, quint64 streamId, quint32 generation) {
  if (streamId < zorvan::protocol::rail::kMinWindowStreamId ||
      streamId > zorvan::protocol::rail::kMaxWindowStreamId) {
    return false;
  }
  streams.insert(streamId, generation);
  return true;
}

WindowsPlan PlanWindows(const std::vector<WindowState>& list, const LocalWindowTable& local,
                        const ConfiguredStreams& streams) {
  WindowsPlan plan;
  std::unordered_set<std::uint64_t> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const LocalWindowFacts* facts = Find(local, list[i].id);
    // A local window is kept only when both its id and its stream id match. If the stream changed,
    // the window goes to remove, and the same state may then be created anew in the same plan.
    if (facts && facts->streamId == list[i].stream_id) {
      plan.update.push_back(i);
      kept.insert(list[i].id);
    }
  }
  for (const auto& [id, facts] : local)
    if (kept.count(id) == 0) plan.remove.push_back(id);
  // When the list has duplicate ids, only the first state that qualifies gets a new window.
  std::unordered_set<std::uint64_t> created;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const WindowState& state = list[i];
    // Stream id 0 or generation 0 never creates a window. Creation also waits for the recorded
    // generation to match: a state at generation 3 is skipped while the table holds 2.
    if (kept.count(state.id) != 0 || created.count(state.id) != 0 || state.stream_id == 0 ||
        state.stream_generation == 0) {
      continue;
    }
    const auto configured = streams.constFind(state.stream_id);
    if (configured == streams.cend() || configured.value() != state.stream_generation) continue;
    plan.create.push_back(i);
    created.insert(state.id);
  }
  return plan;
}

std::vector<TransientParentChange> PlanTransientParents(const std::vector<WindowState>& list,
                                                        const LocalWindowTable& local) {
  std::vector<TransientParentChange> changed;
  for (const WindowState& state : list) {
    const LocalWindowFacts* facts = Find(local, state.id);
    if (!facts || !facts->shown) continue;
    // An owner that has no local window, or whose window is not shown, gives parent 0.
    const std::uint64_t wanted =
        state.owner_id != 0 && Shown(local, state.owner_id) ? state.owner_id : 0;
    if (facts->transientParent != wanted) changed.push_back({state.id, wanted});
  }
  std::vector<TransientParentChange> plan;
  // Clearing comes first. Suppose A hung below B and now B wants A. The plan is {A,0} and then
  // {B,A}, so the window system never sees a cycle.
  for (const TransientParentChange& change : changed)
    if (Find(local, change.window)->transientParent != 0) plan.push_back({change.window, 0});
  for (const TransientParentChange& change : changed)
    if (change.parent != 0) plan.push_back(change);
  return plan;
}

std::vector<std::size_t> StackingOrder(const std::vector<WindowState>& list,
                                       const LocalWindowTable& local) {
  std::vector<std::size_t> stacked;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (Shown(local, list[i].id) && (list[i].flags & kShownMask) == Flags::Visible)
      stacked.push_back(i);
  // Sorting is by ascending z_order, and the first entry is the top. Equal values keep their list
  // order.
  std::stable_sort(stacked.begin(), stacked.end(), [&](std::size_t a, std::size_t b) {
    return list[a].z_order < list[b].z_order;
  });
  return stacked;
}

std::optional<std::size_t> ActivationCandidate(const std::vector<WindowState>& list,
                                               const std::vector<std::size_t>& stacking) {
  // Only the top stacked state is considered. If it fails the mask, there is no candidate, even
  // when a lower window would pass.
  if (stacking.empty() || (list[stacking.front()].flags & kActivationMask) != Flags::Foreground)
    return std::nullopt;
  return stacking.front();
}

}  // namespace zorvanesse::rail
