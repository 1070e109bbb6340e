// Two transfer engines back to back (client and host of one session): hello exchange,
// chunking and acknowledgement by offset, supersession, status reporting, the no-progress
// time-out, and the records an engine must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "clipboard/TransferEngine.h"
#include "common/records/RecordLayouts.h"
#include "support/ClipboardLink.h"

namespace {

using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_ACK;
using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_CHUNK;
using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_HELLO;
using zorvan::protocol::MESSAGE_TYPE_CLIPBOARD_STATUS;
using zorvan::protocol::clipboard::Format;
using zorvan::protocol::clipboard::IsAcceptablePng;
using zorvan::protocol::clipboard::TransferEngine;
using zorvan::test::Bytes;
using zorvan::test::ClipboardLink;
using zorvan::test::MakeClipboardRecord;
namespace status = zorvan::protocol::clipboard::status;

std::vector<std::byte> Pattern(std::size_t size) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte(i * 131 + (i >> 9));
  return bytes;
}

// The smallest header IsAcceptablePng looks at, for a width and height.
std::vector<std::byte> PngHeader(std::uint32_t width, std::uint32_t height,
                                 std::size_t size = 64) {
  std::vector<std::byte> png(size);
  const std::uint8_t head[16] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (int i = 0; i < 16 && std::size_t(i) < size; ++i) png[i] = std::byte(head[i]);
  for (int i = 0; i < 4 && 16 + i < int(size); ++i) png[16 + i] = std::byte(width >> (24 - 8 * i));
  for (int i = 0; i < 4 && 20 + i < int(size); ++i) png[20 + i] = std::byte(height >> (24 - 8 * i));
  return png;
}

TEST(TransferEngine, HelloExchangeMakesBothSidesReady) {
  ClipboardLink link;
  link.StartSession();
  ASSERT_EQ(link.trace.size(), 4u);
  // Each side's own hello first (flags 2, mask 3, sequence 1), then each answers (flags 3).
  EXPECT_EQ(link.trace[0].view.header.type, MESSAGE_TYPE_CLIPBOARD_HELLO);
  EXPECT_EQ(link.trace[0].view.header.flags, 2);
  EXPECT_EQ(link.trace[0].view.header.sequence, 1u);
  EXPECT_EQ(link.trace[0].view.formatOrStatus, 3u);
  EXPECT_EQ(link.trace[2].view.header.flags, 3);
  EXPECT_EQ(link.trace[2].view.header.sequence, 2u);
  for (const auto& d : link.trace) EXPECT_TRUE(d.valid);
  EXPECT_TRUE(link.a.engine.Ready());
  EXPECT_TRUE(link.b.engine.Ready());
  EXPECT_EQ(link.a.engine.PeerFormats(), 3u);
}

TEST(TransferEngine, ItemOf65537BytesTravelsAsThreeAcknowledgedChunks) {
  ClipboardLink link;
  link.StartSession();
  link.trace.clear();
  const auto item = Pattern(65537);
  const std::uint64_t id = link.a.engine.Offer(Format::Text, item);
  EXPECT_EQ(id, 2u);  // first id of the client side
  EXPECT_EQ(link.Queued(), 1u);  // one chunk in flight, no more
  link.Pump();

  struct Expected {
    int to;
    std::uint16_t type;
    std::uint32_t offset;
    std::size_t data;
  };
  const Expected expected[] = {
      {1, MESSAGE_TYPE_CLIPBOARD_CHUNK, 0, 32768},   {0, MESSAGE_TYPE_CLIPBOARD_ACK, 32768, 0},
      {1, MESSAGE_TYPE_CLIPBOARD_CHUNK, 32768, 32768}, {0, MESSAGE_TYPE_CLIPBOARD_ACK, 65536, 0},
      {1, MESSAGE_TYPE_CLIPBOARD_CHUNK, 65536, 1},   {0, MESSAGE_TYPE_CLIPBOARD_ACK, 65537, 0},
  };
  ASSERT_EQ(link.trace.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& d = link.trace[i];
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.to, expected[i].to);
    EXPECT_EQ(d.view.header.type, expected[i].type);
    EXPECT_EQ(d.view.offset, expected[i].offset);
    EXPECT_EQ(d.view.dataBytes, expected[i].data);
    EXPECT_EQ(d.view.transferId, id);
    if (d.view.header.type == MESSAGE_TYPE_CLIPBOARD_CHUNK) {
      EXPECT_EQ(d.view.total, 65537u);
      EXPECT_EQ(d.view.formatOrStatus, 1u);
    } else {
      EXPECT_EQ(d.view.formatOrStatus, status::kSuccess);
    }
  }
  ASSERT_EQ(link.b.applied.size(), 1u);
  EXPECT_EQ(link.b.applied[0].second, item);
  EXPECT_EQ(link.a.engine.LastCompletedId(), id);
  EXPECT_FALSE(link.a.engine.Sending());
  EXPECT_TRUE(link.a.failures.empty());
  EXPECT_TRUE(link.b.failures.empty());
}

