/*
 * RtpDepacketizer turns each RTP packet that parses into one message holding its payload and frame
 * information. VideoRtpDepacketizer reads a batch in two passes. The first pass parses and
 * validates every packet. The second gathers the packets of one SSRC and one RTP timestamp in
 * pending_. emitFrame runs when the marker bit arrives or when a different timestamp starts. It
 * sorts the packets by sequence, asks the codec's classify what each payload holds, and writes
 * each NAL unit through beginUnit and endUnit. State carried between batches (pending_,
 * timestamp_, ssrc_ and the last emitted sequence and timestamp) drives late-packet detection. The
 * counters are atomics that stats() reads.
 */
#include "rtc/RtpDepacketizer.h"

#include <algorithm>
#include <stdexcept>

namespace rtc {

namespace {
// The counters are statistics only and publish no other data, so relaxed ordering is enough.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Checks the size fields of an aggregation packet from `offset` on: each unit must be
// non-empty and fit, and nothing may be left over.
void checkAggregate(const std::byte* p, size_t size, size_t offset) {
  // A packet with no units after the header is rejected as well as a truncated one. For example,
  // with size 7 and offset 1, a size field of 4 at bytes 1 and 2 ends exactly at 7 and is
  // accepted. A field of 5 throws.
  if (offset >= size) throw std::invalid_argument("empty aggregation packet");
  while (offset < size) {
    if (size - offset < 2) throw std::invalid_argument("truncated aggregation unit size");
    const size_t unit = loadBe16(p + offset);
    offset += 2;
    // Comparing against size - offset rather than offset + unit cannot overflow. The subtraction
    // cannot underflow either, because the check two lines up ensures offset <= size.
    if (unit == 0 || unit > size - offset)
      throw std::invalid_argument("aggregation unit size out of bounds");
    offset += unit;
  }
}
}  // namespace

// A clock rate of 0 leaves timestampSeconds unset on every frame.
RtpDepacketizer::RtpDepacketizer(uint32_t clockRate) : clockRate_(clockRate) {}

// The batch is rebuilt into `out`. Null messages are left out, not kept. The send callback is not
// used.
void RtpDepacketizer::incoming(message_vector& messages, const message_callback&) {
  message_vector out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    if (!message) continue;
    if (message->type == Message::Control) {
      out.push_back(std::move(message));
      continue;
    }
    // Packets that do not parse are counted in dropped_ and left out of the batch.
    const auto header = parseRtp(message->data(), message->size());
    if (!header) {
      dropped_.fetch_add(1, kRelaxed);
      continue;
    }
    auto info = std::make_shared<FrameInfo>(header->payloadType, header->timestamp);
    if (clockRate_ > 0)
      info->timestampSeconds =
          std::chrono::duration<double>(double(header->timestamp) / double(clockRate_));
    const std::byte* payload = message->data() + header->payloadOffset;
    // The new message covers only the payload range: the RTP header, CSRCs, extension and padding
    // are left out.
    out.push_back(
        make_message(payload, payload + header->payloadSize, Message::Binary, 0, std::move(info)));
  }
  // Swapping hands the rebuilt batch back to the caller in place of the input.
  messages.swap(out);
}

VideoRtpDepacketizer::VideoRtpDepacketizer(NalUnitSeparator separator) : separator_(separator) {}

VideoRtpDepacketizer::Stats VideoRtpDepacketizer::stats() const {
  return {frames_.load(kRelaxed), droppedPackets_.load(kRelaxed), droppedFragments_.load(kRelaxed),
          droppedFrames_.load(kRelaxed)};
}

