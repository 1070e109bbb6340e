/*
 * Checks the window-state rules: ValidateWindowState for each mask group, mask-driven conversion
 * to and from the protobuf message, ApplyWindowStateUpdate, and ApplyWindowsDelta. The validation
 * and conversion tests start from SampleWindow and convert it with Message. The delta tests work
 * on the fixture's list_, with deltas whose header matches that list's snapshot and version. A
 * refused delta must leave the list unchanged, so several tests compare it against a copy saved
 * beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/rail/RailControl.h"
#include "common/rail/RailSamples.h"
#include "common/rail/WindowState.h"
#include "zorvanesse_protocol_rail_v1.pb.h"

namespace zorvan::protocol::rail {
namespace {

namespace pb = ::zorvanesse::protocol::rail::v1;
using samples::SampleWindow;

// Writes only the groups named by mask; the default writes every group.
pb::WindowState Message(const WindowState& state, std::uint32_t mask = WindowStateMask::All) {
  pb::WindowState message;
  WindowStateToProto(state, &message, mask);
  return message;
}

// Each case takes a complete window 42 (owner 7, z order 3), changes one field, and validates
// against its own mask. Groups outside the mask are not checked, so dpi 0 passes under Title, but
// id 0 fails even under Title. A mask of 0 or 1024 is refused.
TEST(WindowStateValidation, GroupRules) {
  struct Case {
    const char* name;
    std::function<void(pb::WindowState&)> apply;
    std::uint32_t mask;
    bool valid;
  };
  // Returns the limits message and creates it if absent, for the cases that edit track sizes.
  const auto limits = [](pb::WindowState& s) { return s.mutable_limits(); };
  const Case cases[] = {
      {"complete state", [](pb::WindowState&) {}, WindowStateMask::All, true},
      {"mask 0", [](pb::WindowState&) {}, 0, false},
      {"mask 1024", [](pb::WindowState&) {}, 1024, false},
      {"id 0", [](pb::WindowState& s) { s.set_id(0); }, WindowStateMask::Title, false},
      {"dpi 0 outside the mask", [](pb::WindowState& s) { s.set_dpi(0); }, WindowStateMask::Title,
       true},
      {"dpi 0", [](pb::WindowState& s) { s.set_dpi(0); }, WindowStateMask::Dpi, false},
      {"dpi 48", [](pb::WindowState& s) { s.set_dpi(48); }, WindowStateMask::Dpi, true},
      {"dpi 961", [](pb::WindowState& s) { s.set_dpi(961); }, WindowStateMask::Dpi, false},
      {"owns itself", [](pb::WindowState& s) { s.set_owner_id(s.id()); }, WindowStateMask::Owner,
       false},
      {"title of 512 bytes", [](pb::WindowState& s) { s.set_title(std::string(512, 't')); },
       WindowStateMask::Title, true},
      {"title of 513 bytes", [](pb::WindowState& s) { s.set_title(std::string(513, 't')); },
       WindowStateMask::Title, false},
      {"title with NUL", [](pb::WindowState& s) { s.set_title(std::string("a\0", 2)); },
       WindowStateMask::Title, false},
      {"empty title", [](pb::WindowState& s) { s.clear_title(); }, WindowStateMask::Title, true},
      {"no bounds", [](pb::WindowState& s) { s.clear_bounds(); }, WindowStateMask::Geometry, false},
      {"outer bounds of width 0",
       [](pb::WindowState& s) { s.mutable_outer_bounds()->set_width(0); },
       WindowStateMask::Geometry, false},
      {"no outer or normal bounds",
       [](pb::WindowState& s) {
         // Outer and normal bounds are optional in the Geometry group; only bounds is required.
         s.clear_outer_bounds();
         s.clear_normal_bounds();
       },
       WindowStateMask::Geometry, true},
      {"normal bounds out of range",
       [](pb::WindowState& s) { s.mutable_normal_bounds()->set_y(-1048577); },
       WindowStateMask::Geometry, false},
      {"no limits", [](pb::WindowState& s) { s.clear_limits(); }, WindowStateMask::Geometry, true},
      {"limits without maximized", [&](pb::WindowState& s) { limits(s)->clear_maximized(); },
       WindowStateMask::Geometry, false},
      {"min track width 0", [&](pb::WindowState& s) { limits(s)->set_min_track_width(0); },
       WindowStateMask::Geometry, false},
      {"max below min", [&](pb::WindowState& s) { limits(s)->set_max_track_height(38); },
       WindowStateMask::Geometry, false},
      {"max equal to min", [&](pb::WindowState& s) { limits(s)->set_max_track_height(39); },
       WindowStateMask::Geometry, true},
      {"max track 32769", [&](pb::WindowState& s) { limits(s)->set_max_track_width(32769); },
       WindowStateMask::Geometry, false},
      {"flags 4095", [](pb::WindowState& s) { s.set_flags(4095); }, WindowStateMask::Flags, true},
      {"flags 4096", [](pb::WindowState& s) { s.set_flags(4096); }, WindowStateMask::Flags, false},
      {"z order 256", [](pb::WindowState& s) { s.set_z_order(256); }, WindowStateMask::ZOrder,
       false},
      {"stream 3", [](pb::WindowState& s) { s.set_stream_id(3); }, WindowStateMask::Stream, false},
      {"stream 5 generation 0",
       [](pb::WindowState& s) {
         // A stream id needs a non-zero generation, and a zero stream id needs a zero generation.
         s.set_stream_id(5);
         s.set_stream_generation(0);
       },
       WindowStateMask::Stream, false},
      {"no stream with a generation", [](pb::WindowState& s) { s.set_stream_id(0); },
       WindowStateMask::Stream, false},
      {"no stream",
       [](pb::WindowState& s) {
         // Both zero means no stream and is accepted.
         s.set_stream_id(0);
         s.set_stream_generation(0);
       },
       WindowStateMask::Stream, true},
      {"stream 32", [](pb::WindowState& s) { s.set_stream_id(32); }, WindowStateMask::Stream,
       false},
      {"application id empty", [](pb::WindowState& s) { s.clear_application_id(); },
       WindowStateMask::ApplicationId, true},
      {"application id invalid", [](pb::WindowState& s) { s.set_application_id("a b"); },
       WindowStateMask::ApplicationId, false},
      {"icon id too long", [](pb::WindowState& s) { s.set_icon_id(std::string(65, 'i')); },
       WindowStateMask::IconId, false},
      {"move kind 9",
       [](pb::WindowState& s) {
         // Move kind 9 with a serial is accepted and kind 10 is refused. Kind and serial must be
         // set together.
         s.set_move_size_kind(9);
         s.set_move_size_serial(4);
       },
       WindowStateMask::MoveSize, true},
      {"move kind 10",
       [](pb::WindowState& s) {
         s.set_move_size_kind(10);
         s.set_move_size_serial(4);
       },
       WindowStateMask::MoveSize, false},
      {"move serial without kind", [](pb::WindowState& s) { s.set_move_size_serial(4); },
       WindowStateMask::MoveSize, false},
      {"move kind without serial", [](pb::WindowState& s) { s.set_move_size_kind(1); },
       WindowStateMask::MoveSize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, so no change leaks into the next one.
    pb::WindowState state = Message(SampleWindow(42, 3, 7));
    c.apply(state);
    EXPECT_EQ(ValidateWindowState(state, c.mask), c.valid);
  }
}

TEST(WindowStateConversion, MaskSelectsGroupsAndAbsentRectanglesStayAbsent) {
  WindowState state = SampleWindow(5, 2, 4);
  // Height 0 makes outer_bounds an absent rectangle, so it is not written to the message.
  state.outer_bounds = {1, 1, 10, 0};
  const pb::WindowState geometry = Message(state, WindowStateMask::Geometry);
  EXPECT_FALSE(geometry.has_outer_bounds());
  EXPECT_TRUE(geometry.has_normal_bounds());
  EXPECT_TRUE(geometry.has_limits());
  // Title and owner lie outside the Geometry mask and stay unset, while the id is still written.
  EXPECT_TRUE(geometry.title().empty());
  EXPECT_EQ(geometry.owner_id(), 0u);

  const WindowState back = WindowStateFromProto(geometry);
  EXPECT_EQ(back.outer_bounds, WindowRect{});
  EXPECT_EQ(back.bounds, state.bounds);
  EXPECT_EQ(back.maximized, state.maximized);
  EXPECT_EQ(back.max_track_height, state.max_track_height);
  EXPECT_EQ(back.id, 5u);
  EXPECT_EQ(back.dpi, 0u);

  state.maximized.width = 0;  // the limits are absent as a whole
  // Converted with every group, yet the limits come back zero because maximized has width 0.
  const WindowState no_limits = WindowStateFromProto(Message(state));
  EXPECT_EQ(no_limits.maximized, WindowRect{});
  EXPECT_EQ(no_limits.min_track_width, 0u);
  EXPECT_EQ(no_limits.max_track_height, 0u);
}

TEST(WindowStateUpdate, CopiesOnlyTheNamedGroups) {
  const WindowState original = SampleWindow(1, 5, 9);
  WindowState source = SampleWindow(2, 7);
  source.title = "New title";
  source.bounds = {1, 2, 3, 4};
  source.outer_bounds = {};
  source.normal_bounds = {9, 9, 9, 9};
  source.maximized = {0, 0, 100, 100};
  source.min_track_width = 11;

  WindowState title_only = original;
  ApplyWindowStateUpdate(title_only, source, WindowStateMask::Title);
  WindowState expected = original;
  expected.title = "New title";
  EXPECT_EQ(title_only, expected);

  WindowState geometry = original;
  ApplyWindowStateUpdate(geometry, source, WindowStateMask::Geometry);
  expected = original;
  expected.bounds = source.bounds;
  // Geometry copies the empty outer bounds too, which clears the original's.
  expected.outer_bounds = {};
  expected.normal_bounds = source.normal_bounds;
  expected.maximized = source.maximized;
  expected.min_track_width = 11;
  EXPECT_EQ(geometry, expected);

  WindowState all = original;
  ApplyWindowStateUpdate(all, source, WindowStateMask::All);
  expected = source;
  expected.id = original.id;  // never copied
  EXPECT_EQ(all, expected);

  // Applying a state onto itself leaves it unchanged.
  ApplyWindowStateUpdate(all, all, WindowStateMask::All);
  EXPECT_EQ(all, expected);
}

// The current list of the delta tests: version 7, windows 10 (owns 11), 11 and 12.
class WindowsDeltaTest : public testing::Test {
 protected:
  // The z orders 0, 1 and 2 match the list order.
  std::vector<WindowState> list_ = samples::SampleWindowList();

  // The header matches the fixture's snapshot and moves the version from 7 to 8.
  static Control Delta(std::vector<WindowChange> changes) {
    Control delta;
    delta.kind = ControlKind::WindowsDelta;
    delta.request_id = 1;
    delta.session_id = samples::kSessionId;
    delta.snapshot_id = samples::kSnapshotId;
    delta.base_version = samples::kListVersion;
    delta.version = samples::kListVersion + 1;
    delta.changes = std::move(changes);
    return delta;
  }
  static WindowChange Created(WindowState state) {
    return WindowChange{WindowChangeKind::Created, std::move(state), WindowStateMask::All};
  }
  static WindowChange Updated(WindowState state, std::uint32_t mask) {
    return WindowChange{WindowChangeKind::Updated, std::move(state), mask};
  }
  static WindowChange Destroyed(std::uint64_t id) {
    // A destroy carries only the id, with mask 0.
    WindowChange change{WindowChangeKind::Destroyed, {}, 0};
    change.state.id = id;
    return change;
  }
  // A state holding only id and owner, for Owner-mask updates.
  static WindowState Owner(std::uint64_t id, std::uint64_t owner) {
    WindowState state;
    state.id = id;
    state.owner_id = owner;
    return state;
  }

  // Applies the delta to list_ in place, with version as the current list version.
  bool Apply(const Control& delta, std::uint64_t version = samples::kListVersion) {
    return ApplyWindowsDelta(delta, version, samples::kSnapshotId, list_);
  }
  static std::vector<std::uint64_t> Ids(const std::vector<WindowState>& list) {
    std::vector<std::uint64_t> ids;
    for (const WindowState& w : list) ids.push_back(w.id);
    return ids;
  }
};

TEST_F(WindowsDeltaTest, CreatedWindowJoinsTheListInZOrder) {
  list_[0].z_order = 9;  // window 10 moves to the top
  // After 10 moves to z 9, the z orders are 11:1, 12:2 and 10:9. Window 20 at z 3 lands between 12
  // and 10, and 10 ends up last although it was first.
  ASSERT_TRUE(Apply(Delta({Created(SampleWindow(20, 3, 12))})));
  EXPECT_EQ(Ids(list_), (std::vector<std::uint64_t>{11, 12, 20, 10}));
  EXPECT_EQ(list_[2], SampleWindow(20, 3, 12));
}

TEST_F(WindowsDeltaTest, UpdateChangesOnlyItsGroups) {
  WindowState title;
  title.id = 12;
  title.title = "Only this";
  WindowState geometry = SampleWindow(11, 99, 0);  // z order and owner are not in the mask
  geometry.bounds = {0, 0, 10, 10};
  geometry.outer_bounds = {};
  geometry.maximized = {1, 1, 200, 200};
  geometry.min_track_width = 1;
  ASSERT_TRUE(Apply(Delta(
      {Updated(title, WindowStateMask::Title), Updated(geometry, WindowStateMask::Geometry)})));

  std::vector<WindowState> expected = samples::SampleWindowList();
  expected[2].title = "Only this";
  // The expected list is built with the same update function tested above.
  ApplyWindowStateUpdate(expected[1], geometry, WindowStateMask::Geometry);
  EXPECT_EQ(expected[1].owner_id, 10u);
  EXPECT_EQ(expected[1].outer_bounds, WindowRect{});
  EXPECT_EQ(list_, expected);
}

TEST_F(WindowsDeltaTest, OwnedWindowsMustGoOrMoveWithTheirOwner) {
  // Refused because 11 would be left owned by a destroyed window; the list stays as it was.
  EXPECT_FALSE(Apply(Delta({Destroyed(10)})));
  EXPECT_EQ(list_, samples::SampleWindowList());

  // Accepted although the re-owning update comes after the destroy in the delta.
  ASSERT_TRUE(Apply(Delta({Destroyed(10), Updated(Owner(11, 12), WindowStateMask::Owner)})));
  EXPECT_EQ(Ids(list_), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(list_[0].owner_id, 12u);

  list_ = samples::SampleWindowList();
  // Destroying an owned window and its owner in one delta is accepted too.
  ASSERT_TRUE(Apply(Delta({Destroyed(11), Destroyed(10)})));
  EXPECT_EQ(Ids(list_), (std::vector<std::uint64_t>{12}));
}

TEST_F(WindowsDeltaTest, RejectedDeltaLeavesTheListExactlyAsItWas) {
  struct Case {
    const char* name;
    Control delta;
    std::uint64_t current_version = samples::kListVersion;
  };
  Control behind = Delta({Created(SampleWindow(20, 0))});
  behind.base_version = samples::kListVersion - 1;
  Control other_snapshot = Delta({Created(SampleWindow(20, 0))});
  // Flips one bit of the last byte, so the two snapshot ids differ only there.
  other_snapshot.snapshot_id[15] ^= 1;
  Control same_version = Delta({Created(SampleWindow(20, 0))});
  same_version.version = samples::kListVersion;
  Control not_a_delta = Delta({Created(SampleWindow(20, 0))});
  not_a_delta.kind = ControlKind::WindowsSnapshot;
  // Base version 0 is paired with a current version of 0, and this is refused as well.
  Control from_zero = Delta({Created(SampleWindow(20, 0))});
  from_zero.base_version = 0;
  Control too_many_changes = Delta({});
  // Ids 100..612 give 513 changes.
  for (std::uint64_t id = 100; id < 613; ++id) too_many_changes.changes.push_back(Destroyed(id));
  Control too_many_windows = Delta({});
  // 254 creations plus the 3 windows already listed give 257.
  for (std::uint64_t id = 100; id < 354; ++id) {
    too_many_windows.changes.push_back(Created(SampleWindow(id, 0)));
  }
  Control bad_kind = Delta({Created(SampleWindow(20, 0))});
  // Forced to a kind value the delta code refuses.
  bad_kind.changes[0].kind = static_cast<WindowChangeKind>(7);
  WindowState broken = SampleWindow(20, 0);
  // Dpi 10 fails the Dpi group check.
  broken.dpi = 10;
  WindowState bad_update;
  bad_update.id = 12;
  // Stream id 3 lies below the accepted range.
  bad_update.stream_id = 3;
  bad_update.stream_generation = 1;

  // In the two "late" cases the bad change follows valid ones. The refusal must still leave none
  // of the earlier changes applied.
  const Case cases[] = {
      {"base version one behind", behind},
      {"another snapshot", other_snapshot},
      {"current version 0", from_zero, 0},
      {"version equal to the current one", same_version},
      {"not a delta", not_a_delta},
      {"created for an existing id", Delta({Created(SampleWindow(12, 0))})},
      {"updated for a missing id", Delta({Updated(Owner(30, 0), WindowStateMask::Owner)})},
      {"destroyed for a missing id", Delta({Destroyed(30)})},
      {"two changes for one id",
       Delta({Created(SampleWindow(20, 0)), Updated(Owner(20, 12), WindowStateMask::Owner)})},
      {"change for id 0", Delta({Destroyed(0)})},
      {"update mask 0", Delta({Updated(Owner(12, 0), 0)})},
      {"update mask 1024", Delta({Updated(Owner(12, 0), 1024)})},
      {"unknown change kind", bad_kind},
      {"513 changes", too_many_changes},
      {"list of 257 windows", too_many_windows},
      {"owner cycle through an update", Delta({Updated(Owner(10, 11), WindowStateMask::Owner)})},
      {"owner outside the list", Delta({Created(SampleWindow(20, 0, 99))})},
      {"invalid created state, late in the delta",
       Delta({Destroyed(11), Updated(Owner(12, 10), WindowStateMask::Owner), Created(broken)})},
      {"invalid update, late in the delta", Delta({Created(SampleWindow(20, 0)), Destroyed(11),
                                                   Updated(bad_update, WindowStateMask::Stream)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_ = samples::SampleWindowList();
    std::reverse(list_.begin(), list_.end());  // any order of the input is kept on failure
    const std::vector<WindowState> before = list_;
    EXPECT_FALSE(Apply(c.delta, c.current_version));
    EXPECT_EQ(list_, before);
  }
}

TEST_F(WindowsDeltaTest, DuplicateIdsInTheCurrentListAreRefused) {
  // Window 12 appears twice in the current list, so even a valid delta is refused.
  list_.push_back(SampleWindow(12, 4));
  const std::vector<WindowState> before = list_;
  EXPECT_FALSE(Apply(Delta({Destroyed(11)})));
  EXPECT_EQ(list_, before);
}

TEST_F(WindowsDeltaTest, FullListOf256IsAccepted) {
  Control delta = Delta({});
  // 253 creations plus the 3 sample windows give exactly 256. The z orders id % 256 wrap from 255
  // back to 0, so the list must be re-sorted, ties included.
  for (std::uint64_t id = 100; id < 353; ++id) {
    delta.changes.push_back(Created(SampleWindow(id, static_cast<std::uint32_t>(id % 256))));
  }
  ASSERT_TRUE(Apply(delta));
  ASSERT_EQ(list_.size(), 256u);
  EXPECT_TRUE(std::is_sorted(list_.begin(), list_.end(),
                             [](const auto& a, const auto& b) { return a.z_order < b.z_order; }));
}

TEST_F(WindowsDeltaTest, DecodedSampleDeltaApplies) {
  std::vector<std::uint8_t> record;
  // Round-trips the sample delta through the encoder and decoder before applying it.
  ASSERT_TRUE(EncodeControl(samples::SampleControl(ControlKind::WindowsDelta), 1, record));
  Control delta;
  ASSERT_TRUE(DecodeControl(record, delta));
  ASSERT_TRUE(Apply(delta));
  // Window 11 is destroyed, and 13 joins at z 1 between 10 (z 0) and 12 (z 2).
  EXPECT_EQ(Ids(list_), (std::vector<std::uint64_t>{10, 13, 12}));
  EXPECT_EQ(list_[0].title, "Renamed");
  EXPECT_EQ(list_[0].move_size_kind, 9u);
  // Dpi was not in the update's mask, so the listed 144 stays.
  EXPECT_EQ(list_[0].dpi, 144u);
}

}  // namespace
}  // namespace zorvan::protocol::rail