TEST(TransferEngine, EmptyTextIsOneChunkAcknowledgedAtOffsetZero) {
  ClipboardLink link;
  link.StartSession();
  link.trace.clear();
  const std::uint64_t id = link.a.engine.Offer(Format::Text, {});
  ASSERT_NE(id, 0u);
  link.Pump();
  ASSERT_EQ(link.trace.size(), 2u);
  EXPECT_EQ(link.trace[0].view.header.type, MESSAGE_TYPE_CLIPBOARD_CHUNK);
  EXPECT_EQ(link.trace[0].view.total, 0u);
  EXPECT_EQ(link.trace[0].view.dataBytes, 0u);
  EXPECT_EQ(link.trace[1].view.header.type, MESSAGE_TYPE_CLIPBOARD_ACK);
  EXPECT_EQ(link.trace[1].view.offset, 0u);
  EXPECT_EQ(link.trace[1].view.formatOrStatus, status::kSuccess);
  ASSERT_EQ(link.b.applied.size(), 1u);
  EXPECT_TRUE(link.b.applied[0].second.empty());
  EXPECT_EQ(link.a.engine.LastCompletedId(), id);
}

TEST(TransferEngine, ThreeOffersWhileSendingSendTheFirstAndTheLast) {
  ClipboardLink link;
  link.StartSession();
  link.trace.clear();
  const std::uint64_t first = link.a.engine.Offer(Format::Text, Pattern(40000));
  const std::uint64_t second = link.a.engine.Offer(Format::Text, Bytes("second"));
  const std::uint64_t third = link.a.engine.Offer(Format::Text, Bytes("third"));
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(second, 4u);
  EXPECT_EQ(third, 6u);
  EXPECT_EQ(link.a.engine.OutgoingId(), first);
  EXPECT_EQ(link.a.engine.Pending().id, third);
  link.Pump();
  for (const auto& d : link.trace) EXPECT_NE(d.view.transferId, second);
  ASSERT_EQ(link.b.applied.size(), 2u);
  EXPECT_EQ(link.b.applied[0].second.size(), 40000u);
  EXPECT_EQ(link.b.applied[1].second, Bytes("third"));
  EXPECT_EQ(link.a.engine.LastCompletedId(), third);
  EXPECT_TRUE(link.a.failures.empty());
}

