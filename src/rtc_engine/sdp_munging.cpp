/*
 * Edits SDP as lines of text, without a full parser. Each munge function splits the description
 * into views of the caller's text, finds the lines it cares about and joins the result with the
 * separator found in the input. The stereo and start-bitrate rewrites first gather payload types
 * from the rtpmap lines, then use them to pick the fmtp lines to change. Code-point decoding
 * underlies the trimming and tokenizing, which the max-message-size reader shares. No state is
 * kept between calls.
 */
#include "rtc_engine/sdp_munging.h"

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/log.h"

namespace velmora::rtc_engine {
namespace {

constexpr const char* kTarget = "velmora::rtc_engine::peer_transport";

// Takes a decoded code point, not a byte: 0x85 and 0xa0 also occur as continuation bytes inside
// other UTF-8 characters, so testing raw bytes could cut a character in two.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `i` and its length; an invalid sequence reads as one byte that is
// not white space.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  // Keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For example,
  // bytes c2 a0 give 0x02, then (0x02 << 6) | 0x20 = 0xa0, a no-break space.
  char32_t c = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (cb & 0x3f);
  }
  return {c, len};
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The lines are views, so the text given to split must outlive this value.
struct Lines {
  std::string sep;
  std::vector<std::string_view> lines;
};

Lines split(std::string_view sdp) {
  Lines out;
  // One CRLF anywhere makes CRLF the separator for the whole text. A trailing separator yields an
  // empty last line, which lets join reproduce the ending.
  out.sep = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  size_t start = 0;
  for (;;) {
    const size_t at = sdp.find(out.sep, start);
    if (at == std::string_view::npos) {
      out.lines.push_back(sdp.substr(start));
      break;
    }
    out.lines.push_back(sdp.substr(start, at - start));
    start = at + out.sep.size();
  }
  return out;
}

template <class L>
std::string join(const L& lines, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  // Ends the text with a separator, adding one only if the last line did not already leave it
  // there.
  if (out.size() < sep.size() || out.compare(out.size() - sep.size(), sep.size(), sep) != 0) out += sep;
  return out;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_white_space(decode_at(s, i).first)) i += decode_at(s, i).second;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && !is_white_space(decode_at(s, j).first)) j += decode_at(s, j).second;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Payload types of the "a=rtpmap:" lines whose codec satisfies `pick`, in line order.
template <class Pick>
std::vector<std::string> rtpmap_payload_types(const std::vector<std::string_view>& lines, Pick pick) {
  std::vector<std::string> out;
  for (auto line : lines) {
    const auto t = trim_unicode(line);
    if (t.size() < 9 || !starts_with(t, "a=rtpmap:")) continue;
    const auto tok = tokens(t.substr(9));
    // For "a=rtpmap:111 opus/48000/2" the tokens are "111" and "opus/48000/2"; the first is copied
    // out if the codec is picked. Lines with fewer than two tokens are skipped.
    if (tok.size() >= 2 && pick(tok[1])) out.emplace_back(tok[0]);
  }
  return out;
}

// Returns a pointer into `pts`, or null when no payload type matches. The space required after the
// number keeps "96" from matching "a=fmtp:960 ...".
const std::string* matching_fmtp(std::string_view line, const std::vector<std::string>& pts) {
  for (const auto& pt : pts) {
    if (starts_with(line, "a=fmtp:") && starts_with(line.substr(7), pt) && line.size() > 7 + pt.size() &&
        line[7 + pt.size()] == ' ')
      return &pt;
  }
  return nullptr;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto [c, n] = decode_at(text, i);
    if (!is_white_space(c)) break;
    i += n;
  }
  size_t end = text.size();
  while (end > i) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > i && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80 && end - k < 4) --k;
    auto [c, n] = decode_at(text, k);
    // Stray continuation bytes, or a sequence cut short, make the decoded length miss `end`.
    // Falling back to one byte keeps the scan from dropping bytes it has not recognised as white
    // space.
    if (k + n != end) {  // not a whole code point: treat the last byte alone
      k = end - 1;
      c = decode_at(text, k).first;
    }
    if (!is_white_space(c)) break;
    end = k;
  }
  return text.substr(i, end - i);
}

std::string munge_recvonly(std::string_view sdp) {
  auto parsed = split(sdp);
  std::vector<std::string_view> out;
  out.reserve(parsed.lines.size());
  bool in_rtp = false;
  for (auto line : parsed.lines) {
    const auto t = trim_unicode(line);
    // Each m= line resets the flag, so "a=inactive" is rewritten only inside RTP sections such as
    // "UDP/TLS/RTP/SAVPF"; the session part and a data-channel section keep theirs.
    if (t.size() >= 2 && starts_with(t, "m=")) in_rtp = t.find("RTP/") != std::string_view::npos;
    out.push_back(in_rtp && t == "a=inactive" ? std::string_view("a=recvonly") : line);
  }
  return join(out, parsed.sep);
}

