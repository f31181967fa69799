/*
 * Packs a frame's metadata into a short byte trailer and takes it out of an encoded frame again.
 * AppendTrailer builds the trailer and either puts it behind the frame or, for AV1, has it wrapped
 * in an OBU and spliced in; ExtractTrailer mirrors both ways. Either extraction ends in
 * ParseTrailer, which demands that magic and length byte agree with the bytes it is given, so a
 * frame that does not qualify comes back as it was. The AV1 paths find their position by walking
 * the frame with ReadObu.
 */
#include "webrtc/glue/packet_trailer.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "lumeric/base/logging.h"
#include "lumeric/api/video/frame_transformer_interface.h"

namespace velmora_ffi {

namespace {

constexpr uint8_t kTagUserTimestamp = 1;
constexpr uint8_t kTagFrameId = 2;
constexpr uint8_t kTagUserData = 3;
constexpr size_t kFixedSize = 5;  // the length byte and the magic
constexpr size_t kMaxBeforeUserData = 253;  // 255 less the user-data entry's tag and length bytes

constexpr uint8_t kObuForbidden = 0x80;
constexpr uint8_t kObuExtension = 0x04;
constexpr uint8_t kObuHasSize = 0x02;
constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuMetadata = 5;
constexpr uint8_t kTrailerObuHeader = 0x2A;  // type 5, has_size_field

uint8_t Not(uint8_t b) { return static_cast<uint8_t>(~b); }

// Most significant byte first: the value 0x0102 in 2 bytes is written as FE FD.
void PutInverted(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(Not(static_cast<uint8_t>(value >> (8 * i))));
}

uint64_t GetInverted(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | Not(b);
  return v;
}

bool EndsWithMagic(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && std::equal(bytes.end() - 4, bytes.end(), std::begin(kPacketTrailerMagic));
}

// An unsigned LEB128 value of at most eight bytes, all of them before `end`; the position behind it.
std::optional<std::pair<uint64_t, size_t>> ReadLeb128(std::span<const uint8_t> bytes, size_t pos, size_t end) {
  // Seven bits per byte, lowest group first: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) =
  // 624485.
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= end) return std::nullopt;
    const uint8_t b = bytes[pos++];
    value |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::pair{value, pos};
  }
  // The eighth byte still had its continuation bit set.
  return std::nullopt;
}

// One OBU of a low-overhead bit stream: where its payload starts and where it ends.
struct Obu {
  size_t payload = 0;
  size_t end = 0;
  int type = 0;
  bool has_size = false;
};

// `offset` must lie inside the frame, since the header byte is read unchecked. The returned end is
// always greater than `offset`, which is what makes the callers' loops terminate.
std::optional<Obu> ReadObu(std::span<const uint8_t> frame, size_t offset) {
  const uint8_t h = frame[offset];
  if (h & kObuForbidden) return std::nullopt;
  size_t pos = offset + 1;
  if (h & kObuExtension) {
    if (pos >= frame.size()) return std::nullopt;
    ++pos;
  }
  Obu obu;
  // For the header 0x2A the shift gives type 5, and the 0x02 bit says that a size follows.
  obu.type = (h >> 3) & 0x0F;
  obu.has_size = (h & kObuHasSize) != 0;
  if (obu.has_size) {
    auto size = ReadLeb128(frame, pos, frame.size());
    // ReadLeb128 returns a position no greater than the frame size, so the subtraction cannot
    // wrap. Adding the size to the position instead could overflow with a huge declared size.
    if (!size || size->first > frame.size() - size->second) return std::nullopt;
    obu.payload = size->second;
    obu.end = size->second + static_cast<size_t>(size->first);
  } else {
    // Without a size field the OBU reaches to the end of the frame, so it is the last one a walk
    // sees.
    obu.payload = pos;
    obu.end = frame.size();
  }
  return obu;
}

}  // namespace

