/*
 * Turns a frame into serialized packets: the payload is encrypted first when a provider is set,
 * then stamped, then cut into slices that fit the MTU beside the header. Sequence, frame number
 * and last timestamp live in the cutter and carry over between calls, so frames must be passed in
 * sending order.
 */
#include "data/data_track/local/packetizer.h"

namespace velmora::data_track {

// The product with 90000 outgrows 64 bits after about 57 hours, hence the 128-bit type. For
// 1,000,000 ns it gives 90 ticks.
uint32_t ticks_90khz(uint64_t elapsed_ns) {
  const unsigned __int128 ticks = (static_cast<unsigned __int128>(elapsed_ns) * 90000u + 500000000u) / 1000000000u;
  return static_cast<uint32_t>(ticks);
}

PacketCutter::PacketCutter(Handle track_handle, uint32_t timestamp_base,
                           std::shared_ptr<DataTrackEncryptionProvider> encryption, uint64_t mtu)
    : timestamp_base_(timestamp_base),
      last_timestamp_(timestamp_base),
      mtu_(mtu),
      track_handle_(track_handle),
      encryption_(std::move(encryption)) {}

runtime::Outcome<std::vector<std::vector<uint8_t>>, PacketizeError> PacketCutter::packetize(const DataTrackFrame& frame,
                                                                                           uint64_t elapsed_ns) {
  using R = runtime::Outcome<std::vector<std::vector<uint8_t>>, PacketizeError>;
  Extensions extensions;
  extensions.user_timestamp = frame.user_timestamp;
  SharedBytes payload = frame.payload;
  if (encryption_) {
    auto encrypted = encryption_->encrypt(frame.payload);
    if (!encrypted) return R::failure(PacketizeError{PacketizeError::Kind::EncryptionFailed});
    payload = encrypted.value().payload;
    extensions.e2ee = E2eeExt{encrypted.value().key_index, encrypted.value().iv};
  }

  uint32_t timestamp = timestamp_base_ + ticks_90khz(elapsed_ns);
  // The signed difference survives the 32-bit wrap: 5 after 0xFFFFFFF0 is 21 ticks later, not
  // earlier. A time that does go back is held at the last stamp.
  if (static_cast<int32_t>(timestamp - last_timestamp_) < 0) timestamp = last_timestamp_;
  last_timestamp_ = timestamp;

  const std::size_t header = header_length(extensions);
  // An MTU equal to the header would make `capacity` zero and the division below invalid. Failing
  // here uses up no frame number.
  if (mtu_ <= header) return R::failure(PacketizeError{PacketizeError::Kind::MtuTooShort});
  const uint16_t frame_number = frame_number_++;

  const std::size_t capacity = mtu_ - header;
  // Rounds up: 16000 bytes without extensions at the default MTU have a capacity of 15988 and give
  // two packets.
  const std::size_t count = (payload.size() + capacity - 1) / capacity;
  std::vector<std::vector<uint8_t>> packets;
  packets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    FrameMarker marker = FrameMarker::Inter;
    if (count < 2) marker = FrameMarker::Single;
    else if (i == 0) marker = FrameMarker::Start;
    else if (i == count - 1) marker = FrameMarker::Final;
    DataTrackPacket packet{DataTrackPacketHeader{marker, track_handle_, sequence_++, frame_number, timestamp, extensions},
                           payload.slice(i * capacity, capacity)};
    packets.push_back(serialize(packet));
  }
  return R::success(std::move(packets));
}

}  // namespace velmora::data_track
