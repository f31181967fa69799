// One packet of a data track on the "_data_track" channel: a 12-byte header (flags, reserved byte,
// handle, sequence, frame number, 90 kHz timestamp; big-endian), an optional extension block with the
// encryption data and the user timestamp, and a slice of the frame's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/data_track/bytes.h"
#include "data/data_track/handle.h"
#include "runtime/outcome.h"

namespace velmora::data_track {

enum class FrameMarker { Start, Inter, Final, Single };

struct E2eeExt {
  uint8_t key_index = 0;
  std::array<uint8_t, 12> iv{};
  bool operator==(const E2eeExt&) const = default;
};

struct Extensions {
  std::optional<E2eeExt> e2ee;
  std::optional<uint64_t> user_timestamp;
  bool operator==(const Extensions&) const = default;
};

struct DataTrackPacketHeader {
  FrameMarker marker = FrameMarker::Single;
  Handle track_handle;
  uint16_t sequence = 0;
  uint16_t frame_number = 0;
  uint32_t timestamp = 0;
  Extensions extensions;
  bool operator==(const DataTrackPacketHeader&) const = default;
};

struct DataTrackPacket {
  DataTrackPacketHeader header;
  SharedBytes payload;
};

// The frame a local track sends: the application's bytes and its optional user timestamp.
struct DataTrackFrame {
  SharedBytes payload;
  std::optional<uint64_t> user_timestamp;
};

struct DeserializeError {
  enum class Kind { TooShort, HeaderOverrun, MissingExtWords, UnsupportedVersion, InvalidHandle, MalformedExt };
  Kind kind = Kind::TooShort;
  uint8_t value = 0;        // UnsupportedVersion: the version; MalformedExt: the tag
  HandleError handle_error;  // InvalidHandle
  std::string text() const;
  bool operator==(const DeserializeError&) const = default;
};

inline constexpr std::size_t kFixedHeaderLength = 12;

// 12, 24, 32 or 40 bytes: the fixed header plus the extension block the extensions need.
std::size_t header_length(const Extensions& extensions);

// Exactly header_length + payload bytes.
std::vector<uint8_t> serialize(const DataTrackPacket& packet);

// The payload of the result is a slice of `bytes`.
runtime::Outcome<DataTrackPacket, DeserializeError> deserialize(const SharedBytes& bytes);

}  // namespace velmora::data_track