TEST(TransferEngine, PeersOlderItemIsAnsweredWithCancelledAndNotApplied) {
  ClipboardLink link;
  link.StartSession();
  // The host starts a two-chunk item; its first chunk reaches the client.
  const std::uint64_t hostId = link.b.engine.Offer(Format::Text, Pattern(40000));
  EXPECT_EQ(hostId, 3u);
  link.Pump(1);
  // The client copies something newer before the host's item completes: a larger id.
  const std::uint64_t clientId = link.a.engine.Offer(Format::Text, Bytes("newer"));
  EXPECT_GT(clientId, hostId);
  link.trace.clear();
  link.Pump();

  bool cancelled = false;
  for (const auto& d : link.trace) {
    if (d.to == 1 && d.view.header.type == MESSAGE_TYPE_CLIPBOARD_ACK &&
        d.view.transferId == hostId && d.view.offset == 40000) {
      EXPECT_EQ(d.view.formatOrStatus, status::kCancelled);
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(link.a.applied.empty());
  ASSERT_EQ(link.b.applied.size(), 1u);
  EXPECT_EQ(link.b.applied[0].second, Bytes("newer"));
  EXPECT_TRUE(link.b.failures.empty());  // 1223 in an ACK is not reported
  EXPECT_EQ(link.b.engine.LastCompletedId(), 0u);
}

TEST(TransferEngine, StatusServiceNotActiveClearsReadyUntilTheNextHello) {
  ClipboardLink link;
  link.StartSession();
  link.a.engine.Offer(Format::Text, Pattern(40000));
  link.Pump(1);  // first chunk delivered, the second waits for its acknowledgement
  const int changesBefore = link.a.changes;
  EXPECT_TRUE(link.a.engine.HandleRecord(
      MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_STATUS, 0, 0, 0, status::kServiceNotActive)));
  EXPECT_FALSE(link.a.engine.Ready());
  EXPECT_FALSE(link.a.engine.Sending());
  EXPECT_EQ(link.a.engine.PeerFormats(), 0u);
  EXPECT_EQ(link.a.changes, changesBefore + 1);
  EXPECT_EQ(link.a.failures, std::vector<unsigned>{status::kServiceNotActive});
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("x")), 0u);  // silently not offered

  link.b.engine.SendHello(false);
  link.Pump();
  EXPECT_TRUE(link.a.engine.Ready());
}

TEST(TransferEngine, OtherStatusesEndTheTransferAndAreReported) {
  ClipboardLink link;
  link.StartSession();
  link.a.engine.Offer(Format::Text, Pattern(40000));
  EXPECT_TRUE(link.a.engine.HandleRecord(
      MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_STATUS, 0, 0, 0, status::kCancelled)));
  EXPECT_TRUE(link.a.engine.Ready());
  EXPECT_FALSE(link.a.engine.Sending());
  EXPECT_EQ(link.a.failures, std::vector<unsigned>{status::kCancelled});
}

TEST(TransferEngine, NoProgressFor15SecondsFailsWithTimeoutAndDropsThePendingItem) {
  ClipboardLink link;
  link.StartSession(1000);
  link.a.engine.Offer(Format::Text, Pattern(40000));
  link.a.engine.Offer(Format::Text, Bytes("pending"));
  link.DropQueued();  // the host never answers
  for (std::uint64_t now = 1250; now <= 16000; now += 250) {
    link.a.engine.Tick(now);
    ASSERT_TRUE(link.a.failures.empty()) << now;  // 15000 ms exactly is not yet too long
  }
  link.a.engine.Tick(16250);
  EXPECT_EQ(link.a.failures, std::vector<unsigned>{status::kTimeout});
  EXPECT_FALSE(link.a.engine.Sending());
  EXPECT_FALSE(link.a.engine.Pending().active);
  EXPECT_EQ(link.Queued(), 0u);  // the pending item was not started
}

TEST(TransferEngine, AcknowledgementsRestartTheTimeout) {
  ClipboardLink link;
  link.StartSession(1000);
  link.a.engine.Offer(Format::Text, Pattern(3 * 32768));
  for (std::uint64_t now = 1000; link.a.engine.Sending(); now += 10000) {
    link.a.engine.Tick(now);
    link.Pump(2);  // one chunk and its acknowledgement per 10 s
  }
  EXPECT_TRUE(link.a.failures.empty());
  EXPECT_EQ(link.b.applied.size(), 1u);
}

TEST(TransferEngine, RefusedItemIsReportedOnTheSendingSide) {
  ClipboardLink link;
  link.StartSession();
  link.b.accept = false;
  link.a.engine.Offer(Format::Text, Bytes("refused"));
  link.Pump();
  EXPECT_EQ(link.a.failures, std::vector<unsigned>{status::kInvalidData});
  EXPECT_EQ(link.a.engine.LastCompletedId(), 0u);
}