void VideoRtpDepacketizer::incoming(message_vector& messages, const message_callback&) {
  // First check every packet, so that a malformed one rejects the batch before any
  // state changes.
  std::vector<std::optional<RtpHeader>> headers(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (!message || message->type == Message::Control) continue;
    // A packet that does not parse stays nullopt here and is counted as dropped in the second
    // pass.
    headers[i] = parseRtp(message->data(), message->size());
    // classify, and checkAggregate for aggregation packets, may throw std::invalid_argument. This
    // pass touches no member, so the exception leaves pending_ and every other piece of stream
    // state as it was.
    if (headers[i] && headers[i]->payloadSize > 0) {
      const PayloadKind kind =
          classify(message->data() + headers[i]->payloadOffset, headers[i]->payloadSize);
      if (kind.kind == PayloadKind::Aggregate)
        checkAggregate(message->data() + headers[i]->payloadOffset, headers[i]->payloadSize,
                       kind.offset);
    }
  }

  message_vector out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    auto& message = messages[i];
    if (!message) continue;
    if (message->type == Message::Control) {
      out.push_back(std::move(message));
      continue;
    }
    const auto& header = headers[i];
    // Empty payloads are counted and skipped before any frame state changes.
    if (!header || header->payloadSize == 0) {
      droppedPackets_.fetch_add(1, kRelaxed);
      continue;
    }
    // A new SSRC discards the unfinished frame and counts it as dropped. It also forgets the last
    // emitted frame, so the new stream's sequence numbers are not compared with the old stream's.
    if (header->ssrc != ssrc_) {  // a new stream: start over
      if (!pending_.empty()) droppedFrames_.fetch_add(1, kRelaxed);
      pending_.clear();
      pendingBytes_ = 0;
      discarding_ = false;
      haveEmitted_ = false;
      ssrc_ = header->ssrc;
    }
    // After emitFrame, pending_ is empty, so a packet carrying the emitted timestamp is not
    // counted as part of the same frame. It goes to the late-packet check below.
    const bool sameFrame = (!pending_.empty() || discarding_) && header->timestamp == timestamp_;
    if (!sameFrame && haveEmitted_) {
      // A late packet of a frame already emitted. A sequence number far behind is a
      // jump of the stream instead (a sender that restarted), and starts a new frame.
      const int distance = seqDiff(header->sequence, lastEmittedSequence_);
      if (header->timestamp == lastEmittedTimestamp_ ||
          (distance <= 0 && distance > -kReorderWindow)) {
        droppedPackets_.fetch_add(1, kRelaxed);
        continue;
      }
    }
    if (!sameFrame) {
      // A timestamp change emits the previous frame even though its marker packet never came.
      if (!pending_.empty()) emitFrame(out);
      discarding_ = false;
      timestamp_ = header->timestamp;
    }
    // Once a frame has overflowed, the rest of its timestamp is dropped until a new timestamp or
    // SSRC arrives.
    if (discarding_) {
      droppedPackets_.fetch_add(1, kRelaxed);
      continue;
    }
    pendingBytes_ += header->payloadSize;
    pending_.push_back({std::move(message), *header});
    // The limits are 32 MiB of payload or 32768 packets. The packet just added is also counted
    // among the dropped packets, because it is already in pending_.
    if (pendingBytes_ > kMaxFrameBytes || pending_.size() > kMaxFramePackets) {
      droppedFrames_.fetch_add(1, kRelaxed);
      droppedPackets_.fetch_add(pending_.size(), kRelaxed);
      pending_.clear();
      pendingBytes_ = 0;
      discarding_ = true;
      continue;
    }
    // The marker completes the frame at once. Later packets with its timestamp are then handled as
    // late.
    if (header->marker) emitFrame(out);
  }
  messages.swap(out);
}

