// Decode plus conversion of a full 256-record packet and of a fragmented 1 MiB
// batch, side by side with a bare protobuf-lite parse and serialize of the same
// bytes. The bare parses use arenas as the decoder does (a packet into a reused
// 64 KiB first block, a joined batch into a fresh arena), and the bare encode of a
// packet builds it in an arena like the encoder's and serializes it into a kept
// vector as the kept encoder does, so that the ratios printed at the end compare the
// codec's own work, not two allocation schemes. Allocations per iteration are
// counted and reported as a counter.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/records/PacketFraming.h"
#include "common/records/RecordLayouts.h"
#include "support/Allocations.h"
#include "zorvanesse_protocol_v1.pb.h"

namespace {

using namespace zorvan::protocol;
namespace pb = zorvanesse::protocol::v1;
using ByteVector = std::vector<std::uint8_t>;

template <typename T>
void Append(ByteVector& stream, T record, std::uint64_t sequence, std::size_t trailing = 0,
            std::uint16_t flags = RecordFlags::Standard) {
  record.header = MakeRecordHeader(T::kType, sequence, static_cast<std::uint32_t>(trailing), flags);
  const std::size_t at = stream.size();
  stream.resize(at + sizeof(T) + trailing);
  StoreRecord(record, stream.data() + at);
  for (std::size_t i = 0; i < trailing; ++i)
    stream[at + sizeof(T) + i] = static_cast<std::uint8_t>(i);
}

// 256 records of the kinds that dominate a session: pointer and keyboard input
// with telemetry, encoder control, quality reports and stream configuration.
ByteVector MixedStream() {
  ByteVector stream;
  for (std::uint64_t i = 1; i <= 256; ++i) {
    switch (i % 5) {
      case 0: {
        RelativePointerSync r;
        r.sequence = i;
        r.total_dx = -static_cast<std::int64_t>(i * 3);
        r.total_dy = static_cast<std::int64_t>(i);
        r.buttons = 1;
        Append(stream, r, i, kInputTimestampTelemetrySize,
               RecordFlags::Standard | RecordFlags::InputTimestamps);
        break;
      }
      case 1: {
        KeyboardInput r;
        r.scan_code = static_cast<std::uint16_t>(i);
        r.pressed = 1;
        r.timestamp_us = static_cast<std::uint32_t>(i * 1000);
        Append(stream, r, i, kInputTimestampTelemetrySize,
               RecordFlags::Standard | RecordFlags::InputTimestamps);
        break;
      }
      case 2: {
        EncoderControlEvent r;
        r.path_state = 3;
        r.delivered_bps = 25000000;
        r.delay_gradient_us = -250;
        r.value_20[4] = i;
        Append(stream, r, i);
        break;
      }
      case 3: {
        QualityReport r;
        r.value_3 = i * 1000;
        r.value_17 = -3;
        r.value_24 = 9;
        Append(stream, r, i);
        break;
      }
      default: {
        StreamConfigurationEvent r;
        r.stream_id = static_cast<std::uint32_t>(i % 4);
        Append(stream, r, i);
        break;
      }
    }
  }
  return stream;
}

// 32 clipboard chunks of 32768 bytes: 1 MiB of record stream.
ByteVector ClipboardMiB() {
  ByteVector stream;
  for (std::uint64_t i = 1; i <= 32; ++i) {
    ClipboardRecord r;
    r.header = MakeRecordHeader(MESSAGE_TYPE_CLIPBOARD_CHUNK, i, kMaxClipboardDataBytes);
    r.transfer_id = 7;
    r.total_size = 1u << 20;
    r.offset = static_cast<std::uint32_t>((i - 1) * kMaxClipboardDataBytes);
    const std::size_t at = stream.size();
    stream.resize(at + sizeof(r) + kMaxClipboardDataBytes);
    StoreRecord(r, stream.data() + at);
    std::memset(stream.data() + at + sizeof(r), static_cast<int>(i), kMaxClipboardDataBytes);
  }
  return stream;
}

std::vector<ByteVector> Encoded(const ByteVector& stream) {
  std::vector<ByteVector> packets;
  if (!EncodePacket(stream, packets)) std::abort();
  return packets;
}

void CountAllocations(benchmark::State& state, long before) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(zorvan::test::AllocationCount() - before) /
                         static_cast<double>(state.iterations()));
}

