/*
 * Writes RTP packets to bytes and reads them back. A builder collects header extensions first,
 * since Build can choose between the one-byte and two-byte forms only when it knows them all. The
 * parser accepts both forms and copies extensions and payload out, so its result does not depend
 * on the input buffer. Two small helpers encode extension values that callers pass to
 * AddExtension.
 */
#include "lumeric/rtp/rtp_packet.h"

#include <algorithm>

namespace lumeric {

// A refused value leaves the builder as it was. Ids are not checked for duplicates; both are
// written, and Find returns the first.
bool RtpPacketBuilder::AddExtension(int id, std::span<const uint8_t> value) {
  if (id < 1 || id > 255 || value.size() > 255) return false;
  extensions_.push_back({id, std::vector<uint8_t>(value.begin(), value.end())});
  return true;
}

// Changes nothing in the builder, so it can be called again with another payload.
std::vector<uint8_t> RtpPacketBuilder::Build(std::span<const uint8_t> payload) const {
  std::vector<uint8_t> p = {0x80, static_cast<uint8_t>((header_.marker ? 0x80 : 0) | (header_.payload_type & 0x7F)),
                            static_cast<uint8_t>(header_.sequence_number >> 8),
                            static_cast<uint8_t>(header_.sequence_number)};
  for (uint32_t v : {header_.timestamp, header_.ssrc})
    p.insert(p.end(), {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                       static_cast<uint8_t>(v)});
  if (!extensions_.empty()) {
    // The one-byte form holds ids 1-14 with 1-16 bytes; anything else needs the two-byte form.
    const bool one_byte = std::all_of(extensions_.begin(), extensions_.end(), [](const RtpExtensionValue& e) {
      // One form serves the whole block: a single 20-byte value moves all the extensions to
      // two-byte headers.
      return e.id <= 14 && !e.value.empty() && e.value.size() <= 16;
    });
    p[0] |= 0x10;
    p.insert(p.end(), {static_cast<uint8_t>(one_byte ? 0xBE : 0x10), static_cast<uint8_t>(one_byte ? 0xDE : 0x00),
                       0, 0});
    const size_t start = p.size();
    for (const RtpExtensionValue& e : extensions_) {
      if (one_byte) {
        // The low four bits hold the length less one, so id 3 with 3 bytes is 0x32.
        p.push_back(static_cast<uint8_t>(e.id << 4 | (e.value.size() - 1)));
      } else {
        p.push_back(static_cast<uint8_t>(e.id));
        p.push_back(static_cast<uint8_t>(e.value.size()));
      }
      p.insert(p.end(), e.value.begin(), e.value.end());
    }
    while ((p.size() - start) % 4) p.push_back(0);
    // The length counts 32-bit words after the four-byte block header, which is why the elements
    // are padded first.
    const size_t words = (p.size() - start) / 4;
    p[start - 2] = static_cast<uint8_t>(words >> 8);
    p[start - 1] = static_cast<uint8_t>(words);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

const RtpExtensionValue* ParsedRtpPacket::Find(int id) const {
  for (const RtpExtensionValue& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<ParsedRtpPacket> ParseRtpPacket(std::span<const uint8_t> p) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return std::nullopt;
  ParsedRtpPacket out;
  out.header.marker = p[1] & 0x80;
  out.header.payload_type = p[1] & 0x7F;
  out.header.sequence_number = static_cast<uint16_t>(p[2] << 8 | p[3]);
  out.header.timestamp = uint32_t{p[4]} << 24 | uint32_t{p[5]} << 16 | uint32_t{p[6]} << 8 | p[7];
  out.header.ssrc = uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
  // The low four bits count contributing sources of four bytes each, which are skipped: with two
  // of them `pos` is 20.
  size_t pos = 12 + 4 * size_t{static_cast<uint8_t>(p[0] & 0x0F)};
  size_t end = p.size();
  if (pos > end) return std::nullopt;  // the contributing sources run past the packet
  if (p[0] & 0x20) {  // padding: the last byte counts it
    // The count includes its own byte, so zero is invalid, and it may not reach back into the
    // fixed header or the sources.
    if (p.back() == 0 || p.back() > end - pos) return std::nullopt;
    // From here `end` bounds the extension block as well as the payload.
    end -= p.back();
  }
  if (p[0] & 0x10) {
    if (pos + 4 > end) return std::nullopt;
    const uint16_t profile = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
    const size_t len = 4 * size_t{static_cast<uint16_t>(p[pos + 2] << 8 | p[pos + 3])};
    pos += 4;
    if (pos + len > end) return std::nullopt;
    const size_t ext_end = pos + len;
    const bool one_byte = profile == 0xBEDE;
    // The low four bits of the two-byte profile are free for the application and ignored. A block
    // of any other profile is stepped over unread.
    const bool two_byte = (profile & 0xFFF0) == 0x1000;
    while ((one_byte || two_byte) && pos < ext_end) {
      if (p[pos] == 0) {  // padding between elements
        ++pos;
        continue;
      }
      int id;
      size_t size;
      if (one_byte) {
        id = p[pos] >> 4;
        size = (p[pos] & 0x0F) + 1u;
        // Only the elements end here; `pos` is set to the block's end below, so the payload is
        // still found.
        if (id == 15) break;  // reserved: stop reading
        pos += 1;
      } else {
        if (pos + 2 > ext_end) return std::nullopt;
        id = p[pos];
        // Unlike the one-byte form, this one allows an empty value.
        size = p[pos + 1];
        pos += 2;
      }
      if (pos + size > ext_end) return std::nullopt;
      out.extensions.push_back({id, std::vector<uint8_t>(p.begin() + static_cast<long>(pos),
                                                          p.begin() + static_cast<long>(pos + size))});
      pos += size;
    }
    pos = ext_end;
  }
  out.payload.assign(p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(end));
  return out;
}

std::vector<uint8_t> AbsSendTime(int64_t time_us) {
  // 6.18 fixed point of seconds: (us << 18) / 1e6, kept to 24 bits.
  const uint32_t v = static_cast<uint32_t>(((static_cast<uint64_t>(time_us) << 18) / 1'000'000) & 0xFFFFFF);
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<uint8_t> TransportSequenceNumber(uint16_t number) {
  return {static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
}

}  // namespace lumeric
