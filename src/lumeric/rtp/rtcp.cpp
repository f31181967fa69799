/*
 * Reads compound RTCP packets into lists sorted by kind, and builds a sender report followed by
 * the sender's CNAME. The parser walks the packets by their length fields, hands each body to the
 * branch for its type and passes over types it does not know. A malformed packet ends the walk,
 * but what was read before it is still returned, so a caller gets a partial result rather than an
 * error.
 */
#include "lumeric/rtp/rtcp.h"

#include <algorithm>
#include <limits>

#include "lumeric/rtp/rtcp_bytes.h"

namespace lumeric {

namespace {

using rtcp_bytes::Put32;
using rtcp_bytes::U32;
uint16_t U16(std::span<const uint8_t> p, size_t i) { return static_cast<uint16_t>(p[i] << 8 | p[i + 1]); }

// Reads up to `count` blocks of 24 bytes each, and stops early when the body holds fewer than the
// header claims.
void ReadBlocks(std::span<const uint8_t> body, size_t pos, int count, RtcpReceived& out) {
  for (int i = 0; i < count && pos + 24 <= body.size(); ++i, pos += 24) {
    ReportBlock b;
    b.source_ssrc = U32(body, pos);
    b.fraction_lost = body[pos + 4];
    // The loss count shares its word with the fraction above it and is a signed 24-bit number, so
    // bit 23 is spread upwards: 0xFFFFFF becomes -1.
    const uint32_t lost = U32(body, pos + 4) & 0xFFFFFF;
    b.cumulative_lost = static_cast<int32_t>(lost & 0x800000 ? lost | 0xFF000000 : lost);
    b.extended_highest_sequence = U32(body, pos + 8);
    b.jitter = U32(body, pos + 12);
    b.last_sr = U32(body, pos + 16);
    b.delay_since_last_sr = U32(body, pos + 20);
    out.report_blocks.push_back(b);
  }
}

// Status symbols: 0 not received, 1 small delta, 2 large delta.
bool ReadTransportFeedback(std::span<const uint8_t> body, TransportFeedback& fb) {
  if (body.size() < 16) return false;
  fb.media_ssrc = U32(body, 4);
  fb.base_sequence = U16(body, 8);
  const uint16_t status_count = U16(body, 10);
  uint32_t ref = uint32_t{body[12]} << 16 | uint32_t{body[13]} << 8 | body[14];
  // Also signed 24-bit, in steps of 64 ms.
  const int32_t ref_signed = static_cast<int32_t>(ref & 0x800000 ? ref | 0xFF000000 : ref);
  fb.reference_time_us = int64_t{ref_signed} * 64'000;
  fb.feedback_count = body[15];
  std::vector<uint8_t> symbols;
  size_t pos = 16;
  // The status chunks come first and the deltas after them, so all symbols must be unpacked before
  // the first delta can be found. Each round uses up two bytes, so even runs of length 0 cannot
  // keep the loop going past the end of the body.
  while (symbols.size() < status_count) {
    if (pos + 2 > body.size()) return false;
    const uint16_t chunk = U16(body, pos);
    pos += 2;
    const size_t left = status_count - symbols.size();
    if (!(chunk & 0x8000)) {
      // A run chunk: a 2-bit symbol and a 13-bit length. The cut to `left` keeps a long run from
      // giving more packets than the status count.
      const size_t run = std::min<size_t>(chunk & 0x1FFF, left);
      symbols.insert(symbols.end(), run, static_cast<uint8_t>((chunk >> 13) & 3));
    } else if (!(chunk & 0x4000)) {
      // Fourteen 1-bit symbols, highest bit first; those beyond the status count are filler. The
      // branch below holds seven 2-bit ones in the same way.
      for (int i = 13; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < status_count; --i) symbols.push_back((chunk >> (2 * i)) & 3);
    }
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    TransportFeedback::Packet p;
    // Wraps at 16 bits: with base 65535 the second packet is 0.
    p.sequence_number = static_cast<uint16_t>(fb.base_sequence + i);
    if (symbols[i] == 1) {
      if (pos + 1 > body.size()) return false;
      p.received = true;
      // Deltas are in steps of 250 µs. The small form is one unsigned byte, up to 63.75 ms; the
      // large one is signed, for longer gaps and packets that arrived out of order.
      p.arrival_delta_us = int64_t{body[pos]} * 250;
      pos += 1;
    } else if (symbols[i] == 2) {
      if (pos + 2 > body.size()) return false;
      p.received = true;
      p.arrival_delta_us = int64_t{static_cast<int16_t>(U16(body, pos))} * 250;
      pos += 2;
    } else if (symbols[i] == 3) {
      return false;  // reserved
    }
    fb.packets.push_back(p);
  }
  return true;
}

}  // namespace

RtcpReceived ParseRtcp(std::span<const uint8_t> c) {
  RtcpReceived out;
  size_t pos = 0;
  while (pos + 4 <= c.size()) {
    if ((c[pos] >> 6) != 2) break;
    const int count = c[pos] & 0x1F;
    const uint8_t type = c[pos + 1];
    // The field counts 32-bit words less one, so 6 means 28 bytes. The size is at least 4, which
    // guarantees that the walk moves on.
    const size_t size = 4 * (size_t{U16(c, pos + 2)} + 1);
    if (pos + size > c.size()) break;
    size_t end = size;
    if (c[pos] & 0x20) {  // padding at the end of this packet
      // The last byte says how much padding there is, itself included. It may not be 0 or reach
      // into the 4-byte header, or the body's length below would go negative.
      if (c[pos + size - 1] == 0 || c[pos + size - 1] > size - 4) break;
      end -= c[pos + size - 1];
    }
    const std::span<const uint8_t> body = c.subspan(pos + 4, end - 4);
    // Moved on before the body is looked at, so an unknown type or a body too short for its branch
    // is simply passed over.
    pos += size;
    if (type == 200 && body.size() >= 24) {
      // The blocks follow the sender's SSRC and 20 bytes of sender information; in a receiver
      // report they follow the SSRC alone.
      ReadBlocks(body, 24, count, out);
    } else if (type == 201 && body.size() >= 4) {
      ReadBlocks(body, 4, count, out);
    } else if (type == 205 && count == 1 && body.size() >= 8) {
      RtcpReceived::Nack nack{U32(body, 4), {}};
      for (size_t i = 8; i + 4 <= body.size(); i += 4) {
        // One lost packet and a bit mask for the 16 after it: 100 with mask 0x0005 asks for 100,
        // 101 and 103.
        const uint16_t pid = U16(body, i), blp = U16(body, i + 2);
        nack.sequence_numbers.push_back(pid);
        for (int b = 0; b < 16; ++b)
          if (blp & (1 << b)) nack.sequence_numbers.push_back(static_cast<uint16_t>(pid + b + 1));
      }
      out.nacks.push_back(std::move(nack));
    } else if (type == 205 && count == 15) {
      TransportFeedback fb;
      // The feedback is filled in step by step, so one that fails midway is dropped whole instead
      // of being passed on with some packets absent.
      if (!ReadTransportFeedback(body, fb)) break;
      out.transport_feedback.push_back(std::move(fb));
    } else if (type == 206 && count == 15 && body.size() >= 16 && body[8] == 'R' && body[9] == 'E' &&
               body[10] == 'M' && body[11] == 'B') {
      // Number of SSRCs, a 6-bit exponent and an 18-bit mantissa, then the SSRCs.
      const size_t n = body[12];
      if (body.size() < 16 + 4 * n) break;
      const uint32_t exponent = body[13] >> 2;
      // The rate is the mantissa shifted left by the exponent: 250000 with exponent 3 is 2,000,000
      // bit/s. Eighteen bits shifted by up to 46 still fit 64.
      const uint64_t mantissa = (uint64_t{body[13] & 3u} << 16) | uint64_t{body[14]} << 8 | body[15];
      RtcpReceived::Remb remb;
      // A value beyond 64 bits means no limit worth speaking of.
      remb.bitrate_bps = exponent > 46 ? std::numeric_limits<uint64_t>::max() : mantissa << exponent;
      for (size_t i = 0; i < n; ++i) remb.ssrcs.push_back(U32(body, 16 + 4 * i));
      out.rembs.push_back(std::move(remb));
    } else if (type == 206 && count == 1 && body.size() >= 8) {
      out.pli_ssrcs.push_back(U32(body, 4));
    } else if (type == 206 && count == 4 && body.size() >= 8) {
      // Entries of 8 bytes: the SSRC, the request's sequence number and three bytes that are not
      // read.
      for (size_t i = 8; i + 8 <= body.size(); i += 8) out.firs.push_back({U32(body, i), body[i + 4]});
    }
  }
  return out;
}

std::vector<uint8_t> BuildSenderReport(const SenderInfo& info, const std::string& cname) {
  // Version 2 with no report blocks; length 6 stands for the 28 bytes of header, SSRC and sender
  // information.
  std::vector<uint8_t> out = {0x80, 200, 0, 6};
  Put32(out, info.ssrc);
  // The 64-bit NTP time goes out as whole seconds, then the fraction.
  Put32(out, static_cast<uint32_t>(info.ntp_time >> 32));
  Put32(out, static_cast<uint32_t>(info.ntp_time));
  Put32(out, info.rtp_timestamp);
  Put32(out, info.packet_count);
  Put32(out, info.octet_count);
  // SDES, one chunk: the SSRC, CNAME item, then a zero byte and padding to a word.
  const size_t name = std::min<size_t>(cname.size(), 255);
  const size_t start = out.size();
  // The two length bytes stay 0 until the padded size is known.
  out.insert(out.end(), {0x81, 202, 0, 0});
  Put32(out, info.ssrc);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(name));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<long>(name));
  // At least one zero is written even when the size is already a multiple of 4, because it ends
  // the item list. A 6-byte name brings the packet to 16 bytes, and four zeros make it 20, for a
  // length field of 4.
  do out.push_back(0);
  while ((out.size() - start) % 4);
  const size_t words = (out.size() - start) / 4 - 1;
  out[start + 2] = static_cast<uint8_t>(words >> 8);
  out[start + 3] = static_cast<uint8_t>(words);
  return out;
}

}  // namespace lumeric