// Returns where the unit starts in `frame`. For Length, the 4 prefix bytes are zero-filled here,
// and endUnit overwrites them once the unit's size is known.
size_t VideoRtpDepacketizer::beginUnit(binary& frame) {
  const size_t start = frame.size();
  switch (separator_) {
    case NalUnitSeparator::Length:
      frame.resize(start + 4);
      break;
    case NalUnitSeparator::ShortStartSequence:
      frame.insert(frame.end(), {std::byte{0}, std::byte{0}, std::byte{1}});
      break;
    case NalUnitSeparator::LongStartSequence:
    // Both enumerators write the same four-byte start code.
    case NalUnitSeparator::StartSequence:
      frame.insert(frame.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
      break;
  }
  return start;
}

void VideoRtpDepacketizer::endUnit(binary& frame, size_t start) {
  // The length counts the bytes after the 4-byte prefix. For example, start 10 and frame size 24
  // store 10. This must run after all of the unit's bytes are appended.
  if (separator_ == NalUnitSeparator::Length)
    storeBe32(frame.data() + start, static_cast<uint32_t>(frame.size() - start - 4));
}

void VideoRtpDepacketizer::appendUnit(binary& frame, const std::byte* data, size_t size) {
  const size_t start = beginUnit(frame);
  frame.insert(frame.end(), data, data + size);
  endUnit(frame, start);
}

// Callers call this only with pending_ non-empty, since front() is used.
void VideoRtpDepacketizer::emitFrame(message_vector& out) {
  // Sequence order relative to the first packet received; duplicates go.
  const uint16_t base = pending_.front().header.sequence;
  // Distances are taken from the first packet received, so wraparound sorts correctly. For
  // example, with base 65534, sequences 65535, 0 and 1 get distances 1, 2 and 3. stable_sort keeps
  // duplicates adjacent, which the skip below relies on.
  std::stable_sort(pending_.begin(), pending_.end(), [base](const Pending& a, const Pending& b) {
    return seqDiff(a.header.sequence, base) < seqDiff(b.header.sequence, base);
  });

  binary frame;
  // The reservation is the payload bytes plus 8 bytes per packet for separators.
  frame.reserve(pendingBytes_ + pending_.size() * 8);
  bool inFragment = false;
  size_t fragmentStart = 0;
  uint16_t previous = 0;
  bool havePrevious = false;
  uint8_t payloadType = pending_.front().header.payloadType;

  for (const Pending& p : pending_) {
    const uint16_t seq = p.header.sequence;
    if (havePrevious && seq == previous) continue;  // duplicate
    // The cast makes the wrap seamless: after 65535, sequence 0 is not a gap.
    const bool gap = havePrevious && seq != static_cast<uint16_t>(previous + 1);
    previous = seq;
    havePrevious = true;
    // Truncating to fragmentStart removes the partial unit together with its separator.
    if (gap && inFragment) {  // the unit being reassembled lost a piece
      frame.resize(fragmentStart);
      inFragment = false;
      droppedFragments_.fetch_add(1, kRelaxed);
    }
    const std::byte* payload = p.message->data() + p.header.payloadOffset;
    const size_t size = p.header.payloadSize;
    const PayloadKind kind = classify(payload, size);
    // Any non-fragment packet means the open unit's end fragment was lost.
    if (kind.kind != PayloadKind::Fragment && inFragment) {  // unit never ended
      frame.resize(fragmentStart);
      inFragment = false;
      droppedFragments_.fetch_add(1, kRelaxed);
    }
    switch (kind.kind) {
      case PayloadKind::Single:
        appendUnit(frame, payload, size);
        break;
      case PayloadKind::Aggregate:
        // No bounds check is needed on `unit` here, because checkAggregate validated these sizes
        // in incoming before any state changed.
        for (size_t offset = kind.offset; offset + 2 <= size;) {
          const size_t unit = loadBe16(payload + offset);
          offset += 2;
          appendUnit(frame, payload + offset, unit);
          offset += unit;
        }
        break;
      case PayloadKind::Fragment:
        // A start fragment writes the separator, then the NAL header that classify reconstructed,
        // and then its data. A new start while a unit is open discards the open unit.
        if (kind.start) {
          if (inFragment) {
            frame.resize(fragmentStart);
            droppedFragments_.fetch_add(1, kRelaxed);
          }
          fragmentStart = frame.size();
          beginUnit(frame);
          frame.insert(frame.end(), kind.header, kind.header + kind.headerSize);
          inFragment = true;
        } else if (!inFragment) {
          droppedFragments_.fetch_add(1, kRelaxed);
          break;
        }
        frame.insert(frame.end(), payload + kind.offset, payload + size);
        if (kind.end) {
          endUnit(frame, fragmentStart);
          inFragment = false;
        }
        break;
      // Payloads the codec ignores are counted, but the rest of the frame still goes on.
      case PayloadKind::Ignore:
        droppedPackets_.fetch_add(1, kRelaxed);
        break;
    }
  }
  if (inFragment) {
    frame.resize(fragmentStart);
    droppedFragments_.fetch_add(1, kRelaxed);
  }

  // These are recorded even when the frame comes out empty, so late packets of that frame are
  // still recognised. previous holds the highest sequence number in sorted order.
  haveEmitted_ = true;
  lastEmittedTimestamp_ = timestamp_;
  lastEmittedSequence_ = previous;
  pending_.clear();
  pendingBytes_ = 0;

  if (frame.empty()) {
    droppedFrames_.fetch_add(1, kRelaxed);
    return;
  }
  frames_.fetch_add(1, kRelaxed);
  // Unlike RtpDepacketizer, the frame information here carries no timestamp in seconds.
  out.push_back(make_message(std::move(frame), Message::Binary, 0,
                             std::make_shared<FrameInfo>(payloadType, timestamp_)));
}

}  // namespace rtc
