// Frames of one flat colour sent through a binding video source, and a sink that counts the decoded
// frames by the colour at their centre: what the two-peer encryption tests send and check.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/media_stream.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native_video_source.h"

namespace velmora::testing {

struct Colour {
  const char* name;
  uint8_t y, u, v;
};
constexpr Colour kRed{"red", 81, 90, 240};
constexpr Colour kGreen{"green", 145, 54, 34};
constexpr Colour kBlue{"blue", 41, 240, 110};
constexpr uint32_t kColourWidth = 320;
constexpr uint32_t kColourHeight = 240;

struct ColourSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame& frame) override {
    auto i420 = frame.video_frame_buffer()->ToI420();
    const int cx = i420->width() / 4;
    const int cy = i420->height() / 4;
    const uint8_t u = i420->DataU()[cy * i420->StrideU() + cx];
    const uint8_t v = i420->DataV()[cy * i420->StrideV() + cx];
    std::lock_guard lock(mutex);
    ++total;
    for (const Colour* c : {&kRed, &kGreen, &kBlue}) {
      if (std::abs(u - c->u) < 24 && std::abs(v - c->v) < 24) ++counts[c->name];
    }
  }
  int count(const Colour& c) {
    std::lock_guard lock(mutex);
    return counts[c.name];
  }
  int frames() {
    std::lock_guard lock(mutex);
    return total;
  }
  std::mutex mutex;
  std::map<std::string, int> counts;
  int total = 0;
};

// One frame of `c`, with a frame id (and user timestamp) of its own for the packet trailer.
inline void capture_colour(webrtc::NativeVideoSource& source, const Colour& c) {
  static uint32_t next_id = 1;
  const uint32_t id = next_id++;
  webrtc::VideoFrame frame{webrtc::VideoRotation::VideoRotation0, 0,
                           webrtc::I420Buffer::create(kColourWidth, kColourHeight),
                           webrtc::FrameMetadata{1000 + id, id, std::nullopt}};
  auto planes = frame.buffer.data_mut();
  std::fill(planes.y.begin(), planes.y.end(), c.y);
  std::fill(planes.u.begin(), planes.u.end(), c.u);
  std::fill(planes.v.begin(), planes.v.end(), c.v);
  source.capture_frame(frame);
}

// Sends frames of `colour` every 50 ms until `done` holds (true) or `limit` passed (false).
inline runtime::Task<bool> send_until(webrtc::NativeVideoSource& source, const Colour& colour,
                                      std::chrono::milliseconds limit, std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    capture_colour(source, colour);
    if (done()) co_return true;
    co_await runtime::sleep(std::chrono::milliseconds(50));
  }
  co_return done();
}

// The encrypted tests' published track: "TR_secret" over a new colour-sized source, on a send-only
// transceiver (stream "s", at most 1 Mbit/s) whose only codecs are H.264's.
struct H264Sender {
  std::shared_ptr<webrtc::NativeVideoSource> source;
  std::optional<webrtc::RtpTransceiver> transceiver;  // none when adding it or restricting its codecs failed
  std::string error;
};

inline H264Sender add_h264_sender(const webrtc::PeerConnection& pc,
                                  const webrtc::PeerConnectionFactory& factory) {
  H264Sender out;
  out.source = webrtc::NativeVideoSource::create({kColourWidth, kColourHeight}, true, false);
  webrtc::RtcVideoTrack track = factory.create_video_track("TR_secret", out.source);
  webrtc::RtpEncodingParameters encoding;
  encoding.max_bitrate = 1'000'000;
  auto added = pc.add_transceiver(webrtc::MediaStreamTrack(track),
                                  {webrtc::RtpTransceiverDirection::SendOnly, {"s"}, {encoding}});
  if (!added.ok()) {
    out.error = added.error().to_string();
    return out;
  }
  std::vector<webrtc::RtpCodecCapability> h264;
  for (auto& c : factory.rtp_sender_capabilities(webrtc::MediaType::Video).codecs) {
    if (c.mime_type == "video/H264") h264.push_back(c);
  }
  if (!added.value().set_codec_preferences(h264).ok()) {
    out.error = "the H.264 codec preferences were refused";
    return out;
  }
  out.transceiver = added.value();
  return out;
}

}  // namespace velmora::testing
