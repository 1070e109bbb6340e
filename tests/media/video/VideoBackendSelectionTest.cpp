// Backend selection: the environment override, the fallback order by codec and hardware,
// and the switch on a key frame that fails before the first picture.
#include "media/video/VideoBackendSelection.h"

#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "media/video/SoftwareVideoDecoder.h"
#include "media/video/UnavailableBackends.h"

namespace zorvanesse::media::windows {
namespace {

// A backend that records what happened to it and answers as told.
struct Script {
  bool configureOk = false;
  std::vector<bool> decodeResults;  // per Decode call; then false
  bool produceFrame = true;         // deliver a frame on a successful Decode
};

struct Journal {
  std::vector<std::string> events;
  std::map<std::string, Script> scripts;
};

// Stands in for a real backend: it logs every construction, Configure, Decode and Flush to the
// shared Journal and answers from the Script stored under its own name.
class FakeBackend : public VideoDecoder {
 public:
  FakeBackend(std::string name, Journal& journal, VideoFrameCallback callback)
      : name_(std::move(name)), journal_(journal), callback_(std::move(callback)) {
    // Logging at construction shows in the journal when the selector builds a backend, separately
    // from when it configures one.
    journal_.events.push_back("make " + name_);
  }
  bool Configure(VideoCodec, QSize, int, int) override {
    journal_.events.push_back("configure " + name_);
    // Map operator[] inserts a default Script for a name the test never scripted, so such a
    // backend refuses Configure.
    return journal_.scripts[name_].configureOk;
  }
  bool Decode(AccessUnitBytes, uint64_t pts, bool key) override {
    journal_.events.push_back("decode " + name_ + (key ? " key" : " delta"));
    auto& results = journal_.scripts[name_].decodeResults;
    // Each call reads the next scripted result by call index, and any call past the end fails.
    // Example: {true, false, false} gives true, false, false, then false for every later call.
    const bool ok = calls_ < results.size() && results[calls_];
    // The counter advances on failures too, so each Decode uses up exactly one scripted entry.
    ++calls_;
    // A frame is delivered only on success, only when the script allows it and only when a
    // callback was passed; it carries the pts of the unit.
    if (ok && journal_.scripts[name_].produceFrame && callback_) {
      auto frame = std::make_shared<VideoFrame>();
      frame->pts = pts;
      callback_(frame);
    }
    return ok;
  }
  void Flush() override { journal_.events.push_back("flush " + name_); }
  // Only the backend named "mf" reports this capability, so the tests use it to tell whether Media
  // Foundation or another backend is current.
  bool SupportsReferenceInvalidation() const override { return name_ == "mf"; }