TEST(TransferEngine, ImageThatIsNoAcceptablePngIsRefusedByTheReceiver) {
  ClipboardLink link;
  link.StartSession();
  // The sender checks too; a hand-made chunk gets past it.
  EXPECT_TRUE(link.a.engine.HandleRecord(MakeClipboardRecord(
      MESSAGE_TYPE_CLIPBOARD_CHUNK, 9, 5, 0, 2, Bytes("nopng"))));
  link.Pump();
  ASSERT_FALSE(link.trace.empty());
  EXPECT_EQ(link.trace.back().view.formatOrStatus, status::kInvalidData);
  EXPECT_TRUE(link.a.applied.empty());
}

TEST(TransferEngine, DisabledSideAnnouncesNothingAndCancelsChunks) {
  ClipboardLink link;
  link.StartSession();
  link.b.engine.SetEnabled(false);
  link.Pump();
  EXPECT_EQ(link.a.engine.PeerFormats(), 0u);
  EXPECT_FALSE(link.a.engine.Ready());
  EXPECT_FALSE(link.b.engine.Ready());
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("x")), 0u);

  // A chunk that reaches the disabled side anyway is cancelled, and the sender stays quiet.
  link.trace.clear();
  EXPECT_TRUE(link.b.engine.HandleRecord(
      MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 8, 1, 0, 1, Bytes("x"))));
  link.Pump();
  ASSERT_EQ(link.trace.size(), 1u);
  EXPECT_EQ(link.trace[0].view.formatOrStatus, status::kCancelled);
  EXPECT_TRUE(link.b.applied.empty());

  link.b.engine.SetEnabled(true);
  link.Pump();
  EXPECT_TRUE(link.a.engine.Ready());
  EXPECT_TRUE(link.b.engine.Ready());
}

TEST(TransferEngine, OfferFailuresAreReportedLocally) {
  ClipboardLink link;
  link.StartSession();
  EXPECT_EQ(link.a.engine.Offer(Format::Text, std::vector<std::byte>(16777217)), 0u);
  EXPECT_EQ(link.a.engine.Offer(Format::Image, Bytes("not a png")), 0u);
  link.a.sendWorks = false;
  EXPECT_NE(link.a.engine.Offer(Format::Text, Bytes("unsent")), 0u);
  EXPECT_EQ(link.a.failures,
            (std::vector<unsigned>{status::kFileTooLarge, status::kFileTooLarge, status::kNoData}));
  EXPECT_FALSE(link.a.engine.Sending());
  // Exactly the limit is offered.
  link.a.sendWorks = true;
  EXPECT_NE(link.a.engine.Offer(Format::Text, std::vector<std::byte>(16777216)), 0u);
}

TEST(TransferEngine, PeerIdsAdvanceTheCounterAndAnIdThatWouldExhaustItIsRefused) {
  ClipboardLink link;
  link.StartSession();
  // A chunk with a large id makes the next local id larger than it.
  EXPECT_TRUE(link.a.engine.HandleRecord(
      MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 1001, 1, 0, 1, Bytes("a"))));
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("b")), 1002u);
  link.Pump();
  // A chunk at the top of the id space would leave this side no id of its own: it is
  // answered with the overflow status and not applied, and local ids go on.
  const std::size_t applied = link.a.applied.size();
  for (const std::uint64_t top : {std::numeric_limits<std::uint64_t>::max(),
                                  std::numeric_limits<std::uint64_t>::max() - 1}) {
    link.trace.clear();
    EXPECT_TRUE(link.a.engine.HandleRecord(
        MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, top, 1, 0, 1, Bytes("c"))));
    link.Pump();
    ASSERT_EQ(link.trace.size(), 1u);
    EXPECT_EQ(link.trace[0].view.transferId, top);
    EXPECT_EQ(link.trace[0].view.formatOrStatus, status::kArithmeticOverflow);
  }
  EXPECT_EQ(link.a.applied.size(), applied);
  link.a.failures.clear();
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("d")), 1004u);
  EXPECT_TRUE(link.a.failures.empty());
}

