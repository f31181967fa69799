/*
 * Seals and opens single data packets with keys looked up by participant and key index. Encrypt
 * takes the key set at one index and sends the IV and index along with the ciphertext; Decrypt
 * uses those two to let the participant's key ring try its keys. Failures come back as errors with
 * a message, and neither method changes the cryptor's own members.
 */
#include "lumeric/api/crypto/data_packet_cryptor.h"

#include <openssl/rand.h>

#include <algorithm>

namespace lumeric {

namespace {
RTCError Failure(std::string message) { return RTCError(RTCErrorType::OPERATION_ERROR_WITH_DATA, std::move(message)); }
}  // namespace

scoped_refptr<DataPacketCryptor> DataPacketCryptor::Create(frame_crypto::Algorithm algorithm,
                                                           scoped_refptr<KeyProvider> key_provider) {
  return make_ref_counted<DataPacketCryptor>(algorithm, std::move(key_provider));
}

RTCErrorOr<EncryptedPacket> DataPacketCryptor::Encrypt(const std::string& participant_id, uint32_t key_index,
                                                       std::span<const uint8_t> payload) const {
  auto ring = key_provider_->GetKey(participant_id);
  // The bound protects the later cast to uint8_t: index 256 would be sent as 0 and point the
  // receiver at another key.
  auto keys = ring && key_index <= 255 ? ring->GetKeySet(static_cast<int>(key_index)) : std::nullopt;
  if (!keys) return Failure("no key at index " + std::to_string(key_index) + " for " + participant_id);
  frame_crypto::Iv iv{};
  // GCM needs a different IV for each packet under one key, so a failed random source ends the
  // call rather than leaving the zero IV in use.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return Failure("no random IV");
  auto sealed = frame_crypto::AesGcmSeal(keys->key(algorithm_), iv, {}, payload);
  if (!sealed) return Failure("the cipher refused the key");
  EncryptedPacket packet;
  packet.data = std::move(*sealed);
  packet.iv.assign(iv.begin(), iv.end());
  packet.key_index = static_cast<uint8_t>(key_index);
  return packet;
}

RTCErrorOr<std::vector<uint8_t>> DataPacketCryptor::Decrypt(const std::string& participant_id,
                                                            const EncryptedPacket& packet) const {
  // Must come before the copy below, which would write past the 12-byte array if the IV were
  // longer.
  if (packet.iv.size() != frame_crypto::kIvLength)
    return Failure("the IV has " + std::to_string(packet.iv.size()) + " bytes, not 12");
  frame_crypto::Iv iv{};
  std::copy(packet.iv.begin(), packet.iv.end(), iv.begin());
  auto ring = key_provider_->GetKey(participant_id);
  std::optional<std::vector<uint8_t>> plain;
  // This value stands when the participant has no ring, so that case gives the same error as an
  // empty index.
  auto result = ParticipantKeyHandler::OpenResult::kMissingKey;
  if (ring) {
    // The callback tells the ring whether a key worked, and the plaintext of the successful
    // attempt stays in plain.
    result = ring->Open(packet.key_index, algorithm_, [&](const std::vector<uint8_t>& key) {
      plain = frame_crypto::AesGcmOpen(key, iv, {}, packet.data);
      return plain.has_value();
    });
  }
  const std::string index = std::to_string(packet.key_index);
  switch (result) {
    case ParticipantKeyHandler::OpenResult::kMissingKey:
      return Failure("no key at index " + index + " for " + participant_id);
    case ParticipantKeyHandler::OpenResult::kFailed:
      return Failure("the key at index " + index + " does not open the packet");
    // Relies on the ring reporting another result only after the callback returned true; otherwise
    // plain would be empty here.
    default:
      return std::move(*plain);
  }
}

}  // namespace lumeric