 private:
  std::string name_;
  Journal& journal_;
  VideoFrameCallback callback_;
  size_t calls_ = 0;
};

// Builds factories that construct FakeBackends named mf, ffmpeg and software, with a hardware
// probe fixed to the given flag. Stream shapes are still judged by the real
// IsStreamConfigurationSupported.
VideoBackendFactories Fakes(Journal& journal, bool hardware) {
  VideoBackendFactories factories;
  // The journal is captured by reference, so it must outlive every decoder built from these
  // factories.
  auto maker = [&journal](const char* name) {
    return [&journal, name](uint32_t, std::shared_ptr<D3D11GraphicsContext>,
                            VideoFrameCallback callback) -> std::shared_ptr<VideoDecoder> {
      return std::make_shared<FakeBackend>(name, journal, std::move(callback));
    };
  };
  factories.mediaFoundation = maker("mf");
  factories.ffmpeg = maker("ffmpeg");
  factories.software = maker("software");
  factories.hasHardwareDecoder = [hardware](const auto&) { return hardware; };
  // The last flag is ignored and false is always passed on, so these fakes judge streams as not
  // 4:4:4.
  factories.isSupported = [](const auto& context, VideoCodec codec, QSize size, int depth,
                             bool) {
    return IsStreamConfigurationSupported(context, codec, size, depth, false);
  };
  return factories;
}

const auto kContext = std::make_shared<D3D11GraphicsContext>();
const std::byte kBytes[4] = {};
// FakeBackend never reads the bytes, so one fixed four-byte unit serves every Decode.
AccessUnitBytes Unit() { return AccessUnitBytes{kBytes, 4, nullptr}; }

struct ChoiceRow {
  const char* value;
  bool hardware;
  // nullptr means CreateVideoDecoder must return null.
  const char* made;  // first construction, or "" for none
};

TEST(VideoBackendSelectionTest, EnvironmentValueChoosesTheBackend) {
  // The value is matched without regard to case or surrounding spaces. Empty and "auto" build
  // nothing until Configure, while a named backend is built at once. "software" yields null when
  // hardware is present, and unknown names yield null.
  const ChoiceRow rows[] = {
      {"", false, ""},  // hardware-first: builds nothing until Configure
      {"auto", false, ""},
      {"  AuTo ", false, ""},
      {" MF ", false, "make mf"},
      {"ffmpeg", false, "make ffmpeg"},
      {"software", false, "make software"},
      {"software", true, nullptr},
      {"sofware", false, nullptr},
      {"d3d11", false, nullptr},
  };
  for (const ChoiceRow& row : rows) {
    Journal journal;
    auto decoder = CreateVideoDecoder(1, kContext, nullptr, QString::fromUtf8(row.value),
                                      Fakes(journal, row.hardware));
    if (!row.made) {
      EXPECT_EQ(decoder, nullptr) << "'" << row.value << "'";
      continue;
    }
    ASSERT_NE(decoder, nullptr) << "'" << row.value << "'";
    // A non-empty made means exactly one event, that construction, and nothing configured yet.
    if (*row.made) {
      ASSERT_EQ(journal.events.size(), 1u) << row.value;
      EXPECT_EQ(journal.events[0], row.made);
    } else {
      EXPECT_TRUE(journal.events.empty()) << row.value;
    }
  }
}

struct FallbackRow {
  const char* name;
  VideoCodec codec;
  bool hardware;
  // Configure fails for every backend not listed, because the Script defaults to configureOk
  // false.
  std::vector<std::string> accepting;  // backends whose Configure succeeds
  bool ok;
  std::vector<std::string> events;
};

TEST(VideoBackendSelectionTest, ConfigureWalksTheFallbackOrder) {
  // H.264 tries mf, then ffmpeg, then software, while H.265 starts at ffmpeg. With hardware
  // present software is skipped, so Configure fails. AV1 is rejected by the shape check before any
  // backend is built.
  const FallbackRow rows[] = {
      {"H.264, every backend refused, software chosen", VideoCodec::H264, false, {"software"},
       true,
       {"make mf", "configure mf", "make ffmpeg", "configure ffmpeg", "make software",
        "configure software"}},
      {"H.264, Media Foundation accepts", VideoCodec::H264, false, {"mf"}, true,
       {"make mf", "configure mf"}},
      {"H.264 with hardware, software skipped", VideoCodec::H264, true, {"software"}, false,
       {"make mf", "configure mf", "make ffmpeg", "configure ffmpeg"}},
      {"H.265 goes to FFmpeg first", VideoCodec::H265, false, {"software"}, true,
       {"make ffmpeg", "configure ffmpeg", "make software", "configure software"}},
      {"H.265 with hardware, FFmpeg only", VideoCodec::H265, true, {"software"}, false,
       {"make ffmpeg", "configure ffmpeg"}},
      {"AV1 refused before any backend", VideoCodec::AV1, false, {"software"}, false, {}},
  };
  for (const FallbackRow& row : rows) {
    Journal journal;
    // operator[] creates the Script entries for the accepting names.
    for (const auto& name : row.accepting) journal.scripts[name].configureOk = true;
    auto decoder =
        CreateVideoDecoder(1, kContext, nullptr, "auto", Fakes(journal, row.hardware));
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->Configure(row.codec, QSize(1920, 1080), 8, 60), row.ok) << row.name;
    EXPECT_EQ(journal.events, row.events) << row.name;
  }
}

TEST(VideoBackendSelectionTest, ConfigureRefusesShapesTheMachineCannotDecode) {
  // A width one past 16384 and a 12-bit depth both fail the shape check. Software, though scripted
  // to accept, is never built, so the journal stays empty.
  for (const auto& [size, depth] : {std::pair{QSize(16385, 1080), 8}, std::pair{QSize(1920, 1080), 12}}) {
    Journal journal;
    journal.scripts["software"].configureOk = true;
    // An empty value behaves like "auto" here: nothing is built before Configure.
    auto decoder = CreateVideoDecoder(1, kContext, nullptr, "", Fakes(journal, false));
    EXPECT_FALSE(decoder->Configure(VideoCodec::H264, size, depth, 60));
    EXPECT_TRUE(journal.events.empty());
  }
}

TEST(VideoBackendSelectionTest, KeyFrameFailureBeforeTheFirstPictureMovesOn) {
  Journal journal;
  journal.scripts["mf"].configureOk = true;
  journal.scripts["mf"].decodeResults = {false};
  journal.scripts["ffmpeg"].configureOk = true;
  // The first true answers the key frame retried after the switch; the two false entries feed the
  // failures that follow.
  journal.scripts["ffmpeg"].decodeResults = {true, false, false};
  int frames = 0;
  auto decoder = CreateVideoDecoder(1, kContext, [&](auto) { ++frames; }, "auto",
                                    Fakes(journal, false));
  ASSERT_TRUE(decoder->Configure(VideoCodec::H264, QSize(640, 480), 8, 30));
  // Before any Decode, mf is current because it was first in the H.264 order and accepted
  // Configure.
  EXPECT_TRUE(decoder->SupportsReferenceInvalidation()) << "Media Foundation is current";
  // mf fails the key frame, so ffmpeg is built, configured and handed the same unit. Decode still
  // returns true and one frame arrives.
  EXPECT_TRUE(decoder->Decode(Unit(), 1, true));
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(decoder->SupportsReferenceInvalidation()) << "FFmpeg is current";
  // The journal is cleared so that only events after the first picture are compared.
  journal.events.clear();
  // A picture was shown: failures are left to recovery, no switch.
  EXPECT_FALSE(decoder->Decode(Unit(), 2, true));
  EXPECT_FALSE(decoder->Decode(Unit(), 3, false));
  EXPECT_EQ(journal.events,
            (std::vector<std::string>{"decode ffmpeg key", "decode ffmpeg delta"}));
}

TEST(VideoBackendSelectionTest, FailedDeltaUnitNeverSwitches) {
  Journal journal;
  journal.scripts["mf"].configureOk = true;
  auto decoder = CreateVideoDecoder(1, kContext, nullptr, "auto", Fakes(journal, false));
  ASSERT_TRUE(decoder->Configure(VideoCodec::H264, QSize(640, 480), 8, 30));
  journal.events.clear();
  EXPECT_FALSE(decoder->Decode(Unit(), 1, false));
  // A failed delta unit builds and configures nothing else; only the mf decode is logged.
  EXPECT_EQ(journal.events, std::vector<std::string>{"decode mf delta"});
}

TEST(VideoBackendSelectionTest, ExhaustedOrderKeepsTheFailedBackendWhenTheLastStepBuildsNone) {
  Journal journal;
  journal.scripts["mf"].configureOk = true;
  journal.scripts["mf"].decodeResults = {false, true};
  // With hardware present, software is not in the order, so ffmpeg is the last step.
  auto decoder = CreateVideoDecoder(1, kContext, nullptr, "auto", Fakes(journal, true));
  ASSERT_TRUE(decoder->Configure(VideoCodec::H264, QSize(640, 480), 8, 30));
  journal.events.clear();
  // MF fails the key frame; FFmpeg refuses configuration; software is skipped (hardware).
  EXPECT_FALSE(decoder->Decode(Unit(), 1, true));
  // ffmpeg is not scripted, so it refuses Configure, and with no step left mf remains current.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"decode mf key", "make ffmpeg",
                                                      "configure ffmpeg"}));
  // The stream is not left without a decoder: MF takes the next key frame.
  journal.events.clear();
  EXPECT_TRUE(decoder->Decode(Unit(), 2, true));
  EXPECT_EQ(journal.events, std::vector<std::string>{"decode mf key"});
}