// The side takes items for later (applyLater), noting their ids in `taken`.
void TakeItemsForLater(ClipboardLink::Side& side, std::vector<std::uint64_t>& taken) {
  side.engine.applyLater = [&taken](std::uint64_t id, Format, std::vector<std::byte>) {
    taken.push_back(id);
    return true;
  };
}

// An owner that checks images away from its thread: the sender hears about an image once the
// owner answers; a newer image or a newer item meanwhile supersedes it.
TEST(TransferEngine, ImagesTakenForLaterAreAnsweredWhenTheOwnerIsDone) {
  ClipboardLink link;
  std::vector<std::uint64_t> taken;
  TakeItemsForLater(link.a, taken);
  link.StartSession();
  const std::vector<std::byte> png = PngHeader(10, 10);
  const std::uint64_t first = link.b.engine.Offer(Format::Image, png);
  link.Pump();
  ASSERT_EQ(taken, std::vector<std::uint64_t>{first});
  EXPECT_EQ(link.a.engine.HeldId(), first);
  EXPECT_TRUE(link.b.engine.Sending()) << "answered before the owner was done";
  // A peer that does not wait sends a second image: the first one is answered as
  // cancelled, the second one taken.
  const std::uint64_t second = first + 2;
  EXPECT_TRUE(link.a.engine.HandleRecord(MakeClipboardRecord(
      MESSAGE_TYPE_CLIPBOARD_CHUNK, second, std::uint32_t(png.size()), 0, 2, png)));
  ASSERT_EQ(taken, (std::vector<std::uint64_t>{first, second}));
  link.Pump();
  EXPECT_FALSE(link.b.engine.Sending());
  EXPECT_TRUE(link.b.failures.empty()) << "a cancelled item is not reported";
  EXPECT_FALSE(link.a.engine.FinishApply(first, true)) << "an image no longer held";
  EXPECT_EQ(link.Queued(), 0u);
  EXPECT_TRUE(link.a.engine.FinishApply(second, true));
  link.trace.clear();
  link.Pump();
  ASSERT_EQ(link.trace.size(), 1u);
  EXPECT_EQ(link.trace[0].view.transferId, second);
  EXPECT_EQ(link.trace[0].view.formatOrStatus, status::kSuccess);
  // A well-behaved peer's next image.
  const std::uint64_t next = link.b.engine.Offer(Format::Image, png);
  link.Pump();
  EXPECT_TRUE(link.a.engine.FinishApply(next, true));
  link.Pump();
  EXPECT_EQ(link.b.engine.LastCompletedId(), next);
  // Refused by the owner.
  const std::uint64_t third = link.b.engine.Offer(Format::Image, png);
  link.Pump();
  EXPECT_FALSE(link.a.engine.FinishApply(third, false));
  link.Pump();
  EXPECT_EQ(link.b.failures, std::vector<unsigned>{status::kInvalidData});
  // Overtaken by a newer local item before the owner was done.
  const std::uint64_t fourth = link.b.engine.Offer(Format::Image, png);
  link.Pump();
  EXPECT_GT(link.a.engine.Offer(Format::Text, Bytes("newer")), fourth);
  EXPECT_FALSE(link.a.engine.FinishApply(fourth, true));
  link.Pump();
  EXPECT_EQ(link.b.failures, std::vector<unsigned>{status::kInvalidData});
  EXPECT_EQ(link.b.applied.size(), 1u);
  EXPECT_EQ(link.a.engine.HeldId(), 0u);
  EXPECT_TRUE(link.a.applied.empty()) << "images never go through apply";
}

