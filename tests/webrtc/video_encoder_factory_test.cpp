// The encoder factory: what it offers, which encoder each backend preference gets and what is logged
// on the way, its support answers, and the desktop's H.264 encoder made through it.
#include "webrtc/glue/video_encoder_factory.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>

#include "lumeric_log_capture.h"
#include "lumeric/api/video/software_encoder_factory.h"
#include "webrtc/glue/passthrough_video_encoder.h"
#include "webrtc/glue/video_encoder_backend.h"

namespace velmora_ffi {
namespace {

using lumeric::SdpVideoFormat;
using lumeric::VideoCodecType;
using velmora::testing::LumericLogCapture;

// Checks the encoder factory from the choice of an implementation down to decoded pictures. A
// format may carry a backend as an extra parameter, which Tagged adds; the inner factory picks an
// encoder by it and the outer one wraps the result in lumeric's simulcast adapter, which shows in
// the implementation name. Constructing the outer factory reads an environment variable and may
// log, so ScopedEnv and the log capture are set up before it. The last test encodes a moving
// picture through the whole chain and compares what libavcodec decodes with the source.
const SdpVideoFormat kH264 =
    SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});

// Works on its own copy, so the shared constant format stays untouched. A backend already present
// is overwritten.
SdpVideoFormat Tagged(SdpVideoFormat f, std::optional<std::string> backend) {
  if (backend) f.parameters[kVideoEncoderBackendKey] = *backend;
  return f;
}

// Keeps VELMORA_PREFERRED_HW_ENCODER unset (or set) for one test and puts it back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::optional<std::string> value) {
    // The old value is copied into a string at once, because the pointer from getenv may no longer
    // be valid after setenv. An empty value is set as empty, which is not the same as unset.
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) setenv(kName, value->c_str(), 1);
    else unsetenv(kName);
  }
  ~ScopedEnv() {
    // A variable that was absent before is removed again rather than left as an empty text.
    if (old_) setenv(kName, old_->c_str(), 1);
    else unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "VELMORA_PREFERRED_HW_ENCODER";
  std::optional<std::string> old_;
};

lumeric::VideoCodec CodecFor(VideoCodecType type, int width = 320, int height = 240) {
  lumeric::VideoCodec codec;
  codec.codec_type = type;
  codec.width = width;
  codec.height = height;
  // The rates are in kilobits per second, and the start rate lies below the maximum.
  codec.start_bitrate_kbps = 1000;
  codec.max_bitrate_kbps = 3000;
  codec.max_framerate = 20;
  return codec;
}

// The implementation of an encoder once initialised for its codec ("" when there is none).
std::string Implementation(std::unique_ptr<lumeric::VideoEncoder> encoder, VideoCodecType type) {
  if (!encoder) return "";
  lumeric::VideoCodec codec = CodecFor(type);
  // A fatal check is not possible in a function that returns a value, so a failed initialisation
  // is reported and the name is still read.
  EXPECT_EQ(encoder->InitEncode(&codec, {}), 0);
  // Read after InitEncode because the adapter creates its inner encoder there, and its own name
  // includes the inner one.
  return encoder->GetEncoderInfo().implementation_name;
}

// The value is compared exactly: NVENC in capitals is invalid, and an empty text counts as set and
// invalid, unlike an unset variable.
TEST(VideoEncoderFactory, PreferredHardwareEncoderVariableIsOnlyLogged) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"nvenc", "VELMORA_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; falling back to "
                "other encoders."},
      {"vaapi", "VELMORA_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; falling back to "
                "other encoders."},
      {"NVENC", "Ignoring invalid VELMORA_PREFERRED_HW_ENCODER=\"NVENC\"; expected \"nvenc\" or \"vaapi\"."},
      {"", "Ignoring invalid VELMORA_PREFERRED_HW_ENCODER=\"\"; expected \"nvenc\" or \"vaapi\"."},
      {"videotoolbox",
       "Ignoring invalid VELMORA_PREFERRED_HW_ENCODER=\"videotoolbox\"; expected \"nvenc\" or \"vaapi\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env(c.value);
    LumericLogCapture log;
    VideoEncoderFactory factory;
    EXPECT_EQ(log.Texts(lumeric::LS_WARNING),
              c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
    // Counts lines of all severities, so an extra informational line would fail here too.
    EXPECT_EQ(log.lines().size(), c.warning ? 1u : 0u);
    // Encoders are chosen as without it.
    EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("VP8")), VideoCodecType::kVP8),
              "SimulcastEncoderAdapter (libvpx)");
    EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), kH264), VideoCodecType::kH264),
              "SimulcastEncoderAdapter (OpenH264)");
  }
}

