// OpenH264 on the publisher benchmark's two desktops (bench/support/desktop_picture.h, 1920x1080,
// converted to 1024x576 as the program converts a captured image), every frame decoded again for its
// luma PSNR against the picture encoded.
//
// The start: the desktop track's encoder (lumeric's) at the 1 Mbit/s start rate, 20 fps, a key frame
// asked for at 2 s: the first key frame's size, the frames after it until the PSNR is within 0.5 dB of
// what it comes to over the second second, the PSNR at 0.5 s and 1 s, and the requested key frame's
// size.
//
// The settings: OpenH264 with the encoder's own settings and one change each (slices and threads,
// the deblocking filter, long-term references, ...), the busy desktop at 2.8 Mbit/s: ms a frame
// (wall), CPU ms a frame (all threads of the process), kB a frame and luma PSNR, over 180 frames after
// the first 20, the settings taking turns for three rounds. The process may use the cores it was
// given (taskset).
//
//   h264_settings_bench [start|settings|all (all)] [only the settings whose name holds this]
#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_picture.h"
#include "lumeric/api/video/plane_scaler.h"
#include "lumeric/media/h264_encoder.h"

namespace {

using lumeric::I420Buffer;
using lumeric::scoped_refptr;

constexpr int kWidth = 1024, kHeight = 576, kFps = 20;

// The desktop's frame `i` at 1024x576, drawn once and kept (the drawing and conversion are not timed).
class Desktop {
 public:
  explicit Desktop(bool busy) : picture_(1920, 1080, busy) {}
  scoped_refptr<I420Buffer> Frame(int i) {
    while (static_cast<int>(frames_.size()) <= i) {
      picture_.Draw(static_cast<int>(frames_.size()));
      scoped_refptr<I420Buffer> out = I420Buffer::Create(kWidth, kHeight);
      lumeric::ARGBToI420Scaled(reinterpret_cast<const uint8_t*>(picture_.px.data()), picture_.w * 4, picture_.w,
                                picture_.h, out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(),
                                out->MutableDataV(), out->StrideV(), kWidth, kHeight);
      frames_.push_back(out);
    }
    return frames_[i];
  }

