// Window-list deltas from the host applied to a small list.
#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "RailFuzzSupport.h"
#include "common/rail/RailControl.h"
#include "common/rail/RailSamples.h"
#include "common/rail/WindowState.h"

using namespace zorvan::protocol::rail;

namespace {

// The invariants of every list ApplyWindowsDelta hands out.
void CheckList(const std::vector<WindowState>& list) {
  fuzz::Require(list.size() <= kMaxWindows);
  fuzz::Require(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.z_order < b.z_order; }));
  std::map<std::uint64_t, std::uint64_t> owners;
  for (const WindowState& w : list) fuzz::Require(owners.emplace(w.id, w.owner_id).second);
  for (const auto& [id, first] : owners) {
    std::uint64_t owner = first;
    // Walks each window's owner chain until it reaches 0. A chain longer than the number of
    // windows, one that returns to the window itself, or an owner missing from the list fails. For
    // example, A owned by B and B owned by 0 ends after one step.
    for (std::size_t steps = 0; owner != 0; ++steps) {
      fuzz::Require(steps < owners.size() && owner != id && owners.count(owner) == 1);
      // The count check just above ensures this lookup never inserts a new entry.
      owner = owners[owner];
    }
  }
}

void ApplyAndCheck(const Control& delta, std::uint64_t version,
                   const std::array<std::uint8_t, 16>& snapshot_id) {
  std::vector<WindowState> list = samples::SampleWindowList();
  const std::vector<WindowState> before = list;
  // A refused delta must leave the list exactly as it was.
  if (!ApplyWindowsDelta(delta, version, snapshot_id, list)) {
    fuzz::Require(list == before);
    return;
  }
  CheckList(list);
  for (const WindowChange& change : delta.changes) {
    const bool present = std::any_of(list.begin(), list.end(),
                                     [&](const WindowState& w) { return w.id == change.state.id; });
    // Every changed window must be listed afterwards, unless its change destroyed it.
    fuzz::Require(present == (change.kind != WindowChangeKind::Destroyed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Control delta;
  if (!DecodeControl(fuzz::WrapInRecord(std::span<const std::uint8_t>(data, size)), delta)) {
    return 0;
  }
  // Against the list the seeds continue, and against a list whose version and snapshot the
  // delta matches whatever they are.
  ApplyAndCheck(delta, samples::kListVersion, samples::kSnapshotId);
  // Passing the delta's own base version and snapshot gets it past the version check, so its
  // changes are actually exercised.
  ApplyAndCheck(delta, delta.base_version, delta.snapshot_id);
  return 0;
}