TEST(VideoEncoderFactory, SupportedFormatsEndWithThePassThroughOnesAndImplementationsAreSoftware) {
  ScopedEnv env(std::nullopt);
  VideoEncoderFactory factory;
  const std::vector<SdpVideoFormat> software = lumeric::CreateSoftwareVideoEncoderFactory()->GetSupportedFormats();
  std::vector<std::string> expected;
  for (const auto& f : software) expected.push_back(f.ToString());
  // The pass-through formats follow the software ones, with H.265 left out under both of its
  // names.
  for (const auto& f : PassthroughVideoEncoderFactory().GetSupportedFormats())
    if (f.name != "H265" && f.name != "HEVC") expected.push_back(f.ToString());
  std::vector<std::string> shown;
  for (const auto& f : factory.GetSupportedFormats()) {
    shown.push_back(f.ToString());
    // The backend key is a private parameter and must not show up among the advertised formats.
    EXPECT_FALSE(f.parameters.count(kVideoEncoderBackendKey)) << f.ToString();
  }
  EXPECT_EQ(shown, expected);
  // Fatal because the next line reads index 7, the last of the eight entries.
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(factory.GetSupportedFormats()[7], kH264);

  // The implementations are the software formats, each marked as software; the pass-through
  // formats do not appear among them.
  std::vector<SdpVideoFormat> tagged;
  for (const auto& f : software) tagged.push_back(Tagged(f, "software"));
  EXPECT_EQ(factory.GetImplementations(), tagged);
}

TEST(VideoEncoderFactory, InternalCreateByBackend) {
  ScopedEnv env(std::nullopt);
  struct Case {
    SdpVideoFormat format;
    VideoCodecType type;
    std::string implementation;  // "" none
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // The format in the message is written without the backend key: VP8 marked nvenc shows up as VP8
  // {} with nvenc named separately.
  auto fallback = [](const std::string& backend, const std::string& f) {
    return "Requested video encoder backend " + backend + " is unavailable for " + f +
           "; falling back to another compatible encoder.";
  };
  auto refused = [](const std::string& f) {
    return "Pre-encoded pass-through encoder is unavailable for " + f + "; refusing to fall back to a real encoder.";
  };
  const std::string h265 = SdpVideoFormat("H265").ToString();
  // An unknown text such as Software counts as no preference and gives no warning. A backend that
  // is missing warns and falls back, so H.264 marked vaapi ends up with OpenH264. Pre-encoded
  // never falls back, since a real encoder could not take its input; it gives an error and no
  // encoder. H.265 marked software passes through both steps: the fallback warning and then the
  // error that nothing was found.
  const Case cases[] = {
      {SdpVideoFormat("VP8"), VideoCodecType::kVP8, "libvpx", {}, {}},
      {Tagged(SdpVideoFormat("VP8"), "auto"), VideoCodecType::kVP8, "libvpx", {}, {}},
      {Tagged(SdpVideoFormat("VP8"), "Software"), VideoCodecType::kVP8, "libvpx", {}, {}},
      {Tagged(SdpVideoFormat("AV1"), "software"), VideoCodecType::kAV1, "libaom", {}, {}},
      {Tagged(SdpVideoFormat("VP9", {{"profile-id", "0"}}), "software"), VideoCodecType::kVP9, "libvpx", {}, {}},
      {Tagged(kH264, "software"), VideoCodecType::kH264, "OpenH264", {}, {}},
      {Tagged(SdpVideoFormat("VP8"), "nvenc"), VideoCodecType::kVP8, "libvpx", {fallback("nvenc", "VP8 {}")}, {}},
      {Tagged(SdpVideoFormat("VP8"), "hardware"), VideoCodecType::kVP8, "libvpx", {fallback("hardware", "VP8 {}")}, {}},
      {Tagged(kH264, "vaapi"), VideoCodecType::kH264, "OpenH264", {fallback("vaapi", kH264.ToString())}, {}},
      {Tagged(kH264, "videotoolbox"), VideoCodecType::kH264, "OpenH264",
       {fallback("videotoolbox", kH264.ToString())}, {}},
      {Tagged(kH264, "preencoded"), VideoCodecType::kH264, "Velmora pre-encoded passthrough", {}, {}},
      {Tagged(SdpVideoFormat("AV1"), "preencoded"), VideoCodecType::kAV1, "Velmora pre-encoded passthrough", {}, {}},
      {Tagged(SdpVideoFormat("HEVC"), "preencoded"), VideoCodecType::kH265, "Velmora pre-encoded passthrough", {}, {}},
      // The pass-through entry matches "hevc" by name, but its encoder takes exact names only.
      {Tagged(SdpVideoFormat("hevc"), "preencoded"), VideoCodecType::kH265, "", {},
       {refused(SdpVideoFormat("hevc").ToString())}},
      {Tagged(SdpVideoFormat("red"), "preencoded"), VideoCodecType::kGeneric, "", {},
       {refused(SdpVideoFormat("red").ToString())}},
      {Tagged(SdpVideoFormat("H265"), "software"), VideoCodecType::kH265, "", {fallback("software", h265)},
       {"No VideoEncoder found for " + h265}},
      {SdpVideoFormat("H265"), VideoCodecType::kH265, "", {}, {"No VideoEncoder found for " + h265}},
  };
  // The inner factory is used directly, so the names come without the adapter around them.
  VideoEncoderFactory::InternalFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.ToString());
    LumericLogCapture log;
    // The codec type matters when an encoder was made; for the cases without one it is not used.
    EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), c.format), c.type), c.implementation);
    EXPECT_EQ(log.Texts(lumeric::LS_WARNING), c.warnings);
    EXPECT_EQ(log.Texts(lumeric::LS_ERROR), c.errors);
  }
}