// Software is the last step of H.265 and the only backend here: when it fails the stream's
// first key frame, the stream keeps it and the next key frame (asked for by the pipeline)
// is decoded.
TEST(VideoBackendSelectionTest, H265KeepsItsSoftwareDecoderAfterAFailedFirstKeyFrame) {
  Journal journal;
  journal.scripts["software"].configureOk = true;
  // In the H.265 order ffmpeg comes first but refuses, so software is current. It fails the first
  // key frame and then accepts the next one.
  journal.scripts["software"].decodeResults = {false, true};
  int frames = 0;
  auto decoder = CreateVideoDecoder(1, kContext, [&](auto) { ++frames; }, "auto",
                                    Fakes(journal, false));
  ASSERT_TRUE(decoder->Configure(VideoCodec::H265, QSize(640, 480), 8, 30));
  journal.events.clear();
  EXPECT_FALSE(decoder->Decode(Unit(), 1, true));
  // Software is the last step, so its failure builds nothing.
  EXPECT_EQ(journal.events, std::vector<std::string>{"decode software key"});
  journal.events.clear();
  EXPECT_TRUE(decoder->Decode(Unit(), 2, true));
  EXPECT_EQ(journal.events, std::vector<std::string>{"decode software key"});
  EXPECT_EQ(frames, 1);
}

TEST(VideoBackendSelectionTest, ExhaustedOrderKeepsALastBackendThatRefusedItsConfiguration) {
  Journal journal;
  journal.scripts["mf"].configureOk = true;
  auto decoder = CreateVideoDecoder(1, kContext, nullptr, "auto", Fakes(journal, false));
  ASSERT_TRUE(decoder->Configure(VideoCodec::H264, QSize(640, 480), 8, 30));
  journal.events.clear();
  // Media Foundation fails the key frame, FFmpeg and software refuse their configuration;
  // software, the last step, stays current.
  EXPECT_FALSE(decoder->Decode(Unit(), 1, true));
  journal.events.clear();
  EXPECT_FALSE(decoder->Decode(Unit(), 2, false));
  // After the order is exhausted, software is current even though it refused Configure, so the
  // next unit goes to it.
  EXPECT_EQ(journal.events, std::vector<std::string>{"decode software delta"});
}

