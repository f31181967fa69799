// The Chromium side of a call through the browser harness, for tests whose own side is any peer
// connection: base64 both ways, the answer to an offer, candidates taken from Chromium, the wait for
// both sides to connect, and what Chromium's receiver shows (inbound statistics, the picture's colours).
#pragma once

#include "harness_client.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::e2e {

std::string to_base64(std::span<const uint8_t> bytes);
// Empty when `text` is no base64.
std::vector<uint8_t> from_base64(std::string_view text);

// Starts the harness with one peer connection, "chromium", made in it; throws HarnessError.
std::unique_ptr<BrowserHarness> start_chromium();

// Chromium's answer to `offer_sdp`: the offer applied as its remote description, then its own local one.
std::string chromium_answer(BrowserHarness& h, const std::string& pc, const std::string& offer_sdp);

struct ChromiumCandidate {
  std::string mid;
  int mline_index = 0;
  std::string line;
};

// The candidates Chromium's `pc` gathered since the last call, without the end-of-candidates mark.
std::vector<ChromiumCandidate> take_chromium_candidates(BrowserHarness& h, const std::string& pc);

// Until `timeout`: runs `trickle` (false ends the wait with false), and is true once Chromium's `pc`
// reported "connected" (any of its peer connections when `pc` is empty) and `ours_connected` holds.
bool wait_connected_with_chromium(BrowserHarness& h, const std::string& pc, std::chrono::milliseconds timeout,
                                  const std::function<bool()>& trickle, const std::function<bool()>& ours_connected);

// Member `key` of a statistics record, 0 where it is missing.
int64_t stat_number(const boost::json::object& record, const char* key);

// Chromium's inbound-rtp record of video section `mid`, with its codec's mime type added as "mime".
std::optional<boost::json::object> inbound_video(BrowserHarness& h, const std::string& pc, const std::string& mid);

struct Rgb {
  int r, g, b;
};
// Every channel within `tolerance`.
bool near(Rgb a, Rgb b, int tolerance);

// A 32 x 32 square of the picture Chromium received: its mean colour ({-1, -1, -1} when no picture
// came) and the size of the whole picture.
struct PictureSquare {
  Rgb mean;
  int64_t width = 0, height = 0;
};
// The square around (x, y) of the picture of video section `mid` (of the first one when `mid` is empty).
PictureSquare picture_square(BrowserHarness& h, const std::string& pc, const std::string& mid, int x, int y);

}  // namespace velmora::e2e
