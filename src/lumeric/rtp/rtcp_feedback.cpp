/*
 * Serialises the RTCP messages a receiver sends and picks sender reports out of incoming
 * compounds. The builders append big-endian fields to a byte vector and share no state. Those of
 * variable size leave the header's length field zero and have SetLength fill it in once the last
 * byte is written, while the fixed-size ones write it directly. The middle NTP bits that
 * ReadSenderReports returns are what a caller puts in a block's last_sr for BuildReceiverReport.
 */
#include "lumeric/rtp/rtcp_feedback.h"

#include <algorithm>

#include "lumeric/rtp/rtcp_bytes.h"

namespace lumeric {
namespace {

using rtcp_bytes::Put32;
using rtcp_bytes::U32;
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}
// RTCP counts length in 32-bit words less one, so a 12-byte packet gets 2. The packet from `start`
// must already be complete and a multiple of four bytes, or the division drops the remainder.
void SetLength(std::vector<uint8_t>& out, size_t start) {
  const size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<uint8_t>(words >> 8);
  out[start + 3] = static_cast<uint8_t>(words);
}

}  // namespace

std::vector<uint8_t> BuildReceiverReport(uint32_t sender_ssrc, const std::vector<ReportBlock>& blocks) {
  // The header's count field has five bits, so blocks past the 31st are left out.
  const size_t n = std::min<size_t>(blocks.size(), 31);
  std::vector<uint8_t> out = {static_cast<uint8_t>(0x80 | n), 201, 0, 0};
  Put32(out, sender_ssrc);
  for (size_t i = 0; i < n; ++i) {
    const ReportBlock& b = blocks[i];
    Put32(out, b.source_ssrc);
    // Clamped before masking, so that a large loss saturates and does not wrap to a wrong sign; -1
    // goes out as 0xFFFFFF.
    const int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
    Put32(out, uint32_t{b.fraction_lost} << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    Put32(out, b.extended_highest_sequence);
    Put32(out, b.jitter);
    Put32(out, b.last_sr);
    Put32(out, b.delay_since_last_sr);
  }
  SetLength(out, 0);
  return out;
}

std::vector<uint8_t> BuildNack(uint32_t sender_ssrc, uint32_t media_ssrc, std::vector<uint16_t> seqs) {
  std::vector<uint8_t> out = {0x81, 205, 0, 0};
  Put32(out, sender_ssrc);
  Put32(out, media_ssrc);
  // In sending order, which is wrap-aware: each item takes the numbers up to 16 after its PID.
  size_t i = 0;
  while (i < seqs.size()) {
    const uint16_t pid = seqs[i++];
    uint16_t blp = 0;
    while (i < seqs.size()) {
      // The 16-bit difference carries over the wrap: 2 after 65535 gives 3. For 100, 101, 103, 117
      // the first item is PID 100 with mask 0x0005, and 117, at distance 17, opens a second.
      const uint16_t d = static_cast<uint16_t>(seqs[i] - pid);
      if (d == 0 || d > 16) break;
      blp |= static_cast<uint16_t>(1 << (d - 1));
      ++i;
    }
    Put16(out, pid);
    Put16(out, blp);
  }
  SetLength(out, 0);
  return out;
}

std::vector<uint8_t> BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc) {
  std::vector<uint8_t> out = {0x81, 206, 0, 2};
  Put32(out, sender_ssrc);
  Put32(out, media_ssrc);
  return out;
}

std::vector<uint8_t> BuildFir(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence) {
  std::vector<uint8_t> out = {0x84, 206, 0, 4};
  Put32(out, sender_ssrc);
  // The common media SSRC field stays zero, as the FIR entry after it names its own target.
  Put32(out, 0);
  Put32(out, media_ssrc);
  Put32(out, uint32_t{sequence} << 24);
  return out;
}