TEST(VideoEncoderFactory, OuterCreateWrapsInTheSimulcastAdapter) {
  ScopedEnv env(std::nullopt);
  VideoEncoderFactory factory;
  LumericLogCapture log;
  EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), Tagged(kH264, "preencoded")),
                           VideoCodecType::kH264),
            "SimulcastEncoderAdapter (Velmora pre-encoded passthrough)");
  EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), Tagged(SdpVideoFormat("AV1"), "software")),
                           VideoCodecType::kAV1),
            "SimulcastEncoderAdapter (libaom)");
  // H.265 is offered by the pass-through entry but not advertised: the outer factory makes nothing.
  EXPECT_EQ(factory.Create(lumeric::CreateEnvironment(), Tagged(SdpVideoFormat("H265"), "preencoded")), nullptr);
  // The advertised H.264 entry has packetization mode 1, so mode 0 does not match it and nothing
  // is made.
  EXPECT_EQ(factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("H264", {{"packetization-mode", "0"}})),
            nullptr);
  // The factory supplies no selector of its own; a selector is set per sender instead.
  EXPECT_EQ(factory.GetEncoderSelector(), nullptr);
  // The outer factory turns down unadvertised formats silently, where the inner one would log an
  // error.
  EXPECT_EQ(log.Problems(), 0);
}

