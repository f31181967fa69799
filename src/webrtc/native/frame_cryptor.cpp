/*
 * Sets up end-to-end encryption for media frames and data packets on top of the glue objects. A
 * KeyProvider holds the key material and is handed to each cryptor when that is created; a
 * FrameCryptor belongs to one sender or receiver and reports its state through a slot shared with
 * the native observer, while a DataPacketCryptor is called directly and returns its errors as
 * text. A new FrameCryptor is switched off, so set its callback first and then call
 * set_enabled(true); states reported while the slot is empty are dropped.
 */
#include "webrtc/native/frame_cryptor.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/frame_cryptor.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::webrtc {

KeyProvider::KeyProvider(KeyProviderOptions options)
    : latest_key_index_(std::make_shared<std::atomic<int32_t>>(0)),
      native_(std::make_shared<velmora_ffi::KeyProvider>(options)) {}

const std::shared_ptr<velmora_ffi::KeyProvider>& KeyProvider::glue() const {
  if (!native_) lumeric::Fatal("KeyProvider");
  return native_;
}

void KeyProvider::set_sif_trailer(std::vector<uint8_t> trailer) const { glue()->set_sif_trailer(std::move(trailer)); }

bool KeyProvider::set_shared_key(int32_t index, std::vector<uint8_t> key) const {
  // The index is published only after the provider has accepted the key: a refused call leaves the
  // latest index as it was, and a reader that sees the new index finds its key in place. With 2 as
  // the latest, a call with an empty key returns false and 2 stays.
  if (!glue()->set_shared_key(index, std::move(key))) return false;
  latest_key_index_->store(index);
  return true;
}

std::vector<uint8_t> KeyProvider::ratchet_shared_key(int32_t index) const { return glue()->ratchet_shared_key(index); }
std::vector<uint8_t> KeyProvider::export_shared_key(int32_t index) const { return glue()->export_shared_key(index); }
// Keys of a single participant leave the latest key index alone; it follows set_shared_key only.
bool KeyProvider::set_key(const std::string& participant_id, int32_t index, std::vector<uint8_t> key) const {
  return glue()->set_key(participant_id, index, std::move(key));
}
std::vector<uint8_t> KeyProvider::ratchet_key(const std::string& participant_id, int32_t index) const {
  return glue()->ratchet_key(participant_id, index);
}
std::vector<uint8_t> KeyProvider::export_key(const std::string& participant_id, int32_t index) const {
  return glue()->export_key(participant_id, index);
}

FrameCryptor::FrameCryptor(std::shared_ptr<StateSlot> slot, std::shared_ptr<velmora_ffi::FrameCryptor> native)
    : slot_(std::move(slot)), native_(std::move(native)) {
  if (!native_) lumeric::Fatal("FrameCryptor");
}

FrameCryptor FrameCryptor::new_for_rtp_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                              EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                              const RtpSender& sender) {
  auto slot = std::make_shared<StateSlot>();
  FrameCryptor cryptor(slot, velmora_ffi::FrameCryptor::for_sender(*factory.glue(), std::move(participant_id), algorithm,
                                                                   *key_provider.glue(), *sender.glue()));
  cryptor.register_observer();
  return cryptor;
}

FrameCryptor FrameCryptor::new_for_rtp_receiver(const PeerConnectionFactory& factory, std::string participant_id,
                                                EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                                const RtpReceiver& receiver) {
  auto slot = std::make_shared<StateSlot>();
  FrameCryptor cryptor(slot, velmora_ffi::FrameCryptor::for_receiver(*factory.glue(), std::move(participant_id),
                                                                     algorithm, *key_provider.glue(), *receiver.glue()));
  cryptor.register_observer();
  return cryptor;
}

void FrameCryptor::register_observer() const {
  // The lambda captures the slot and not this, because the cryptor is returned by value and may be
  // copied or destroyed while the observer stays registered. Capturing native_ would make the
  // native cryptor own itself through its observer.
  native_->register_observer(std::make_shared<const velmora_ffi::RtcFrameCryptorObserverWrapper>(
      [slot = slot_](const std::string& participant_id, uint32_t state) {
        on_frame_cryption_state_change(*slot, participant_id, state);
      }));
}

void FrameCryptor::on_frame_cryption_state_change(StateSlot& slot, const std::string& participant_id, uint32_t state) {
  slot.with([&](const StateSlot::Function& callback) {
    // The bound matches InternalError, the last FrameCryptionState; a state added to the enum
    // needs it raised.
    if (state > 6) lumeric::Fatal("unknown frame cyrptor FrameCryptionState");
    callback(participant_id, static_cast<FrameCryptionState>(state));
  });
}

void FrameCryptor::set_enabled(bool enabled) const { native_->set_enabled(enabled); }
bool FrameCryptor::enabled() const { return native_->enabled(); }

void FrameCryptor::on_state_change(FrameCryptorStateCallback callback) const { slot_->set(std::move(callback)); }

void FrameCryptor::attach_packet_trailer(const PacketTrailerHandler& handler) const {
  native_->attach_packet_trailer(*handler.native());
}

std::string FrameCryptor::participant_id() const { return native_->participant_id(); }

DataPacketCryptor DataPacketCryptor::create(EncryptionAlgorithm algorithm, const KeyProvider& key_provider) {
  return DataPacketCryptor(std::make_shared<velmora_ffi::DataPacketCryptor>(algorithm, *key_provider.glue()));
}

runtime::Outcome<EncryptedPacket, std::string> DataPacketCryptor::encrypt(const std::string& participant_id,
                                                                          uint32_t key_index,
                                                                          std::vector<uint8_t> payload) const {
  using Result = runtime::Outcome<EncryptedPacket, std::string>;
  if (!native_) lumeric::Fatal("DataPacketCryptor");
  try {
    lumeric::EncryptedPacket packet = native_->encrypt(participant_id, key_index, std::move(payload));
    // The key index comes from the native packet and not from the argument. decrypt needs data, iv
    // and key_index together, as one encrypt returned them.
    return Result::success(EncryptedPacket{std::move(packet.data), std::move(packet.iv), packet.key_index});
  } catch (const velmora_ffi::BridgeError& e) {
    return Result::failure(std::string("Encryption failed: ") + e.what());
  }
}

runtime::Outcome<std::vector<uint8_t>, std::string> DataPacketCryptor::decrypt(const std::string& participant_id,
                                                                               const EncryptedPacket& packet) const {
  using Result = runtime::Outcome<std::vector<uint8_t>, std::string>;
  if (!native_) lumeric::Fatal("DataPacketCryptor");
  lumeric::EncryptedPacket native_packet;
  native_packet.data = packet.data;
  native_packet.iv = packet.iv;
  // The native packet is given an 8-bit index: 258 becomes 2, so two indexes that differ by 256
  // select the same key.
  native_packet.key_index = static_cast<uint8_t>(packet.key_index & 0xFF);
  try {
    return Result::success(native_->decrypt(participant_id, native_packet));
  } catch (const velmora_ffi::BridgeError& e) {
    return Result::failure(std::string("Decryption failed: ") + e.what());
  }
}

}  // namespace velmora::webrtc