std::vector<uint8_t> BuildTrailerPayload(uint64_t user_timestamp, uint32_t frame_id,
                                         std::span<const uint8_t> user_data) {
  size_t fixed = kFixedSize;
  if (user_timestamp != 0) fixed += 10;
  if (frame_id != 0) fixed += 6;
  // With both other entries present `fixed` is 5 + 10 + 6 = 21 and the budget 232; user data of
  // that size makes a trailer of 21 + 2 + 232 = 255 bytes. With neither, 248 bytes fit.
  const size_t budget = kMaxBeforeUserData - fixed;
  bool carry_user_data = !user_data.empty();
  if (carry_user_data && user_data.size() > budget) {
    LUM_LOG(LS_WARNING) << "BuildTrailerPayload dropping user_data: " << user_data.size()
                        << " bytes exceeds remaining trailer budget (" << budget << " bytes)";
    carry_user_data = false;
  }
  // Reached with nothing to write also when the user data was the only value and has just been
  // dropped.
  if (user_timestamp == 0 && frame_id == 0 && !carry_user_data) return {};

  const size_t total = fixed + (carry_user_data ? user_data.size() + 2 : 0);
  std::vector<uint8_t> out;
  out.reserve(total);
  if (user_timestamp != 0) {
    out.push_back(Not(kTagUserTimestamp));
    out.push_back(Not(8));
    PutInverted(out, user_timestamp, 8);
  }
  if (frame_id != 0) {
    out.push_back(Not(kTagFrameId));
    out.push_back(Not(4));
    PutInverted(out, frame_id, 4);
  }
  if (carry_user_data) {
    out.push_back(Not(kTagUserData));
    out.push_back(Not(static_cast<uint8_t>(user_data.size())));
    for (uint8_t b : user_data) out.push_back(Not(b));
  }
  // The budget keeps `total` within 255, so the cast loses nothing. The count includes this byte
  // and the magic: a trailer with only frame id 1 is FD FB FF FF FF FE, F4, magic, where F4 is the
  // inverted 11.
  out.push_back(Not(static_cast<uint8_t>(total)));
  out.insert(out.end(), std::begin(kPacketTrailerMagic), std::end(kPacketTrailerMagic));
  return out;
}

std::optional<PacketTrailerMetadata> ParseTrailer(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // The length byte must name exactly the size of the span, so a span with bytes in front of the
  // trailer is refused, as is one longer than 255 bytes.
  if (n < kFixedSize || !EndsWithMagic(bytes) || Not(bytes[n - 5]) != n) return std::nullopt;
  const size_t region = n - kFixedSize;
  if (region < 2) return std::nullopt;
  PacketTrailerMetadata metadata;
  bool found = false;
  size_t c = 0;
  // On each pass c + 1 lies inside the entry region: the check for two bytes above covers the
  // first entry, and the one at the loop's end covers the following ones.
  for (;;) {
    const size_t len = Not(bytes[c + 1]);
    const size_t next = c + 2 + len;
    // An entry that claims more bytes than the region has ends the walk; values read before it are
    // kept.
    if (next > region) break;
    const uint8_t tag = Not(bytes[c]);
    const auto value = bytes.subspan(c + 2, len);
    // Unknown tags, and known ones with an unexpected length, are stepped over by their length, so
    // new kinds of entry do not break this reader. When a tag repeats, the last value wins.
    if (tag == kTagUserTimestamp && len == 8) {
      metadata.user_timestamp = GetInverted(value);
      found = true;
    } else if (tag == kTagFrameId && len == 4) {
      metadata.frame_id = static_cast<uint32_t>(GetInverted(value));
      found = true;
    } else if (tag == kTagUserData) {
      metadata.user_data.clear();
      for (uint8_t b : value) metadata.user_data.push_back(Not(b));
      found = true;
    }
    if (next + 2 > region) break;
    c = next;
  }
  if (!found) return std::nullopt;
  return metadata;
}

