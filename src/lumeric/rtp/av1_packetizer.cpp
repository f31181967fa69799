/*
 * Splits an AV1 frame into RTP payloads no longer than a given size. ParseAv1Obus cuts the frame
 * into OBUs, and PacketizeAv1 rebuilds each one without its size field and spreads it over packets
 * as length-prefixed elements. The LEB128 helpers read the sizes on the way in and write the
 * lengths on the way out. Parsed OBUs only point into the frame, so its bytes must outlive them.
 */
#include "lumeric/rtp/av1_packetizer.h"

#include <algorithm>

namespace lumeric {

// Seven bits a byte, lowest group first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02. Zero still takes one byte.
void WriteLeb128(uint64_t value, std::vector<uint8_t>& out) {
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value) b |= 0x80;
    out.push_back(b);
  } while (value);
}

std::optional<std::pair<uint64_t, size_t>> ReadLeb128(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size() && i < 8; ++i) {
    v |= uint64_t{in[i] & 0x7Fu} << (7 * i);
    if (!(in[i] & 0x80)) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

std::optional<std::vector<Av1Obu>> ParseAv1Obus(std::span<const uint8_t> f) {
  std::vector<Av1Obu> obus;
  size_t pos = 0;
  while (pos < f.size()) {
    Av1Obu obu;
    const uint8_t h = f[pos++];
    if (h & 0x80) return std::nullopt;  // forbidden bit
    // The size flag is cleared because the size field is not sent on: 0x0A becomes 0x08.
    obu.header = h & ~0x02;
    if (h & 0x04) {
      if (pos >= f.size()) return std::nullopt;
      obu.extension = f[pos++];
    }
    size_t size = f.size() - pos;
    if (h & 0x02) {
      std::optional<std::pair<uint64_t, size_t>> leb = ReadLeb128(f.subspan(pos));
      if (!leb) return std::nullopt;
      pos += leb->second;
      // Compared with the bytes left, since adding a huge size to pos could wrap around.
      if (leb->first > f.size() - pos) return std::nullopt;
      size = static_cast<size_t>(leb->first);
    }
    obu.payload = f.subspan(pos, size);
    pos += size;
    if (obu.type() != kAv1ObuTemporalDelimiter) obus.push_back(obu);
  }
  return obus;
}

std::vector<std::vector<uint8_t>> PacketizeAv1(std::span<const uint8_t> frame, size_t max_payload, bool key_frame) {
  std::vector<std::vector<uint8_t>> out;
  std::optional<std::vector<Av1Obu>> obus = ParseAv1Obus(frame);
  if (!obus || obus->empty() || max_payload < 4) return out;
  const bool new_sequence =
      key_frame && std::any_of(obus->begin(), obus->end(), [](const Av1Obu& o) { return o.type() == kAv1ObuSequenceHeader; });
  std::vector<uint8_t> packet = {0};
  bool z = false;  // the packet being filled starts with the rest of an OBU
  auto flush = [&](bool more) {
    // Must run before the push: out.empty() is what limits the new-sequence bit to the first
    // packet.
    packet[0] = static_cast<uint8_t>((z ? 0x80 : 0) | (more ? 0x40 : 0) | (out.empty() && new_sequence ? 0x08 : 0));
    out.push_back(std::move(packet));
    packet = {0};
    z = more;
  };
  for (const Av1Obu& obu : *obus) {
    std::vector<uint8_t> element = {obu.header};
    if (obu.extension) element.push_back(*obu.extension);
    element.insert(element.end(), obu.payload.begin(), obu.payload.end());
    size_t off = 0;
    while (off < element.size()) {
      // A new element needs room for its length and one byte; a full packet goes out first.
      if (packet.size() + 2 > max_payload) flush(false);
      const size_t room = max_payload - packet.size();
      // With 1199 bytes of room the length takes two bytes, leaving up to 1197 for data.
      size_t prefix = 1;
      while ((size_t{1} << (7 * prefix)) <= room) ++prefix;  // bytes a length up to `room` needs
      const size_t len = std::min(element.size() - off, room - prefix);
      WriteLeb128(len, packet);
      packet.insert(packet.end(), element.begin() + static_cast<long>(off), element.begin() + static_cast<long>(off + len));
      off += len;
      if (off < element.size()) flush(true);
    }
  }
  if (packet.size() > 1) flush(false);
  return out;
}

}  // namespace lumeric
