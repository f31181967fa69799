/*
 * Drives the H.264, VP8, VP9 and AV1 software encoders with a synthetic moving picture and judges
 * the output by decoding it with libavcodec. EncodePatterns feeds the frames and keeps the source
 * pictures, Collector gathers the images with their codec details, and DecodeAndCompare measures
 * how far the decoded luma is from the sources. Images, details and sources are matched by index,
 * so the tests check that no frame was dropped before they rely on it. The remaining tests cover
 * refused settings, the split of rate between temporal layers, and the factory's formats and
 * support queries.
 */
#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/api/video/software_encoder_factory.h"
#include "lumeric/api/video/temporal_layers.h"
#include "lumeric/media/vpx_encoder.h"
#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace lumeric {
namespace {

// A moving pattern of coloured bars with a bright square that moves by `n` pixels per frame.
scoped_refptr<I420Buffer> Pattern(int w, int h, int n) {
  // Each bar is 40 pixels wide and 30 luma levels brighter than the one before. At width 320 the
  // last bar is 7 * 30 = 210, so the square at 250 stands out from all of them.
  scoped_refptr<I420Buffer> b = I420Buffer::Create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] = static_cast<uint8_t>((x / 40) * 30);
  // Chroma bands change every 20 samples: U by row, V by column. At 320x240 U runs from 64 to 164
  // and V from 200 down to 60, so neither wraps in its byte.
  for (int y = 0; y < b->ChromaHeight(); ++y)
    for (int x = 0; x < b->ChromaWidth(); ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = static_cast<uint8_t>(64 + (y / 20) * 20);
      b->MutableDataV()[y * b->StrideV() + x] = static_cast<uint8_t>(200 - (x / 20) * 20);
    }
  // The left edge of the square is at 4 * n, and the modulo wraps it round the right side. A
  // picture 64 rows high shows only rows 40 to 63 of it, and one of 32 rows has no square, because
  // the loop does not start.
  for (int y = 40; y < std::min(80, h); ++y)
    for (int x = 0; x < 40; ++x) b->MutableDataY()[y * b->StrideY() + (x + 4 * n) % w] = 250;
  return b;
}

// Both vectors grow together, so images[i] and infos[i] describe the same output. The info pointer
// is dereferenced unchecked: an encoder under test has to pass one.
struct Collector : EncodedImageCallback {
  std::vector<EncodedImage> images;
  std::vector<CodecSpecificInfo> infos;
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
    images.push_back(image);
    infos.push_back(*info);
    return {};
  }
};

// Holds a creation function rather than an encoder, so that each test starts with a fresh one and
// no state carries over.
struct Codec {
  VideoCodecType type;
  std::unique_ptr<VideoEncoder> (*create)();
  const char* decoder;  // libavcodec's decoder
};
// Used both as the parameter list of SoftwareEncoderTest and directly by the loops in later tests,
// so a codec added here joins all of them.
const Codec kCodecs[] = {
    {VideoCodecType::kH264, CreateH264Encoder, "h264"},
    {VideoCodecType::kVP8, CreateVp8Encoder, "vp8"},
    {VideoCodecType::kVP9, CreateVp9Encoder, "vp9"},
    {VideoCodecType::kAV1, CreateAv1Encoder, "libdav1d"},
};