TEST(VideoEncoderFactory, QueryCodecSupport) {
  ScopedEnv env(std::nullopt);
  struct Case {
    SdpVideoFormat format;
    std::optional<std::string> mode;
    bool supported;
    bool power_efficient;
  };
  // A scalability mode can rule out a software encoder, as L3T3 does for VP8, but does not count
  // for the pass-through, which is also the one reported as power efficient. Marked hardware, VP8
  // is answered by the software fallback and so is not efficient. Supported does not mean that the
  // outer Create makes an encoder: H.265 marked pre-encoded is supported here and gets none there.
  const Case cases[] = {
      {SdpVideoFormat("VP8"), std::nullopt, true, false},
      {SdpVideoFormat("AV1"), "L1T2", true, false},
      {Tagged(SdpVideoFormat("AV1"), "software"), "L1T3", true, false},
      {Tagged(SdpVideoFormat("VP8"), "software"), "L3T3", false, false},
      {Tagged(SdpVideoFormat("VP8"), "hardware"), std::nullopt, true, false},
      {Tagged(kH264, "preencoded"), "L3T3", true, true},
      {Tagged(SdpVideoFormat("H265"), "preencoded"), std::nullopt, true, true},
      {Tagged(SdpVideoFormat("red"), "preencoded"), std::nullopt, false, false},
      {SdpVideoFormat("H265"), std::nullopt, false, false},
  };
  VideoEncoderFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.ToString() + " " + c.mode.value_or("-"));
    const lumeric::CodecSupport s = factory.QueryCodecSupport(c.format, c.mode);
    EXPECT_EQ(s.is_supported, c.supported);
    EXPECT_EQ(s.is_power_efficient, c.power_efficient);
  }
}

// A desktop-like 1024x576 picture whose block moves with n.
lumeric::scoped_refptr<lumeric::I420Buffer> Desktop(int n) {
  auto b = lumeric::I420Buffer::Create(1024, 576);
  for (int y = 0; y < 576; ++y)
    for (int x = 0; x < 1024; ++x) {
      // The window covers columns 61 to 699 and rows 41 to 499. Inside it, 9 of every 14 rows
      // carry dark dots that look like lines of text, which gives the encoder sharp edges to keep.
      const bool window = x > 60 && x < 700 && y > 40 && y < 500;
      const bool glyph = window && (y % 14) < 9 && ((x * 7 + y * 3) % 13) < 5;
      // The background brightens downwards from 90 to 90 + 575 / 8 = 161, which stays within a
      // byte.
      b->MutableDataY()[y * b->StrideY() + x] = window ? (glyph ? 30 : 235) : static_cast<uint8_t>(90 + y / 8);
    }
  // The colour planes have half the width and height of the brightness plane, so the loops run to
  // 512 and 288.
  for (int y = 0; y < 288; ++y)
    for (int x = 0; x < 512; ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = x < 200 ? 160 : 128;
      b->MutableDataV()[y * b->StrideV() + x] = 110;
    }
  // The block starts at column 760, right of the window, and moves 8 columns a frame. At n = 29
  // its last column is 760 + 31 + 232 = 1023, so 30 frames just fit and the wrap is not reached.
  for (int y = 300; y < 332; ++y)
    for (int x = 0; x < 32; ++x) b->MutableDataY()[y * b->StrideY() + (760 + x + 8 * n) % 1024] = 255;
  return b;
}

// Both lists grow together, so one index gives an image and its bytes. The bytes are a separate
// copy that does not depend on the encoder's buffer.
struct ImagesAndBytes : lumeric::EncodedImageCallback {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<lumeric::EncodedImage> images;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    bytes.emplace_back(image.data->data(), image.data->data() + image.size());
    images.push_back(image);
    return {};
  }
};