// Texts and images alike are held for the owner, one at a time, the newest by id: one that
// completes while another is held supersedes it when its id is larger and is superseded
// itself when smaller. The host hears about each: the item superseded at once, the one
// held when the owner answers.
TEST(TransferEngine, TheNewestOfTheItemsTakenForLaterIsHeld) {
  struct Case {
    const char* name;
    Format first, second;
    std::uint64_t firstId, secondId;
  };
  const std::vector<std::byte> png = PngHeader(10, 10);
  for (const Case c : {Case{"text, then a newer image", Format::Text, Format::Image, 11, 13},
                       Case{"image, then a newer text", Format::Image, Format::Text, 11, 13},
                       Case{"text, then a newer text", Format::Text, Format::Text, 11, 13},
                       Case{"text, then an older image", Format::Text, Format::Image, 13, 11},
                       Case{"image, then an older text", Format::Image, Format::Text, 13, 11}}) {
    SCOPED_TRACE(c.name);
    ClipboardLink link;
    std::vector<std::uint64_t> taken;
    std::vector<Format> formats;
    link.a.engine.applyLater = [&](std::uint64_t id, Format format, std::vector<std::byte> item) {
      taken.push_back(id);
      formats.push_back(format);
      return !item.empty();
    };
    link.StartSession();
    link.trace.clear();
    const auto deliver = [&](Format format, std::uint64_t id) {
      const std::vector<std::byte> item = format == Format::Image ? png : Bytes("text");
      EXPECT_TRUE(link.a.engine.HandleRecord(MakeClipboardRecord(
          MESSAGE_TYPE_CLIPBOARD_CHUNK, id, std::uint32_t(item.size()), 0, std::uint32_t(format), item)));
    };
    const auto acks = [&] {
      std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
      for (const auto& d : link.trace)
        if (d.to == 1 && d.view.header.type == MESSAGE_TYPE_CLIPBOARD_ACK)
          out.emplace_back(d.view.transferId, d.view.formatOrStatus);
      return out;
    };
    deliver(c.first, c.firstId);
    deliver(c.second, c.secondId);
    link.Pump();
    const std::uint64_t newest = std::max(c.firstId, c.secondId);
    const std::uint64_t older = std::min(c.firstId, c.secondId);
    EXPECT_EQ(link.a.engine.HeldId(), newest);
    EXPECT_EQ(acks(), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{older, status::kCancelled}}));
    EXPECT_EQ(taken.back(), newest);
    EXPECT_EQ(formats.back(), newest == c.firstId ? c.first : c.second);
    EXPECT_FALSE(link.a.engine.FinishApply(older, true));
    EXPECT_TRUE(link.a.engine.FinishApply(newest, true));
    link.Pump();
    EXPECT_EQ(acks().back(), (std::pair<std::uint64_t, std::uint32_t>{newest, status::kSuccess}));
    EXPECT_EQ(acks().size(), 2u);
    EXPECT_TRUE(link.a.applied.empty()) << "an item went through apply";
  }
}

// A local item still on its way to being offered (an image being encoded, a copy captured
// from inside `apply`) is newer than the peer's transfers under way: they are answered as
// superseded, not applied and not reported as refused. A transfer the peer begins after it
// is newer still and is applied.
TEST(TransferEngine, ALocalItemOnItsWaySupersedesThePeersTransfersUnderWay) {
  ClipboardLink link;
  std::vector<std::uint64_t> taken;
  TakeItemsForLater(link.a, taken);
  link.StartSession();
  auto finalAck = [&link](std::uint64_t id) {
    unsigned s = ~0u;
    for (const auto& d : link.trace)
      if (d.to == 1 && d.view.header.type == MESSAGE_TYPE_CLIPBOARD_ACK && d.view.transferId == id)
        s = d.view.formatOrStatus;
    return s;
  };

  // A text whose first chunk arrived before, and an image taken before.
  const std::uint64_t text = link.b.engine.Offer(Format::Text, Pattern(40000));
  link.Pump(1);
  link.a.engine.SupersedeIncoming();
  link.Pump();
  EXPECT_EQ(finalAck(text), status::kCancelled);
  const std::uint64_t image = link.b.engine.Offer(Format::Image, PngHeader(10, 10));
  link.Pump();
  ASSERT_EQ(taken, std::vector<std::uint64_t>{image});
  link.a.engine.SupersedeIncoming();
  EXPECT_FALSE(link.a.engine.FinishApply(image, true));
  link.Pump();
  EXPECT_EQ(finalAck(image), status::kCancelled);

  // Begun after the local item: applied.
  const std::uint64_t later = link.b.engine.Offer(Format::Text, Bytes("later"));
  link.Pump();
  ASSERT_EQ(taken, (std::vector<std::uint64_t>{image, later}));
  EXPECT_TRUE(link.a.engine.FinishApply(later, true));
  link.Pump();
  EXPECT_EQ(finalAck(later), status::kSuccess);

  // An owner that applies at once captures a newer local copy from inside `apply` and
  // refuses the peer's item.
  link.a.engine.applyLater = nullptr;
  std::uint64_t copy = 0;
  link.a.engine.apply = [&](Format, const std::vector<std::byte>&) {
    copy = link.a.engine.Offer(Format::Text, Bytes("copy"));
    return false;
  };
  const std::uint64_t overtaken = link.b.engine.Offer(Format::Text, Bytes("overtaken"));
  link.Pump();
  EXPECT_GT(copy, overtaken);
  EXPECT_EQ(finalAck(overtaken), status::kCancelled);
  EXPECT_TRUE(link.b.failures.empty()) << "a superseded item is not a refused one";
  ASSERT_EQ(link.b.applied.size(), 1u);
  EXPECT_EQ(link.b.applied[0].second, Bytes("copy"));
}