// Configure is never called here, so no backend exists. Flush, the capability query and Decode
// answer without building or calling anything.
TEST(VideoBackendSelectionTest, WithoutABackendNothingIsForwarded) {
  Journal journal;
  auto decoder = CreateVideoDecoder(1, kContext, nullptr, "auto", Fakes(journal, false));
  decoder->Flush();
  EXPECT_FALSE(decoder->SupportsReferenceInvalidation());
  EXPECT_FALSE(decoder->Decode(Unit(), 1, true));
  EXPECT_TRUE(journal.events.empty());
}

// Set only while RealBackendsFallToSoftware runs, so the handler ignores messages at all other
// times.
QStringList* warnings = nullptr;
void CaptureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // Only warning and critical messages are kept. Nothing is passed on to the previous handler, so
  // other messages are dropped while this handler is installed.
  if (warnings != nullptr && (type == QtWarningMsg || type == QtCriticalMsg)) warnings->append(message);
}

// With the real backends of this machine: both hardware backends refuse and the stream
// is decoded in software. That is the normal case here: no session start warns of it.
TEST(VideoBackendSelectionTest, RealBackendsFallToSoftware) {
  QStringList seen;
  warnings = &seen;
  const QtMessageHandler previous = qInstallMessageHandler(CaptureWarnings);
  // The destructor restores the previous handler and clears the pointer even when an ASSERT leaves
  // the test early.
  struct Restore {
    QtMessageHandler handler;
    ~Restore() {
      qInstallMessageHandler(handler);
      warnings = nullptr;
    }
  } restore{previous};
  // The test expects this machine to have no hardware decoder.
  EXPECT_FALSE(HasHardwareVideoDecoder(kContext));
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::H265}) {
    auto decoder = CreateVideoDecoder(1, kContext, nullptr, "auto",
                                      VideoBackendFactories::Default());
    // With the default factories, auto selection succeeds for both codecs, while the next lines
    // show that Media Foundation and FFmpeg, built directly, each refuse.
    EXPECT_TRUE(decoder->Configure(codec, QSize(640, 480), 8, 30));
    MediaFoundationDecoder mf(1, kContext, nullptr);
    EXPECT_FALSE(mf.Configure(codec, QSize(640, 480), 8, 30));
    FFmpegVideoDecoder ffmpeg(1, kContext, nullptr);
    EXPECT_FALSE(ffmpeg.Configure(codec, QSize(640, 480), 8, 30));
  }
  auto pinned = CreateVideoDecoder(1, kContext, nullptr, "software",
                                   VideoBackendFactories::Default());
  ASSERT_NE(pinned, nullptr);
  // The test expects a pinned software backend to accept AV1, a codec the probe table below
  // rejects.
  EXPECT_TRUE(pinned->Configure(VideoCodec::AV1, QSize(640, 480), 8, 30));
  // No warning or critical message may appear during any of the selections above; the join prints
  // them if they do.
  EXPECT_TRUE(seen.isEmpty()) << seen.join(u'\n').toStdString();
}

TEST(HardwareProbeTest, StreamShapesDecodableHere) {
  // Within this table, widths and heights up to 16384 pass and 16385 fails, a depth of 10 passes
  // and 12 fails, 4:4:4 passes, and AV1 and PixelFrames fail.
  const struct {
    VideoCodec codec;
    QSize size;
    int depth;
    bool chroma444;
    bool ok;
  } rows[] = {
      {VideoCodec::H264, QSize(1920, 1080), 8, false, true},
      {VideoCodec::H265, QSize(16384, 16384), 10, false, true},
      {VideoCodec::H264, QSize(1920, 1080), 8, true, true},  // software takes 4:4:4
      {VideoCodec::AV1, QSize(1920, 1080), 8, false, false},
      {VideoCodec::PixelFrames, QSize(1920, 1080), 8, false, false},
      {VideoCodec::H264, QSize(16385, 1080), 8, false, false},
      {VideoCodec::H264, QSize(1920, 16385), 8, false, false},
      {VideoCodec::H264, QSize(1920, 1080), 12, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsStreamConfigurationSupported(kContext, row.codec, row.size, row.depth,
                                             row.chroma444),
              row.ok)
        << int(row.codec) << " " << row.size.width() << "x" << row.size.height();
  }
  // A null graphics context is rejected even for a small H.264 stream.
  EXPECT_FALSE(IsStreamConfigurationSupported(nullptr, VideoCodec::H264, QSize(64, 64), 8, false));
}

}  // namespace
}  // namespace zorvanesse::media::windows
