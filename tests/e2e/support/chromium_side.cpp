/*
 * Drives a Chromium peer connection through the browser harness and turns its JSON replies into
 * plain C++ values. A test starts the harness, applies its offer and reads the answer, then
 * exchanges candidates inside the connection wait. After that, statistics and picture squares show
 * what Chromium received. The harness holds the state, above all a queue of events from which the
 * candidate and connection helpers remove what they match.
 */
#include "chromium_side.h"

#include <openssl/evp.h>

#include <boost/json/array.hpp>

#include <map>

namespace velmora::e2e {

namespace json = boost::json;

std::string to_base64(std::span<const uint8_t> bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four bytes give 4 * 2 + 1 = 9, and the resize then cuts the text to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> from_base64(std::string_view text) {
  std::vector<uint8_t> out(3 * text.size() / 4 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes. For "aGk=" it returns 3, and the one '='
  // brings the result down to the 2 real bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::unique_ptr<BrowserHarness> start_chromium() {
  auto h = BrowserHarness::start();
  h->call("create_pc", {{"pc", "chromium"}});
  return h;
}

std::string chromium_answer(BrowserHarness& h, const std::string& pc, const std::string& offer_sdp) {
  // The offer has to be applied first, since the second call passes no description and its reply
  // is read as the answer.
  h.call("set_remote_description", {{"pc", pc}, {"description", {{"type", "offer"}, {"sdp", offer_sdp}}}});
  return std::string(h.call("set_local_description", {{"pc", pc}}).at("sdp").as_string());
}

std::vector<ChromiumCandidate> take_chromium_candidates(BrowserHarness& h, const std::string& pc) {
  std::vector<ChromiumCandidate> out;
  // A zero timeout takes only events that have already arrived, so this can run on each pass of a
  // wait loop.
  while (auto e = h.wait_event("ice_candidate", pc, std::chrono::milliseconds(0))) {
    if (e->at("candidate").is_null()) continue;
    const auto& c = e->at("candidate").as_object();
    out.push_back({std::string(c.at("sdpMid").as_string()), static_cast<int>(c.at("sdpMLineIndex").to_number<int64_t>()),
                   std::string(c.at("candidate").as_string())});
  }
  return out;
}

bool wait_connected_with_chromium(BrowserHarness& h, const std::string& pc, std::chrono::milliseconds timeout,
                                  const std::function<bool()>& trickle, const std::function<bool()>& ours_connected) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool chromium_up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!trickle()) return false;
    // The result is latched because a matching event is removed from the queue and would not be
    // found again. The 5 ms wait also paces the loop until Chromium is up.
    chromium_up = chromium_up || h.wait_event([&](const BrowserHarness::Event& e) {
                                   return has_text(e, "event", "connection_state") && (pc.empty() || has_text(e, "pc", pc)) &&
                                          has_text(e, "state", "connected");
                                 }, std::chrono::milliseconds(5)).has_value();
    if (chromium_up && ours_connected()) return true;
  }
  return false;
}

int64_t stat_number(const json::object& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? 0 : it->value().to_number<int64_t>();
}

std::optional<json::object> inbound_video(BrowserHarness& h, const std::string& pc, const std::string& mid) {
  auto all = h.call("get_stats", {{"pc", pc}});
  std::optional<json::object> inbound;
  std::map<std::string, std::string> codecs;
  for (const auto& v : all.as_array()) {
    const auto& s = v.as_object();
    if (has_text(s, "type", "codec")) codecs[std::string(s.at("id").as_string())] = std::string(s.at("mimeType").as_string());
    if (has_text(s, "type", "inbound-rtp") && has_text(s, "kind", "video") && has_text(s, "mid", mid)) inbound = s;
  }
  // Joined after the loop, because a codec record may come later in the list than the inbound
  // record that refers to it.
  if (inbound && inbound->contains("codecId")) (*inbound)["mime"] = codecs[std::string(inbound->at("codecId").as_string())];
  return inbound;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

PictureSquare picture_square(BrowserHarness& h, const std::string& pc, const std::string& mid, int x, int y) {
  // The square starts 16 pixels left of and above the centre: x = 100 covers columns 84 to 115.
  json::object request{{"pc", pc}, {"format", "rgba"},
                       {"rect", {{"x", x - 16}, {"y", y - 16}, {"width", 32}, {"height", 32}}}};
  if (!mid.empty()) request["mid"] = mid;
  auto r = h.call("video_frame", std::move(request));
  PictureSquare out{{-1, -1, -1}};
  const auto& o = r.as_object();
  if (auto it = o.find("width"); it != o.end()) out.width = it->value().to_number<int64_t>();
  if (auto it = o.find("height"); it != o.end()) out.height = it->value().to_number<int64_t>();
  const auto bytes = from_base64(o.at("base64").as_string());
  long sum[3] = {0, 0, 0};
  // Four bytes make one RGBA pixel; alpha is left out of the sums, and the means are rounded down.
  // With no pixels, `mean` keeps its -1 values.
  const size_t pixels = bytes.size() / 4;
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += bytes[4 * i + c];
  if (pixels > 0) out.mean = {int(sum[0] / long(pixels)), int(sum[1] / long(pixels)), int(sum[2] / long(pixels))};
  return out;
}

}  // namespace velmora::e2e