 private:
  velmora::bench::DesktopPicture picture_;
  std::vector<scoped_refptr<I420Buffer>> frames_;
};

// Decodes what an encoder sent and compares each picture's luma with the one encoded.
class Checker {
 public:
  Checker() {
    WelsCreateDecoder(&decoder_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    decoder_->Initialize(&p);
  }
  ~Checker() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  // The luma PSNR of the decoded picture against `source`; -1 when nothing was decoded.
  double Psnr(const std::vector<uint8_t>& bytes, const I420Buffer& source) {
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    if (decoder_->DecodeFrameNoDelay(bytes.data(), static_cast<int>(bytes.size()), planes, &info) != 0 ||
        info.iBufferStatus != 1)
      return -1;
    double sse = 0;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    for (int y = 0; y < kHeight; ++y) {
      const uint8_t* a = planes[0] + y * stride;
      const uint8_t* b = source.DataY() + y * source.StrideY();
      for (int x = 0; x < kWidth; ++x) sse += (a[x] - b[x]) * (a[x] - b[x]);
    }
    const double mse = sse / (kWidth * kHeight);
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One encoded frame: its bytes (empty when skipped) and whether a key frame.
struct Encoded {
  std::vector<uint8_t> bytes;
  bool key = false;
};
using EncodeFn = std::function<Encoded(const I420Buffer&, int index, bool key)>;

// lumeric's encoder as the send stream opens it for a screen-cast track.
class OurEncoder : public lumeric::EncodedImageCallback {
 public:
  OurEncoder(int start_kbps, int cores) : encoder_(lumeric::CreateH264Encoder()) {
    lumeric::VideoCodec c;
    c.codec_type = lumeric::VideoCodecType::kH264;
    c.width = kWidth;
    c.height = kHeight;
    c.start_bitrate_kbps = start_kbps;
    c.max_bitrate_kbps = 3000;
    c.max_framerate = kFps;
    c.mode = lumeric::VideoCodecMode::kScreensharing;
    lumeric::VideoEncoder::Settings s;
    s.number_of_cores = cores;
    encoder_->InitEncode(&c, s);
    encoder_->RegisterEncodeCompleteCallback(this);
  }
  Encoded Encode(const I420Buffer& picture, int index, bool key) {
    out_ = {};
    auto buffer = I420Buffer::Copy(picture);
    lumeric::VideoFrame f =
        lumeric::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(index * 50'000LL).build();
    const std::vector<lumeric::VideoFrameType> types = {key ? lumeric::VideoFrameType::kVideoFrameKey
                                                            : lumeric::VideoFrameType::kVideoFrameDelta};
    encoder_->Encode(f, &types);
    return std::move(out_);
  }
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    out_.bytes.assign(image.data->data(), image.data->data() + image.data->size());
    out_.key = image.frame_type == lumeric::VideoFrameType::kVideoFrameKey;
    return {};
  }

 private:
  std::unique_ptr<lumeric::VideoEncoder> encoder_;
  Encoded out_;
};

// OpenH264 with the settings h264_encoder.cpp gives a screen-cast track, changed by `tweak`.
class RawEncoder {
 public:
  RawEncoder(int kbps, const std::function<void(SEncParamExt&)>& tweak) {
    WelsCreateSVCEncoder(&encoder_);
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.iTargetBitrate = kbps * 1000;
    p.iMaxBitrate = 3'000'000;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = kFps;
    p.bEnableFrameSkip = true;
    p.uiIntraPeriod = 0;
    p.iEntropyCodingModeFlag = 0;
    p.iMultipleThreadIdc = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = kWidth;
    layer.iVideoHeight = kHeight;
    layer.fFrameRate = kFps;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.iMinQp = 26;
    p.iMaxQp = 51;
    p.iIdrBitrateRatio = 200;
    if (tweak) tweak(p);
    ok_ = encoder_->InitializeExt(&p) == 0;
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  }
  ~RawEncoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  bool ok() const { return ok_; }
  // Key frames encoded with the encoder told this rate, the rate set back after each (0: not).
  void KeyFramesAt(int kbps, int rate_kbps) {
    key_kbps_ = kbps;
    rate_kbps_ = rate_kbps;
  }
  Encoded Encode(const I420Buffer& picture, int index, bool key) {
    if (key) encoder_->ForceIntraFrame(true);
    if (key_kbps_ && (key || index == 0)) SetRate(key_kbps_);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    pic.iStride[0] = picture.StrideY();
    pic.iStride[1] = picture.StrideU();
    pic.iStride[2] = picture.StrideV();
    pic.pData[0] = const_cast<uint8_t*>(picture.DataY());
    pic.pData[1] = const_cast<uint8_t*>(picture.DataU());
    pic.pData[2] = const_cast<uint8_t*>(picture.DataV());
    pic.uiTimeStamp = index * 50LL;
    SFrameBSInfo info{};
    Encoded out;
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
    out.key = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      out.bytes.insert(out.bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    if (key_kbps_ && out.key) SetRate(rate_kbps_);
    return out;
  }

 private:
  void SetRate(int kbps) {
    SBitrateInfo bitrate{};
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    bitrate.iBitrate = kbps * 1000;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
  }
  int key_kbps_ = 0, rate_kbps_ = 0;
  ISVCEncoder* encoder_ = nullptr;
  bool ok_ = false;
};

// The start at 1 Mbit/s: 60 frames, a key frame asked for at frame 40.
void Start(const char* name, Desktop& desktop, const EncodeFn& encode) {
  constexpr int kFrames = 60, kRequest = 40;
  Checker checker;
  std::vector<double> psnr(kFrames, -1);
  size_t first_key = 0, requested_key = 0;
  size_t after_first = 0;  // what the frames of the first second after the key frame sent
  for (int i = 0; i < kFrames; ++i) {
    auto picture = desktop.Frame(i);
    Encoded e = encode(*picture, i, i == kRequest);
    if (e.bytes.empty()) {
      psnr[i] = i > 0 ? psnr[i - 1] : -1;  // the receiver shows the last picture
      continue;
    }
    psnr[i] = checker.Psnr(e.bytes, *picture);
    if (e.key && i == 0) first_key = e.bytes.size();
    if (i > 0 && i <= kFps) after_first += e.bytes.size();
    if (e.key && i >= kRequest && !requested_key) requested_key = e.bytes.size();
  }
  double steady = 0;
  for (int i = 20; i < kRequest; ++i) steady += psnr[i];
  steady /= kRequest - 20;
  int reached = -1;
  for (int i = 0; i < kRequest; ++i) {
    if (psnr[i] >= steady - 0.5) {
      reached = i;
      break;
    }
  }
  std::printf("  %-40s first key %6.1f kB, then %6.1f kB in 1 s; %2d frames to %.1f dB; %.1f dB at 0.5 s, %.1f "
              "at 1 s; requested key %6.1f kB\n",
              name, first_key / 1000.0, after_first / 1000.0, reached, steady, psnr[10], psnr[20],
              requested_key / 1000.0);
  if (std::getenv("H264_BENCH_TRACE")) {
    for (int i = 0; i < 12; ++i) std::printf("    frame %d: %.1f dB\n", i, psnr[i]);
  }
}

// What one setting came to over one run: the mean and median wall time of an encode, its mean CPU
// time (all threads), and the mean size and luma PSNR of the frames sent.
struct Figures {
  bool ok = false;
  double wall = 0, wall_median = 0, cpu = 0, kb = 0, psnr = 0;
  int sent = 0, counted = 0;
};

// The busy desktop at 2.8 Mbit/s: 200 frames, the first 20 not counted.
Figures Settings(Desktop& desktop, const std::function<void(SEncParamExt&)>& tweak) {
  constexpr int kFrames = 200, kSkip = 20;
  Figures f;
  RawEncoder encoder(2800, tweak);
  if (!encoder.ok()) return f;
  f.ok = true;
  Checker checker;
  std::vector<double> wall;
  size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto picture = desktop.Frame(i);
    const double w0 = WallMs(), c0 = CpuMs();
    Encoded e = encoder.Encode(*picture, i, false);
    const double w = WallMs() - w0, c = CpuMs() - c0;
    const double p = e.bytes.empty() ? -1 : checker.Psnr(e.bytes, *picture);
    if (i < kSkip) continue;
    wall.push_back(w);
    f.wall += w;
    f.cpu += c;
    ++f.counted;
    if (!e.bytes.empty()) {
      bytes += e.bytes.size();
      f.psnr += p;
      ++f.sent;
    }
  }
  std::sort(wall.begin(), wall.end());
  f.wall_median = wall[wall.size() / 2];
  f.wall /= f.counted;
  f.cpu /= f.counted;
  f.kb = f.sent ? bytes / 1000.0 / f.sent : 0;
  f.psnr = f.sent ? f.psnr / f.sent : 0;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::function<void(SEncParamExt&)> Slices(int n) {
  return [n](SEncParamExt& p) {
    p.iMultipleThreadIdc = static_cast<unsigned short>(n);
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned>(n);
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const std::string only = argc > 2 ? argv[2] : "";
  if (what == "start" || what == "all") {
    for (bool busy : {false, true}) {
      Desktop desktop(busy);
      std::printf("start, %s desktop, 1 Mbit/s, 20 fps\n", busy ? "busy" : "light");
      OurEncoder ours(1000, 1);
      Start("the program's encoder", desktop,
            [&](const I420Buffer& p, int i, bool key) { return ours.Encode(p, i, key); });
      for (int key_kbps : {500, 200, 100}) {
        RawEncoder raw(1000, nullptr);
        raw.KeyFramesAt(key_kbps, 1000);
        const std::string name = "OpenH264, key frames at " + std::to_string(key_kbps) + " kbit/s";
        Start(name.c_str(), desktop, [&](const I420Buffer& p, int i, bool key) { return raw.Encode(p, i, key); });
      }
      for (int floor : {26, 36, 40, 46}) {
        RawEncoder raw(1000, [floor](SEncParamExt& p) { p.iMinQp = floor; });
        const std::string name = "OpenH264, QP floor " + std::to_string(floor);
        Start(name.c_str(), desktop, [&](const I420Buffer& p, int i, bool key) { return raw.Encode(p, i, key); });
      }
    }
  }
  if (what == "settings" || what == "all") {
    const std::vector<std::pair<std::string, std::function<void(SEncParamExt&)>>> settings = {
        {"as the encoder has them (one slice, one thread)", nullptr},
        {"2 slices, 2 threads", Slices(2)},
        {"4 slices, 4 threads", Slices(4)},
        {"2 slices, 1 thread",
         [](SEncParamExt& p) {
           Slices(2)(p);
           p.iMultipleThreadIdc = 1;
         }},
        {"deblocking off", [](SEncParamExt& p) { p.iLoopFilterDisableIdc = 1; }},
        {"long-term references on", [](SEncParamExt& p) { p.bEnableLongTermReference = true; }},
        {"scene-change detection off", [](SEncParamExt& p) { p.bEnableSceneChangeDetect = false; }},
        {"one reference frame", [](SEncParamExt& p) { p.iNumRefFrame = 1; }},
    };
    // The settings take turns, round after round, so that a change of the machine's load falls on all
    // of them; each time is the median of the rounds' figures.
    constexpr int kRounds = 3;
    Desktop desktop(true);
    std::vector<std::vector<Figures>> runs(settings.size());
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < settings.size(); ++i) {
        if (!only.empty() && settings[i].first.find(only) == std::string::npos) continue;
        runs[i].push_back(Settings(desktop, settings[i].second));
      }
    }
    std::printf("settings, busy desktop, 2.8 Mbit/s, 20 fps, %d rounds\n", kRounds);
    for (size_t i = 0; i < settings.size(); ++i) {
      if (runs[i].empty()) continue;
      const char* name = settings[i].first.c_str();
      if (!runs[i][0].ok) {
        std::printf("  %-48s refused\n", name);
        continue;
      }
      std::vector<double> wall, median, cpu;
      for (const Figures& f : runs[i]) wall.push_back(f.wall), median.push_back(f.wall_median), cpu.push_back(f.cpu);
      const Figures& f = runs[i][0];
      std::printf("  %-48s wall %5.2f ms (median %5.2f), CPU %5.2f ms, %5.1f kB, %5.2f dB, %d of %d sent\n", name,
                  Median(wall), Median(median), Median(cpu), f.kb, f.psnr, f.sent, f.counted);
    }
  }
  return 0;
}