TEST(TransferEngine, ChunksThatDoNotContinueTheOpenTransferAreCancelled) {
  ClipboardLink link;
  link.StartSession();
  auto& engine = link.a.engine;
  const auto data = Bytes("abcd");
  const std::span<const std::byte> two(data.data(), 2);
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 11, 4, 0, 1, two)));
  // Wrong offset, other id, other total, other format, and a continuation with nothing open.
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 11, 4, 3, 1, std::span(data).first(1))));
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 13, 4, 2, 1, two)));
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 11, 5, 2, 1, two)));
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 11, 4, 2, 2, two)));
  // The right continuation still completes the item.
  EXPECT_TRUE(engine.HandleRecord(MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 11, 4, 2, 1, std::span(data).subspan(2))));
  link.Pump();
  const std::vector<std::uint32_t> statuses = [&] {
    std::vector<std::uint32_t> s;
    for (const auto& d : link.trace) {
      if (d.to == 1 && d.view.header.type == MESSAGE_TYPE_CLIPBOARD_ACK) s.push_back(d.view.formatOrStatus);
    }
    return s;
  }();
  EXPECT_EQ(statuses, (std::vector<std::uint32_t>{0, 1223, 1223, 1223, 1223, 0}));
  ASSERT_EQ(link.a.applied.size(), 1u);
  EXPECT_EQ(link.a.applied[0].second, data);
}

TEST(TransferEngine, InvalidRecordsAreRefused) {
  ClipboardLink link;
  link.StartSession();
  link.a.engine.Offer(Format::Text, Pattern(40000));  // sending, so that ACKs are checked
  const auto one = Bytes("x");
  struct Case {
    const char* name;
    std::vector<std::byte> record;
  };
  std::vector<Case> cases = {
      {"hello mask 4", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0, 0, 4)},
      {"hello with transfer id", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 2, 0, 0, 3)},
      {"hello with offset", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0, 1, 3)},
      {"hello with data", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0, 0, 3, one)},
      {"status 0", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_STATUS, 0, 0, 0, 0)},
      {"status with transfer id", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_STATUS, 2, 0, 0, 13)},
      {"status with total", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_STATUS, 0, 1, 0, 13)},
      {"ack with data", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_ACK, 2, 0, 32768, 0, one)},
      {"ack at the wrong offset", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_ACK, 2, 0, 100, 0)},
      {"chunk id 0", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 0, 1, 0, 1, one)},
      {"chunk over 16 MiB", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 16777217, 0, 1, one)},
      {"chunk format 3", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 1, 0, 3, one)},
      {"chunk format 0", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 1, 0, 0, one)},
      {"chunk offset past total", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 1, 2, 1)},
      {"chunk data past total", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 1, 1, 1, one)},
      {"empty chunk of a non-empty item", MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 5, 0, 1)},
      {"unknown type", MakeClipboardRecord(0x604, 0, 0, 0, 0)},
      {"rail control type", MakeClipboardRecord(0x700, 0, 0, 0, 0)},
  };
  auto patched = [](std::vector<std::byte> r, std::size_t at, std::byte value) {
    r[at] = value;
    return r;
  };
  const auto good = MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_HELLO, 0, 0, 0, 3, {}, 3);
  cases.push_back({"bad magic", patched(good, 0, std::byte{'X'})});
  cases.push_back({"version 2", patched(good, 4, std::byte{2})});
  cases.push_back({"fixed size 40", patched(good, 8, std::byte{40})});
  cases.push_back({"trailing size too large", patched(good, 12, std::byte{1})});
  cases.push_back({"short", std::vector<std::byte>(good.begin(), good.begin() + 43)});
  cases.push_back({"data over 32768 bytes",
                   MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, 3, 40000, 0, 1,
                                       std::vector<std::byte>(32769))});
  for (const auto& c : cases) {
    EXPECT_FALSE(link.a.engine.HandleRecord(c.record)) << c.name;
  }
  EXPECT_TRUE(link.a.engine.HandleRecord(good));
  EXPECT_TRUE(link.a.engine.Ready());
  EXPECT_TRUE(link.a.engine.Sending());  // none of them disturbed the transfer

  // An inactive engine takes no record at all.
  TransferEngine idle;
  EXPECT_FALSE(idle.HandleRecord(good));
}

