// The encryption hooks of data tracks; the room supplies them when end-to-end encryption is on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/data_track/bytes.h"
#include "runtime/outcome.h"

namespace velmora::data_track {

// Defines the hooks that turn a plain payload into ciphertext and back: what encrypt returns, with
// its iv and key index, is the form decrypt takes, along with the sender's identity. Both report
// failure through the returned outcome.
struct EncryptedPayload {
  SharedBytes payload;
  std::array<uint8_t, 12> iv{};
  uint8_t key_index = 0;
};

struct EncryptionFailure {
  std::string text;
};

// Holds no detail, so each failed decryption reads the same, while an encryption failure brings
// its own text.
struct DecryptionError {
  static constexpr std::string_view text() { return "Decryption failed"; }
};

// Shared and thread-safe.
class DataTrackEncryptionProvider {
 public:
  virtual ~DataTrackEncryptionProvider() = default;
  virtual std::string debug() const = 0;
  virtual runtime::Outcome<EncryptedPayload, EncryptionFailure> encrypt(const SharedBytes& payload) = 0;
};

class DataTrackDecryptionProvider {
 public:
  virtual ~DataTrackDecryptionProvider() = default;
  virtual std::string debug() const = 0;
  virtual runtime::Outcome<SharedBytes, DecryptionError> decrypt(const EncryptedPayload& payload,
                                                                 std::string_view sender_identity) = 0;
};

}  // namespace velmora::data_track
