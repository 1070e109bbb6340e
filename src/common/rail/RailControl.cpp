/*
 * Encodes and decodes rail control records: a record header followed by one protobuf Control
 * message that carries exactly one payload. Decoding checks the header, then runs
 * PrecheckControlBytes, a wire scan that refuses groups and a second payload field and caps the
 * repeated elements of counted payloads before any object is built. It then checks string fields
 * for UTF-8 on the wire, parses under byte and recursion limits, validates the built message and
 * copies it into the flat Control. Encoding builds the protobuf with BuildPayload, runs the same
 * validation plus a UTF-8 check on the built message, and serializes directly after the header.
 * The public entry points turn std::bad_alloc into false.
 */
#include "common/rail/RailControl.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/records/RecordLayouts.h"
#include "common/records/WireStrings.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvan::protocol::rail {
namespace {

namespace pb = ::zorvanesse::protocol::rail::v1;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// The local limit must equal the rail limit, so the size checks here and the parse limit agree
// with the rest of the rail code.
static_assert(kMaxControlBytes == kMaxRailControlBytes);

// Wire types 3 and 4 mark the start and end of a group. Every scan here refuses groups outright.
constexpr std::uint32_t kWireTypeStartGroup = 3;
constexpr std::uint32_t kWireTypeEndGroup = 4;
// A tag is (field << 3) | wire type, so fields 10 to 20 with any wire type span tags 80 to 167.
// Field 10 length-delimited, for example, is 82.
constexpr std::uint32_t kFirstPayloadTag = 10 << 3;       // Control field 10, any wire type
constexpr std::uint32_t kLastPayloadTag = (20 << 3) | 7;  // Control field 20, any wire type
// Field 2 gives tag 18.
constexpr std::uint32_t LengthDelimitedTag(std::uint32_t field) {
  return (field << 3) | 2;
}

// Element counts the sub-message scan bounds: at most `max_first` of `first_tag` and at most
// `max_second` of `second_tag` (0 for none).
struct ElementLimits {
  // These are whole tags, so field number and wire type must both match. A second_tag of 0 turns
  // the second count off, since no read tag is 0.
  std::uint32_t first_tag;
  std::size_t max_first;
  std::uint32_t second_tag;
  std::size_t max_second;
};

// The catalog counts field 2. The snapshot counts fields 3 and 4, which the string table below
// maps to windows and icons. The delta counts fields 4 and 5.
constexpr ElementLimits kCatalogLimits{LengthDelimitedTag(2), kMaxCatalogEntries, 0, 0};
constexpr ElementLimits kSnapshotLimits{LengthDelimitedTag(3), kMaxWindows, LengthDelimitedTag(4),
                                        kMaxIcons};
// Work areas are bounded here as well, so that no message can make the parser build more
// repeated elements than validation would accept.
constexpr ElementLimits kSessionOptionsLimits{LengthDelimitedTag(2), kMaxWorkAreas, 0, 0};
constexpr ElementLimits kDeltaLimits{LengthDelimitedTag(4), kMaxDeltaChanges, LengthDelimitedTag(5),
                                     kMaxIcons};

// The low three bits of a tag are its wire type.
bool IsGroupTag(std::uint32_t tag) {
  const std::uint32_t wire_type = tag & 7;
  return wire_type == kWireTypeStartGroup || wire_type == kWireTypeEndGroup;
}

// The scan ended on a tag of 0: true when that was the clean end of the bytes rather than a
// malformed tag or a literal zero tag.
bool EndedCleanly(CodedInputStream& in) {
  // ReadTag returns 0 both at the end of the bytes and on a bad or zero tag. ConsumedEntireMessage
  // is true only in the first case.
  return in.ConsumedEntireMessage();
}

// Counts only the top-level fields of one sub-message. SkipField steps over each value without
// looking inside nested bytes. A count fails when it passes its maximum: with max_first = 3, the
// fourth element makes first 4 and the scan returns false.
bool ScanSubMessage(std::span<const std::uint8_t> bytes, const ElementLimits& limits) {
  // The int cast holds because callers pass sub-spans of a payload already bounded by
  // kMaxControlBytes.
  CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
  std::size_t first = 0;
  std::size_t second = 0;
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return EndedCleanly(in);
    if (IsGroupTag(tag)) return false;
    if (tag == limits.first_tag && ++first > limits.max_first) return false;
    if (limits.second_tag != 0 && tag == limits.second_tag && ++second > limits.max_second) {
      return false;
    }
    // Fails on truncated or malformed values.
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// Maps the outer tag of a payload to the limits of its repeated elements. Other payloads, and
// counted fields with a wire type other than length-delimited, get null and are only skipped.
const ElementLimits* CountedPayload(std::uint32_t tag) {
  switch (tag) {
    case LengthDelimitedTag(pb::Control::kCatalogFieldNumber):
      return &kCatalogLimits;
    case LengthDelimitedTag(pb::Control::kWindowsSnapshotFieldNumber):
      return &kSnapshotLimits;
    case LengthDelimitedTag(pb::Control::kWindowsDeltaFieldNumber):
      return &kDeltaLimits;
    case LengthDelimitedTag(pb::Control::kSessionOptionsFieldNumber):
      return &kSessionOptionsLimits;
    default:
      return nullptr;
  }
}

// Bounds the byte length and refuses NUL bytes. UTF-8 is checked separately.
bool IsValidTitleText(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

template <typename Icons>
bool ValidateIcons(const Icons& icons) {
  // The count is checked first, so the pairwise duplicate check below runs over at most kMaxIcons
  // entries.
  if (static_cast<std::size_t>(icons.size()) > kMaxIcons) return false;
  for (int i = 0; i < icons.size(); ++i) {
    const pb::WindowIcon& icon = icons.Get(i);
    // Each image must be exactly kWindowIconBytes long, and each id must not repeat an earlier
    // one.
    if (!IsValidId(icon.id()) || icon.image().size() != kWindowIconBytes) return false;
    for (int j = 0; j < i; ++j) {
      if (icons.Get(j).id() == icon.id()) return false;
    }
  }
  return true;
}

bool ValidateCatalog(const pb::Catalog& catalog) {
  // Entry ids must be unique and titles non-empty. Each icon is capped, and the running sum of
  // icon sizes is capped as well: the first entry that pushes the sum past
  // kMaxCatalogIconTotalBytes fails the catalog.
  if (static_cast<std::size_t>(catalog.entries_size()) > kMaxCatalogEntries) return false;
  std::size_t icon_bytes = 0;
  for (int i = 0; i < catalog.entries_size(); ++i) {
    const pb::CatalogEntry& entry = catalog.entries(i);
    if (!IsValidId(entry.id())) return false;
    for (int j = 0; j < i; ++j) {
      if (catalog.entries(j).id() == entry.id()) return false;
    }
    if (entry.title().empty() || !IsValidTitleText(entry.title(), kMaxCatalogTitleBytes)) {
      return false;
    }
    if (entry.icon().size() > kMaxCatalogIconBytes) return false;
    icon_bytes += entry.icon().size();
    if (icon_bytes > kMaxCatalogIconTotalBytes) return false;
  }
  return true;
}

bool ValidateSessionOptions(const pb::SessionOptions& options) {
  // Any video_modes value at or above kVideoModesLimit is refused.
  if (options.video_modes() >= kVideoModesLimit) return false;
  if (static_cast<std::size_t>(options.work_areas_size()) > kMaxWorkAreas) return false;
  for (const pb::MonitorWorkArea& area : options.work_areas()) {
    const pb::WindowRect& monitor = area.monitor();
    const pb::WindowRect& work = area.work_area();
    if (!IsValidWindowRect(monitor) || !IsValidWindowRect(work)) return false;
    // The edges are computed in 64 bits. The work area must lie inside its monitor: monitor
    // (0,0,1920,1080) with work (0,0,1920,1040) passes, while work (0,40,1920,1080) fails because
    // its bottom edge, 1120, exceeds 1080.
    const std::int64_t monitor_right = std::int64_t{monitor.x()} + monitor.width();
    const std::int64_t monitor_bottom = std::int64_t{monitor.y()} + monitor.height();
    const std::int64_t work_right = std::int64_t{work.x()} + work.width();
    const std::int64_t work_bottom = std::int64_t{work.y()} + work.height();
    if (work.x() < monitor.x() || work.y() < monitor.y() || monitor_right < work_right ||
        monitor_bottom < work_bottom) {
      return false;
    }
  }
  return true;
}

// Every owner chain of the snapshot stays inside it and ends at 0. `owners` holds
// (id, owner_id) of every window, sorted by id, ids unique.
bool OwnerChainsEnd(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& owners) {
  // Binary search over the id-sorted pairs. Returns the owner of id, or null when no window in the
  // snapshot has that id.
  const auto owner_of = [&owners](std::uint64_t id) -> const std::uint64_t* {
    const auto it =
        std::lower_bound(owners.begin(), owners.end(), id,
                         [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    return it != owners.end() && it->first == id ? &it->second : nullptr;
  };
  for (const auto& [id, first_owner] : owners) {
    std::uint64_t owner = first_owner;
    std::size_t steps = 0;
    while (owner != 0) {
      // A chain that returns to its start window is a cycle. A chain longer than the number of
      // windows must repeat some id, so the step cap also ends cycles that never pass through id.
      // Example: A→B, B→C, C→B runs until steps exceeds 3. A→B, B→0 passes.
      if (owner == id || ++steps > owners.size()) return false;
      const std::uint64_t* next = owner_of(owner);
      // An owner that is not a window of this snapshot fails the chain.
      if (next == nullptr) return false;
      owner = *next;
    }
  }
  return true;
}

bool ValidateSnapshot(const pb::WindowsSnapshot& snapshot) {
  // Version 0 is refused.
  if (!IsValidSnapshotId(snapshot.snapshot_id()) || snapshot.version() == 0) return false;
  if (static_cast<std::size_t>(snapshot.windows_size()) > kMaxWindows) return false;
  if (!ValidateIcons(snapshot.icons())) return false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> owners;
  owners.reserve(static_cast<std::size_t>(snapshot.windows_size()));
  for (const pb::WindowState& window : snapshot.windows()) {
    // A snapshot carries complete window states, so every field is checked.
    if (!ValidateWindowState(window, WindowStateMask::All)) return false;
    owners.emplace_back(window.id(), window.owner_id());
  }
  // Sorting by id lets adjacent_find spot duplicate ids. It also lets OwnerChainsEnd binary-search
  // the pairs.
  std::sort(owners.begin(), owners.end());
  const auto same_id = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (std::adjacent_find(owners.begin(), owners.end(), same_id) != owners.end()) return false;
  return OwnerChainsEnd(owners);
}

bool ValidateCommand(const pb::WindowCommand& command) {
  if (!IsValidSnapshotId(command.snapshot_id()) || command.window_id() == 0) return false;
  // Read as unsigned, a negative enum value becomes a large number and fails the bound check.
  const auto action = static_cast<std::uint32_t>(command.action());
  if (action > kMaxWindowAction) return false;
  // The rect is checked only for the two move-resize actions; other actions do not check it.
  if (action == WindowCommandAction::MoveResize || action == WindowCommandAction::MoveResizeOuter) {
    return IsValidWindowRect(command.rect());
  }
  return true;
}

bool ValidateDelta(const pb::WindowsDelta& delta) {
  if (!IsValidSnapshotId(delta.snapshot_id())) return false;
  // Versions must be nonzero and strictly increasing: base 4 with version 5 passes, base 5 with
  // version 5 fails.
  if (delta.base_version() == 0 || delta.base_version() >= delta.version()) return false;
  if (static_cast<std::size_t>(delta.changes_size()) > kMaxDeltaChanges) return false;
  if (static_cast<std::size_t>(delta.icons_size()) > kMaxIcons) return false;
  std::vector<std::uint64_t> ids;
  ids.reserve(static_cast<std::size_t>(delta.changes_size()));
  for (const pb::WindowChange& change : delta.changes()) {
    std::uint64_t id = 0;
    switch (change.change_case()) {
      case pb::WindowChange::kCreated:
        if (!ValidateWindowState(change.created().state(), WindowStateMask::All)) return false;
        id = change.created().state().id();
        break;
      case pb::WindowChange::kUpdated:
        // An update is checked only against the fields its changed_mask names.
        if (!ValidateWindowState(change.updated().state(), change.updated().changed_mask())) {
          return false;
        }
        id = change.updated().state().id();
        break;
      case pb::WindowChange::kDestroyed:
        id = change.destroyed().window_id();
        break;
      default:
        return false;
    }
    // Id 0 is refused, including a destroyed change without an id. The sort below makes any window
    // that appears twice in one delta fail.
    if (id == 0) return false;
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  return ValidateIcons(delta.icons());
}

bool ValidatePixels(const pb::WindowPixels& pixels) {
  if (pixels.stream_id() < kMinWindowStreamId || pixels.stream_id() > kMaxWindowStreamId) {
    return false;
  }
  if (pixels.generation() == 0 || pixels.frame_number() == 0) return false;
  if (pixels.total_size() < kMinPixelTotalSize || pixels.total_size() > kMaxPixelTotalSize) {
    return false;
  }
  // The offset must lie inside the frame, so total_size - offset cannot underflow. The piece must
  // hold 1 to kMaxPixelPieceBytes bytes and fit in the rest of the frame: with total 1000 and
  // offset 900, at most 100 bytes.
  if (pixels.offset() >= pixels.total_size()) return false;
  const std::size_t size = pixels.data().size();
  return size >= 1 && size <= kMaxPixelPieceBytes && size <= pixels.total_size() - pixels.offset();
}

// The string fields of a built message that no id rule already restricts to ASCII. The
// serializer would write invalid UTF-8 anyway (and complain on standard error), leaving a
// record that every parser refuses.
bool StringsAreUtf8(const pb::Control& message) {
  // Only free-text fields are checked here. Ids already pass IsValidId, which allows ASCII only.
  const auto window_ok = [](const pb::WindowState& state) { return IsUtf8(state.title()); };
  switch (message.payload_case()) {
    case pb::Control::kCatalog:
      return std::all_of(message.catalog().entries().begin(), message.catalog().entries().end(),
                         [](const pb::CatalogEntry& entry) { return IsUtf8(entry.title()); });
    case pb::Control::kLaunchResult:
      return IsUtf8(message.launch_result().message());
    case pb::Control::kWindowsSnapshot:
      return std::all_of(message.windows_snapshot().windows().begin(),
                         message.windows_snapshot().windows().end(), window_ok);
    case pb::Control::kWindowsDelta:
      for (const pb::WindowChange& change : message.windows_delta().changes()) {
        if (change.has_created() && !window_ok(change.created().state())) return false;
        if (change.has_updated() && !window_ok(change.updated().state())) return false;
      }
      return true;
    default:
      return true;
  }
}

// Where the schema has string fields: the length-delimited fields of one message that are
// strings (`message` is null) or lead to messages holding strings.
constexpr StringField kIconFields[] = {{1, nullptr}};
// Each entry is a field number and either null (the field itself is a string) or the table of the
// nested message. StringsOnWireAreUtf8 walks this tree over the raw bytes. For example, Control
// field 17 leads to snapshot field 3, which leads to window fields 3, 10 and 11.
constexpr StringFields kIconStrings{kIconFields};
constexpr StringField kWindowFields[] = {{3, nullptr}, {10, nullptr}, {11, nullptr}};
constexpr StringFields kWindowStrings{kWindowFields};
// The created and updated changes both hold their state in field 1, so both change fields below
// share this table.
constexpr StringField kChangeStateFields[] = {{1, &kWindowStrings}};  // created, updated
constexpr StringFields kChangeStateStrings{kChangeStateFields};
constexpr StringField kChangeFields[] = {{1, &kChangeStateStrings}, {2, &kChangeStateStrings}};
constexpr StringFields kChangeStrings{kChangeFields};
constexpr StringField kSnapshotFields[] = {{3, &kWindowStrings}, {4, &kIconStrings}};
constexpr StringFields kSnapshotStrings{kSnapshotFields};
constexpr StringField kDeltaFields[] = {{4, &kChangeStrings}, {5, &kIconStrings}};
constexpr StringFields kDeltaStrings{kDeltaFields};
constexpr StringField kEntryFields[] = {{1, nullptr}, {2, nullptr}};
constexpr StringFields kEntryStrings{kEntryFields};
constexpr StringField kCatalogFields[] = {{2, &kEntryStrings}};
constexpr StringFields kCatalogStrings{kCatalogFields};
constexpr StringField kLaunchFields[] = {{1, nullptr}};
constexpr StringFields kLaunchStrings{kLaunchFields};
constexpr StringField kResultFields[] = {{3, nullptr}};
constexpr StringFields kResultStrings{kResultFields};
// Only these payloads of Control lead to strings; all other fields are not checked for UTF-8 on
// the wire.
constexpr StringField kControlFields[] = {{11, &kCatalogStrings},
                                          {12, &kLaunchStrings},
                                          {13, &kResultStrings},
                                          {17, &kSnapshotStrings},
                                          {19, &kDeltaStrings}};
constexpr StringFields kControlStrings{kControlFields};

std::vector<std::uint8_t> ToBytes(const std::string& bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void CopyId16(const std::string& bytes, std::array<std::uint8_t, 16>& out) {
  // Only a 16-byte string is copied. Any other length, such as the empty session id of an
  // anonymous catalog request, leaves `out` unchanged.
  if (bytes.size() == out.size()) std::memcpy(out.data(), bytes.data(), out.size());
}

std::string Id16ToBytes(const std::array<std::uint8_t, 16>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

template <typename Icons>
void IconsToProto(const std::vector<WindowIcon>& icons, Icons* out) {
  for (const WindowIcon& icon : icons) {
    pb::WindowIcon* message = out->Add();
    message->set_id(icon.id);
    message->set_image(icon.image.data(), icon.image.size());
  }
}

template <typename Icons>
void IconsFromProto(const Icons& icons, std::vector<WindowIcon>& out) {
  out.reserve(static_cast<std::size_t>(icons.size()));
  for (const pb::WindowIcon& icon : icons)
    out.push_back(WindowIcon{icon.id(), ToBytes(icon.image())});
}

// Fills the payload of `message` from `control`; false for counts above the limits and for
// unknown kinds.
bool BuildPayload(const Control& control, pb::Control& message) {
  // Payloads without content still call their mutable accessor, because that is what sets the
  // payload case. Without the call the case stays PAYLOAD_NOT_SET and validation refuses the
  // message.
  switch (control.kind) {
    case ControlKind::CatalogRequest:
      message.mutable_catalog_request();
      return true;
    case ControlKind::Catalog: {
      // Counts are checked before copying, so an oversized vector is never copied into the
      // message. The element rules are applied afterwards by ValidateControl in Encode.
      if (control.entries.size() > kMaxCatalogEntries) return false;
      pb::Catalog* catalog = message.mutable_catalog();
      catalog->set_version(control.version);
      for (const CatalogEntry& entry : control.entries) {
        pb::CatalogEntry* out = catalog->add_entries();
        out->set_id(entry.id);
        out->set_title(entry.title);
        out->set_dedicated(entry.dedicated);
        if (!entry.icon.empty()) out->set_icon(entry.icon.data(), entry.icon.size());
      }
      return true;
    }
    case ControlKind::Launch:
      message.mutable_launch()->set_app_id(control.app_id);
      return true;
    case ControlKind::LaunchResult: {
      pb::LaunchResult* result = message.mutable_launch_result();
      result->set_status(control.status);
      result->set_detail(control.detail);
      result->set_message(control.message);
      return true;
    }
    case ControlKind::SessionOptions: {
      pb::SessionOptions* options = message.mutable_session_options();
      options->set_value_1(control.option_1);
      options->set_video_modes(control.video_modes);
      options->set_value_4(control.option_4);
      options->set_value_5(control.option_5);
      options->set_value_6(control.option_6);
      // The work-area limit is checked by validation; the count is bounded by the caller's
      // own vector here.
      for (const MonitorWorkArea& area : control.work_areas) {
        pb::MonitorWorkArea* out = options->add_work_areas();
        WindowRectToProto(area.monitor, out->mutable_monitor());
        WindowRectToProto(area.work_area, out->mutable_work_area());
      }
      return true;
    }
    case ControlKind::SignOut:
      message.mutable_sign_out();
      return true;
    case ControlKind::WindowsRequest:
      message.mutable_windows_request();
      return true;
    case ControlKind::WindowsSnapshot: {
      if (control.windows.size() > kMaxWindows || control.icons.size() > kMaxIcons) return false;
      pb::WindowsSnapshot* snapshot = message.mutable_windows_snapshot();
      snapshot->set_snapshot_id(Id16ToBytes(control.snapshot_id));
      snapshot->set_version(control.version);
      for (const WindowState& window : control.windows) {
        WindowStateToProto(window, snapshot->add_windows(), WindowStateMask::All);
      }
      IconsToProto(control.icons, snapshot->mutable_icons());
      return true;
    }
    case ControlKind::WindowCommand: {
      pb::WindowCommand* command = message.mutable_window_command();
      command->set_snapshot_id(Id16ToBytes(control.snapshot_id));
      command->set_window_id(control.window_id);
      // The action goes through int32 into the enum; values out of range are refused later by
      // ValidateCommand's bound.
      command->set_action(static_cast<pb::WindowAction>(static_cast<std::int32_t>(control.action)));
      WindowRectToProto(control.rect, command->mutable_rect());
      return true;
    }
    case ControlKind::WindowsDelta: {
      if (control.changes.size() > kMaxDeltaChanges || control.icons.size() > kMaxIcons) {
        return false;
      }
      pb::WindowsDelta* delta = message.mutable_windows_delta();
      delta->set_snapshot_id(Id16ToBytes(control.snapshot_id));
      delta->set_version(control.version);
      delta->set_base_version(control.base_version);
      for (const WindowChange& change : control.changes) {
        pb::WindowChange* out = delta->add_changes();
        switch (change.kind) {
          case WindowChangeKind::Created:
            WindowStateToProto(change.state, out->mutable_created()->mutable_state(),
                               WindowStateMask::All);
            break;
          case WindowChangeKind::Updated:
            WindowStateToProto(change.state, out->mutable_updated()->mutable_state(),
                               change.changed_mask);
            // The mask limits which state fields are written and travels with the change, so the
            // receiver checks the update against the same mask.
            out->mutable_updated()->set_changed_mask(change.changed_mask);
            break;
          case WindowChangeKind::Destroyed:
            out->mutable_destroyed()->set_window_id(change.state.id);
            break;
          // Any other change kind ends the build. Encode then drops the partly filled message.
          default:
            return false;
        }
      }
      IconsToProto(control.icons, delta->mutable_icons());
      return true;
    }
    case ControlKind::WindowPixels: {
      pb::WindowPixels* pixels = message.mutable_window_pixels();
      pixels->set_stream_id(control.stream_id);
      pixels->set_generation(control.generation);
      pixels->set_frame_number(control.frame_number);
      pixels->set_pts(control.pts);
      pixels->set_key_frame(control.key_frame);
      pixels->set_total_size(control.total_size);
      pixels->set_offset(control.offset);
      pixels->set_data(control.data.data(), control.data.size());
      return true;
    }
  }
  // Reached for a kind value that no case handles.
  return false;
}

bool Encode(const Control& control, std::uint64_t sequence, std::vector<std::uint8_t>& record) {
  pb::Control message;
  message.set_request_id(control.request_id);
  // A catalog request with an all-zero session id is sent with no session id, the one form
  // Validate accepts with an empty id. Every other message carries the 16 bytes, including a
  // sign-out with zero bytes, which Validate also accepts.
  const bool anonymous_catalog_request =
      control.kind == ControlKind::CatalogRequest &&
      std::all_of(control.session_id.begin(), control.session_id.end(),
                  [](std::uint8_t b) { return b == 0; });
  if (!anonymous_catalog_request) message.set_session_id(Id16ToBytes(control.session_id));
  if (!BuildPayload(control, message)) return false;

  // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on. The checks in
  // between only read the message, so the cached sizes stay valid.
  const std::size_t size = message.ByteSizeLong();
  if (size > kMaxControlBytes || !ValidateControl(message) || !StringsAreUtf8(message)) {
    return false;
  }

  const RecordHeader header =
      MakeRecordHeader(MESSAGE_TYPE_RAIL_CONTROL, sequence, static_cast<std::uint32_t>(size));
  // One buffer holds the header followed by the payload, and serialization writes straight after
  // the header.
  std::vector<std::uint8_t> bytes(kRecordHeaderSize + size);
  StoreRecord(header, bytes.data());
  const std::uint8_t* end =
      message.SerializeWithCachedSizesToArray(bytes.data() + kRecordHeaderSize);
  // The end pointer must land exactly on the buffer end. Otherwise the record stays empty, as
  // EncodeControl cleared it.
  if (end != bytes.data() + bytes.size()) return false;
  record = std::move(bytes);
  return true;
}

// Parses an already pre-checked payload under the total-bytes and recursion limits.
bool ParsePayload(std::span<const std::uint8_t> payload, pb::Control& message) {
  // The int casts hold because PrecheckControlBytes, which runs first, has bounded the payload by
  // kMaxControlBytes.
  CodedInputStream in(payload.data(), static_cast<int>(payload.size()));
  in.SetTotalBytesLimit(static_cast<int>(kMaxControlBytes));
  in.SetRecursionLimit(kControlRecursionLimit);
  // Parsing must stop at the end of the bytes, not at a zero or end-group tag.
  return message.ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
}

// The cheap wire scans come first, so the parser only builds messages whose repeated counts are
// already bounded. Validation of the built message comes last.
bool ParseAndValidate(std::span<const std::uint8_t> payload, pb::Control& message) {
  // The string scan skips unknown groups below the payload as the parser does; the pre-check
  // has refused them where the format forbids them.
  return PrecheckControlBytes(payload) &&
         StringsOnWireAreUtf8(payload, kControlStrings, kControlRecursionLimit) &&
         ParsePayload(payload, message) && ValidateControl(message);
}

WindowChange ChangeFromProto(const pb::WindowChange& change) {
  WindowChange out;
  switch (change.change_case()) {
    case pb::WindowChange::kCreated:
      out.kind = WindowChangeKind::Created;
      out.state = WindowStateFromProto(change.created().state());
      out.changed_mask = WindowStateMask::All;
      break;
    case pb::WindowChange::kUpdated:
      out.kind = WindowChangeKind::Updated;
      out.state = WindowStateFromProto(change.updated().state());
      out.changed_mask = change.updated().changed_mask();
      break;
    // Validation has refused every case except Destroyed.
    default:  // validated: only Destroyed is left
      out.kind = WindowChangeKind::Destroyed;
      out.state.id = change.destroyed().window_id();
      break;
  }
  return out;
}

Control FlatFromProto(const pb::Control& message) {
  Control out;
  out.request_id = message.request_id();
  // An anonymous catalog request has no session id, so `out.session_id` keeps its default.
  CopyId16(message.session_id(), out.session_id);
  switch (message.payload_case()) {
    case pb::Control::kCatalogRequest:
      out.kind = ControlKind::CatalogRequest;
      break;
    case pb::Control::kCatalog: {
      out.kind = ControlKind::Catalog;
      out.version = message.catalog().version();
      out.entries.reserve(static_cast<std::size_t>(message.catalog().entries_size()));
      for (const pb::CatalogEntry& entry : message.catalog().entries()) {
        out.entries.push_back(
            CatalogEntry{entry.id(), entry.title(), entry.dedicated(), ToBytes(entry.icon())});
      }
      break;
    }
    case pb::Control::kLaunch:
      out.kind = ControlKind::Launch;
      out.app_id = message.launch().app_id();
      break;
    case pb::Control::kLaunchResult:
      out.kind = ControlKind::LaunchResult;
      out.status = message.launch_result().status();
      out.detail = message.launch_result().detail();
      out.message = message.launch_result().message();
      break;
    case pb::Control::kSessionOptions: {
      const pb::SessionOptions& options = message.session_options();
      out.kind = ControlKind::SessionOptions;
      out.option_1 = options.value_1();
      out.option_4 = options.value_4();
      out.option_5 = options.value_5();
      out.option_6 = options.value_6();
      out.video_modes = options.video_modes();
      for (const pb::MonitorWorkArea& area : options.work_areas()) {
        out.work_areas.push_back(MonitorWorkArea{WindowRectFromProto(area.monitor()),
                                                 WindowRectFromProto(area.work_area())});
      }
      break;
    }
    case pb::Control::kSignOut:
      out.kind = ControlKind::SignOut;
      break;
    case pb::Control::kWindowsRequest:
      out.kind = ControlKind::WindowsRequest;
      break;
    case pb::Control::kWindowsSnapshot: {
      const pb::WindowsSnapshot& snapshot = message.windows_snapshot();
      out.kind = ControlKind::WindowsSnapshot;
      out.version = snapshot.version();
      CopyId16(snapshot.snapshot_id(), out.snapshot_id);
      out.windows.reserve(static_cast<std::size_t>(snapshot.windows_size()));
      for (const pb::WindowState& window : snapshot.windows()) {
        out.windows.push_back(WindowStateFromProto(window));
      }
      IconsFromProto(snapshot.icons(), out.icons);
      break;
    }
    case pb::Control::kWindowCommand: {
      const pb::WindowCommand& command = message.window_command();
      out.kind = ControlKind::WindowCommand;
      out.window_id = command.window_id();
      CopyId16(command.snapshot_id(), out.snapshot_id);
      // Stored as a number that ValidateCommand has already bounded by kMaxWindowAction.
      out.action = static_cast<std::uint32_t>(command.action());
      out.rect = WindowRectFromProto(command.rect());
      break;
    }
    case pb::Control::kWindowsDelta: {
      const pb::WindowsDelta& delta = message.windows_delta();
      out.kind = ControlKind::WindowsDelta;
      out.version = delta.version();
      out.base_version = delta.base_version();
      CopyId16(delta.snapshot_id(), out.snapshot_id);
      out.changes.reserve(static_cast<std::size_t>(delta.changes_size()));
      for (const pb::WindowChange& change : delta.changes()) {
        out.changes.push_back(ChangeFromProto(change));
      }
      IconsFromProto(delta.icons(), out.icons);
      break;
    }
    case pb::Control::kWindowPixels: {
      const pb::WindowPixels& pixels = message.window_pixels();
      out.kind = ControlKind::WindowPixels;
      out.stream_id = pixels.stream_id();
      out.generation = pixels.generation();
      out.frame_number = pixels.frame_number();
      out.pts = pixels.pts();
      out.key_frame = pixels.key_frame();
      out.total_size = pixels.total_size();
      out.offset = pixels.offset();
      out.data = ToBytes(pixels.data());
      break;
    }
    case pb::Control::PAYLOAD_NOT_SET:
      break;  // rejected by validation before this point
  }
  return out;
}

// With a payload of 40 bytes, a valid record has fixed_size equal to kRecordHeaderSize,
// trailing_size 40, and a length of kRecordHeaderSize + 40.
bool Decode(std::span<const std::uint8_t> record, Control& out) {
  RecordHeader header{};
  if (!ReadRecordHeader(record, header)) return false;
  // Keeps fixed_size between the header size and the record length before the record is split.
  if (header.type != MESSAGE_TYPE_RAIL_CONTROL || header.fixed_size < kRecordHeaderSize ||
      header.fixed_size > record.size()) {
    return false;
  }
  // The sum is taken in 64 bits so it cannot wrap.
  if (std::uint64_t{header.fixed_size} + header.trailing_size != record.size()) return false;
  if (header.fixed_size != kRecordHeaderSize || header.flags != RecordFlags::Standard) return false;

  const std::span<const std::uint8_t> payload = record.subspan(kRecordHeaderSize);
  // An empty payload is refused, since a valid Control needs at least a request id and a payload.
  if (payload.empty() || payload.size() > kMaxControlBytes) return false;
  pb::Control message;
  if (!ParseAndValidate(payload, message)) return false;
  // `out` is written only after every check has passed.
  out = FlatFromProto(message);
  return true;
}

}  // namespace

// An id is 1 to kMaxIdLength characters drawn from ASCII letters, digits, '-' and '_'.
bool IsValidId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Exactly 16 bytes, and not all of them zero.
bool IsValidSnapshotId(std::string_view id) {
  return id.size() == 16 && !AllZero(id);
}

// Converts the rect and applies the rules of the flat rect.
bool IsValidWindowRect(const pb::WindowRect& rect) {
  return IsValidWindowRect(WindowRectFromProto(rect));
}

// Scans only the top level: exactly one field in tags 80 to 167 is allowed, groups anywhere at
// this level are refused, and counted payloads have their elements bounded. Other fields are
// skipped unchecked.
bool PrecheckControlBytes(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxControlBytes) return false;
  CodedInputStream in(payload.data(), static_cast<int>(payload.size()));
  bool seen_payload = false;
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    // A message that ended cleanly but has no payload field is refused.
    if (tag == 0) return EndedCleanly(in) && seen_payload;
    if (IsGroupTag(tag)) return false;
    if (tag >= kFirstPayloadTag && tag <= kLastPayloadTag) {
      // A second payload field is refused, so the payload whose elements were counted is the only
      // one the parser sees.
      if (seen_payload) return false;
      seen_payload = true;
      if (const ElementLimits* limits = CountedPayload(tag)) {
        std::uint64_t length = 0;
        // The length is read by hand to learn where the sub-message starts. Comparing it with the
        // bytes left, rather than adding it to the position, cannot overflow.
        if (!in.ReadVarint64(&length)) return false;
        const auto position = static_cast<std::size_t>(in.CurrentPosition());
        if (length > payload.size() - position) return false;
        if (!ScanSubMessage(payload.subspan(position, static_cast<std::size_t>(length)), *limits) ||
            !in.Skip(static_cast<int>(length))) {
          return false;
        }
        continue;
      }
    }
    // Fields that are not counted, including counted payload fields with another wire type, are
    // skipped by wire type.
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

namespace {

bool Validate(const pb::Control& message) {
  // A request id of 0 is refused for every payload.
  if (message.request_id() == 0) return false;
  const pb::Control::PayloadCase payload = message.payload_case();
  const std::string& session_id = message.session_id();
  // A catalog request may have an empty session id or 16 bytes. Every other payload needs exactly
  // 16 bytes, which may all be zero only for a catalog request or a sign-out. A launch with 16
  // zero bytes fails; a 5-byte id fails for every payload.
  if (session_id.size() == 16) {
    if (payload != pb::Control::kCatalogRequest && payload != pb::Control::kSignOut &&
        AllZero(session_id)) {
      return false;
    }
  } else if (payload != pb::Control::kCatalogRequest || !session_id.empty()) {
    return false;
  }

  switch (payload) {
    case pb::Control::kCatalogRequest:
    case pb::Control::kSignOut:
    case pb::Control::kWindowsRequest:
      return true;
    case pb::Control::kCatalog:
      return ValidateCatalog(message.catalog());
    case pb::Control::kLaunch:
      return IsValidId(message.launch().app_id());
    case pb::Control::kLaunchResult:
      // Unlike a catalog title, the result message may be empty; it only has a byte cap and no NUL
      // bytes.
      return IsValidTitleText(message.launch_result().message(), kMaxResultMessageBytes);
    case pb::Control::kSessionOptions:
      return ValidateSessionOptions(message.session_options());
    case pb::Control::kWindowsSnapshot:
      return ValidateSnapshot(message.windows_snapshot());
    case pb::Control::kWindowCommand:
      return ValidateCommand(message.window_command());
    case pb::Control::kWindowsDelta:
      return ValidateDelta(message.windows_delta());
    case pb::Control::kWindowPixels:
      return ValidatePixels(message.window_pixels());
    case pb::Control::PAYLOAD_NOT_SET:
      return false;
  }
  // Reached only for a payload case value outside the enum's listed cases.
  return false;
}

}  // namespace

bool ValidateControl(const pb::Control& message) {
  try {
    return Validate(message);
  } catch (const std::bad_alloc&) {  // the id lists of snapshots and deltas
    return false;
  }
}

bool ValidateControlBytes(std::span<const std::uint8_t> payload) {
  try {
    pb::Control message;
    return ParseAndValidate(payload, message);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool EncodeControl(const Control& control, std::uint64_t sequence,
                   std::vector<std::uint8_t>& record) {
  // Cleared first, so every failure leaves `record` empty.
  record.clear();
  try {
    return Encode(control, sequence, record);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool DecodeControl(std::span<const std::uint8_t> record, Control& out) {
  try {
    return Decode(record, out);
  } catch (const std::bad_alloc&) {
    return false;  // `out` is only assigned at the very end
  }
}

}  // namespace zorvan::protocol::rail