// Decodes the frames with libavcodec and returns the mean absolute luma error per frame.
std::vector<double> DecodeAndCompare(const char* decoder, const std::vector<EncodedImage>& images,
                                     const std::vector<scoped_refptr<I420Buffer>>& sources) {
  // Gets one entry for each image that yields a picture. An image without one adds nothing, which
  // is why callers compare the size with the number of images before they look at the values.
  std::vector<double> errors;
  const AVCodec* codec = avcodec_find_decoder_by_name(decoder);
  EXPECT_NE(codec, nullptr) << decoder;
  // The ASSERT macros need a function that returns void, so a missing decoder is reported by
  // EXPECT and ends the comparison here with an empty result.
  if (!codec) return errors;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // One thread and low delay make the decoder hand out a picture right after its packet. With
  // frame threads the output would lag behind, pictures would be compared with the wrong source,
  // and the last ones would be lost, as the decoder is not drained at the end.
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* next = av_frame_alloc();
  for (size_t i = 0; i < images.size(); ++i) {
    // libavcodec's bitstream readers may read past the end of the data, so the image is copied
    // into a buffer with zeroed padding behind it. The packet size leaves the padding out.
    std::vector<uint8_t> padded(images[i].data->data(), images[i].data->data() + images[i].size());
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet holds a plain pointer without a buffer reference, so libavcodec makes its own
    // copy on sending and the vector can go at the end of this iteration.
    pkt->data = padded.data();
    pkt->size = static_cast<int>(images[i].size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    // A superframe of spatial layers gives a picture per layer: the last (and largest) counts.
    bool got = false;
    // Reads until the decoder has nothing more for this packet. Each picture replaces the one
    // before, and the unref drops the old picture's buffers before the move overwrites the frame.
    while (avcodec_receive_frame(ctx, next) == 0) {
      av_frame_unref(frame);
      av_frame_move_ref(frame, next);
      got = true;
    }
    if (!got) continue;
    // The decoded picture has to be of full size. With spatial layers this also shows that the
    // largest layer was the last one out.
    EXPECT_EQ(frame->width, sources[i]->width());
    EXPECT_EQ(frame->height, sources[i]->height());
    double sum = 0;
    // Decoder and source pad their rows differently, so each side is addressed with its own
    // stride. Only luma counts towards the error.
    for (int y = 0; y < frame->height; ++y)
      for (int x = 0; x < frame->width; ++x)
        sum += std::abs(frame->data[0][y * frame->linesize[0] + x] - sources[i]->DataY()[y * sources[i]->StrideY() + x]);
    errors.push_back(sum / (frame->width * frame->height));
  }
  av_frame_free(&frame);
  av_frame_free(&next);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return errors;
}

// What is not set here keeps VideoCodec's defaults; tests change the mode, frame rate or layers on
// the returned copy before InitEncode.
VideoCodec Settings320x240(VideoCodecType type, int start_kbps) {
  VideoCodec codec;
  codec.codec_type = type;
  codec.width = 320;
  codec.height = 240;
  codec.start_bitrate_kbps = start_kbps;
  return codec;
}

// Encodes `count` 320x240 pattern frames `interval_us` apart, asking for a key frame at `key_at`; the
// pictures it encoded.
std::vector<scoped_refptr<I420Buffer>> EncodePatterns(VideoEncoder& encoder, int count, int key_at,
                                                      int64_t interval_us) {
  std::vector<scoped_refptr<I420Buffer>> sources;
  // One entry is enough, as these encoders make a single stream. Frames without a request pass a
  // null pointer instead of a list of delta types.
  const std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
  for (int i = 0; i < count; ++i) {
    // The sources are kept because the caller compares them with the decoded pictures after the
    // whole run.
    sources.push_back(Pattern(320, 240, i));
    VideoFrame f = VideoFrame::Builder().set_video_frame_buffer(sources.back()).set_timestamp_us(i * interval_us).build();
    EXPECT_EQ(encoder.Encode(f, i == key_at ? &key : nullptr), WEBRTC_VIDEO_CODEC_OK) << i;
  }
  return sources;
}

// The parameter is a pair of codec and content mode: four codecs by two modes give eight runs of
// each test.
class SoftwareEncoderTest : public ::testing::TestWithParam<std::tuple<Codec, VideoCodecMode>> {};

TEST_P(SoftwareEncoderTest, DecodesToThePatternWithKeyFramesOnRequest) {
  const Codec& c = std::get<0>(GetParam());
  std::unique_ptr<VideoEncoder> encoder = c.create();
  Collector out;
  VideoCodec codec = Settings320x240(c.type, 2000);
  codec.max_framerate = 20;
  codec.mode = std::get<1>(GetParam());
  ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encoder->RegisterEncodeCompleteCallback(&out), WEBRTC_VIDEO_CODEC_OK);
  // Six frames 50 ms apart fit the maximum of 20 frames a second set above, and the fifth (index
  // 4) is requested as a key frame. Frame 1 therefore has a capture time of 50'000 us, which is
  // the 50 ms expected below.
  const std::vector<scoped_refptr<I420Buffer>> sources = EncodePatterns(*encoder, 6, 4, 50'000);
  ASSERT_EQ(out.images.size(), 6u);
  // Index 0 is a key frame because a stream has to start with one, index 4 because it was
  // requested. The others must stay delta frames, so an unrequested key frame fails too.
  for (size_t i = 0; i < out.images.size(); ++i)
    EXPECT_EQ(out.images[i].frame_type,
              i == 0 || i == 4 ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta) << i;
  EXPECT_EQ(out.images[1].capture_time_ms, 50);
  EXPECT_EQ(out.infos[0].codec_type, c.type);
  // The scalability structure goes out with the key frame at index 0 and is left out of the delta
  // frame after it, which predicts from an earlier picture.
  if (c.type == VideoCodecType::kVP9) {
    EXPECT_TRUE(out.infos[0].vp9.ss_data_available);
    EXPECT_FALSE(out.infos[1].vp9.ss_data_available);
    EXPECT_TRUE(out.infos[1].vp9.inter_pic_predicted);
  }
  std::vector<double> errors = DecodeAndCompare(c.decoder, out.images, sources);
  // Six results show that each image decoded to a picture; without this the loop below would pass
  // on an empty list.
  ASSERT_EQ(errors.size(), 6u);
  // The limit is a mean error of 3 luma levels out of 255. It leaves room for coding loss but not
  // for a wrong or missing reference picture.
  for (double e : errors) EXPECT_LT(e, 3.0);
}

TEST(H264Encoder, ConstrainedBaselineInPacketizationModeOne) {
  std::unique_ptr<VideoEncoder> encoder = CreateH264Encoder();
  Collector out;
  VideoCodec codec;
  codec.codec_type = VideoCodecType::kH264;
  codec.width = 64;
  codec.height = 64;
  ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
  encoder->RegisterEncodeCompleteCallback(&out);
  ASSERT_EQ(encoder->Encode(VideoFrame::Builder().set_video_frame_buffer(Pattern(64, 64, 0)).build(), nullptr), 0);
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.infos[0].h264.packetization_mode, H264PacketizationMode::NonInterleaved);
  // The first bytes: a start code and an SPS of constrained baseline (profile 66, constraint set 1).
  const uint8_t* d = out.images[0].data->data();
  // Guards the reads at offsets 4 to 6 below.
  ASSERT_GT(out.images[0].size(), 8u);
  // Bytes 0 to 3 are the start code and byte 4 the NAL unit header, whose low five bits give the
  // type: 7 is an SPS. Byte 5 is the profile, and bit 0x40 of byte 6 is constraint set 1.
  EXPECT_EQ(d[4] & 0x1f, 7);
  EXPECT_EQ(d[5], 66);
  EXPECT_TRUE(d[6] & 0x40);
}

