/*
 * Brings an AV1 frame into one contiguous run of OBUs and looks up or adds its sequence header.
 * `parse_obus` is the shared walker: the other functions use its result to judge whether bytes are
 * usable, and an empty result stands for both malformed and useless input. `normalize_av1_frame`
 * peels wrappers from the outside in, first IVF, then Annex B, then drops the unwanted OBUs. The
 * functions keep no state; those taking a vector by reference edit it in place.
 */
#include "webrtc/glue/av1_obu_forms.h"

#include <cstring>

namespace velmora_ffi::av1 {

namespace {

constexpr uint8_t kExtensionFlag = 0x04;
constexpr uint8_t kHasSizeFlag = 0x02;
constexpr size_t kIvfFileHeaderSize = 32;
constexpr size_t kIvfFrameHeaderSize = 12;

// An AV1 leb128() value: 7 bits a byte, low group first, at most nine bytes, all before `end`.
std::optional<std::pair<uint64_t, size_t>> ReadLeb128(std::span<const uint8_t> bytes, size_t pos, size_t end) {
  uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end) return std::nullopt;
    const uint8_t b = bytes[pos++];
    value |= uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return std::pair{value, pos};
  }
  return std::nullopt;
}

bool Skipped(int type) { return type == kObuTemporalDelimiter || type == kObuTileList || type == kObuPadding; }

}  // namespace

std::vector<ObuRef> parse_obus(std::span<const uint8_t> bytes) {
  std::vector<ObuRef> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t header = bytes[pos];
    size_t p = pos + 1;
    if (header & kExtensionFlag) {
      if (p >= bytes.size()) return {};
      ++p;
    }
    // Without a size field the OBU runs to the end of the buffer, which makes it the last one.
    size_t end = bytes.size();
    if (header & kHasSizeFlag) {
      auto size = ReadLeb128(bytes, p, bytes.size());
      // Comparing against the bytes left, rather than adding to the position, keeps a huge size
      // from wrapping around.
      if (!size || size->first > bytes.size() - size->second) return {};
      end = size->second + static_cast<size_t>(size->first);
    }
    // The type sits in bits 3 to 6: header 0x0A gives type 1 with the size flag set. Skipped types
    // are still measured, so a bad size in one rejects the whole buffer.
    const int type = (header >> 3) & 0x0F;
    if (!Skipped(type)) out.push_back({pos, end - pos, type});
    if (end >= bytes.size()) break;
    pos = end;
  }
  return out;
}

void strip_ivf_frame_header(std::vector<uint8_t>& bytes) {
  if (bytes.size() < kIvfFrameHeaderSize) return;
  const uint32_t size = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                        uint32_t(bytes[3]) << 24;
  // The size must cover exactly the rest: a 100-byte buffer needs 88 here.
  if (size == 0 || size != bytes.size() - kIvfFrameHeaderSize) return;
  // Plain OBU data could match the size by chance, so the remainder must also parse.
  if (parse_obus(std::span(bytes).subspan(kIvfFrameHeaderSize)).empty()) return;
  bytes.erase(bytes.begin(), bytes.begin() + kIvfFrameHeaderSize);
}

std::optional<std::vector<uint8_t>> parse_annexb_temporal_unit(std::span<const uint8_t> bytes) {
  auto unit = ReadLeb128(bytes, 0, bytes.size());
  // Each level of lengths must fit its parent exactly, which is what tells this form from a plain
  // OBU stream. For example, 04 03 02 0A 00 is a unit of 4, a frame of 3 and an OBU of 2, and
  // yields 0A 00.
  if (!unit || unit->first == 0 || unit->first != bytes.size() - unit->second) return std::nullopt;
  std::vector<uint8_t> out;
  size_t pos = unit->second;
  while (pos < bytes.size()) {
    auto frame = ReadLeb128(bytes, pos, bytes.size());
    if (!frame || frame->first == 0 || frame->first > bytes.size() - frame->second) return std::nullopt;
    const size_t frame_end = frame->second + static_cast<size_t>(frame->first);
    pos = frame->second;
    while (pos < frame_end) {
      auto length = ReadLeb128(bytes, pos, frame_end);
      // A zero length is refused, so the header byte read below exists.
      if (!length || length->first == 0 || length->first > frame_end - length->second) return std::nullopt;
      const size_t obu = length->second;
      const size_t obu_end = obu + static_cast<size_t>(length->first);
      const uint8_t header = bytes[obu];
      const size_t header_size = (header & kExtensionFlag) ? 2 : 1;
      if (length->first < header_size) return std::nullopt;
      if (header & kHasSizeFlag) {
        auto size = ReadLeb128(bytes, obu + header_size, obu_end);
        // An OBU's own size field must agree with the outer length.
        if (!size || size->first != obu_end - size->second) return std::nullopt;
      }
      out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(obu), bytes.begin() + static_cast<ptrdiff_t>(obu_end));
      pos = obu_end;
    }
  }
  if (out.empty() || parse_obus(out).empty()) return std::nullopt;
  return out;
}

void normalize_av1_frame(std::vector<uint8_t>& bytes) {
  if (bytes.size() >= kIvfFrameHeaderSize) {
    // The file header has to go first, since the frame header is only recognised at offset 0.
    if (bytes.size() >= kIvfFileHeaderSize && std::memcmp(bytes.data(), "DKIF", 4) == 0) {
      if (bytes.size() > kIvfFileHeaderSize) {
        bytes.erase(bytes.begin(), bytes.begin() + kIvfFileHeaderSize);
        strip_ivf_frame_header(bytes);
      } else {
        bytes.clear();
      }
    } else {
      strip_ivf_frame_header(bytes);
    }
  }
  if (!bytes.empty()) {
    if (auto obus = parse_annexb_temporal_unit(bytes)) bytes = std::move(*obus);
  }
  const std::vector<ObuRef> obus = parse_obus(bytes);
  if (obus.empty()) return;
  bool contiguous = true;
  size_t expected = 0;
  // A dropped OBU shows up as a gap between neighbours: after a leading delimiter 12 00 the first
  // kept offset is 2, not 0. The check after the loop catches one dropped at the end.
  for (const ObuRef& o : obus) {
    contiguous &= o.offset == expected;
    expected = o.offset + o.size;
  }
  contiguous &= expected == bytes.size();
  if (contiguous) return;
  std::vector<uint8_t> kept;
  for (const ObuRef& o : obus)
    kept.insert(kept.end(), bytes.begin() + static_cast<ptrdiff_t>(o.offset),
                bytes.begin() + static_cast<ptrdiff_t>(o.offset + o.size));
  bytes = std::move(kept);
}

// Copies the first sequence header whole, with its header byte and any size field, so it can be
// passed to `prepend_sequence_header` later.
std::optional<std::vector<uint8_t>> extract_sequence_header(std::span<const uint8_t> bytes) {
  for (const ObuRef& o : parse_obus(bytes))
    if (o.type == kObuSequenceHeader) {
      const auto obu = bytes.subspan(o.offset, o.size);
      return std::vector<uint8_t>(obu.begin(), obu.end());
    }
  return std::nullopt;
}

void prepend_sequence_header(std::vector<uint8_t>& bytes, std::span<const uint8_t> header) {
  if (bytes.empty() || header.empty()) return;
  for (const ObuRef& o : parse_obus(bytes))
    if (o.type == kObuSequenceHeader) return;
  bytes.insert(bytes.begin(), header.begin(), header.end());
}

bool is_packetizable_av1(std::span<const uint8_t> bytes) { return !bytes.empty() && !parse_obus(bytes).empty(); }

}  // namespace velmora_ffi::av1