TEST(VideoEncoderFactory, DesktopH264EncoderThroughTheFactoryAndTheAdapter) {
  ScopedEnv env(std::nullopt);
  VideoEncoderFactory factory;
  // The negotiated format of the desktop track, as the sender asks for it (no backend preference).
  std::unique_ptr<lumeric::VideoEncoder> encoder = factory.Create(lumeric::CreateEnvironment(), kH264);
  ASSERT_TRUE(encoder);
  lumeric::VideoCodec codec = CodecFor(VideoCodecType::kH264, 1024, 576);
  codec.mode = lumeric::VideoCodecMode::kScreensharing;
  codec.start_bitrate_kbps = 3000;
  ASSERT_EQ(encoder->InitEncode(&codec, {}), 0);
  ImagesAndBytes out;
  encoder->RegisterEncodeCompleteCallback(&out);
  // This rate is in bits per second, so it equals the 3000 kilobits given as the start rate.
  encoder->SetRates({3'000'000, 20});
  std::vector<lumeric::scoped_refptr<lumeric::I420Buffer>> sources;
  for (int i = 0; i < 30; ++i) {
    // The sources are kept because the decoded pictures are compared with them at the end.
    sources.push_back(Desktop(i));
    const auto frame = lumeric::VideoFrame::Builder()
                           .set_video_frame_buffer(sources.back())
                           .set_timestamp_us(1'000'000 + i * 50'000)
                           .set_rtp_timestamp(static_cast<uint32_t>(i * 4500))
                           .build();
    ASSERT_EQ(encoder->Encode(frame, nullptr), 0);
  }
  // The rate control skips a few frames after the large key frame; the rest come out in order, each
  // with its frame's times.
  ASSERT_GE(out.images.size(), 20u);
  EXPECT_EQ(out.images[0].frame_type, lumeric::VideoFrameType::kVideoFrameKey);
  EXPECT_EQ(out.images[0].rtp_timestamp, 0u);
  std::vector<size_t> source_of;
  for (size_t i = 0; i < out.images.size(); ++i) {
    EXPECT_EQ(out.images[i].simulcast_index, 0);
    // Frame i was stamped i * 4500, which is 90000 ticks divided by 20 frames, so the division
    // gives its number back. An image stamped 9000 came from frame 2, whose capture time is 1000 +
    // 2 * 50 = 1100 ms.
    const size_t n = out.images[i].rtp_timestamp / 4500;
    ASSERT_LT(n, sources.size());
    // The first image has no predecessor, and back() on the empty list would be undefined.
    if (i > 0) {
      EXPECT_GT(n, source_of.back());
    }
    EXPECT_EQ(out.images[i].capture_time_ms, static_cast<int64_t>(1000 + n * 50));
    source_of.push_back(n);
  }
  // The key frame's SPS is constrained baseline (profile_idc 66, constraint_set0 and 1).
  const std::vector<uint8_t>& key = out.bytes[0];
  bool sps = false;
  // Looks for the start code 0 0 1 followed by a unit whose low five bits are 7, an SPS. A
  // four-byte start code matches through its last three bytes. The bound is written as a sum
  // because subtracting from a short buffer's unsigned size would wrap around.
  for (size_t i = 0; i + 6 < key.size(); ++i)
    if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1 && (key[i + 3] & 0x1F) == 7) {
      sps = true;
      EXPECT_EQ(key[i + 4], 0x42);
      EXPECT_EQ(key[i + 5] & 0xC0, 0xC0);
    }
  EXPECT_TRUE(sps);

  // And libavcodec decodes the desktop back.
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_TRUE(h264);
  AVCodecContext* ctx = avcodec_alloc_context3(h264);
  // One thread and the low-delay flag keep the decoder from holding pictures back. The comparison
  // depends on it: a picture is matched with the packet just sent, and no flush follows the last
  // packet.
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ASSERT_EQ(avcodec_open2(ctx, h264, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* pic = av_frame_alloc();
  int decoded = 0;
  for (size_t i = 0; i < out.bytes.size(); ++i) {
    std::vector<uint8_t> padded = out.bytes[i];
    // Libavcodec may read past the end of the data, so it requires zeroed padding there. The
    // packet size below stays that of the real data.
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet borrows this memory, so the vector has to stay alive while the packet is sent.
    pkt->data = padded.data();
    pkt->size = static_cast<int>(out.bytes[i].size());
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    while (avcodec_receive_frame(ctx, pic) == 0) {
      ++decoded;
      ASSERT_EQ(pic->width, 1024);
      ASSERT_EQ(pic->height, 576);
      // Skipped frames make the image index differ from the frame number, so the source is found
      // through source_of.
      const auto& source = sources[source_of[i]];
      double error = 0;
      for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 1024; ++x)
          error += std::abs(pic->data[0][y * pic->linesize[0] + x] - source->DataY()[y * source->StrideY() + x]);
      // The mean difference in brightness per pixel must stay below 4 levels of 255, that is a sum
      // below 2359296 over the 589824 pixels.
      EXPECT_LT(error / (1024 * 576), 4.0) << "frame " << i;
    }
  }
  // Every image must have given exactly one picture, which also shows that the comparison above
  // really ran.
  EXPECT_EQ(decoded, static_cast<int>(out.images.size()));
  av_frame_free(&pic);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace velmora_ffi