// Each session numbers its transfers from the start: ids a host raised the counter to end
// with its session. The record sequence goes on.
TEST(TransferEngine, ResetStartsTheIdCounterAgainAndKeepsTheRecordSequence) {
  ClipboardLink link;
  link.StartSession();
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("one")), 2u);
  link.Pump();
  const std::uint64_t high = std::numeric_limits<std::uint64_t>::max() - 2;
  EXPECT_TRUE(link.a.engine.HandleRecord(
      MakeClipboardRecord(MESSAGE_TYPE_CLIPBOARD_CHUNK, high, 1, 0, 1, Bytes("h"))));
  link.DropQueued();
  link.trace.clear();
  link.StartSession();
  EXPECT_EQ(link.a.engine.LastCompletedId(), 0u);
  EXPECT_EQ(link.a.engine.Offer(Format::Text, Bytes("two")), 2u);
  link.Pump();
  // Client records so far: hello, hello answer, chunk, the acknowledgement of the high
  // chunk (first session), hello, hello answer, chunk.
  ASSERT_FALSE(link.trace.empty());
  std::uint64_t lastSequence = 0;
  for (const auto& d : link.trace) {
    if (d.to == 1) lastSequence = d.view.header.sequence;
  }
  EXPECT_EQ(lastSequence, 7u);
}

TEST(IsAcceptablePng, ChecksSignatureHeaderAndDimensions) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    bool acceptable;
  };
  auto withByte = [](std::vector<std::byte> b, std::size_t at, std::byte v) {
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {"1x1", PngHeader(1, 1), true},
      {"8192x2048", PngHeader(8192, 2048), true},
      {"4096x4096", PngHeader(4096, 4096), true},
      {"33 bytes", PngHeader(10, 10, 33), true},
      {"32 bytes", PngHeader(10, 10, 32), false},
      {"width 0", PngHeader(0, 10), false},
      {"height 0", PngHeader(10, 0), false},
      {"8193x10", PngHeader(8193, 10), false},
      {"10x8193", PngHeader(10, 8193), false},
      {"5000x4000", PngHeader(5000, 4000), false},
      {"4097x4096", PngHeader(4097, 4096), false},
      {"bad signature", withByte(PngHeader(1, 1), 1, std::byte{'p'}), false},
      {"IHDR length 14", withByte(PngHeader(1, 1), 11, std::byte{14}), false},
      {"not IHDR", withByte(PngHeader(1, 1), 12, std::byte{'i'}), false},
      {"over 16 MiB", PngHeader(1, 1, 16777217), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptablePng(c.bytes), c.acceptable) << c.name;
}

}  // namespace