INSTANTIATE_TEST_SUITE_P(CodecsAndModes, SoftwareEncoderTest,
                         ::testing::Combine(::testing::ValuesIn(kCodecs),
                                            ::testing::Values(VideoCodecMode::kRealtimeVideo,
                                                              VideoCodecMode::kScreensharing)),
                         [](const auto& info) {
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // codec and mode are joined without a separator, as in VP8Screen.
                           return std::string(CodecTypeToPayloadString(std::get<0>(info.param).type)) +
                                  (std::get<1>(info.param) == VideoCodecMode::kScreensharing ? "Screen" : "Camera");
                         });

// One encoder goes through all the refusals before it succeeds, which shows that a refused call
// leaves it usable.
TEST(SoftwareEncoder, RefusesWrongSettingsAndFrames) {
  for (const Codec& c : kCodecs) {
    SCOPED_TRACE(CodecTypeToPayloadString(c.type));
    std::unique_ptr<VideoEncoder> encoder = c.create();
    VideoCodec codec;
    // Gives each encoder a codec that is not its own: VP9 for the VP8 encoder, VP8 for the other
    // three.
    codec.codec_type = c.type == VideoCodecType::kVP8 ? VideoCodecType::kVP9 : VideoCodecType::kVP8;
    codec.width = 64;
    codec.height = 64;
    EXPECT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder->InitEncode(nullptr, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    codec.codec_type = c.type;
    ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
    VideoFrame f = VideoFrame::Builder().set_video_frame_buffer(Pattern(64, 64, 0)).build();
    EXPECT_EQ(encoder->Encode(f, nullptr), WEBRTC_VIDEO_CODEC_UNINITIALIZED);  // no callback yet
    Collector out;
    encoder->RegisterEncodeCompleteCallback(&out);
    // 32x32 against the configured 64x64: the size of a frame has to match the settings.
    VideoFrame wrong = VideoFrame::Builder().set_video_frame_buffer(Pattern(32, 32, 0)).build();
    EXPECT_EQ(encoder->Encode(wrong, nullptr), WEBRTC_VIDEO_CODEC_ERR_PARAMETER);
    EXPECT_EQ(encoder->Encode(f, nullptr), WEBRTC_VIDEO_CODEC_OK);
    // Exactly one image, from the last call: the two refused frames delivered nothing.
    EXPECT_EQ(out.images.size(), 1u);
  }
}

// Temporal layers: the frames follow the layer pattern (restarting at a key frame), and the stream
// decodes whole and with its top layer dropped, so no frame predicts from a higher layer.
TEST(SoftwareEncoder, TemporalLayersFollowThePatternAndDropTheTopLayerCleanly) {
  // With three layers the pattern 0, 2, 1, 2 repeats. Frame 6 would be at position 2, layer 1, but
  // the key frame restarts the pattern, so the list goes on with 0, 2, 1, 2 from there. With two
  // layers frame 6 is on the base layer anyway.
  struct ModeCase {
    ScalabilityMode mode;
    std::vector<int> layers;  // of the frames, with a key frame requested at the seventh
  } modes[] = {{ScalabilityMode::kL1T3, {0, 2, 1, 2, 0, 2, 0, 2, 1, 2}},
               {ScalabilityMode::kL1T2, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1}}};
  for (const Codec& c : kCodecs) {
    // The H.264 encoder takes no temporal layers; RefusesModesBeyondItsLayers checks that it
    // refuses L1T2.
    if (c.type == VideoCodecType::kH264) continue;
    for (const ModeCase& m : modes) {
      SCOPED_TRACE(std::string(CodecTypeToPayloadString(c.type)) + " " + std::string(ScalabilityModeToString(m.mode)));
      std::unique_ptr<VideoEncoder> encoder = c.create();
      Collector out;
      VideoCodec codec = Settings320x240(c.type, 1500);
      codec.scalability_mode = m.mode;
      ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
      encoder->RegisterEncodeCompleteCallback(&out);
      encoder->SetRates({1'200'000, 30});
      const std::vector<scoped_refptr<I420Buffer>> sources = EncodePatterns(*encoder, 10, 6, 33'000);
      ASSERT_EQ(out.images.size(), 10u);
      std::vector<int> layers;
      std::vector<EncodedImage> lower;
      std::vector<scoped_refptr<I420Buffer>> lower_sources;
      // The index of the highest layer: 2 for L1T3, 1 for L1T2.
      const int top = ScalabilityModeToNumTemporalLayers(m.mode) - 1;
      for (size_t i = 0; i < out.images.size(); ++i) {
        const CodecSpecificInfo& info = out.infos[i];
        EXPECT_EQ(info.temporal.num_layers, top + 1);
        // The encoder reports a position in the pattern and TemporalPatternAt turns it into a
        // layer. For VP8 and VP9 that layer must agree with the one in the codec's own details;
        // for AV1 no separate field is compared.
        const int layer = TemporalPatternAt(info.temporal.num_layers, info.temporal.index_in_pattern).temporal_idx;
        layers.push_back(layer);
        const int described = c.type == VideoCodecType::kVP8   ? info.vp8.temporal_idx
                              : c.type == VideoCodecType::kVP9 ? info.vp9.temporal_idx
                                                               : layer;
        EXPECT_EQ(described, layer);
        // Keeps image and source in step for the second decode. In both modes frames 0, 2, 4, 6
        // and 8 remain.
        if (layer < top) {
          lower.push_back(out.images[i]);
          lower_sources.push_back(sources[i]);
        }
      }
      EXPECT_EQ(layers, m.layers);
      EXPECT_EQ(out.images[6].frame_type, VideoFrameType::kVideoFrameKey);
      // Decodes the full stream and then the thinned one. A remaining frame that predicted from a
      // dropped one would show as a decoding failure or as a larger error.
      for (const auto& [images, originals] : {std::pair{out.images, sources}, std::pair{lower, lower_sources}}) {
        std::vector<double> errors = DecodeAndCompare(c.decoder, images, originals);
        ASSERT_EQ(errors.size(), images.size());
        for (double e : errors) EXPECT_LT(e, 3.0);
      }
    }
  }
}

// VP9 spatial layers (alone and with temporal ones): every picture is a superframe of one frame per
// layer, each twice the size of the one below, and the whole decodes to the full-size pattern.
TEST(SoftwareEncoder, Vp9SpatialLayersMakeASuperframePerPicture) {
  // Covers two and three spatial layers, with prediction between layers in every picture and, in
  // the _KEY modes, at key frames only.
  for (ScalabilityMode mode :
       {ScalabilityMode::kL3T1, ScalabilityMode::kL2T1_KEY, ScalabilityMode::kL3T3, ScalabilityMode::kL2T2_KEY}) {
    SCOPED_TRACE(std::string(ScalabilityModeToString(mode)));
    std::unique_ptr<VideoEncoder> encoder = CreateVp9Encoder();
    Collector out;
    VideoCodec codec = Settings320x240(VideoCodecType::kVP9, 1500);
    codec.scalability_mode = mode;
    ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&out);
    const std::vector<scoped_refptr<I420Buffer>> sources = EncodePatterns(*encoder, 6, 4, 33'000);
    ASSERT_EQ(out.images.size(), 6u);
    const size_t layers = static_cast<size_t>(ScalabilityModeToNumSpatialLayers(mode));
    for (size_t i = 0; i < out.images.size(); ++i) {
      // The images hold one buffer per picture, so the number of layers is found by splitting the
      // superframe: three parts for L3T1, two for L2T1_KEY.
      EXPECT_EQ(SplitVp9Superframe(std::span(out.images[i].data->data(), out.images[i].size())).size(), layers) << i;
      EXPECT_EQ(out.infos[i].vp9.num_spatial_layers, static_cast<int>(layers));
      // In the _KEY modes only pictures 0 and 4, the key frames, may predict from the layer below.
      // In the other modes each picture does.
      EXPECT_EQ(out.infos[i].vp9.inter_layer_predicted,
                !ScalabilityModeToString(mode).ends_with("_KEY") || i == 0 || i == 4) << i;
    }
    // The decoder gives the largest layer last, and DecodeAndCompare keeps that one, so the
    // full-size sources are the right measure.
    std::vector<double> errors = DecodeAndCompare("vp9", out.images, sources);
    ASSERT_EQ(errors.size(), out.images.size());
    for (double e : errors) EXPECT_LT(e, 3.0);
  }
}

// Codec type and size are valid in each case, so the scalability mode is the only ground for the
// refusal.
TEST(SoftwareEncoder, RefusesModesBeyondItsLayers) {
  struct Case {
    std::unique_ptr<VideoEncoder> (*create)();
    VideoCodecType type;
    ScalabilityMode mode;
  } cases[] = {{CreateH264Encoder, VideoCodecType::kH264, ScalabilityMode::kL1T2},
               {CreateVp9Encoder, VideoCodecType::kVP9, ScalabilityMode::kS2T1},
               {CreateVp8Encoder, VideoCodecType::kVP8, ScalabilityMode::kL2T1},
               {CreateAv1Encoder, VideoCodecType::kAV1, ScalabilityMode::kS2T1}};
  for (const Case& c : cases) {
    VideoCodec codec;
    codec.codec_type = c.type;
    codec.width = codec.height = 64;
    codec.scalability_mode = c.mode;
    EXPECT_EQ(c.create()->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_ERR_PARAMETER) << ScalabilityModeToString(c.mode);
  }
}

TEST(TemporalLayers, RateSplitFavoursTheBaseAndSumsToTheWhole) {
  // Two layers split 60 to 40, three 40 to 20 to 40. At 1'000'001 bit/s the odd bit goes to the
  // top layer, 400'000 + 200'000 + 400'001, so that rounding loses nothing.
  EXPECT_EQ(SplitTemporalRate(1, 1'000'000), (std::vector<uint32_t>{1'000'000}));
  EXPECT_EQ(SplitTemporalRate(2, 1'000'000), (std::vector<uint32_t>{600'000, 400'000}));
  EXPECT_EQ(SplitTemporalRate(3, 1'000'001), (std::vector<uint32_t>{400'000, 200'000, 400'001}));
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

// The order of the formats is part of what is checked, and the lookups at index 1 below rely on
// H264 being second.
TEST(SoftwareVideoEncoderFactory, OffersFormatsInOrderAndCreatesTheMatchingEncoder) {
  std::unique_ptr<VideoEncoderFactory> factory = CreateSoftwareVideoEncoderFactory();
  std::vector<std::string> names;
  for (const SdpVideoFormat& f : factory->GetSupportedFormats()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VP8", "H264", "AV1", "VP9"}));
  EXPECT_EQ(factory->GetSupportedFormats()[1].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(factory->GetSupportedFormats()[1].parameters.at("packetization-mode"), "1");

  const Environment env = CreateEnvironment();
  // Asks for another level than the offered one (last byte 34 instead of 1f) and still gets an
  // encoder: the level does not take part in the match.
  std::unique_ptr<VideoEncoder> h264 = factory->Create(
      env, SdpVideoFormat("H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}));
  ASSERT_TRUE(h264);
  EXPECT_EQ(h264->GetEncoderInfo().implementation_name, "OpenH264");
  EXPECT_EQ(factory->Create(env, SdpVideoFormat("VP9"))->GetEncoderInfo().implementation_name, "libvpx");
  // An absent packetization-mode means 0, which differs from the offered mode 1, so the result is
  // null.
  EXPECT_FALSE(factory->Create(env, SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}})));  // mode 0
  EXPECT_FALSE(factory->Create(env, SdpVideoFormat("VP9", {{"profile-id", "2"}})));
  EXPECT_FALSE(factory->Create(env, SdpVideoFormat("H265")));
}

TEST(SoftwareVideoEncoderFactory, SupportQueriesHonourScalabilityModes) {
  std::unique_ptr<VideoEncoderFactory> factory = CreateSoftwareVideoEncoderFactory();
  // Without a mode the query is about the codec alone; a mode given as text has to be one that the
  // codec's encoder can produce.
  EXPECT_TRUE(factory->QueryCodecSupport(SdpVideoFormat("AV1"), std::nullopt).is_supported);
  EXPECT_TRUE(factory->QueryCodecSupport(SdpVideoFormat("AV1"), "L1T1").is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("AV1"), "L3T3").is_supported);
  for (const char* name : {"VP8", "VP9", "AV1"})
    for (const char* mode : {"L1T2", "L1T3"}) EXPECT_TRUE(factory->QueryCodecSupport(SdpVideoFormat(name), mode).is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(CreateH264ConstrainedBaselineFormat(), "L1T3").is_supported);
  // Spatial layers: VP9 alone, in the ratio 2 only.
  for (const char* mode : {"L2T1", "L3T1", "L2T1_KEY", "L3T3_KEY", "L2T2", "L3T3"})
    EXPECT_TRUE(factory->QueryCodecSupport(SdpVideoFormat("VP9"), mode).is_supported) << mode;
  // S2T1 has independent spatial layers and L2T1h a size ratio of 1.5; VP8 and AV1 are offered
  // without spatial layers.
  for (const auto& [name, mode] : {std::pair{"VP9", "S2T1"}, {"VP9", "L2T1h"}, {"VP8", "L2T1"}, {"AV1", "L2T1"}})
    EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat(name), mode).is_supported) << name << " " << mode;
  // Text that names no mode counts as unsupported, as does an unknown codec.
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("VP8"), "nonsense").is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("H265"), std::nullopt).is_supported);
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("VP8"), std::nullopt).is_power_efficient);
}

}  // namespace
}  // namespace lumeric
