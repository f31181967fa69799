/*
 * Turns an Annex B stream into RTP payloads in two steps: the stream is split into views of its
 * NAL units, which are then walked in order and sent alone, gathered or cut. The views point into
 * the caller's buffer, so it must outlive them; the payloads are copies of their own. Order is
 * kept throughout, and a large unit ends the gathering of small ones before it.
 */
#include "lumeric/rtp/h264_packetizer.h"

#include <algorithm>

namespace lumeric {

namespace {
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
}  // namespace

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> nalus;
  // Only the 3-byte form is looked for; the 4-byte one matches at its second zero.
  auto is_start = [&](size_t i) { return i + 2 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; };
  size_t i = 0;
  while (i < s.size() && !is_start(i)) ++i;
  while (i < s.size()) {
    const size_t begin = i + 3;
    size_t j = begin;
    while (j < s.size() && !is_start(j)) ++j;
    size_t end = j;
    // A 4-byte start code's leading zero (and trailing zeros) belong to no NAL unit.
    while (end > begin && s[end - 1] == 0 && j < s.size()) --end;
    // Every unit kept has at least one byte, which lets the packetizer read nal[0] unchecked.
    if (end > begin) nalus.push_back(s.subspan(begin, end - begin));
    i = j;
  }
  return nalus;
}

std::vector<std::vector<uint8_t>> PacketizeH264(std::span<const uint8_t> annex_b, size_t max_payload) {
  std::vector<std::vector<uint8_t>> out;
  if (max_payload < 3) return out;
  const std::vector<std::span<const uint8_t>> nalus = SplitAnnexB(annex_b);
  size_t n = 0;
  while (n < nalus.size()) {
    const std::span<const uint8_t> nal = nalus[n];
    if (nal.size() > max_payload) {
      // The NAL header is not sent as such: its F and NRI bits go into the indicator and its type
      // into the second byte, so the data starts at offset 1.
      const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kFuA);
      const uint8_t type = nal[0] & 0x1F;
      const size_t chunk = max_payload - 2;
      // With a limit of 1200 a chunk is 1198 bytes, and a 3000-byte unit gives fragments at
      // offsets 1, 1199 and 2397, the last 603 bytes long. The first gets the start bit 0x80, the
      // last the end bit 0x40.
      for (size_t off = 1; off < nal.size(); off += chunk) {
        const size_t len = std::min(chunk, nal.size() - off);
        std::vector<uint8_t> p = {indicator, static_cast<uint8_t>(type | (off == 1 ? 0x80 : 0) |
                                                                  (off + len == nal.size() ? 0x40 : 0))};
        p.insert(p.end(), nal.begin() + static_cast<std::ptrdiff_t>(off),
                 nal.begin() + static_cast<std::ptrdiff_t>(off + len));
        out.push_back(std::move(p));
      }
      ++n;
      continue;
    }
    // Gather as many following NAL units as fit one STAP-A (1 header byte, 2 length bytes each).
    size_t count = 0, size = 1;
    while (n + count < nalus.size() && size + 2 + nalus[n + count].size() <= max_payload && count < 65535) {
      size += 2 + nalus[n + count].size();
      ++count;
    }
    // One unit alone goes out as it is, which saves the three bytes of STAP-A framing. This also
    // covers a unit that fits the limit but not together with that framing.
    if (count < 2) {
      out.emplace_back(nal.begin(), nal.end());
      ++n;
      continue;
    }
    std::vector<uint8_t> p;
    p.reserve(size);
    uint8_t nri = 0;
    for (size_t k = 0; k < count; ++k) nri = std::max<uint8_t>(nri, nalus[n + k][0] & 0x60);
    p.push_back(static_cast<uint8_t>(nri | kStapA));  // F stays 0; NRI is the highest of the units
    for (size_t k = 0; k < count; ++k) {
      const std::span<const uint8_t> u = nalus[n + k];
      p.push_back(static_cast<uint8_t>(u.size() >> 8));
      p.push_back(static_cast<uint8_t>(u.size()));
      p.insert(p.end(), u.begin(), u.end());
    }
    out.push_back(std::move(p));
    n += count;
  }
  return out;
}

}  // namespace lumeric
