// Encryption of data packets with the keys of a key provider: AES-GCM over the whole payload with a
// random 12-byte IV, no additional data. Decryption tries the ratchet window as frames do. Every method
// may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lumeric/api/crypto/key_provider.h"
#include "lumeric/api/rtc_error.h"

namespace lumeric {

struct EncryptedPacket {
  std::vector<uint8_t> data;  // ciphertext and tag
  std::vector<uint8_t> iv;
  uint8_t key_index = 0;
};

class DataPacketCryptor : public RefCountInterface {
 public:
  static scoped_refptr<DataPacketCryptor> Create(frame_crypto::Algorithm algorithm,
                                                 scoped_refptr<KeyProvider> key_provider);

  RTCErrorOr<EncryptedPacket> Encrypt(const std::string& participant_id, uint32_t key_index,
                                      std::span<const uint8_t> payload) const;
  RTCErrorOr<std::vector<uint8_t>> Decrypt(const std::string& participant_id, const EncryptedPacket& packet) const;

 protected:
  DataPacketCryptor(frame_crypto::Algorithm algorithm, scoped_refptr<KeyProvider> key_provider)
      : algorithm_(algorithm), key_provider_(std::move(key_provider)) {}

 private:
  const frame_crypto::Algorithm algorithm_;
  const scoped_refptr<KeyProvider> key_provider_;
};

}  // namespace lumeric