void BM_Decode256Records(benchmark::State& state) {
  const ByteVector stream = MixedStream();
  const ByteVector packet = Encoded(stream).at(0);
  PacketDecoder decoder;
  ByteVector records;
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    if (decoder.Decode(packet, records, true) != 1) std::abort();
    benchmark::DoNotOptimize(records.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

// The decoder's arena for one packet: a 64 KiB first block kept across calls.
constexpr std::size_t kPacketArenaBytes = 64 * 1024;

google::protobuf::ArenaOptions PacketArenaOptions(std::vector<char>& block) {
  block.resize(kPacketArenaBytes);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  return options;
}

void BM_BareParse256Records(benchmark::State& state) {
  const ByteVector packet = Encoded(MixedStream()).at(0);
  std::vector<char> block;
  const google::protobuf::ArenaOptions options = PacketArenaOptions(block);
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    google::protobuf::Arena arena(options);
    pb::Packet& parsed = *google::protobuf::Arena::CreateMessage<pb::Packet>(&arena);
    if (!parsed.ParseFromArray(packet.data(), static_cast<int>(packet.size()))) std::abort();
    benchmark::DoNotOptimize(parsed.record_batch().records_size());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

// Encoding as a sending channel does it: one encoder and one packet list, kept.
void EncodeKept(benchmark::State& state, const ByteVector& stream) {
  PacketEncoder encoder;
  std::vector<ByteVector> packets;
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    if (!encoder.Encode(stream, packets)) std::abort();
    benchmark::DoNotOptimize(packets.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_Encode256Records(benchmark::State& state) {
  EncodeKept(state, MixedStream());
}

// The encoder's arena: a 64 KiB first block kept across calls, then blocks of 16 to 64 KiB.
google::protobuf::ArenaOptions EncoderArenaOptions(std::vector<char>& block) {
  google::protobuf::ArenaOptions options = PacketArenaOptions(block);
  options.start_block_size = 16 * 1024;
  options.max_block_size = kPacketArenaBytes;
  return options;
}

// The bare protobuf work of encoding the same packet: build it (a copy of the parsed
// message) in an arena like the encoder's and serialize it into a kept output vector.
void BM_BareEncode256Records(benchmark::State& state) {
  const ByteVector bytes = Encoded(MixedStream()).at(0);
  pb::Packet source;
  if (!source.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
  std::vector<char> block;
  const google::protobuf::ArenaOptions options = EncoderArenaOptions(block);
  ByteVector out;
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    google::protobuf::Arena arena(options);
    pb::Packet& packet = *google::protobuf::Arena::CreateMessage<pb::Packet>(&arena);
    packet.CopyFrom(source);
    out.resize(packet.ByteSizeLong());
    packet.SerializeWithCachedSizesToArray(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MixedStream().size()));
}

// Serializing an already built packet alone, for reference.
void BM_BareSerialize256Records(benchmark::State& state) {
  const ByteVector bytes = Encoded(MixedStream()).at(0);
  pb::Packet packet;
  if (!packet.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
  ByteVector out;
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    out.resize(packet.ByteSizeLong());
    packet.SerializeWithCachedSizesToArray(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MixedStream().size()));
}

void BM_DecodeFragmentedMiB(benchmark::State& state) {
  const std::vector<ByteVector> packets = Encoded(ClipboardMiB());
  PacketDecoder decoder;
  ByteVector records;
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    int result = 0;
    for (const auto& packet : packets) result = decoder.Decode(packet, records, true);
    if (result != 1) std::abort();
    benchmark::DoNotOptimize(records.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}

// The bare protobuf work on the same bytes: parse every fragment packet, join the
// pieces and parse the batch.
void BM_BareParseFragmentedMiB(benchmark::State& state) {
  const std::vector<ByteVector> packets = Encoded(ClipboardMiB());
  std::vector<char> block;
  const google::protobuf::ArenaOptions options = PacketArenaOptions(block);
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    std::string joined;
    for (const auto& packet : packets) {
      google::protobuf::Arena packetArena(options);
      pb::Packet& parsed = *google::protobuf::Arena::CreateMessage<pb::Packet>(&packetArena);
      if (!parsed.ParseFromArray(packet.data(), static_cast<int>(packet.size()))) std::abort();
      if (joined.empty()) joined.reserve(parsed.fragment().total_size());
      joined += parsed.fragment().data();
    }
    google::protobuf::Arena arena;
    pb::RecordBatch& batch = *google::protobuf::Arena::CreateMessage<pb::RecordBatch>(&arena);
    if (!batch.ParseFromString(joined)) std::abort();
    benchmark::DoNotOptimize(batch.records_size());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}

void BM_EncodeFragmentedMiB(benchmark::State& state) {
  EncodeKept(state, ClipboardMiB());
}

// The one-shot function with fresh outputs every call: what a caller that keeps nothing
// pays.
void BM_EncodeFragmentedMiBOneShot(benchmark::State& state) {
  const ByteVector stream = ClipboardMiB();
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    std::vector<ByteVector> packets;
    if (!EncodePacket(stream, packets)) std::abort();
    benchmark::DoNotOptimize(packets.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// The bare protobuf work: serialize the batch, then each fragment packet.
void BM_BareSerializeFragmentedMiB(benchmark::State& state) {
  const std::vector<ByteVector> packets = Encoded(ClipboardMiB());
  std::string joined;
  for (const auto& packet : packets) {
    pb::Packet parsed;
    parsed.ParseFromArray(packet.data(), static_cast<int>(packet.size()));
    joined += parsed.fragment().data();
  }
  pb::RecordBatch batch;
  batch.ParseFromString(joined);
  const long before = zorvan::test::AllocationCount();
  for (auto _ : state) {
    std::string serialized;
    batch.SerializeToString(&serialized);
    pb::Packet piece;
    piece.set_version(1);
    std::vector<std::string> out;
    for (std::size_t offset = 0; offset < serialized.size(); offset += kFragmentDataBytes) {
      auto* f = piece.mutable_fragment();
      f->set_message_id(1);
      f->set_total_size(static_cast<std::uint32_t>(serialized.size()));
      f->set_offset(static_cast<std::uint32_t>(offset));
      f->set_data(serialized.substr(offset, kFragmentDataBytes));
      out.push_back(piece.SerializeAsString());
    }
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}

BENCHMARK(BM_Decode256Records);
BENCHMARK(BM_BareParse256Records);
BENCHMARK(BM_Encode256Records);
BENCHMARK(BM_BareEncode256Records);
BENCHMARK(BM_BareSerialize256Records);
BENCHMARK(BM_DecodeFragmentedMiB);
BENCHMARK(BM_BareParseFragmentedMiB);
BENCHMARK(BM_EncodeFragmentedMiB);
BENCHMARK(BM_EncodeFragmentedMiBOneShot);
BENCHMARK(BM_BareSerializeFragmentedMiB);

// Prints the usual table, then each case's CPU time over its bare protobuf twin's (CPU
// time: the machine may be busy with other work).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    struct Pair {
      const char* ours;
      const char* other;
      double goal;
    };
    const Pair pairs[] = {{"BM_Decode256Records", "BM_BareParse256Records", 2.0},
                          {"BM_Encode256Records", "BM_BareEncode256Records", 1.5},
                          {"BM_Encode256Records", "BM_BareSerialize256Records", 0},
                          {"BM_DecodeFragmentedMiB", "BM_BareParseFragmentedMiB", 2.0},
                          {"BM_EncodeFragmentedMiB", "BM_BareSerializeFragmentedMiB", 2.0},
                          {"BM_EncodeFragmentedMiBOneShot", "BM_EncodeFragmentedMiB", 2.0}};
    std::printf("\nCPU time ratios (the same arenas and outputs kept alike on both sides):\n");
    for (const Pair& pair : pairs) {
      const auto ours = ns_.find(pair.ours);
      const auto other = ns_.find(pair.other);
      if (ours == ns_.end() || other == ns_.end() || other->second <= 0) continue;
      const double ratio = ours->second / other->second;
      std::printf("  %-28s / %-28s %6.2fx", pair.ours + 3, pair.other + 3, ratio);
      if (pair.goal > 0) {
        std::printf("  goal <= %.1f: %s\n", pair.goal, ratio <= pair.goal ? "met" : "NOT MET");
      } else {
        std::printf("  (reference only)\n");
      }
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

// glibc returns freed heap tops to the system after every call that frees more
// than its trim threshold; on machines where page faults are slow (virtual
// machines) the megabyte-sized cases then measure the kernel, not the codec. Pass
// --keep-heap to pin the thresholds and measure the code alone.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep-heap") {
      mallopt(M_TRIM_THRESHOLD, 64 << 20);
      mallopt(M_MMAP_THRESHOLD, 64 << 20);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
