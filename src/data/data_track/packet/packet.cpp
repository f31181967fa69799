/*
 * Converts packets to and from their wire form. `serialize` and `deserialize` share the flag bits
 * and extension tags, and `header_length` rests on the same block size that `serialize` writes, so
 * a caller can budget payload space before building a packet. Reading checks each length before
 * touching the bytes it covers and stops at the first error.
 */
#include "data/data_track/packet/packet.h"

namespace velmora::data_track {
namespace {

// Flags of the first byte. The three bits above them hold the version, which `serialize` leaves at
// 0.
constexpr uint8_t kStartBit = 0x10;
constexpr uint8_t kFinalBit = 0x08;
constexpr uint8_t kExtBit = 0x04;
constexpr uint8_t kTagPadding = 0;
constexpr uint8_t kTagE2ee = 1;
constexpr uint8_t kTagUserTimestamp = 2;
// Both sizes count a tag byte and a length byte before the body; the encryption body is the key
// index and 12 IV bytes.
constexpr std::size_t kE2eeExtSize = 2 + 13;
constexpr std::size_t kUserTimestampExtSize = 2 + 8;

std::size_t extension_bytes(const Extensions& e) {
  return (e.e2ee ? kE2eeExtSize : 0) + (e.user_timestamp ? kUserTimestampExtSize : 0);
}

// Adds the 2-byte length field and rounds up to whole 4-byte words: the timestamp alone takes 12
// bytes, encryption alone 20, both 28. Without extensions even the length field is left out.
std::size_t block_length(const Extensions& e) {
  std::size_t bytes = extension_bytes(e);
  if (bytes == 0) return 0;
  return (bytes + 2 + 3) / 4 * 4;
}

uint8_t marker_bits(FrameMarker m) {
  switch (m) {
    case FrameMarker::Start: return kStartBit;
    case FrameMarker::Inter: return 0;
    case FrameMarker::Final: return kFinalBit;
    case FrameMarker::Single: return kStartBit | kFinalBit;
  }
  return 0;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widening to `uint32_t` before the shift matters: a `uint16_t` would be promoted to a signed int,
// and a set top bit would land in its sign.
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

using DeserializeResult = runtime::Outcome<DataTrackPacket, DeserializeError>;
DeserializeResult fail(DeserializeError::Kind kind, uint8_t value = 0) {
  DeserializeError e;
  e.kind = kind;
  e.value = value;
  return DeserializeResult::failure(e);
}

}  // namespace

std::string DeserializeError::text() const {
  switch (kind) {
    case Kind::TooShort: return "too short to contain a valid header";
    case Kind::HeaderOverrun: return "header exceeds total packet length";
    case Kind::MissingExtWords: return "extension word indicator is missing";
    case Kind::UnsupportedVersion: return "unsupported version " + std::to_string(value);
    case Kind::InvalidHandle: return "invalid track handle: " + handle_error.text();
    case Kind::MalformedExt: return "extension with tag " + std::to_string(value) + " is malformed";
  }
  return {};
}

std::size_t header_length(const Extensions& extensions) { return kFixedHeaderLength + block_length(extensions); }

std::vector<uint8_t> serialize(const DataTrackPacket& packet) {
  const auto& h = packet.header;
  const std::size_t block = block_length(h.extensions);
  std::vector<uint8_t> out;
  out.reserve(kFixedHeaderLength + block + packet.payload.size());
  out.push_back(static_cast<uint8_t>(marker_bits(h.marker) | (block ? kExtBit : 0)));
  out.push_back(0);
  put16(out, h.track_handle.value());
  put16(out, h.sequence);
  put16(out, h.frame_number);
  put32(out, h.timestamp);
  if (block) {
    const std::size_t block_start = out.size();
    // The field holds the block's words minus one. A 28-byte block stores 6, from which the reader
    // gets 6 * 4 + 2 = 26 bytes following the field.
    put16(out, static_cast<uint16_t>(block / 4 - 1));
    if (const auto& e2ee = h.extensions.e2ee) {
      out.push_back(kTagE2ee);
      out.push_back(13);
      out.push_back(e2ee->key_index);
      out.insert(out.end(), e2ee->iv.begin(), e2ee->iv.end());
    }
    if (const auto& ts = h.extensions.user_timestamp) {
      out.push_back(kTagUserTimestamp);
      out.push_back(8);
      put64(out, *ts);
    }
    // Fills up to the word boundary with zeros, which read back as padding tags: three bytes after
    // encryption alone, one after both extensions, none after the timestamp alone.
    out.resize(block_start + block, 0);
  }
  auto payload = packet.payload.span();
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Works through the packet front to back: fixed header, then the extension block if its flag is
// set, then whatever is left as payload, which may be empty.
DeserializeResult deserialize(const SharedBytes& bytes) {
  const uint8_t* p = bytes.data();
  const std::size_t size = bytes.size();
  if (size < kFixedHeaderLength) return fail(DeserializeError::Kind::TooShort);
  const uint8_t flags = p[0];
  const uint8_t version = flags >> 5;
  if (version != 0) return fail(DeserializeError::Kind::UnsupportedVersion, version);
  FrameMarker marker;
  const bool start = flags & kStartBit, final = flags & kFinalBit;
  if (start && final) marker = FrameMarker::Single;
  else if (start) marker = FrameMarker::Start;
  else if (final) marker = FrameMarker::Final;
  else marker = FrameMarker::Inter;
  auto handle = Handle::from_u16(get16(p + 2));
  if (!handle) {
    DeserializeError e;
    e.kind = DeserializeError::Kind::InvalidHandle;
    e.handle_error = handle.error();
    return DeserializeResult::failure(e);
  }
  DataTrackPacket packet{DataTrackPacketHeader{marker, handle.value(), get16(p + 4), get16(p + 6), get32(p + 8), {}}, {}};
  std::size_t pos = kFixedHeaderLength;
  if (flags & kExtBit) {
    // `pos` is 12 here and `size` was checked to be at least that, so the subtraction can't wrap.
    if (size - pos < 2) return fail(DeserializeError::Kind::MissingExtWords);
    // Computed as `size_t` because the largest field value, 65535, gives 262142 bytes, too many
    // for 16 bits.
    const std::size_t ext_len = std::size_t{get16(p + pos)} * 4 + 2;
    pos += 2;
    if (ext_len > size - pos) return fail(DeserializeError::Kind::HeaderOverrun);
    const uint8_t* ext = p + pos;
    std::size_t i = 0;
    // Needs a tag and a length to go on, so a single leftover byte ends the loop as padding.
    while (ext_len - i >= 2) {
      const uint8_t tag = ext[i], len = ext[i + 1];
      i += 2;
      // Padding goes two bytes at a time, and its second byte isn't taken as a length.
      if (tag == kTagPadding) continue;
      // Must come before the bodies are read: it proves that `len` bytes lie inside the block.
      if (len > ext_len - i) return fail(DeserializeError::Kind::MalformedExt, tag);
      // A body longer than expected is accepted and its extra bytes are skipped by `i += len`.
      // Unknown tags and bodies that are too short are skipped the same way, without an error; if
      // a tag repeats, the last usable one wins.
      if (tag == kTagE2ee && len >= 13) {
        E2eeExt e2ee;
        e2ee.key_index = ext[i];
        std::copy(ext + i + 1, ext + i + 13, e2ee.iv.begin());
        packet.header.extensions.e2ee = e2ee;
      } else if (tag == kTagUserTimestamp && len >= 8) {
        packet.header.extensions.user_timestamp = get64(ext + i);
      }
      i += len;
    }
    pos += ext_len;
  }
  packet.payload = bytes.slice(pos, size - pos);
  return DeserializeResult::success(std::move(packet));
}

}  // namespace velmora::data_track