std::vector<uint8_t> AppendTrailer(std::span<const uint8_t> frame, const PacketTrailerMetadata& metadata,
                                   bool is_av1) {
  const std::vector<uint8_t> trailer =
      BuildTrailerPayload(metadata.user_timestamp, metadata.frame_id, metadata.user_data);
  // Nothing to carry also means no empty OBU in an AV1 frame.
  if (trailer.empty()) return {frame.begin(), frame.end()};
  if (is_av1) return InsertAv1TrailerObu(frame, trailer);
  std::vector<uint8_t> out;
  out.reserve(frame.size() + trailer.size());
  out.insert(out.end(), frame.begin(), frame.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

ExtractedTrailer ExtractTrailer(std::span<const uint8_t> frame, bool is_av1) {
  if (is_av1) return ExtractAv1TrailerObu(frame);
  const size_t size = frame.size();
  if (size >= kFixedSize && EndsWithMagic(frame)) {
    // The length byte sits just before the magic and locates the start: in a 100-byte frame with
    // an 11-byte trailer, parsing begins at offset 89 and the first 89 bytes are the payload. The
    // range check keeps that offset from wrapping, since a frame may end in the magic by chance.
    const size_t length = Not(frame[size - 5]);
    if (length >= kFixedSize && length <= size) {
      if (auto metadata = ParseTrailer(frame.subspan(size - length)))
        return {{frame.begin(), frame.end() - static_cast<ptrdiff_t>(length)}, std::move(metadata)};
    }
  }
  return {{frame.begin(), frame.end()}, std::nullopt};
}

bool IsAv1Frame(const lumeric::TransformableFrameInterface& frame) {
  std::string mime = frame.GetMimeType();
  // The parameter is unsigned char because std::tolower is undefined for negative char values.
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  return mime.find("av1") != std::string::npos;
}

std::vector<uint8_t> BuildAv1TrailerObu(std::span<const uint8_t> trailer) {
  std::vector<uint8_t> out;
  // Header, metadata type and at most two size bytes: a 255-byte trailer has a payload of 256,
  // coded as 80 02.
  out.reserve(trailer.size() + 4);
  out.push_back(kTrailerObuHeader);
  // The size counts the metadata type byte too. At least one byte is written, and the high bit is
  // set on each one that has a successor.
  for (uint64_t size = trailer.size() + 1;;) {
    const uint8_t low = size & 0x7F;
    size >>= 7;
    out.push_back(size ? (low | 0x80) : low);
    if (!size) break;
  }
  out.push_back(kAv1TrailerMetadataType);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// A frame that starts with a temporal delimiter 12 00 and a sequence header 0A 0B with its 11
// payload bytes gives 2 + 13 = 15.
size_t FindAv1TrailerInsertPoint(std::span<const uint8_t> frame) {
  size_t point = 0;
  size_t offset = 0;
  while (offset < frame.size()) {
    const std::optional<Obu> obu = ReadObu(frame, offset);
    // An unreadable OBU discards a point already found.
    if (!obu) return 0;
    if (obu->type == kObuTemporalDelimiter) {
      offset = obu->end;
      continue;
    }
    if (obu->type != kObuSequenceHeader) break;
    point = obu->end;
    if (!obu->has_size) break;
    offset = obu->end;
  }
  return point;
}

std::vector<uint8_t> InsertAv1TrailerObu(std::span<const uint8_t> frame, std::span<const uint8_t> trailer) {
  std::vector<uint8_t> obu = BuildAv1TrailerObu(trailer);
  if (frame.empty()) return obu;
  const auto point = static_cast<ptrdiff_t>(FindAv1TrailerInsertPoint(frame));
  std::vector<uint8_t> out;
  out.reserve(frame.size() + obu.size());
  out.insert(out.end(), frame.begin(), frame.begin() + point);
  out.insert(out.end(), obu.begin(), obu.end());
  out.insert(out.end(), frame.begin() + point, frame.end());
  return out;
}

ExtractedTrailer ExtractAv1TrailerObu(std::span<const uint8_t> frame) {
  size_t offset = 0;
  while (offset < frame.size()) {
    const std::optional<Obu> obu = ReadObu(frame, offset);
    if (!obu) break;
    if (obu->type == kObuMetadata) {
      // Bounded by the OBU's own end, so the type is never read from the OBU that follows.
      auto type = ReadLeb128(frame, obu->payload, obu->end);
      if (type && type->first == kAv1TrailerMetadataType) {
        // The trailer must fill the rest of the OBU exactly. Metadata of the same type that does
        // not parse stays in the frame and the walk goes on.
        if (auto metadata = ParseTrailer(frame.subspan(type->second, obu->end - type->second))) {
          std::vector<uint8_t> payload(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(offset));
          payload.insert(payload.end(), frame.begin() + static_cast<ptrdiff_t>(obu->end), frame.end());
          return {std::move(payload), std::move(metadata)};
        }
      }
    }
    offset = obu->end;
  }
  return {{frame.begin(), frame.end()}, std::nullopt};
}

}  // namespace velmora_ffi
