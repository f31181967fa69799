// lumeric sending the counter pattern to a Chromium peer of the browser harness: one send-only video
// transceiver over a CounterPatternSource, one codec (and its RTX) offered, our offer answered by
// Chromium, candidates trickled until both sides are connected. The source starts when asked.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "chromium_link.h"
#include "harness_client.h"
#include "lumeric/media/video_send_stream.h"
#include "test_pattern.h"

namespace lumeric::testing {

struct PatternSender {
  // Busy: the source's frames always hold more than any rate allows (see DrawTestPattern).
  explicit PatternSender(bool busy = false) : source(make_ref_counted<CounterPatternSource>(true, busy)) {}

  RecordingPeer peer;
  scoped_refptr<CounterPatternSource> source;
  scoped_refptr<RtpTransceiverInterface> transceiver;

  // Creates `chromium_pc` in the harness (on `page`), negotiates `codec` ("H264", "VP8", ...) with one
  // encoding and waits until connected. A start bitrate goes into our offer as the codec's
  // x-google-start-bitrate, as a publisher that munges its offer does. Returns "" or what failed.
  std::string Connect(velmora::e2e::BrowserHarness& h, const std::string& chromium_pc, const std::string& page,
                      const std::string& codec, const RtpEncodingParameters& encoding, int start_bitrate_kbps = 0,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The sender's figures (its target bitrate is the congestion controller's estimate); empty while
  // nothing is sent.
  std::optional<VideoSendStream::Stats> stats() const;
};

}  // namespace lumeric::testing
