// Writes the seed corpora of the rail fuzz targets: one control payload (the bytes behind the
// record header) per file.
//   rail_seed_generator <control corpus dir> <delta corpus dir>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/rail/RailSamples.h"
#include "common/records/RecordLayouts.h"

using namespace zorvan::protocol::rail;

namespace {

// Gives the file stem for each kind. A value outside the switch falls through to "unknown".
const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::CatalogRequest:
      return "catalog-request";
    case ControlKind::Catalog:
      return "catalog";
    case ControlKind::Launch:
      return "launch";
    case ControlKind::LaunchResult:
      return "launch-result";
    case ControlKind::SessionOptions:
      return "session-options";
    case ControlKind::SignOut:
      return "sign-out";
    case ControlKind::WindowsRequest:
      return "windows-request";
    case ControlKind::WindowsSnapshot:
      return "windows-snapshot";
    case ControlKind::WindowCommand:
      return "window-command";
    case ControlKind::WindowsDelta:
      return "windows-delta";
    case ControlKind::WindowPixels:
      return "window-pixels";
  }
  return "unknown";
}

bool Write(const std::string& path, const Control& control) {
  std::vector<std::uint8_t> record;
  // Encodes the full record. The write below then skips the first kRecordHeaderSize bytes, so the
  // header never reaches the file.
  if (!EncodeControl(control, 1, record)) {
    std::fprintf(stderr, "cannot encode %s\n", path.c_str());
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(record.data()) + zorvan::protocol::kRecordHeaderSize,
            static_cast<std::streamsize>(record.size() - zorvan::protocol::kRecordHeaderSize));
  // False if the file could not be opened or written.
  return static_cast<bool>(out);
}

WindowChange Change(WindowChangeKind kind, WindowState state, std::uint32_t mask) {
  return WindowChange{kind, std::move(state), mask};
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 on wrong usage and with 1 when any seed failed to encode or write.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <control corpus dir> <delta corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string control_dir = argv[1];
  const std::string delta_dir = argv[2];
  bool ok = true;

  // Using ok &= keeps going after a failed file, so every seed is still attempted.
  for (ControlKind kind : samples::kAllKinds) {
    ok &= Write(control_dir + "/" + KindName(kind) + ".bin", samples::SampleControl(kind));
  }
  Control anonymous = samples::SampleControl(ControlKind::CatalogRequest);
  // The same request with a value-initialized session id.
  anonymous.session_id = {};
  ok &= Write(control_dir + "/catalog-request-anonymous.bin", anonymous);
  Control close = samples::SampleControl(ControlKind::WindowCommand);
  close.action = WindowCommandAction::Close;
  // A close needs no rectangle, so rect is cleared.
  close.rect = {};
  ok &= Write(control_dir + "/window-command-close.bin", close);

  // Deltas that continue the sample list (windows 10 owning 11, and 12).
  Control delta = samples::SampleControl(ControlKind::WindowsDelta);
  ok &= Write(delta_dir + "/mixed.bin", delta);
  // Only mixed.bin carries an icon; the later deltas carry none.
  delta.icons.clear();

  WindowState moved = samples::SampleWindow(12, 9);
  moved.bounds = {-50, 10, 300, 200};
  moved.outer_bounds = {};
  moved.maximized = {};
  // Clearing maximized makes the conversion drop the limits as a whole. The track sizes are
  // therefore zeroed too, so the state matches what decoding gives back.
  moved.min_track_width = moved.min_track_height = 0;
  moved.max_track_width = moved.max_track_height = 0;
  // Window 12 moves to z order 9 with new bounds. Only geometry and z order are in the mask.
  delta.changes = {Change(WindowChangeKind::Updated, moved,
                          WindowStateMask::Geometry | WindowStateMask::ZOrder)};
  ok &= Write(delta_dir + "/update-geometry.bin", delta);

  WindowState reowned;
  reowned.id = 11;
  reowned.owner_id = 12;
  WindowState gone;
  gone.id = 10;
  // Destroying 10 alone is refused while 11 is still owned by it. This delta therefore moves 11 to
  // owner 12 in the same set of changes. A destroy carries mask 0.
  delta.changes = {Change(WindowChangeKind::Updated, reowned, WindowStateMask::Owner),
                   Change(WindowChangeKind::Destroyed, gone, 0)};
  ok &= Write(delta_dir + "/reown-and-destroy.bin", delta);

  delta.changes.clear();
  // Ids 20..27 are each owned by the id before them, with z order 40 - id, so 20 gets 20 and 27
  // gets 13. With the 3 listed windows that makes 11 in all.
  for (std::uint64_t id = 20; id < 28; ++id) {
    delta.changes.push_back(
        Change(WindowChangeKind::Created,
               samples::SampleWindow(id, static_cast<std::uint32_t>(40 - id), id - 1),
               WindowStateMask::All));
  }
  // Window 20 would be owned by 19, which is not in the list, so it is attached to 12 instead.
  delta.changes.front().state.owner_id = 12;
  ok &= Write(delta_dir + "/create-owner-chain.bin", delta);

  WindowState everything = samples::SampleWindow(10, 4);
  // Stream id and generation both zero and an empty application id are accepted states. Serial 7
  // with kind 3 sets the move-size pair together.
  everything.stream_id = 0;
  everything.stream_generation = 0;
  everything.application_id.clear();
  everything.move_size_serial = 7;
  everything.move_size_kind = 3;
  delta.changes = {Change(WindowChangeKind::Updated, everything, WindowStateMask::All)};
  ok &= Write(delta_dir + "/update-all.bin", delta);
  return ok ? 0 : 1;
}