std::string munge_stereo(std::string_view sdp) {
  auto parsed = split(sdp);
  const auto opus = rtpmap_payload_types(
      parsed.lines, [](std::string_view codec) { return codec.size() >= 10 && starts_with(codec, "opus/48000"); });
  // Returns the input itself, bypassing join, so a text without Opus stays byte for byte the same.
  if (opus.empty()) return std::string(sdp);
  std::vector<std::string> out;
  out.reserve(parsed.lines.size());
  for (auto line : parsed.lines) {
    std::string l(line);
    // Only existing fmtp lines are extended; an Opus payload type without one gets none, and a
    // "stereo=0" already present stays.
    if (matching_fmtp(line, opus) && line.find("stereo=") == std::string_view::npos) l += ";stereo=1";
    out.push_back(std::move(l));
  }
  return join(out, parsed.sep);
}

// A case-sensitive prefix match on name and clock rate, so entries such as "rtx/90000" are not
// taken for video codecs.
bool is_video_codec(std::string_view codec) {
  if (codec.size() >= 9 && (starts_with(codec, "VP8/90000") || starts_with(codec, "VP9/90000") ||
                            starts_with(codec, "AV1/90000")))
    return true;
  return codec.size() >= 10 && (starts_with(codec, "H264/90000") || starts_with(codec, "H265/90000"));
}

std::string munge_start_bitrate(std::string_view sdp, uint32_t n) {
  auto parsed = split(sdp);
  const auto video = rtpmap_payload_types(parsed.lines, is_video_codec);
  if (video.empty()) return std::string(sdp);
  const std::string value = std::to_string(n);

  std::vector<std::string> lines;
  lines.reserve(parsed.lines.size());
  for (auto line : parsed.lines) {
    std::string l(line);
    if (matching_fmtp(line, video)) {
      const size_t at = l.find("x-google-start-bitrate=");
      if (at != std::string::npos) {
        const size_t end = l.find(';', at);
        // Replaces just this parameter, up to the next ';' or the line's end. With n = 900,
        // "x-google-start-bitrate=300;a=1" becomes "x-google-start-bitrate=900;a=1".
        l.replace(at, (end == std::string::npos ? l.size() : end) - at, "x-google-start-bitrate=" + value);
      } else {
        l += ";x-google-start-bitrate=" + value;
      }
    }
    lines.push_back(std::move(l));
  }

  // Collected over the whole text before any insertion, because an fmtp line usually comes after
  // its rtpmap line; deciding during one pass would create duplicates.
  std::unordered_set<std::string> with_fmtp;
  for (const auto& line : lines) {
    const auto t = trim_unicode(line);
    if (t.size() < 7 || !starts_with(t, "a=fmtp:")) continue;
    const auto tok = tokens(t.substr(7));
    if (!tok.empty()) with_fmtp.emplace(tok[0]);
  }

  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& line : lines) {
    std::string extra;
    const auto t = trim_unicode(line);
    if (starts_with(t, "a=rtpmap:")) {
      const auto tok = tokens(t.substr(9));
      if (tok.size() >= 2 && is_video_codec(tok[1]) && !with_fmtp.contains(std::string(tok[0]))) {
        extra = "a=fmtp:" + std::string(tok[0]) + " x-google-start-bitrate=" + value;
        VX_DEBUG(kTarget, "Creating fmtp line for " + std::string(tok[1]) + " (pt=" + std::string(tok[0]) +
                              "): " + extra);
      }
    }
    // `t` and the tokens view into `line`, so it may be moved only after `extra` is built. The new
    // fmtp line lands directly below its rtpmap line.
    out.push_back(std::move(line));
    if (!extra.empty()) out.push_back(std::move(extra));
  }
  return join(out, parsed.sep);
}

// Takes bits per second and returns 90% of it in kbps, capped at 1000; below 300 kbps there is no
// value. 500000 gives 450, 2000000 gives 1800 and so 1000, and 299999 truncates to 299 and gives
// none.
std::optional<uint32_t> start_bitrate_kbps(uint64_t max_send_bitrate_bps) {
  const uint64_t kbps = max_send_bitrate_bps / 1000;
  if (kbps < 300) return std::nullopt;
  const double scaled = std::round(static_cast<double>(kbps) * 0.9);  // halves away from zero
  uint64_t n = scaled >= 4294967295.0 ? 4294967295ull : static_cast<uint64_t>(scaled);
  n = std::min<uint64_t>(n, kbps);
  n = std::min<uint64_t>(n, 1000);
  return static_cast<uint32_t>(n);
}

std::optional<uint64_t> parse_max_message_size(std::string_view sdp) {
  constexpr std::string_view kKey = "a=max-message-size:";
  size_t start = 0;
  while (start <= sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    // Splitting on '\n' alone handles both line endings, since trimming removes a leftover '\r'.
    const auto line = trim_unicode(sdp.substr(start, end - start));
    if (starts_with(line, kKey)) {
      auto value = trim_unicode(line.substr(kKey.size()));
      // std::from_chars does not accept a leading '+', so one is dropped first.
      if (!value.empty() && value.front() == '+') value.remove_prefix(1);
      uint64_t out = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      // The whole value must be digits that fit 64 bits: "64k", an empty value or an overflow
      // gives none, and later lines are not tried.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace velmora::rtc_engine
