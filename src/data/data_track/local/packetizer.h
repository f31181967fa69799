// Cuts the frames of one local track into packets that fit the transport's MTU, numbering frames and
// packets and stamping them with the 90 kHz clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "data/data_track/crypto.h"
#include "data/data_track/packet/packet.h"

namespace velmora::data_track {

struct PacketizeError {
  enum class Kind { MtuTooShort, EncryptionFailed };
  Kind kind;
  std::string_view text() const {
    return kind == Kind::MtuTooShort ? "MTU is too short to send frame" : "Encryption failed";
  }
};

inline constexpr uint64_t kDefaultMtu = 16000;

// The 90 kHz ticks of `elapsed_ns`, rounded half up, low 32 bits.
uint32_t ticks_90khz(uint64_t elapsed_ns);

class PacketCutter {
 public:
  PacketCutter(Handle track_handle, uint32_t timestamp_base, std::shared_ptr<DataTrackEncryptionProvider> encryption,
               uint64_t mtu = kDefaultMtu);

  // The serialized packets of one frame, `elapsed_ns` after the track was set up. An empty frame gives
  // no packets but uses up its frame number.
  runtime::Outcome<std::vector<std::vector<uint8_t>>, PacketizeError> packetize(const DataTrackFrame& frame,
                                                                               uint64_t elapsed_ns);

  uint16_t next_sequence() const { return sequence_; }
  uint16_t next_frame_number() const { return frame_number_; }
  uint32_t last_timestamp() const { return last_timestamp_; }
  void set_counters(uint16_t sequence, uint16_t frame_number) {
    sequence_ = sequence;
    frame_number_ = frame_number;
  }

 private:
  uint32_t timestamp_base_;
  uint32_t last_timestamp_;
  uint64_t mtu_;
  Handle track_handle_;
  uint16_t sequence_ = 0;
  uint16_t frame_number_ = 0;
  std::shared_ptr<DataTrackEncryptionProvider> encryption_;
};

}  // namespace velmora::data_track
