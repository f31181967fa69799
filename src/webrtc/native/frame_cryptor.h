// End-to-end encryption as the room logic holds it: the key provider (clones share the native
// provider and the latest key index), the frame cryptor of one sender or receiver with its state
// callback, and the data packet cryptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/callback_slot.h"
#include "runtime/outcome.h"
#include "webrtc/glue/bridge.h"

namespace velmora_ffi {
class KeyProvider;
class FrameCryptor;
class DataPacketCryptor;
}  // namespace velmora_ffi

namespace velmora::webrtc {

class PeerConnectionFactory;
class RtpSender;
class RtpReceiver;
class PacketTrailerHandler;

// 0 AES-GCM with a 128-bit key, 1 AES-GCM with a 256-bit key; every other value is taken as 0.
using EncryptionAlgorithm = int32_t;
inline constexpr EncryptionAlgorithm kAesGcm = 0;

enum class FrameCryptionState : uint32_t {
  New = 0,
  Ok = 1,
  EncryptionFailed = 2,
  DecryptionFailed = 3,
  MissingKey = 4,
  KeyRatcheted = 5,
  InternalError = 6,
};

using KeyProviderOptions = velmora_ffi::KeyProviderOptions;

class KeyProvider {
 public:
  explicit KeyProvider(KeyProviderOptions options);

  // The trailer of frames the service injects (the join response's `sif_trailer`), copied.
  void set_sif_trailer(std::vector<uint8_t> trailer) const;
  // Shared by every clone; `set_shared_key` makes the index it set the latest.
  int32_t latest_key_index() const { return latest_key_index_->load(); }

  // False for an index outside the ring or an empty key.
  bool set_shared_key(int32_t index, std::vector<uint8_t> key) const;
  // The new key material; empty when the slot holds none.
  std::vector<uint8_t> ratchet_shared_key(int32_t index) const;
  std::vector<uint8_t> export_shared_key(int32_t index) const;
  bool set_key(const std::string& participant_id, int32_t index, std::vector<uint8_t> key) const;
  std::vector<uint8_t> ratchet_key(const std::string& participant_id, int32_t index) const;
  std::vector<uint8_t> export_key(const std::string& participant_id, int32_t index) const;

  const std::shared_ptr<velmora_ffi::KeyProvider>& glue() const;

 private:
  std::shared_ptr<std::atomic<int32_t>> latest_key_index_;
  std::shared_ptr<velmora_ffi::KeyProvider> native_;
};

using FrameCryptorStateCallback = std::function<void(const std::string& participant_id, FrameCryptionState state)>;

class FrameCryptor {
 public:
  // Installed on the sender (receiver) and switched off, with its state observer registered. The
  // media type is audio when the track's kind is exactly "audio". Create it once the sender has its
  // track.
  static FrameCryptor new_for_rtp_sender(const PeerConnectionFactory& factory, std::string participant_id,
                                         EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                         const RtpSender& sender);
  static FrameCryptor new_for_rtp_receiver(const PeerConnectionFactory& factory, std::string participant_id,
                                           EncryptionAlgorithm algorithm, const KeyProvider& key_provider,
                                           const RtpReceiver& receiver);

  void set_enabled(bool enabled) const;
  bool enabled() const;
  // Runs on a native thread, under the slot's lock (so setting another waits for a running call);
  // replaces and releases the earlier callback.
  void on_state_change(FrameCryptorStateCallback callback) const;
  // Sender: frames are encrypted, then the trailer is added; receiver: the trailer is taken out, then
  // the frame is decrypted. Attaching again replaces the chain.
  void attach_packet_trailer(const PacketTrailerHandler& handler) const;
  std::string participant_id() const;

  const std::shared_ptr<velmora_ffi::FrameCryptor>& glue() const { return native_; }

  // What the native observer's state change crosses to: dropped without a callback; a state above 6
  // with a callback set is a broken invariant.
  using StateSlot = runtime::CallbackSlot<const std::string&, FrameCryptionState>;
  static void on_frame_cryption_state_change(StateSlot& slot, const std::string& participant_id, uint32_t state);

 private:
  FrameCryptor(std::shared_ptr<StateSlot> slot, std::shared_ptr<velmora_ffi::FrameCryptor> native);
  void register_observer() const;
  std::shared_ptr<StateSlot> slot_;
  std::shared_ptr<velmora_ffi::FrameCryptor> native_;
};

struct EncryptedPacket {
  std::vector<uint8_t> data;  // the ciphertext
  std::vector<uint8_t> iv;
  uint32_t key_index = 0;
  bool operator==(const EncryptedPacket&) const = default;
};

class DataPacketCryptor {
 public:
  static DataPacketCryptor create(EncryptionAlgorithm algorithm, const KeyProvider& key_provider);

  // Errors read "Encryption failed: Failed to encrypt data packet: " and the native reason.
  runtime::Outcome<EncryptedPacket, std::string> encrypt(const std::string& participant_id, uint32_t key_index,
                                                         std::vector<uint8_t> payload) const;
  // Only the low 8 bits of the key index are used. Errors read "Decryption failed: Failed to decrypt
  // data packet: " and the native reason.
  runtime::Outcome<std::vector<uint8_t>, std::string> decrypt(const std::string& participant_id,
                                                              const EncryptedPacket& packet) const;

 private:
  explicit DataPacketCryptor(std::shared_ptr<velmora_ffi::DataPacketCryptor> native) : native_(std::move(native)) {}
  std::shared_ptr<velmora_ffi::DataPacketCryptor> native_;
};

}  // namespace velmora::webrtc