std::vector<uint8_t> BuildTransportFeedback(const TransportFeedbackInput& in, size_t* covered) {
  *covered = 0;
  if (in.arrivals_us.empty() || !in.arrivals_us[0]) return {};
  const int64_t first = *in.arrivals_us[0];
  // The reference time: 64 ms units, 24 bits signed; floor so that the first delta is not negative.
  int64_t ref = first >= 0 ? first / 64'000 : -((-first + 63'999) / 64'000);
  ref = std::clamp<int64_t>(ref, -0x800000, 0x7FFFFF);
  std::vector<uint8_t> symbols;
  std::vector<int64_t> deltas;
  int64_t previous = ref * 64'000;
  for (const auto& a : in.arrivals_us) {
    // The status count on the wire has 16 bits.
    if (symbols.size() == 0xFFFF) break;
    if (!a) {
      symbols.push_back(0);
      continue;
    }
    // Rounded to 250 µs against the previous rounded time, so errors do not add up.
    const int64_t ticks = (*a - previous) >= 0 ? (*a - previous + 125) / 250 : -((previous - *a + 125) / 250);
    // `previous` has not moved yet, so the caller can begin another message at this packet.
    if (ticks < -32768 || ticks > 32767) break;
    // A delta of 0 to 255 ticks takes one byte (symbol 1), while a larger or negative one takes
    // two (symbol 2).
    symbols.push_back(ticks >= 0 && ticks <= 255 ? 1 : 2);
    deltas.push_back(ticks);
    previous += ticks * 250;
  }
  while (!symbols.empty() && symbols.back() == 0) symbols.pop_back();  // the message ends on a received one
  *covered = symbols.size();
  std::vector<uint8_t> out = {0x8F, 205, 0, 0};
  Put32(out, in.sender_ssrc);
  Put32(out, in.media_ssrc);
  Put16(out, in.base_sequence);
  Put16(out, static_cast<uint16_t>(symbols.size()));
  const uint32_t ref24 = static_cast<uint32_t>(ref) & 0xFFFFFF;
  out.insert(out.end(), {static_cast<uint8_t>(ref24 >> 16), static_cast<uint8_t>(ref24 >> 8), static_cast<uint8_t>(ref24),
                         in.feedback_count});
  // Two-bit status vector chunks of seven symbols, or run-length chunks for long runs of one symbol.
  size_t i = 0;
  while (i < symbols.size()) {
    size_t run = 1;
    while (i + run < symbols.size() && symbols[i + run] == symbols[i] && run < 0x1FFF) ++run;
    // A run of 14 would fill two vector chunks, so from there on a single run-length chunk is
    // smaller. Twenty lost packets become 0x0014.
    if (run >= 14) {
      Put16(out, static_cast<uint16_t>(symbols[i] << 13 | run));
      i += run;
      continue;
    }
    // The top two bits mark a vector of two-bit symbols, first symbol highest: 1, 0, 2 gives
    // 0xD200. Places past the end read as 0, and the status count tells the reader to ignore them.
    uint16_t chunk = 0xC000;
    for (int k = 0; k < 7; ++k) {
      const uint8_t s = i + static_cast<size_t>(k) < symbols.size() ? symbols[i + static_cast<size_t>(k)] : 0;
      chunk |= static_cast<uint16_t>(s << (2 * (6 - k)));
    }
    Put16(out, chunk);
    i += 7;
  }
  size_t d = 0;
  // `deltas` has entries for received packets only, so it needs its own index.
  for (uint8_t s : symbols) {
    if (s == 1) out.push_back(static_cast<uint8_t>(deltas[d++]));
    if (s == 2) Put16(out, static_cast<uint16_t>(static_cast<int16_t>(deltas[d++])));
  }
  const size_t pad = (4 - out.size() % 4) % 4;
  // The last padding byte counts itself too: at 22 bytes the tail is 0, 2.
  if (pad) {
    out.insert(out.end(), pad - 1, 0);
    out.push_back(static_cast<uint8_t>(pad));
    out[0] |= 0x20;
  }
  SetLength(out, 0);
  return out;
}

std::vector<SenderReportSeen> ReadSenderReports(std::span<const uint8_t> c) {
  std::vector<SenderReportSeen> out;
  size_t pos = 0;
  while (pos + 4 <= c.size()) {
    if ((c[pos] >> 6) != 2) break;
    // At least 4, so the loop moves forward even on a zero length field.
    const size_t size = 4 * ((size_t{c[pos + 2]} << 8 | c[pos + 3]) + 1);
    if (pos + size > c.size()) break;
    // 28 bytes cover the header, SSRC and sender info. The value joins the low 16 bits of the NTP
    // seconds to the high 16 of the fraction.
    if (c[pos + 1] == 200 && size >= 28) out.push_back({U32(c, pos + 4), (U32(c, pos + 8) << 16) | (U32(c, pos + 12) >> 16)});
    pos += size;
  }
  return out;
}

}  // namespace lumeric
